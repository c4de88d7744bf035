/*
 * Checks that signal options, resume facts and platform answers reach the server inside one
 * encoded join_request parameter. The URL tests build their address through v1, and those that
 * look at the message read it back with decode_join_request, so the URL shape and the carried
 * message are checked separately. The choice between plain and gzip is also tested directly on
 * wrap_join_request, without a URL. The validate address is derived from a finished URL and must
 * carry the same query.
 */
#include "signaling/join_request.h"

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "base/log_capture.h"
#include "join_request_decode.h"
#include "signaling/signal_url.h"

namespace zv::signaling {
namespace {

using test::decode_join_request;
using test::Decoded;
using test::FakePlatform;
using test::LogCapture;

// Turns on single_peer_connection whatever the caller passed; p is a copy, so the caller's
// parameters stay as they were. The default platform is a temporary that lives until the calling
// expression ends, which covers the build. EXPECT is used because gtest's ASSERT macros need a
// function returning void.
net::Url v1(std::string_view url, const SignalOptions& o = {}, SignalUrlParams p = {},
            const DevicePlatform& platform = FakePlatform()) {
  p.single_peer_connection = true;
  auto r = build_signal_url(url, o, p, platform);
  EXPECT_TRUE(r) << r.error().display();
  return std::move(r).value();
}

TEST(JoinRequestUrl, BareHostGetsRtcV1AndOneParameter) {
  const net::Url url = v1("https://example.com");
  EXPECT_EQ(url.scheme(), "wss");
  EXPECT_EQ(url.pathname(), "/rtc/v1");
  const Decoded d = decode_join_request(url);
  EXPECT_EQ(d.compression, proto::WrappedJoinRequest_Compression::None);  // too small to profit

  // The expected message comes from default options plus FakePlatform's answers. The whole message
  // is compared, so a field that is newly filled by default has to be added here too.
  proto::ClientInfo ci;
  ci.sdk = static_cast<proto::ClientInfo_Sdk>(8);
  ci.protocol = 18;
  ci.os = "Mac OS";
  ci.os_version = "14.2.1";
  ci.device_model = "MacBookPro18,3";
  ci.client_protocol = 2;
  ci.capabilities = {proto::ClientInfo_Capability::CapPacketTrailer,
                     proto::ClientInfo_Capability::CapCompressionDeflateRaw};
  proto::JoinRequest expected;
  expected.client_info = ci;
  expected.connection_settings = proto::ConnectionSettings{};
  expected.connection_settings->auto_subscribe = true;
  EXPECT_EQ(d.request, expected);
}

TEST(JoinRequestUrl, ExistingPathAndQuery) {
  const net::Url url = v1("wss://example.com/base/?keep=1");
  // The path is appended as it stands: "/base/" followed by "/rtc/v1" keeps both slashes.
  EXPECT_EQ(url.pathname(), "/base//rtc/v1");
  // Existing parameters stay in front. decode_join_request cannot be used here, since it expects
  // join_request first and alone.
  EXPECT_EQ(std::string(url.query().value()).rfind("keep=1&join_request=", 0), 0u);
}

TEST(JoinRequestUrl, OptionsAndResumeFactsTravelInsideTheRequest) {
  auto& logs = LogCapture::instance();
  // Drops entries left by earlier tests, because the last check compares the complete log.
  logs.take();
  SignalOptions o;
  // SDK names match by exact case, so "Swift" is unknown: it is sent as number 0 and causes the
  // warning checked at the end.
  o.sdk_options = {"Swift", "2.0.1", "rn@1.2"};
  o.protocol = 16;
  // An emptied list is sent empty; the defaults do not come back.
  o.capabilities.clear();
  o.auto_subscribe = false;
  o.adaptive_stream = true;
  SignalUrlParams p;
  p.reconnect = true;
  p.reconnect_reason = 1;
  p.participant_sid = "PA_x";
  FakePlatform platform;
  platform.device_ok = false;
  const net::Url url = v1("http://127.0.0.1:7880", o, p, platform);
  EXPECT_EQ(url.href().rfind("ws://127.0.0.1:7880/rtc/v1?join_request=", 0), 0u);
  const proto::JoinRequest jr = decode_join_request(url).request;
  ASSERT_TRUE(jr.client_info);
  EXPECT_EQ(static_cast<int32_t>(jr.client_info->sdk), 0);
  EXPECT_EQ(jr.client_info->version, "2.0.1");
  EXPECT_EQ(jr.client_info->protocol, 16);
  EXPECT_EQ(jr.client_info->device_model, "");
  EXPECT_EQ(jr.client_info->other_sdks, "rn@1.2");
  EXPECT_TRUE(jr.client_info->capabilities.empty());
  ASSERT_TRUE(jr.connection_settings);
  EXPECT_FALSE(jr.connection_settings->auto_subscribe);
  EXPECT_TRUE(jr.connection_settings->adaptive_stream);
  EXPECT_TRUE(jr.reconnect);
  EXPECT_EQ(jr.reconnect_reason, proto::ReconnectReason::SignalDisconnected);
  EXPECT_EQ(jr.participant_sid, "PA_x");
  EXPECT_FALSE(jr.publisher_offer);
  // Exactly one entry is expected, so the failed device lookup must not add one of its own here.
  EXPECT_EQ(logs.take(), (std::vector<test::LogEntry>{{log::Level::Warn, "zorvane_signaling",
                                                       "unknown SDK name in signal options: Swift"}}));
}

TEST(JoinRequestUrl, LargeOfferIsCompressed) {
  SignalUrlParams p;
  proto::SessionDescription offer;
  offer.type = "offer";
  // Forty nearly equal lines of 46 or 47 bytes give 1870 bytes of SDP, repetitive enough for gzip
  // to win.
  for (int i = 0; i < 40; ++i) offer.sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.0.0.1 5000" + "\r\n";
  p.publisher_offer = offer;
  const Decoded d = decode_join_request(v1("https://example.com", {}, p));
  EXPECT_EQ(d.compression, proto::WrappedJoinRequest_Compression::Gzip);
  ASSERT_TRUE(d.request.publisher_offer);
  EXPECT_EQ(*d.request.publisher_offer, offer);
}

TEST(JoinRequest, GzipOnlyWhenStrictlyShorter) {
  // Gzip's header and trailer alone take 18 bytes, so empty input can only grow and stays plain.
  const Bytes empty;
  auto w = wrap_join_request(empty);
  EXPECT_EQ(w.compression, proto::WrappedJoinRequest_Compression::None);
  EXPECT_EQ(w.join_request, empty);

  const Bytes repetitive = Bytes::copy_from(std::string(500, 'x'));
  w = wrap_join_request(repetitive);
  EXPECT_EQ(w.compression, proto::WrappedJoinRequest_Compression::Gzip);
  EXPECT_LT(w.join_request.size(), repetitive.size());
  EXPECT_EQ(Bytes::from_vector(gunzip(w.join_request.span()).value()), repetitive);
}

TEST(JoinRequest, PaddingIsPercentEncoded) {
  // Some SDK version length gives a wrapper whose length is not a multiple of 3.
  bool seen_padding = false;
  // Versions of one and two characters differ by one byte. While the message stays uncompressed
  // and its length prefixes keep their width, the two wrappers cannot both be multiples of 3, so
  // at least one needs padding.
  for (int n = 0; n < 3; ++n) {
    SignalOptions o;
    o.sdk_options.sdk_version = std::string(static_cast<size_t>(n), 'v');
    const Decoded d = decode_join_request(v1("https://example.com", o));
    EXPECT_EQ(d.raw_value.find('='), std::string::npos);
    if (d.raw_value.ends_with("%3D")) seen_padding = true;
    EXPECT_EQ(d.request.client_info->version, o.sdk_options.sdk_version);
  }
  EXPECT_TRUE(seen_padding);
}

TEST(JoinRequestUrl, ValidateUrlKeepsTheRequest) {
  const net::Url url = v1("https://example.com");
  const net::Url v = build_validate_url(url);
  // The scheme goes from wss back to https and "/validate" is added to the path, while the query
  // is kept character for character.
  EXPECT_EQ(v.href(), "https://example.com/rtc/v1/validate?" + std::string(url.query().value()));
}

}  // namespace
}  // namespace zv::signaling
