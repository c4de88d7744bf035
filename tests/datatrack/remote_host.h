// The host side of the remote data-track exports: a RemoteDataTrackManagerDelegate
// and AES-GCM providers (OpenSSL) behind the library's callback tables, and
// helpers that call the exports with the host harness's value encoding. Built
// on the local host's helpers for futures, errors and logs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datatrack/local_host.h"
#include "protocol/messages.h"

namespace zv::test {

using SubscriptionUpdate = zv::proto::UpdateDataSubscription_Update;

// What one host RemoteDataTrackManagerDelegate object has been called with.
class RemoteDelegate {
 public:
  static std::shared_ptr<RemoteDelegate> make();
  uint64_t handle() const { return handle_; }

  // The n-th update (from 1) of the n-th signal request, waiting for it.
  std::optional<SubscriptionUpdate> wait_update(size_t n);
  std::vector<SubscriptionUpdate> updates();
  // The n-th published track's handle (the test owns its reference), waiting for it.
  uint64_t wait_track(size_t n);
  // Every published track's handle so far (the test owns their references).
  std::vector<uint64_t> tracks();
  // The unpublished SIDs so far.
  std::vector<std::string> unpublished();
  // Waits for n unpublished SIDs and returns them all.
  std::vector<std::string> wait_unpublished(size_t n);
  int frees();
  // From now on every subscribe update is answered at once with `handle` for its SID
  // through `manager`'s handle_subscriber_handles (0 stops answering).
  void answer_subscriptions(uint64_t manager, uint32_t handle);
  // Failures the methods answer next (after recording what they were given).
  HostFaults faults;
  static void register_table();

 private:
  static void free_entry(uint64_t handle);
  static uint64_t clone_entry(uint64_t handle);
  static void on_signal_request(uint64_t handle, ValueBuffer request, void*, CallStatus* status);
  static void on_track_published(uint64_t handle, uint64_t track, void*, CallStatus* status);
  static void on_track_unpublished(uint64_t handle, ValueBuffer sid, void*, CallStatus* status);
  static std::shared_ptr<RemoteDelegate> find(uint64_t handle);
  template <class T>
  friend class Registry;

  uint64_t handle_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SubscriptionUpdate> updates_;
  std::vector<uint64_t> tracks_;
  std::vector<std::string> unpublished_;
  int frees_ = 0;
  uint64_t answer_manager_ = 0;
  uint32_t answer_handle_ = 0;
};

// AES-256-GCM over one key: the encryption provider seals a frame (ciphertext
// then the 16-byte tag) under a counting IV, the decryption provider opens it
// and fails with a declared error when the tag does not match. One object is
// both providers; `encryption_handle()` and `decryption_handle()` name it.
class AesGcm {
 public:
  static std::shared_ptr<AesGcm> make();
  uint64_t encryption_handle() const { return handle_; }
  uint64_t decryption_handle() const { return handle_; }
  // The next n sealed frames get a flipped tag byte.
  void corrupt_next(int n);
  int decrypt_failures();
  std::vector<std::string> senders();
  // Failures `encrypt` and `decrypt` answer next. A bad result is a 16-byte IV
  // from encrypt, a truncated byte string from decrypt.
  HostFaults faults;
  // (Re)registers the tables of both providers.
  static void register_tables();

 private:
  static void free_entry(uint64_t handle);
  static uint64_t clone_entry(uint64_t handle);
  static void encrypt(uint64_t handle, ValueBuffer payload, ValueBuffer* out, CallStatus* status);
  static void decrypt(uint64_t handle, ValueBuffer payload, ValueBuffer sender, ValueBuffer* out, CallStatus* status);
  static std::shared_ptr<AesGcm> find(uint64_t handle);
  template <class T>
  friend class Registry;

  uint64_t handle_ = 0;
  std::mutex mu_;
  uint64_t next_iv_ = 1;
  int corrupt_ = 0;
  int decrypt_failures_ = 0;
  std::vector<std::string> senders_;
};

// The four callback tables of data tracks. Emptying one slot makes the library
// meet that interface as if the host had never registered it; register_track_tables
// fills all four (the providers with AesGcm's).
enum class TrackTable { LocalDelegate, RemoteDelegate, Encryption, Decryption };
void unregister_track_table(TrackTable t);
void register_track_tables();

uint64_t new_remote_manager(const RemoteDelegate& d, const AesGcm* decryption = nullptr);
void free_remote_manager(uint64_t h);
void free_remote_track(uint64_t h);
void free_stream(uint64_t h);

// Relayed SFU messages.
using TrackList = std::vector<std::pair<std::string, std::vector<zv::proto::DataTrackInfo>>>;
ByteList join_response(const TrackList& participants);
ByteList participant_update(const TrackList& participants);
ByteList subscriber_handles(const std::vector<std::pair<uint32_t, std::string>>& handles);

// The synchronous manager methods; the outcome's buffer holds the error.
Outcome handle_join_response(uint64_t manager, const ByteList& res);
Outcome handle_participant_update(uint64_t manager, const ByteList& res, const std::string& local_identity);
Outcome handle_subscriber_handles(uint64_t manager, const ByteList& res);
void handle_packet_received(uint64_t manager, const ByteList& packet);
void resend_subscription_updates(uint64_t manager);

// The track's methods (each on a clone of its handle).
Info remote_track_info(uint64_t track);
bool remote_is_published(uint64_t track);
std::string publisher_identity(uint64_t track);
// Status code of set_pipeline_options.
int set_pipeline_options(uint64_t track, uint32_t max_partial_frames);
// subscribe, or subscribe_with_options when a buffer size is given; the value is
// the stream's handle.
std::future<Outcome> subscribe(uint64_t track, std::optional<uint32_t> buffer_size = std::nullopt);
std::future<Outcome> remote_wait_for_unpublish(uint64_t track);

// DataTrackStream.next: the frame's payload and user timestamp, nothing once the
// stream has ended; a failed test when nothing comes within `limit`.
struct Frame {
  ByteList payload;
  std::optional<uint64_t> user_timestamp;
};
std::optional<Frame> next_frame(uint64_t stream, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same without the failure: nothing when no answer came within `limit` (the
// read stays pending until the stream ends).
std::optional<std::optional<Frame>> try_next_frame(uint64_t stream, std::chrono::milliseconds limit);
// DataTrackStream.next as a pending read, and its outcome decoded.
std::future<Outcome> start_next_frame(uint64_t stream);
std::optional<Frame> frame_of(Outcome o);

}  // namespace zv::test
