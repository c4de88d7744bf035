// A local manager and a remote manager joined by the test's SFU, as the end-to-end
// tests and the benchmark drive them through the C interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatrack/local_host.h"
#include "datatrack/remote_host.h"
#include "zorvane_ffi.h"

namespace zv::test {

// The SFU forwards a publisher's packet under the subscriber's handle (bytes 2..3).
inline ByteList forwarded(ByteList packet, uint16_t handle) {
  packet[2] = static_cast<uint8_t>(handle >> 8);
  packet[3] = static_cast<uint8_t>(handle);
  return packet;
}

struct Sender {
  std::shared_ptr<Delegate> delegate = Delegate::make();
  uint64_t manager = 0;
  uint64_t track = 0;
  uint32_t pub_handle = 0;
  size_t batches = 0;

  // Publishes "chat" as DTR_chat, encrypted by `aes` when given.
  explicit Sender(const AesGcm* aes) {
    host::Status st;
    const auto provider = aes ? std::optional(aes->encryption_handle()) : std::nullopt;
    manager =
        zorvane_ffi_fn_constructor_localdatatrackmanager_new(delegate->handle(), host::optional_handle(provider), &st);
    EXPECT_EQ(st.code(), 0);
    track = publish_confirmed(manager, *delegate, 1, {.name = "chat"}, "DTR_chat", aes != nullptr);
    auto req = delegate->requests()[0];
    pub_handle = std::get<zv::proto::SignalRequest::Message::PublishDataTrackRequest>(req.message).value.pub_handle;
  }
  ~Sender() {
    free_track(track);
    free_manager(manager);
  }
  // Pushes one frame and returns its packets.
  std::vector<ByteList> push(const ByteList& payload, std::optional<uint64_t> ts = std::nullopt) {
    EXPECT_EQ(try_push(track, payload, ts).code, 0);
    return delegate->wait_batch(++batches);
  }
};

struct Receiver {
  std::shared_ptr<RemoteDelegate> delegate = RemoteDelegate::make();
  uint64_t manager = 0;
  std::vector<uint64_t> tracks;

  explicit Receiver(const AesGcm* aes) : manager(new_remote_manager(*delegate, aes)) {}
  ~Receiver() {
    for (uint64_t t : tracks) free_remote_track(t);
    if (manager) free_remote_manager(manager);
  }
  uint64_t announce(uint32_t pub_handle, bool e2ee, size_t n = 1) {
    EXPECT_EQ(
        handle_join_response(manager, join_response({{"alice", {proto_info(pub_handle, "DTR_chat", "chat", e2ee)}}}))
            .code,
        0);
    tracks.push_back(delegate->wait_track(n));
    return tracks.back();
  }
  // Subscribes (with the buffer size, when given) and answers the n-th update with
  // `handle`; returns the stream.
  uint64_t subscribed(uint64_t track, uint32_t handle, size_t update_n, const std::string& sid = "DTR_chat",
                      std::optional<uint32_t> buffer_size = std::nullopt) {
    auto pending = subscribe(track, buffer_size);
    auto u = delegate->wait_update(update_n);
    EXPECT_TRUE(u && u->subscribe && u->track_sid == sid);
    EXPECT_EQ(handle_subscriber_handles(manager, subscriber_handles({{handle, sid}})).code, 0);
    Outcome o = pending.get();
    EXPECT_EQ(o.code, 0) << (o.code == 1 ? flat_error(o.buffer).text : "");
    return o.value;
  }
  void deliver(const std::vector<ByteList>& packets, uint16_t handle) {
    for (const auto& p : packets) handle_packet_received(manager, forwarded(p, handle));
  }
};

}  // namespace zv::test
