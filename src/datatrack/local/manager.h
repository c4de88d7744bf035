// The local data-track manager: publishes the local participant's tracks.
//
// An actor: one task owns the table of publications; the public objects only
// hand inputs in (synchronous calls never wait) and await one-shot replies.
//
// Order: the task takes its inputs one at a time, in the order they were handed
// in, whatever their kind. Outputs reach the delegate one at a time in the order
// they were queued: the manager's signal requests in its input order, each
// track's packet batches in its frame order.
//
// Queues:
// - inputs: publish requests, cancellations, queries and the track tasks'
//   unpublish requests are bounded (kChannelCapacity); a full input fails
//   publish_track with Disconnected, drops a cancellation (the SFU's later answer
//   then finds no waiter and unpublishes), and makes queries and unpublish
//   requests wait. The SFU's answers, republish and shutdown are never refused
//   for room: a lost answer would leave a ghost publication at the SFU or a
//   track republishing for good. They grow only with what the host relays while
//   the task is stalled on its output; a republish or shutdown right after
//   another merges into it. None is lost before the shutdown; inputs still
//   queued then are dropped, a publish request answered with Disconnected.
// - outputs: one channel (kChannelCapacity); the task waits for room (so a host
//   that does not return from its delegate calls stalls the task, never loses a
//   request); track tasks offer packet batches without waiting and drop a batch
//   that finds it full.
// - each track's frame queue holds kFrameQueueCapacity frames; try_push refuses
//   when it is full.
//
// Threads: a track task's packet batches reach the forwarder on the task's own
// worker once the task yields, several frames' batches at a time; the batches
// of a frame of 64 KB or more wake the forwarder on another worker, so that it
// delivers them while the task packetizes the next frame.
//
// Ownership and release: the delegate is held by the forwarder task alone and
// released on a runtime worker when it ends (at the shutdown, or once every
// output sender is gone). The encryption provider is held by the manager task
// and by the packetizer of each track that encrypts; the last of them to end
// releases it, on a runtime worker. A LocalDataTrack belongs to the
// application; releasing its last reference unpublishes it, and its task then
// asks the manager to unpublish the handle.
//
// Release of the manager object: hands Shutdown in and cancels the token. The
// forwarder stops at the token (outputs still queued are dropped); the task
// stops at Shutdown or the token, closes its input (waiting senders fail at
// once), marks every track Unpublished (no unpublish requests reach the SFU),
// joins the track tasks and answers pending and queued publications with
// Disconnected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/cancel.h"
#include "async/inbox.h"
#include "async/mpsc.h"
#include "async/watch.h"
#include "base/bytes.h"
#include "base/result.h"
#include "datatrack/e2ee.h"
#include "datatrack/errors.h"
#include "datatrack/frame.h"
#include "datatrack/packetizer.h"
#include "datatrack/track.h"

namespace zv::datatrack {

namespace local_detail {
struct Control;
struct Input;
// The manager's one input: control inputs (never refused for room) and the
// bounded inputs, in the order they were handed in.
using Inbox = async::inbox::Sender<Control, Input>;
}

// The published state of one local track, shared by the track object, the track's
// task and the manager's descriptor. Unpublished is final.
enum class PublishState : uint8_t { Published, Republishing, Unpublished };

// Where the manager's outputs go. A call that fails throws; the forwarder logs
// the failure and goes on with the next output.
class LocalManagerDelegate {
 public:
  virtual ~LocalManagerDelegate() = default;
  // An encoded SignalRequest for the SFU.
  virtual void on_signal_request(Bytes request) = 0;
  // The encoded packets of one frame, in order.
  virtual void on_packets_available(std::vector<Bytes> packets) = 0;
};

// A track published by the local participant. Releasing the last reference
// unpublishes it. Its frame queue to the track's task holds at most
// kFrameQueueCapacity sealed frames; the encryption provider is called on the
// pushing thread, once per frame, and is released with the last of the track
// and the manager.
// Completes once the state is Unpublished or its sender is gone.
async::awaitable<void> wait_until_unpublished(async::watch::Receiver<PublishState> state);

class LocalDataTrack {
 public:
  // `encryption` is set when the track uses end-to-end encryption.
  LocalDataTrack(std::shared_ptr<DataTrackInfo> info, async::mpsc::Sender<SealedFrame> frames,
                 async::watch::Sender<PublishState> state, std::shared_ptr<EncryptionProvider> encryption);
  LocalDataTrack(const LocalDataTrack&) = delete;
  LocalDataTrack& operator=(const LocalDataTrack&) = delete;
  ~LocalDataTrack();

