#include "datatrack/local/manager.h"

#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/select.h"
#include "async/task.h"
#include "base/log.h"
#include "datatrack/actor.h"
#include "datatrack/packetizer.h"
#include "datatrack/track_proto.h"
#include "protocol/messages.h"

namespace zv::datatrack {

namespace {
constexpr const char* kTarget = "zorvane_datatrack::local::manager";
}

namespace local_detail {

using TrackResult = Result<std::shared_ptr<LocalDataTrack>, PublishError>;
using InfoResult = Result<DataTrackInfo, PublishError>;

// If the reply sender is destroyed unsent, the waiting publish call reports Disconnected.
struct PublishRequest {
  PublishOptions options;
  async::oneshot::Sender<TrackResult> reply;
};
// Sent by publish_watcher when the caller stopped waiting before the SFU's result came.
struct PublishCancelled {
  TrackHandle handle;
};
struct QueryPublished {
  async::oneshot::Sender<std::vector<std::shared_ptr<DataTrackInfo>>> reply;
};
// Sent by a track task as its last act, whatever ended the task.
struct UnpublishRequest {
  TrackHandle handle;
};
// Carries confirmations and rejections alike: a RequestResponse that refuses a publication arrives
// here as an error result.
struct SfuPublishResponse {
  TrackHandle handle;
  InfoResult result;
};
struct RepublishTracks {};
// Ends the loop in run() and so never reaches handle().
struct Shutdown {};

// Bounded inputs: a sender may be refused, or wait, for lack of room.
struct Input {
  std::variant<PublishRequest, PublishCancelled, QueryPublished, UnpublishRequest> value;
};

// The SFU's answers, a republish and the shutdown are never refused for room:
// losing one would leave a publication pending at the SFU for ever (a ghost) or
// a track republishing for good.
struct Control {
  std::variant<SfuPublishResponse, RepublishTracks, Shutdown> value;

  // A republish or a shutdown right after another one adds nothing.
  static bool coalesce(Control& newest, Control& in) {
    return newest.value.index() == in.value.index() && !std::holds_alternative<SfuPublishResponse>(in.value);
  }
};

// What the forwarder turns into delegate calls.
struct OutPublishRequest {
  TrackHandle handle;
  PublishOptions options;
  // On a first publish this says whether a provider exists; on a republish it repeats uses_e2ee
  // from the confirmed info.
  bool encryption;
};
struct OutUnpublishRequest {
  TrackHandle handle;
};
// The packets of one frame stay together as one output, so packets of another track cannot land
// between them.
struct PacketsAvailable {
  std::vector<Bytes> packets;
};
using Output = std::variant<OutPublishRequest, OutUnpublishRequest, PacketsAvailable>;

}  // namespace local_detail

using namespace local_detail;
namespace mpsc = async::mpsc;
namespace inbox = async::inbox;
namespace oneshot = async::oneshot;
namespace watch = async::watch;

namespace {

// Optional parts appear only when set, and {:?} quotes and escapes the names so that odd
// characters stay readable in the log.
std::string describe(const PublishOptions& o) {
  std::string s = fmt::format("name={:?}", o.name);
  if (o.schema) s += fmt::format(", schema={:?}", o.schema->name);
  if (o.frame_encoding) s += fmt::format(", frame_encoding={}", static_cast<int>(o.frame_encoding->kind));
  return s;
}

// "Input event: {}": the case name, then its content in parentheses.
template <class In>
std::string describe(const In& in) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, PublishRequest>) return "PublishRequest(" + describe(v.options) + ")";
        if constexpr (std::is_same_v<V, PublishCancelled>) return fmt::format("PublishCancelled({})", v.handle.value());
        if constexpr (std::is_same_v<V, QueryPublished>) return "QueryPublished(reply)";
        if constexpr (std::is_same_v<V, UnpublishRequest>) return fmt::format("UnpublishRequest({})", v.handle.value());
        if constexpr (std::is_same_v<V, SfuPublishResponse>) {
          if (v.result.ok())
            return fmt::format("SfuPublishResponse({}, Ok(sid={}))", v.handle.value(), v.result->sid.get().str());
          return fmt::format("SfuPublishResponse({}, Err({}))", v.handle.value(), v.result.error().display());
        }
        if constexpr (std::is_same_v<V, RepublishTracks>) return "RepublishTracks";
        if constexpr (std::is_same_v<V, Shutdown>) return "Shutdown";
      },
      in.value);
}

