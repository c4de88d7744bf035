/*
 * Runs the receiving side of data tracks as one task that owns two tables, tracks by SID and SIDs
 * by subscriber handle, so neither needs a lock. Calls on the public objects check or decode their
 * arguments and queue a control input or a raw packet; the task's loop takes these in turn,
 * changes the tables and queues outputs, which a forwarder task passes to the delegate. A
 * subscription becomes Pending at the first subscribe and Active once a handle arrives, which
 * starts a task of its own that feeds a pipeline. That task reports through the same inbox when
 * its streams are gone.
 */
#include "datatrack/remote/manager.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/select.h"
#include "async/task.h"
#include "base/log.h"
#include "datatrack/actor.h"
#include "datatrack/packet.h"
#include "datatrack/pipeline.h"
#include "datatrack/track_proto.h"
#include "protocol/messages.h"

namespace zv::datatrack {

namespace {
constexpr const char* kTarget = "zorvane_datatrack::remote::manager";
constexpr const char* kOptionsTarget = "zorvane_datatrack::remote";
}  // namespace

namespace remote_detail {

using FrameReceiver = async::broadcast::Receiver<DataTrackFrame>;
using SubscribeResult = Result<FrameReceiver, DataTrackSubscribeError>;

struct SubscribeRequest {
  DataTrackSid sid;
  uint32_t buffer_size;
  // If this is destroyed without an answer, the waiting side sees its receive fail and reports
  // Disconnected.
  async::oneshot::Sender<SubscribeResult> reply;
};
// From a subscription task whose streams are all gone. The info names the track
// whatever its SID is by now; the id names the subscription.
struct UnsubscribeRequest {
  std::shared_ptr<DataTrackInfo> info;
  uint64_t subscription;
};
struct Publisher {
  std::string identity;
  std::vector<DataTrackInfo> tracks;
};
struct SfuPublicationUpdates {
  std::vector<Publisher> publishers;  // one entry per identity, in message order
};
struct SfuSubscriberHandles {
  // Order matters: when two entries name the same SID, the later handle is the one that stays.
  std::vector<std::pair<TrackHandle, DataTrackSid>> handles;  // in handle order
};
struct SetPipelineOptions {
  DataTrackSid sid;
  uint32_t max_partial_frames;
};
struct ResendSubscriptionUpdates {};
struct Shutdown {};

struct Control {
  std::variant<SubscribeRequest, UnsubscribeRequest, SfuPublicationUpdates, SfuSubscriberHandles, SetPipelineOptions,
               ResendSubscriptionUpdates, Shutdown>
      value;

