#include "async/broadcast.h"

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/cancel.h"
#include "async/select.h"
#include "async/task.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using ::zv::test::IsErr;

using test::block_on;

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
  Runtime rt(4, nullptr);
  auto [tx, rx1] = broadcast::channel<int>(8);
  ASSERT_EQ(*tx.send(1), 1u);
  auto rx2 = tx.subscribe();  // does not see 1
  ASSERT_EQ(*tx.send(2), 2u);
  auto drain = [](broadcast::Receiver<int>& rx) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, broadcast::RecvError::Kind::Closed);
        co_return out;
      }
      out.push_back(*r);
    }
  };
  { auto gone = std::move(tx); }  // receivers drain what is held, then see Closed
  EXPECT_EQ(block_on(rt, drain(rx1)), (std::vector<int>{1, 2}));
  EXPECT_EQ(block_on(rt, drain(rx2)), (std::vector<int>{2}));
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestHeldValue) {
  Runtime rt(1, nullptr);
  auto [tx, rx] = broadcast::channel<int>(3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).ok());
  auto lag = block_on(rt, rx.recv());
  ASSERT_THAT(lag, IsErr());
  EXPECT_EQ(lag.error().kind, broadcast::RecvError::Kind::Lagged);
  // Ten sends into three places leave 7, 8 and 9, so 0 to 6 are lost: 10 - 3 = 7. A capacity
  // rounded up to 4 would give 6 here.
  EXPECT_EQ(lag.error().skipped, 7u);
  EXPECT_EQ(lag.error().display(), "channel lagged by 7");
  // The error has moved the receiver to the oldest held value, so one lag is reported once.
  EXPECT_EQ(*block_on(rt, rx.recv()), 7);
  EXPECT_EQ(*rx.try_recv(), 8);
  EXPECT_EQ(*rx.try_recv(), 9);
  EXPECT_EQ(rx.try_recv().error().kind, broadcast::TryRecvErrorKind::Empty);
}

TEST(Broadcast, SendWithoutReceiversGivesTheValueBack) {
  auto [tx, rx] = broadcast::channel<std::string>(2);
  { auto gone = std::move(rx); }
  auto r = tx.send("frame");
  ASSERT_THAT(r, IsErr());
  EXPECT_EQ(r.error().value, "frame");
  EXPECT_EQ(r.error().display(), "channel closed");
}

TEST(Broadcast, WaitingReceiversWakeOnSendFromAnotherTask) {
  Runtime rt(4, nullptr);
  auto [tx, rx] = broadcast::channel<int>(64);
  auto rx2 = rx.resubscribe();
  auto sums = block_on(rt, [](broadcast::Sender<int> tx, broadcast::Receiver<int> a,
                              broadcast::Receiver<int> b) -> awaitable<std::pair<int, int>> {
    auto sum = [](broadcast::Receiver<int> rx) -> awaitable<int> {
      int s = 0;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r.ok()) co_return s;
        s += *r;
      }
    };
    auto ha = spawn(sum(std::move(a)));
    auto hb = spawn(sum(std::move(b)));
    for (int i = 1; i <= 50; ++i) {
      EXPECT_TRUE(tx.send(i).ok());
      if (i % 10 == 0) co_await sleep(std::chrono::microseconds(50));
    }
    { auto gone = std::move(tx); }
    co_return std::pair{*co_await ha.join(), *co_await hb.join()};
  }(std::move(tx), std::move(rx), std::move(rx2)));
  EXPECT_EQ(sums.first, 1275);
  EXPECT_EQ(sums.second, 1275);
}

// Values that the test can watch: a value is held by the channel (or a test
// variable) exactly while its weak pointer has not expired.
using Value = std::shared_ptr<const uint64_t>;

TEST(Broadcast, AValueGoesOnceEveryReceiverThatWillSeeItHasTakenIt) {
  auto [tx, rx1] = broadcast::channel<Value>(8);
  auto rx2 = tx.subscribe();
  std::vector<std::weak_ptr<const uint64_t>> sent;
  for (uint64_t i = 0; i < 3; ++i) {
    auto v = std::make_shared<const uint64_t>(i);
    sent.push_back(v);
    ASSERT_TRUE(tx.send(std::move(v)).ok());
  }
  EXPECT_EQ(**rx1.try_recv(), 0u);
  EXPECT_FALSE(sent[0].expired()) << "rx2 has still to take it";
  EXPECT_EQ(**rx2.try_recv(), 0u);
  EXPECT_TRUE(sent[0].expired());
  auto late = tx.subscribe();  // sees none of the held values, holds none
  EXPECT_EQ(**rx2.try_recv(), 1u);
  EXPECT_FALSE(sent[1].expired());
  { auto gone = std::move(rx1); }  // took 0 only: 1 and 2 were left for it
  EXPECT_TRUE(sent[1].expired());
  EXPECT_FALSE(sent[2].expired());
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(sent[2].expired());
  EXPECT_EQ(late.try_recv().error().kind, broadcast::TryRecvErrorKind::Empty);

  // Assigning over a receiver lets go of what it had still to take.
  auto v = std::make_shared<const uint64_t>(9);
  std::weak_ptr<const uint64_t> watched = v;
  ASSERT_TRUE(tx.send(std::move(v)).ok());
  late = tx.subscribe();
  EXPECT_TRUE(watched.expired());
}

