// The pieces that a track's owner and the application's threads share.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatrack/fakes.h"
#include "datatrack/pipeline.h"
#include "datatrack/track.h"

namespace zv::datatrack {
namespace {

// Three readers copy the SID in a loop while this thread replaces it 2000 times. A torn value
// would match neither accepted form.
TEST(SharedSid, ReadersSeeWholeValuesWhileItIsReplaced) {
  DataTrackInfo info{.name = "t",
                     .frame_encoding = std::nullopt,
                     .sid = SharedSid(*DataTrackSid::try_from("DTR_0")),
                     .schema = std::nullopt,
                     .handle = *TrackHandle::try_from_u32(1)};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The first value is accepted too, since a reader may run before the first replacement.
        std::string sid = info.sid.get().str();
        ASSERT_TRUE(sid == "DTR_0" || sid.starts_with("DTR_replaced_")) << sid;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) info.sid.set(*DataTrackSid::try_from("DTR_replaced_" + std::to_string(i)));
  done = true;
  // The readers hold `info` and `done` by reference, so they must end before either goes out of
  // scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(info.sid.get().str(), "DTR_replaced_1999");
}

// The limit cycles through 1, 2, 3 and 4 while packets are processed. Every packet is a whole
// frame, so whichever limit is in force, all 5000 come out and the count does not depend on
// timing.
TEST(PipelineOptions, WrittenByTheOwnerWhilePacketsFlow) {
  auto options = std::make_shared<PipelineOptions>();
  RemoteTrackPipeline pipeline(nullptr, "p", options, test::unread_frames());
  std::thread writer([&] {
    for (uint32_t i = 0; i < 5000; ++i) options->max_partial_frames.store(1 + i % 4);
  });
  size_t frames = 0;
  for (uint16_t i = 0; i < 5000; ++i) {
    DataTrackPacket p{.handle = *TrackHandle::try_from_u32(1), .sequence = i, .frame_number = i,
                      .marker = FrameMarker::Single, .payload = Bytes::copy_from(std::string_view("x"))};
    frames += pipeline.process_packet(std::move(p)).has_value();
  }
  writer.join();
  EXPECT_EQ(frames, 5000u);
}

}  // namespace
}  // namespace zv::datatrack
