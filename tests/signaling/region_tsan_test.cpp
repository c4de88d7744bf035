// Region lookups from several threads at once: one fetch per host, every
// caller gets the list, and the cache and lock map stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/select.h"
#include "fake_http.h"
#include "signaling/region_url_provider.h"

namespace zv::signaling {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;

// Sixteen lookups for each of two hosts run on four threads. The long max-age keeps the list
// fresh, so a lookup that starts after the fetch is answered from the cache and the count stays at
// one per host.
TEST(RegionProviderThreads, ConcurrentLookupsMakeOneFetchPerHost) {
  auto http = std::make_shared<FakeHttpClient>(
      [](const test::RecordedRequest& r) -> boost::asio::awaitable<FakeHttpClient::Outcome> {
        co_await async::sleep(2ms);
        co_return test::response(200, R"({"regions":[{"url":"wss://r1"},{"url":"wss://r2"}]})",
                                 {{"Cache-Control", "max-age=3600"}});
      });
  RegionUrlProvider::Config config;
  config.http_client = [http] { return http; };
  RegionUrlProvider provider(config);

  boost::asio::io_context io;
  constexpr int kCalls = 32;
  // Completion handlers run on any of the four threads, so the count has to be atomic.
  std::atomic<int> good{0};
  for (int i = 0; i < kCalls; ++i) {
    const std::string url = i % 2 ? "wss://one.zorvane.cloud" : "wss://two.zorvane.io/rtc";
    boost::asio::co_spawn(io, provider.fetch_region_urls(url, "tok"),
                          [&](std::exception_ptr e, Result<std::vector<std::string>, SignalSessionError> r) {
                            if (!e && r && *r == std::vector<std::string>{"wss://r1", "wss://r2"}) ++good;
                          });
  }
  std::vector<std::thread> threads;
  // The coroutines are spawned before the threads start; run on a context without work would
  // return at once.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(good.load(), kCalls);
  EXPECT_EQ(http->count(), 2u);
}

// Lookups run on three threads while this one removes both URLs in turn. An entry can vanish at
// any moment and be fetched again, so neither the list's content nor the number of requests is
// fixed; the test asks only that each lookup succeeds.
TEST(RegionProviderThreads, ForgetWhileLookingUp) {
  auto http = std::make_shared<FakeHttpClient>(
      [](const test::RecordedRequest&) -> boost::asio::awaitable<FakeHttpClient::Outcome> {
        co_return test::response(200, R"({"regions":[{"url":"wss://r1"},{"url":"wss://r2"}]})");
      });
  RegionUrlProvider::Config config;
  config.http_client = [http] { return http; };
  RegionUrlProvider provider(config);

  boost::asio::io_context io;
  std::atomic<int> done{0};
  for (int i = 0; i < 64; ++i) {
    boost::asio::co_spawn(io, provider.fetch_region_urls("wss://p.zorvane.cloud", "tok"),
                          [&](std::exception_ptr e, Result<std::vector<std::string>, SignalSessionError> r) {
                            if (!e && r) ++done;
                          });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
  for (int i = 0; i < 200; ++i) {
    // The first pass removes r2 and the second r1, which empties an entry holding both.
    provider.forget_failed_region("wss://p.zorvane.cloud", i % 2 ? "wss://r1" : "wss://r2");
    (void)provider.cache().lookup("p.zorvane.cloud");
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 64);
}

}  // namespace
}  // namespace zv::signaling
