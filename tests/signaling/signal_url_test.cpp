/*
 * Checks, as exact text, the URLs built for a signalling connect, its validate request and the
 * region settings request. Connect cases mostly run through v0, which flattens a result or its
 * error to one string, so tables of inputs can be compared with plain text. The validate builder
 * takes a parsed URL, so its cases start from a built signal URL or from net::Url::parse, while
 * the region builder takes text. Whole strings are compared, so parameter order and escaping are
 * checked too.
 */
#include "signaling/signal_url.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace zv::signaling {
namespace {

using test::FakePlatform;

// Client parameters of SignalOptions{} on the fake platform.
constexpr const char* kDefaultParams =
    "sdk=core&os=Mac+OS&os_version=14.2.1&device_model=MacBookPro18%2C3&protocol=18&client_protocol=2"
    "&auto_subscribe=1&adaptive_stream=0&capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW";

// The default platform is a temporary that lives until the caller's full expression ends, which is
// enough because the returned string owns its text.
std::string v0(std::string_view url, const SignalOptions& o = {}, const SignalUrlParams& p = {},
               const DevicePlatform& platform = FakePlatform()) {
  auto r = build_signal_url(url, o, p, platform);
  if (!r) return "error: " + r.error().display();
  return r->href();
}

TEST(SignalUrl, SchemesPathsAndExistingQuery) {
  const std::string d = kDefaultParams;
  struct Case {
    const char* in;
    std::string out;
  };
  // An explicit default port disappears (443 under https) while 7880 stays. A bare "/" path counts
  // as empty, but the slash ending "/base/" is kept, hence "/base//rtc". An existing query goes
  // first with its %20 untouched, an empty one leaves no stray "&", and a fragment is dropped.
  const Case cases[] = {
      {"https://example.com", "wss://example.com/rtc?" + d},
      {"http://example.com", "ws://example.com/rtc?" + d},
      {"wss://example.com/", "wss://example.com/rtc?" + d},
      {"ws://127.0.0.1:7880", "ws://127.0.0.1:7880/rtc?" + d},
      {"https://example.com:443", "wss://example.com/rtc?" + d},
      {"https://example.com/base?room=a%20b", "wss://example.com/base/rtc?room=a%20b&" + d},
      {"https://example.com/base/", "wss://example.com/base//rtc?" + d},
      {"https://example.com/a/b?", "wss://example.com/a/b/rtc?" + d},
      {"https://example.com#frag", "wss://example.com/rtc?" + d},
      {"ws://example.com#", "ws://example.com/rtc?" + d},
      {"https://example.com?a=1#f", "wss://example.com/rtc?a=1&" + d},
  };
  for (const auto& c : cases) EXPECT_EQ(v0(c.in), c.out) << c.in;
}

TEST(SignalUrl, Errors) {
  EXPECT_EQ(v0("ftp://example.com"), "error: failed to parse the url: unsupported scheme: ftp");
  // The missing host outranks the scheme: file would be unsupported as well, yet the host message
  // is the one reported.
  EXPECT_EQ(v0("file:///tmp/x"), "error: failed to parse the url: missing host or scheme");
  EXPECT_EQ(v0("mailto:someone@example.com"), "error: failed to parse the url: missing host or scheme");
  EXPECT_EQ(v0("example.com"), "error: failed to parse the url: relative URL without a base");
  EXPECT_EQ(v0("https://"), "error: failed to parse the url: empty host");
  // v0 reduces an error to its display text, so this case compares the error value itself.
  auto r = build_signal_url("ftp://example.com", {}, {}, FakePlatform());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalSessionError::url_parse("unsupported scheme: ftp"));
}

