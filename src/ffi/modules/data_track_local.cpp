// Exports of the local data tracks: the manager that publishes them and the track
// objects, over the data-track core; and the adapters that let the core call the
// host's delegate and encryption provider.
#include <memory>
#include <utility>
#include <variant>

#include "datatrack/local/manager.h"
#include "ffi/callback.h"
#include "ffi/modules/data_track_local.h"
#include "ffi/types_gen.h"

namespace zv::ffi {
namespace {

namespace dt = ::zv::datatrack;

// ---- conversions ------------------------------------------------------------------

// The exported encodings list the core's cases in the same order; the last one,
// Custom, carries the name.
template <class V, size_t... I>
V variant_at(size_t index, std::index_sequence<I...>) {
  V v;
  ((index == I ? (void)v.template emplace<I>() : (void)0), ...);
  return v;
}

template <class Ffi, class Core>
Ffi encoding_to_ffi(const Core& e) {
  using V = decltype(Ffi::value);
  Ffi out{variant_at<V>(static_cast<size_t>(e.kind), std::make_index_sequence<std::variant_size_v<V>>())};
  if (auto* c = std::get_if<typename Ffi::Custom>(&out.value)) c->v1 = e.custom;
  return out;
}

template <class Core, class Ffi>
Core encoding_to_core(const Ffi& e) {
  if (auto* c = std::get_if<typename Ffi::Custom>(&e.value)) return Core::named(c->v1);
  return Core::of(static_cast<typename Core::Kind>(e.value.index()));
}

template <class To, class From, class F>
std::optional<To> map_optional(const std::optional<From>& v, F f) {
  if (!v) return std::nullopt;
  return f(*v);
}

DataTrackSchemaId schema_to_ffi(const dt::DataTrackSchemaId& s) {
  return {s.name, encoding_to_ffi<DataTrackSchemaEncoding>(s.encoding)};
}

dt::DataTrackSchemaId schema_to_core(const DataTrackSchemaId& s) {
  return {s.name, encoding_to_core<dt::DataTrackSchemaEncoding>(s.encoding)};
}

DataTrackInfo info_to_ffi(const dt::DataTrackInfo& info) {
  return DataTrackInfo{
      .sid = info.sid.get(),
      .name = info.name,
      .uses_e2ee = info.uses_e2ee,
      .schema = map_optional<DataTrackSchemaId>(info.schema, schema_to_ffi),
      .frame_encoding = map_optional<DataTrackFrameEncoding>(
          info.frame_encoding, encoding_to_ffi<DataTrackFrameEncoding, dt::DataTrackFrameEncoding>),
  };
}

dt::PublishOptions options_to_core(const DataTrackOptions& o) {
  return {o.name, map_optional<dt::DataTrackSchemaId>(o.schema, schema_to_core),
          map_optional<dt::DataTrackFrameEncoding>(o.frame_encoding,
                                                   encoding_to_core<dt::DataTrackFrameEncoding, DataTrackFrameEncoding>)};
}

// Flat errors: the case (core order from 0, exported from 1) and the display text.
template <class Ffi, class Core>
Ffi flat_error(const Core& e) {
  return Ffi{static_cast<typename Ffi::Kind>(static_cast<int32_t>(e.kind) + 1), e.display()};
}

// ---- the host's objects as the core sees them ------------------------------------------

// Delegate calls that fail (a failure status, a missing table) come back as text for
// the forwarder's log.
class CoreDelegate final : public dt::LocalManagerDelegate {
 public:
  explicit CoreDelegate(std::shared_ptr<LocalDataTrackManagerDelegate> host) : host_(std::move(host)) {}

  Status<std::string> on_signal_request(Bytes request) override {
    return guarded([&] { host_->on_signal_request(request.to_vector()); });
  }
  Status<std::string> on_packets_available(std::vector<Bytes> packets) override {
    return guarded([&] { host_->on_packets_available(std::move(packets)); });
  }

 private:
  template <class F>
  static Status<std::string> guarded(F call) {
    try {
      call();
      return Unit{};
    } catch (const std::exception& e) {
      return Err(std::string(e.what()));
    }
  }
  std::shared_ptr<LocalDataTrackManagerDelegate> host_;
};

// Every failure of the host's encrypt, a missing table included, is an
// EncryptionError with the failure's text: it costs one frame.
class CoreEncryption final : public dt::EncryptionProvider {
  using HostSide = ::zv::ffi::EncryptionProvider;