// Sets `to` unless the state is already Unpublished (which is final).
void set_unless_unpublished(watch::Sender<PublishState>& state, PublishState to) {
  // The test and the write happen inside one send_modify call, so an unpublish from another thread
  // cannot slip in between and be overwritten.
  state.send_modify([to](PublishState& s) {
    if (s != PublishState::Unpublished) s = to;
  });
}

void set_unpublished(watch::Sender<PublishState>& state) {
  state.send_modify([](PublishState& s) { s = PublishState::Unpublished; });
}

// Frames from this size on are handed to the forwarder with a wake of its own
// (see track_task); smaller ones are delivered on the track task's worker once
// it yields, in one batch with the frames packetized before it yields.
constexpr size_t kForkedFrameBytes = 64 * 1024;

// The task of one active track: packetizes its frames until it is unpublished,
// then asks the manager to unpublish its handle.
async::awaitable<void> track_task(std::shared_ptr<DataTrackInfo> info, watch::Receiver<PublishState> state,
                                  mpsc::Receiver<SealedFrame> frames, Packetizer packetizer, Inbox input) {
  const std::string sid = info->sid.get().str();
  ZV_DEBUG(kTarget, "Track task started: sid={}", sid);
  auto handle_frame = [&](SealedFrame frame) {
    // Frames that arrive while republishing are dropped.
    if (state.borrow() != PublishState::Published) return;
    if (frame.payload.size() < kForkedFrameBytes) {
      packetizer.process_sealed(std::move(frame));
      return;
    }
    // A large frame's packets wake the forwarder on another worker, so that it
    // delivers them while this task packetizes the next frame.
    const async::ForkWakes fork;
    packetizer.process_sealed(std::move(frame));
  };
  bool frames_open = true;
  for (;;) {
    if (state.borrow_and_update() == PublishState::Unpublished) break;
    if (frames_open) {
      if (auto f = frames.try_recv(); f.ok()) {
        handle_frame(std::move(*f));
        continue;
      }
      // The frame branch comes first: the state is read again on every turn, and
      // a state change has nothing to lose when it does not win.
      auto r = co_await async::select(frames.recv(), state.changed());
      if (r.index() == 0) {
        auto& f = std::get<0>(r);
        if (f) {
          handle_frame(std::move(*f));
        } else {
          frames_open = false;  // only the state can end the task now
        }
      } else if (!std::get<1>(r)) {
        break;  // every holder of the state is gone
      }
    } else if (!co_await state.changed()) {
      break;
    }
  }
  Input unpublish{UnpublishRequest{info->handle}};
  (void)co_await input.send(std::move(unpublish));
  ZV_DEBUG(kTarget, "Track task ended: sid={}", info->sid.get().str());
}

// Turns one output into its delegate call.
void deliver(LocalManagerDelegate& delegate, Output out) {
  std::visit(
      [&](auto&& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, PacketsAvailable>) {
          delegate.on_packets_available(std::move(o.packets));
        } else {
          proto::SignalRequest req;
          if constexpr (std::is_same_v<O, OutPublishRequest>) {
            proto::PublishDataTrackRequest p;
            p.pub_handle = o.handle.value();
            p.name = std::move(o.options.name);
            p.encryption = o.encryption ? proto::Encryption_Type::Gcm : proto::Encryption_Type::None;
            // Encoding and schema are set only when the publisher gave them, so the SFU can tell
            // absent from present.
            if (o.options.frame_encoding) p.frame_encoding = frame_encoding_to_proto(*o.options.frame_encoding);
            if (o.options.schema) p.schema = schema_to_proto(*o.options.schema);
            req.message = proto::SignalRequest::Message::PublishDataTrackRequest{std::move(p)};
          } else {
            req.message = proto::SignalRequest::Message::UnpublishDataTrackRequest{
                proto::UnpublishDataTrackRequest{o.handle.value()}};
          }
          delegate.on_signal_request(proto::encode(req));
        }
      },
      std::move(out));
}

