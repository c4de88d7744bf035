/*
 * Races coroutines through select, select_random and timeout, checking which branch comes out and
 * what the loser leaves behind. The helper coroutines stand for the outcomes a branch can have: a
 * value at once, an endless wait and an exception. block_on drives each race to its end, and the
 * index of the returned variant names the winner.
 */
#include "async/select.h"

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/cancel.h"
#include "async/mpsc.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using namespace std::chrono_literals;
using test::block_on;

awaitable<int> ready(int v) { co_return v; }
// Nothing else holds the local token, so nothing fires it and the coroutine stays suspended until
// a race cancels it.
awaitable<int> never() {
  CancellationToken t;
  co_await t.cancelled();
  co_return -1;
}
// The unreached co_return makes this a coroutine, so the exception surfaces when the branch is
// awaited and not while the arguments of select are built.
awaitable<int> fails() {
  throw std::runtime_error("branch failed");
  co_return 0;
}

TEST(Select, FixedOrderPrefersTheLeftmostFinishedBranch) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 20; ++i) {
    auto r = block_on(rt, select(ready(1), ready(2)));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 1);
  }
  auto r = block_on(rt, select(never(), ready(2)));
  ASSERT_EQ(r.index(), 1u);  // the pending branch was cancelled
  EXPECT_EQ(std::get<1>(r), 2);
}

TEST(Select, RandomOrderPicksEachReadyBranchSometimes) {
  Runtime rt(1, nullptr);
  int first = 0, second = 0;
  // If both picks are equally likely, 200 rounds miss one side with a chance of 2 in 2^200.
  for (int i = 0; i < 200; ++i) {
    auto r = block_on(rt, select_random(ready(1), ready(2)));
    (r.index() == 0 ? first : second)++;
  }
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
}

TEST(Select, ABranchThatFailsRethrows) {
  Runtime rt(1, nullptr);
  EXPECT_THROW(block_on(rt, select(fails(), never())), std::runtime_error);
}

TEST(Select, TokenRaceLeavesTheLosingReceiveCancelSafe) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  CancellationToken token;
  // Fired before either race starts, so the token's branch is ready at once in both.
  token.cancel();
  auto r = block_on(rt, select_random(token.cancelled(), never()));
  EXPECT_EQ(r.index(), 0u);
  // Waiting on an empty channel and a fired token: the receive is cancelled and
  // the item sent afterwards is still there.
  auto r2 = block_on(rt, select(rx.recv(), token.cancelled()));
  EXPECT_EQ(r2.index(), 1u);
  ASSERT_TRUE(tx.send(4).ok());
  EXPECT_EQ(*rx.try_recv(), 4);
}

TEST(Timeout, TheOperationWinsATieWithTheDeadline) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 20; ++i) {
    auto r = block_on(rt, timeout(ready(7), 0s));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, 7);
  }
  auto late = block_on(rt, timeout(never(), 1ms));
  ASSERT_THAT(late, IsErr());
  EXPECT_EQ(late.error().display(), "deadline has elapsed");
  auto v = block_on(rt, timeout(sleep(100us), 10s));
  EXPECT_THAT(v, IsOk());
}

}  // namespace
}  // namespace zv::async
