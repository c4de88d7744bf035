// Data tracks end to end through the C interface: a local manager publishes and
// encrypts, its packets travel through the test's SFU (which rewrites the track
// handle, reorders, duplicates and loses packets) into a remote manager, whose
// streams decrypt and deliver the frames.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (freed memory held back for
// checks not included).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "datatrack/local_host.h"
#include "datatrack/remote_host.h"
#include "datatrack/track_loop.h"
#include "zorvane_ffi.h"

namespace zv::test {
namespace {

ByteList payload_of(const std::string& tag, size_t size) {
  ByteList p(size, static_cast<uint8_t>(tag.size()));
  std::copy(tag.begin(), tag.end(), p.begin());
  return p;
}

std::string tag_of(const ByteList& p) { return std::string(p.begin(), p.begin() + p[p.size() - 1]); }

// A subscription's packet queue holds 16 packets and the host has no feedback:
// the packets go in steps of 8 with a pause, and again while the frame has not
// arrived (a later copy fills what a full queue lost). The frame read.
std::optional<Frame> deliver_and_read(Receiver& rx, uint64_t stream, const std::vector<ByteList>& packets,
                                      uint16_t handle = 9) {
  auto pending = start_next_frame(stream);
  for (int attempt = 0; attempt < 10; ++attempt) {
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i > 0 && i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      handle_packet_received(rx.manager, forwarded(packets[i], handle));
    }
    if (pending.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) return frame_of(pending.get());
  }
  ADD_FAILURE() << "the frame never arrived";
  return std::nullopt;
}

// Heap bytes allocated and not yet freed in the whole process.
size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST(DataTrackEndToEnd, EncryptedFramesSurviveReorderingDuplicatesAndLoss) {
  auto aes = AesGcm::make();
  Sender tx(aes.get());
  Receiver rx(aes.get());
  uint64_t track = rx.announce(tx.pub_handle, true);
  EXPECT_EQ(remote_track_info(track).sid, "DTR_chat");
  EXPECT_TRUE(remote_track_info(track).uses_e2ee);
  EXPECT_EQ(publisher_identity(track), "alice");
  uint64_t stream = rx.subscribed(track, 9, 1);

  const size_t big = 55000;  // four packets
  // In order, with a user timestamp.
  rx.deliver(tx.push(payload_of("a", big), 77), 9);
  // The middle packets reordered and one of them twice.
  auto b = tx.push(payload_of("b", big));
  ASSERT_EQ(b.size(), 4u);
  rx.deliver({b[0], b[2], b[1], b[1], b[3]}, 9);
  // One packet lost: the frame is lost.
  auto c = tx.push(payload_of("c", big));
  rx.deliver({c[0], c[1], c[3]}, 9);
  // A frame whose seal the receiver cannot open is lost alone.
  aes->corrupt_next(1);
  rx.deliver(tx.push(payload_of("d", 100)), 9);
  rx.deliver(tx.push(payload_of("e", 100)), 9);
  // Two frames whose packets interleave need room for two partial frames.
  EXPECT_EQ(set_pipeline_options(track, 2), 0);
  auto f = tx.push(payload_of("f", big));
  auto g = tx.push(payload_of("g", big));
  rx.deliver({f[0], f[1], g[0], f[2], g[1], g[2], f[3], g[3]}, 9);

  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto frame = next_frame(stream);
    ASSERT_TRUE(frame) << "after " << ::testing::PrintToString(got);
    got.push_back(tag_of(frame->payload));
    if (i == 0) {
      EXPECT_EQ(frame->payload, payload_of("a", big));
      EXPECT_EQ(frame->user_timestamp, 77u);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "e", "f", "g"}));
  EXPECT_EQ(aes->decrypt_failures(), 1);
  for (const auto& s : aes->senders()) EXPECT_EQ(s, "alice");
  free_stream(stream);
}

