/*
 * Checks the token layer step by step: cutting the text at its dots, reading the algorithm from
 * the header, mapping algorithm names, and then signing and verifying with HMAC keys. Failures are
 * told apart by their kind or by their display text, so the tests also fix which error wins when
 * several apply. The last test runs the whole path, from encode through the installed provider to
 * decode_verified, and needs that provider to be in place first.
 */
#include "token/jwt.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "token/jwt_provider.h"
#include "testing/result_matchers.h"

namespace zv::token {
namespace {

using ::zv::test::IsOk;

using jwt::Algorithm;
using K = jwt::Error::Kind;
using ::zv::test::b64url;

// The last two dots are the cuts, so "a.b.c.d" leaves "a.b" as the header. Fewer than two dots
// fail; empty parts do not.
TEST(Jwt, SplitsFromTheRight) {
  struct Case {
    std::string_view token;
    bool ok;
    std::string_view header, payload, signature;
  };
  const Case cases[] = {
      {"a.b.c", true, "a", "b", "c"},
      {"a.b.", true, "a", "b", ""},
      {"..", true, "", "", ""},
      {"a.b.c.d", true, "a.b", "c", "d"},
      {"a.b", false, "", "", ""},
      {"abc", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = jwt::split(c.token);
    ASSERT_EQ(p.ok(), c.ok) << c.token;
    if (!c.ok) {
      EXPECT_EQ(p.error().kind, K::InvalidToken);
      continue;
    }
    EXPECT_EQ(p->header, c.header);
    EXPECT_EQ(p->payload, c.payload);
    EXPECT_EQ(p->signature, c.signature);
    // What the signature covers is everything before the last dot: "a.b.c" for "a.b.c.d".
    EXPECT_EQ(p->signing_input, c.token.substr(0, c.token.rfind('.')));
  }
}

TEST(Jwt, HeaderNeedsAKnownAlgorithm) {
  struct Case {
    std::string segment;
    std::optional<Algorithm> alg;  // nullopt: fails
  };
  // The name is matched with its case and must appear once; other members may hold other types,
  // such as a numeric kid. The segment is base64url without padding, so a trailing = fails.
  const Case cases[] = {
      {b64url(R"({"typ":"JWT","alg":"HS256"})"), Algorithm::HS256},
      {b64url(R"({"alg":"EdDSA","kid":7,"x":[1]})"), Algorithm::EdDSA},
      {b64url(R"({"alg":"PS512"})"), Algorithm::PS512},
      {b64url(R"({"alg":"none"})"), std::nullopt},
      {b64url(R"({"alg":"hs256"})"), std::nullopt},
      {b64url(R"({"alg":null})"), std::nullopt},
      {b64url(R"({"typ":"JWT"})"), std::nullopt},
      {b64url(R"({"alg":"HS256","alg":"HS256"})"), std::nullopt},
      {b64url(R"(["HS256"])"), std::nullopt},
      {b64url(R"({"alg":"HS256"} x)"), std::nullopt},
      {b64url(R"({"alg":"HS256"})") + "=", std::nullopt},   // padded
      {"eyJhbGciOiJIUzI1NiJ9.e30", std::nullopt},           // a dot left in the header
      {"eyJhbGciOiJIUzI1NiJ9", Algorithm::HS256},
  };
  for (const auto& c : cases) {
    auto a = jwt::decode_header(c.segment);
    ASSERT_EQ(a.ok(), c.alg.has_value()) << c.segment;
    if (c.alg) {
      EXPECT_EQ(*a, *c.alg);
    }
  }
}

TEST(Jwt, HeaderErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A repeat of alg is reported even when the first value is null or unknown, so the value is
  // judged after the object has been read. A syntax error also comes before the value:
  // `{"alg":"none",` has 14 characters and fails at column 15. An alg inside x is neither a repeat
  // nor a substitute.
  const Case cases[] = {
      {R"({"alg":null,"alg":"HS256"})", "JSON error: duplicate field `alg`"},
      {R"({"alg":"none","x":{"alg":1},"alg":"HS256"})", "JSON error: duplicate field `alg`"},
      {R"({"alg":"none"})", "JSON error: unknown variant `none`"},
      {R"({"alg":7})", "JSON error: invalid type: integer `7`, expected enum Algorithm"},
      {R"({"alg":["HS256"]})", "JSON error: invalid type: array, expected enum Algorithm"},
      {R"({"typ":"JWT","x":{"alg":"HS256"}})", "JSON error: missing field `alg`"},
      {R"(["HS256"])", "JSON error: invalid type: array, expected struct Header"},
      {R"("HS256")", "JSON error: invalid type: string \"HS256\", expected struct Header"},
      {R"({"alg":"none",)", "JSON error: unexpected end of input at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto a = jwt::decode_header(b64url(c.json));
    ASSERT_FALSE(a.ok()) << c.json;
    EXPECT_EQ(a.error().display(), c.error) << c.json;
  }
  EXPECT_EQ(*jwt::decode_header(b64url(R"({"x":{"alg":"none"},"alg":"HS384"})")), Algorithm::HS384);
}

TEST(Jwt, AlgorithmNamesRoundTrip) {
  // Relies on the values running without gaps from 0 to EdDSA; an algorithm added after EdDSA
  // would not be visited.
  for (int i = 0; i <= static_cast<int>(Algorithm::EdDSA); ++i) {
    auto a = static_cast<Algorithm>(i);
    EXPECT_EQ(jwt::algorithm_from_name(jwt::algorithm_name(a)), a);
  }
  EXPECT_FALSE(jwt::algorithm_from_name("none"));
}

TEST(HmacProvider, SignersAndVerifiers) {
  const auto key = jwt::Key::secret(byte_span("secret"));
  const auto msg = byte_span("message");
  struct Case {
    Algorithm alg;
    size_t len;
  };
  for (auto [alg, len] : {Case{Algorithm::HS256, 32}, Case{Algorithm::HS384, 48}, Case{Algorithm::HS512, 64}}) {
    auto s = hmac_signer_for(alg, key);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ((*s)->algorithm(), alg);
    auto sig = (*s)->sign(msg);
    ASSERT_EQ(sig->size(), len);
    auto v = hmac_verifier_for(alg, key);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ((*v)->algorithm(), alg);
    EXPECT_TRUE((*v)->verify(msg, *sig).ok());
    auto flipped = *sig;
    // Changes one bit of the last byte, which a comparison that stopped early would miss.
    flipped.back() ^= 1;
    EXPECT_EQ((*v)->verify(msg, flipped).error().kind, K::InvalidSignature);
    auto shorter = *sig;
    shorter.pop_back();
    EXPECT_EQ((*v)->verify(msg, shorter).error().kind, K::InvalidSignature);
  }
  // An HS512 verifier refuses the 32-byte HS256 MAC, even as a prefix of its own.
  auto v512 = *hmac_verifier_for(Algorithm::HS512, key);
  auto sig256 = *(*hmac_signer_for(Algorithm::HS256, key))->sign(msg);
  EXPECT_FALSE(v512->verify(msg, sig256).ok());
  auto sig512 = *(*hmac_signer_for(Algorithm::HS512, key))->sign(msg);
  EXPECT_FALSE(v512->verify(msg, std::span(sig512).first(32)).ok());

  EXPECT_EQ(hmac_signer_for(Algorithm::RS256, key).error().kind, K::InvalidAlgorithm);
  EXPECT_EQ(hmac_verifier_for(Algorithm::EdDSA, key).error().kind, K::InvalidAlgorithm);
  // An HMAC algorithm with a key of the wrong type is a key error, whereas RS256 and EdDSA above
  // fail on the algorithm even with a secret key.
  jwt::Key pub{jwt::Key::Type::Public, {1, 2, 3}};
  EXPECT_EQ(hmac_signer_for(Algorithm::HS256, pub).error().kind, K::InvalidKeyFormat);
  // The empty secret makes a signer like any other.
  EXPECT_TRUE(hmac_signer_for(Algorithm::HS256, jwt::Key::secret({})).ok());
}

TEST(HmacProvider, EncodeAndDecodeThroughTheLayer) {
  // encode and decode_verified take no provider argument, so one has to be installed before they
  // are called.
  install_jwt_provider();
  const auto key = jwt::Key::secret(byte_span("k"));
  auto token = jwt::encode(Algorithm::HS256, R"({"a":1})", key);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, ::zv::test::make_token(::zv::test::kHs256Header, R"({"a":1})", "k"));
  const Algorithm hs256[] = {Algorithm::HS256};
  const Algorithm hs384[] = {Algorithm::HS384};
  auto payload = jwt::decode_verified(*token, hs256, key);
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(std::string(payload->begin(), payload->end()), R"({"a":1})");
  // The list names the algorithms the caller accepts; the header says HS256, so having the right
  // key does not help.
  EXPECT_EQ(jwt::decode_verified(*token, hs384, key).error().kind, K::InvalidAlgorithm);
  EXPECT_EQ(jwt::decode_verified(*token, hs256, jwt::Key::secret(byte_span("x"))).error().kind, K::InvalidSignature);
  // 43 characters carry the 32-byte MAC; a 44th still decodes, to 33 bytes, so the failure is in
  // the signature and not in the base64.
  EXPECT_EQ(jwt::decode_verified(*token + "A", hs256, key).error().kind, K::InvalidSignature);  // 33 bytes
  EXPECT_EQ(jwt::decode_verified(*token + "=", hs256, key).error().kind, K::Base64);
}

}  // namespace
}  // namespace zv::token
