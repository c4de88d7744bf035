// The process-wide registry, and concurrent first registration.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "net/registry.h"

namespace zv::net {
namespace {

class NullWs : public WsClient {
 public:
  explicit NullWs(std::atomic<int>* releases) : releases_(releases) {}
  ~NullWs() override { releases_->fetch_add(1); }
  Awaitable<Result<WsConnectResult, TransportError>> connect(std::string, std::vector<Header>, uint64_t) override {
    co_return Err{TransportError::closed()};
  }

 private:
  std::atomic<int>* releases_;
};

TEST(SetOnceCellTsan, ConcurrentRegistrationsExactlyOneWins) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SetOnceCell<WsClient> cell;
    std::atomic<int> releases{0}, wins{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        auto c = std::make_shared<NullWs>(&releases);
        start.arrive_and_wait();
        if (cell.set(std::move(c))) wins.fetch_add(1);
        auto seen = cell.get();
        EXPECT_NE(seen, nullptr);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(releases.load(), kThreads - 1);
  }
}

// The only test that touches the process's registry.
TEST(Registry, CellsAreIndependentAndStayFilled) {
  std::atomic<int> releases{0};
  EXPECT_FALSE(has_ws_client());
  EXPECT_FALSE(has_http_client());
  EXPECT_EQ(ws_client(), nullptr);
  EXPECT_EQ(http_client(), nullptr);

  auto first = std::make_shared<NullWs>(&releases);
  WsClient* first_raw = first.get();
  EXPECT_TRUE(set_ws_client(std::move(first)));
  EXPECT_TRUE(has_ws_client());
  EXPECT_FALSE(has_http_client());
  EXPECT_EQ(http_client(), nullptr);

  EXPECT_FALSE(set_ws_client(std::make_shared<NullWs>(&releases)));
  EXPECT_EQ(releases.load(), 1);
  EXPECT_TRUE(has_ws_client());
  EXPECT_EQ(ws_client().get(), first_raw);
}

}  // namespace
}  // namespace zv::net
