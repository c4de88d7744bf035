/*
 * Sends values through a watch channel and checks what its receivers notice. A receiver compares
 * the channel's version with the one it has seen, so values sent in between merge into the latest.
 * Senders are moved into spawned tasks, whose end drops them and so ends the waits on the
 * receiving side.
 */
#include "async/watch.h"

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/select.h"
#include "async/task.h"

namespace zv::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;

TEST(Watch, ChangedReportsTheLatestValueOnceAndEndsAfterTheSenderIsGone) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);  // merged with 1: the receiver sees only the latest
  // The coroutine takes the sender by value and moves it on into the spawned task, so no other
  // sender remains. When that task ends, changed() returns false and the loop stops with 2 and 3
  // collected.
  auto seen = block_on(rt, [](watch::Sender<int> tx, watch::Receiver<int>& rx) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    EXPECT_TRUE(co_await rx.changed());
    out.push_back(rx.borrow());
    spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await sleep(1ms);
      tx.send(3);  // then the sender drops
    });
    while (co_await rx.changed()) out.push_back(rx.borrow());
    co_return out;
  }(std::move(tx), rx));
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_FALSE(rx.sender_alive());
}

TEST(Watch, WaitForChecksAtOnceThenAtEachChange) {
  Runtime rt(2, nullptr);
  auto [tx, rx] = watch::channel<int>(5);
  // The initial value already matches, so this returns without a send.
  auto now = block_on(rt, rx.wait_for([](int v) { return v == 5; }));
  EXPECT_EQ(now, 5);
  auto later = block_on(rt, [](watch::Sender<int> tx, watch::Receiver<int> rx) -> awaitable<std::optional<int>> {
    // Subscribed before the sender is moved away, as tx can no longer be used after that.
    auto other = tx.subscribe();
    spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
      for (int v = 6; v <= 9; ++v) {
        co_await sleep(100us);
        tx.send(v);
      }
    });
    auto hit = co_await rx.wait_for([](int v) { return v >= 8; });
    auto end = co_await other.wait_for([](int v) { return v > 100; });  // never: ends with the sender
    EXPECT_FALSE(end.has_value());
    co_return hit;
  }(std::move(tx), rx));
  ASSERT_TRUE(later.has_value());
  // Either 8 or 9 is right: a receiver that wakes late finds 8 already replaced by 9.
  EXPECT_GE(*later, 8);
}

TEST(Watch, ClonedReceiversTrackTheirOwnSeenVersion) {
  auto [tx, rx] = watch::channel<std::string>("a");
  // Copied before the send, so both receivers start with "b" unseen; reading it through rx must
  // not mark it seen for the clone.
  auto clone = rx;
  tx.send("b");
  EXPECT_EQ(rx.borrow_and_update(), "b");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(clone.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

}  // namespace
}  // namespace zv::async
