/*
 * Drives the packetizer with a fake clock, an in-memory output and optional fake encryption, then
 * parses what it emitted. The fixture owns the clock reading, the output's failure text and the
 * collected batches, and the packetizer reaches them through callbacks, so a test changes those
 * members between frames to steer it. The cases cover how frames are cut to the MTU, which
 * failures use up frame and sequence numbers, and how timestamps behave when the clock jumps or a
 * counter wraps. Failures are observed through the captured log, since process_frame is called
 * without examining a result.
 */
#include "datatrack/packetizer.h"

#include <gtest/gtest.h>

#include "datatrack/depacketizer.h"
#include "datatrack/fakes.h"
#include "datatrack/test_util.h"
#include "testing/result_matchers.h"

namespace zv::datatrack {
namespace {

using ::zv::test::IsOk;

using namespace std::chrono_literals;
using test::LogEntry;
using Level = log::Level;

// Log entries are compared whole, so this must match the target string the packetizer logs with.
constexpr const char* kTarget = "zorvane_datatrack::local::manager";

// Steps by 7 modulo 256, so the values repeat only after 256 bytes. With 15988-byte chunks the
// second chunk starts at 44 instead of 0, which exposes swapped or repeated chunks.
Bytes pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return Bytes::from_vector(std::move(v));
}

class PacketizerTest : public testing::Test {
 protected:
  // The log capture is shared by the whole process; draining it keeps entries from earlier tests
  // out of the exact comparisons.
  void SetUp() override { test::LogCapture::instance().take(); }

  // Both callbacks capture this, so the returned packetizer must not be used after the fixture is
  // gone. They read the members at call time, so changes to now or output_error reach packetizers
  // that already exist.
  Packetizer make(std::shared_ptr<EncryptionProvider> enc = nullptr, uint32_t offset = 1000,
                  size_t mtu = Packetizer::kDefaultMtu) {
    return Packetizer(*TrackHandle::try_from_u32(0x77), std::move(enc),
                      [this](std::vector<Bytes> p) -> Status<std::string> {
                        // Returns before storing, so a refused batch leaves no trace in batches.
                        if (output_error) return Err(*output_error);
                        batches.push_back(std::move(p));
                        return Unit{};
                      },
                      Packetizer::Config{.timestamp_offset = offset, .now = [this] { return now; }, .mtu = mtu});
  }

  std::vector<DataTrackPacket> parse(const std::vector<Bytes>& batch) {
    std::vector<DataTrackPacket> out;
    for (const auto& b : batch) {
      auto p = deserialize(b);
      // Records a failure but carries on, because ASSERT_THAT needs a void function. Unreadable
      // packets are left out, so callers should check the count before indexing.
      EXPECT_THAT(p, IsOk());
      if (p.ok()) out.push_back(*p);
    }
    return out;
  }