// Waits for the SFU's result of one publication and hands it to the caller; when
// the caller has gone first, tells the manager the publication is cancelled.
async::awaitable<void> publish_watcher(TrackHandle handle, oneshot::Sender<TrackResult> reply,
                                       inbox::WeakSender<Control, Input> input, oneshot::Receiver<TrackResult> sfu) {
  auto r = co_await async::select(sfu.recv(), reply.closed());
  if (r.index() == 0) {
    auto& result = std::get<0>(r);
    if (result.ok()) (void)reply.send(std::move(*result));  // a track nobody takes is released: unpublished
    co_return;
  }
  if (auto tx = input.upgrade()) (void)tx->try_send(Input{PublishCancelled{handle}});
}

class LocalManager {
 public:
  LocalManager(inbox::Receiver<Control, Input> inputs, Inbox input_tx, mpsc::Sender<Output> outputs,
               std::shared_ptr<EncryptionProvider> encryption, async::CancellationToken token)
      : inputs_(std::move(inputs)),
        input_tx_(std::move(input_tx)),
        outputs_(std::move(outputs)),
        encryption_(std::move(encryption)),
        token_(std::move(token)) {}

  async::awaitable<void> run() {
    ZV_DEBUG(kTarget, "Task started");
    // One input at a time, in the order they were handed in, whatever their kind.
    for (;;) {
      if (token_.is_cancelled()) break;
      std::optional<Entry> in;
      if (auto i = inputs_.try_recv(); i.ok()) {
        in = std::move(*i);
      } else {
        // The input comes first: the token has nothing to lose when it does not win.
        auto r = co_await async::select(inputs_.recv(), token_.cancelled());
        if (r.index() == 1) break;
        in = std::move(std::get<0>(r));
        if (!in) break;
      }
      if (auto* i = std::get_if<Input>(&*in)) {
        ZV_DEBUG(kTarget, "Input event: {}", describe(*i));
        co_await handle(std::move(*i));
        continue;
      }
      auto& c = std::get<Control>(*in);
      ZV_DEBUG(kTarget, "Input event: {}", describe(c));
      if (std::holds_alternative<Shutdown>(c.value)) break;
      co_await handle(std::move(c));
    }
    co_await shutdown();
    ZV_DEBUG(kTarget, "Task ended");
  }

 private:
  struct Pending {
    oneshot::Sender<TrackResult> result;
  };
  struct Active {
    std::shared_ptr<DataTrackInfo> info;
    watch::Sender<PublishState> state;
    async::JoinHandle<void> task;
  };
  using Descriptor = std::variant<Pending, Active>;
  using Entry = inbox::Receiver<Control, Input>::Entry;

  async::awaitable<void> handle(Input in) {
    if (auto* v = std::get_if<PublishRequest>(&in.value)) co_return co_await on_publish(std::move(*v));
    if (auto* v = std::get_if<PublishCancelled>(&in.value)) {
      if (descriptors_.erase(v->handle) == 0) ZV_WARN(kTarget, "No descriptor for {}", v->handle.value());
      co_return;
    }
    if (auto* v = std::get_if<QueryPublished>(&in.value)) {
      std::vector<std::shared_ptr<DataTrackInfo>> infos;
      for (auto& [h, d] : descriptors_)
        if (auto* a = std::get_if<Active>(&d)) infos.push_back(a->info);
      (void)v->reply.send(std::move(infos));
      co_return;
    }
    if (auto* v = std::get_if<UnpublishRequest>(&in.value)) {
      if (auto it = descriptors_.find(v->handle); it != descriptors_.end()) {
        if (auto* a = std::get_if<Active>(&it->second)) set_unpublished(a->state);
        descriptors_.erase(it);
      }
      Output out{OutUnpublishRequest{v->handle}};
      co_await send_output(std::move(out));
      co_return;
    }
  }

  async::awaitable<void> handle(Control c) {
    if (auto* v = std::get_if<SfuPublishResponse>(&c.value)) co_return co_await on_sfu_response(std::move(*v));
    if (std::holds_alternative<RepublishTracks>(c.value)) co_return co_await on_republish();
  }

