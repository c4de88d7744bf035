// The room configuration carried by the claim "roomConfig", and the two calls
// the claims code makes on its protobuf-JSON form.
//
// Interim form: a local record with the fields that tokens generated here set,
// and a mapping of just those fields (other keys are skipped on reading).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace zv::json {
class Value;
class Writer;
}  // namespace zv::json

namespace zv::token {

struct RoomAgentDispatch {
  std::string agent_name;
  std::string metadata;
  int32_t restart_policy = 0;  // RestartPolicy: 0 JRP_ON_FAILURE, 1 JRP_NEVER
  std::string deployment;
  std::unordered_map<std::string, std::string> attributes;
  friend bool operator==(const RoomAgentDispatch&, const RoomAgentDispatch&) = default;
};

struct RoomConfiguration {
  std::string name;
  uint32_t empty_timeout = 0;
  uint32_t departure_timeout = 0;
  uint32_t max_participants = 0;
  std::string metadata;
  uint32_t min_playout_delay = 0;
  uint32_t max_playout_delay = 0;
  bool sync_streams = false;
  std::vector<RoomAgentDispatch> agents;
  friend bool operator==(const RoomConfiguration&, const RoomConfiguration&) = default;
};

// Writes the configuration as one JSON value; fails with "Invalid variant {}"
// for an enumeration number that names no value.
Status<std::string> write_room_config(json::Writer& w, const RoomConfiguration& config);
// Reads a configuration from a JSON object.
Result<RoomConfiguration, std::string> read_room_config(const json::Value& v);

}  // namespace zv::token
