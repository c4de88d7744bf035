// Delivery of complete frames on the subscription's broadcast, and the streams
// that read it.
#include "datatrack/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "datatrack/pipeline.h"
#include "datatrack/test_util.h"

namespace zv::datatrack {
namespace {

namespace asio = boost::asio;
using test::LogEntry;

// One number serves as both sequence and frame number, which fits because each frame is one
// packet. Callers pass rising numbers without gaps.
DataTrackPacket single(uint16_t n, std::string_view payload) {
  return {.handle = *TrackHandle::try_from_u32(5), .sequence = n, .frame_number = n,
          .marker = FrameMarker::Single, .payload = Bytes::copy_from(payload)};
}

// Runs `body` to completion on a single-threaded context.
template <class F>
void run(F body) {
  asio::io_context ioc;
  // `detached` discards an exception thrown by `body`, so the flag is what turns an early exit
  // into a test failure.
  bool finished = false;
  asio::co_spawn(ioc, [&]() -> async::awaitable<void> {
    co_await body();
    finished = true;
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(finished);
}

class DeliveryTest : public testing::Test {
 protected:
  // Entries left by earlier tests would otherwise appear in the log comparisons below.
  void SetUp() override { test::LogCapture::instance().take(); }
  std::shared_ptr<PipelineOptions> options = std::make_shared<PipelineOptions>();
};

TEST_F(DeliveryTest, FramesReachEveryStreamInOrder) {
  auto [tx, rx] = async::broadcast::channel<DataTrackFrame>(16);
  DataTrackStream a(std::move(rx));
  // Subscribed before the first frame is sent, so this stream sees both frames just as the first
  // one does.
  DataTrackStream b(tx.subscribe());
  {
    // The pipeline holds its own copy of the sender. It has to go at the end of this block, or the
    // streams would never end.
    RemoteTrackPipeline pipeline(nullptr, "p", options, tx);
    pipeline.handle_packet(single(1, "one"));
    pipeline.handle_packet(single(2, "two"));
  }
  { auto drop = std::move(tx); }  // the last sender goes: the streams end after the frames held
  run([&]() -> async::awaitable<void> {
    // The second stream is read only after the first is exhausted: reading by one takes nothing
    // from the other.
    for (DataTrackStream* s : {&a, &b}) {
      auto f1 = co_await s->next();
      auto f2 = co_await s->next();
      auto end = co_await s->next();
      EXPECT_EQ(f1->payload.view(), "one");
      EXPECT_EQ(f2->payload.view(), "two");
      EXPECT_FALSE(end);
      // After the end, a further call reports the end again instead of waiting.
      EXPECT_FALSE(co_await s->next());
    }
  });
  EXPECT_TRUE(test::LogCapture::instance().take().empty());
}

TEST_F(DeliveryTest, NoStreamLeft) {
  auto [tx, rx] = async::broadcast::channel<DataTrackFrame>(4);
  { auto gone = std::move(rx); }
  // With the only receiver gone each send fails. That is an ordinary state for a track nobody
  // reads, so it gives a Debug entry and no error to the caller.
  RemoteTrackPipeline pipeline(nullptr, "p", options, std::move(tx));
  pipeline.handle_packet(single(1, "x"));
  EXPECT_EQ(test::LogCapture::instance().take(),
            (std::vector<LogEntry>{{log::Level::Debug, "zorvane_datatrack::remote::manager",
                                    "Cannot send frame to subscribers: channel closed"}}));
}

TEST_F(DeliveryTest, StreamSeesOnlyLaterFrames) {
  auto [tx, rx] = async::broadcast::channel<DataTrackFrame>(4);
  RemoteTrackPipeline pipeline(nullptr, "p", options, tx);
  pipeline.handle_packet(single(1, "before"));
  // The subscription starts at this point of the channel, so the frame already sent is not
  // replayed to it.
  DataTrackStream late(tx.subscribe());
  pipeline.handle_packet(single(2, "after"));
  run([&]() -> async::awaitable<void> { EXPECT_EQ((co_await late.next())->payload.view(), "after"); });
}

TEST_F(DeliveryTest, LaggingStreamSkipsToTheOldestHeldFrame) {
  // Room for two frames: after five sends, 1 to 3 have been pushed out and 4 and 5 remain.
  auto [tx, rx] = async::broadcast::channel<DataTrackFrame>(2);
  DataTrackStream s(std::move(rx));
  RemoteTrackPipeline pipeline(nullptr, "p", options, tx);
  for (uint16_t i = 1; i <= 5; ++i) pipeline.handle_packet(single(i, std::to_string(i)));
  run([&]() -> async::awaitable<void> {
    // The stream hides the gap: the first read returns 4 directly, not an error or an empty
    // result.
    EXPECT_EQ((co_await s.next())->payload.view(), "4");
    EXPECT_EQ((co_await s.next())->payload.view(), "5");
  });
}

// Steps the context by hand to see the reader in each state: waiting, resumed by a frame, and
// ended by the loss of the sender.
TEST_F(DeliveryTest, NextWaitsForTheFrame) {
  auto [tx, rx] = async::broadcast::channel<DataTrackFrame>(4);
  DataTrackStream s(std::move(rx));
  auto pipeline = std::make_unique<RemoteTrackPipeline>(nullptr, "p", options, std::move(tx));
  asio::io_context ioc;
  std::vector<std::optional<std::string>> got;
  asio::co_spawn(ioc, [&]() -> async::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto f = co_await s.next();
      got.push_back(f ? std::optional(std::string(f->payload.view())) : std::nullopt);
    }
  }, asio::detached);
  // Runs the reader up to its first wait and returns, where `run` would block for lack of a frame.
  ioc.poll();
  EXPECT_TRUE(got.empty());
  pipeline->handle_packet(single(1, "late"));
  // Lets the reader take "late" and wait again before the sender goes, so its second call is
  // already waiting when the channel closes.
  ioc.poll();
  pipeline.reset();  // the subscription's task ends
  ioc.run();
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"late", std::nullopt}));
}

}  // namespace
}  // namespace zv::datatrack
