/*
 * Exercises the bounded and unbounded channels: capacity, ordering, closing from either end, and
 * cancelled operations. Closing depends on which handles are alive, so the tests move, copy and
 * overwrite senders and receivers deliberately to end them at a chosen moment. A receive loop ends
 * only once the counted senders are gone and the queue is empty, so a stray sender copy would hang
 * it.
 */
#include "async/mpsc.h"

#include <map>
#include <thread>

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

TEST(Mpsc, TrySendNeverWaitsAndSaysWhy) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_TRUE(tx.try_send(2).ok());
  auto full = tx.try_send(3);
  ASSERT_THAT(full, IsErr());
  EXPECT_EQ(full.error().kind, mpsc::TrySendErrorKind::Full);
  // A failed send hands the value back to the caller.
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(full.error().display(), "no available capacity");

  rx.close();
  // The queue still holds two items here, so being closed takes precedence over being full.
  auto closed = tx.try_send(4);
  ASSERT_THAT(closed, IsErr());
  EXPECT_EQ(closed.error().kind, mpsc::TrySendErrorKind::Closed);
  EXPECT_EQ(closed.error().display(), "channel closed");
  // Closing keeps what was queued.
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  // Reported only now that both queued values have been taken.
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

TEST(Mpsc, SendWaitsForRoomAndKeepsOrder) {
  Runtime rt(4, nullptr);
  // Room for one item makes the producer wait whenever the consumer falls behind.
  auto [tx, rx] = mpsc::channel<int>(1);
  auto got = block_on(rt, [](mpsc::Sender<int> tx, mpsc::Receiver<int> rx) -> awaitable<std::vector<int>> {
    // The only sender moves into the task; its end is what closes the channel.
    auto producer = spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE((co_await tx.send(i)).ok());
    });
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);  // ends when the producer's sender drops
    co_return out;
  }(std::move(tx), std::move(rx)));
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Mpsc, ChannelClosesWhenTheLastSenderDropsAndWeakSendersStopUpgrading) {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto weak = tx.downgrade();
  auto copy = tx;
  EXPECT_TRUE(copy.try_send(7).ok());
  {
    // The moved-to local dies at the closing brace, dropping this sender while the copy lives on.
    auto drop = std::move(tx);
  }
  ASSERT_TRUE(weak.upgrade().has_value());  // `copy` still counts
  // Overwriting the last counted sender closes the channel; the weak one does not keep it open.
  copy = mpsc::Sender<int>();
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(*rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

TEST(Mpsc, ReceiverGoneFailsWaitingAndLaterSends) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").ok());
  auto r = block_on(rt, [](mpsc::Sender<std::string> tx, mpsc::Receiver<std::string> rx)
                            -> awaitable<Status<mpsc::SendError<std::string>>> {
    auto waiting = spawn(tx.send("b"));  // blocks: the channel is full
    // Gives the spawned send time to start waiting before the receiver goes.
    co_await sleep(2ms);
    { auto gone = std::move(rx); }
    auto out = co_await waiting.join();
    // Unwraps the join and returns the send's own status, which carries "b" back.
    co_return std::move(*out);
  }(tx, std::move(rx)));
  ASSERT_THAT(r, IsErr());
  EXPECT_EQ(r.error().value, "b");
  EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, CancelledSendAndRecvTakeNothing) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto sent = block_on(rt, timeout(tx.send(2), 1ms));
  EXPECT_THAT(sent, IsErr());  // timed out waiting for room; 2 was not queued
  EXPECT_EQ(*rx.try_recv(), 1);
  auto got = block_on(rt, timeout(rx.recv(), 1ms));
  EXPECT_THAT(got, IsErr());
  // A slot still reserved by the cancelled send would make this fail, and a cancelled receive
  // still in line could swallow the 3.
  ASSERT_TRUE(tx.try_send(3).ok());  // room for exactly one again
  EXPECT_EQ(*rx.try_recv(), 3);
}

TEST(Mpsc, UnboundedSendNeverWaitsAndManyProducersArriveInTheirOwnOrder) {
  Runtime rt(4, nullptr);
  auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}).ok());
    });
  // Drops the test's own sender; otherwise the receive loop below would wait forever after the
  // producers finish.
  tx = mpsc::UnboundedSender<std::pair<int, int>>();
  auto last = block_on(rt, [](mpsc::Receiver<std::pair<int, int>> rx) -> awaitable<std::map<int, int>> {
    std::map<int, int> next;
    while (auto v = co_await rx.recv()) {
      // Order is checked per producer only: {0,0}, {1,0}, {0,1} passes, while {0,1} before {0,0}
      // fails.
      EXPECT_EQ(v->second, next[v->first]);
      next[v->first] = v->second + 1;
    }
    co_return next;
  }(std::move(rx)));
  // Joining after the drain is fine because unbounded sends do not wait for the receiver.
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kEach);
}

}  // namespace
}  // namespace zv::async
