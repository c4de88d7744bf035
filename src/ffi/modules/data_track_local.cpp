// Exports of the local data tracks: the manager that publishes them and the track
// objects, over the data-track core. The records, errors and the host's delegate
// and encryption provider cross as the core's own types.
#include <memory>
#include <utility>

#include "datatrack/local/manager.h"
#include "ffi/modules/data_track_local.h"
#include "ffi/types_gen.h"

namespace zv::ffi::impl {

namespace dt = ::zv::datatrack;

Arc<LocalDataTrackManager> localdatatrackmanager_new(
    std::shared_ptr<dt::LocalManagerDelegate> delegate,
    std::optional<std::shared_ptr<dt::EncryptionProvider>> encryption_provider) {
  // An absent encryption provider reaches the core as a null pointer. The exported object is the
  // sole owner of the core manager, so the manager goes away with the last Arc.
  return Arc<LocalDataTrackManager>::make(std::make_unique<dt::LocalDataTrackManager>(
      std::move(delegate), encryption_provider ? std::move(*encryption_provider) : nullptr));
}

boost::asio::awaitable<Result<Arc<LocalDataTrack>, dt::PublishError>> localdatatrackmanager_publish_track(
    Arc<LocalDataTrackManager> self, dt::PublishOptions options) {
  // The operation is created while self still guarantees a live manager, and only then is the
  // reference dropped. After the reset self is empty, so nothing below may use it.
  auto publish = self->core().publish_track(std::move(options));
  self = {};  // a pending publish does not keep the manager alive
  auto r = co_await std::move(publish);
  // A failed publish yields the core's error and no track object.
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return Arc<LocalDataTrack>::make(std::move(*r));
}

Result<Unit, dt::HandleSignalResponseError> localdatatrackmanager_handle_sfu_publish_response(
    Arc<LocalDataTrackManager> self, Bytes res) {
  // Runs synchronously and reports a response it cannot handle through the result.
  return self->core().handle_sfu_publish_response(res);
}

Result<Unit, dt::HandleSignalResponseError> localdatatrackmanager_handle_sfu_request_response(
    Arc<LocalDataTrackManager> self, Bytes res) {
  return self->core().handle_sfu_request_response(res);
}

boost::asio::awaitable<std::vector<Bytes>> localdatatrackmanager_publish_responses_for_sync_state(
    Arc<LocalDataTrackManager> self) {
  // Follows the same order as publish_track: create the query, release the manager, then wait.
  // Waiting with self still set would keep the manager alive for as long as the query is pending.
  auto query = self->core().publish_responses_for_sync_state();
  self = {};
  co_return co_await std::move(query);
}

void localdatatrackmanager_republish_tracks(Arc<LocalDataTrackManager> self) { self->core().republish_tracks(); }

dt::DataTrackInfo localdatatrack_info(Arc<LocalDataTrack> self) { return self->core().info(); }

bool localdatatrack_is_published(Arc<LocalDataTrack> self) { return self->core().is_published(); }

Result<Unit, dt::PushFrameErrorReason> localdatatrack_try_push(Arc<LocalDataTrack> self, dt::DataTrackFrame frame) {
  // Does not wait: a frame that is not accepted comes back at once as a reason, and the frame
  // itself has been moved away.
  return self->core().try_push(std::move(frame));
}

void localdatatrack_unpublish(Arc<LocalDataTrack> self) { self->core().unpublish(); }

boost::asio::awaitable<Unit> localdatatrack_wait_for_unpublish(Arc<LocalDataTrack> self) {
  // This is a plain function, not a coroutine, so the core's wait is created during the call
  // itself. The returned awaitable does not hold the exported track.
  return as_unit(self->core().wait_for_unpublish());
}

}  // namespace zv::ffi::impl