  // Publication updates and subscriber handles are the SFU's state, so a later
  // one merges into the one queued just before it, with nothing in between:
  // the queue grows with the tracks and handles these describe, not with how
  // often the SFU repeats them.
  static bool coalesce(Control& newest, Control& in);
};

namespace {

// A later entry for the same publisher replaces the queued one (in place, so the
// order of the others stays), as within one message.
void merge_publications(SfuPublicationUpdates& into, SfuPublicationUpdates& in) {
  // Replacing a whole entry loses nothing, because on_publications reads a publisher's list as its
  // full set of tracks. With A:{1}, B:{2} queued and A:{1,3} coming in, the result is A:{1,3},
  // B:{2}. An entry with no tracks must be kept too, since it unpublishes all that the publisher
  // had.
  for (auto& p : in.publishers) {
    auto same = std::find_if(into.publishers.begin(), into.publishers.end(),
                             [&](const Publisher& e) { return e.identity == p.identity; });
    if (same != into.publishers.end()) {
      *same = std::move(p);
    } else {
      into.publishers.push_back(std::move(p));
    }
  }
}

// The standard library has no hash for a pair. Equality still compares both halves, so a collision
// costs time but never drops a wrong entry.
struct HandleEntryHash {
  size_t operator()(const std::pair<TrackHandle, DataTrackSid>& e) const {
    return std::hash<TrackHandle>{}(e.first) * 31 + std::hash<DataTrackSid>{}(e.second);
  }
};

// Entries are applied one by one, in order; an entry repeated later has the same
// outcome without its earlier copy, so only the latest copy of each is kept.
void merge_handles(SfuSubscriberHandles& into, SfuSubscriberHandles& in) {
  // Built from copies, before the entries of `in` are moved away below.
  std::unordered_set<std::pair<TrackHandle, DataTrackSid>, HandleEntryHash> later(in.handles.begin(),
                                                                                 in.handles.end());
  // Only exact pairs are dropped. Queued (1,A), (2,B) followed by (1,A) becomes (2,B), (1,A),
  // while (1,A) followed by (2,A) keeps both, as the second moves A to another handle.
  std::erase_if(into.handles, [&](const auto& e) { return later.contains(e); });
  into.handles.insert(into.handles.end(), std::make_move_iterator(in.handles.begin()),
                      std::make_move_iterator(in.handles.end()));
}

}  // namespace

// True means that `in` has been moved into `newest` and must not be queued as well; false means
// that it stays an input of its own and is untouched.
bool Control::coalesce(Control& newest, Control& in) {
  if (auto* q = std::get_if<SfuPublicationUpdates>(&newest.value)) {
    auto* n = std::get_if<SfuPublicationUpdates>(&in.value);
    if (!n) return false;
    merge_publications(*q, *n);
    return true;
  }
  if (auto* q = std::get_if<SfuSubscriberHandles>(&newest.value)) {
    auto* n = std::get_if<SfuSubscriberHandles>(&in.value);
    if (!n) return false;
    merge_handles(*q, *n);
    return true;
  }
  // The other kinds are kept apart: a subscribe request, for one, carries its own reply sender,
  // and each has to be answered.
  return false;
}

}  // namespace remote_detail

using namespace remote_detail;
namespace mpsc = async::mpsc;
namespace inbox = async::inbox;
namespace oneshot = async::oneshot;
namespace watch = async::watch;
namespace broadcast = async::broadcast;

namespace {

struct OutSignalRequest {
  DataTrackSid sid;
  bool subscribe;
};
struct OutTrackPublished {
  std::shared_ptr<RemoteDataTrack> track;
};
struct OutTrackUnpublished {
  DataTrackSid sid;
};
using Output = std::variant<OutSignalRequest, OutTrackPublished, OutTrackUnpublished>;

// Runs in the forwarder task, not in the manager's, so a slow delegate holds up the manager only
// once the output channel is full.
void deliver(RemoteManagerDelegate& delegate, Output out) {
  if (auto* r = std::get_if<OutSignalRequest>(&out)) {
    proto::UpdateDataSubscription update;
    update.updates.push_back(proto::UpdateDataSubscription::Update{r->sid.str(), r->subscribe, std::nullopt});
    proto::SignalRequest req;
    req.message = proto::SignalRequest::Message::UpdateDataSubscription{std::move(update)};
    delegate.on_signal_request(proto::encode(req));
  } else if (auto* p = std::get_if<OutTrackPublished>(&out)) {
    delegate.on_track_published(std::move(p->track));
  } else {
    delegate.on_track_unpublished(std::move(std::get<OutTrackUnpublished>(out).sid));
  }
}

DataTrackSubscribeError disconnected() {
  return DataTrackSubscribeError::of(DataTrackSubscribeError::Kind::Disconnected);
}

// Leaves out the SID and the handle: the caller has already matched the handle, and a differing
// SID is what brought it here.
bool same_track(const DataTrackInfo& a, const DataTrackInfo& b) {
  return a.name == b.name && a.uses_e2ee == b.uses_e2ee && a.schema == b.schema && a.frame_encoding == b.frame_encoding;
}

// Where an active subscription stands once its streams go, between its task and
// the manager. Only the task moves Serving -> Releasing; only the manager moves
// Releasing -> Serving or drops the subscription:
//   Serving   -> Releasing  the task finds no stream left and asks the manager
//                           once to unsubscribe;
//   Releasing -> Serving    the manager, on that request, finds a stream again
//                           (a subscribe was answered meanwhile): kept;
//   Releasing -> dropped    the manager, on that request, finds none: it drops
//                           the subscription, whose closed packet queue ends the
//                           task.
// In both phases the task feeds its pipeline; it watches the streams only while
// Serving and the phase only while Releasing.
enum class SubscriptionPhase : uint8_t { Serving, Releasing };

// The task of one active subscription: feeds its pipeline until the track is
// unpublished or its packet queue closes.
async::awaitable<void> track_task(std::shared_ptr<DataTrackInfo> info, uint64_t id, watch::Receiver<bool> published,
                                  watch::Sender<SubscriptionPhase> phase, mpsc::Receiver<DataTrackPacket> packets,
                                  broadcast::Sender<DataTrackFrame> frames, RemoteTrackPipeline pipeline,
                                  WeakInbox control) {
  ZV_DEBUG(kTarget, "Track task started: name={}", info->name);
  // The task listens to its own phase channel, because the manager holds a copy of the sender and
  // answers a release request through it.
  auto phase_rx = phase.subscribe();
  for (;;) {
    // Reading also marks the value as seen, so the changed() below wakes only for a later change.
    // As the flag is read on every turn before any wait, a change made while a packet was being
    // handled is not missed.
    if (!published.borrow_and_update()) break;
    const SubscriptionPhase now = phase_rx.borrow_and_update();
    if (now == SubscriptionPhase::Serving && frames.receiver_count() == 0) {
      // The phase changes before the request goes out. The other way round, the manager could
      // answer with Serving first and this line would then overwrite the answer, leaving the task
      // in Releasing. The read that follows marks the task's own change as seen, so that only the
      // manager's answer wakes it.
      phase.send(SubscriptionPhase::Releasing);
      (void)phase_rx.borrow_and_update();
      // Sent once per release, since the phase is no longer Serving on the next turn. If the inbox
      // is gone there is nobody to ask, and the flag or the closed queue ends the task.
      if (auto tx = control.upgrade()) (void)tx->send_control(Control{UnsubscribeRequest{info, id}});
      continue;
    }
    // Takes waiting packets without a select, yet goes back to the top after each one, so a full
    // queue cannot delay noticing an unpublish or the loss of the last stream.
    if (auto p = packets.try_recv(); p.ok()) {
      pipeline.handle_packet(std::move(*p));
      continue;
    } else if (p.error() == mpsc::TryRecvError::Disconnected) {
      break;
    }
    // Fixed order: the published flag, then the streams (or the phase), then the next packet.
    std::optional<std::optional<DataTrackPacket>> packet;
    if (now == SubscriptionPhase::Serving) {
      auto r = co_await async::select(published.changed(), frames.closed(), packets.recv());
      // A false result means that the flag's sender is gone, and with it the track's descriptor. A
      // true result only loops back to the top, where the new value is read.
      if (r.index() == 0 && !std::get<0>(r)) break;
      if (r.index() == 2) packet = std::move(std::get<2>(r));
    } else {
      auto r = co_await async::select(published.changed(), phase_rx.changed(), packets.recv());
      if (r.index() == 0 && !std::get<0>(r)) break;
      if (r.index() == 2) packet = std::move(std::get<2>(r));
    }
    // The outer optional is empty when something other than the packet queue woke the task. The
    // inner one is empty when the queue has closed.
    if (packet) {
      if (!*packet) break;  // the manager dropped the subscription
      pipeline.handle_packet(std::move(**packet));
    }
  }
  ZV_DEBUG(kTarget, "Track task ended: name={}", info->name);
}

// Its methods run one after another from run(). While one of them waits for room in the output
// channel no other input is handled, so the tables cannot change under it and references into them
// hold across a co_await.
class RemoteManager {
 public:
  RemoteManager(inbox::Receiver<Control, Bytes> inputs, Inbox input_tx, mpsc::Sender<Output> outputs,
                std::shared_ptr<DecryptionProvider> decryption, async::CancellationToken token,
                std::chrono::steady_clock::duration subscribe_timeout)
      : inputs_(std::move(inputs)),
        input_tx_(std::move(input_tx)),
        outputs_(std::move(outputs)),
        decryption_(std::move(decryption)),
        token_(std::move(token)),
        subscribe_timeout_(subscribe_timeout) {}

