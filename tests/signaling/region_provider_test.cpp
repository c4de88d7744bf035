/*
 * Drives region lookups through a scripted HTTP client and a clock moved by hand, so cache
 * lifetimes, error mapping, log lines and request counts can be checked without a network. The
 * provider reaches both through callbacks that read the fixture's fields, so a test changes what
 * the next lookup sees by setting a handler, advancing the clock or dropping the client. The
 * request count then tells a cached answer from a fetched one. Log lines go to a capture shared by
 * the whole process, so it has to be emptied before a test compares lines exactly.
 */
#include "signaling/region_url_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/select.h"
#include "base/json.h"
#include "fake_http.h"
#include "base/log_capture.h"
#include "async/run_coro.h"

namespace zv::signaling {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::FakeHttpClient;
using test::LogCapture;
using test::response;
using zv::test::run_coro;
using Urls = std::vector<std::string>;
using UrlsResult = Result<Urls, SignalSessionError>;

// The host alone, proj.zorvane.cloud, is the cache key, which is why tests insert and look up
// entries under it without scheme or path.
constexpr const char* kUrl = "wss://proj.zorvane.cloud";
constexpr const char* kTwoRegions = R"({"regions":[{"url":"wss://a.zorvane.cloud"},{"url":"wss://b.zorvane.cloud"}]})";
const Urls kTwo{"wss://a.zorvane.cloud", "wss://b.zorvane.cloud"};

class RegionProviderTest : public ::testing::Test {
 protected:
  // Discards lines left by earlier tests; the exact comparisons of captured logs would fail on
  // them.
  RegionProviderTest() { LogCapture::instance().take(); }

  // The lambdas capture this and read http and now at each call, so a later change to either field
  // reaches the provider already built. The 50 ms limit keeps the timeout test short, as its
  // handler sleeps for an hour.
  RegionUrlProvider::Config config() {
    RegionUrlProvider::Config c;
    c.http_client = [this] { return http; };
    c.clock = [this] { return now; };
    c.fetch_limit = 50ms;
    return c;
  }
  UrlsResult fetch(std::string url = kUrl, std::string token = "tok") {
    return run_coro(provider.fetch_region_urls(std::move(url), std::move(token)));
  }
  // Replaces the answer for the requests that follow. The client's count runs on across handlers,
  // so expected counts include earlier requests.
  void serve(uint16_t status, std::string_view body, std::vector<net::Header> headers = {}) {
    http->set_handler(answer(response(status, body, std::move(headers))));
  }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(answer(response(200, kTwoRegions)));
  // Declared last, so now and http are built before the provider and destroyed after it; its
  // callbacks read both.
  RegionUrlProvider provider{config()};
};

// Without a Cache-Control header a list lives 5 s: the lookup at +4 s is answered from the cache,
// the one at exactly +5 s makes the second request.
TEST_F(RegionProviderTest, FetchesOnceAndServesTheCacheWhileFresh) {
  EXPECT_EQ(fetch(), UrlsResult(kTwo));
  const auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, net::HttpMethod::Get);
  EXPECT_EQ(reqs[0].url, "https://proj.zorvane.cloud/settings/regions");
  EXPECT_EQ(reqs[0].headers, (std::vector<net::Header>{{"Authorization", "Bearer tok"}}));
  EXPECT_FALSE(reqs[0].has_body);

  now += 4s;
  EXPECT_EQ(fetch("wss://proj.zorvane.cloud/other?x=1"), UrlsResult(kTwo));  // same host
  EXPECT_EQ(http->count(), 1u);
  now += 1s;  // the default 5 s have passed
  EXPECT_EQ(fetch(), UrlsResult(kTwo));
  EXPECT_EQ(http->count(), 2u);
}

