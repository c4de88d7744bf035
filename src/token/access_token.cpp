/*
 * Builds signed HS256 access tokens and checks received ones against the same key and secret. A
 * token is assembled by an AccessToken, whose constructor fills issuer, start and expiry, whose
 * setters fill the other claims, and whose to_jwt validates and signs once at the end.
 * TokenVerifier goes the other way: signature first, then JSON, then the time, issuer and audience
 * checks. Both sides read the time through one replaceable clock and report failures as
 * AccessTokenError values.
 */
#include "token/access_token.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"
#include "token/hmac.h"
#include "token/jwt_provider.h"

namespace zv::token {
namespace {

// Null selects system_now. Relaxed order is enough because the pointer is the only thing the
// threads share through it.
std::atomic<ClockFn> g_clock{nullptr};

SystemTime now() {
  ClockFn f = g_clock.load(std::memory_order_relaxed);
  return f ? f() : system_now();
}

// A variable that is set but empty is returned as an empty string, not as an error; to_jwt and
// verify then refuse it with invalid_keys.
Result<std::string, AccessTokenError> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return Err(AccessTokenError::invalid_env(fmt::format("{}: environment variable not found", name)));
  std::string s(v);
  if (!utf8_valid(s))
    return Err(AccessTokenError::invalid_env(fmt::format("{}: environment variable was not valid unicode", name)));
  return s;
}

}  // namespace

// Only InvalidClaims adds its detail to the text; for InvalidEnv and Encoding the cause is left
// out here.
std::string AccessTokenError::display() const {
  switch (kind_) {
    case Kind::InvalidKeys: return "Invalid API Key or Secret Key";
    case Kind::InvalidEnv: return "Invalid environment";
    case Kind::InvalidClaims: return "invalid claims: " + detail_;
    case Kind::Encoding: return "failed to encode jwt";
  }
  return "failed to encode jwt";
}

// The key is looked up first, so when both variables are absent the error names the key.
Result<ApiCredentials, AccessTokenError> read_credentials_from_env() {
  auto key = env_var("ZORVANE_API_KEY");
  if (!key) return Err(std::move(key).error());
  auto secret = env_var("ZORVANE_API_SECRET");
  if (!secret) return Err(std::move(secret).error());
  return ApiCredentials{std::move(*key), std::move(*secret)};
}

SystemTime system_now() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  auto ns = duration_cast<nanoseconds>(d).count();
  // A time before 1970 gets a flag because the unsigned seconds cannot hold it. Otherwise the
  // count is split: 1500000000 ns gives 1 s and 500000000 ns.
  if (ns < 0) return SystemTime{true, 0, 0};
  return SystemTime{false, static_cast<uint64_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)};
}

// Replaces the clock for the whole process, tokens and verifiers alike; null brings the system
// clock back.
void set_clock_for_testing(ClockFn clock) { g_clock.store(clock, std::memory_order_relaxed); }

// ---- AccessToken ----

AccessToken::AccessToken(std::string key, std::string secret)
    : api_key_(std::move(key)), api_secret_(std::move(secret)) {
  // Copied from the member, since the parameter `key` has already been moved from.
  claims_.iss = api_key_;
  SystemTime t = now();
  if (t.before_epoch) {
    // A constructor has no result to return, so the failure is stored and to_jwt reports it.
    clock_error_ = "system clock before the Unix epoch";
    return;
  }
  claims_.nbf = t.secs;
  if (t.secs > UINT64_MAX - kDefaultTtlSeconds) {
    clock_error_ = "expiry beyond the range of a token";
    return;
  }
  claims_.exp = t.secs + kDefaultTtlSeconds;
}

AccessToken AccessToken::with_api_key(std::string key, std::string secret) {
  return AccessToken(std::move(key), std::move(secret));
}

Result<AccessToken, AccessTokenError> AccessToken::from_env() {
  auto c = read_credentials_from_env();
  if (!c) return Err(std::move(c).error());
  return AccessToken(std::move(c->key), std::move(c->secret));
}

// The lifetime counts from this call, not from construction or signing, and nbf stays as it was.
// On a clock error exp keeps its old value and to_jwt fails.
AccessToken& AccessToken::with_ttl(Duration ttl) {
  SystemTime t = now();
  if (t.before_epoch) {
    clock_error_ = "system clock before the Unix epoch";
    return *this;
  }
  uint64_t nanos = uint64_t{t.nanos} + ttl.nanos;
  // Fractions of both times can add up to a further second: at 100 s + 700000000 ns, a ttl of 1 s
  // + 500000000 ns gives 1200000000 ns, carry 1 and exp 102. The remaining 200000000 ns are
  // dropped.
  uint64_t carry = nanos / 1000000000;
  // The first test must come first: it proves that the sum in the second cannot wrap.
  if (t.secs > UINT64_MAX - ttl.secs || t.secs + ttl.secs > UINT64_MAX - carry) {
    clock_error_ = "expiry beyond the range of a token";
    return *this;
  }
  claims_.exp = t.secs + ttl.secs + carry;
  return *this;
}

// Like the setters below, this replaces the whole claim without merging or checking. The rule
// linking room_join, identity and room waits for to_jwt, so the calls can come in any order.
AccessToken& AccessToken::with_grants(VideoGrants grants) {
  claims_.video = std::move(grants);
  return *this;
}
AccessToken& AccessToken::with_identity(std::string identity) {
  claims_.sub = std::move(identity);
  return *this;
}
AccessToken& AccessToken::with_name(std::string name) {
  claims_.name = std::move(name);
  return *this;
}
AccessToken& AccessToken::with_kind(std::string kind) {
  claims_.kind = std::move(kind);
  return *this;
}
AccessToken& AccessToken::with_metadata(std::string metadata) {
  claims_.metadata = std::move(metadata);
  return *this;
}
AccessToken& AccessToken::with_sha256(std::string sha256) {
  claims_.sha256 = std::move(sha256);
  return *this;
}
AccessToken& AccessToken::with_attributes(AttributeMap attributes) {
  claims_.attributes = std::move(attributes);
  return *this;
}
AccessToken& AccessToken::with_room_config(RoomConfiguration config) {
  claims_.room_config = std::move(config);
  return *this;
}