  async::awaitable<void> run() {
    ZV_DEBUG(kTarget, "Task started");
    // One input at a time, in the order they were handed in: a packet is routed
    // by the handles that were current when it arrived.
    for (;;) {
      // Looked at before each input, so a cancel takes effect without first working through the
      // backlog.
      if (token_.is_cancelled()) break;
      std::optional<Entry> in;
      if (auto e = inputs_.try_recv(); e.ok()) {
        in = std::move(*e);
      } else {
        // The input comes first: the token has nothing to lose when it does not win.
        auto r = co_await async::select(inputs_.recv(), token_.cancelled());
        if (r.index() == 1) break;
        in = std::move(std::get<0>(r));
        if (!in) break;
      }
      if (auto* packet = std::get_if<Bytes>(&*in)) {
        on_packet(*packet);
        continue;
      }
      auto& c = std::get<Control>(*in);
      // Inputs queued behind this one are not handled as usual; shutdown() drains them.
      if (std::holds_alternative<Shutdown>(c.value)) break;
      co_await handle(std::move(c));
    }
    co_await shutdown();
    ZV_DEBUG(kTarget, "Task ended");
  }

 private:
  struct NoSubscription {};
  // The SFU has been asked but no handle has come yet.
  struct Pending {
    // Taken from the first request. With subscribe(16) and then subscribe(64) before the handle
    // arrives, both streams share a broadcast of 16 frames.
    uint32_t buffer_size;
    std::vector<oneshot::Sender<SubscribeResult>> waiters;
  };
  // Destroying this closes the packet queue, which is how the manager ends a subscription's task
  // without waiting for it.
  struct Active {
    // Must be kept in step with handles_, as unmap_handle uses it to find the entry to remove.
    TrackHandle handle;
    mpsc::Sender<DataTrackPacket> packets;
    // Kept so that later subscribers can attach, and to count the streams that are left.
    broadcast::Sender<DataTrackFrame> frames;
    watch::Sender<SubscriptionPhase> phase;
    uint64_t id;  // tells this subscription's requests from those of an earlier one
    // Joined only in shutdown().
    async::JoinHandle<void> task;
  };
  struct Descriptor {
    // Shared with the application's RemoteDataTrack and with the subscription's task. Setting the
    // SID in it reaches both, and its address identifies the track when a SID has changed.
    std::shared_ptr<DataTrackInfo> info;
    std::shared_ptr<const std::string> identity;
    watch::Sender<bool> published;
    // Shared with the running pipeline, so a new value needs no message to the task.
    std::shared_ptr<PipelineOptions> options;
    std::variant<NoSubscription, Pending, Active> subscription;
  };
  using Table = std::map<DataTrackSid, Descriptor>;
  using Entry = inbox::Receiver<Control, Bytes>::Entry;

