/*
 * Checks how a cancel spreads between tokens, what a wait on a token does, and how a guard ties a
 * cancel to a scope. Copies of a token share one state, so a coroutine can cancel its copy and the
 * test sees it in the original. Cancellation passes from parent to child only and stays set, which
 * lets a test cancel first and look, or wait, afterwards.
 */
#include "async/cancel.h"

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/select.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using ::zv::test::IsErr;

using namespace std::chrono_literals;
using test::block_on;

TEST(CancellationToken, CancelWakesEveryWaiterAndLaterWaitsCompleteAtOnce) {
  Runtime rt(2, nullptr);
  CancellationToken token;
  int woken = block_on(rt, [](CancellationToken t) -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> n{0};
    auto waiter = [&]() -> awaitable<void> {
      co_await t.cancelled();
      ++n;
    };
    auto a = co_spawn(ex, waiter(), asio::use_awaitable);
    auto b = co_spawn(ex, waiter(), asio::use_awaitable);
    co_await sleep(1ms);
    EXPECT_EQ(n.load(), 0);
    t.cancel();
    co_await std::move(a);
    co_await std::move(b);
    co_await t.cancelled();  // already cancelled: no wait
    co_return n.load();
  }(token));
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  // Has to reach grandchild through child, two levels down.
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancellationToken, ManyShortLivedChildrenOfOneParentStillWork) {
  CancellationToken root;
  // Each child is dropped at once, so root must cope with ten thousand that are gone and still
  // reach the one kept.
  for (int i = 0; i < 10000; ++i) (void)root.child_token();
  auto kept = root.child_token();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, CancelledWaitCanItselfBeCancelled) {
  Runtime rt(1, nullptr);
  CancellationToken token;
  auto r = block_on(rt, timeout(token.cancelled(), 1ms));
  EXPECT_THAT(r, IsErr());  // the deadline won; the token is untouched
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  // The token is already cancelled, so the wait wins and the 10s is only an upper bound.
  EXPECT_TRUE(block_on(rt, timeout(token.cancelled(), 10s)).ok());
}

TEST(DropGuard, CancelsOnDestructionUnlessDisarmed) {
  CancellationToken a, b;
  { auto g = a.drop_guard(); }
  EXPECT_TRUE(a.is_cancelled());
  {
    auto g = b.drop_guard();
    auto moved = std::move(g);
    // Both guards are destroyed at the end of this block; b stays uncancelled only if the
    // moved-from g does nothing and disarm has released moved.
    EXPECT_EQ(moved.disarm(), b);
  }
  EXPECT_FALSE(b.is_cancelled());
}

}  // namespace
}  // namespace zv::async
