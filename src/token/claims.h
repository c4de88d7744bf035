// The claims of an access token and their grant records, with their JSON
// form: written compactly with fixed key order and omission rules, and read
// back leniently (any key order, positional arrays, unknown keys skipped)
// but strictly typed (duplicates and wrong types refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "token/room_config.h"

namespace zv::token {

using AttributeMap = std::unordered_map<std::string, std::string>;

// Room permissions (claim "video").
struct VideoGrants {
  bool room_create = false;
  bool room_list = false;
  bool room_record = false;
  bool room_admin = false;
  bool room_join = false;
  std::string room;
  std::string destination_room;
  std::optional<bool> can_publish;
  std::optional<bool> can_subscribe;
  std::optional<bool> can_publish_data;
  std::vector<std::string> can_publish_sources;
  std::optional<bool> can_update_own_metadata;
  bool ingress_admin = false;
  bool hidden = false;
  bool recorder = false;
  bool agent = false;

  friend bool operator==(const VideoGrants&, const VideoGrants&) = default;
  bool is_default() const { return *this == VideoGrants{}; }
};

struct SIPGrants {
  bool admin = false;
  bool call = false;
  friend bool operator==(const SIPGrants&, const SIPGrants&) = default;
};

struct AgentGrants {
  bool admin = false;
  bool simulation_admin = false;
  bool database_admin = false;
  bool dispatch_admin = false;
  friend bool operator==(const AgentGrants&, const AgentGrants&) = default;
};

struct AgentEndpointGrants {
  bool call = false;
  std::string agent_name;
  std::string deployment;
  friend bool operator==(const AgentEndpointGrants&, const AgentEndpointGrants&) = default;
  bool is_default() const { return *this == AgentEndpointGrants{}; }
};

struct AgentThreadGrants {
  bool all = false;
  std::string scope;
  std::vector<std::string> thread_ids;
  bool list = false;
  bool create = false;
  bool write = false;
  bool read = false;
  bool remove = false;  // JSON key "delete"
  friend bool operator==(const AgentThreadGrants&, const AgentThreadGrants&) = default;
  bool is_default() const { return *this == AgentThreadGrants{}; }
};

struct InferenceGrants {
  bool perform = false;
  friend bool operator==(const InferenceGrants&, const InferenceGrants&) = default;
};

struct ObservabilityGrants {
  bool write = false;
  friend bool operator==(const ObservabilityGrants&, const ObservabilityGrants&) = default;
};

// Which registered claims a read found (verification needs presence, not
// just the defaulted values).
struct ClaimsPresence {
  bool exp = false;
  bool iss = false;
  bool nbf = false;
  bool aud = false;
};

struct Claims {
  uint64_t exp = 0;
  std::string iss;
  uint64_t nbf = 0;
  std::string sub;
  std::string name;
  std::string kind;
  VideoGrants video;
  SIPGrants sip;
  AgentGrants agent;
  AgentEndpointGrants agent_endpoint;
  AgentThreadGrants agent_thread;
  InferenceGrants inference;
  ObservabilityGrants observability;
  std::string sha256;
  std::string metadata;
  AttributeMap attributes;
  std::optional<RoomConfiguration> room_config;

  friend bool operator==(const Claims&, const Claims&) = default;

  // Compact JSON text. Fails only when the room configuration cannot be written.
  Result<std::string, std::string> serialize() const;

  // Reads claims from JSON text; absent keys keep their defaults. The error is
  // a description of what was wrong, for logs and tests only.
  static Result<Claims, std::string> deserialize(std::string_view json, ClaimsPresence* presence = nullptr);
  // The same read into `out`, which holds the defaults on entry, so that a
  // caller can read into its own result without moving the claims. Returns the
  // error; `out` is then unspecified.
  static std::optional<std::string> deserialize_into(std::string_view json, Claims& out,
                                                     ClaimsPresence* presence = nullptr);
};

// Nesting beyond this depth fails a read, which bounds the work and the stack
// that an unverified token can cost.
inline constexpr size_t kMaxClaimsJsonDepth = 128;

}  // namespace zv::token