// Random sends, takes, subscriptions and drops against a model of what each
// receiver sees (a channel that keeps the last `cap` values sent) and of what
// must still be held: a value among the last `cap` that some receiver has
// still to take, and nothing else.
TEST(Broadcast, ReceiversSeeTheLastValuesSentAndOnlyUntakenValuesAreHeld) {
  constexpr size_t kCap = 4;
  std::mt19937 rng(20270104);
  auto [tx, first] = broadcast::channel<Value>(kCap);
  std::map<int, broadcast::Receiver<Value>> rxs;
  std::map<int, uint64_t> next;  // the model: each receiver's next sequence
  rxs.emplace(0, std::move(first));
  next[0] = 0;
  int ids = 1;
  uint64_t tail = 0;
  std::vector<std::weak_ptr<const uint64_t>> sent;

  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(rng() % 10);
    if (op < 4) {
      auto v = std::make_shared<const uint64_t>(tail);
      sent.push_back(v);
      auto r = tx.send(std::move(v));
      if (rxs.empty()) {
        ASSERT_THAT(r, ::zv::test::IsErr());
        sent.pop_back();
        continue;  // not sent: the sequence does not advance
      }
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, rxs.size());
      ++tail;
    } else if (op < 8 && !rxs.empty()) {
      auto it = std::next(rxs.begin(), static_cast<long>(rng() % rxs.size()));
      uint64_t& n = next[it->first];
      const uint64_t oldest = tail > kCap ? tail - kCap : 0;
      auto r = it->second.try_recv();
      if (n < oldest) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, broadcast::TryRecvErrorKind::Lagged);
        EXPECT_EQ(r.error().skipped, oldest - n);
        n = oldest;
      } else if (n < tail) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(**r, n);
        ++n;
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, broadcast::TryRecvErrorKind::Empty);
      }
    } else if (op == 8 && !rxs.empty()) {
      auto it = std::next(rxs.begin(), static_cast<long>(rng() % rxs.size()));
      next.erase(it->first);
      rxs.erase(it);
    } else if (rxs.size() < 4) {
      rxs.emplace(ids, tx.subscribe());
      next[ids++] = tail;
    }
    const uint64_t oldest = tail > kCap ? tail - kCap : 0;
    for (uint64_t seq = 0; seq < tail; ++seq) {
      bool wanted = false;
      for (const auto& [id, n] : next) wanted = wanted || n <= seq;
      ASSERT_EQ(!sent[seq].expired(), seq >= oldest && wanted) << "value " << seq;
    }
  }
}

// Sends from one thread, receivers that wait, are cancelled, resubscribe and go
// on others, and the sender's end: every receiver sees increasing values with
// gaps only after a Lagged, and once all is over nothing is held.
TEST(Broadcast, StressSendReceiveCancelAndDropFromSeveralThreads) {
  using namespace std::chrono_literals;
  Runtime rt(4, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int round = 0; round < 30 && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE(round);
    constexpr uint64_t kValues = 3000;
    auto [tx, rx] = broadcast::channel<Value>(8);
    std::vector<std::weak_ptr<const uint64_t>> sent(kValues);
    std::vector<CancellationToken> tokens(4);
    std::atomic<int> faults{0};
    // Reads until cancelled or closed; a cancelled reader resubscribes once and
    // reads on until the channel closes.
    auto reader = [&faults](broadcast::Receiver<Value> rx, CancellationToken token) -> awaitable<uint64_t> {
      uint64_t seen = 0;
      bool resubscribed = false;
      std::optional<uint64_t> last;
      bool lagged = false;
      for (;;) {
        auto r = co_await select(rx.recv(), token.cancelled());
        if (r.index() == 1) {
          if (resubscribed) co_return seen;
          rx = rx.resubscribe();  // assigning over the old one drops it
          token = CancellationToken();
          resubscribed = true;
          last.reset();
          continue;
        }
        auto& got = std::get<0>(r);
        if (!got.ok()) {
          if (got.error().kind == broadcast::RecvError::Kind::Closed) co_return seen;
          lagged = true;
          continue;
        }
        const uint64_t v = **got;
        if (last && v != *last + 1 && !(lagged && v > *last)) ++faults;
        last = v;
        lagged = false;
        ++seen;
      }
    };
    std::vector<JoinHandle<uint64_t>> readers;
    readers.push_back(spawn(rt, reader(std::move(rx), tokens[0])));
    for (size_t i = 1; i < tokens.size(); ++i) readers.push_back(spawn(rt, reader(tx.subscribe(), tokens[i])));

    std::thread sender([&, tx = std::move(tx)]() mutable {
      std::optional<broadcast::Receiver<Value>> idle;
      for (uint64_t i = 0; i < kValues; ++i) {
        auto v = std::make_shared<const uint64_t>(i);
        sent[i] = v;
        (void)tx.send(std::move(v));
        if (i % 500 == 0) idle = tx.subscribe();  // never reads: held values pile up to the capacity
        if (i % 500 == 250) idle.reset();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
    std::thread canceller([&tokens] {
      for (auto& t : tokens) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        t.cancel();
      }
    });
    sender.join();
    canceller.join();
    for (auto& h : readers) ASSERT_TRUE(block_on(rt, h.join()).ok());
    EXPECT_EQ(faults.load(), 0);
    for (uint64_t i = 0; i < kValues; ++i) ASSERT_TRUE(sent[i].expired()) << "value " << i << " still held";
  }
}

}  // namespace
}  // namespace zv::async