  Packetizer::Clock::time_point now{};
  std::optional<std::string> output_error;
  std::vector<std::vector<Bytes>> batches;
};

// A tick is 1/90000 s, so ticks are ns * 9 / 100000. For 50000 ns that is 4.5, which separates
// rounding half up from rounding half to even.
TEST(PacketizerClock, TicksRoundToNearestHalfUp) {
  struct Case {
    uint64_t ns;
    uint64_t ticks;
  } cases[] = {
      {0, 0},
      {5555, 0},                  // 0.49995 of a tick
      {5556, 1},                  // 0.50004
      {50000, 5},                 // exactly 4.5 ticks rounds up
      {1000000000, 90000},        // one second
      {uint64_t{1} << 62, 415051741658465},  // overflows 64 bits if multiplied directly
      {UINT64_MAX, 1660206966633860},
  };
  for (const auto& c : cases) EXPECT_EQ(ticks_90khz(c.ns), c.ticks) << c.ns;
}

// Tests both sides of a chunk boundary. A payload of exactly three chunks gives three full packets
// with no empty one after them, while one byte more than a chunk gives a second packet of 12 + 1 =
// 13 bytes.
TEST_F(PacketizerTest, CutsPayloadToMtu) {
  const size_t chunk = 16000 - 12;
  struct Case {
    size_t payload;
    std::vector<FrameMarker> markers;
    std::vector<size_t> sizes;
  } cases[] = {
      {1, {FrameMarker::Single}, {13}},
      {chunk, {FrameMarker::Single}, {16000}},
      {chunk + 1, {FrameMarker::Start, FrameMarker::Final}, {16000, 13}},
      {3 * chunk, {FrameMarker::Start, FrameMarker::Inter, FrameMarker::Final}, {16000, 16000, 16000}},
      {3 * chunk + 5, {FrameMarker::Start, FrameMarker::Inter, FrameMarker::Inter, FrameMarker::Final},
       {16000, 16000, 16000, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    batches.clear();
    // A new packetizer per case restarts frame and sequence numbers at 0, which the checks below
    // rely on.
    auto pk = make();
    Bytes payload = pattern(c.payload);
    pk.process_frame({payload, std::nullopt});
    ASSERT_EQ(batches.size(), 1u);
    auto packets = parse(batches[0]);
    ASSERT_EQ(packets.size(), c.markers.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].marker, c.markers[i]);
      EXPECT_EQ(batches[0][i].size(), c.sizes[i]);
      EXPECT_EQ(packets[i].sequence, i);
      EXPECT_EQ(packets[i].frame_number, 0);
      EXPECT_EQ(packets[i].handle.value(), 0x77);
      // The clock has not moved since creation, so the timestamp is just the configured offset.
      EXPECT_EQ(packets[i].timestamp, 1000u);
      EXPECT_FALSE(packets[i].e2ee);
      EXPECT_FALSE(packets[i].user_timestamp);
      joined.insert(joined.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    EXPECT_EQ(Bytes::from_vector(std::move(joined)), payload);
  }
}

// The output is still called, with zero packets. The next frame then has number 1 but sequence 0,
// because sequence numbers count packets.
TEST_F(PacketizerTest, EmptyPayloadSendsEmptyBatchAndConsumesFrameNumber) {
  auto pk = make();
  pk.process_frame({Bytes(), std::nullopt});
  pk.process_frame({pattern(3), std::nullopt});
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_TRUE(batches[0].empty());
  auto p = parse(batches[1]);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].frame_number, 1);
  EXPECT_EQ(p[0].sequence, 0);
}

TEST_F(PacketizerTest, EncryptedFrameWithUserTimestamp) {
  auto enc = std::make_shared<test::FakeEncryption>();
  auto pk = make(enc);
  // Both extensions make a 40-byte header, leaving 15960 bytes per packet; the payload of two
  // chunks plus one byte needs three packets.
  const size_t chunk = 16000 - 40;
  Bytes payload = pattern(2 * chunk + 1);
  pk.process_frame({payload, 0xABCDEF});
  pk.process_frame({pattern(10), std::nullopt});

  ASSERT_EQ(enc->calls.size(), 2u);  // once per frame, with the plain payload
  EXPECT_EQ(enc->calls[0], payload);
  ASSERT_EQ(batches.size(), 2u);
  auto first = parse(batches[0]);
  ASSERT_EQ(first.size(), 3u);
  InitializationVector first_iv;
  first_iv.fill(0x10);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(header_len(first[i]), 40u);
    ASSERT_TRUE(first[i].e2ee);
    EXPECT_EQ(first[i].e2ee->key_index, 3);
    EXPECT_EQ(first[i].e2ee->iv, first_iv);
    EXPECT_EQ(first[i].user_timestamp, 0xABCDEFu);
    joined.insert(joined.end(), first[i].payload.begin(), first[i].payload.end());
  }
  EXPECT_EQ(batches[0][0].size(), 16000u);
  // The frame is encrypted whole and then cut, so joining the pieces gives the ciphertext of the
  // entire payload, and all three packets carry the same IV.
  EXPECT_EQ(Bytes::from_vector(std::move(joined)), test::FakeEncryption::xor_bytes(payload, 3));

