// Conversions between the core track info, encodings and schemas and their
// protocol messages.
#pragma once

#include <optional>

#include "base/result.h"
#include "base/bytes.h"
#include "datatrack/errors.h"
#include "datatrack/schema.h"
#include "datatrack/track.h"
#include "protocol/messages.h"

namespace zv::datatrack {

// Named cases as their WellKnown number, Other as WellKnown 0, Custom as the
// custom string.
proto::DataTrackFrameEncoding frame_encoding_to_proto(const DataTrackFrameEncoding& e);
proto::DataTrackSchemaId schema_to_proto(const DataTrackSchemaId& s);

// An absent message, or one whose oneof is not set, gives no encoding.
std::optional<DataTrackFrameEncoding> frame_encoding_from_proto(
    const std::optional<proto::DataTrackFrameEncoding>& e);
// An absent encoding inside a schema reads as Other.
DataTrackSchemaId schema_from_proto(const proto::DataTrackSchemaId& s);

// Fails at the first problem: handle, encryption, SID.
Result<DataTrackInfo, TrackInfoError> track_info_from_proto(const proto::DataTrackInfo& info);
// The current SID, encryption Gcm or None from uses_e2ee.
proto::DataTrackInfo track_info_to_proto(const DataTrackInfo& info);

// Decodes a SignalResponse relayed by the host: Decode, or EmptyMessage when it
// carries no message.
Result<proto::SignalResponse, HandleSignalResponseError> decode_signal_response(const Bytes& res);

}  // namespace zv::datatrack
