// The remote data-track manager: the tracks that other participants publish,
// their subscriptions and the routing of received packets.
//
// An actor like the local manager: one task owns the descriptors and the table
// of subscriber handles; the public objects only hand inputs in.
//
// Order: the task takes its inputs one at a time from one inbox, in the order
// they were handed in, so a packet is routed by the handles that were current
// when it arrived. Each subscription's task sees its packets in that order, and
// its streams get frames in the order they complete. Outputs reach the delegate
// one at a time, in the order the task queued them.
//
// Queues:
// - inputs: received packets are bounded (kChannelCapacity) and dropped when
//   full. SFU messages, subscription requests, options, resend and shutdown are
//   control inputs, never refused for room, so packet load never crowds them
//   out. A participant update or subscriber-handle map right after one of its
//   kind merges into it (a later entry for a publisher replaces the queued one;
//   a repeated handle entry keeps only its latest copy), so SFU state queued
//   while the task is stalled grows with the tracks and handles it describes,
//   not with how often the SFU repeats it. Subscription requests, options and
//   resends grow with the application's calls while the task is stalled. No
//   control input is lost before the shutdown; those still queued then are
//   dropped, a subscribe request answered with Disconnected.
// - outputs: one channel (kChannelCapacity); the task waits for room.
// - each active subscription: a packet queue of kPacketQueueCapacity (a packet
//   that finds it full is dropped) and a frame broadcast holding the
//   subscription's buffer size per stream (a lagging stream skips frames).
//
// Ownership and release: the delegate is held by the forwarder task alone and
// released on a runtime worker when it ends. The decryption provider is held by
// the manager task and by the pipeline of each subscription that decrypts; the
// last to end releases it, on a runtime worker. RemoteDataTracks handed to the
// delegate belong to the application and do not keep the manager alive (they
// hold a weak sender of its inbox); a DataTrackStream keeps only its frame
// receiver, and releasing a subscription's last stream makes its task ask the
// manager to unsubscribe.
//
// Release of the manager object: hands Shutdown in and cancels the token. The
// forwarder stops at the token; the task stops at Shutdown or the token, closes
// its inbox, marks every track unpublished, joins the subscription tasks (which
// ends their streams) and answers pending and queued subscriptions with
// Disconnected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "async/broadcast.h"
#include "async/cancel.h"
#include "async/inbox.h"
#include "async/watch.h"
#include "base/bytes.h"
#include "base/result.h"
#include "datatrack/e2ee.h"
#include "datatrack/errors.h"
#include "datatrack/frame.h"
#include "datatrack/stream.h"
#include "datatrack/track.h"

namespace zv::datatrack {

namespace remote_detail {
struct Control;
// The manager's one input: control inputs and received packets, in the order
// they were handed in.
using Inbox = async::inbox::Sender<Control, Bytes>;
using WeakInbox = async::inbox::WeakSender<Control, Bytes>;
}

class RemoteDataTrack;

// Where the manager's outputs go. A call that fails throws; the forwarder logs
// the failure and goes on with the next output.
class RemoteManagerDelegate {
 public:
  virtual ~RemoteManagerDelegate() = default;
  // An encoded SignalRequest for the SFU.
  virtual void on_signal_request(Bytes request) = 0;
  virtual void on_track_published(std::shared_ptr<RemoteDataTrack> track) = 0;
  virtual void on_track_unpublished(DataTrackSid sid) = 0;
};

struct RemoteManagerOptions {
  std::chrono::steady_clock::duration subscribe_timeout = std::chrono::seconds(10);
};

// A track published by a remote participant.
class RemoteDataTrack {
 public:
  static constexpr uint32_t kDefaultBufferSize = 16;

  RemoteDataTrack(std::shared_ptr<DataTrackInfo> info, std::shared_ptr<const std::string> publisher_identity,
                  async::watch::Receiver<bool> published,
                  remote_detail::WeakInbox input,
                  std::chrono::steady_clock::duration subscribe_timeout);
  RemoteDataTrack(const RemoteDataTrack&) = delete;
  RemoteDataTrack& operator=(const RemoteDataTrack&) = delete;
  ~RemoteDataTrack();

  // The shared info: its SID changes when the SFU reassigns it.
  const DataTrackInfo& info() const { return *info_; }
  const std::string& publisher_identity() const { return *publisher_identity_; }
  bool is_published() const { return published_.borrow(); }
  // Completes once the track is unpublished.
  async::awaitable<void> wait_for_unpublish();

  // Subscribes with `buffer_size` frames buffered per stream (0 is taken as 1).
  // Waits for the SFU's subscriber handle at most the subscribe timeout; does not
  // keep the manager alive.
  async::awaitable<Result<std::shared_ptr<DataTrackStream>, DataTrackSubscribeError>> subscribe(
      uint32_t buffer_size = kDefaultBufferSize);

  // Applies from the next packet on, to current and future subscriptions (0 is
  // taken as 1).
  void set_pipeline_options(uint32_t max_partial_frames);

 private:
  std::shared_ptr<DataTrackInfo> info_;
  std::shared_ptr<const std::string> publisher_identity_;
  async::watch::Receiver<bool> published_;
  remote_detail::WeakInbox input_;
  std::chrono::steady_clock::duration subscribe_timeout_;
};

class RemoteDataTrackManager {
 public:
  static constexpr size_t kChannelCapacity = 512;
  static constexpr size_t kPacketQueueCapacity = 16;

  // Starts the shutdown watcher, the output forwarder and the manager task on the
  // core runtime, in that order. `decryption` may be null.
  RemoteDataTrackManager(std::shared_ptr<RemoteManagerDelegate> delegate,
                         std::shared_ptr<DecryptionProvider> decryption, RemoteManagerOptions options = {});
  RemoteDataTrackManager(const RemoteDataTrackManager&) = delete;
  RemoteDataTrackManager& operator=(const RemoteDataTrackManager&) = delete;
  // Shuts the manager down: every track becomes unpublished, every stream ends and
  // pending subscriptions fail with Disconnected.
  ~RemoteDataTrackManager();

  // Encoded SignalResponses relayed by the host. Never wait.
  Status<HandleSignalResponseError> handle_sfu_join_response(const Bytes& res);
  Status<HandleSignalResponseError> handle_sfu_participant_update(const Bytes& res,
                                                                  const std::string& local_participant_identity);
  Status<HandleSignalResponseError> handle_subscriber_handles(const Bytes& res);

  // Offers one received data-track packet; dropped when the manager already
  // holds kChannelCapacity packets it has not routed.
  void handle_packet_received(Bytes packet);
  // Asks the SFU again for every subscription (after a full reconnect).
  void resend_subscription_updates();

 private:
  remote_detail::Inbox input_;
  async::CancellationToken token_;
};

}  // namespace zv::datatrack