  auto second = parse(batches[1]);
  ASSERT_EQ(second.size(), 1u);
  // Without a user timestamp the header shrinks to 32 bytes, so header size is worked out per
  // frame.
  EXPECT_EQ(header_len(second[0]), 32u);
  EXPECT_EQ(second[0].e2ee->iv[0], 0x11);  // what the provider returned for that frame
}

TEST_F(PacketizerTest, EncryptionFailureDropsOnlyThatFrame) {
  auto enc = std::make_shared<test::FakeEncryption>();
  // The queued failure applies to one call; the second frame encrypts normally.
  enc->failures.push_back("no key");
  auto pk = make(enc);
  pk.process_frame({pattern(5), std::nullopt});
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(test::LogCapture::instance().take(),
            (std::vector<LogEntry>{{Level::Debug, kTarget, "Process failed: Encryption failed: no key"}}));

  pk.process_frame({pattern(5), std::nullopt});
  ASSERT_EQ(batches.size(), 1u);
  auto p = parse(batches[0]);
  EXPECT_EQ(p[0].frame_number, 0);  // counters were left alone
  EXPECT_EQ(p[0].sequence, 0);
  EXPECT_TRUE(p[0].e2ee);
}

TEST_F(PacketizerTest, MtuTooShortForHeader) {
  // The MTU equals the 24-byte header of an unencrypted frame with a user timestamp. The same
  // packetizer can still send frames without one: 25 bytes go out as 12, 12 and 1.
  auto pk = make(nullptr, 0, 24);
  pk.process_frame({pattern(5), 1});  // 24-byte header leaves no room
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(test::LogCapture::instance().take(),
            (std::vector<LogEntry>{{Level::Debug, kTarget, "Process failed: MTU is too short to send frame"}}));
  pk.process_frame({pattern(25), std::nullopt});  // 12-byte header: 12 payload bytes per packet
  ASSERT_EQ(batches.size(), 1u);
  auto p = parse(batches[0]);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].frame_number, 0);
  EXPECT_EQ(p[2].payload.size(), 1u);
}

// Receivers keep at most 128 packets of a frame: a frame that needs more is
// refused, whatever its header, and leaves the counters alone.
TEST_F(PacketizerTest, FramesBeyondWhatReceiversReassembleAreRefused) {
  auto enc = std::make_shared<test::FakeEncryption>();
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    batches.clear();
    auto pk = make(encrypted ? enc : nullptr, 0, 100);
    const size_t header = header_len(encrypted, true);
    // With an MTU of 100 the limit is 128 * 76 = 9728 bytes unencrypted and 128 * 60 = 7680
    // encrypted. One byte more needs a 129th packet.
    const size_t largest = max_frame_payload(100, header);
    EXPECT_EQ(largest, kMaxPacketsPerFrame * (100 - header));
    pk.process_frame({pattern(largest + 1), 5});
    EXPECT_TRUE(batches.empty());
    EXPECT_EQ(test::LogCapture::instance().take(),
              (std::vector<LogEntry>{
                  {Level::Debug, kTarget, "Process failed: Frame needs 129 packets, receivers keep at most 128"}}));
    pk.process_frame({pattern(largest), 5});
    ASSERT_EQ(batches.size(), 1u);
    auto p = parse(batches[0]);
    ASSERT_EQ(p.size(), kMaxPacketsPerFrame);
    EXPECT_EQ(p.front().frame_number, 0);
    EXPECT_EQ(p.front().sequence, 0);
    EXPECT_EQ(p.back().marker, FrameMarker::Final);
  }
  EXPECT_EQ(Depacketizer::kMaxPacketsPerFrame, kMaxPacketsPerFrame);  // one limit for both sides
}