  // The shared info: its SID changes with each republish.
  const DataTrackInfo& info() const { return *info_; }

  // Encrypts the frame when the track uses end-to-end encryption (a failed
  // encryption costs the frame and is only logged) and queues it without waiting.
  // Refused while republishing, when the queue is full, and for a frame whose
  // payload as sent needs more packets than a receiver reassembles (QueueFull), and
  // once unpublished (TrackUnpublished); a refused frame is dropped.
  Status<PushFrameErrorReason> try_push(DataTrackFrame frame);
  void unpublish();
  // True unless unpublished (so also while republishing).
  bool is_published() const;
  // Completes once the track is unpublished (or released); may outlive the track.
  async::awaitable<void> wait_for_unpublish();

 private:
  std::shared_ptr<DataTrackInfo> info_;
  async::mpsc::Sender<SealedFrame> frames_;
  async::watch::Sender<PublishState> state_;
  std::shared_ptr<EncryptionProvider> encryption_;
};

struct LocalManagerOptions {
  std::chrono::steady_clock::duration publish_timeout = std::chrono::seconds(10);
};

class LocalDataTrackManager {
 public:
  static constexpr size_t kChannelCapacity = 512;
  static constexpr size_t kFrameQueueCapacity = 16;

  // Starts the manager task, the output forwarder and the shutdown watcher on the
  // core runtime. `encryption` may be null.
  LocalDataTrackManager(std::shared_ptr<LocalManagerDelegate> delegate,
                        std::shared_ptr<EncryptionProvider> encryption, LocalManagerOptions options = {});
  LocalDataTrackManager(const LocalDataTrackManager&) = delete;
  LocalDataTrackManager& operator=(const LocalDataTrackManager&) = delete;
  // Shuts the manager down: its tracks become unpublished (without unpublish
  // requests to the SFU) and pending publications fail with Disconnected.
  ~LocalDataTrackManager();

  // Asks the SFU to publish a track and waits for its answer, at most the publish
  // timeout. The operation does not keep the manager alive: when the manager is
  // released meanwhile, it fails with Disconnected.
  async::awaitable<Result<std::shared_ptr<LocalDataTrack>, PublishError>> publish_track(PublishOptions options);

  // An encoded SignalResponse relayed by the host: a PublishDataTrackResponse, or a
  // RequestResponse that may reject a publication. Never waits and is never
  // dropped for lack of room.
  Status<HandleSignalResponseError> handle_sfu_publish_response(const Bytes& res);
  Status<HandleSignalResponseError> handle_sfu_request_response(const Bytes& res);

  // One encoded PublishDataTrackResponse per confirmed track; empty once the
  // manager is gone. Like publish_track, it does not keep the manager alive.
  async::awaitable<std::vector<Bytes>> publish_responses_for_sync_state();

  // Asks the SFU to publish every confirmed track again (after a reconnect).
  void republish_tracks();

 private:
  local_detail::Inbox input_;
  async::CancellationToken token_;
  std::chrono::steady_clock::duration publish_timeout_;
};

// The next handle from `counter`: 1, 2, ..., 65535, then none (the counter stays).
std::optional<TrackHandle> allocate_handle(uint16_t& counter);

}  // namespace zv::datatrack
