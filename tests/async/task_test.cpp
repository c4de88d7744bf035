/*
 * Follows spawned tasks through their handles: a join that yields a value or an error, an abort
 * before and after the end, a dropped handle and a join that is itself cancelled. Where the handle
 * cannot tell what became of a task, a oneshot channel or a token carries the evidence out of it.
 */
#include "async/task.h"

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
    co_return;
  });
  auto fr = block_on(rt, f.join());
  ASSERT_THAT(fr, IsErr());
  EXPECT_EQ(fr.error().display(), "task failed: boom");
}

TEST(Task, AbortCancelsThePendingOperationAndTheTaskUnwinds) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = oneshot::channel<int>();
  struct Flag {
    explicit Flag(oneshot::Sender<int> t) : tx(std::move(t)) {}
    ~Flag() { (void)tx.send(1); }  // proves the frame unwound
    oneshot::Sender<int> tx;
  };
  // The closure and the local copy in the frame share one Flag, so the 1 is sent when the last of
  // them is destroyed. An abort that lands before the body runs still sends it, through the
  // closure's copy.
  auto h = spawn(rt, [f = std::make_shared<Flag>(std::move(tx))]() -> awaitable<void> {
    auto keep = f;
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
  // The loop above has seen the task finish, so this abort cannot race with it and the value 5
  // must survive.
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
  // The token is captured by copy, and cancelling the outer one still reaches the task because
  // copies share their state.
  auto h = spawn(rt, [go]() -> awaitable<int> {
    co_await go.cancelled();
    co_return 8;
  });
  // The timeout cancels the wait in join, not the task, which is still parked on the token; the
  // second join then collects the 8.
  EXPECT_FALSE(block_on(rt, timeout(h.join(), 1ms)).ok());
  go.cancel();
  EXPECT_EQ(*block_on(rt, h.join()), 8);
}

}  // namespace
}  // namespace zv::async
