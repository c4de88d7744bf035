#include "token/claims.h"

#include <functional>
#include <span>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_writer.h"

namespace zv::token {
namespace {

using json::Value;
using Reason = std::string;

// ---- reading ----

// One field of a record: its exact JSON key and how to read a value into it.
struct Field {
  std::string_view key;
  std::function<Status<Reason>(const Value&)> read;
};

// Reads a record given as an object (keys in any order, unknown keys skipped,
// duplicates refused) or as an array (elements are the fields in order).
// `seen`, when given, receives which fields were set.
Status<Reason> read_record(const Value& v, std::string_view expected, std::span<const Field> fields,
                           std::vector<bool>* seen = nullptr) {
  std::vector<bool> local(fields.size(), false);
  std::vector<bool>& got = seen ? *seen : local;
  got.assign(fields.size(), false);
  if (const auto* obj = v.if_object()) {
    for (const auto& m : *obj) {
      size_t i = 0;
      while (i < fields.size() && fields[i].key != m.key) ++i;
      if (i == fields.size()) continue;  // names no field: skipped with its value
      if (got[i]) return Err(json::duplicate_field(m.key));
      got[i] = true;
      if (auto r = fields[i].read(m.value); !r) return r;
    }
    return Unit{};
  }
  if (const auto* arr = v.if_array()) {
    if (arr->size() > fields.size())
      return Err(fmt::format("invalid length {}, expected {} with {} elements", arr->size(), expected,
                             fields.size()));
    for (size_t i = 0; i < arr->size(); ++i) {
      got[i] = true;
      if (auto r = fields[i].read((*arr)[i]); !r) return r;
    }
    return Unit{};
  }
  return Err(json::invalid_type(v, expected));
}

auto u64_into(uint64_t& out) {
  return [&out](const Value& v) -> Status<Reason> {
    const json::Number* n = v.if_number();
    std::optional<uint64_t> u = n ? n->to_uint64() : std::nullopt;
    if (!u) return Err(json::invalid_type(v, "u64"));
    out = *u;
    return Unit{};
  };
}

auto string_into(std::string& out) {
  return [&out](const Value& v) -> Status<Reason> {
    const std::string* s = v.if_string();
    if (!s) return Err(json::invalid_type(v, "a string"));
    out = *s;
    return Unit{};
  };
}

auto bool_into(bool& out) {
  return [&out](const Value& v) -> Status<Reason> {
    const bool* b = v.if_bool();
    if (!b) return Err(json::invalid_type(v, "a boolean"));
    out = *b;
    return Unit{};
  };
}

auto opt_bool_into(std::optional<bool>& out) {
  return [&out](const Value& v) -> Status<Reason> {
    if (v.is_null()) {
      out.reset();
      return Unit{};
    }
    const bool* b = v.if_bool();
    if (!b) return Err(json::invalid_type(v, "a boolean"));
    out = *b;
    return Unit{};
  };
}

auto strings_into(std::vector<std::string>& out) {
  return [&out](const Value& v) -> Status<Reason> {
    const Value::Array* arr = v.if_array();
    if (!arr) return Err(json::invalid_type(v, "a sequence"));
    std::vector<std::string> list;
    list.reserve(arr->size());
    for (const auto& e : *arr) {
      const std::string* s = e.if_string();
      if (!s) return Err(json::invalid_type(e, "a string"));
      list.push_back(*s);
    }
    out = std::move(list);
    return Unit{};
  };
}

auto map_into(AttributeMap& out) {
  return [&out](const Value& v) -> Status<Reason> {
    const Value::Object* obj = v.if_object();
    if (!obj) return Err(json::invalid_type(v, "a map"));
    AttributeMap map;
    for (const auto& m : *obj) {
      const std::string* s = m.value.if_string();
      if (!s) return Err(json::invalid_type(m.value, "a string"));
      map[m.key] = *s;  // a repeated key keeps its last value
    }
    out = std::move(map);
    return Unit{};
  };
}

Status<Reason> read_video(const Value& v, VideoGrants& g) {
  const Field fields[] = {
      {"roomCreate", bool_into(g.room_create)},
      {"roomList", bool_into(g.room_list)},
      {"roomRecord", bool_into(g.room_record)},
      {"roomAdmin", bool_into(g.room_admin)},
      {"roomJoin", bool_into(g.room_join)},
      {"room", string_into(g.room)},
      {"destinationRoom", string_into(g.destination_room)},
      {"canPublish", opt_bool_into(g.can_publish)},
      {"canSubscribe", opt_bool_into(g.can_subscribe)},
      {"canPublishData", opt_bool_into(g.can_publish_data)},
      {"canPublishSources", strings_into(g.can_publish_sources)},
      {"canUpdateOwnMetadata", opt_bool_into(g.can_update_own_metadata)},
      {"ingressAdmin", bool_into(g.ingress_admin)},
      {"hidden", bool_into(g.hidden)},
      {"recorder", bool_into(g.recorder)},
      {"agent", bool_into(g.agent)},
  };
  return read_record(v, "struct VideoGrants", fields);
}

Status<Reason> read_sip(const Value& v, SIPGrants& g) {
  const Field fields[] = {{"admin", bool_into(g.admin)}, {"call", bool_into(g.call)}};
  return read_record(v, "struct SIPGrants", fields);
}

Status<Reason> read_agent(const Value& v, AgentGrants& g) {
  const Field fields[] = {
      {"admin", bool_into(g.admin)},
      {"simulationAdmin", bool_into(g.simulation_admin)},
      {"databaseAdmin", bool_into(g.database_admin)},
      {"dispatchAdmin", bool_into(g.dispatch_admin)},
  };
  return read_record(v, "struct AgentGrants", fields);
}

Status<Reason> read_agent_endpoint(const Value& v, AgentEndpointGrants& g) {
  const Field fields[] = {
      {"call", bool_into(g.call)},
      {"agentName", string_into(g.agent_name)},
      {"deployment", string_into(g.deployment)},
  };
  return read_record(v, "struct AgentEndpointGrants", fields);
}

Status<Reason> read_agent_thread(const Value& v, AgentThreadGrants& g) {
  const Field fields[] = {
      {"all", bool_into(g.all)},       {"scope", string_into(g.scope)},  {"threadIds", strings_into(g.thread_ids)},
      {"list", bool_into(g.list)},     {"create", bool_into(g.create)}, {"write", bool_into(g.write)},
      {"read", bool_into(g.read)},     {"delete", bool_into(g.remove)},
  };
  return read_record(v, "struct AgentThreadGrants", fields);
}

Status<Reason> read_inference(const Value& v, InferenceGrants& g) {
  const Field fields[] = {{"perform", bool_into(g.perform)}};
  return read_record(v, "struct InferenceGrants", fields);
}

Status<Reason> read_observability(const Value& v, ObservabilityGrants& g) {
  const Field fields[] = {{"write", bool_into(g.write)}};
  return read_record(v, "struct ObservabilityGrants", fields);
}

template <class G>
auto grant_into(G& g, Status<Reason> (*read)(const Value&, G&)) {
  return [&g, read](const Value& v) { return read(v, g); };
}

// ---- writing ----

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_video(json::Writer& w, const VideoGrants& g) {
  w.begin_object();
  if (g.room_create) w.key("roomCreate").boolean(true);
  if (g.room_list) w.key("roomList").boolean(true);
  if (g.room_record) w.key("roomRecord").boolean(true);
  if (g.room_admin) w.key("roomAdmin").boolean(true);
  if (g.room_join) w.key("roomJoin").boolean(true);
  if (!g.room.empty()) w.key("room").string(g.room);
  if (!g.destination_room.empty()) w.key("destinationRoom").string(g.destination_room);
  if (g.can_publish) w.key("canPublish").boolean(*g.can_publish);
  if (g.can_subscribe) w.key("canSubscribe").boolean(*g.can_subscribe);
  if (g.can_publish_data) w.key("canPublishData").boolean(*g.can_publish_data);
  if (!g.can_publish_sources.empty()) write_strings(w.key("canPublishSources"), g.can_publish_sources);
  if (g.can_update_own_metadata) w.key("canUpdateOwnMetadata").boolean(*g.can_update_own_metadata);
  if (g.ingress_admin) w.key("ingressAdmin").boolean(true);
  if (g.hidden) w.key("hidden").boolean(true);
  if (g.recorder) w.key("recorder").boolean(true);
  if (g.agent) w.key("agent").boolean(true);
  w.end_object();
}

void write_agent_thread(json::Writer& w, const AgentThreadGrants& g) {
  w.begin_object();
  if (g.all) w.key("all").boolean(true);
  if (!g.scope.empty()) w.key("scope").string(g.scope);
  if (!g.thread_ids.empty()) write_strings(w.key("threadIds"), g.thread_ids);
  if (g.list) w.key("list").boolean(true);
  if (g.create) w.key("create").boolean(true);
  if (g.write) w.key("write").boolean(true);
  if (g.read) w.key("read").boolean(true);
  if (g.remove) w.key("delete").boolean(true);
  w.end_object();
}

}  // namespace

Result<std::string, std::string> Claims::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("exp").uint64(exp);
  w.key("iss").string(iss);
  w.key("nbf").uint64(nbf);
  if (!sub.empty()) w.key("sub").string(sub);
  if (!name.empty()) w.key("name").string(name);
  if (!kind.empty()) w.key("kind").string(kind);
  if (!video.is_default()) write_video(w.key("video"), video);
  if (sip.admin || sip.call) {
    w.key("sip").begin_object();
    if (sip.admin) w.key("admin").boolean(true);
    if (sip.call) w.key("call").boolean(true);
    w.end_object();
  }
  if (agent.admin || agent.simulation_admin || agent.database_admin || agent.dispatch_admin) {
    w.key("agent").begin_object();
    if (agent.admin) w.key("admin").boolean(true);
    if (agent.simulation_admin) w.key("simulationAdmin").boolean(true);
    if (agent.database_admin) w.key("databaseAdmin").boolean(true);
    if (agent.dispatch_admin) w.key("dispatchAdmin").boolean(true);
    w.end_object();
  }
  if (!agent_endpoint.is_default()) {
    w.key("agentEndpoint").begin_object();
    if (agent_endpoint.call) w.key("call").boolean(true);
    if (!agent_endpoint.agent_name.empty()) w.key("agentName").string(agent_endpoint.agent_name);
    if (!agent_endpoint.deployment.empty()) w.key("deployment").string(agent_endpoint.deployment);
    w.end_object();
  }
  if (!agent_thread.is_default()) write_agent_thread(w.key("agentThread"), agent_thread);
  if (inference.perform) w.key("inference").begin_object().key("perform").boolean(true).end_object();
  if (observability.write) w.key("observability").begin_object().key("write").boolean(true).end_object();
  if (!sha256.empty()) w.key("sha256").string(sha256);
  if (!metadata.empty()) w.key("metadata").string(metadata);
  if (!attributes.empty()) {
    w.key("attributes").begin_object();
    for (const auto& [k, v] : attributes) w.key(k).string(v);
    w.end_object();
  }
  if (room_config) {
    w.key("roomConfig");
    if (auto r = write_room_config(w, *room_config); !r) return Err(std::move(r).error());
  }
  w.end_object();
  return std::move(w).take();
}

