#include "async/broadcast.h"

#include <gtest/gtest.h>

#include "async/block_on.h"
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
  EXPECT_EQ(lag.error().skipped, 7u);
  EXPECT_EQ(lag.error().display(), "channel lagged by 7");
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

}  // namespace
}  // namespace zv::async
