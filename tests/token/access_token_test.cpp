/*
 * Checks how access tokens are signed, verified and read without verification, and how credentials
 * come from the environment. Tests whose outcome depends on time install a FakeClock, so exp and
 * nbf can be compared with exact numbers. Signing goes through the AccessToken builder, which
 * to_jwt consumes, hence the std::move on named tokens. Tokens the builder would not produce, such
 * as expired ones or ones naming another algorithm, are put together by make_token from a raw
 * header, payload and secret. Failures are checked by error kind, and by display text or detail
 * where those say more.
 */
#include "token/access_token.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_util.h"
#include "testing/result_matchers.h"

namespace zv::token {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using ::zv::test::b64url;
using ::zv::test::EnvVar;
using ::zv::test::FakeClock;
using ::zv::test::kHs256Header;
using ::zv::test::make_token;
using ::zv::test::payload_of;
using Kind = AccessTokenError::Kind;

// Seconds since the epoch. TokenShape spells out 1700000000 and 1700021600 as literals, so a
// change here has to be made there too.
constexpr uint64_t kNow = 1700000000;

// The index is the number a host reads first in an encoded error. The broken rule is part of the
// InvalidClaims text, while the details given to invalid_env and encoding stay out of the display
// text.
TEST(AccessTokenError, CasesIndicesAndTexts) {
  struct Case {
    AccessTokenError e;
    int32_t index;
    std::string text;
  };
  const Case cases[] = {
      {AccessTokenError::invalid_keys(), 1, "Invalid API Key or Secret Key"},
      {AccessTokenError::invalid_env("ZORVANE_API_KEY: environment variable not found"), 2, "Invalid environment"},
      {AccessTokenError::invalid_claims(std::string(kRoomJoinRule)), 3,
       "invalid claims: token grants room_join but doesn't have an identity or room"},
      {AccessTokenError::encoding(jwt::Error{jwt::Error::Kind::InvalidSignature, {}}), 4, "failed to encode jwt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.index(), c.index);
    EXPECT_EQ(c.e.display(), c.text);
  }
}

// The EnvVar objects live to the end of their block and each block sets both variables, so no case
// relies on the one before it.
TEST(Credentials, FromTheEnvironment) {
  {
    EnvVar k("ZORVANE_API_KEY", nullptr), s("ZORVANE_API_SECRET", "secret");
    auto r = read_credentials_from_env();
    ASSERT_THAT(r, IsErr());
    EXPECT_EQ(r.error().kind(), Kind::InvalidEnv);
    EXPECT_EQ(r.error().display(), "Invalid environment");
    // The display text is the same whichever variable is missing; the detail is where the name can
    // be found.
    EXPECT_NE(r.error().detail().find("ZORVANE_API_KEY"), std::string::npos);
  }
  {
    EnvVar k("ZORVANE_API_KEY", "key"), s("ZORVANE_API_SECRET", nullptr);
    auto r = read_credentials_from_env();
    ASSERT_THAT(r, IsErr());
    EXPECT_NE(r.error().detail().find("ZORVANE_API_SECRET"), std::string::npos);
  }
  {
    // These two bytes are not valid UTF-8 and are refused with the same kind as a missing
    // variable. The next block shows that non-ASCII text is accepted when it is valid: c3 a9
    // encodes one character.
    EnvVar k("ZORVANE_API_KEY", "\xff\xfe"), s("ZORVANE_API_SECRET", "secret");
    EXPECT_EQ(read_credentials_from_env().error().kind(), Kind::InvalidEnv);
  }
  {
    EnvVar k("ZORVANE_API_KEY", "key"), s("ZORVANE_API_SECRET", "s\xc3\xa9");
    auto r = read_credentials_from_env();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->key, "key");
    EXPECT_EQ(r->secret, "s\xc3\xa9");
  }
  {
    // Empty values pass here and fail at signing.
    EnvVar k("ZORVANE_API_KEY", ""), s("ZORVANE_API_SECRET", "");
    auto t = AccessToken::from_env();
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(std::move(*t).to_jwt().error().kind(), Kind::InvalidKeys);
    auto v = TokenVerifier::from_env();
    ASSERT_THAT(v, IsOk());
    // "a.b.c" is malformed and would give Encoding with usable keys. InvalidKeys shows that the
    // keys are checked before the token is parsed.
    EXPECT_EQ(v->verify("a.b.c").error().kind(), Kind::InvalidKeys);
  }
}

TEST(Generate, TimesFromTheClock) {
  // The clock reads kNow plus 0.7 seconds. Claims hold whole seconds and the fraction is dropped,
  // so nbf is kNow and exp is kNow + 21600, the default lifetime of six hours.
  FakeClock clock(kNow, 700000000);
  auto t = AccessToken::with_api_key("key", "secret");
  EXPECT_EQ(t.claims().nbf, kNow);
  EXPECT_EQ(t.claims().exp, kNow + 21600);
  EXPECT_EQ(t.claims().iss, "key");

  // ttl: a fresh clock reading plus the duration, nanoseconds carried.
  FakeClock::set(kNow + 5, 700000000);
  // 5.7 s + 0.5 s = 6.2 s, so exp is kNow + 6. Adding the whole seconds alone would give kNow + 5.
  // nbf keeps the value from construction.
  t.with_ttl({0, 500000000});
  EXPECT_EQ(t.claims().exp, kNow + 6);
  EXPECT_EQ(t.claims().nbf, kNow);
  t.with_ttl({3600, 0});
  EXPECT_EQ(t.claims().exp, kNow + 5 + 3600);
  // A zero duration is taken literally and does not bring back the default lifetime. Each call
  // also starts from the clock, not from the previous exp, or the 3600 seconds above would still
  // be in the result.
  t.with_ttl({0, 0});
  EXPECT_EQ(t.claims().exp, kNow + 5);
}

TEST(Generate, ClockProblemsFailWithoutEndingTheProcess) {
  // Adding the default 21600 seconds to this reading passes the 64-bit limit. The constructor has
  // no way to report that, so the failure surfaces in to_jwt.
  FakeClock clock(UINT64_MAX - 10);
  EXPECT_EQ(AccessToken::with_api_key("k", "s").to_jwt().error().kind(), Kind::Encoding);
  FakeClock::set(kNow);
  auto t = AccessToken::with_api_key("k", "s");
  // Here the clock is fine and the ttl is at fault: kNow + UINT64_MAX - 5 does not fit in 64 bits.
  t.with_ttl({UINT64_MAX - 5, 0});
  EXPECT_EQ(std::move(t).to_jwt().error().kind(), Kind::Encoding);
  FakeClock::set_before_epoch(true);
  EXPECT_EQ(AccessToken::with_api_key("k", "s").to_jwt().error().kind(), Kind::Encoding);
  // The flag is set through a static function, not on `clock`, so it is cleared here rather than
  // left on for later readers of the clock.
  FakeClock::set_before_epoch(false);
}

// Keys are checked before claims. The two empty-key cases also ask for room_join without an
// identity, so they would report InvalidClaims if the order were reversed. The last case shows
// that a room alone, without room_join, needs no identity.
TEST(Generate, ChecksInOrder) {
  FakeClock clock(kNow);
  VideoGrants join;
  join.room_join = true;
  join.room = "room";
  struct Case {
    const char* name;
    std::string key, secret, identity;
    VideoGrants grants;
    // Empty when the token is expected to sign.
    std::optional<Kind> error;
  };
  VideoGrants join_no_room = join;
  join_no_room.room.clear();
  const Case cases[] = {
      {"join with identity and room", "k", "s", "me", join, std::nullopt},
      {"join without identity", "k", "s", "", join, Kind::InvalidClaims},
      {"join without room", "k", "s", "me", join_no_room, Kind::InvalidClaims},
      {"empty key first", "", "s", "", join, Kind::InvalidKeys},
      {"empty secret first", "k", "", "", join, Kind::InvalidKeys},
      {"room without join", "k", "s", "", [] { VideoGrants g; g.room = "r"; return g; }(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = AccessToken::with_api_key(c.key, c.secret);
    t.with_grants(c.grants).with_identity(c.identity);
    auto r = std::move(t).to_jwt();
    ASSERT_EQ(r.ok(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error().kind(), *c.error) << c.name;
    }
  }
  auto t = AccessToken::with_api_key("k", "s");
  t.with_grants(join);
  EXPECT_EQ(std::move(t).to_jwt().error().display(),
            "invalid claims: token grants room_join but doesn't have an identity or room");
}

TEST(Generate, TokenShape) {
  FakeClock clock(kNow);
  auto token = AccessToken::with_api_key("key", "secret").to_jwt();
  ASSERT_THAT(token, IsOk());
  // The header segment is the same for every token.
  EXPECT_EQ(token->substr(0, token->find('.')), "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9");
  EXPECT_EQ(b64url(kHs256Header), "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9");
  // Claims left at their defaults are not written at all, so only three remain. exp is 1700000000
  // + 21600 = 1700021600.
  EXPECT_EQ(payload_of(*token), R"({"exp":1700021600,"iss":"key","nbf":1700000000})");
  auto sig = base64_decode(token->substr(token->rfind('.') + 1), Base64Kind::UrlSafeNoPad);
  ASSERT_THAT(sig, IsOk());
  EXPECT_EQ(sig->size(), 32u);
  // Signing the same payload independently must give the same text. This ties the signature to the
  // HS256 header, the payload and the secret, beyond the 32-byte length that HMAC-SHA256 gives.
  EXPECT_EQ(*token, make_token(kHs256Header, payload_of(*token), "secret"));
}

TEST(Generate, RoomConfigurationPolicies) {
  FakeClock clock(kNow);
  // Only the first entry names std::tuple; it fixes the element type that the braced entries
  // convert to. Policy 0 is the default and is left out of the JSON, 1 is written by name, and 2
  // has no name to write, so signing fails.
  for (auto [policy, ok, fragment] : {std::tuple{0, true, R"({"agents":[{"agentName":"a"}]})"},
                                      {1, true, R"({"agents":[{"agentName":"a","restartPolicy":"JRP_NEVER"}]})"},
                                      {2, false, ""}}) {
    RoomConfiguration rc;
    rc.agents.push_back(RoomAgentDispatch{"a", "", static_cast<proto::RestartPolicy>(policy), "", {}});
    auto t = AccessToken::with_api_key("k", "s");
    t.with_room_config(rc);
    auto r = std::move(t).to_jwt();
    ASSERT_EQ(r.ok(), ok) << policy;
    if (ok) {
      EXPECT_NE(payload_of(*r).find(std::string("\"roomConfig\":") + fragment), std::string::npos) << payload_of(*r);
    } else {
      EXPECT_EQ(r.error().kind(), Kind::Encoding);
    }
  }
}

TEST(Verify, GeneratedTokensVerifyToTheirClaims) {
  FakeClock clock(kNow);
  auto t = AccessToken::with_api_key("key", "secret");
  VideoGrants g;
  g.room_join = true;
  g.room = "room";
  g.can_publish = false;
  t.with_grants(g).with_identity("me").with_name("Me").with_attributes({{"a", "b"}});
  t.claims().agent.admin = true;  // kept in the token, returned by the core reader
  RoomConfiguration rc;
  rc.name = "room";
  rc.max_participants = 5;
  t.with_room_config(rc);
  // Copied now because to_jwt consumes the token and its claims.
  Claims want = t.claims();
  auto token = std::move(t).to_jwt();
  ASSERT_THAT(token, IsOk());
  auto claims = TokenVerifier::with_api_key("key", "secret").verify(*token);
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
  // called on a good result.
  ASSERT_THAT(claims, IsOk()) << claims.error().detail();
  EXPECT_EQ(*claims, want);
  auto unverified = claims_from_unverified(*token);
  ASSERT_THAT(unverified, IsOk());
  EXPECT_EQ(*unverified, want);
}

TEST(Verify, ClaimChecks) {
  FakeClock clock(kNow);
  const std::string now = std::to_string(kNow);
  // Signed arithmetic lets offsets go below kNow: at(-61) is "1699999939".
  auto at = [](int64_t off) { return std::to_string(static_cast<int64_t>(kNow) + off); };
  struct Case {
    std::string payload;
    bool verifies;
  };
  // Both time checks allow 60 seconds of leeway, inclusive: an exp 60 seconds ago passes and 61
  // fails, and likewise for an nbf ahead. A missing iss passes but a different or empty one does
  // not, and an aud is refused in either form. The largest 64-bit exp must pass without wrapping
  // when leeway is applied. The array payloads are read by position, exp and then iss.
  const Case cases[] = {
      {R"({"exp":)" + at(3600) + R"(,"iss":"key","nbf":)" + now + "}", true},
      {R"({"exp":)" + at(-59) + "}", true},
      {R"({"exp":)" + at(-60) + "}", true},
      {R"({"exp":)" + at(-61) + "}", false},
      {R"({"exp":)" + at(3600) + R"(,"nbf":)" + at(59) + "}", true},
      {R"({"exp":)" + at(3600) + R"(,"nbf":)" + at(60) + "}", true},
      {R"({"exp":)" + at(3600) + R"(,"nbf":)" + at(61) + "}", false},
      {R"({"nbf":)" + now + "}", false},  // exp required
      {"{}", false},
      {R"({"exp":)" + at(3600) + R"(,"iss":"other"})", false},
      {R"({"exp":)" + at(3600) + R"(,"iss":""})", false},
      {R"({"exp":)" + at(3600) + R"(,"aud":"x"})", false},
      {R"({"exp":)" + at(3600) + R"(,"aud":["x"]})", false},
      {R"({"exp":)" + at(3600) + R"(,"exp":1})", false},
      {R"({"exp":)" + at(3600) + R"(,"sub":null})", false},
      {R"({"exp":18446744073709551615,"nbf":0})", true},
      {"[" + at(3600) + R"(,"key"])", true},
      {"[" + at(3600) + R"(,"other"])", false},
      {"not json", false},
  };
  auto v = TokenVerifier::with_api_key("key", "secret");
  for (const auto& c : cases) {
    // Each payload is signed with the right header and secret, so a rejection can only come from
    // the payload itself.
    auto r = v.verify(make_token(kHs256Header, c.payload, "secret"));
    ASSERT_EQ(r.ok(), c.verifies) << c.payload << (r.ok() ? "" : " -> " + r.error().detail());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), Kind::Encoding) << c.payload;
      EXPECT_EQ(r.error().display(), "failed to encode jwt");
    }
  }
}