  async::awaitable<void> on_publish(PublishRequest req) {
    // Checked before a handle is taken, so a request with an invalid schema uses up none of the
    // 65535 handles.
    if (auto valid = validate_schema_encoding(req.options.frame_encoding, req.options.schema); !valid.ok()) {
      (void)req.reply.send(Err(PublishError::invalid_schema(valid.error())));
      co_return;
    }
    auto handle = allocate_handle(handle_counter_);
    if (!handle) {
      (void)req.reply.send(Err(PublishError::of(PublishError::Kind::LimitReached)));
      co_return;
    }
    // A second one-shot sits between manager and caller so that the watcher can wait for the SFU's
    // result and the caller's departure together.
    auto [sfu_tx, sfu_rx] = oneshot::channel<TrackResult>();
    descriptors_.insert_or_assign(*handle, Descriptor{Pending{std::move(sfu_tx)}});
    async::spawn(publish_watcher(*handle, std::move(req.reply), input_tx_.downgrade(), std::move(sfu_rx)));
    // The options are moved only here, after the validation that reads them.
    Output out{OutPublishRequest{*handle, std::move(req.options), encryption_ != nullptr}};
    co_await send_output(std::move(out));
  }

  async::awaitable<void> on_sfu_response(SfuPublishResponse res) {
    auto it = descriptors_.find(res.handle);
    if (it == descriptors_.end()) {
      // The SFU published a track that nobody waits for any more.
      Output out{OutUnpublishRequest{res.handle}};
      co_await send_output(std::move(out));
      co_return;
    }
    // The entry is taken out of the table. A Pending one is replaced by activate() or stays
    // removed; an Active one is put back at the end.
    Descriptor desc = std::move(it->second);
    descriptors_.erase(it);
    if (auto* p = std::get_if<Pending>(&desc)) {
      // Happens when this answer overtakes the watcher's PublishCancelled. Only a successful
      // answer needs an unpublish, as a rejected track does not exist at the SFU.
      if (p->result.is_closed()) {
        // The waiter has gone: no ghost track at the SFU.
        if (res.result.ok()) {
          Output out{OutUnpublishRequest{res.handle}};
          co_await send_output(std::move(out));
        }
        co_return;
      }
      if (!res.result.ok()) {
        (void)p->result.send(Err(std::move(res.result).error()));
        co_return;
      }
      (void)p->result.send(activate(std::move(*res.result)));
      co_return;
    }
    auto& active = std::get<Active>(desc);
    // Only a track marked by on_republish expects another answer; in any other state the answer is
    // logged and changes nothing.
    if (active.state.borrow() == PublishState::Republishing) {
      if (res.result.ok()) {
        ZV_DEBUG(kTarget, "Track {} republished", res.handle.value());
        // The info object is shared, so LocalDataTrack::info() and the sync-state query see the
        // new SID at once.
        active.info->sid.set(res.result->sid.get());
        // The host may have unpublished the track since the check above, and that must win over
        // the confirmation.
        set_unless_unpublished(active.state, PublishState::Published);
      } else {
        ZV_WARN(kTarget, "Republish failed for track {}", res.handle.value());
        // The track ends; its task's unpublish request removes the entry.
        set_unpublished(active.state);
      }
    } else {
      ZV_WARN(kTarget, "Track {} already active", res.handle.value());
    }
    // The task of a track that just failed to republish still runs, so its entry must stay until
    // its UnpublishRequest arrives.
    descriptors_.insert_or_assign(res.handle, std::move(desc));
  }

