// Streams read from several threads while the pipeline delivers.
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "datatrack/pipeline.h"
#include "datatrack/stream.h"

namespace zv::datatrack {
namespace {

namespace asio = boost::asio;

// Two coroutines on four threads read one stream object, so the frames are divided between them
// rather than given to both.
TEST(DataTrackStream, ConcurrentNextCallsShareTheFrames) {
  constexpr int kFrames = 2000;
  // The capacity equals the number of frames, so a slow reader cannot lag and lose any.
  auto [tx, rx] = async::broadcast::channel<DataTrackFrame>(kFrames);
  DataTrackStream stream(std::move(rx));
  auto pipeline = std::make_unique<RemoteTrackPipeline>(nullptr, "p", std::make_shared<PipelineOptions>(),
                                                        std::move(tx));
  asio::io_context ioc;
  // Keeps the workers inside `run` while no handler is ready, until the guard is reset.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { ioc.run(); });

  std::mutex mu;
  std::multiset<std::string> seen;
  // The coroutines reach their captures through this lambda object, so it must outlive them. The
  // lock covers only the insertion and is released before the next wait.
  auto reader = [&]() -> async::awaitable<void> {
    while (auto f = co_await stream.next()) {
      std::lock_guard lock(mu);
      seen.insert(std::string(f->payload.view()));
    }
  };
  auto a = asio::co_spawn(ioc, reader(), asio::use_future);
  auto b = asio::co_spawn(ioc, reader(), asio::use_future);
  for (uint16_t i = 0; i < kFrames; ++i) {
    pipeline->handle_packet({.handle = *TrackHandle::try_from_u32(1), .sequence = i, .frame_number = i,
                             .marker = FrameMarker::Single, .payload = Bytes::copy_from(std::to_string(i))});
  }
  // Destroys the only sender, which ends both loops once the held frames are read; waiting on the
  // futures first would never return.
  pipeline.reset();
  a.get();
  b.get();
  work.reset();
  for (auto& t : workers) t.join();

  // A multiset keeps repeats, so a frame delivered twice shows up here and in the counts.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kFrames));  // each frame once, none lost
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(seen.count(std::to_string(i)), 1u);
}

}  // namespace
}  // namespace zv::datatrack