TEST(Verify, SignatureAndFormat) {
  FakeClock clock(kNow);
  const std::string payload = R"({"exp":)" + std::to_string(kNow + 100) + R"(,"iss":"key"})";
  const std::string good = make_token(kHs256Header, payload, "secret");
  // Really signed with SHA-384 and the right secret, so verification fails over the algorithm and
  // not over a bad signature.
  const std::string hs384 = make_token(R"({"typ":"JWT","alg":"HS384"})", payload, "secret", HmacHash::Sha384);
  const std::string none = b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".";
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string input = good.substr(0, good.rfind('.'));
  struct Case {
    const char* name;
    std::string token;
    bool verifies;
    // Reading unverified ignores what the signature segment contains, even "!!", but still needs
    // three segments, a decodable header with a known algorithm and a JSON payload. "none" is not
    // a known algorithm.
    bool reads_unverified;
  };
  const Case cases[] = {
      {"good", good, true, true},
      {"wrong signature", flipped, false, true},
      {"empty signature", input + ".", false, true},
      {"signature not base64", input + ".!!", false, true},
      {"padded signature", good + "=", false, true},
      {"HS384", hs384, false, true},
      {"alg none", none, false, false},
      {"two segments", input, false, false},
      {"four segments", "x." + good, false, false},
      {"header not base64", "*" + good, false, false},
      {"payload not json", make_token(kHs256Header, "{", "secret"), false, false},
      {"payload not base64", b64url(kHs256Header) + ".$." + "sig", false, false},
      {"empty", "", false, false},
  };
  auto v = TokenVerifier::with_api_key("key", "secret");
  for (const auto& c : cases) {
    auto r = v.verify(c.token);
    EXPECT_EQ(r.ok(), c.verifies) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), Kind::Encoding) << c.name;
    }
    auto u = claims_from_unverified(c.token);
    EXPECT_EQ(u.ok(), c.reads_unverified) << c.name;
    if (!u.ok()) {
      EXPECT_EQ(u.error().kind(), Kind::Encoding) << c.name;
    }
  }
  // A different secret: Encoding. The empty secret: InvalidKeys, even for a
  // token really signed with the empty key.
  EXPECT_EQ(TokenVerifier::with_api_key("key", "other").verify(good).error().kind(), Kind::Encoding);
  const std::string forged = make_token(kHs256Header, payload, "");
  EXPECT_EQ(TokenVerifier::with_api_key("key", "").verify(forged).error().kind(), Kind::InvalidKeys);
  // The empty key is allowed: "iss" must then be empty or absent.
  const std::string no_iss = make_token(kHs256Header, R"({"exp":)" + std::to_string(kNow + 100) + "}", "secret");
  EXPECT_TRUE(TokenVerifier::with_api_key("", "secret").verify(no_iss).ok());
  EXPECT_FALSE(TokenVerifier::with_api_key("", "secret").verify(good).ok());
}

TEST(Unverified, ChecksNoClaim) {
  FakeClock clock(kNow);
  const char* payloads[] = {
      R"({"exp":1})",                  // long expired
      R"({"exp":99999999999,"nbf":99999999998})",  // not yet valid
      R"({"iss":"someone"})",          // no exp, any issuer
      R"({"exp":1,"aud":"x"})",        // audience
  };
  for (const char* p : payloads) {
    // The secret is arbitrary: claims_from_unverified receives only the token and has nothing to
    // check a signature with.
    auto r = claims_from_unverified(make_token(kHs256Header, p, "whatever"));
    ASSERT_THAT(r, IsOk()) << p;
  }
  // An absent exp reads as 0, so a caller cannot tell it from an exp of 0.
  EXPECT_EQ(claims_from_unverified(make_token(kHs256Header, R"({"iss":"x"})", "s"))->exp, 0u);
  // Any algorithm the header may name, signed or not.
  EXPECT_TRUE(claims_from_unverified(b64url(R"({"alg":"RS256"})") + "." + b64url("{}") + ".anything").ok());
}

}  // namespace
}  // namespace zv::token
