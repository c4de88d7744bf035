/*
 * Covers the parts behind region lookup: reading max-age from a Cache-Control value, recognising
 * hosted hosts by suffix, taking the host out of a URL, the per-host cache, and the JSON parser
 * for region lists. A missing max-age is an empty optional, which the cache accepts as a request
 * for its default lifetime. Expired entries still return their URLs, so a caller can fall back on
 * them. The cache reads its time from a test variable, so no test has to sleep.
 */
#include "signaling/region_cache.h"

#include <gtest/gtest.h>

#include "signaling/regions_json.h"

namespace zv::signaling {
namespace {

using namespace std::chrono_literals;

TEST(CacheControl, MaxAgeForms) {
  struct Case {
    const char* value;
    std::optional<uint64_t> max_age;
  };
  // Directive names ignore case, and blanks around the name and value are trimmed. A value is
  // digits with an optional plus sign; anything else makes the parser pass over that directive and
  // go on. So "max-age=abc, max-age=10" gives 10, and "max-age=1=2" fails because its value is
  // read as "1=2".
  const Case cases[] = {
      {"max-age=60", 60},
      {"no-cache, MAX-AGE = 60", 60},
      {"max-age=abc, max-age=10", 10},
      {"public,max-age=+7", 7},
      {"max-age=0", 0},
      {"max-age=18446744073709551615", 18446744073709551615u},
      {"max-age=18446744073709551616, max-age=3", 3},  // overflow skips the directive
      {"max-age=", std::nullopt},
      {"max-age=+", std::nullopt},
      {"max-age=-5", std::nullopt},
      {"max-age=5s", std::nullopt},
      {"max-age=\"5\"", std::nullopt},
      {"max-age", std::nullopt},
      {"s-maxage=9", std::nullopt},
      {"x-max-age=9, max-age=4", 4},
      {"max-age=1=2, max-age=8", 8},
      {"", std::nullopt},
      {" , ,max-age=\t12\t", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cache_control_max_age(c.value), c.max_age) << c.value;
}

TEST(HostedService, SuffixMatch) {
  // Each suffix starts with a dot, which is why the bare domain and "projzorvane.cloud" do not
  // match: at least one label has to stand before it.
  const std::vector<std::string> suffixes{".zorvane.cloud", ".zorvane.io"};
  EXPECT_TRUE(is_hosted_service_host("proj-abc.zorvane.cloud", suffixes));
  EXPECT_TRUE(is_hosted_service_host("a.b.zorvane.io", suffixes));
  EXPECT_FALSE(is_hosted_service_host("zorvane.cloud", suffixes));        // bare domain
  EXPECT_FALSE(is_hosted_service_host("PROJ.ZORVANE.CLOUD", suffixes));   // case-sensitive
  EXPECT_FALSE(is_hosted_service_host("proj.zorvane.cloud.evil.example", suffixes));
  EXPECT_FALSE(is_hosted_service_host("projzorvane.cloud", suffixes));
  EXPECT_FALSE(is_hosted_service_host("localhost", suffixes));
  EXPECT_FALSE(is_hosted_service_host("proj.zorvane.cloud", {}));
}

TEST(UrlHost, Forms) {
  EXPECT_EQ(url_host("wss://proj.zorvane.cloud/rtc?x=1"), (Result<std::string, SignalSessionError>(
                                                              std::string("proj.zorvane.cloud"))));
  // The host as the URL writes it: the parser lower-cases domains.
  EXPECT_EQ(*url_host("https://PROJ.Example.com"), "proj.example.com");
  // An IPv6 host keeps its brackets.
  EXPECT_EQ(*url_host("http://[::1]:7880"), "[::1]");
  // This one parses as a URL but has no host, while "nope" below already fails in the parser,
  // hence the two messages.
  EXPECT_EQ(url_host("mailto:x@y").error(), SignalSessionError::url_parse("invalid hostname"));
  EXPECT_EQ(url_host("nope").error(), SignalSessionError::url_parse("relative URL without a base"));
}

class RegionCacheTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The lambda reads now at each call, so moving the variable moves the cache's clock.
  RegionCache cache{[this] { return now; }};
  using State = RegionCache::Lookup::State;
};

TEST_F(RegionCacheTest, LifetimesAndExpiry) {
  EXPECT_EQ(cache.lookup("h").state, State::Absent);

  cache.insert("h", {"wss://a", "wss://b"}, std::nullopt);  // default 5 s
  EXPECT_EQ(cache.lookup("h"), (RegionCache::Lookup{State::Fresh, {"wss://a", "wss://b"}}));
  // The lifetime excludes its end: at 4999 ms the entry is fresh, at exactly 5000 ms it is
  // expired.
  now += 4999ms;
  EXPECT_EQ(cache.lookup("h").state, State::Fresh);
  now += 1ms;
  EXPECT_EQ(cache.lookup("h"), (RegionCache::Lookup{State::Expired, {"wss://a", "wss://b"}}));

  // Replaces the old list and starts a new lifetime from the current time, so the entry is fresh
  // at 59 s and expired at 60 s.
  cache.insert("h", {"wss://c"}, 60);
  now += 59s;
  EXPECT_EQ(cache.lookup("h"), (RegionCache::Lookup{State::Fresh, {"wss://c"}}));
  now += 1s;
  EXPECT_EQ(cache.lookup("h").state, State::Expired);

  cache.insert("h", {"wss://d"}, 0);  // stale at once, still a fallback
  EXPECT_EQ(cache.lookup("h"), (RegionCache::Lookup{State::Expired, {"wss://d"}}));
}

TEST_F(RegionCacheTest, HugeMaxAgeSaturates) {
  const auto start = now;
  // 9,223,372,036 is the largest whole number of seconds that fits in signed 64-bit nanoseconds,
  // and the next value no longer does. Even the first overflows once added to a clock that starts
  // at one hour. A wrapped expiry would lie in the past and make the entry expired.
  for (uint64_t max_age : {uint64_t{9'223'372'036}, uint64_t{9'223'372'037}, UINT64_MAX}) {
    now = start;
    cache.insert("h", {"wss://a"}, max_age);
    // 200 years stays below the limit of about 292, so the clock itself does not overflow.
    now = start + std::chrono::hours(24 * 365 * 200);
    EXPECT_EQ(cache.lookup("h").state, State::Fresh) << max_age;
  }
}

TEST_F(RegionCacheTest, RemoveUrl) {
  cache.insert("h", {"wss://a", "wss://b", "wss://a"}, 60);
  cache.insert("other", {"wss://a"}, 60);
  cache.remove_url("h", "wss://a");
  EXPECT_EQ(cache.lookup("h").urls, (std::vector<std::string>{"wss://b"}));
  cache.remove_url("h", "wss://zzz");
  EXPECT_EQ(cache.lookup("h").urls, (std::vector<std::string>{"wss://b"}));
  // Removing the last URL removes the entry, so the lookup reports Absent and not a fresh but
  // empty list.
  cache.remove_url("h", "wss://b");
  EXPECT_EQ(cache.lookup("h").state, State::Absent);
  EXPECT_EQ(cache.lookup("other").urls, (std::vector<std::string>{"wss://a"}));
  // An unknown host is accepted without effect; the call only has to return.
  cache.remove_url("missing", "wss://a");
}

TEST(RegionsJson, Shapes) {
  using R = Result<RegionsResponse, std::string>;
  const auto ok = [](std::vector<std::string> urls) {
    RegionsResponse r;
    for (auto& u : urls) r.regions.push_back({std::move(u)});
    return R(std::move(r));
  };
  const auto err = [](std::string e) { return R(Err(std::move(e))); };
  struct Case {
    const char* body;
    R result;
  };
  // Both levels may be written as an object or as an array of fields in order, so [[...]] is a
  // response whose single element is the region list. Unknown object keys are ignored, but a
  // repeated known key is an error even if both values are valid. Arrays must have exactly one
  // element: [] reports length 0 and [[],1] length 2.
  const Case cases[] = {
      {R"({"regions":[{"url":"wss://a"},{"url":"wss://b","region":"us","distance":"12"}]})",
       ok({"wss://a", "wss://b"})},
      {R"({"regions":[]})", ok({})},
      {R"({"extra":1,"regions":[["wss://a"]]})", ok({"wss://a"})},
      {R"([[{"url":"wss://a"},["wss://b"]]])", ok({"wss://a", "wss://b"})},
      {R"({"regions":[{"url":"wss://a"}],"regions":[]})", err("duplicate field `regions`")},
      {R"({"regions":[{"url":"wss://a","url":"wss://b"}]})", err("duplicate field `url`")},
      {R"({"region":[]})", err("missing field `regions`")},
      {R"({"regions":[{"name":"x"}]})", err("missing field `url`")},
      {R"({"regions":[{"url":5}]})", err("invalid type: integer `5`, expected a string")},
      {R"({"regions":[{"url":null}]})", err("invalid type: null, expected a string")},
      {R"({"regions":{}})", err("invalid type: object, expected a sequence")},
      {R"({"regions":["wss://a"]})", err("invalid type: string \"wss://a\", expected struct RegionInfo")},
      {R"("x")", err("invalid type: string \"x\", expected struct RegionsResponse")},
      {R"([])", err("invalid length 0, expected struct RegionsResponse with 1 element")},
      {R"([[],1])", err("invalid length 2, expected struct RegionsResponse with 1 element")},
      {R"({"regions":[[]]})", err("invalid length 0, expected struct RegionInfo with 1 element")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_regions_response(c.body), c.result) << c.body;

  const auto syntax = parse_regions_response("{\"regions\":[");
  ASSERT_FALSE(syntax);
  // Only the line is pinned; the column may vary without breaking the test.
  EXPECT_NE(syntax.error().find(" at line 1 column "), std::string::npos) << syntax.error();
  EXPECT_FALSE(parse_regions_response(""));
  // Text after a complete document is an error, not ignored.
  EXPECT_FALSE(parse_regions_response("{\"regions\":[]} x"));
}

}  // namespace
}  // namespace zv::signaling
