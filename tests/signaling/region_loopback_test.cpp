// The region fetch end to end: a loopback Beast HTTP server answers the
// settings request, reached through the test host's Beast HTTP client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/beast_servers.h"
#include "base/log_capture.h"
#include "host/net_clients.h"
#include "signaling/region_url_provider.h"

namespace zv::signaling {
namespace {

using test::LogCapture;
using Urls = std::vector<std::string>;
using UrlsResult = Result<Urls, SignalSessionError>;

constexpr const char* kRegions = R"({"regions":[{"url":"wss://eu.example"},{"url":"wss://us.example"}]})";
const Urls kUrls{"wss://eu.example", "wss://us.example"};

class RegionLoopback : public ::testing::Test {
 protected:
  RegionLoopback() {
    LogCapture::instance().take();
    RegionUrlProvider::Config c;
    // The loopback server's host is 127.0.0.1; this suffix makes it count as hosted.
    c.hosted_suffixes = {".0.0.1"};
    c.http_client = [this] { return client; };
    c.clock = [this] { return now; };
    provider = std::make_unique<RegionUrlProvider>(c);
    signal_url = "ws" + server.url("").substr(4);  // ws://127.0.0.1:port
  }

  std::vector<UrlsResult> fetch_concurrently(int n) {
    // The host client's thread wakes these coroutines and may still hold a copy of
    // the context's executor after run returns, so the context lives for the process.
    static boost::asio::io_context& io = *new boost::asio::io_context;
    io.restart();
    std::vector<UrlsResult> results;
    for (int i = 0; i < n; ++i) {
      boost::asio::co_spawn(io, provider->fetch_region_urls(signal_url, "tok"),
                            [&](std::exception_ptr e, UrlsResult r) {
                              EXPECT_FALSE(e);
                              results.push_back(std::move(r));
                            });
    }
    io.run();
    return results;
  }

  size_t settings_requests() const {
    size_t n = 0;
    for (const auto& s : server.requests()) n += s.target == "/settings/regions" ? 1 : 0;
    return n;
  }

  host::LoopbackHttpServer server;
  host::NetClients clients;
  std::shared_ptr<net::HttpClient> client = clients.http();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::unique_ptr<RegionUrlProvider> provider;
  std::string signal_url;
};

TEST_F(RegionLoopback, ConcurrentLookupsExpiryAndStaleFallback) {
  server.route("/settings/regions", {200, {{"Cache-Control", "public, max-age=30"}}, kRegions});

  // Two lookups at the same moment make one request.
  const auto results = fetch_concurrently(2);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r, UrlsResult(kUrls));
  ASSERT_EQ(settings_requests(), 1u);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  bool authorized = false;
  for (const auto& [n, v] : seen.headers) authorized |= n == "Authorization" && v == "Bearer tok";
  EXPECT_TRUE(authorized);

  // Fresh for the 30 s the server allowed, then fetched again.
  now += std::chrono::seconds(29);
  EXPECT_EQ(fetch_concurrently(1).at(0), UrlsResult(kUrls));
  EXPECT_EQ(settings_requests(), 1u);
  now += std::chrono::seconds(1);
  EXPECT_EQ(fetch_concurrently(1).at(0), UrlsResult(kUrls));
  EXPECT_EQ(settings_requests(), 2u);

  // A failed refetch serves the stale list with the warning.
  server.route("/settings/regions", {500, {}, "internal"});
  now += std::chrono::seconds(30);
  EXPECT_EQ(fetch_concurrently(1).at(0), UrlsResult(kUrls));
  EXPECT_EQ(settings_requests(), 3u);
  const auto logs = LogCapture::instance().take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::Warn);
  EXPECT_EQ(logs[0].target, "zorvane_signaling::region_url_provider");
  EXPECT_EQ(logs[0].message, "region fetch failed (client error: 500 - internal); using stale cached regions for 127.0.0.1");
}

TEST_F(RegionLoopback, FailuresWithoutACachedList) {
  // No route: the server's 404 is a Client error with its body.
  EXPECT_EQ(fetch_concurrently(1).at(0), UrlsResult(Err(SignalSessionError::client(404, "not found"))));

  server.route("/settings/regions", {200, {}, "{\"regions\": 5}"});
  EXPECT_EQ(fetch_concurrently(1).at(0),
            UrlsResult(Err(SignalSessionError::region_error("invalid type: integer `5`, expected a sequence"))));

  // Nothing listening: the host's connection error, chained into RegionError.
  signal_url = "ws://127.0.0.1:" + std::to_string(host::unused_port());
  const auto r = fetch_concurrently(1).at(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SignalSessionError::Kind::RegionError);
  EXPECT_EQ(r.error().text().rfind("transport connection error: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace zv::signaling
