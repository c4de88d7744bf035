#include "datatrack/depacketizer.h"

#include <gtest/gtest.h>

#include "datatrack/test_util.h"

namespace zv::datatrack {
namespace {

using E = DepacketizerError;
using test::LogEntry;

// A frame is either one Single packet or a Start, any number of Inter packets and a Final.
constexpr auto S = FrameMarker::Start;
constexpr auto I = FrameMarker::Inter;
constexpr auto F = FrameMarker::Final;
constexpr auto X = FrameMarker::Single;

// Takes the frame number before the sequence, the reverse of the struct's order. Both are
// uint16_t, so swapped arguments would still compile. The handle is the same for all packets.
DataTrackPacket pkt(FrameMarker m, uint16_t frame, uint16_t seq, std::string_view payload) {
  return {.handle = *TrackHandle::try_from_u32(5), .sequence = seq, .frame_number = frame, .marker = m,
          .payload = Bytes::copy_from(payload)};
}

// One push and its expected outcome. With neither frame nor drop set, the packet must be taken in
// silently; both may be set when a Single evicts an older frame and completes its own.
struct Step {
  DataTrackPacket packet;
  std::optional<std::string> frame{};   // payload of the frame it completes
  std::optional<DropReport> drop{};
  // The limit on partial frames passed with this push. At 1, a new Start or Single evicts whatever
  // frame is in flight.
  size_t max = 1;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  // Every warning the whole script logs, in order; left empty, the script must log nothing.
  std::vector<std::string> warnings{};
};

std::vector<Script> scripts() {
  return {
      {"start interrupts an incomplete frame",
       {{pkt(S, 7, 1, "x")}, {pkt(S, 8, 10, "a"), {}, DropReport{7, E::interrupted(8)}}, {pkt(F, 8, 11, "b"), "ab"}}},
      {"single interrupts an incomplete frame",
       {{pkt(S, 7, 1, "x")}, {pkt(X, 8, 2, "solo"), "solo", DropReport{7, E::interrupted(8)}},
        {pkt(F, 7, 2, "y"), {}, DropReport{7, E::unknown_frame()}}}},
      {"inter without start", {{pkt(I, 5, 3, "x"), {}, DropReport{5, E::unknown_frame()}}}},
      {"final without start", {{pkt(F, 5, 3, "x"), {}, DropReport{5, E::unknown_frame()}}}},
      {"lost middle packet", {{pkt(S, 1, 10, "a")}, {pkt(F, 1, 12, "c"), {}, DropReport{1, E::incomplete(2, 3)}}}},
      {"reordered packets assemble by sequence",
       {{pkt(S, 1, 10, "a")}, {pkt(I, 1, 12, "c")}, {pkt(I, 1, 11, "b")}, {pkt(F, 1, 13, "d"), "abcd"}}},
      {"final before its inter packets is incomplete",
       {{pkt(S, 1, 10, "a")}, {pkt(F, 1, 12, "c"), {}, DropReport{1, E::incomplete(2, 3)}},
        {pkt(I, 1, 11, "b"), {}, DropReport{1, E::unknown_frame()}}}},
      {"duplicate keeps the later payload",
       {{pkt(S, 1, 10, "a")}, {pkt(I, 1, 11, "b")}, {pkt(I, 1, 11, "B")}, {pkt(F, 1, 12, "c"), "aBc"}},
       {"Duplicate packet for sequence 11 on frame 1, replacing with latest"}},
      {"duplicate final", {{pkt(S, 1, 10, "a")}, {pkt(F, 1, 10, "z"), "z"}},
       {"Duplicate packet for sequence 10 on frame 1, replacing with latest"}},
      {"sequence wrap", {{pkt(S, 2, 65535, "a")}, {pkt(I, 2, 0, "b")}, {pkt(F, 2, 1, "c"), "abc"}}},
      {"final one before start expects 65536",
       {{pkt(S, 2, 5, "a")}, {pkt(F, 2, 4, "b"), {}, DropReport{2, E::incomplete(2, 0)}}}},
      {"a packet beyond the final does not fill a gap",
       {{pkt(S, 1, 10, "a")}, {pkt(I, 1, 13, "d")}, {pkt(F, 1, 12, "c"), {}, DropReport{1, E::incomplete(3, 3)}}}},
      {"packets beyond the final are discarded",
       {{pkt(S, 1, 10, "a")}, {pkt(I, 1, 11, "b")}, {pkt(I, 1, 14, "e")}, {pkt(F, 1, 12, "c"), "abc"}}},
      {"empty pieces", {{pkt(S, 1, 10, "")}, {pkt(F, 1, 11, ""), ""}}},
      {"single leaves other frames alone below the limit",
       {{pkt(S, 1, 10, "a"), {}, {}, 2}, {pkt(X, 2, 11, "s"), "s", {}, 2}, {pkt(F, 1, 12, "b"), {}, DropReport{1, E::incomplete(2, 3)}, 2}}},
      {"two frames in flight with a limit of two",
       {{pkt(S, 1, 10, "a"), {}, {}, 2}, {pkt(S, 2, 20, "x"), {}, {}, 2}, {pkt(F, 1, 11, "b"), "ab", {}, 2},
        {pkt(F, 2, 21, "y"), "xy", {}, 2}}},
      {"oldest frame is evicted first",
       {{pkt(S, 1, 10, "a"), {}, {}, 2}, {pkt(S, 2, 20, "x"), {}, {}, 2},
        {pkt(S, 3, 30, "m"), {}, DropReport{1, E::interrupted(3)}, 2}, {pkt(F, 2, 21, "y"), "xy", {}, 2},
        {pkt(F, 3, 31, "n"), "mn", {}, 2}}},
      {"lowering the limit evicts several, reporting the first",
       {{pkt(S, 1, 10, "a"), {}, {}, 3}, {pkt(S, 2, 20, "b"), {}, {}, 3}, {pkt(S, 3, 30, "c"), {}, {}, 3},
        {pkt(S, 4, 40, "d"), {}, DropReport{1, E::interrupted(4)}, 1},
        {pkt(F, 2, 21, "x"), {}, DropReport{2, E::unknown_frame()}, 1},
        {pkt(F, 3, 31, "x"), {}, DropReport{3, E::unknown_frame()}, 1}, {pkt(F, 4, 41, "e"), "de", {}, 1}}},
      {"a repeated start replaces the frame in place",
       {{pkt(S, 1, 0, "old"), {}, {}, 3}, {pkt(I, 1, 1, "lost"), {}, {}, 3}, {pkt(S, 2, 10, "x"), {}, {}, 3},
        {pkt(S, 1, 5, "a"), {}, {}, 3}, {pkt(S, 3, 20, "m"), {}, {}, 3},
        {pkt(S, 4, 30, "p"), {}, DropReport{1, E::interrupted(4)}, 3},  // frame 1 kept the oldest place
        {pkt(F, 2, 11, "y"), "xy", {}, 3}}},
      {"a repeated start restarts the frame",
       {{pkt(S, 1, 0, "old"), {}, {}, 3}, {pkt(I, 1, 1, "lost"), {}, {}, 3}, {pkt(S, 1, 5, "a"), {}, {}, 3},
        {pkt(F, 1, 6, "b"), "ab", {}, 3}}},
      {"a duplicated start keeps the packets after it",
       {{pkt(S, 1, 10, "a")}, {pkt(I, 1, 11, "b")}, {pkt(S, 1, 10, "a")}, {pkt(F, 1, 12, "c"), "abc"}},
       {"Duplicate packet for sequence 10 on frame 1, replacing with latest"}},
      {"a duplicated start after the frame completed opens a new one",
       {{pkt(S, 1, 10, "a")}, {pkt(F, 1, 11, "b"), "ab"}, {pkt(S, 1, 10, "a")},
        {pkt(F, 1, 11, "b"), "ab"}}},
      {"a duplicated start keeps the frame's place and the bound",
       {{pkt(S, 1, 10, "a"), {}, {}, 3}, {pkt(S, 2, 20, "x"), {}, {}, 3}, {pkt(S, 3, 30, "m"), {}, {}, 3},
        {pkt(I, 2, 21, "y"), {}, {}, 3},
        {pkt(S, 2, 20, "X"), {}, DropReport{1, E::interrupted(2)}, 1},  // lowered limit: 1 and 3 go
        {pkt(F, 3, 31, "n"), {}, DropReport{3, E::unknown_frame()}, 1}, {pkt(F, 2, 22, "z"), "Xyz", {}, 1}},
       {"Duplicate packet for sequence 20 on frame 2, replacing with latest"}},
      {"a repeated start at the limit evicts the frame itself",
       {{pkt(S, 1, 0, "old")}, {pkt(S, 1, 5, "a"), {}, DropReport{1, E::interrupted(1)}}, {pkt(F, 1, 6, "b"), "ab"}}},
  };
}

class DepacketizerTest : public testing::Test {
 protected:
  // Discards entries left by earlier tests, which the comparison of warnings would otherwise
  // count.
  void SetUp() override { test::LogCapture::instance().take(); }
};

TEST_F(DepacketizerTest, Scripts) {
  for (const auto& script : scripts()) {
    SCOPED_TRACE(script.name);
    Depacketizer d;
    for (size_t i = 0; i < script.steps.size(); ++i) {
      // Adds the step's index to the script's name in failure messages.
      SCOPED_TRACE(i);
      const auto& step = script.steps[i];
      auto r = d.push(step.packet, step.max);
      // Fatal, because later steps depend on this one's state, and because it ensures that
      // step.frame holds a value when it is dereferenced below.
      ASSERT_EQ(r.frame.has_value(), step.frame.has_value());
      if (r.frame) {
        EXPECT_EQ(r.frame->payload.view(), *step.frame);
      }
      EXPECT_EQ(r.drop, step.drop);
    }
    std::vector<LogEntry> expected;
    for (const auto& w : script.warnings)
      expected.push_back({log::Level::Warn, "zorvane_datatrack::remote::depacketizer", w});
    // take() also empties the capture, so the next script starts with no entries.
    EXPECT_EQ(test::LogCapture::instance().take(), expected);
  }
}

TEST_F(DepacketizerTest, FrameCarriesStartPacketMetadata) {
  Depacketizer d;
  auto start = pkt(S, 1, 10, "a");
  start.user_timestamp = 42;
  start.e2ee = E2eeMeta{9, {1, 2, 3}};
  auto fin = pkt(F, 1, 11, "b");
  // The Final carries a different timestamp and no encryption metadata, so the checks below can
  // tell that both values come from the Start.
  fin.user_timestamp = 43;
  d.push(start, 1);
  auto r = d.push(fin, 1);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(r.frame->user_timestamp, 42u);
  EXPECT_EQ(r.frame->e2ee, start.e2ee);

  auto single = pkt(X, 2, 12, "s");
  single.user_timestamp = 7;
  r = d.push(single, 1);
  EXPECT_EQ(r.frame, (CompleteFrame{single.payload, 7, std::nullopt}));
  // A Single needs no assembly, so its payload is passed on without copying the bytes.
  EXPECT_TRUE(r.frame->payload.shares_storage_with(single.payload));
}

TEST_F(DepacketizerTest, BufferFullAtThe129thPacket) {
  Depacketizer d;
  d.push(pkt(S, 3, 0, "a"), 1);
  // Sequences 1 to 127 join the Start to make 128 packets, the most a frame may hold.
  for (uint16_t s = 1; s < 128; ++s) ASSERT_FALSE(d.push(pkt(I, 3, s, "b"), 1).drop);
  auto r = d.push(pkt(I, 3, 128, "c"), 1);
  EXPECT_EQ(r.drop, (DropReport{3, E::buffer_full()}));
  // The overflow discards the whole frame and not just the extra packet, so the Final that follows
  // finds no frame.
  EXPECT_EQ(d.partial_frames(), 0u);
  EXPECT_EQ(d.push(pkt(F, 3, 129, "d"), 1).drop, (DropReport{3, E::unknown_frame()}));

  // 128 packets, the last a Final, still make a frame.
  d.push(pkt(S, 4, 0, "a"), 1);
  // One Start, 126 Inter packets and the Final make exactly 128, each with a one-byte payload.
  for (uint16_t s = 1; s < 127; ++s) d.push(pkt(I, 4, s, "b"), 1);
  r = d.push(pkt(F, 4, 127, "c"), 1);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(r.frame->payload.size(), 128u);
}

TEST(DepacketizerTexts, Display) {
  EXPECT_EQ((DropReport{7, E::interrupted(8)}).display(), "Frame 7 dropped: interrupted by new frame 8");
  EXPECT_EQ((DropReport{1, E::unknown_frame()}).display(), "Frame 1 dropped: unknown frame");
  EXPECT_EQ((DropReport{2, E::buffer_full()}).display(), "Frame 2 dropped: buffer full");
  // The numbers print in the order they are given: packets held, then packets expected.
  EXPECT_EQ((DropReport{3, E::incomplete(2, 3)}).display(), "Frame 3 dropped: incomplete (2/3)");
}

}  // namespace
}  // namespace zv::datatrack