TEST(SignalUrl, V0OptionalParameters) {
  SignalOptions o;
  o.sdk_options = {"my sdk", "", ""};  // empty version is sent, empty other_sdks is not
  // With no capabilities the parameter is left out altogether, not sent empty.
  o.capabilities.clear();
  o.protocol = -5;
  o.auto_subscribe = false;
  o.adaptive_stream = true;
  EXPECT_EQ(v0("https://h.example", o),
            "wss://h.example/rtc?sdk=my+sdk&os=Mac+OS&os_version=14.2.1&device_model=MacBookPro18%2C3"
            "&protocol=-5&client_protocol=2&auto_subscribe=0&adaptive_stream=1&version=");

  o.sdk_options = {"swift", "2.0.1", "rn@1.2,agents@0.3"};
  // A value without a name, here 9, is sent as its number; the joining comma is escaped as %2C.
  // The protocol and both flags carry over from the first half.
  o.capabilities = {kCapUnused, 9};
  EXPECT_EQ(v0("https://h.example", o),
            "wss://h.example/rtc?sdk=swift&os=Mac+OS&os_version=14.2.1&device_model=MacBookPro18%2C3"
            "&protocol=-5&client_protocol=2&auto_subscribe=0&adaptive_stream=1&version=2.0.1"
            "&other_sdks=rn%401.2%2Cagents%400.3&capabilities=CAP_UNUSED%2C9");
}

TEST(SignalUrl, V0Resume) {
  const std::string d = kDefaultParams;
  EXPECT_EQ(v0("https://h.example", {}, {false, true, 1, "PA_abc", std::nullopt}),
            "wss://h.example/rtc?" + d + "&reconnect=1&sid=PA_abc&reconnect_reason=1");
  // An absent reason drops reconnect_reason, whereas an empty sid is still sent as "sid=".
  EXPECT_EQ(v0("https://h.example", {}, {false, true, std::nullopt, "", std::nullopt}),
            "wss://h.example/rtc?" + d + "&reconnect=1&sid=");
  // Resume facts are only sent with the resume flag.
  EXPECT_EQ(v0("https://h.example", {}, {false, false, 2, "PA_abc", std::nullopt}), "wss://h.example/rtc?" + d);
}

TEST(SignalUrl, DeviceFailureEmptiesTheModel) {
  FakePlatform p;
  // A failed device lookup keeps the device_model key with an empty value and leaves the other
  // parameters alone.
  p.device_ok = false;
  p.os = "Linux";
  p.version = "Unknown";
  EXPECT_EQ(v0("https://h.example", {}, {}, p),
            "wss://h.example/rtc?sdk=core&os=Linux&os_version=Unknown&device_model=&protocol=18"
            "&client_protocol=2&auto_subscribe=1&adaptive_stream=0"
            "&capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW");
}

TEST(ValidateUrl, FromSignalUrls) {
  auto signal = build_signal_url("https://h.example/base?x=1", {}, {}, FakePlatform());
  ASSERT_TRUE(signal);
  const net::Url v = build_validate_url(*signal);
  EXPECT_EQ(v.scheme(), "https");
  EXPECT_EQ(v.pathname(), "/base/rtc/validate");
  EXPECT_EQ(v.query(), signal->query());

  auto plain = net::Url::parse("ws://127.0.0.1:7880/rtc?a=1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(build_validate_url(*plain).href(), "http://127.0.0.1:7880/rtc/validate?a=1");

  // Parsed directly because build_signal_url already drops fragments, so a URL from there could
  // not show that this builder drops them too.
  auto fragment = net::Url::parse("wss://h.example/rtc?a=1#f");
  ASSERT_TRUE(fragment);
  EXPECT_EQ(build_validate_url(*fragment).href(), "https://h.example/rtc/validate?a=1");
}

TEST(RegionSettingsUrl, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The path is replaced, not extended, and the query survives. ws and wss become http and https;
  // other schemes pass unchanged, so ftp is accepted here though build_signal_url refuses it.
  const Case cases[] = {
      {"wss://proj.example.com", "https://proj.example.com/settings/regions"},
      {"ws://localhost:7880/rtc?x=1", "http://localhost:7880/settings/regions?x=1"},
      {"https://proj.example.com/some/path/", "https://proj.example.com/settings/regions"},
      {"http://proj.example.com", "http://proj.example.com/settings/regions"},
      {"ftp://proj.example.com/x", "ftp://proj.example.com/settings/regions"},
  };
  for (const auto& c : cases) {
    auto r = build_region_settings_url(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  auto bad = build_region_settings_url("not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SignalSessionError::url_parse("relative URL without a base"));
}

}  // namespace
}  // namespace zv::signaling
