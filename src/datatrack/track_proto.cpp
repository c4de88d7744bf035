/*
 * Translates track descriptions, encodings and schemas between their core and protocol forms, and
 * decodes relayed signal responses. Reading a track description validates it step by step and can
 * fail, while writing one has no error path. Frame and schema encodings share one pair of
 * templates.
 */
#include "datatrack/track_proto.h"

namespace zv::datatrack {
namespace {

// Only Custom carries its string; any other kind is reduced to the number that well_known() gives.
template <class Core, class Proto>
Proto encoding_to_proto(const Core& e) {
  Proto out;
  if (e.kind == Core::Kind::Custom) {
    out.value = typename Proto::Value::Custom{e.custom};
  } else {
    out.value = typename Proto::Value::WellKnown{static_cast<typename Proto::WellKnown>(e.well_known())};
  }
  return out;
}

template <class Core, class Proto>
std::optional<Core> encoding_from_proto(const Proto& e) {
  if (auto* w = std::get_if<typename Proto::Value::WellKnown>(&e.value))
    return Core::from_well_known(static_cast<int32_t>(w->value));
  if (auto* c = std::get_if<typename Proto::Value::Custom>(&e.value)) return Core::named(c->value);
  return std::nullopt;
}

}  // namespace

proto::DataTrackFrameEncoding frame_encoding_to_proto(const DataTrackFrameEncoding& e) {
  return encoding_to_proto<DataTrackFrameEncoding, proto::DataTrackFrameEncoding>(e);
}

proto::DataTrackSchemaId schema_to_proto(const DataTrackSchemaId& s) {
  return {s.name, encoding_to_proto<DataTrackSchemaEncoding, proto::DataTrackSchemaEncoding>(s.encoding)};
}

std::optional<DataTrackFrameEncoding> frame_encoding_from_proto(
    const std::optional<proto::DataTrackFrameEncoding>& e) {
  if (!e) return std::nullopt;
  return encoding_from_proto<DataTrackFrameEncoding>(*e);
}

DataTrackSchemaId schema_from_proto(const proto::DataTrackSchemaId& s) {
  std::optional<DataTrackSchemaEncoding> encoding;
  if (s.encoding) encoding = encoding_from_proto<DataTrackSchemaEncoding>(*s.encoding);
  // The fallback covers both an absent encoding message and a present one whose oneof is unset,
  // since each leaves the optional empty.
  return {s.name, encoding.value_or(DataTrackSchemaEncoding::of(DataTrackSchemaEncoding::Kind::Other))};
}

Result<DataTrackInfo, TrackInfoError> track_info_from_proto(const proto::DataTrackInfo& info) {
  auto handle = TrackHandle::try_from_u32(info.pub_handle);
  if (!handle.ok()) return Err(TrackInfoError{TrackInfoError::Kind::InvalidHandle, handle.error()});

  bool uses_e2ee = false;
  switch (info.encryption_or_default()) {
    case proto::Encryption_Type::None: break;
    case proto::Encryption_Type::Gcm: uses_e2ee = true; break;
    // The core info keeps only a flag, and track_info_to_proto writes a true flag as Gcm, so
    // accepting Custom would change the type on the way back.
    case proto::Encryption_Type::Custom:
      return Err(TrackInfoError{TrackInfoError::Kind::UnsupportedE2ee, {},
                                std::string(*proto::enum_name(proto::Encryption_Type::Custom))});
  }

  auto frame_encoding = frame_encoding_from_proto(info.frame_encoding);
  auto sid = DataTrackSid::try_from(info.sid);
  if (!sid.ok()) return Err(TrackInfoError{TrackInfoError::Kind::InvalidSid});
  std::optional<DataTrackSchemaId> schema;
  if (info.schema) schema = schema_from_proto(*info.schema);

  // SharedSid declares a copy constructor and no move, so moving this struct copies the SID under
  // the source's lock and starts a new mutex.
  return DataTrackInfo{.name = info.name,
                       .frame_encoding = std::move(frame_encoding),
                       .sid = SharedSid(std::move(sid).value()),
                       .schema = std::move(schema),
                       .handle = *handle,
                       .uses_e2ee = uses_e2ee};
}

proto::DataTrackInfo track_info_to_proto(const DataTrackInfo& info) {
  proto::DataTrackInfo out;
  out.pub_handle = info.handle.value();
  // get() copies the SID under the shared lock, so a concurrent republish yields the old or the
  // new one, never a mix.
  out.sid = info.sid.get().str();
  out.name = info.name;
  out.encryption = info.uses_e2ee ? proto::Encryption_Type::Gcm : proto::Encryption_Type::None;
  if (info.frame_encoding) out.frame_encoding = frame_encoding_to_proto(*info.frame_encoding);
  if (info.schema) out.schema = schema_to_proto(*info.schema);
  return out;
}

Result<proto::SignalResponse, HandleSignalResponseError> decode_signal_response(const Bytes& res) {
  auto decoded = proto::decode<proto::SignalResponse>(res);
  if (!decoded.ok()) return Err(HandleSignalResponseError::decode(decoded.error().display()));
  // The bytes parsed but no message case is set, which is reported apart from malformed input.
  if (std::holds_alternative<std::monostate>(decoded->message)) return Err(HandleSignalResponseError::empty_message());
  return std::move(*decoded);
}

}  // namespace zv::datatrack
