// Access tokens: the token error, API credentials, the token builder that
// signs claims as an HS256 JWT, the verifier, and the unverified reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/result.h"
#include "token/claims.h"
#include "token/jwt.h"

namespace zv::token {

class AccessTokenError {
 public:
  // Values are the exported case indices.
  enum class Kind : int32_t { InvalidKeys = 1, InvalidEnv = 2, InvalidClaims = 3, Encoding = 4 };

  static AccessTokenError invalid_keys() { return {Kind::InvalidKeys, {}}; }
  static AccessTokenError invalid_env(std::string reason) { return {Kind::InvalidEnv, std::move(reason)}; }
  static AccessTokenError invalid_claims(std::string text) { return {Kind::InvalidClaims, std::move(text)}; }
  static AccessTokenError encoding(jwt::Error e) { return {Kind::Encoding, e.display()}; }
  static AccessTokenError encoding(std::string reason) { return {Kind::Encoding, std::move(reason)}; }

  Kind kind() const { return kind_; }
  int32_t index() const { return static_cast<int32_t>(kind_); }
  // "Invalid API Key or Secret Key", "Invalid environment", "invalid claims: {}",
  // "failed to encode jwt". Only InvalidClaims shows what it holds.
  std::string display() const;
  // What the error holds: the environment or JWT failure, or the claims rule.
  // For logs and tests; it never reaches the host except through display().
  const std::string& detail() const { return detail_; }

  friend bool operator==(const AccessTokenError&, const AccessTokenError&) = default;

 private:
  AccessTokenError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

inline constexpr std::string_view kRoomJoinRule = "token grants room_join but doesn't have an identity or room";
inline constexpr uint64_t kDefaultTtlSeconds = 21600;  // 6 hours
inline constexpr int64_t kLeewaySeconds = 60;

struct ApiCredentials {
  std::string key;
  std::string secret;
};

// Reads ZORVANE_API_KEY, then ZORVANE_API_SECRET; a variable that is unset or
// not UTF-8 fails with InvalidEnv (the second is then not read). Empty values pass.
Result<ApiCredentials, AccessTokenError> read_credentials_from_env();

// Time since the Unix epoch; the clock can be replaced for tests.
struct SystemTime {
  bool before_epoch = false;  // the clock reads earlier than 1970
  uint64_t secs = 0;
  uint32_t nanos = 0;
};
using ClockFn = SystemTime (*)();
SystemTime system_now();
// Replaces the clock used by the token code (nullptr restores the system clock).
void set_clock_for_testing(ClockFn clock);

// The token builder.
class AccessToken {
 public:
  // Claims at their defaults with "iss" = key, "nbf" = now, "exp" = now + 6 h.
  static AccessToken with_api_key(std::string key, std::string secret);
  // The same with credentials from the environment.
  static Result<AccessToken, AccessTokenError> from_env();

  AccessToken& with_ttl(Duration ttl);  // "exp" = now + ttl; "nbf" unchanged
  AccessToken& with_grants(VideoGrants grants);
  AccessToken& with_identity(std::string identity);
  AccessToken& with_name(std::string name);
  AccessToken& with_kind(std::string kind);
  AccessToken& with_metadata(std::string metadata);
  AccessToken& with_sha256(std::string sha256);
  AccessToken& with_attributes(AttributeMap attributes);
  AccessToken& with_room_config(RoomConfiguration config);

  Claims& claims() { return claims_; }
  const Claims& claims() const { return claims_; }

  // Checks (keys, then the room-join rule) and signs with HS256.
  Result<std::string, AccessTokenError> to_jwt() &&;

 private:
  AccessToken(std::string key, std::string secret);
  std::string api_key_;
  std::string api_secret_;
  Claims claims_;
  std::optional<std::string> clock_error_;  // a time that cannot be written
};

class TokenVerifier {
 public:
  static TokenVerifier with_api_key(std::string key, std::string secret);
  static Result<TokenVerifier, AccessTokenError> from_env();

  // Signature (HS256 only), then "exp" (required), "nbf", "iss" and "aud"
  // checked with a 60 s leeway. An empty secret fails with InvalidKeys; every
  // other failure is Encoding.
  Result<Claims, AccessTokenError> verify(std::string_view token) const;

 private:
  TokenVerifier(std::string key, std::string secret) : api_key_(std::move(key)), api_secret_(std::move(secret)) {}
  std::string api_key_;
  std::string api_secret_;
};

// Decodes the claims without checking the signature or any claim. Only for
// inspecting a token, never for trusting one.
Result<Claims, AccessTokenError> claims_from_unverified(std::string_view token);

}  // namespace zv::token