  async::awaitable<void> handle(Control c) {
    if (auto* v = std::get_if<SubscribeRequest>(&c.value)) co_return co_await on_subscribe(std::move(*v));
    if (auto* v = std::get_if<UnsubscribeRequest>(&c.value)) co_return co_await on_unsubscribe(std::move(*v));
    if (auto* v = std::get_if<SfuPublicationUpdates>(&c.value)) co_return co_await on_publications(std::move(*v));
    if (auto* v = std::get_if<SfuSubscriberHandles>(&c.value)) co_return on_subscriber_handles(std::move(*v));
    if (auto* v = std::get_if<SetPipelineOptions>(&c.value)) {
      if (auto it = descriptors_.find(v->sid); it != descriptors_.end()) {
        // Relaxed order is enough, because no other data is handed over along with this number.
        it->second.options->max_partial_frames.store(v->max_partial_frames, std::memory_order_relaxed);
      } else {
        ZV_WARN(kTarget, "Unknown track {}, cannot set pipeline options", v->sid.str());
      }
      co_return;
    }
    if (std::holds_alternative<ResendSubscriptionUpdates>(c.value)) {
      std::vector<DataTrackSid> subscribed;
      // Pending subscriptions are asked for again as well as active ones, or a request that got no
      // handle before the reconnect would leave its waiters to time out.
      for (auto& [sid, d] : descriptors_)
        if (!std::holds_alternative<NoSubscription>(d.subscription)) subscribed.push_back(sid);
      for (auto& sid : subscribed) co_await send_request(std::move(sid), true);
    }
  }

  // Only the first subscriber causes a signal request. Later ones either join the waiters or, once
  // the subscription is active, get a receiver at once.
  async::awaitable<void> on_subscribe(SubscribeRequest req) {
    auto it = descriptors_.find(req.sid);
    if (it == descriptors_.end()) {
      (void)req.reply.send(Err(DataTrackSubscribeError::internal("Cannot subscribe to unknown track")));
      co_return;
    }
    auto& sub = it->second.subscription;
    if (auto* a = std::get_if<Active>(&sub)) {
      (void)req.reply.send(a->frames.subscribe());
    } else if (auto* p = std::get_if<Pending>(&sub)) {
      p->waiters.push_back(std::move(req.reply));  // this request's buffer size is not used
    } else {
      std::vector<oneshot::Sender<SubscribeResult>> waiters;
      waiters.push_back(std::move(req.reply));
      // Set before the request is queued, so the next subscribe finds it and does not ask the SFU
      // a second time.
      sub = Pending{req.buffer_size, std::move(waiters)};
      co_await send_request(std::move(req.sid), true);
    }
  }

  async::awaitable<void> on_unsubscribe(UnsubscribeRequest req) {
    // Read from the shared info now rather than when the request was made, so a reassignment in
    // between still leads to the right entry.
    DataTrackSid sid = req.info->sid.get();
    auto it = descriptors_.find(sid);
    if (it == descriptors_.end() || it->second.info != req.info) co_return;  // unpublished meanwhile
    auto* a = std::get_if<Active>(&it->second.subscription);
    // A request from an earlier subscription of the same track must not end the current one, which
    // has a higher id.
    if (!a || a->id != req.subscription) {
      ZV_WARN(kTarget, "Unexpected state");
      co_return;
    }
    if (a->frames.receiver_count() > 0) {
      // A subscribe was answered from this subscription meanwhile: keep it.
      a->phase.send(SubscriptionPhase::Serving);
      co_return;
    }
    // Comes first because `a` points into the variant that the next line overwrites.
    unmap_handle(a->handle, sid);
    it->second.subscription = NoSubscription{};  // the closed packet queue ends the task
    co_await send_request(std::move(sid), false);
  }

