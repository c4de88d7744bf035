// Exports of the remote data tracks: the manager that subscribes to them, the
// track objects and the streams of their subscriptions, over the data-track
// core. The host's delegate hands out exported track objects, so it is adapted
// to the core's delegate here.
#include "ffi/modules/data_track_remote.h"

#include <memory>
#include <utility>

#include "datatrack/remote/manager.h"
#include "ffi/types_gen.h"

namespace zv::ffi::impl {

namespace dt = ::zv::datatrack;

namespace {

// Lets the core manager call the host's delegate. Requests and removed track ids pass through
// unchanged; only a published track needs conversion, from the core's shared pointer to an
// exported object. Nothing is caught here, so an exception from the host reaches the core manager.
class DelegateAdapter final : public dt::RemoteManagerDelegate {
 public:
  explicit DelegateAdapter(std::shared_ptr<RemoteDataTrackManagerDelegate> host) : host_(std::move(host)) {}
  void on_signal_request(Bytes request) override { host_->on_signal_request(std::move(request)); }
  void on_track_published(std::shared_ptr<dt::RemoteDataTrack> track) override {
    // Each call makes a new exported object around the shared core track. Identity therefore lies
    // in the core track, not in the Arc the host receives.
    host_->on_track_published(Arc<RemoteDataTrack>::make(std::move(track)));
  }
  void on_track_unpublished(dt::DataTrackSid sid) override { host_->on_track_unpublished(std::move(sid)); }

 private:
  std::shared_ptr<RemoteDataTrackManagerDelegate> host_;
};

// Common path of both subscribe exports. It is a coroutine that takes self by value, so the
// exported track stays alive for the whole wait, and nothing in the body runs until the result is
// awaited.
boost::asio::awaitable<Result<Arc<DataTrackStream>, dt::DataTrackSubscribeError>> subscribe(Arc<RemoteDataTrack> self,
                                                                                            uint32_t buffer_size) {
  auto op = self->core().subscribe(buffer_size);
  auto r = co_await std::move(op);
  // A stream object is made only for a successful subscription; otherwise the core's error is
  // passed on.
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return Arc<DataTrackStream>::make(std::move(*r));
}

}  // namespace

Arc<RemoteDataTrackManager> remotedatatrackmanager_new(
    std::shared_ptr<RemoteDataTrackManagerDelegate> delegate,
    std::optional<std::shared_ptr<dt::DecryptionProvider>> decryption_provider) {
  // Ownership runs one way: the exported manager owns the core manager, which is given the
  // adapter, which shares the host's delegate. A delegate that itself holds the exported manager
  // would close a cycle and keep them all alive. An absent decryption provider becomes a null
  // pointer.
  return Arc<RemoteDataTrackManager>::make(
      std::make_unique<dt::RemoteDataTrackManager>(std::make_shared<DelegateAdapter>(std::move(delegate)),
                                                   decryption_provider ? std::move(*decryption_provider) : nullptr));
}

Result<Unit, dt::HandleSignalResponseError> remotedatatrackmanager_handle_sfu_join_response(
    Arc<RemoteDataTrackManager> self, Bytes res) {
  return self->core().handle_sfu_join_response(res);
}

Result<Unit, dt::HandleSignalResponseError> remotedatatrackmanager_handle_sfu_participant_update(
    Arc<RemoteDataTrackManager> self, Bytes res, std::string local_participant_identity) {
  // The caller supplies the local participant's identity with every update; this layer does not
  // remember it between calls.
  return self->core().handle_sfu_participant_update(res, local_participant_identity);
}

Result<Unit, dt::HandleSignalResponseError> remotedatatrackmanager_handle_subscriber_handles(
    Arc<RemoteDataTrackManager> self, Bytes res) {
  return self->core().handle_subscriber_handles(res);
}

void remotedatatrackmanager_handle_packet_received(Arc<RemoteDataTrackManager> self, Bytes packet) {
  // Unlike the signal handlers above, this returns no result, so the host gets no outcome for a
  // single packet.
  self->core().handle_packet_received(std::move(packet));
}

void remotedatatrackmanager_resend_subscription_updates(Arc<RemoteDataTrackManager> self) {
  self->core().resend_subscription_updates();
}

dt::DataTrackInfo remotedatatrack_info(Arc<RemoteDataTrack> self) { return self->core().info(); }

bool remotedatatrack_is_published(Arc<RemoteDataTrack> self) { return self->core().is_published(); }

std::string remotedatatrack_publisher_identity(Arc<RemoteDataTrack> self) { return self->core().publisher_identity(); }

void remotedatatrack_set_pipeline_options(Arc<RemoteDataTrack> self, RemoteDataTrackPipelineOptions options) {
  // Only max_partial_frames is forwarded, so a new field in the options record has no effect until
  // it is passed on here.
  self->core().set_pipeline_options(options.max_partial_frames);
}

boost::asio::awaitable<Result<Arc<DataTrackStream>, dt::DataTrackSubscribeError>> remotedatatrack_subscribe(
    Arc<RemoteDataTrack> self) {
  // Not a coroutine itself: self is moved into the frame of subscribe(), which then holds the
  // track. The buffer size is the core's default, so it follows any change made there.
  return subscribe(std::move(self), dt::RemoteDataTrack::kDefaultBufferSize);
}

boost::asio::awaitable<Result<Arc<DataTrackStream>, dt::DataTrackSubscribeError>>
remotedatatrack_subscribe_with_options(Arc<RemoteDataTrack> self, DataTrackSubscribeOptions options) {
  // The requested size goes to the core unchecked, zero included.
  return subscribe(std::move(self), options.buffer_size);
}

boost::asio::awaitable<Unit> remotedatatrack_wait_for_unpublish(Arc<RemoteDataTrack> self) {
  // Takes a share of the core track before letting go of the exported one. A pending wait thus
  // keeps the core track alive for the call below, but not the exported object. Reversing the two
  // lines would call shared() on an empty Arc.
  auto track = self->shared();
  self = {};
  co_await track->wait_for_unpublish();
  co_return Unit{};
}

boost::asio::awaitable<std::optional<dt::DataTrackFrame>> datatrackstream_next(Arc<DataTrackStream> self) {
  // The stream is held until the wait ends, so dropping the host's last reference does not destroy
  // it during a pending next. An empty optional means no frame was delivered.
  co_return co_await self->core().next();
}

}  // namespace zv::ffi::impl