// Each case fetches, looks up one second before the lifetime ends and again at its end. For 60 s
// that is a hit at +59 s and a refetch at +60 s.
TEST_F(RegionProviderTest, CacheControlSetsTheLifetime) {
  struct Case {
    std::vector<net::Header> headers;
    std::chrono::seconds fresh_for;
  };
  // Header name and directive match in any case, and spaces around the equals sign are accepted. A
  // max-age that is not a number is passed over for the next one, so the second case gives 10 s;
  // with no usable max-age the default 5 s applies.
  const Case cases[] = {
      {{{"Cache-Control", "no-cache, MAX-AGE = 60"}}, 60s},
      {{{"cache-control", "max-age=abc, max-age=10"}}, 10s},
      {{{"Content-Type", "application/json"}}, 5s},
      {{{"CACHE-CONTROL", "private"}, {"Cache-Control", "max-age=30"}}, 5s},  // only the first is read
  };
  int host = 0;
  for (const auto& c : cases) {
    // A new host for each case, so no list cached by an earlier case can answer.
    const std::string url = "wss://p" + std::to_string(++host) + ".zorvane.cloud";
    serve(200, kTwoRegions, c.headers);
    const size_t before = http->count();
    ASSERT_TRUE(fetch(url));
    now += c.fresh_for - 1s;
    ASSERT_TRUE(fetch(url));
    EXPECT_EQ(http->count(), before + 1) << url;
    now += 1s;
    ASSERT_TRUE(fetch(url));
    EXPECT_EQ(http->count(), before + 2) << url;
  }
}

// A lifetime of zero still stores the list, but it is stale at once: every lookup makes a request,
// and the stored list serves only as the fallback when that request fails.
TEST_F(RegionProviderTest, MaxAgeZeroRefetchesAndFallsBackToTheStaleList) {
  serve(200, kTwoRegions, {{"Cache-Control", "max-age=0"}});
  EXPECT_EQ(fetch(), UrlsResult(kTwo));
  EXPECT_EQ(fetch(), UrlsResult(kTwo));
  EXPECT_EQ(http->count(), 2u);

  serve(503, "overloaded");
  EXPECT_EQ(fetch(), UrlsResult(kTwo));
  EXPECT_EQ(http->count(), 3u);
  EXPECT_EQ(LogCapture::instance().take(),
            (std::vector<test::LogEntry>{
                {log::Level::Warn, "zorvane_signaling::region_url_provider",
                 "region fetch failed (client error: 503 - overloaded); using stale cached regions for "
                 "proj.zorvane.cloud"}}));
}

// Without a cached list the error reaches the caller. Statuses outside the valid range, such as
// 1200 and 42, are reported as 502, while a 301 is an error like any other and is not followed. An
// invalid UTF-8 byte in the body becomes U+FFFD, the bytes EF BF BD.
TEST_F(RegionProviderTest, FailuresWithoutAStaleList) {
  using E = SignalSessionError;
  struct Case {
    FakeHttpClient::Outcome outcome;
    E error;
  };
  const Case cases[] = {
      {response(404, "not here"), E::client(404, "not here")},
      {response(1200, "odd"), E::client(502, "odd")},
      {response(42, ""), E::client(502, "")},
      {response(301, "moved"), E::client(301, "moved")},
      {response(401, "bad \xFF token"), E::client(401, "bad \xEF\xBF\xBD token")},
      {response(200, R"({"region":[]})"), E::region_error("missing field `regions`")},
      {response(200, "\xFF"), E::region_error(json::parse("\xFF").error().display())},
      {Err(net::TransportError::connection("refused")), E::region_error("transport connection error: refused")},
      {Err(net::TransportError::timeout()), E::region_error("transport timed out")},
      {Err(net::TransportError::other("host gave up")), E::region_error("transport error: host gave up")},
  };
  for (const auto& c : cases) {
    http->set_handler(answer(c.outcome));
    EXPECT_EQ(fetch(), UrlsResult(Err(c.error))) << c.error.debug();
  }
  EXPECT_TRUE(LogCapture::instance().take().empty());
  // All cases use the same host, so an entry here would mean that a failure had been cached.
  EXPECT_EQ(provider.cache().lookup("proj.zorvane.cloud").state, RegionCache::Lookup::State::Absent);
}

