/*
 * Feeds hand-built packets to a RemoteTrackPipeline and checks the frame that comes back, the
 * calls made to a fake decryption provider and the exact log records. Each packet goes straight
 * into process_packet, which yields a frame only when that packet completes one. Plain, encrypted
 * and provider-less pipelines are covered, and a last test checks the length rule for IVs and the
 * text of the two error types.
 */
#include "datatrack/pipeline.h"

#include <gtest/gtest.h>

#include "datatrack/fakes.h"
#include "datatrack/test_util.h"
#include "testing/result_matchers.h"

namespace zv::datatrack {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using test::LogEntry;
using Level = log::Level;

constexpr const char* kPipeline = "zorvane_datatrack::remote::pipeline";

// The handle is fixed at 5, so these tests tell packets apart by frame number, sequence, marker
// and metadata alone.
DataTrackPacket pkt(FrameMarker m, uint16_t frame, uint16_t seq, std::string_view payload,
                    std::optional<E2eeMeta> e2ee = std::nullopt) {
  return {.e2ee = e2ee, .handle = *TrackHandle::try_from_u32(5), .sequence = seq, .frame_number = frame,
          .marker = m, .payload = Bytes::copy_from(payload)};
}

E2eeMeta meta(uint8_t key, uint8_t iv0) {
  E2eeMeta m{.key_index = key};
  m.iv.fill(iv0);
  return m;
}

// XOR undoes itself, so the same helper builds the ciphertext a test sends and the ciphertext it
// expects the provider to have been given.
std::string xored(std::string_view s, uint8_t key) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c ^ key);
  return out;
}

class PipelineTest : public testing::Test {
 protected:
  // Takes whatever was logged earlier, so that the exact comparisons in a test cover its own
  // records alone.
  void SetUp() override { test::LogCapture::instance().take(); }

  // Shared with the pipeline, which lets a test change a limit after the pipeline has been
  // constructed.
  std::shared_ptr<PipelineOptions> options = std::make_shared<PipelineOptions>();
  std::shared_ptr<test::FakeDecryption> dec = std::make_shared<test::FakeDecryption>();
};

