/*
 * Exercises the life of a spawned coroutine through its handle: when the body first runs, what
 * join gives back, and what abort, a dropped handle or a cancelled join do to it. Each test builds
 * its own Runtime, and block_on carries an awaitable's result back to the test thread. Where the
 * handle cannot show the effect, a oneshot channel brings the evidence out of the task.
 */
#include "async/task.h"

#include <vector>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/cancel.h"
#include "async/oneshot.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using namespace std::chrono_literals;
using test::block_on;

TEST(Task, JoinYieldsTheValueOrTheFailure) {
  Runtime rt(2, nullptr);
  auto h = spawn(rt, []() -> awaitable<int> {
    co_await sleep(100us);
    co_return 42;
  });
  auto r = block_on(rt, h.join());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(h.is_finished());

  auto f = spawn(rt, []() -> awaitable<void> {
    throw std::runtime_error("boom");
    // Unreachable, but it makes the lambda a coroutine, so the throw happens inside the task and
    // surfaces through join.
    co_return;
  });
  auto fr = block_on(rt, f.join());
  ASSERT_THAT(fr, IsErr());
  EXPECT_EQ(fr.error().display(), "task failed: boom");
}

// On a one-worker runtime a task spawned from the worker can start only once the
// spawner suspends: it must not run inside spawn, whether it finishes at once or
// suspends first.
TEST(Task, SpawnFromAWorkerNeverRunsTheTaskInline) {
  Runtime rt(1, nullptr);
  auto outcome = block_on(rt, []() -> awaitable<std::vector<int>> {
    std::vector<int> order;
    auto ready = spawn([&order]() -> awaitable<int> {
      order.push_back(2);
      co_return 7;
    });
    auto suspends = spawn([&order]() -> awaitable<int> {
      order.push_back(3);
      co_await sleep(100us);
      co_return 9;
    });
    // Runs after both spawns, so 1 comes first only if neither body ran inside spawn; 7 and 9 are
    // the joined results.
    order.push_back(1);
    auto a = co_await ready.join();
    auto b = co_await suspends.join();
    order.push_back(a.ok() ? *a : -1);
    order.push_back(b.ok() ? *b : -1);
    co_return order;
  }());
  EXPECT_EQ(outcome, (std::vector<int>{1, 2, 3, 7, 9}));
}

TEST(Task, AbortCancelsThePendingOperationAndTheTaskUnwinds) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = oneshot::channel<int>();
  struct Flag {
    explicit Flag(oneshot::Sender<int> t) : tx(std::move(t)) {}
    ~Flag() { (void)tx.send(1); }  // proves the frame unwound
    oneshot::Sender<int> tx;
  };
  auto h = spawn(rt, [f = std::make_shared<Flag>(std::move(tx))]() -> awaitable<void> {
    // A second reference held in the frame: ~Flag cannot send its 1 until the frame is destroyed.
    auto keep = f;
    // Nothing cancels this token, so abort is the only way out of the wait.
    CancellationToken never;
    co_await never.cancelled();
  });
  h.abort();
  auto r = block_on(rt, h.join());
  ASSERT_THAT(r, IsErr());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().display(), "task was cancelled");
  EXPECT_EQ(*block_on(rt, rx.recv()), 1);
}

TEST(Task, AbortAfterTheEndKeepsTheOutcome) {
  Runtime rt(1, nullptr);
  auto h = spawn(rt, []() -> awaitable<int> { co_return 5; });
  while (!h.is_finished()) std::this_thread::yield();
  // The task has already ended with 5, so join must report that and not a cancellation.
  h.abort();
  EXPECT_EQ(*block_on(rt, h.join()), 5);
}

TEST(Task, DroppedHandleDetachesTheTask) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = oneshot::channel<int>();
  {
    auto h = spawn(rt, [tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await sleep(1ms);
      (void)tx.send(3);
    });
  }
  EXPECT_EQ(*block_on(rt, rx.recv()), 3);
}

TEST(Task, CancelledJoinLeavesTheTaskJoinable) {
  Runtime rt(2, nullptr);
  CancellationToken go;
  auto h = spawn(rt, [go]() -> awaitable<int> {
    co_await go.cancelled();
    co_return 8;
  });
  // The task still waits on go, so the timeout cancels only this join; the second one collects 8.
  EXPECT_FALSE(block_on(rt, timeout(h.join(), 1ms)).ok());
  go.cancel();
  EXPECT_EQ(*block_on(rt, h.join()), 8);
}

}  // namespace
}  // namespace zv::async
