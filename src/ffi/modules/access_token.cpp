// Exported access-token functions: generation, verification and unverified
// reading. The records of the C interface are the token module's own; only
// TokenOptions, which exists only on the boundary, is applied here.
#include "base/log.h"
#include "ffi/types_gen.h"
#include "token/access_token.h"

namespace zv::ffi {
namespace {

constexpr const char* kTarget = "zorvane_ffi::core_modules::access_token";

// Every present option replaces the builder's value. The exported room
// configuration has no egress and no tags: they stay absent.
void apply(token::AccessToken& t, TokenOptions& options) {
  if (options.ttl) t.with_ttl(*options.ttl);
  if (options.video_grants) t.with_grants(std::move(*options.video_grants));
  if (options.sip_grants) t.claims().sip = *options.sip_grants;
  if (options.inference_grants) t.claims().inference = *options.inference_grants;
  if (options.observability_grants) t.claims().observability = *options.observability_grants;
  if (options.identity) t.with_identity(std::move(*options.identity));
  if (options.name) t.with_name(std::move(*options.name));
  if (options.kind) t.with_kind(std::move(*options.kind));
  if (options.metadata) t.with_metadata(std::move(*options.metadata));
  if (options.attributes) t.with_attributes(token::AttributeMap(options.attributes->begin(), options.attributes->end()));
  if (options.sha256) t.with_sha256(std::move(*options.sha256));
  if (options.room_configuration) t.with_room_config(std::move(*options.room_configuration));
}

// The generator or verifier for the given credentials, else for those of the environment.
template <class T>
Result<T, token::AccessTokenError> with_credentials(std::optional<token::ApiCredentials>& credentials) {
  if (!credentials) return T::from_env();
  return T::with_api_key(std::move(credentials->key), std::move(credentials->secret));
}

}  // namespace

namespace impl {

// Claims leave the library without the agent grants: the exported record has no
// place for them.
Result<std::string, token::AccessTokenError> token_generate(TokenOptions options,
                                                            std::optional<token::ApiCredentials> credentials) {
  ZV_DEBUG(kTarget, "Generating access token");
  auto builder = with_credentials<token::AccessToken>(credentials);
  if (!builder) return Err(std::move(builder).error());
  apply(*builder, options);
  return std::move(*builder).to_jwt();
}

Result<token::Claims, token::AccessTokenError> token_verify(std::string token,
                                                           std::optional<token::ApiCredentials> credentials) {
  ZV_DEBUG(kTarget, "Verifying access token");
  auto verifier = with_credentials<token::TokenVerifier>(credentials);
  if (!verifier) return Err(std::move(verifier).error());
  return verifier->verify(token);
}

Result<token::Claims, token::AccessTokenError> token_claims_from_unverified(std::string token) {
  return token::claims_from_unverified(token);
}

}  // namespace impl
}  // namespace zv::ffi