  async::awaitable<void> on_publications(SfuPublicationUpdates updates) {
    if (updates.publishers.empty()) co_return;
    // Holds only the publishers named in this message; tracks of others are left as they are.
    std::vector<std::pair<std::string, std::unordered_set<DataTrackSid>>> seen;
    for (auto& publisher : updates.publishers) {
      auto& seen_sids = seen.emplace_back(publisher.identity, std::unordered_set<DataTrackSid>{}).second;
      for (auto& info : publisher.tracks) {
        // Copied out before `info` is moved into publish(), and recorded even when the track is
        // already known, so that the second pass keeps it.
        DataTrackSid sid = info.sid.get();
        seen_sids.insert(sid);
        // A known SID keeps its first info; differences in the new entry are not applied.
        if (descriptors_.contains(sid)) continue;
        // An unknown SID on a handle this publisher already uses may be an existing track under a
        // new name.
        auto old = std::find_if(descriptors_.begin(), descriptors_.end(), [&](const auto& e) {
          return *e.second.identity == publisher.identity && e.second.info->handle == info.handle;
        });
        if (old != descriptors_.end()) {
          if (same_track(*old->second.info, info)) {
            co_await reassign(old, std::move(sid));
            continue;
          }
          // The old track stays in the table for now. The second pass removes it unless the list
          // still names its SID, so the delegate hears of the new track before the old one goes.
          ZV_WARN(kTarget, "Info mismatch for {}, treating as new publication", old->first.str());
        }
        co_await publish(publisher.identity, std::move(info));
      }
    }
    // Removal comes after all additions and reassignments, so a track that merely changed its SID
    // is no longer under the old one and is not taken for gone. If a publisher had 1, 2, 3 and now
    // lists 2 and 4, with 4 on a new handle, 4 is published first, then 1 and 3 are unpublished.
    for (auto& [identity, sids] : seen) {
      // Collected first, because unpublish() erases from the map that this loop walks.
      std::vector<DataTrackSid> gone;
      for (auto& [sid, d] : descriptors_)
        if (*d.identity == identity && !sids.contains(sid)) gone.push_back(sid);
      for (auto& sid : gone) co_await unpublish(std::move(sid));
    }
  }

  async::awaitable<void> reassign(Table::iterator old, DataTrackSid sid) {
    ZV_DEBUG(kTarget, "SID reassigned: {} -> {}", old->first.str(), sid.str());
    // Taking the node out changes the key without touching the descriptor, so the subscription,
    // its task and its streams carry on. The caller has checked that the new SID is not in the
    // table, so the insert below cannot collide.
    auto node = descriptors_.extract(old);
    const DataTrackSid old_sid = node.key();
    Descriptor& d = node.mapped();
    d.info->sid.set(sid);
    const bool subscribed = !std::holds_alternative<NoSubscription>(d.subscription);
    if (auto* a = std::get_if<Active>(&d.subscription)) {
      // Changed only while the entry still names this track, as the handle may have gone to
      // another one since.
      if (auto h = handles_.find(a->handle); h != handles_.end() && h->second == old_sid) h->second = sid;
    }
    node.key() = sid;
    descriptors_.insert(std::move(node));
    // The subscription is asked for again under the new SID. For a pending one, this lets the
    // SFU's handle arrive under a SID that the table knows.
    if (subscribed) co_await send_request(std::move(sid), true);
  }

  async::awaitable<void> publish(const std::string& identity, DataTrackInfo info_value) {
    auto info = std::make_shared<DataTrackInfo>(std::move(info_value));
    auto shared_identity = std::make_shared<const std::string>(identity);
    auto [published_tx, published_rx] = watch::channel<bool>(true);
    // Gets a weak sender, so a track the application holds on to does not keep the inbox open.
    auto track = std::make_shared<RemoteDataTrack>(info, shared_identity, std::move(published_rx),
                                                   input_tx_.downgrade(), subscribe_timeout_);
    // The entry is in place before the track is announced, so a subscribe made from the delegate's
    // callback finds it.
    descriptors_.emplace(info->sid.get(), Descriptor{info, std::move(shared_identity), std::move(published_tx),
                                                     std::make_shared<PipelineOptions>(), NoSubscription{}});
    Output out{OutTrackPublished{std::move(track)}};
    co_await actor::send_output(outputs_, std::move(out), token_);
  }

  // Removes the track: its flag goes false, its subscription ends and waiting
  // subscribers fail with Disconnected.
  async::awaitable<void> unpublish(DataTrackSid sid) {
    auto node = descriptors_.extract(sid);
    if (node.empty()) co_return;
    Descriptor& d = node.mapped();
    // Done while the descriptor still exists, or later packets would be routed to a SID that has
    // no entry.
    if (auto* a = std::get_if<Active>(&d.subscription)) unmap_handle(a->handle, sid);
    d.published.send(false);
    // Destroys the descriptor before the wait below. The packet queue closes and unanswered reply
    // senders go, so waiting subscribers fail at once even when the output channel is full.
    node = {};
    Output out{OutTrackUnpublished{std::move(sid)}};
    co_await actor::send_output(outputs_, std::move(out), token_);
  }

  void on_subscriber_handles(SfuSubscriberHandles update) {
    for (auto& [handle, sid] : update.handles) {
      auto it = descriptors_.find(sid);
      if (it == descriptors_.end()) {
        ZV_WARN(kTarget, "Unknown track: {}", sid.str());
        continue;
      }
      Descriptor& d = it->second;
      if (auto* a = std::get_if<Active>(&d.subscription)) {
        // The old handle is released before the new one is stored, so a track never has two
        // entries in handles_.
        unmap_handle(a->handle, sid);
        a->handle = handle;
        // Overwrites, since the handle may still be listed for a track whose own entry comes later
        // in the same update.
        handles_.insert_or_assign(handle, sid);
      } else if (auto* p = std::get_if<Pending>(&d.subscription)) {
        activate(d, std::move(*p), handle);
        handles_.insert_or_assign(handle, sid);
      } else {
        ZV_WARN(kTarget, "No subscription for {}", sid.str());
      }
    }
  }

