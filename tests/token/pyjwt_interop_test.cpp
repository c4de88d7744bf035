// Interoperation with PyJWT: our tokens verify there and decode to the same
// claims; tokens made there get the outcome they should here.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_writer.h"
#include "token/access_token.h"
#include "testing/result_matchers.h"

namespace zv::token {
namespace {

using ::zv::test::IsOk;

// Runs the oracle over JSON request lines; returns the parsed answers.
std::vector<json::Value> run_oracle(const std::vector<std::string>& requests) {
  // The process id and the test name keep the files of parallel runs and of the two tests apart.
  const std::string base = ::testing::TempDir() + "/pyjwt_oracle_" + std::to_string(::getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string in = base + ".in", out = base + ".out";
  {
    // The inner scope closes the file, so that its text is written out before the command reads
    // it.
    std::ofstream f(in);
    // One request per line, so a request must not contain a raw newline.
    for (const auto& r : requests) f << r << '\n';
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + ZV_PYJWT_ORACLE + " < " + in + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<json::Value> answers;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) {
    auto v = json::parse(line);
    EXPECT_THAT(v, IsOk()) << line;
    // An answer that does not parse is left out, which the size check below then reports; the
    // callers test the size before they index.
    if (v) answers.push_back(std::move(*v));
  }
  // Still reached after a failure above, since EXPECT goes on. ASSERT would not compile here,
  // because it returns from the function without a value.
  std::remove(in.c_str());
  std::remove(out.c_str());
  EXPECT_EQ(answers.size(), requests.size());
  return answers;
}

// Gives null for a value that is not an object as well as for an absent key. The pointer leads
// into `v` and lasts only as long as it does.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (const auto* obj = v.if_object())
    for (const auto& m : *obj)
      if (m.key == key) return &m.value;
  return nullptr;
}

// `key` is the issuer expected of the token: the test below passes another one and gets
// InvalidIssuerError.
std::string verify_request(const std::string& token, std::string_view key, std::string_view secret) {
  json::Writer w;
  w.begin_object().key("op").string("verify").key("token").string(token);
  w.key("key").string(key).key("secret").string(secret).end_object();
  return std::move(w).take();
}

// `payload` is JSON text, embedded as is.
std::string sign_request(const std::string& payload, std::string_view secret, std::string_view alg) {
  json::Writer w;
  w.begin_object().key("op").string("sign").key("secret").string(secret).key("alg").string(alg).end_object();
  std::string s = std::move(w).take();
  // The writer has already closed the object, so the member goes in before the final brace:
  // `"alg":"HS256"}` becomes `"alg":"HS256","payload":{"exp":1}}` for the payload `{"exp":1}`.
  s.insert(s.size() - 1, ",\"payload\":" + payload);
  return s;
}

// Claims as PyJWT decoded them, read back with our own rules.
Claims claims_of(const json::Value& answer) {
  const json::Value* ok = member(answer, "ok");
  EXPECT_TRUE(ok && ok->if_bool() && *ok->if_bool()) << json::describe(answer);
  const json::Value* c = member(answer, "claims");
  // Default claims make the caller's comparison fail while the test goes on.
  if (!c) return {};
  // Re-encode the decoded object as JSON text for our reader.
  std::function<void(json::Writer&, const json::Value&)> write = [&](json::Writer& w, const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::Null: w.null(); break;
      case json::Kind::Bool: w.boolean(*v.if_bool()); break;
      case json::Kind::Number: {
        const json::Number& n = *v.if_number();
        // Unsigned first, so times keep their exact value, then negative integers. The double is
        // the last resort because our reader refuses 1.0 for an integer field.
        if (auto u = n.to_uint64()) w.uint64(*u);
        else if (auto i = n.to_int64()) w.int64(*i);
        else w.number(n.to_double());
        break;
      }
      case json::Kind::String: w.string(*v.if_string()); break;
      case json::Kind::Array:
        w.begin_array();
        for (const auto& e : *v.if_array()) write(w, e);
        w.end_array();
        break;
      case json::Kind::Object:
        w.begin_object();
        for (const auto& m : *v.if_object()) write(w.key(m.key), m.value);
        w.end_object();
        break;
    }
  };
  json::Writer w;
  write(w, *c);
  auto claims = Claims::deserialize(w.str());
  EXPECT_THAT(claims, IsOk()) << w.str();
  return claims.ok() ? *claims : Claims{};
}

std::string error_of(const json::Value& answer) {
  const json::Value* e = member(answer, "error");
  return e && e->if_string() ? *e->if_string() : std::string("(none)");
}

// An empty string stands for an answer without a token; the caller checks for it.
std::string token_of(const json::Value& answer) {
  const json::Value* t = member(answer, "token");
  return t && t->if_string() ? *t->if_string() : std::string();
}

Claims full_claims() {
  // Issuer and times come from this call; nothing below sets them, yet the second test signs these
  // claims as they are and expects them to verify.
  auto t = AccessToken::with_api_key("api-key", "api-secret");
  VideoGrants g;
  g.room_join = true;
  g.room = "room \xe2\x82\xac";
  g.can_publish = false;
  g.can_publish_sources = {"camera", "microphone"};
  g.hidden = true;
  t.with_grants(g).with_identity("alice").with_name("Alice \"A\"").with_kind("standard");
  t.with_metadata("{\"x\":[1,2]}").with_sha256("abc").with_attributes({{"k", "v"}, {"e", ""}});
  t.claims().sip.call = true;
  t.claims().inference.perform = true;
  t.claims().observability.write = true;
  t.claims().agent_thread.thread_ids = {"t"};
  RoomConfiguration rc;
  rc.name = "room";
  rc.empty_timeout = 30;
  rc.agents.push_back(RoomAgentDispatch{"bot", "m", proto::RestartPolicy{1}, "prod", {{"a", "b"}}});
  t.with_room_config(rc);
  return t.claims();
}

TEST(PyJwt, OurTokensVerifyThereWithTheSameClaims) {
  Claims want = full_claims();
  auto t = AccessToken::with_api_key("api-key", "api-secret");
  t.claims() = want;
  auto full = std::move(t).to_jwt();
  ASSERT_THAT(full, IsOk());
  auto plain = AccessToken::with_api_key("api-key", "api-secret");
  // Copied now, because the next line gives up `plain`.
  Claims plain_claims = plain.claims();
  auto bare = std::move(plain).to_jwt();
  ASSERT_THAT(bare, IsOk());

  // The answers are used by position. The third request has the right secret but a different
  // issuer, the fourth the reverse, so each can fail for one reason only.
  auto answers = run_oracle({verify_request(*full, "api-key", "api-secret"),
                             verify_request(*bare, "api-key", "api-secret"),
                             verify_request(*full, "other-key", "api-secret"),
                             verify_request(*full, "api-key", "other-secret")});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(claims_of(answers[0]), want);
  EXPECT_EQ(claims_of(answers[1]), plain_claims);
  EXPECT_EQ(error_of(answers[2]), "InvalidIssuerError");
  EXPECT_EQ(error_of(answers[3]), "InvalidSignatureError");
}

TEST(PyJwt, TokensMadeThereGetTheRightOutcomeHere) {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  Claims ours = full_claims();
  auto payload = ours.serialize();
  ASSERT_THAT(payload, IsOk());
  const std::string valid = *payload;
  // An hour either way is far beyond a small tolerance for clock differences. The early token
  // expires after two hours, so only its nbf can refuse it.
  const std::string expired = R"({"exp":)" + std::to_string(now - 3600) + R"(,"iss":"api-key","sub":"x"})";
  const std::string early = R"({"exp":)" + std::to_string(now + 7200) + R"(,"nbf":)" + std::to_string(now + 3600) +
                            R"(,"iss":"api-key"})";

  struct Case {
    const char* name;
    std::string payload, secret, alg;
    bool verifies;
    // Reading unverified ignores signature and times, so the expired token and the one with a
    // wrong key still read. It does need a header algorithm it knows, and `none` is not one.
    bool reads_unverified;
  };
  // HS384 and HS512 use the right secret and are still refused: of the three HMAC algorithms the
  // verifier takes only HS256.
  const Case cases[] = {
      {"HS256 with our claims", valid, "api-secret", "HS256", true, true},
      {"HS384", valid, "api-secret", "HS384", false, true},
      {"HS512", valid, "api-secret", "HS512", false, true},
      {"alg none", valid, "", "none", false, false},
      {"wrong key", valid, "not-the-secret", "HS256", false, true},
      {"expired an hour ago", expired, "api-secret", "HS256", false, true},
      {"valid only in an hour", early, "api-secret", "HS256", false, true},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(sign_request(c.payload, c.secret, c.alg));
  auto answers = run_oracle(requests);
  ASSERT_EQ(answers.size(), std::size(cases));

  auto verifier = TokenVerifier::with_api_key("api-key", "api-secret");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string token = token_of(answers[i]);
    ASSERT_FALSE(token.empty()) << c.name;
    auto v = verifier.verify(token);
    EXPECT_EQ(v.ok(), c.verifies) << c.name;
    if (!v.ok()) {
      // A bad signature, a wrong algorithm and a time out of range all surface as the same kind.
      EXPECT_EQ(v.error().kind(), AccessTokenError::Kind::Encoding) << c.name;
    }
    auto u = claims_from_unverified(token);
    EXPECT_EQ(u.ok(), c.reads_unverified) << c.name;
    if (c.verifies && v.ok()) {
      EXPECT_EQ(*v, ours) << c.name;
    }
  }
}

}  // namespace
}  // namespace zv::token