// Callable only on an rvalue, as in std::move(token).to_jwt(). The checks run from keys to claims
// to clock, so a token with several problems reports the first of these.
Result<std::string, AccessTokenError> AccessToken::to_jwt() && {
  install_jwt_provider();
  if (api_key_.empty() || api_secret_.empty()) return Err(AccessTokenError::invalid_keys());
  if (claims_.video.room_join && (claims_.sub.empty() || claims_.video.room.empty()))
    return Err(AccessTokenError::invalid_claims(std::string(kRoomJoinRule)));
  if (clock_error_) return Err(AccessTokenError::encoding(jwt::Error{jwt::Error::Kind::Clock, *clock_error_}));
  auto payload = claims_.serialize();
  if (!payload) return Err(AccessTokenError::encoding(jwt::Error{jwt::Error::Kind::Json, std::move(payload).error()}));
  auto token = jwt::encode(jwt::Algorithm::HS256, *payload, jwt::Key::secret(byte_span(api_secret_)));
  if (!token) return Err(AccessTokenError::encoding(std::move(token).error()));
  return std::move(*token);
}

// ---- TokenVerifier ----

TokenVerifier TokenVerifier::with_api_key(std::string key, std::string secret) {
  return TokenVerifier(std::move(key), std::move(secret));
}

Result<TokenVerifier, AccessTokenError> TokenVerifier::from_env() {
  auto c = read_credentials_from_env();
  if (!c) return Err(std::move(c).error());
  return TokenVerifier(std::move(c->key), std::move(c->secret));
}

// Claims come back only when every check passes; a failure replaces whatever had been parsed into
// `out`.
Result<Claims, AccessTokenError> TokenVerifier::verify(std::string_view token) const {
  using K = jwt::Error::Kind;
  // Every path returns `out`, so the claims are read in place and never moved.
  Result<Claims, AccessTokenError> out;
  auto fail = [&out](AccessTokenError e) { out = Err(std::move(e)); };
  install_jwt_provider();
  // Anyone can compute an HMAC under the empty key.
  if (api_secret_.empty()) {
    fail(AccessTokenError::invalid_keys());
    return out;
  }

  // The accepted algorithms are fixed here, so the token's own header cannot widen the choice.
  static constexpr jwt::Algorithm kAccepted[] = {jwt::Algorithm::HS256};
  auto payload = jwt::decode_verified(token, kAccepted, jwt::Key::secret(byte_span(api_secret_)));
  if (!payload) {
    fail(AccessTokenError::encoding(std::move(payload).error()));
    return out;
  }

  // Records which claims the token carried, because a missing exp or nbf could not be told from a
  // zero by value alone.
  ClaimsPresence seen;
  // A view into `payload`, which must outlive the parsing.
  std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  Claims& claims = *out;
  if (auto error = Claims::deserialize_into(text, claims, &seen)) {
    fail(AccessTokenError::encoding(jwt::Error{K::Json, std::move(*error)}));
    return out;
  }

  // Returns the error instead of calling fail, since `claims` refers into `out` and fail would
  // overwrite it while it is being read.
  auto rejected = [&]() -> std::optional<AccessTokenError> {
    SystemTime t = now();
    if (t.before_epoch) return AccessTokenError::encoding(jwt::Error{K::Clock, "system clock before the Unix epoch"});
    // Compare in a wider type so the leeway never wraps.
    const __int128 now_s = t.secs;
    if (!seen.exp) return AccessTokenError::encoding(jwt::Error{K::MissingRequiredClaim, "exp"});
    // Signed arithmetic matters near zero: with now at 10 and a leeway of 60, say, the limit is
    // -50, where unsigned seconds would wrap to a huge number. A token whose exp equals the limit
    // still passes.
    if (static_cast<__int128>(claims.exp) < now_s - kLeewaySeconds)
      return AccessTokenError::encoding(jwt::Error{K::ExpiredSignature, {}});
    if (seen.nbf && static_cast<__int128>(claims.nbf) > now_s + kLeewaySeconds)
      return AccessTokenError::encoding(jwt::Error{K::ImmatureSignature, {}});
    // The issuer is compared only when present, while a token with any audience is refused, as the
    // verifier has none to match it with.
    if (seen.iss && claims.iss != api_key_) return AccessTokenError::encoding(jwt::Error{K::InvalidIssuer, {}});
    if (seen.aud) return AccessTokenError::encoding(jwt::Error{K::InvalidAudience, {}});
    return std::nullopt;
  }();
  if (rejected) fail(std::move(*rejected));
  return out;
}

// Takes no key and checks neither signature, times, issuer nor audience, so the result shows only
// what the token says about itself. Use verify wherever access depends on the claims.
Result<Claims, AccessTokenError> claims_from_unverified(std::string_view token) {
  install_jwt_provider();
  auto payload = jwt::decode_unverified(token);
  if (!payload) return Err(AccessTokenError::encoding(std::move(payload).error()));
  std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto claims = Claims::deserialize(text);
  if (!claims) return Err(AccessTokenError::encoding(jwt::Error{jwt::Error::Kind::Json, std::move(claims).error()}));
  return std::move(*claims);
}

}  // namespace zv::token
