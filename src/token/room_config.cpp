#include "token/room_config.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_writer.h"

namespace zv::token {
namespace {

using json::Value;
constexpr const char* kRestartPolicies[] = {"JRP_ON_FAILURE", "JRP_NEVER"};

Status<std::string> write_agent(json::Writer& w, const RoomAgentDispatch& a) {
  if (a.restart_policy < 0 || a.restart_policy > 1) return Err(fmt::format("Invalid variant {}", a.restart_policy));
  w.begin_object();
  if (!a.agent_name.empty()) w.key("agentName").string(a.agent_name);
  if (!a.metadata.empty()) w.key("metadata").string(a.metadata);
  if (a.restart_policy != 0) w.key("restartPolicy").string(kRestartPolicies[a.restart_policy]);
  if (!a.deployment.empty()) w.key("deployment").string(a.deployment);
  if (!a.attributes.empty()) {
    w.key("attributes").begin_object();
    for (const auto& [k, v] : a.attributes) w.key(k).string(v);
    w.end_object();
  }
  w.end_object();
  return Unit{};
}

bool key_is(const std::string& key, std::string_view camel, std::string_view snake) {
  return key == camel || (!snake.empty() && key == snake);
}

Status<std::string> read_u32(const Value& v, uint32_t& out) {
  if (const json::Number* n = v.if_number()) {
    auto u = n->to_uint64();
    if (u && *u <= UINT32_MAX) {
      out = static_cast<uint32_t>(*u);
      return Unit{};
    }
  } else if (const std::string* s = v.if_string()) {
    std::string_view d = *s;
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    uint64_t x = 0;
    bool ok = !d.empty() && d.size() <= 10;
    for (char c : d) ok = ok && c >= '0' && c <= '9' && ((x = x * 10 + uint64_t(c - '0')), true);
    if (ok && x <= UINT32_MAX) {
      out = static_cast<uint32_t>(x);
      return Unit{};
    }
  }
  return Err(json::invalid_type(v, "u32"));
}

Status<std::string> read_string(const Value& v, std::string& out) {
  if (const std::string* s = v.if_string()) {
    out = *s;
    return Unit{};
  }
  return Err(json::invalid_type(v, "a string"));
}

Status<std::string> read_map(const Value& v, std::unordered_map<std::string, std::string>& out) {
  const Value::Object* obj = v.if_object();
  if (!obj) return Err(json::invalid_type(v, "a map"));
  for (const auto& m : *obj) {
    const std::string* s = m.value.if_string();
    if (!s) return Err(json::invalid_type(m.value, "a string"));
    out[m.key] = *s;
  }
  return Unit{};
}

Result<RoomAgentDispatch, std::string> read_agent(const Value& v) {
  const Value::Object* obj = v.if_object();
  if (!obj) return Err(json::invalid_type(v, "struct zorvane.RoomAgentDispatch"));
  RoomAgentDispatch a;
  for (const auto& m : *obj) {
    Status<std::string> r = Unit{};
    if (key_is(m.key, "agentName", "agent_name")) r = read_string(m.value, a.agent_name);
    else if (m.key == "metadata") r = read_string(m.value, a.metadata);
    else if (key_is(m.key, "deployment", "")) r = read_string(m.value, a.deployment);
    else if (m.key == "attributes") r = read_map(m.value, a.attributes);
    else if (key_is(m.key, "restartPolicy", "restart_policy")) {
      const std::string* s = m.value.if_string();
      const json::Number* n = m.value.if_number();
      if (s && *s == kRestartPolicies[0]) a.restart_policy = 0;
      else if (s && *s == kRestartPolicies[1]) a.restart_policy = 1;
      else if (n && n->to_uint64() && *n->to_uint64() <= 1) a.restart_policy = static_cast<int32_t>(*n->to_uint64());
      else r = Err(std::string("expected one of: JRP_ON_FAILURE, JRP_NEVER"));
    }
    if (!r) return Err(std::move(r).error());
  }
  return a;
}

}  // namespace

Status<std::string> write_room_config(json::Writer& w, const RoomConfiguration& c) {
  for (const auto& a : c.agents)
    if (a.restart_policy < 0 || a.restart_policy > 1) return Err(fmt::format("Invalid variant {}", a.restart_policy));
  w.begin_object();
  if (!c.name.empty()) w.key("name").string(c.name);
  if (c.empty_timeout) w.key("emptyTimeout").uint64(c.empty_timeout);
  if (c.departure_timeout) w.key("departureTimeout").uint64(c.departure_timeout);
  if (c.max_participants) w.key("maxParticipants").uint64(c.max_participants);
  if (!c.metadata.empty()) w.key("metadata").string(c.metadata);
  if (c.min_playout_delay) w.key("minPlayoutDelay").uint64(c.min_playout_delay);
  if (c.max_playout_delay) w.key("maxPlayoutDelay").uint64(c.max_playout_delay);
  if (c.sync_streams) w.key("syncStreams").boolean(true);
  if (!c.agents.empty()) {
    w.key("agents").begin_array();
    for (const auto& a : c.agents)
      if (auto r = write_agent(w, a); !r) return r;
    w.end_array();
  }
  w.end_object();
  return Unit{};
}

Result<RoomConfiguration, std::string> read_room_config(const Value& v) {
  const Value::Object* obj = v.if_object();
  if (!obj) return Err(json::invalid_type(v, "struct zorvane.RoomConfiguration"));
  RoomConfiguration c;
  for (const auto& m : *obj) {
    Status<std::string> r = Unit{};
    if (m.key == "name") r = read_string(m.value, c.name);
    else if (key_is(m.key, "emptyTimeout", "empty_timeout")) r = read_u32(m.value, c.empty_timeout);
    else if (key_is(m.key, "departureTimeout", "departure_timeout")) r = read_u32(m.value, c.departure_timeout);
    else if (key_is(m.key, "maxParticipants", "max_participants")) r = read_u32(m.value, c.max_participants);
    else if (m.key == "metadata") r = read_string(m.value, c.metadata);
    else if (key_is(m.key, "minPlayoutDelay", "min_playout_delay")) r = read_u32(m.value, c.min_playout_delay);
    else if (key_is(m.key, "maxPlayoutDelay", "max_playout_delay")) r = read_u32(m.value, c.max_playout_delay);
    else if (key_is(m.key, "syncStreams", "sync_streams")) {
      if (const bool* b = m.value.if_bool()) c.sync_streams = *b;
      else r = Err(json::invalid_type(m.value, "a boolean"));
    } else if (m.key == "agents") {
      const Value::Array* arr = m.value.if_array();
      if (!arr) r = Err(json::invalid_type(m.value, "a sequence"));
      else
        for (const auto& e : *arr) {
          auto a = read_agent(e);
          if (!a) return Err(std::move(a).error());
          c.agents.push_back(std::move(*a));
        }
    }
    if (!r) return Err(std::move(r).error());
  }
  return c;
}

}  // namespace zv::token