// A frame may need at most 128 packets, counted on the payload as sent: with an
// encryption provider, its tag counts. The largest frame arrives whole; one byte
// more is refused by try_push and nothing of it is sent.
TEST(DataTrackEndToEnd, TheLargestFrameArrivesWholeAndOneByteMoreIsRefusedAtThePush) {
  auto aes = AesGcm::make();
  struct Case {
    const char* name;
    bool e2ee;
    std::optional<uint64_t> user_timestamp;
    size_t header;  // bytes per packet
    size_t tag;     // bytes the provider adds
  };
  const Case cases[] = {
      {"plain", false, std::nullopt, 12, 0},
      {"plain with a user timestamp", false, 5, 24, 0},
      {"encrypted", true, std::nullopt, 32, 16},
      {"encrypted with a user timestamp", true, 5, 40, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender tx(c.e2ee ? aes.get() : nullptr);
    Receiver rx(c.e2ee ? aes.get() : nullptr);
    uint64_t track = rx.announce(tx.pub_handle, c.e2ee);
    uint64_t stream = rx.subscribed(track, 9, 1);
    const size_t largest = 128 * (16000 - c.header) - c.tag;

    Outcome refused = try_push(tx.track, payload_of("over", largest + 1), c.user_timestamp);
    ASSERT_EQ(refused.code, 1);
    Dec reason(refused.buffer);
    EXPECT_EQ(reason.i32(), 2);  // QueueFull
    auto packets = tx.push(payload_of("fits", largest), c.user_timestamp);
    EXPECT_EQ(packets.size(), 128u);
    EXPECT_EQ(tx.delegate->batch_count(), 1u) << "a batch for the refused frame";
    for (const auto& p : packets) EXPECT_LE(p.size(), 16000u);

    auto frame = deliver_and_read(rx, stream, packets);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, payload_of("fits", largest));
    EXPECT_EQ(frame->user_timestamp, c.user_timestamp);
    free_stream(stream);
  }
}

// Frames of 1.05 MB into a subscription that buffers 256: a stream that reads each
// frame at once leaves nothing held, and a second stream that reads nothing holds
// what it has not read until it is released.
TEST(DataTrackEndToEnd, FramesReadAtOnceAreNotKeptAndAReleasedStreamHoldsNothing) {
  constexpr size_t kFrame = 1'050'000;
  constexpr size_t kSlack = 3 * kFrame;
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  uint64_t reader = rx.subscribed(track, 9, 1, "DTR_chat", 256);
  // One frame's packets, delivered again and again: each copy is a frame.
  const auto packets = tx.push(payload_of("m", kFrame));
  ASSERT_TRUE(deliver_and_read(rx, reader, packets));
  const size_t base = live_heap_bytes();

  for (int i = 0; i < 40; ++i) {
    auto f = deliver_and_read(rx, reader, packets);
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->payload.size(), kFrame);
    f.reset();
    ASSERT_LT(live_heap_bytes(), base + kSlack) << "after frame " << i;
  }

  Outcome idle = subscribe(track, 256).get();
  ASSERT_EQ(idle.code, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(deliver_and_read(rx, reader, packets)) << i;
  EXPECT_GT(live_heap_bytes(), base + 15 * kFrame) << "the idle stream holds what it has not read";
  free_stream(idle.value);
  EXPECT_LT(live_heap_bytes(), base + kSlack);
  free_stream(reader);
}

TEST(DataTrackEndToEnd, ReleasingTheStreamUnsubscribesAndUnpublishEndsTheStream) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  uint64_t first = rx.subscribed(track, 9, 1);
  free_stream(first);
  auto u = rx.delegate->wait_update(2);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->subscribe);

  uint64_t stream = rx.subscribed(track, 4, 3);
  rx.deliver(tx.push(payload_of("x", 10)), 4);
  auto f = next_frame(stream);
  ASSERT_TRUE(f);
  EXPECT_EQ(tag_of(f->payload), "x");
  auto unpublished = remote_wait_for_unpublish(track);
  EXPECT_EQ(handle_participant_update(rx.manager, participant_update({{"alice", {}}}), "me").code, 0);
  EXPECT_EQ(rx.delegate->wait_unpublished(1), std::vector<std::string>{"DTR_chat"});
  EXPECT_FALSE(next_frame(stream).has_value());
  EXPECT_EQ(unpublished.get().code, 0);
  EXPECT_FALSE(remote_is_published(track));
  free_stream(stream);
}

