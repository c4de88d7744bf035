// The room configuration carried by the claim "roomConfig": the protocol's
// message, read and written in its protobuf-JSON form.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/messages.h"

namespace zv::json {
class Value;
class Writer;
}  // namespace zv::json

namespace zv::token {

using RoomConfiguration = proto::RoomConfiguration;
using RoomAgentDispatch = proto::RoomAgentDispatch;

// Writes the configuration as one JSON object; fails with "Invalid variant {}"
// for an enumeration number that names no value.
Status<std::string> write_room_config(json::Writer& w, const RoomConfiguration& config);
// Reads a configuration from a JSON object.
Result<RoomConfiguration, std::string> read_room_config(const json::Value& v);

}  // namespace zv::token