 public:
  explicit CoreEncryption(std::shared_ptr<HostSide> host) : host_(std::move(host)) {}

  Result<dt::EncryptedPayload, dt::EncryptionError> encrypt(const Bytes& payload) override {
    try {
      auto r = host_->encrypt(payload);
      if (!r.ok()) return Err(dt::EncryptionError{std::get<::zv::ffi::EncryptionError::Failed>(r.error().value).reason});
      return dt::EncryptedPayload{std::move(r->payload), r->iv, r->key_index};
    } catch (const std::exception& e) {
      return Err(dt::EncryptionError{e.what()});
    }
  }

 private:
  std::shared_ptr<HostSide> host_;
};

}  // namespace

namespace impl {

Arc<LocalDataTrackManager> localdatatrackmanager_new(std::shared_ptr<LocalDataTrackManagerDelegate> delegate,
                                                     std::optional<std::shared_ptr<EncryptionProvider>> encryption_provider) {
  std::shared_ptr<dt::EncryptionProvider> encryption;
  if (encryption_provider) encryption = std::make_shared<CoreEncryption>(std::move(*encryption_provider));
  return Arc<LocalDataTrackManager>::make(std::make_unique<dt::LocalDataTrackManager>(
      std::make_shared<CoreDelegate>(std::move(delegate)), std::move(encryption)));
}

boost::asio::awaitable<Result<Arc<LocalDataTrack>, PublishError>> localdatatrackmanager_publish_track(
    Arc<LocalDataTrackManager> self, DataTrackOptions options) {
  auto publish = self->core().publish_track(options_to_core(options));
  self = {};  // a pending publish does not keep the manager alive
  auto r = co_await std::move(publish);
  if (!r.ok()) co_return Err(flat_error<PublishError>(r.error()));
  co_return Arc<LocalDataTrack>::make(std::move(*r));
}

Result<Unit, HandleSignalResponseError> localdatatrackmanager_handle_sfu_publish_response(Arc<LocalDataTrackManager> self,
                                                                                          std::vector<uint8_t> res) {
  auto r = self->core().handle_sfu_publish_response(Bytes::from_vector(std::move(res)));
  if (!r.ok()) return Err(flat_error<HandleSignalResponseError>(r.error()));
  return Unit{};
}

Result<Unit, HandleSignalResponseError> localdatatrackmanager_handle_sfu_request_response(Arc<LocalDataTrackManager> self,
                                                                                          std::vector<uint8_t> res) {
  auto r = self->core().handle_sfu_request_response(Bytes::from_vector(std::move(res)));
  if (!r.ok()) return Err(flat_error<HandleSignalResponseError>(r.error()));
  return Unit{};
}

boost::asio::awaitable<std::vector<Bytes>> localdatatrackmanager_publish_responses_for_sync_state(
    Arc<LocalDataTrackManager> self) {
  auto query = self->core().publish_responses_for_sync_state();
  self = {};
  co_return co_await std::move(query);
}

void localdatatrackmanager_republish_tracks(Arc<LocalDataTrackManager> self) { self->core().republish_tracks(); }

DataTrackInfo localdatatrack_info(Arc<LocalDataTrack> self) { return info_to_ffi(self->core().info()); }

bool localdatatrack_is_published(Arc<LocalDataTrack> self) { return self->core().is_published(); }

Result<Unit, PushFrameErrorReason> localdatatrack_try_push(Arc<LocalDataTrack> self, DataTrackFrame frame) {
  auto r = self->core().try_push(dt::DataTrackFrame{std::move(frame.payload), frame.user_timestamp});
  if (!r.ok()) return Err(static_cast<PushFrameErrorReason>(static_cast<int32_t>(r.error()) + 1));
  return Unit{};
}

void localdatatrack_unpublish(Arc<LocalDataTrack> self) { self->core().unpublish(); }

boost::asio::awaitable<Unit> localdatatrack_wait_for_unpublish(Arc<LocalDataTrack> self) {
  co_await self->core().wait_for_unpublish();
  co_return Unit{};
}

}  // namespace impl
}  // namespace zv::ffi
