/*
 * Checks that the async Mutex and RwLock exclude correctly across awaits, serve waiters in order
 * and forget waiters that were cancelled. Tests often take guards with the try_ calls outside any
 * coroutine, then run the contending tasks through block_on. Where queue order matters, a
 * one-thread runtime and let_spawned_tasks_park make it deterministic; the cancellation tests rely
 * on timeouts instead.
 */
#include "async/lock.h"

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

// On a one-thread runtime, lets every task spawned so far run until it parks.
awaitable<void> let_spawned_tasks_park() {
  // Posting puts this coroutine behind the work already queued on the executor, so earlier tasks
  // run first. With several workers that would not hold.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, GuardsHeldAcrossAwaitsExcludeOtherTasks) {
  Runtime rt(4, nullptr);
  struct Shared {
    int value = 0;
    int inside = 0;
    int max_inside = 0;
  };
  Mutex<Shared> m;
  int total = block_on(rt, [](Mutex<Shared>& m) -> awaitable<int> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t)
      tasks.push_back(spawn([&m]() -> awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          auto g = co_await m.lock();
          g->max_inside = std::max(g->max_inside, ++g->inside);
          int v = g->value;
          // The value is read before this sleep and written after it. If two tasks got in
          // together, both could read 10 and write 11, losing an increment.
          co_await sleep(std::chrono::microseconds(i % 3));  // held across an await
          g->value = v + 1;
          --g->inside;
        }
      }));
    for (auto& h : tasks) EXPECT_TRUE((co_await h.join()).ok());
    auto g = co_await m.lock();
    EXPECT_EQ(g->max_inside, 1);
    co_return g->value;
  }(m));
  // 8 tasks times 50 rounds; a lost update would leave the total lower.
  EXPECT_EQ(total, 400);
}

TEST(AsyncMutex, CancelledAcquisitionHoldsNothing) {
  Runtime rt(2, nullptr);
  Mutex<> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  auto r = block_on(rt, timeout(m.lock(), 1ms));
  EXPECT_THAT(r, IsErr());  // gave up while the lock was held
  // Were the cancelled waiter still queued, this release would hand it the lock and the next
  // try_lock would fail.
  held.reset();
  EXPECT_TRUE(m.try_lock().has_value());  // the cancelled waiter did not take it
}

TEST(AsyncMutex, ReleaseHandsTheLockToTheFirstWaiter) {
  Runtime rt(1, nullptr);
  Mutex<std::vector<int>> m;
  auto order = block_on(rt, [](Mutex<std::vector<int>>& m) -> awaitable<std::vector<int>> {
    auto first = co_await m.lock();
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn([&m, i]() -> awaitable<void> {
        auto g = co_await m.lock();
        g->push_back(i);
      }));
      co_await let_spawned_tasks_park();  // task i queues before task i+1
    }
    EXPECT_FALSE(m.try_lock().has_value());  // queued waiters go first
    // Passes the lock to task 0, whose release passes it to task 1, and so on, giving 0 to 4.
    first.unlock();
    for (auto& h : tasks) co_await h.join();
    co_return *co_await m.lock();
  }(m));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAWaitingWriterHoldsBackNewReaders) {
  Runtime rt(1, nullptr);
  RwLock<int> l(1);
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(**r1 + **r2, 2);
  EXPECT_FALSE(l.try_write().has_value());

  // The read guards move into the coroutine so that it can drop them after the writer has queued.
  block_on(rt, [](RwLock<int>& l, std::optional<RwLock<int>::ReadGuard> r1,
                  std::optional<RwLock<int>::ReadGuard> r2) -> awaitable<void> {
    auto writer = spawn([&l]() -> awaitable<int> {
      auto w = co_await l.write();
      *w = 2;
      co_return *w;
    });
    co_await let_spawned_tasks_park();
    EXPECT_FALSE(l.try_read().has_value());  // the queued writer goes first
    auto late_reader = spawn([&l]() -> awaitable<int> { co_return *co_await l.read(); });
    r1.reset();
    r2.reset();
    EXPECT_EQ(*co_await writer.join(), 2);
    // Reading 2 and not 1 shows that the late reader ran after the writer.
    EXPECT_EQ(*co_await late_reader.join(), 2);
  }(l, std::move(r1), std::move(r2)));
}

TEST(AsyncRwLock, CancellingAQueuedWriterLetsTheReadersBehindItIn) {
  Runtime rt(2, nullptr);
  RwLock<> l;
  // Held to the end of the test, so the writer can finish only by timing out.
  auto reader = l.try_read();
  ASSERT_TRUE(reader);
  bool late_read = block_on(rt, [](RwLock<>& l) -> awaitable<bool> {
    auto writer = spawn(timeout(l.write(), 2ms));  // queues, then gives up
    // Long enough for the writer to queue, yet shorter than its 2 ms limit, so the reader lines up
    // while the writer still waits.
    co_await sleep(500us);
    auto r = spawn([&l]() -> awaitable<void> { co_await l.read(); });  // queued behind the writer
    // The dereference unwraps the join; ok() then asks about the timeout inside it.
    EXPECT_FALSE((*co_await writer.join()).ok());
    co_return (co_await r.join()).ok();
  }(l));
  EXPECT_TRUE(late_read);
}

}  // namespace
}  // namespace zv::async