  // Takes `pending` by value because the final assignment to d.subscription destroys the variant's
  // copy.
  void activate(Descriptor& d, Pending pending, TrackHandle handle) {
    auto [packets_tx, packets_rx] = mpsc::channel<DataTrackPacket>(RemoteDataTrackManager::kPacketQueueCapacity);
    // The size is at least 1, as subscribe() raises zero. The receiver that comes with the channel
    // would count as a stream, so it is dropped before the task starts. If all waiters have given
    // up, the task finds no stream on its first turn and asks to unsubscribe.
    auto [frames_tx, first_rx] = broadcast::channel<DataTrackFrame>(pending.buffer_size);
    // The subscribers get their receivers before the task exists, so it cannot
    // see a subscription without streams in between.
    for (auto& w : pending.waiters) (void)w.send(frames_tx.subscribe());  // one that has gone is skipped
    { auto drop = std::move(first_rx); }
    auto [phase_tx, phase_rx] = watch::channel<SubscriptionPhase>(SubscriptionPhase::Serving);
    { auto drop = std::move(phase_rx); }
    RemoteTrackPipeline pipeline(d.info->uses_e2ee ? decryption_ : nullptr, *d.identity, d.options, frames_tx);
    // Ids start at 1 and are not reused, even across tracks.
    const uint64_t id = ++subscription_counter_;
    auto task = async::spawn(track_task(d.info, id, d.published.subscribe(), phase_tx, std::move(packets_rx),
                                        frames_tx, std::move(pipeline), input_tx_.downgrade()));
    // Stored after the task has started, which is fine even if the task asks to unsubscribe at
    // once: the request waits in the inbox until this input is finished.
    d.subscription =
        Active{handle, std::move(packets_tx), std::move(frames_tx), std::move(phase_tx), id, std::move(task)};
  }

  // Handles can trade places between tracks: an entry is removed only while it
  // still names the track being changed.
  void unmap_handle(TrackHandle handle, const DataTrackSid& sid) {
    // Say A has handle 1 and B has 2, and an update gives 2 to A and then 1 to B. A's step removes
    // 1 and overwrites 2 with A; B's step then finds A under 2, leaves it alone and adds 1.
    // Without the check on the SID, B's step would erase A's new entry.
    if (auto it = handles_.find(handle); it != handles_.end() && it->second == sid) handles_.erase(it);
  }

  void on_packet(const Bytes& bytes) {
    auto packet = deserialize(bytes);
    if (!packet.ok()) {
      ZV_ERROR(kTarget, "Failed to deserialize packet: {}", packet.error().display());
      return;
    }
    auto h = handles_.find(packet->handle);
    if (h == handles_.end()) {
      ZV_WARN(kTarget, "Unknown subscriber handle {}", packet->handle.value());
      return;
    }
    auto it = descriptors_.find(h->second);
    if (it == descriptors_.end()) {
      ZV_WARN(kTarget, "Missing descriptor for track {}", h->second.str());
      return;
    }
    auto* a = std::get_if<Active>(&it->second.subscription);
    if (!a) {
      ZV_WARN(kTarget, "Received packet for track {} without subscription", h->second.str());
      return;
    }
    // Never waits: with 16 packets queued the next one is dropped, so one slow pipeline does not
    // hold up the other tracks.
    if (auto sent = a->packets.try_send(std::move(*packet)); !sent.ok())
      ZV_DEBUG(kTarget, "Cannot send packet to track pipeline: {}", sent.error().display());
  }

  async::awaitable<void> send_request(DataTrackSid sid, bool subscribe) {
    Output out{OutSignalRequest{std::move(sid), subscribe}};
    co_await actor::send_output(outputs_, std::move(out), token_);
  }

  async::awaitable<void> shutdown() {
    // Nothing is taken in from here on; senders fail at once.
    inputs_.close();
    handles_.clear();
    // The table is moved out, so the loops below work on a local one and the member is left empty.
    auto table = std::exchange(descriptors_, {});
    // All flags go down before the first join, so the tasks wind down side by side rather than one
    // after another.
    for (auto& [sid, d] : table) d.published.send(false);
    for (auto& [sid, d] : table) {
      if (auto* a = std::get_if<Active>(&d.subscription)) {
        // The join handle is moved out first, because the next line destroys the Active that holds
        // it. That line also closes the packet queue, so the task being joined has two reasons to
        // end.
        auto task = std::move(a->task);
        d.subscription = NoSubscription{};
        (void)co_await task.join();
      } else if (auto* p = std::get_if<Pending>(&d.subscription)) {
        for (auto& w : p->waiters) (void)w.send(Err(disconnected()));
      }
    }
    // Requests still queued get the answer of a manager that is gone.
    while (auto e = inputs_.try_recv()) {
      auto* c = std::get_if<Control>(&*e);
      // Packets still queued are thrown away.
      if (!c) continue;
      if (auto* s = std::get_if<SubscribeRequest>(&c->value)) (void)s->reply.send(Err(disconnected()));
    }
  }