TEST(DataTrackEndToEnd, UnusableResponsesFailWithTheirFlatError) {
  Receiver rx(nullptr);
  Outcome wrong = handle_join_response(rx.manager, participant_update({}));
  ASSERT_EQ(wrong.code, 1);
  FlatError e = flat_error(wrong.buffer);
  EXPECT_EQ(e.index, 3);
  EXPECT_EQ(e.text, "Unsupported response type in this context");
  Outcome bad_sid = handle_subscriber_handles(rx.manager, subscriber_handles({{3, "TR_x"}}));
  ASSERT_EQ(bad_sid.code, 1);
  EXPECT_EQ(flat_error(bad_sid.buffer).index, 4);
}

TEST(DataTrackEndToEnd, HandlesThatTradePlacesKeepBothTracks) {
  Receiver rx(nullptr);
  EXPECT_EQ(handle_join_response(rx.manager,
                                 join_response({{"alice", {proto_info(1, "DTR_a", "a"), proto_info(2, "DTR_b", "b")}}}))
                .code,
            0);
  rx.tracks.push_back(rx.delegate->wait_track(1));
  rx.tracks.push_back(rx.delegate->wait_track(2));
  uint64_t a = rx.tracks[0], b = rx.tracks[1];
  if (remote_track_info(a).sid != "DTR_a") std::swap(a, b);
  uint64_t sa = rx.subscribed(a, 5, 1, "DTR_a");
  uint64_t sb = rx.subscribed(b, 7, 2, "DTR_b");
  EXPECT_EQ(handle_subscriber_handles(rx.manager, subscriber_handles({{5, "DTR_b"}, {7, "DTR_a"}})).code, 0);
  Sender tx(nullptr);
  rx.deliver(tx.push(payload_of("to b", 10)), 5);
  rx.deliver(tx.push(payload_of("to a", 10)), 7);
  auto fb = next_frame(sb);
  auto fa = next_frame(sa);
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(tag_of(fb->payload), "to b");
  EXPECT_EQ(tag_of(fa->payload), "to a");
  free_stream(sa);
  free_stream(sb);
}

TEST(DataTrackEndToEnd, SubscribeRacingAnUnsubscribeGetsAStreamThatLives) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  rx.delegate->answer_subscriptions(rx.manager, 6);
  for (int i = 0; i < 30; ++i) {
    Outcome first = subscribe(track).get();
    ASSERT_EQ(first.code, 0);
    std::thread release;
    if (i % 2 == 0) {
      free_stream(first.value);
    } else {
      release = std::thread([&] { free_stream(first.value); });
    }
    Outcome second = subscribe(track).get();
    if (release.joinable()) release.join();
    ASSERT_EQ(second.code, 0);
    // Until the SFU's answer to a fresh subscription is in, packets may find no
    // handle; the frame is sent again until it arrives.
    const std::string tag = "f" + std::to_string(i);
    std::optional<Frame> f;
    for (int k = 0; k < 20 && !f; ++k) {
      rx.deliver(tx.push(payload_of(tag, 10)), 6);
      auto r = try_next_frame(second.value, std::chrono::milliseconds(200));
      if (!r) continue;
      ASSERT_TRUE(r->has_value()) << "the stream ended at once, iteration " << i;
      f = std::move(*r);
    }
    ASSERT_TRUE(f) << i;
    free_stream(second.value);
  }
  rx.delegate->answer_subscriptions(0, 0);
}

TEST(DataTrackEndToEnd, ShutdownUnderTrafficEndsTheStream) {
  for (int i = 0; i < 10; ++i) {
    Sender tx(nullptr);
    Receiver rx(nullptr);
    uint64_t track = rx.announce(tx.pub_handle, false);
    uint64_t stream = rx.subscribed(track, 9, 1);
    auto packet = forwarded(tx.push(payload_of("x", 100))[0], 9);
    // A burst far beyond what the packet input holds, then the host's last
    // reference goes while the manager is still working through it.
    std::thread flood([&, manager = rx.manager] {
      for (int k = 0; k < 4 * 512; ++k) handle_packet_received(manager, packet);
      free_remote_manager(manager);
    });
    rx.manager = 0;
    flood.join();
    std::optional<Frame> f;
    int frames = 0;
    while ((f = next_frame(stream)) && ++frames < 10000) {
    }
    EXPECT_FALSE(f.has_value()) << i;
    EXPECT_FALSE(remote_is_published(track));
    free_stream(stream);
  }
}

}  // namespace
}  // namespace zv::test