  async::awaitable<void> on_republish() {
    // Empties the table first; only Active entries are put back, which removes every Pending one.
    auto table = std::exchange(descriptors_, {});
    for (auto& [handle, desc] : table) {
      if (auto* p = std::get_if<Pending>(&desc)) {
        (void)p->result.send(Err(PublishError::of(PublishError::Kind::Disconnected)));
        continue;
      }
      auto& a = std::get<Active>(desc);
      // Set inside the callback, so the decision to send rests on the same state value that was
      // changed. A track already Unpublished is not announced again, but keeps its entry until its
      // task reports.
      bool republishing = false;
      a.state.send_modify([&](PublishState& s) {
        if (s == PublishState::Unpublished) return;
        s = PublishState::Republishing;
        republishing = true;
      });
      if (republishing) {
        // The options are rebuilt from the confirmed info, and the handle stays the same, so
        // packets keep the handle the packetizer was built with.
        PublishOptions options{a.info->name, a.info->schema, a.info->frame_encoding};
        Output out{OutPublishRequest{handle, std::move(options), a.info->uses_e2ee}};
        co_await send_output(std::move(out));
      }
      descriptors_.insert_or_assign(handle, std::move(desc));
    }
  }

  TrackResult activate(DataTrackInfo info_value) {
    auto info = std::make_shared<DataTrackInfo>(std::move(info_value));
    // The track encrypts its frames as they are pushed; the packetizer gets them sealed.
    auto encryption = info->uses_e2ee ? encryption_ : nullptr;
    auto [frames_tx, frames_rx] = mpsc::channel<SealedFrame>(LocalDataTrackManager::kFrameQueueCapacity);
    auto [state_tx, state_rx] = watch::channel<PublishState>(PublishState::Published);
    Packetizer packetizer(info->handle, nullptr,
                          [out = outputs_](std::vector<Bytes> packets) mutable -> Status<std::string> {
                            auto sent = out.try_send(Output{PacketsAvailable{std::move(packets)}});
                            if (!sent.ok()) return Err(std::string(sent.error().display()));
                            return Unit{};
                          });
    auto task = async::spawn(track_task(info, std::move(state_rx), std::move(frames_rx), std::move(packetizer), input_tx_));
    auto track = std::make_shared<LocalDataTrack>(info, std::move(frames_tx), state_tx, std::move(encryption));
    descriptors_.insert_or_assign(info->handle, Descriptor{Active{info, std::move(state_tx), std::move(task)}});
    return track;
  }

  async::awaitable<void> send_output(Output out) { return actor::send_output(outputs_, std::move(out), token_); }

  async::awaitable<void> shutdown() {
    // Waiting senders (track tasks asking to unpublish) fail at once from here on.
    inputs_.close();
    auto table = std::exchange(descriptors_, {});
    for (auto& [handle, desc] : table)
      if (auto* a = std::get_if<Active>(&desc)) set_unpublished(a->state);
    for (auto& [handle, desc] : table) {
      if (auto* a = std::get_if<Active>(&desc)) {
        (void)co_await a->task.join();
      } else {
        (void)std::get<Pending>(desc).result.send(Err(PublishError::of(PublishError::Kind::Disconnected)));
      }
    }
    // Inputs still queued get the answers of a manager that is gone.
    while (auto e = inputs_.try_recv()) {
      auto* i = std::get_if<Input>(&*e);
      if (!i) continue;
      if (auto* p = std::get_if<PublishRequest>(&i->value))
        (void)p->reply.send(Err(PublishError::of(PublishError::Kind::Disconnected)));
    }
  }

  inbox::Receiver<Control, Input> inputs_;
  Inbox input_tx_;  // keeps the inbox open for the manager's lifetime
  mpsc::Sender<Output> outputs_;
  std::shared_ptr<EncryptionProvider> encryption_;
  async::CancellationToken token_;
  // Holds Pending and Active publications; a handle with no entry is one already cancelled, ended
  // or unknown.
  std::unordered_map<TrackHandle, Descriptor> descriptors_;
  // The last handle given out. It never goes back, so a late answer for an old publication cannot
  // match a newer one.
  uint16_t handle_counter_ = 0;
};

}  // namespace

std::optional<TrackHandle> allocate_handle(uint16_t& counter) {
  // Tested before the increment, which would wrap 65535 to 0. From 65534 the call still returns
  // 65535; the next one returns nothing.
  if (counter == UINT16_MAX) return std::nullopt;
  return *TrackHandle::try_from_u32(++counter);
}

// ---- LocalDataTrack