TEST_F(PacketizerTest, OutputFailureIsLogged) {
  auto pk = make();
  for (const char* text : {"no available capacity", "channel closed"}) {
    output_error = text;
    pk.process_frame({pattern(5), std::nullopt});
    EXPECT_EQ(test::LogCapture::instance().take(),
              (std::vector<LogEntry>{
                  {Level::Debug, kTarget, std::string("Cannot send packets to transport: ") + text}}));
  }
  output_error.reset();
  pk.process_frame({pattern(5), std::nullopt});
  // Unlike an encryption failure, a refusal by the output comes after numbering, so the two lost
  // frames took 0 and 1. Receivers can see the gap.
  EXPECT_EQ(parse(batches.at(0))[0].frame_number, 2);  // the dropped batches used their numbers
}

// Each of the first 65536 frames fills one packet, so both 16-bit counters wrap together. The last
// frame is one byte over a chunk, to show the sequence running on from 0 to 1 within it.
TEST_F(PacketizerTest, CountersWrap) {
  auto pk = make();
  for (int i = 0; i < 65536; ++i) pk.process_frame({pattern(1), std::nullopt});
  pk.process_frame({pattern(16000 - 12 + 1), std::nullopt});
  ASSERT_EQ(batches.size(), 65537u);
  auto first = parse(batches[0]);
  auto wrapped = parse(batches.back());
  EXPECT_EQ(parse(batches[65535])[0].frame_number, 65535);
  EXPECT_EQ(wrapped[0].frame_number, first[0].frame_number);
  EXPECT_EQ(wrapped[0].sequence, 0);
  EXPECT_EQ(wrapped[1].sequence, 1);
}

// A timestamp is the offset plus elapsed ticks, modulo 2^32. If it falls behind the previous one
// in serial arithmetic, the previous one is repeated. From offset 0xFFFFFFFF, 200us is 18 ticks
// and gives 17; 100us would give 8, so 17 stays. The "tick count wraps" case gets there in steps
// below 2^31 ticks, since a larger jump would be clamped. The offset itself is the first value
// compared against, which is why even a first frame can be clamped.
TEST_F(PacketizerTest, Timestamps) {
  struct Step {
    Packetizer::Clock::duration at;  // clock reading relative to creation
    uint32_t expected;
  };
  struct Case {
    const char* name;
    uint32_t offset;
    std::vector<Step> steps;
  } cases[] = {
      {"same tick, then later ticks", 1000, {{0ns, 1000}, {5555ns, 1000}, {5556ns, 1001}, {1s, 91000}}},
      {"clock reading before the start counts as zero, clamped", 1000, {{1s, 91000}, {-1s, 91000}, {2s, 181000}}},
      {"offset wraps", 0xFFFFFFF0, {{0ns, 0xFFFFFFF0}, {200us, 0x02}, {300us, 0x0B}}},
      // 2^32 ticks are 47721.858844 s; the low 32 bits of the tick count wrap.
      {"tick count wraps", 0,
       {{20000s, 1800000000u},
        {40000s, 3600000000u},
        {std::chrono::nanoseconds(47721858000000), 4294967220u},
        {std::chrono::nanoseconds(47721859000000), 14}}},
      // A gap of 2^31 ticks or more reads as a step back in serial arithmetic.
      {"a gap over half the range is clamped", 0, {{std::chrono::nanoseconds(47721858000000), 0}}},
      {"a step back across the wrap is clamped", 0xFFFFFFFF,
       {{200us, 17}, {0ns, 17}, {100us, 17}, {300us, 26}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    batches.clear();
    // Starting at 1000 s lets the -1 s step read 999 s, earlier than the moment of creation.
    now = Packetizer::Clock::time_point(1000s);
    const auto start = now;
    auto pk = make(nullptr, c.offset);
    for (const auto& s : c.steps) {
      // Must be set before process_frame, which reads the clock for the frame's timestamp.
      now = start + s.at;
      pk.process_frame({pattern(1), std::nullopt});
      EXPECT_EQ(parse(batches.back())[0].timestamp, s.expected) << s.at.count();
    }
  }
}

}  // namespace
}  // namespace zv::datatrack
