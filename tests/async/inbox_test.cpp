#include "async/inbox.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/select.h"
#include "async/task.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using ::zv::test::IsErr;
using namespace std::chrono_literals;
using test::block_on;

// A control input that merges into a queued one of the same key by adding up.
struct Tally {
  std::string key;
  int count = 1;
  static bool coalesce(Tally& newest, Tally& in) {
    if (newest.key != in.key) return false;
    newest.count += in.count;
    return true;
  }
};

// Entries as text: "c:<key>x<count>" for control inputs, "i:<n>" for items.
template <class C>
std::string show(const std::variant<C, int>& e) {
  if (e.index() == 1) return "i:" + std::to_string(std::get<1>(e));
  if constexpr (std::is_same_v<C, Tally>) {
    const auto& t = std::get<0>(e);
    return "c:" + t.key + "x" + std::to_string(t.count);
  } else {
    return "c:" + std::get<0>(e);
  }
}

template <class C>
std::vector<std::string> drain(inbox::Receiver<C, int>& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(show<C>(*e));
  return out;
}

TEST(Inbox, ControlInputsAreNeverRefusedForRoomAndKeepTheirPlace) {
  auto [tx, rx] = inbox::channel<std::string, int>(2);
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.send_control("a").ok());
  ASSERT_TRUE(tx.try_send(2).ok());
  auto full = tx.try_send(3);
  ASSERT_THAT(full, IsErr());
  EXPECT_EQ(full.error().kind, inbox::TrySendErrorKind::Full);
  EXPECT_EQ(full.error().value, 3);
  for (int k = 0; k < 1000; ++k) ASSERT_TRUE(tx.send_control("b").ok());
  EXPECT_EQ(rx.size(), 1003u);
  EXPECT_EQ(rx.items(), 2u);

  EXPECT_EQ(show<std::string>(*rx.try_recv()), "i:1");  // frees one item's room
  ASSERT_TRUE(tx.try_send(4).ok());
  EXPECT_THAT(tx.try_send(5), IsErr());
  EXPECT_EQ(show<std::string>(*rx.try_recv()), "c:a");  // a control input frees none
  EXPECT_THAT(tx.try_send(5), IsErr());
  auto rest = drain(rx);
  ASSERT_EQ(rest.size(), 1002u);
  EXPECT_EQ(rest.front(), "i:2");
  EXPECT_EQ(rest.back(), "i:4");
  EXPECT_EQ(rx.try_recv().error(), inbox::TryRecvError::Empty);
}

TEST(Inbox, ControlInputsMergeOnlyIntoTheNewestEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // "i" sends an item (numbered from 1), any other text a Tally of that key
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"a run of one key", {"a", "a", "a"}, {"c:ax3"}},
      {"another key between", {"a", "b", "a"}, {"c:ax1", "c:bx1", "c:ax1"}},
      {"an item between", {"a", "i", "a", "a"}, {"c:ax1", "i:1", "c:ax2"}},
      {"after an item", {"i", "a", "a", "i"}, {"i:1", "c:ax2", "i:2"}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = inbox::channel<Tally, int>(8);
    int n = 0;
    for (const auto& s : c.sends) {
      if (s == "i") {
        ASSERT_TRUE(tx.try_send(++n).ok());
      } else {
        ASSERT_TRUE(tx.send_control(Tally{s}).ok());
      }
    }
    EXPECT_EQ(drain(rx), c.expect) << c.name;
  }
  // The entry that was taken is no longer merged into.
  auto [tx, rx] = inbox::channel<Tally, int>(8);
  ASSERT_TRUE(tx.send_control(Tally{"a"}).ok());
  EXPECT_EQ(show<Tally>(*rx.try_recv()), "c:ax1");
  ASSERT_TRUE(tx.send_control(Tally{"a"}).ok());
  EXPECT_EQ(drain(rx), std::vector<std::string>{"c:ax1"});
}