  inbox::Receiver<Control, Bytes> inputs_;
  Inbox input_tx_;  // keeps the inbox open for the manager's lifetime
  mpsc::Sender<Output> outputs_;
  // May be null; tracks without encryption are given null in any case.
  std::shared_ptr<DecryptionProvider> decryption_;
  async::CancellationToken token_;
  std::chrono::steady_clock::duration subscribe_timeout_;
  // The key equals the SID in the descriptor's info; reassign() changes both together.
  Table descriptors_;
  // Holds entries for active subscriptions only. Each change to a subscription's handle, and each
  // end of one, must update it.
  std::unordered_map<TrackHandle, DataTrackSid> handles_;
  uint64_t subscription_counter_ = 0;
};

async::awaitable<Result<std::shared_ptr<DataTrackStream>, DataTrackSubscribeError>> await_subscription(
    oneshot::Receiver<SubscribeResult> reply, std::chrono::steady_clock::duration limit) {
  auto r = co_await async::timeout(reply.recv(), limit);
  // Only this caller gives up. The subscription stays pending in the manager, and a handle that
  // arrives later still activates it for the waiters that remain.
  if (!r.ok()) co_return Err(DataTrackSubscribeError::of(DataTrackSubscribeError::Kind::Timeout));
  // The reply sender was destroyed without an answer, as happens when the track is unpublished
  // while pending.
  if (!r->ok()) co_return Err(disconnected());
  // One step unwraps the timeout's result, the other the channel's; what is left is the manager's
  // own answer.
  auto& result = **r;
  if (!result.ok()) co_return Err(std::move(result).error());
  co_return std::make_shared<DataTrackStream>(std::move(*result));
}

Result<SfuPublicationUpdates, HandleSignalResponseError> publications(
    const std::vector<proto::ParticipantInfo>& participants, const std::string* local_identity) {
  SfuPublicationUpdates out;
  for (const auto& p : participants) {
    // The local participant's own tracks are not remote ones. A null identity turns the filter
    // off.
    if (local_identity && p.identity == *local_identity) continue;
    Publisher publisher{p.identity, {}};
    for (const auto& t : p.data_tracks) {
      auto info = track_info_from_proto(t);
      // One bad track rejects the whole message. Leaving it out instead would make the manager
      // take it for unpublished.
      if (!info.ok()) return Err(HandleSignalResponseError::internal(info.error().display()));
      publisher.tracks.push_back(std::move(*info));
    }
    auto same = std::find_if(out.publishers.begin(), out.publishers.end(),
                             [&](const Publisher& e) { return e.identity == p.identity; });
    if (same != out.publishers.end()) {
      *same = std::move(publisher);  // a later entry for the same identity replaces the earlier one
    } else {
      out.publishers.push_back(std::move(publisher));
    }
  }
  return out;
}

}  // namespace

// ---- RemoteDataTrack

RemoteDataTrack::RemoteDataTrack(std::shared_ptr<DataTrackInfo> info,
                                 std::shared_ptr<const std::string> publisher_identity, watch::Receiver<bool> published,
                                 WeakInbox input,
                                 std::chrono::steady_clock::duration subscribe_timeout)
    : info_(std::move(info)),
      publisher_identity_(std::move(publisher_identity)),
      published_(std::move(published)),
      input_(std::move(input)),
      subscribe_timeout_(subscribe_timeout) {}

RemoteDataTrack::~RemoteDataTrack() = default;

async::awaitable<void> RemoteDataTrack::wait_for_unpublish() {
  // Waits on a copy, so that several waits at once do not share what each has seen, and published_
  // stays as it is.
  auto rx = published_;
  (void)co_await rx.wait_for([](bool published) { return !published; });
}

// Not a coroutine itself: the request is queued during the call, and the returned awaitable only
// waits for the answer. It holds the reply receiver and the limit by value, so it does not depend
// on this track staying alive.
async::awaitable<Result<std::shared_ptr<DataTrackStream>, DataTrackSubscribeError>> RemoteDataTrack::subscribe(
    uint32_t buffer_size) {
  if (buffer_size == 0) {
    ZV_WARN(kOptionsTarget, "Zero is not a valid buffer size, using one");
    buffer_size = 1;
  }
  auto [tx, rx] = oneshot::channel<SubscribeResult>();
  auto input = input_.upgrade();
  if (!input || !input->send_control(Control{SubscribeRequest{info_->sid.get(), buffer_size, std::move(tx)}}).ok())
    return [](DataTrackSubscribeError e)
               -> async::awaitable<Result<std::shared_ptr<DataTrackStream>, DataTrackSubscribeError>> {
      // The error comes in as a parameter, which the coroutine frame keeps. A capture would belong
      // to the temporary lambda, which is gone before the coroutine has to finish.
      co_return Err(std::move(e));
    }(disconnected());
  return await_subscription(std::move(rx), subscribe_timeout_);
}

void RemoteDataTrack::set_pipeline_options(uint32_t max_partial_frames) {
  if (max_partial_frames == 0) {
    ZV_WARN(kOptionsTarget, "Zero is not a valid value for max_partial_frames, using one");
    max_partial_frames = 1;
  }
  // Does nothing once the manager is gone.
  if (auto input = input_.upgrade())
    (void)input->send_control(Control{SetPipelineOptions{info_->sid.get(), max_partial_frames}});
}

// ---- RemoteDataTrackManager

RemoteDataTrackManager::RemoteDataTrackManager(std::shared_ptr<RemoteManagerDelegate> delegate,
                                               std::shared_ptr<DecryptionProvider> decryption,
                                               RemoteManagerOptions options) {
  auto [in_tx, in_rx] = inbox::channel<Control, Bytes>(kChannelCapacity);
  auto [out_tx, out_rx] = mpsc::channel<Output>(kChannelCapacity);
  input_ = in_tx;
  auto manager = std::make_shared<RemoteManager>(std::move(in_rx), in_tx, std::move(out_tx), std::move(decryption),
                                                 token_, options.subscribe_timeout);
  auto& rt = async::core_runtime();
  async::spawn(rt, actor::shutdown_watcher(token_.child_token(), in_tx.downgrade(), Control{Shutdown{}}));
  async::spawn(
      rt, actor::forward_outputs(
              std::move(out_rx), [delegate = std::move(delegate)](Output out) { deliver(*delegate, std::move(out)); },
              token_.child_token(), kTarget));
  // The callable holds the shared pointer, as run() works on members of the manager and must not
  // outlive it.
  async::spawn(rt, [manager]() { return manager->run(); });
}

// Does not wait for the task, which may still be closing down after this returns; calls to the
// delegate can overlap with that for a moment.
RemoteDataTrackManager::~RemoteDataTrackManager() {
  (void)input_.send_control(Control{Shutdown{}});
  token_.cancel();
}

Status<HandleSignalResponseError> RemoteDataTrackManager::handle_sfu_join_response(const Bytes& res) {
  auto response = decode_signal_response(res);
  if (!response.ok()) return Err(std::move(response).error());
  auto* join = std::get_if<proto::SignalResponse::Message::Join>(&response->message);
  if (!join) return Err(HandleSignalResponseError::unsupported_type());
  // No identity to filter by: the join response lists the other participants separately.
  auto updates = publications(join->value.other_participants, nullptr);
  if (!updates.ok()) return Err(std::move(updates).error());
  (void)input_.send_control(Control{std::move(*updates)});
  return Unit{};
}

Status<HandleSignalResponseError> RemoteDataTrackManager::handle_sfu_participant_update(
    const Bytes& res, const std::string& local_participant_identity) {
  auto response = decode_signal_response(res);
  if (!response.ok()) return Err(std::move(response).error());
  auto* update = std::get_if<proto::SignalResponse::Message::Update>(&response->message);
  if (!update) return Err(HandleSignalResponseError::unsupported_type());
  auto updates = publications(update->value.participants, &local_participant_identity);
  if (!updates.ok()) return Err(std::move(updates).error());
  (void)input_.send_control(Control{std::move(*updates)});
  return Unit{};
}

Status<HandleSignalResponseError> RemoteDataTrackManager::handle_subscriber_handles(const Bytes& res) {
  auto response = decode_signal_response(res);
  if (!response.ok()) return Err(std::move(response).error());
  auto* msg = std::get_if<proto::SignalResponse::Message::DataTrackSubscriberHandles>(&response->message);
  if (!msg) return Err(HandleSignalResponseError::unsupported_type());
  // Every entry is converted before anything is queued, so an invalid handle or SID leaves the
  // manager's state unchanged.
  SfuSubscriberHandles handles;
  for (const auto& [value, track] : msg->value.sub_handles) {
    auto handle = TrackHandle::try_from_u32(value);
    if (!handle.ok()) return Err(HandleSignalResponseError::internal(handle.error().display()));
    auto sid = DataTrackSid::try_from(track.track_sid);
    if (!sid.ok()) return Err(HandleSignalResponseError::internal(sid.error().display()));
    handles.handles.emplace_back(*handle, std::move(*sid));
  }
  (void)input_.send_control(Control{std::move(handles)});
  return Unit{};
}

void RemoteDataTrackManager::handle_packet_received(Bytes packet) { (void)input_.try_send(std::move(packet)); }

void RemoteDataTrackManager::resend_subscription_updates() {
  (void)input_.send_control(Control{ResendSubscriptionUpdates{}});
}

}  // namespace zv::datatrack