// Frame 7 is started but still unfinished when frame 8 arrives, so it is given up. Frame 9 opens
// with an Inter packet and has no start to attach to.
TEST_F(PipelineTest, DropReportsAreLogged) {
  RemoteTrackPipeline p(nullptr, "bob", options, test::unread_frames());
  EXPECT_FALSE(p.process_packet(pkt(FrameMarker::Start, 7, 1, "a")));
  auto f = p.process_packet(pkt(FrameMarker::Single, 8, 2, "b"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.view(), "b");
  EXPECT_FALSE(p.process_packet(pkt(FrameMarker::Inter, 9, 3, "c")));
  EXPECT_EQ(test::LogCapture::instance().take(),
            (std::vector<LogEntry>{{Level::Debug, kPipeline, "Frame 7 dropped: interrupted by new frame 8"},
                                   {Level::Debug, kPipeline, "Frame 9 dropped: unknown frame"}}));
}

TEST_F(PipelineTest, OptionsAreReadForEveryPacket) {
  RemoteTrackPipeline p(nullptr, "bob", options, test::unread_frames());
  p.process_packet(pkt(FrameMarker::Start, 1, 10, "a"));
  // With the default limit, starting frame 2 would push out frame 1, as frame 8 does to frame 7
  // above. Raising it between packets must take effect at once.
  options->max_partial_frames = 2;
  p.process_packet(pkt(FrameMarker::Start, 2, 20, "x"));  // both kept
  EXPECT_EQ(p.process_packet(pkt(FrameMarker::Final, 1, 11, "b"))->payload.view(), "ab");
  EXPECT_EQ(p.process_packet(pkt(FrameMarker::Final, 2, 21, "y"))->payload.view(), "xy");
  EXPECT_TRUE(test::LogCapture::instance().take().empty());
}

// The payload is split after encryption, so the pieces must be joined before decryption: one
// provider call with all five bytes, not three calls.
TEST_F(PipelineTest, DecryptsCompleteFramesOnce) {
  RemoteTrackPipeline p(dec, "carol", options, test::unread_frames());
  p.process_packet(pkt(FrameMarker::Start, 1, 10, xored("he", 4), meta(4, 0x21)));
  p.process_packet(pkt(FrameMarker::Inter, 1, 11, xored("ll", 4), meta(4, 0x21)));
  auto f = p.process_packet(pkt(FrameMarker::Final, 1, 12, xored("o", 4), meta(4, 0x21)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.view(), "hello");
  ASSERT_EQ(dec->calls.size(), 1u);
  EXPECT_EQ(dec->calls[0].sender, "carol");
  EXPECT_EQ(dec->calls[0].payload.key_index, 4);
  EXPECT_EQ(dec->calls[0].payload.iv, meta(4, 0x21).iv);
  EXPECT_EQ(dec->calls[0].payload.payload.view(), xored("hello", 4));
}

TEST_F(PipelineTest, DecryptionFailureCostsOneFrame) {
  // Matches the IV fill of the first packet only; the second uses 0x67 and must still decrypt.
  dec->fail_iv = 0x66;
  RemoteTrackPipeline p(dec, "carol", options, test::unread_frames());
  EXPECT_FALSE(p.process_packet(pkt(FrameMarker::Single, 1, 1, "zz", meta(1, 0x66))));
  EXPECT_EQ(test::LogCapture::instance().take(),
            (std::vector<LogEntry>{{Level::Error, kPipeline, "Decryption failed: bad key"}}));
  auto f = p.process_packet(pkt(FrameMarker::Single, 2, 2, xored("ok", 1), meta(1, 0x67)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.view(), "ok");
}

TEST_F(PipelineTest, UnencryptedFrameOnEncryptedTrackIsDropped) {
  RemoteTrackPipeline p(dec, "carol", options, test::unread_frames());
  EXPECT_FALSE(p.process_packet(pkt(FrameMarker::Single, 1, 1, "plain")));
  // The frame is rejected for its missing metadata before the provider is asked.
  EXPECT_TRUE(dec->calls.empty());
  EXPECT_EQ(test::LogCapture::instance().take(),
            (std::vector<LogEntry>{{Level::Error, kPipeline, "Missing E2EE meta"}}));
}

TEST_F(PipelineTest, WithoutProviderEncryptedFramesPassUnchanged) {
  RemoteTrackPipeline p(nullptr, "carol", options, test::unread_frames());
  auto packet = pkt(FrameMarker::Single, 1, 1, "cipher", meta(2, 0x30));
  packet.user_timestamp = 99;
  auto f = p.process_packet(packet);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (DataTrackFrame{packet.payload, 99}));
  // Passing through must hand on the packet's own buffer, not a copy.
  EXPECT_TRUE(f->payload.shares_storage_with(packet.payload));
}

}  // namespace
}  // namespace zv::datatrack

namespace zv::datatrack {
namespace {

TEST(InitializationVector, ExactlyTwelveBytes) {
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  auto iv = iv_from_bytes(std::span(bytes).first(12));
  ASSERT_THAT(iv, IsOk());
  EXPECT_EQ((*iv)[11], 11);
  // Covers empty input, one byte either side of the limit, and 16, which must be refused rather
  // than cut to 12.
  for (size_t n : {0, 11, 13, 16}) {
    auto bad = iv_from_bytes(std::span(bytes).first(n));
    ASSERT_THAT(bad, IsErr()) << n;
    EXPECT_EQ(bad.error(), "IV must be exactly 12 bytes");
  }
  EXPECT_EQ(EncryptionError{"no key"}.display(), "Encryption failed: no key");
  EXPECT_EQ(DecryptionError{"bad tag"}.display(), "Decryption failed: bad tag");
}

}  // namespace
}  // namespace zv::datatrack
