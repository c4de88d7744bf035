/*
 * Pins the default signal options, their conversion from SignalOptionsRecord by into_core, the
 * number and name tables used on the wire, and Duration arithmetic. In a record, an absent
 * optional keeps the default, while a present one replaces it even when it is empty. Copies of an
 * options value share one cancellation token, and separately made values do not. The conversions
 * must saturate at their limits instead of wrapping.
 */
#include "signaling/options.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/log_capture.h"

namespace zv::signaling {
namespace {

using test::LogCapture;

TEST(SignalOptions, Defaults) {
  const SignalOptions o;
  EXPECT_EQ(o.sdk_options.sdk, kOwnSdkName);
  EXPECT_EQ(sdk_number(o.sdk_options.sdk), 8);
  EXPECT_FALSE(o.sdk_options.sdk_version);
  EXPECT_FALSE(o.sdk_options.other_sdks);
  EXPECT_EQ(o.capabilities, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(o.connect_timeout, Duration::from_secs(5));
  EXPECT_EQ(o.protocol, 18);
  EXPECT_EQ(o.client_protocol, 2);
  EXPECT_TRUE(o.auto_subscribe);
  EXPECT_FALSE(o.adaptive_stream);
  EXPECT_FALSE(o.single_peer_connection);
  EXPECT_TRUE(o.region_failover);
  EXPECT_FALSE(o.cancellation_token.is_cancelled());
}

TEST(SignalOptions, CopiesShareTheTokenAndEachValueGetsItsOwn) {
  const SignalOptions a;
  const SignalOptions copy = a;
  const SignalOptions other = into_core(SignalOptionsRecord{});
  // Equality of tokens means the same shared state, not merely the same cancelled flag.
  EXPECT_EQ(copy.cancellation_token, a.cancellation_token);
  EXPECT_FALSE(other.cancellation_token == a.cancellation_token);
  // Works on a const copy because the token is a handle to shared state: the cancel is visible
  // through a but not through other.
  copy.cancellation_token.cancel();
  EXPECT_TRUE(a.cancellation_token.is_cancelled());
  EXPECT_FALSE(other.cancellation_token.is_cancelled());
}

TEST(SignalOptions, RecordWithEveryOptionalAbsentKeepsDefaults) {
  SignalOptionsRecord r;
  // These four flags are not optional, so the record's values always win. Each is set to the
  // opposite of its default, which makes a forgotten field show up.
  r.auto_subscribe = false;
  r.adaptive_stream = true;
  r.single_peer_connection = true;
  r.region_failover = false;
  r.sdk_options.sdk = "swift";
  const SignalOptions o = into_core(r);
  EXPECT_EQ(o.protocol, 18);
  EXPECT_EQ(o.client_protocol, 2);
  EXPECT_EQ(o.connect_timeout, Duration::from_secs(5));
  EXPECT_EQ(o.capabilities, (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(o.auto_subscribe);
  EXPECT_TRUE(o.adaptive_stream);
  EXPECT_TRUE(o.single_peer_connection);
  EXPECT_FALSE(o.region_failover);
  EXPECT_EQ(o.sdk_options, (SignalSdkOptions{"swift", std::nullopt, std::nullopt}));
}

TEST(SignalOptions, RecordReplacesWhatItCarries) {
  SignalOptionsRecord r;
  r.sdk_options = {"js", "2.1.0", "agents-js@1.0"};
  r.protocol_version = 16;
  r.connect_timeout = Duration{2, 500'000'000};
  // The numbers follow the order given and keep the zero entry: the result is {2, 0, 1}, neither
  // sorted nor filtered.
  r.client_capabilities = std::vector{ClientCapability::CompressionDeflateRaw, ClientCapability::Unused,
                                      ClientCapability::PacketTrailer};
  const SignalOptions o = into_core(r);
  EXPECT_EQ(o.sdk_options, (SignalSdkOptions{"js", "2.1.0", "agents-js@1.0"}));
  EXPECT_EQ(o.protocol, 16);
  EXPECT_EQ(o.connect_timeout, (Duration{2, 500'000'000}));
  EXPECT_EQ(o.capabilities, (std::vector<int32_t>{2, 0, 1}));

  r.client_capabilities = std::vector<ClientCapability>{};
  EXPECT_TRUE(into_core(r).capabilities.empty());

  // 0x80000000 is 2147483648, one above the int32_t maximum. The bits are kept, so it turns into
  // -2147483648 and is not clamped.
  r.protocol_version = 0x80000000u;
  EXPECT_EQ(into_core(r).protocol, std::numeric_limits<int32_t>::min());
}

TEST(SignalOptions, CapabilityWireNames) {
  EXPECT_EQ(capability_wire_name(0), "CAP_UNUSED");
  EXPECT_EQ(capability_wire_name(1), "CAP_PACKET_TRAILER");
  EXPECT_EQ(capability_wire_name(2), "CAP_COMPRESSION_DEFLATE_RAW");
  // A number without a name is written as its decimal digits.
  EXPECT_EQ(capability_wire_name(7), "7");
}

TEST(SdkNumber, TableAndWarning) {
  auto& logs = LogCapture::instance();
  logs.take();
  const std::pair<const char*, int32_t> known[] = {
      {"js", 1},    {"ios", 2},    {"swift", 2},    {"android", 3},    {"flutter", 4},
      {"go", 5},    {"unity", 6},  {"reactnative", 7}, {"python", 9}, {"cpp", 10},
      {"unityweb", 11}, {"node", 12}, {"esp32", 14},
  };
  for (const auto& [name, number] : known) EXPECT_EQ(sdk_number(name), number) << name;
  EXPECT_TRUE(logs.take().empty());

  // Near misses: wrong case, empty, trailing space, a prefix of "esp32", and digits. Names must
  // match exactly, and each miss returns 0 with one warning.
  for (const char* name : {"Swift", "", "js ", "esp", "13"}) {
    EXPECT_EQ(sdk_number(name), 0) << name;
    EXPECT_EQ(logs.take(), (std::vector<test::LogEntry>{
                               {log::Level::Warn, "zorvane_signaling",
                                std::string("unknown SDK name in signal options: ") + name}}));
  }
}

TEST(Duration, MillisAndChronoSaturate) {
  EXPECT_EQ((Duration{2, 500'000'000}).as_millis(), 2500u);
  // 999,999 ns is just under a millisecond and is cut off, not rounded up.
  EXPECT_EQ((Duration{0, 999'999}).as_millis(), 0u);
  EXPECT_EQ(Duration::from_millis(1234), (Duration{1, 234'000'000}));
  // kMax is 18446744073709551615, so kMax / 1000 seconds leave a remainder of 615 ms. Adding 615
  // ms reaches kMax exactly, 614 stays one below, and 616 would overflow.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ((Duration{kMax / 1000, 615'000'000}).as_millis(), kMax);  // exactly the maximum
  EXPECT_EQ((Duration{kMax / 1000, 614'000'000}).as_millis(), kMax - 1);
  EXPECT_EQ((Duration{kMax / 1000, 616'000'000}).as_millis(), kMax);  // saturated
  EXPECT_EQ((Duration{kMax, 0}).as_millis(), kMax);
  EXPECT_EQ((Duration{3, 7}).to_chrono(), std::chrono::nanoseconds(3'000'000'007));
  // The seconds alone exceed what 64-bit nanoseconds can hold, about 292 years, so the result is
  // the largest value.
  EXPECT_EQ((Duration{kMax, 999'999'999}).to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace zv::signaling