LocalDataTrack::LocalDataTrack(std::shared_ptr<DataTrackInfo> info, mpsc::Sender<SealedFrame> frames,
                               watch::Sender<PublishState> state, std::shared_ptr<EncryptionProvider> encryption)
    : info_(std::move(info)),
      frames_(std::move(frames)),
      state_(std::move(state)),
      encryption_(std::move(encryption)) {}

// Only changes the shared state; the track task sees it and sends the unpublish request, so the
// destructor does not wait.
LocalDataTrack::~LocalDataTrack() { unpublish(); }

Status<PushFrameErrorReason> LocalDataTrack::try_push(DataTrackFrame frame) {
  switch (state_.borrow()) {
    case PublishState::Published: break;
    case PublishState::Republishing: return Err(PushFrameErrorReason::QueueFull);
    case PublishState::Unpublished: return Err(PushFrameErrorReason::TrackUnpublished);
  }
  // The size limit is on what goes on the wire, so the frame is encrypted here,
  // on the caller's thread, and measured as the packetizer will cut it.
  auto sealed = seal_frame(std::move(frame), encryption_.get());
  if (!sealed.ok()) {
    // Costs this frame only; the application is not told.
    ZV_DEBUG(kTarget, "Process failed: {}", sealed.error().display());
    return Unit{};
  }
  // A frame that needs more packets than a receiver keeps would be dropped by
  // every receiver; refuse it here instead of spending the bandwidth.
  if (!check_frame_size(*sealed, Packetizer::kDefaultMtu).ok()) return Err(PushFrameErrorReason::QueueFull);
  if (!frames_.try_send(std::move(sealed).value()).ok()) return Err(PushFrameErrorReason::QueueFull);
  return Unit{};
}

void LocalDataTrack::unpublish() { set_unpublished(state_); }

bool LocalDataTrack::is_published() const { return state_.borrow() != PublishState::Unpublished; }

async::awaitable<void> wait_until_unpublished(async::watch::Receiver<PublishState> state) {
  async::watch::Receiver<PublishState> rx = std::move(state);
  // The state is read before each wait, so a track that is already unpublished completes without
  // suspending.
  while (rx.borrow_and_update() != PublishState::Unpublished) {
    // False means that all senders are gone, so no further change can come.
    if (!co_await rx.changed()) co_return;
  }
}

// Subscribes before returning: the wait never touches the track, which may be
// gone (and so unpublished) before it first runs.
async::awaitable<void> LocalDataTrack::wait_for_unpublish() { return wait_until_unpublished(state_.subscribe()); }


// ---- LocalDataTrackManager

LocalDataTrackManager::LocalDataTrackManager(std::shared_ptr<LocalManagerDelegate> delegate,
                                             std::shared_ptr<EncryptionProvider> encryption,
                                             LocalManagerOptions options)
    : publish_timeout_(options.publish_timeout) {
  auto [in_tx, in_rx] = inbox::channel<Control, Input>(kChannelCapacity);
  auto [out_tx, out_rx] = mpsc::channel<Output>(kChannelCapacity);
  input_ = in_tx;
  auto& rt = async::core_runtime();
  auto manager = std::make_shared<LocalManager>(std::move(in_rx), in_tx, std::move(out_tx), std::move(encryption),
                                                token_);
  async::spawn(rt, [manager]() { return manager->run(); });
  async::spawn(rt, actor::forward_outputs(
                       std::move(out_rx),
                       [delegate = std::move(delegate)](Output out) { deliver(*delegate, std::move(out)); }, token_,
                       kTarget));
  async::spawn(rt, actor::shutdown_watcher(token_, in_tx.downgrade(), Control{Shutdown{}}));
}

LocalDataTrackManager::~LocalDataTrackManager() {
  (void)input_.send_control(Control{Shutdown{}});
  token_.cancel();
}

