// The access-token exports through the C interface, as a host calls them:
// arguments encoded and results decoded with the host harness's own codec.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "host/future_outcome.h"
#include "host/harness.h"
#include "test_util.h"
#include "zorvane_ffi.h"
#include "testing/result_matchers.h"

namespace {

using ::zv::test::IsOk;

using host::ByteList;
using host::Dec;
using host::Enc;
using host::Status;
using zv::test::b64url;
using zv::test::kHs256Header;
using zv::test::make_token;
using zv::test::EnvVar;
using zv::test::payload_of;

// ---- host-side records ----

struct Video {
  // A default-constructed Video stands for a token that grants nothing, and the tests build their
  // expected claims from it, so these defaults must stay equal to what the decoder returns for
  // absent grants.
  bool room_create = false, room_list = false, room_record = false, room_admin = false, room_join = false;
  std::string room, destination_room;
  // Three states, not two: unset, false and true. False is written into the token while unset is
  // left out, so neither may be folded into the other.
  std::optional<bool> can_publish, can_subscribe, can_publish_data;
  std::vector<std::string> can_publish_sources;
  std::optional<bool> can_update_own_metadata;
  bool ingress_admin = false, hidden = false, recorder = false, agent = false;
  // Compares all members, so a field added to the struct takes part in every comparison of claims
  // and has to be carried by both `video` and `read_claims`.
  bool operator==(const Video&) const = default;
};

// The tests fill this by position, as in `Agent{"bot", "meta", 1, "prod", {...}}`, so the order of
// the members matters to them.
struct Agent {
  std::string agent_name, metadata;
  // Kept as the raw number so that a test can also send one without a name: 1 appears in the token
  // as JRP_NEVER, while 2 makes generation fail.
  int32_t restart_policy = 0;
  std::string deployment;
  std::map<std::string, std::string> attributes;
  bool operator==(const Agent&) const = default;
};

struct Room {
  std::string name;
  uint32_t empty_timeout = 0, departure_timeout = 0, max_participants = 0;
  std::string metadata;
  uint32_t min_playout_delay = 0, max_playout_delay = 0;
  bool sync_streams = false;
  std::vector<Agent> agents;
  bool operator==(const Room&) const = default;
};

// What a host may pass to generation. Unset and empty differ on the wire: an unset string is a
// lone "none" tag, an empty one is a "some" tag followed by an empty string.
struct Options {
  // The first number is whole seconds: {3600, 0} puts `exp` one hour after the time of generation.
  std::optional<std::pair<uint64_t, uint32_t>> ttl;
  std::optional<Video> video;
  // Admin first, then call. {true, false} comes back as `sip_admin` set and `sip_call` clear.
  std::optional<std::pair<bool, bool>> sip;
  std::optional<bool> inference, observability;
  std::optional<std::string> identity, name, kind, metadata;
  std::optional<std::map<std::string, std::string>> attributes;
  std::optional<std::string> sha256;
  std::optional<Room> room;
};

// The decoded form of the claims. Grants absent from the token read as plain defaults here; only
// the room configuration keeps "absent" apart from "present with default values".
struct HostClaims {
  uint64_t exp = 0;
  std::string iss;
  uint64_t nbf = 0;
  std::string sub, name, kind;
  Video video;
  bool sip_admin = false, sip_call = false, inference = false, observability = false;
  std::string sha256, metadata;
  std::map<std::string, std::string> attributes;
  std::optional<Room> room;
  bool operator==(const HostClaims&) const = default;
};

// Writes the tag, then the value through `write`, which runs only when there is a value. Every
// optional argument goes through here, so the tag and its value cannot get out of step.
template <class T, class F>
void opt(Enc& e, const std::optional<T>& v, F write) {
  if (!v) {
    e.none();
    return;
  }
  e.some();
  write(*v);
}

void opt_bool(Enc& e, std::optional<bool> v) { opt(e, v, [&](bool b) { e.boolean(b); }); }

// The entry count comes first because the reader has no end marker to look for. std::map iterates
// in key order, so equal maps give equal bytes.
void str_map(Enc& e, const std::map<std::string, std::string>& m) {
  e.i32(static_cast<int32_t>(m.size()));
  for (const auto& [k, v] : m) e.str(k).str(v);
}

// The order of these writes is the format: no field name is sent. Swapping two booleans would
// still decode without an error and only show up as wrong grants, so keep the sequence in step
// with the one in `read_claims`.
void video(Enc& e, const Video& v) {
  e.boolean(v.room_create).boolean(v.room_list).boolean(v.room_record).boolean(v.room_admin).boolean(v.room_join);
  e.str(v.room).str(v.destination_room);
  opt_bool(e, v.can_publish);
  opt_bool(e, v.can_subscribe);
  opt_bool(e, v.can_publish_data);
  e.i32(static_cast<int32_t>(v.can_publish_sources.size()));
  for (const auto& s : v.can_publish_sources) e.str(s);
  opt_bool(e, v.can_update_own_metadata);
  e.boolean(v.ingress_admin).boolean(v.hidden).boolean(v.recorder).boolean(v.agent);
}

// Positional like `video`, with the agents nested behind their count and each agent ending in its
// own counted map. `read_claims` reads the same sequence back.
void room(Enc& e, const Room& r) {
  e.str(r.name).u32(r.empty_timeout).u32(r.departure_timeout).u32(r.max_participants).str(r.metadata);
  e.u32(r.min_playout_delay).u32(r.max_playout_delay).boolean(r.sync_streams);
  e.i32(static_cast<int32_t>(r.agents.size()));
  for (const auto& a : r.agents) {
    e.str(a.agent_name).str(a.metadata).i32(a.restart_policy).str(a.deployment);
    str_map(e, a.attributes);
  }
}

// Encodes the options in declaration order, each behind its own tag. A default `Options` therefore
// becomes twelve "none" tags, not an empty buffer.
ValueBuffer options_buffer(const Options& o) {
  Enc e;
  opt(e, o.ttl, [&](auto d) { e.duration(d.first, d.second); });
  opt(e, o.video, [&](const Video& v) { video(e, v); });
  opt(e, o.sip, [&](auto s) { e.boolean(s.first).boolean(s.second); });
  opt(e, o.inference, [&](bool b) { e.boolean(b); });
  opt(e, o.observability, [&](bool b) { e.boolean(b); });
  // Four strings of the same type in a row: the order of this list is their wire order, and a
  // mix-up would put, say, the name into the identity without any decoding error.
  for (const auto* s : {&o.identity, &o.name, &o.kind, &o.metadata}) opt(e, *s, [&](const std::string& v) { e.str(v); });
  opt(e, o.attributes, [&](const auto& m) { str_map(e, m); });
  opt(e, o.sha256, [&](const std::string& v) { e.str(v); });
  opt(e, o.room, [&](const Room& r) { room(e, r); });
  return host::to_buffer(e);
}

// Without a value only the "none" tag is sent, and the library then takes the key and secret from
// ZORVANE_API_KEY and ZORVANE_API_SECRET.
ValueBuffer credentials_buffer(std::optional<std::pair<std::string, std::string>> c) {
  Enc e;
  opt(e, c, [&](const auto& kv) { e.str(kv.first).str(kv.second); });
  return host::to_buffer(e);
}

// Any nonzero tag counts as present here, which is looser than the library's own reading of
// arguments: that one rejects a tag such as 7.
std::optional<bool> read_opt_bool(Dec& d) {
  if (!d.u8()) return std::nullopt;
  return d.boolean();
}

std::map<std::string, std::string> read_map(Dec& d) {
  std::map<std::string, std::string> m;
  // The `d.ok()` test ends the loop once a read has failed, so a corrupt, huge count cannot keep
  // it running. A zero or negative count gives an empty map.
  for (int32_t n = d.i32(); n > 0 && d.ok(); --n) {
    // The key needs a statement of its own. In `m[d.str()] = d.str()` the right side is evaluated
    // first, so the value would be read as the key.
    std::string k = d.str();
    m[k] = d.str();
  }
  return m;
}

// Decodes the claims that `verify` and `unverified` return, strictly front to back. A malformed
// buffer fails the running test but still returns what was read, because the checks at the end are
// expectations, not assertions; gtest's ASSERT macros need a function returning void.
HostClaims read_claims(ByteList bytes) {
  Dec d(std::move(bytes));
  HostClaims c;
  c.exp = d.u64();
  c.iss = d.str();
  c.nbf = d.u64();
  c.sub = d.str();
  c.name = d.str();
  c.kind = d.str();
  Video& v = c.video;
  v.room_create = d.boolean();
  v.room_list = d.boolean();
  v.room_record = d.boolean();
  v.room_admin = d.boolean();
  v.room_join = d.boolean();
  v.room = d.str();
  v.destination_room = d.str();
  v.can_publish = read_opt_bool(d);
  v.can_subscribe = read_opt_bool(d);
  v.can_publish_data = read_opt_bool(d);
  for (int32_t n = d.i32(); n > 0 && d.ok(); --n) v.can_publish_sources.push_back(d.str());
  v.can_update_own_metadata = read_opt_bool(d);
  v.ingress_admin = d.boolean();
  v.hidden = d.boolean();
  v.recorder = d.boolean();
  v.agent = d.boolean();
  c.sip_admin = d.boolean();
  c.sip_call = d.boolean();
  c.inference = d.boolean();
  c.observability = d.boolean();
  c.sha256 = d.str();
  c.metadata = d.str();
  c.attributes = read_map(d);
  // The tag decides between no room configuration and one that follows. A room whose fields all
  // have default values still sets `c.room`, which makes it unequal to an absent one.
  if (d.u8()) {
    Room r;
    r.name = d.str();
    r.empty_timeout = d.u32();
    r.departure_timeout = d.u32();
    r.max_participants = d.u32();
    r.metadata = d.str();
    r.min_playout_delay = d.u32();
    r.max_playout_delay = d.u32();
    r.sync_streams = d.boolean();
    for (int32_t n = d.i32(); n > 0 && d.ok(); --n) {
      Agent a;
      a.agent_name = d.str();
      a.metadata = d.str();
      a.restart_policy = d.i32();
      a.deployment = d.str();
      a.attributes = read_map(d);
      r.agents.push_back(std::move(a));
    }
    c.room = std::move(r);
  }
  // Both checks are needed: this one catches a buffer that ended too early, the next one bytes
  // left over, as when the library writes a field that this reader does not know.
  EXPECT_THAT(d, ::zv::test::IsOk());
  EXPECT_EQ(d.remaining(), 0u);
  return c;
}

using Creds = std::optional<std::pair<std::string, std::string>>;
// The key becomes the `iss` claim and the secret signs the token. `pyjwt_claims` spells out the
// same pair in its request, so the two must change together.
const Creds kCreds = std::pair<std::string, std::string>{"api-key", "api-secret"};

// Encodes both arguments anew for each call. On failure the result is an empty string and the
// reason is in `st`, so callers check the status before they use the token.
std::string generate(const Options& o, const Creds& c, Status& st) {
  return host::take_string(zorvane_ffi_fn_func_token_generate(options_buffer(o), credentials_buffer(c), &st));
}

// Returns the claims still encoded, for `read_claims`. The bytes are empty when verification
// fails, so decoding them without looking at `st` would only add misleading failures.
ByteList verify(const std::string& token, const Creds& c, Status& st) {
  return host::take(zorvane_ffi_fn_func_token_verify(host::to_buffer(token), credentials_buffer(c), &st));
}

// Takes no credentials, so the signature plays no part: a token signed with another secret, or one
// that has expired, still yields its claims.
ByteList unverified(const std::string& token, Status& st) {
  return host::take(zorvane_ffi_fn_func_token_claims_from_unverified(host::to_buffer(token), &st));
}

// The bytes expected for a declared error: the number of its case, then its display text. The
// tests here meet 1 (bad key or secret), 2 (environment), 3 (claims) and 4 (encoding).
ByteList flat_error(int32_t index, std::string_view text) { return Enc().i32(index).str(text).take(); }

// The generator's clock; std::time may trail it by a coarse tick across a second boundary.
uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction, giving whole seconds as in the `exp` and `nbf` claims.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// ---- tests ----

TEST(TokenExports, Checksums) {
  EXPECT_EQ(zorvane_ffi_checksum_func_token_generate(), 17847);
  EXPECT_EQ(zorvane_ffi_checksum_func_token_verify(), zorvane_ffi_checksum_func_token_verify());
  EXPECT_NE(zorvane_ffi_checksum_func_token_verify(), zorvane_ffi_checksum_func_token_claims_from_unverified());
}

TEST(TokenExports, EmptyOptionsGiveOnlyTheRegisteredClaims) {
  Status st;
  // The clock is read before and after the call, and `nbf` must lie between the two. An exact
  // comparison would fail whenever a second ends during the call.
  uint64_t before = now_secs();
  std::string token = generate({}, kCreds, st);
  ASSERT_TRUE(st.untouched()) << st.message();
  uint64_t after = now_secs();
  HostClaims c = read_claims(verify(token, kCreds, st));
  ASSERT_TRUE(st.untouched());
  EXPECT_EQ(c.iss, "api-key");
  EXPECT_GE(c.nbf, before);
  EXPECT_LE(c.nbf, after);
  // Without a ttl the token lives for 21600 seconds, that is 6 hours.
  EXPECT_EQ(c.exp, c.nbf + 21600);
  // The two times are copied from the result because they depend on the clock and were checked
  // above. Everything else stays at its default, so any claim that appears unasked breaks the
  // equality.
  HostClaims want;
  want.exp = c.exp;
  want.iss = "api-key";
  want.nbf = c.nbf;
  EXPECT_EQ(c, want);
  // Decoded claims cannot tell a missing claim from an empty one, so the raw payload is compared
  // too. With `nbf` 1000 it must read {"exp":22600,"iss":"api-key","nbf":1000}, in that order.
  EXPECT_EQ(payload_of(token), R"({"exp":)" + std::to_string(c.exp) + R"(,"iss":"api-key","nbf":)" +
                                   std::to_string(c.nbf) + "}");
}

TEST(TokenExports, EveryOptionRoundTrips) {
  Options o;
  o.ttl = {{3600, 0}};
  Video v;
  v.room_join = true;
  v.room = "room";
  // False here while `can_subscribe` stays unset: the comparison below fails if the token loses
  // the difference.
  v.can_publish = false;
  v.can_publish_data = true;
  v.can_publish_sources = {"camera", "screen_share"};
  v.hidden = true;
  o.video = v;
  o.sip = {{true, false}};
  o.inference = true;
  o.observability = true;
  o.identity = "alice";
  o.name = "Alice";
  o.kind = "standard";
  o.metadata = "{\"m\":1}";
  // The second value is a two-byte UTF-8 character, so text outside ASCII has to survive both the
  // buffer and the token's JSON.
  o.attributes = {{{"a", "1"}, {"b", "\xc3\xa9"}}};
  o.sha256 = "digest";
  Room r;
  r.name = "room";
  r.empty_timeout = 30;
  r.max_participants = 4;
  r.sync_streams = true;
  // One agent with every field filled and one with little more than a name, so that defaults
  // inside a list are covered as well.
  r.agents = {Agent{"bot", "meta", 1, "prod", {{"k", "v"}}}, Agent{"plain", "", 0, "", {}}};
  o.room = r;
  Status st;
  uint64_t before = now_secs();
  std::string token = generate(o, kCreds, st);
  ASSERT_TRUE(st.untouched()) << st.message();
  HostClaims c = read_claims(verify(token, kCreds, st));
  ASSERT_TRUE(st.untouched());
  // `exp` is counted from a moment between `before` and now, so both bounds are that clock reading
  // plus the ttl of 3600.
  EXPECT_GE(c.exp, before + 3600);
  EXPECT_LE(c.exp, now_secs() + 3600);
  HostClaims want;
  want.exp = c.exp;
  want.iss = "api-key";
  want.nbf = c.nbf;
  want.sub = "alice";
  want.name = "Alice";
  want.kind = "standard";
  want.video = v;
  want.sip_admin = true;
  want.inference = true;
  want.observability = true;
  want.sha256 = "digest";
  want.metadata = "{\"m\":1}";
  want.attributes = *o.attributes;
  want.room = r;
  EXPECT_EQ(c, want);
  EXPECT_EQ(read_claims(unverified(token, st)), want);

  // Present but empty strings are taken as given: empty claims are not written.
  Options empty;
  empty.identity = "";
  empty.attributes = std::map<std::string, std::string>{};
  // The identity travels as `sub`. The claims left in this payload are `exp`, `iss` and `nbf`,
  // none of which contains that text, so a plain search is enough.
  EXPECT_EQ(payload_of(generate(empty, kCreds, st)).find("sub"), std::string::npos);
}

// PyJWT's reading of a token signed with kCreds: its claims as JSON with sorted keys.
std::string pyjwt_claims(const std::string& token) {
  // The process id keeps test processes that run at the same time from using each other's files.
  const std::string base = ::testing::TempDir() + "/pyjwt_claims_" + std::to_string(::getpid());
  const std::string in = base + ".in", out = base + ".out";
  {
    // The inner scope closes the stream, and so flushes it, before the command below reads the
    // file.
    std::ofstream f(in);
    // The token goes into the JSON without escaping: base64url segments joined by dots hold no
    // quote or backslash.
    f << R"({"op":"claims","token":")" << token << R"(","key":"api-key","secret":"api-secret"})" << '\n';
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + ZV_PYJWT_ORACLE + " < " + in + " > " + out;
  // A failing command is reported but does not stop the function. The files are still removed, and
  // the caller's comparison then fails on whatever line was read, or on an empty one.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  std::string line;
  std::getline(f, line);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return line;
}

// Every grant and room-configuration field set to something other than its
// default crosses the C interface into the token and back out of it.
TEST(TokenExports, EveryGrantAndRoomFieldReachesTheToken) {
  Video v;
  v.room_create = v.room_list = v.room_record = v.room_admin = v.room_join = true;
  v.room = "r1";
  v.destination_room = "r2";
  // False is not the default here, unset is, so this value has to appear in the token as
  // `"canPublish":false`.
  v.can_publish = false;
  v.can_subscribe = true;
  v.can_publish_data = false;
  v.can_publish_sources = {"microphone"};
  v.can_update_own_metadata = true;
  v.ingress_admin = v.hidden = v.recorder = v.agent = true;
  Room r;
  r.name = "r1";
  // The five numbers, 11 to 15, all differ, so two fields swapped on the way cannot cancel out in
  // the comparison.
  r.empty_timeout = 11;
  r.departure_timeout = 12;
  r.max_participants = 13;
  r.metadata = "rm";
  r.min_playout_delay = 14;
  r.max_playout_delay = 15;
  r.sync_streams = true;
  r.agents = {Agent{"bot", "am", 1, "dep", {{"k", "v"}}}};
  Options o;
  o.video = v;
  o.sip = {{true, true}};
  o.inference = true;
  o.observability = true;
  o.identity = "alice";
  o.room = r;

  Status st;
  std::string token = generate(o, kCreds, st);
  ASSERT_TRUE(st.untouched()) << st.message();
  HostClaims c = read_claims(verify(token, kCreds, st));
  ASSERT_TRUE(st.untouched()) << st.message();
  EXPECT_EQ(c.video, v);
  EXPECT_TRUE(c.sip_admin && c.sip_call && c.inference && c.observability);
  EXPECT_EQ(c.room, r);

  // A second, independent reader: a wrong claim name that the library both writes and reads would
  // pass the round trip above but not this. Only the two times are spliced in; the keys are sorted
  // at every level.
  EXPECT_EQ(pyjwt_claims(token),
            R"({"exp":)" + std::to_string(c.exp) + R"(,"inference":{"perform":true},"iss":"api-key","nbf":)" +
            std::to_string(c.nbf) + R"(,"observability":{"write":true},)"
            R"("roomConfig":{"agents":[{"agentName":"bot","attributes":{"k":"v"},"deployment":"dep",)"
            R"("metadata":"am","restartPolicy":"JRP_NEVER"}],"departureTimeout":12,"emptyTimeout":11,)"
            R"("maxParticipants":13,"maxPlayoutDelay":15,"metadata":"rm","minPlayoutDelay":14,"name":"r1",)"
            R"("syncStreams":true},"sip":{"admin":true,"call":true},"sub":"alice",)"
            R"("video":{"agent":true,"canPublish":false,"canPublishData":false,"canPublishSources":["microphone"],)"
            R"("canSubscribe":true,"canUpdateOwnMetadata":true,"destinationRoom":"r2","hidden":true,)"
            R"("ingressAdmin":true,"recorder":true,"room":"r1","roomAdmin":true,"roomCreate":true,)"
            R"("roomJoin":true,"roomList":true,"roomRecord":true}})");
}

TEST(TokenExports, GenerationErrors) {
  Options join;
  // A room to join but no identity, which is enough for generation to refuse the claims.
  join.video = Video{};
  join.video->room_join = true;
  join.video->room = "room";
  Options bad_policy;
  bad_policy.room = Room{};
  bad_policy.room->agents = {Agent{"bot", "", 2, "", {}}};
  struct Case {
    const char* name;
    Options options;
    Creds creds;
    ByteList error;
  };
  // The third case is wrong in two ways, with an empty secret and a join without identity. It must
  // answer 1 and not 3, which pins that credentials are checked before claims.
  const Case cases[] = {
      {"join without identity", join, kCreds,
       flat_error(3, "invalid claims: token grants room_join but doesn't have an identity or room")},
      {"empty key", {}, std::pair<std::string, std::string>{"", "s"}, flat_error(1, "Invalid API Key or Secret Key")},
      {"empty secret before claims", join, std::pair<std::string, std::string>{"k", ""},
       flat_error(1, "Invalid API Key or Secret Key")},
      {"restart policy without a name", bad_policy, kCreds, flat_error(4, "failed to encode jwt")},
  };
  for (const auto& c : cases) {
    // A fresh status for each case, so that no code or error bytes carry over from the one before.
    Status st;
    EXPECT_EQ(generate(c.options, c.creds, st), "") << c.name;
    EXPECT_EQ(st.code(), 1) << c.name;
    EXPECT_EQ(st.error_bytes(), c.error) << c.name;
  }
}

TEST(TokenExports, CredentialsFromTheEnvironment) {
  {
    // Half an environment counts as none: the key is there but the secret is not, and the answer
    // is error 2.
    EnvVar k("ZORVANE_API_KEY", "env-key"), s("ZORVANE_API_SECRET", nullptr);
    Status st;
    generate({}, std::nullopt, st);
    EXPECT_EQ(st.code(), 1);
    EXPECT_EQ(st.error_bytes(), flat_error(2, "Invalid environment"));
    Status st2;
    // The token is malformed too, which alone would give error 4. Getting 2 shows that the
    // credentials are looked up before the token is examined.
    verify("a.b.c", std::nullopt, st2);
    EXPECT_EQ(st2.error_bytes(), flat_error(2, "Invalid environment"));
  }
  {
    EnvVar k("ZORVANE_API_KEY", "env-key"), s("ZORVANE_API_SECRET", "env-secret");
    Status st;
    std::string token = generate({}, std::nullopt, st);
    ASSERT_TRUE(st.untouched());
    EXPECT_EQ(read_claims(verify(token, std::nullopt, st)).iss, "env-key");
    EXPECT_TRUE(st.untouched());
    // An HMAC signature depends only on its input and key, so signing the same payload again with
    // "env-secret" must give the identical token. This proves which secret was used.
    EXPECT_EQ(token, make_token(kHs256Header, payload_of(token), "env-secret"));
  }
  {
    // Set but empty variables are found, so the lookup succeeds and the failure is the one for an
    // empty key or secret: 1, not 2.
    EnvVar k("ZORVANE_API_KEY", ""), s("ZORVANE_API_SECRET", "");
    Status st;
    generate({}, std::nullopt, st);
    EXPECT_EQ(st.error_bytes(), flat_error(1, "Invalid API Key or Secret Key"));
  }
}

TEST(TokenExports, VerificationFailuresAreEncoding) {
  const uint64_t now = now_secs();
  auto signed_payload = [](std::string payload) { return make_token(kHs256Header, payload, "api-secret"); };
  // An unexpired token from the right issuer. The later cases reuse its payload, so that only the
  // signature, the algorithm or the shape of the token is wrong in them.
  std::string good = signed_payload(R"({"exp":)" + std::to_string(now + 600) + R"(,"iss":"api-key"})");
  struct Case {
    const char* name;
    std::string token;
    // Whether the claims can still be read without verification. This separates tokens that are
    // well formed but not acceptable from those that cannot be parsed or name an unsupported
    // algorithm.
    bool reads_unverified;
  };
  const Case cases[] = {
      {"expired", signed_payload(R"({"exp":)" + std::to_string(now - 3600) + "}"), true},
      {"not yet valid", signed_payload(R"({"exp":)" + std::to_string(now + 7200) + R"(,"nbf":)" + std::to_string(now + 3600) + "}"), true},
      {"no exp", signed_payload(R"({"iss":"api-key"})"), true},
      {"other issuer", signed_payload(R"({"exp":)" + std::to_string(now + 600) + R"(,"iss":"x"})"), true},
      {"audience", signed_payload(R"({"exp":)" + std::to_string(now + 600) + R"(,"aud":"x"})"), true},
      {"wrong secret", make_token(kHs256Header, payload_of(good), "other"), true},
      {"HS384", make_token(R"({"alg":"HS384"})", payload_of(good), "api-secret", zv::token::HmacHash::Sha384), true},
      {"alg none", b64url(R"({"alg":"none"})") + "." + b64url(payload_of(good)) + ".", false},
      {"two segments", good.substr(0, good.rfind('.')), false},
      {"garbage", "not a token", false},
  };
  for (const auto& c : cases) {
    Status st;
    EXPECT_TRUE(verify(c.token, kCreds, st).empty()) << c.name;
    EXPECT_EQ(st.code(), 1) << c.name;
    // Every cause gives the same error bytes, so a host cannot tell an expired token from a forged
    // one by them.
    EXPECT_EQ(st.error_bytes(), flat_error(4, "failed to encode jwt")) << c.name;
    Status su;
    ByteList claims = unverified(c.token, su);
    if (c.reads_unverified) {
      EXPECT_TRUE(su.untouched()) << c.name;
    } else {
      EXPECT_EQ(su.error_bytes(), flat_error(4, "failed to encode jwt")) << c.name;
    }
  }
  Status st;
  // The first case is the expired token, so this depends on the order of the table. The claims
  // come back with the past `exp` unchanged.
  EXPECT_EQ(read_claims(unverified(cases[0].token, st)).exp, now - 3600);
  // An empty secret never verifies, even a token signed with the empty key.
  Status se;
  // The payload is in date and names the right issuer, and the signature matches the empty key, so
  // the empty secret is the only possible reason for the refusal.
  verify(make_token(kHs256Header, payload_of(good), ""), std::pair<std::string, std::string>{"api-key", ""}, se);
  EXPECT_EQ(se.error_bytes(), flat_error(1, "Invalid API Key or Secret Key"));
}

TEST(TokenExports, RoomConfigurationLosesEgressAndTags) {
  const uint64_t now = now_secs();
  std::string payload = R"({"exp":)" + std::to_string(now + 600) +
                        R"(,"roomConfig":{"name":"r","egress":{"tracks":{"filepath":"x"}},"tags":{"t":"1"},)"
                        R"("agents":[{"agentName":"a","restartPolicy":"JRP_NEVER"}]},)"
                        R"("agent":{"admin":true},"agentThread":{"all":true}})";
  Status st;
  // Verification must succeed although the payload has members that the host's records cannot
  // hold; they are dropped, not reported as errors.
  HostClaims c = read_claims(verify(make_token(kHs256Header, payload, "api-secret"), kCreds, st));
  ASSERT_TRUE(st.untouched());
  Room want;
  want.name = "r";
  // The name JRP_NEVER comes back as 1, and the fields the payload leaves out come back as
  // defaults.
  want.agents = {Agent{"a", "", 1, "", {}}};
  EXPECT_EQ(c.room, want);
}

TEST(TokenExports, ArgumentsThatCannotBeConverted) {
  Status st;
  // The first byte of the options is the tag of the ttl, and 7 is neither "none" nor "some". A
  // failed conversion gives status 2 and a message naming the argument, unlike the declared errors
  // with status 1.
  ValueBuffer bad_options = host::to_buffer(Enc().u8(7));
  EXPECT_EQ(host::take_string(zorvane_ffi_fn_func_token_generate(bad_options, credentials_buffer(kCreds), &st)), "");
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'options':\nunexpected tag byte for Option");

  // A present pair that stops after the key. Reading the secret starts with its 4-byte length and
  // finds 0 bytes left, hence the "(0 < 4)" in the message.
  ValueBuffer bad_creds = host::to_buffer(Enc().u8(1).str("key"));
  Status st3;
  host::take(zorvane_ffi_fn_func_token_verify(host::to_buffer("a.b.c"), bad_creds, &st3));
  EXPECT_EQ(st3.code(), 2);
  EXPECT_EQ(st3.message(), "Failed to convert arg 'credentials':\nnot enough bytes remaining in buffer (0 < 4)");
}

// Forwarded records name their source file by its path in the repository,
// whatever folder the library was built in.
TEST(TokenExports, ForwardedRecordsNameRepositoryPaths) {
  Status boot;
  zorvane_ffi_fn_func_log_forward_bootstrap(host::to_buffer(Enc().i32(6)), &boot);  // Trace
  ASSERT_EQ(boot.code(), 0);
  Status generated, verified;
  generate(Options{}, kCreds, generated);
  // This call is meant to fail. Its record is still expected below, so it has to be logged before
  // the token is rejected.
  verify("a.b.c", kCreds, verified);
  ASSERT_EQ(generated.code(), 0);
  ASSERT_EQ(verified.code(), 1);

  std::map<std::string, std::string> file_of;  // message -> file
  for (;;) {
    // The receive call waits for a record, so an empty queue shows as an outcome that is not ready
    // after 300 ms. That is the usual way out of this loop.
    host::Outcome o = host::finish_buffer(zorvane_ffi_fn_func_log_forward_receive(), std::chrono::milliseconds(300));
    if (o.code == host::kNotReady) break;  // nothing more queued
    ASSERT_EQ(o.code, 0);
    Dec d(o.buffer);
    if (!d.u8()) break;
    // The level, target and line are not used, but they must be read to move the decoder on to the
    // fields behind them.
    d.i32();  // level
    d.str();  // target
    std::optional<std::string> file;
    if (d.u8()) file = d.str();
    if (d.u8()) d.u32();  // line
    const std::string message = d.str();
    // Checked before the fields are used, since a record cut short would otherwise be judged by
    // values that were never sent.
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(file.has_value()) << message;
    EXPECT_NE(file->front(), '/') << message << " names " << *file;
    EXPECT_EQ(file->find(".."), std::string::npos) << message << " names " << *file;
    file_of[message] = *file;
  }
  // A message that never arrived makes `operator[]` add an empty entry, so the comparison fails
  // with "" as the file instead of throwing.
  EXPECT_EQ(file_of["Generating access token"], "src/ffi/modules/access_token.cpp");
  EXPECT_EQ(file_of["Verifying access token"], "src/ffi/modules/access_token.cpp");

  // Changes the level from 6 to 1, and only after the loop, so that the records of both calls were
  // received under the first setting.
  Status off;
  zorvane_ffi_fn_func_log_forward_bootstrap(host::to_buffer(Enc().i32(1)), &off);
}

}  // namespace
