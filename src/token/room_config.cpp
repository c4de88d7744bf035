/*
 * Passes room configurations to the protocol's JSON mapping and reduces its errors to their
 * message text.
 */
#include "token/room_config.h"

#include "protocol/json_mapping.h"

namespace zv::token {

Status<std::string> write_room_config(json::Writer& w, const RoomConfiguration& config) {
  if (auto s = proto::write_json(w, config); !s) return Err(std::move(s).error().message);
  return Unit{};
}

Result<RoomConfiguration, std::string> read_room_config(const json::Value& v) {
  // Filled locally, so a failed read returns no half-read configuration.
  RoomConfiguration config;
  if (auto s = proto::read_json(v, config); !s) return Err(std::move(s).error().message);
  return config;
}

}  // namespace zv::token