namespace {

async::awaitable<TrackResult> publish(Inbox input, PublishOptions options,
                                      std::chrono::steady_clock::duration limit) {
  auto [tx, rx] = oneshot::channel<TrackResult>();
  if (!input.try_send(Input{PublishRequest{std::move(options), std::move(tx)}}).ok())
    co_return Err(PublishError::of(PublishError::Kind::Disconnected));
  input = {};
  auto r = co_await async::timeout(rx.recv(), limit);
  if (!r.ok()) co_return Err(PublishError::of(PublishError::Kind::Timeout));
  if (!r->ok()) co_return Err(PublishError::of(PublishError::Kind::Disconnected));
  co_return std::move(**r);
}

async::awaitable<std::vector<Bytes>> query_published(Inbox input) {
  auto [tx, rx] = oneshot::channel<std::vector<std::shared_ptr<DataTrackInfo>>>();
  Input query{QueryPublished{std::move(tx)}};
  if (!(co_await input.send(std::move(query))).ok()) co_return std::vector<Bytes>{};
  input = {};
  auto infos = co_await rx.recv();
  std::vector<Bytes> out;
  if (!infos.ok()) co_return out;
  for (const auto& info : *infos)
    out.push_back(proto::encode(proto::PublishDataTrackResponse{track_info_to_proto(*info)}));
  co_return out;
}

}  // namespace

async::awaitable<Result<std::shared_ptr<LocalDataTrack>, PublishError>> LocalDataTrackManager::publish_track(
    PublishOptions options) {
  // Not a coroutine itself: the sender and the timeout are copied during the call, so the returned
  // operation does not refer to this object.
  return publish(input_, std::move(options), publish_timeout_);
}

async::awaitable<std::vector<Bytes>> LocalDataTrackManager::publish_responses_for_sync_state() {
  return query_published(input_);
}

namespace {

// Maps the reasons that have a case of their own; any other, including an unknown number, becomes
// Internal with the SFU's text, as in "SFU rejected: busy".
PublishError rejection(const proto::RequestResponse& rr) {
  switch (rr.reason) {
    case proto::RequestResponse_Reason::NotAllowed: return PublishError::of(PublishError::Kind::NotAllowed);
    case proto::RequestResponse_Reason::DuplicateName: return PublishError::of(PublishError::Kind::DuplicateName);
    case proto::RequestResponse_Reason::InvalidName: return PublishError::of(PublishError::Kind::InvalidName);
    default: return PublishError::internal("SFU rejected: " + rr.message);
  }
}

}  // namespace

Status<HandleSignalResponseError> LocalDataTrackManager::handle_sfu_publish_response(const Bytes& res) {
  auto response = decode_signal_response(res);
  if (!response.ok()) return Err(std::move(response).error());
  auto* msg = std::get_if<proto::SignalResponse::Message::PublishDataTrackResponse>(&response->message);
  if (!msg) return Err(HandleSignalResponseError::unsupported_type());
  if (!msg->value.info) return Err(HandleSignalResponseError::internal("Missing info"));
  auto info = track_info_from_proto(*msg->value.info);
  if (!info.ok()) return Err(HandleSignalResponseError::internal(info.error().display()));
  const TrackHandle handle = info->handle;
  (void)input_.send_control(Control{SfuPublishResponse{handle, std::move(*info)}});
  return Unit{};
}

Status<HandleSignalResponseError> LocalDataTrackManager::handle_sfu_request_response(const Bytes& res) {
  auto response = decode_signal_response(res);
  if (!response.ok()) return Err(std::move(response).error());
  auto* msg = std::get_if<proto::SignalResponse::Message::RequestResponse>(&response->message);
  if (!msg) return Err(HandleSignalResponseError::unsupported_type());
  const auto& rr = msg->value;
  auto* publish = std::get_if<proto::RequestResponse::Request::PublishDataTrack>(&rr.request);
  if (!publish) return Unit{};
  auto handle = TrackHandle::try_from_u32(publish->value.pub_handle);
  if (!handle.ok()) return Unit{};
  // Ok and Queued (and numbers that name no reason) accept the publication: its
  // confirmation is still to come.
  const auto reason = proto::known_or_default(rr.reason);
  if (reason == proto::RequestResponse_Reason::Ok || reason == proto::RequestResponse_Reason::Queued) return Unit{};
  (void)input_.send_control(Control{SfuPublishResponse{*handle, Err(rejection(rr))}});
  return Unit{};
}

void LocalDataTrackManager::republish_tracks() { (void)input_.send_control(Control{RepublishTracks{}}); }

}  // namespace zv::datatrack
