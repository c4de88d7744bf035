// Exported access-token functions: generation, verification and unverified
// reading, with the records of the C interface mapped onto the token module's.
#include "base/log.h"
#include "ffi/types_gen.h"
#include "token/access_token.h"

namespace zv::ffi {
namespace {

constexpr const char* kTarget = "zorvane_ffi::core_modules::access_token";

AccessTokenError lower_error(const token::AccessTokenError& e) {
  return AccessTokenError{static_cast<AccessTokenError::Kind>(e.index()), e.display()};
}

template <class To, class From>
To copy_map(const From& m) {
  return To(m.begin(), m.end());
}

// The exported and the core video grant have the same sixteen fields.
template <class To, class From>
To copy_video_grants(const From& g) {
  To v;
  v.room_create = g.room_create;
  v.room_list = g.room_list;
  v.room_record = g.room_record;
  v.room_admin = g.room_admin;
  v.room_join = g.room_join;
  v.room = g.room;
  v.destination_room = g.destination_room;
  v.can_publish = g.can_publish;
  v.can_subscribe = g.can_subscribe;
  v.can_publish_data = g.can_publish_data;
  v.can_publish_sources = g.can_publish_sources;
  v.can_update_own_metadata = g.can_update_own_metadata;
  v.ingress_admin = g.ingress_admin;
  v.hidden = g.hidden;
  v.recorder = g.recorder;
  v.agent = g.agent;
  return v;
}

token::VideoGrants to_core(const VideoGrants& g) { return copy_video_grants<token::VideoGrants>(g); }
VideoGrants to_exported(const token::VideoGrants& g) { return copy_video_grants<VideoGrants>(g); }

// Egress and tags have no exported counterpart: absent when generating,
// dropped when reading. The restart policy is cast unchecked: the JSON writer
// refuses a number that names no policy.
template <class To, class From>
To copy_room_configuration(const From& c) {
  To r;
  r.name = c.name;
  r.empty_timeout = c.empty_timeout;
  r.departure_timeout = c.departure_timeout;
  r.max_participants = c.max_participants;
  r.metadata = c.metadata;
  r.min_playout_delay = c.min_playout_delay;
  r.max_playout_delay = c.max_playout_delay;
  r.sync_streams = c.sync_streams;
  for (const auto& a : c.agents) {
    typename decltype(r.agents)::value_type d;
    d.agent_name = a.agent_name;
    d.metadata = a.metadata;
    d.restart_policy = static_cast<decltype(d.restart_policy)>(a.restart_policy);
    d.deployment = a.deployment;
    d.attributes = copy_map<decltype(d.attributes)>(a.attributes);
    r.agents.push_back(std::move(d));
  }
  return r;
}

token::RoomConfiguration to_core(const RoomConfiguration& c) {
  return copy_room_configuration<token::RoomConfiguration>(c);
}
RoomConfiguration to_exported(const token::RoomConfiguration& c) {
  return copy_room_configuration<RoomConfiguration>(c);
}

// The agent grants are dropped: the exported record has no place for them.
Claims to_exported(const token::Claims& c) {
  Claims r;
  r.exp = c.exp;
  r.iss = c.iss;
  r.nbf = c.nbf;
  r.sub = c.sub;
  r.name = c.name;
  r.kind = c.kind;
  r.video = to_exported(c.video);
  r.sip = SIPGrants{c.sip.admin, c.sip.call};
  r.inference = InferenceGrants{c.inference.perform};
  r.observability = ObservabilityGrants{c.observability.write};
  r.sha256 = c.sha256;
  r.metadata = c.metadata;
  r.attributes = copy_map<decltype(r.attributes)>(c.attributes);
  if (c.room_config) r.room_configuration = to_exported(*c.room_config);
  return r;
}

}  // namespace

namespace impl {

Result<std::string, AccessTokenError> token_generate(TokenOptions options, std::optional<ApiCredentials> credentials) {
  ZV_DEBUG(kTarget, "Generating access token");
  std::optional<token::AccessToken> builder;
  if (credentials) {
    builder.emplace(token::AccessToken::with_api_key(std::move(credentials->key), std::move(credentials->secret)));
  } else {
    auto t = token::AccessToken::from_env();
    if (!t) return Err(lower_error(t.error()));
    builder.emplace(std::move(*t));
  }
  token::AccessToken& t = *builder;
  if (options.ttl) t.with_ttl(token::Duration{options.ttl->secs, options.ttl->nanos});
  if (options.video_grants) t.with_grants(to_core(*options.video_grants));
  if (options.sip_grants) t.claims().sip = token::SIPGrants{options.sip_grants->admin, options.sip_grants->call};
  if (options.inference_grants) t.claims().inference.perform = options.inference_grants->perform;
  if (options.observability_grants) t.claims().observability.write = options.observability_grants->write;
  if (options.identity) t.with_identity(std::move(*options.identity));
  if (options.name) t.with_name(std::move(*options.name));
  if (options.kind) t.with_kind(std::move(*options.kind));
  if (options.metadata) t.with_metadata(std::move(*options.metadata));
  if (options.attributes) t.with_attributes(copy_map<token::AttributeMap>(*options.attributes));
  if (options.sha256) t.with_sha256(std::move(*options.sha256));
  if (options.room_configuration) t.with_room_config(to_core(*options.room_configuration));
  auto token = std::move(t).to_jwt();
  if (!token) return Err(lower_error(token.error()));
  return std::move(*token);
}

Result<Claims, AccessTokenError> token_verify(std::string token, std::optional<ApiCredentials> credentials) {
  ZV_DEBUG(kTarget, "Verifying access token");
  std::optional<token::TokenVerifier> verifier;
  if (credentials) {
    verifier.emplace(token::TokenVerifier::with_api_key(std::move(credentials->key), std::move(credentials->secret)));
  } else {
    auto v = token::TokenVerifier::from_env();
    if (!v) return Err(lower_error(v.error()));
    verifier.emplace(std::move(*v));
  }
  auto claims = verifier->verify(token);
  if (!claims) return Err(lower_error(claims.error()));
  return to_exported(*claims);
}

Result<Claims, AccessTokenError> token_claims_from_unverified(std::string token) {
  auto claims = token::claims_from_unverified(token);
  if (!claims) return Err(lower_error(claims.error()));
  return to_exported(*claims);
}

}  // namespace impl
}  // namespace zv::ffi