// The limit runs on real time, since now stands still during the call.
TEST_F(RegionProviderTest, SlowFetchTimesOut) {
  http->set_handler([](const test::RecordedRequest&) -> boost::asio::awaitable<FakeHttpClient::Outcome> {
    co_await async::sleep(1h);
    co_return response(200, "{\"regions\":[]}");
  });
  EXPECT_EQ(fetch(), UrlsResult(Err(SignalSessionError::region_error("region fetch timed out"))));

  // With a stale list the timeout is only a warning.
  serve(200, kTwoRegions, {{"Cache-Control", "max-age=1"}});
  ASSERT_TRUE(fetch());
  // Ages the list to its full 1 s; while fresh it would be served without starting the fetch that
  // has to time out.
  now += 1s;
  http->set_handler([](const test::RecordedRequest&) -> boost::asio::awaitable<FakeHttpClient::Outcome> {
    co_await async::sleep(1h);
    co_return response(200, "{\"regions\":[]}");
  });
  EXPECT_EQ(fetch(), UrlsResult(kTwo));
  const auto logs = LogCapture::instance().take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message,
            "region fetch failed (failed to retrieve region info: region fetch timed out); using stale cached "
            "regions for proj.zorvane.cloud");
}

TEST_F(RegionProviderTest, NoHttpClient) {
  http.reset();
  EXPECT_EQ(fetch(), UrlsResult(Err(SignalSessionError::transport_not_configured())));

  // A lifetime of 0 makes the entry stale on insertion, so the provider must try a fetch, find no
  // client and fall back.
  provider.cache().insert("proj.zorvane.cloud", {"wss://old"}, 0);
  EXPECT_EQ(fetch(), UrlsResult(Urls{"wss://old"}));
  EXPECT_EQ(LogCapture::instance().take(),
            (std::vector<test::LogEntry>{{log::Level::Warn, "zorvane_signaling::region_url_provider",
                                          "region fetch failed (no network transport registered); using stale "
                                          "cached regions for proj.zorvane.cloud"}}));
}

// The order of the checks matters here. The URL and host are judged first, then a fresh cached
// list is served, then the token is checked, and only a failure after that may fall back to a
// stale list. A host that is not hosted gives an empty list, not an error; the bare domain without
// a label in front counts as such.
TEST_F(RegionProviderTest, NoRequestForOtherHostsBadUrlsOrBadTokens) {
  EXPECT_EQ(fetch("wss://example.com"), UrlsResult(Urls{}));
  EXPECT_EQ(fetch("wss://zorvane.cloud"), UrlsResult(Urls{}));
  EXPECT_EQ(fetch("https://localhost:7880"), UrlsResult(Urls{}));
  EXPECT_EQ(fetch("not a url"), UrlsResult(Err(SignalSessionError::url_parse("relative URL without a base"))));
  EXPECT_EQ(fetch("mailto:a@proj.zorvane.cloud"), UrlsResult(Err(SignalSessionError::url_parse("invalid hostname"))));
  for (const char* token : {"tok\r\nX-Injected: 1", "tok\n", "a\x7f", "\x1b[31m"}) {
    EXPECT_EQ(fetch(kUrl, token), UrlsResult(Err(SignalSessionError::token_format()))) << token;
  }
  // The explicit length keeps the NUL inside the token. Built from the literal alone, the string
  // would end after the a and be a valid token.
  EXPECT_EQ(fetch(kUrl, std::string("a\0b", 3)), UrlsResult(Err(SignalSessionError::token_format())));
  EXPECT_EQ(fetch("wss://example.com", "tok\n"), UrlsResult(Urls{}));  // no header is made for other hosts
  // A cached list needs no request, so no header either.
  provider.cache().insert("cached.zorvane.cloud", {"wss://c"}, 60);
  EXPECT_EQ(fetch("wss://cached.zorvane.cloud", "tok\n"), UrlsResult(Urls{"wss://c"}));
  // With a stale list the bad token still fails the fetch: it is the caller's input, not the server's fault.
  provider.cache().insert("stale.zorvane.cloud", {"wss://s"}, 0);
  EXPECT_EQ(fetch("wss://stale.zorvane.cloud", "tok\n"), UrlsResult(Err(SignalSessionError::token_format())));
  EXPECT_EQ(http->count(), 0u);
  // TAB and bytes from 0x80 may stand in a header value.
  EXPECT_EQ(fetch(kUrl, "t\tok\xC3\xA9"), UrlsResult(kTwo));
  EXPECT_EQ(http->requests().at(0).headers.at(0).value, "Bearer t\tok\xC3\xA9");
}