TEST(Inbox, CloseRefusesBothKindsAndKeepsWhatIsQueued) {
  auto [tx, rx] = inbox::channel<std::string, int>(4);
  auto weak = tx.downgrade();
  ASSERT_TRUE(tx.send_control("a").ok());
  ASSERT_TRUE(tx.try_send(1).ok());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto c = tx.send_control("b");
  ASSERT_THAT(c, IsErr());
  EXPECT_EQ(c.error().value, "b");
  EXPECT_EQ(tx.try_send(2).error().kind, inbox::TrySendErrorKind::Closed);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"c:a", "i:1"}));
  EXPECT_EQ(rx.try_recv().error(), inbox::TryRecvError::Disconnected);

  // Without close, the inbox ends with its last sender; weak senders then stop upgrading.
  auto [tx2, rx2] = inbox::channel<std::string, int>(4);
  auto weak2 = tx2.downgrade();
  ASSERT_TRUE(weak2.upgrade().has_value());
  ASSERT_TRUE(tx2.send_control("x").ok());
  tx2 = {};
  EXPECT_FALSE(weak2.upgrade().has_value());
  Runtime rt(1, nullptr);
  auto first = block_on(rt, rx2.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(show<std::string>(*first), "c:x");
  EXPECT_FALSE(block_on(rt, rx2.recv()).has_value());
}

TEST(Inbox, SendWaitsForItemRoomAndACancelledSendTakesNothing) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = inbox::channel<std::string, int>(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  EXPECT_THAT(block_on(rt, timeout(tx.send(2), 1ms)), IsErr());  // timed out: 2 not queued
  ASSERT_TRUE(tx.send_control("a").ok());
  EXPECT_EQ(show<std::string>(*rx.try_recv()), "i:1");
  EXPECT_EQ(show<std::string>(*rx.try_recv()), "c:a");
  EXPECT_EQ(rx.try_recv().error(), inbox::TryRecvError::Empty);
  EXPECT_THAT(block_on(rt, timeout(rx.recv(), 1ms)), IsErr());
  ASSERT_TRUE(tx.try_send(3).ok());  // room for exactly one again
  EXPECT_THAT(tx.try_send(4), IsErr());

  // A waiting send is woken by a receive on another thread.
  auto waiting = spawn(rt, [tx = tx]() mutable -> awaitable<bool> { co_return (co_await tx.send(5)).ok(); });
  std::thread taker([&rx = rx] {
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(show<std::string>(*rx.try_recv()), "i:3");
  });
  taker.join();
  auto sent = block_on(rt, waiting.join());
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(*sent);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"i:5"});
}

// Producers on their own threads hand in items (try_send and waiting send) and
// control inputs while the consumer takes with receives that time out and get
// cancelled; then the receiver goes while they still send. Every control input
// arrives (merged ones by their count), in each producer's order, and every item
// that was accepted arrives.
TEST(Inbox, StressProducersRaceCancelledReceivesAndTheReceiversRelease) {
  constexpr int kProducers = 4, kEach = 1500, kRounds = 6;
  Runtime rt(4, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = inbox::channel<Tally, int>(16);
    std::atomic<int> accepted_items{0};
    std::atomic<int> controls_sent{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p, tx = tx]() mutable {
        for (int i = 0; i < kEach; ++i) {
          const int v = p * kEach + i;
          if (i % 3 == 0) {
            if (!tx.send_control(Tally{"p" + std::to_string(p)}).ok()) return;
            ++controls_sent;
          } else if (i % 3 == 1) {
            if (tx.try_send(v).ok()) ++accepted_items;
          } else {
            auto r = block_on(rt, timeout(tx.send(v), 2ms));
            if (r.ok() && r->ok()) ++accepted_items;
          }
        }
      });
    }
    tx = {};
    std::map<int, int> last_item;  // producer -> last item index seen
    int items = 0, controls = 0;
    // Take most of it, with receives that time out now and then.
    const int stop_after = (kProducers * kEach) * (round + 1) / (kRounds + 1);
    while (items + controls < stop_after) {
      auto r = block_on(rt, timeout(rx.recv(), 1ms));
      if (!r.ok()) continue;  // cancelled: took nothing
      if (!*r) break;
      if ((*r)->index() == 0) {
        controls += std::get<0>(**r).count;
      } else {
        const int v = std::get<1>(**r);
        const int p = v / kEach;
        auto it = last_item.find(p);
        EXPECT_TRUE(it == last_item.end() || it->second < v % kEach) << "out of order for producer " << p;
        last_item[p] = v % kEach;
        ++items;
      }
    }
    if (round % 2 == 0) {
      // The receiver goes while they send: waiting senders fail, nothing hangs.
      { auto gone = std::move(rx); }
      for (auto& t : producers) t.join();
      continue;
    }
    for (auto& t : producers) t.join();
    while (auto r = rx.try_recv()) {
      if (r->index() == 0) {
        controls += std::get<0>(*r).count;
      } else {
        ++items;
      }
    }
    EXPECT_EQ(controls, controls_sent.load());
    EXPECT_EQ(items, accepted_items.load());
  }
}

}  // namespace
}  // namespace zv::async
