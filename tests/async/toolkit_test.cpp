// Interval and sleep_until, a broadcast sender waiting for its receivers to go, and
// a WaitSet selected against a loop's input.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/broadcast.h"
#include "async/interval.h"
#include "async/oneshot.h"
#include "async/select.h"
#include "async/task.h"
#include "async/wait_set.h"

namespace zv::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using Clock = std::chrono::steady_clock;

TEST(Interval, FirstTickAtOnceThenOnTheScheduleFromTheStart) {
  Runtime rt(1, nullptr);
  // A period long enough that a loaded machine's stalls do not skip a tick.
  auto start = Clock::now();
  auto ticks = block_on(rt, [](Clock::time_point start) -> awaitable<std::vector<Clock::time_point>> {
    Interval iv(start, 50ms);
    std::vector<Clock::time_point> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await iv.tick());
    co_await sleep(120ms);  // miss the ticks at 150 ms and (nearly) 200 ms
    out.push_back(co_await iv.tick());
    co_return out;
  }(start));
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0], start);
  EXPECT_EQ(ticks[1], start + 50ms);
  EXPECT_EQ(ticks[2], start + 100ms);
  // A late tick keeps to the schedule: some start + k * period after the last one.
  EXPECT_EQ((ticks[3] - start) % 50ms, Clock::duration::zero());
  EXPECT_GT(ticks[3], ticks[2]);
}

TEST(Interval, ACancelledTickConsumesNothing) {
  Runtime rt(1, nullptr);
  auto start = Clock::now();
  auto second = block_on(rt, [](Clock::time_point start) -> awaitable<Clock::time_point> {
    Interval iv(start, 50ms);
    co_await iv.tick();
    auto r = co_await timeout(iv.tick(), 1ms);  // cancelled while waiting for start + 50 ms
    EXPECT_FALSE(r.ok());
    co_return co_await iv.tick();
  }(start));
  EXPECT_EQ(second, start + 50ms);
}

TEST(SleepUntil, PastDeadlineCompletesAtOnceAndAFutureOneIsKept) {
  Runtime rt(1, nullptr);
  block_on(rt, []() -> awaitable<void> {
    co_await sleep_until(Clock::now() - 1s);
    auto deadline = Clock::now() + 3ms;
    co_await sleep_until(deadline);
    EXPECT_GE(Clock::now(), deadline);
  }());
}

TEST(BroadcastSender, ClosedWakesWhenTheLastReceiverGoes) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = broadcast::channel<int>(2);
    auto rx2 = tx.subscribe();
    auto waiter = spawn(rt, [](broadcast::Sender<int>& tx) -> awaitable<void> { co_await tx.closed(); }(tx));
    std::thread a([r = std::move(rx)]() mutable { auto drop = std::move(r); });
    std::thread b([r = std::move(rx2)]() mutable { auto drop = std::move(r); });
    a.join();
    b.join();
    ASSERT_TRUE(block_on(rt, waiter.join()).ok());
    EXPECT_EQ(tx.receiver_count(), 0u);
  }
  auto [tx, rx] = broadcast::channel<int>(1);
  { auto drop = std::move(rx); }
  block_on(rt, tx.closed());  // none left: at once
}

// A manager-style loop: commands arrive on its input and each one adds a wait to
// the set; the waits finish from other threads. Every wait's value comes out once.
TEST(WaitSet, ALoopSelectingItsInputAndTheSetLosesNothing) {
  Runtime rt(4, nullptr);
  constexpr int kWaits = 400;
  auto [cmd_tx, cmd_rx] = mpsc::unbounded_channel<oneshot::Receiver<int>>();
  std::vector<oneshot::Sender<int>> senders;
  for (int i = 0; i < kWaits; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    senders.push_back(std::move(tx));
    ASSERT_TRUE(cmd_tx.send(std::move(rx)).ok());
  }
  std::thread finisher([&senders] {
    for (int i = 0; i < kWaits; ++i) (void)senders[i].send(i);
  });
  auto seen = block_on(rt, [](mpsc::Receiver<oneshot::Receiver<int>>& cmds) -> awaitable<std::vector<int>> {
    WaitSet<int> set;
    std::vector<int> seen(kWaits, 0);
    int got = 0;
    while (got < kWaits) {
      auto r = co_await select_random(cmds.recv(), set.next());
      if (r.index() == 0) {
        auto rx = std::move(*std::get<0>(r));
        set.add([](oneshot::Receiver<int> rx) -> awaitable<int> {
          auto v = co_await rx.recv();
          co_return v.ok() ? *v : -1;
        }(std::move(rx)));
      } else {
        int v = *std::get<1>(r);
        if (v >= 0) ++seen[v];
        ++got;
      }
    }
    co_return seen;
  }(cmd_rx));
  finisher.join();
  for (int i = 0; i < kWaits; ++i) ASSERT_EQ(seen[i], 1) << "wait " << i;
}

TEST(WaitSet, DestroyingTheSetCancelsPendingWaits) {
  // The set's task still unwinds after the receiver is dropped: a runtime that
  // outlives the test lets it finish (one destroyed at once would drop its work).
  Runtime& rt = core_runtime();
  auto [tx, rx] = oneshot::channel<int>();
  block_on(rt, [](oneshot::Receiver<int> rx) -> awaitable<void> {
    WaitSet<int> set;
    set.add([](oneshot::Receiver<int> rx) -> awaitable<int> {
      auto v = co_await rx.recv();
      co_return v.ok() ? *v : -1;
    }(std::move(rx)));
    co_return;
  }(std::move(rx)));
  // The pending wait was cancelled and dropped its receiver.
  block_on(rt, tx.closed());
}

}  // namespace
}  // namespace zv::async