// The clock does not move, so the shortened list stays fresh and is served without a request.
// Removing its last URL drops the entry, and the next lookup fetches the full list again.
TEST_F(RegionProviderTest, ForgetFailedRegion) {
  ASSERT_EQ(fetch(), UrlsResult(kTwo));
  provider.forget_failed_region("wss://proj.zorvane.cloud/rtc", "wss://a.zorvane.cloud");
  EXPECT_EQ(fetch(), UrlsResult(Urls{"wss://b.zorvane.cloud"}));
  provider.forget_failed_region("wss://other.zorvane.cloud", "wss://b.zorvane.cloud");  // another host's entry
  provider.forget_failed_region("not a url", "wss://b.zorvane.cloud");
  EXPECT_EQ(fetch(), UrlsResult(Urls{"wss://b.zorvane.cloud"}));
  EXPECT_EQ(http->count(), 1u);
  provider.forget_failed_region(kUrl, "wss://b.zorvane.cloud");  // the last one: the entry goes
  EXPECT_EQ(fetch(), UrlsResult(kTwo));
  EXPECT_EQ(http->count(), 2u);
}

TEST_F(RegionProviderTest, ConcurrentLookupsOfOneHostMakeOneRequest) {
  http->set_handler([](const test::RecordedRequest&) -> boost::asio::awaitable<FakeHttpClient::Outcome> {
    // Keeps the first request in flight while the other lookups start, so they have to wait for it
    // instead of finding a finished list.
    co_await async::sleep(5ms);
    co_return response(200, kTwoRegions);
  });
  boost::asio::io_context io;
  std::vector<UrlsResult> results;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, provider.fetch_region_urls(kUrl, "tok"),
                          [&](std::exception_ptr e, UrlsResult r) {
                            ASSERT_FALSE(e);
                            results.push_back(std::move(r));
                          });
  }
  boost::asio::co_spawn(io, provider.fetch_region_urls("wss://second.zorvane.cloud", "tok"),
                        [&](std::exception_ptr e, UrlsResult r) {
                          ASSERT_FALSE(e);
                          results.push_back(std::move(r));
                        });
  // One thread runs all four coroutines, so results needs no lock; run returns once they have
  // finished, while the locals they refer to still exist.
  io.run();
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_EQ(r, UrlsResult(kTwo));
  EXPECT_EQ(http->count(), 2u);  // one per host
}

// The port goes too, as 443 is the default for wss, and an empty path becomes a slash. Text that
// does not parse is replaced as a whole, so a token inside it cannot reach the output.
TEST(RedactedRegionUrl, DropsCredentialsQueryAndFragment) {
  EXPECT_EQ(redacted_region_url("wss://user:pw@eu.zorvane.cloud:443/rtc?access_token=secret#f"),
            "wss://eu.zorvane.cloud/rtc");
  EXPECT_EQ(redacted_region_url("wss://eu.zorvane.cloud"), "wss://eu.zorvane.cloud/");
  EXPECT_EQ(redacted_region_url("::not a url?token=secret"), "(unparsable URL)");
}

}  // namespace
}  // namespace zv::signaling
