/*
 * Covers the single-value channel: delivery between tasks, either end going away, and a receive
 * that is cancelled. Usually one end moves into a spawned task that sleeps for 1 ms before acting,
 * so that the other end is normally already waiting and has to be woken. The spawned tasks are not
 * joined; the awaiting end shows that they acted.
 */
#include "async/oneshot.h"

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/select.h"
#include "async/task.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using namespace std::chrono_literals;
using test::block_on;

TEST(Oneshot, DeliversTheValueSentFromAnotherTask) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = oneshot::channel<std::string>();
  auto r = block_on(rt, [](oneshot::Sender<std::string> tx,
                           oneshot::Receiver<std::string> rx) -> awaitable<Result<std::string, oneshot::RecvError>> {
    spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await sleep(1ms);
      EXPECT_TRUE(tx.send("reply").ok());
    });
    co_return co_await rx.recv();
  }(std::move(tx), std::move(rx)));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "reply");
}

TEST(Oneshot, DroppedSenderWakesTheReceiverWithAnError) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = oneshot::channel<int>();
  auto r = block_on(rt, [](oneshot::Sender<int> tx, oneshot::Receiver<int> rx) -> awaitable<Result<int, oneshot::RecvError>> {
    spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await sleep(1ms);
      // Moving the sender into a local destroys it as the body ends, without a send.
      auto gone = std::move(tx);
    });
    co_return co_await rx.recv();
  }(std::move(tx), std::move(rx)));
  ASSERT_THAT(r, IsErr());
  EXPECT_EQ(r.error().display(), "channel closed");
}

TEST(Oneshot, SenderSeesAndAwaitsTheReceiverGoing) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(tx.is_closed());
  // The sender is passed by reference because the test still uses it after the receiver has
  // closed.
  block_on(rt, [](oneshot::Sender<int>& tx, oneshot::Receiver<int> rx) -> awaitable<void> {
    spawn([rx = std::move(rx)]() mutable -> awaitable<void> {
      co_await sleep(1ms);
      rx.close();
    });
    co_await tx.closed();
  }(tx, std::move(rx)));
  EXPECT_TRUE(tx.is_closed());
  auto back = tx.send(5);
  ASSERT_THAT(back, IsErr());
  // The undelivered value comes back as the error.
  EXPECT_EQ(back.error(), 5);
}

TEST(Oneshot, CancelledRecvLeavesTheValueForTheNextOne) {
  Runtime rt(1, nullptr);
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(block_on(rt, timeout(rx.recv(), 1ms)).ok());
  // Empty, not closed: the timed-out receive left the channel usable.
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Empty);
  ASSERT_TRUE(tx.send(9).ok());
  auto r = block_on(rt, rx.recv());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, 9);
  // Fails instead of waiting, since the one value has already been taken.
  EXPECT_FALSE(block_on(rt, rx.recv()).ok());  // taken once
}

}  // namespace
}  // namespace zv::async