Result<Claims, std::string> Claims::deserialize(std::string_view text, ClaimsPresence* presence) {
  auto parsed = json::parse(text, json::ParseOptions{kMaxClaimsJsonDepth});
  if (!parsed) return Err(parsed.error().display());
  const Value& v = *parsed;

  Claims c;
  auto room_config_into = [&c](const Value& rv) -> Status<Reason> {
    if (rv.is_null()) {
      c.room_config.reset();
      return Unit{};
    }
    auto r = read_room_config(rv);
    if (!r) return Err(std::move(r).error());
    c.room_config = std::move(*r);
    return Unit{};
  };
  const Field fields[] = {
      {"exp", u64_into(c.exp)},
      {"iss", string_into(c.iss)},
      {"nbf", u64_into(c.nbf)},
      {"sub", string_into(c.sub)},
      {"name", string_into(c.name)},
      {"kind", string_into(c.kind)},
      {"video", grant_into(c.video, read_video)},
      {"sip", grant_into(c.sip, read_sip)},
      {"agent", grant_into(c.agent, read_agent)},
      {"agentEndpoint", grant_into(c.agent_endpoint, read_agent_endpoint)},
      {"agentThread", grant_into(c.agent_thread, read_agent_thread)},
      {"inference", grant_into(c.inference, read_inference)},
      {"observability", grant_into(c.observability, read_observability)},
      {"sha256", string_into(c.sha256)},
      {"metadata", string_into(c.metadata)},
      {"attributes", map_into(c.attributes)},
      {"roomConfig", room_config_into},
  };
  std::vector<bool> seen;
  if (auto r = read_record(v, "struct Claims", fields, &seen); !r) return Err(std::move(r).error());
  if (presence) {
    presence->exp = seen[0];
    presence->iss = seen[1];
    presence->nbf = seen[2];
    presence->aud = false;
    if (const auto* obj = v.if_object())
      for (const auto& m : *obj)
        if (m.key == "aud") presence->aud = true;
  }
  return c;
}

}  // namespace zv::token
