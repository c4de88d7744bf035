/*
 * Checks the JSON form of the token claims in both directions: the exact text that serialize
 * writes, and the values, presence flags or error text that deserialize gives. Most tests are
 * tables walked by one loop, where a case either edits the record from base() before it is written
 * or holds a JSON text to read. The write tables compare whole strings, so key order and omitted
 * defaults are part of what they check. The last test joins the two halves by writing a filled
 * record, reading it back and comparing the two.
 */
#include "token/claims.h"

#include <functional>

#include <gtest/gtest.h>
#include "testing/result_matchers.h"

namespace zv::token {
namespace {

using ::zv::test::IsOk;

// The three registered claims with non-default values, so the write tests start from a known
// prefix. The numbers are repeated in the `head` literal and in the JRP_NEVER literal below; a
// change here has to be made there too.
Claims base() {
  Claims c;
  c.exp = 100;
  c.iss = "key";
  c.nbf = 40;
  return c;
}

// Whole strings are compared, so a member out of order, a default that is not omitted or a
// different escape all fail. The registered three are the exception to omission: the `defaults`
// case expects exp 0, an empty iss and nbf 0 to be written.
TEST(ClaimsWrite, KeyOrderAndOmission) {
  struct Case {
    const char* name;
    std::function<void(Claims&)> edit;
    std::string json;
  };
  // Left without its closing brace so that a case can append members. The `sip call` case adds
  // `,"sip":{"call":true}}`, where the last brace closes the outer object.
  const std::string head = R"({"exp":100,"iss":"key","nbf":40)";
  const Case cases[] = {
      {"registered only", [](Claims&) {}, head + "}"},
      {"defaults still write the registered three", [](Claims& c) { c = Claims{}; }, R"({"exp":0,"iss":"","nbf":0})"},
      {"strings", [](Claims& c) { c.sub = "id"; c.name = "N"; c.kind = "agent"; c.sha256 = "h"; c.metadata = "m"; },
       head + R"(,"sub":"id","name":"N","kind":"agent","sha256":"h","metadata":"m"})"},
      {"escaping", [](Claims& c) { c.metadata = "q\"b\\n\n\x01/\xc3\xa9"; },
       head + R"(,"metadata":"q\"b\\n\n\u0001/)" "\xc3\xa9" R"("})"},
      {"optional false is written", [](Claims& c) { c.video.can_subscribe = false; },
       head + R"(,"video":{"canSubscribe":false}})"},
      {"all video grants in order",
       [](Claims& c) {
         auto& v = c.video;
         v.room_create = v.room_list = v.room_record = v.room_admin = v.room_join = true;
         v.room = "r";
         v.destination_room = "d";
         v.can_publish = true;
         // An optional flag, unlike the plain ones above, is written when it holds false: the
         // expected text contains `"canSubscribe":false`. It is left out only while unset.
         v.can_subscribe = false;
         v.can_publish_data = true;
         v.can_publish_sources = {"camera", "microphone"};
         v.can_update_own_metadata = false;
         v.ingress_admin = v.hidden = v.recorder = v.agent = true;
       },
       head + R"(,"video":{"roomCreate":true,"roomList":true,"roomRecord":true,"roomAdmin":true,"roomJoin":true,)"
              R"("room":"r","destinationRoom":"d","canPublish":true,"canSubscribe":false,"canPublishData":true,)"
              R"("canPublishSources":["camera","microphone"],"canUpdateOwnMetadata":false,"ingressAdmin":true,)"
              R"("hidden":true,"recorder":true,"agent":true}})"},
      {"sip with both false is omitted", [](Claims& c) { c.sip = {}; }, head + "}"},
      {"sip call", [](Claims& c) { c.sip.call = true; }, head + R"(,"sip":{"call":true}})"},
      {"agent grants",
       [](Claims& c) {
         c.agent.database_admin = true;
         c.agent_endpoint.agent_name = "a";
         c.agent_thread.scope = "s";
         c.agent_thread.thread_ids = {"t1"};
         // `delete` is a C++ keyword, so the field has another name than its JSON key; the
         // expected text has `"delete":true`.
         c.agent_thread.remove = true;
       },
       head + R"(,"agent":{"databaseAdmin":true},"agentEndpoint":{"agentName":"a"},)"
              R"("agentThread":{"scope":"s","threadIds":["t1"],"delete":true}})"},
      {"inference and observability", [](Claims& c) { c.inference.perform = true; c.observability.write = true; },
       head + R"(,"inference":{"perform":true},"observability":{"write":true}})"},
      {"attributes", [](Claims& c) { c.attributes = {{"k", "v"}}; }, head + R"(,"attributes":{"k":"v"}})"},
      {"room config", [](Claims& c) { c.room_config = RoomConfiguration{}; c.room_config->name = "r"; },
       head + R"(,"roomConfig":{"name":"r"}})"},
      {"empty room config", [](Claims& c) { c.room_config = RoomConfiguration{}; }, head + R"(,"roomConfig":{}})"},
      {"everything in table order",
       [](Claims& c) {
         // One non-default member per group is enough to make the group appear, which pins the
         // order of the groups. name and kind stay empty here; the `strings` case places them
         // between sub and sha256.
         c.sub = "s";
         c.video.hidden = true;
         c.sip.admin = true;
         c.agent.admin = true;
         c.agent_endpoint.call = true;
         c.agent_thread.all = true;
         c.inference.perform = true;
         c.observability.write = true;
         c.sha256 = "h";
         c.metadata = "m";
         c.attributes = {{"a", "b"}};
         // Whether the optional is engaged decides if the key is written, not its content: an
         // empty configuration gives `"roomConfig":{}`, while a sip group with both flags false
         // disappears.
         c.room_config = RoomConfiguration{};
       },
       head + R"(,"sub":"s","video":{"hidden":true},"sip":{"admin":true},"agent":{"admin":true},)"
              R"("agentEndpoint":{"call":true},"agentThread":{"all":true},"inference":{"perform":true},)"
              R"("observability":{"write":true},"sha256":"h","metadata":"m","attributes":{"a":"b"},"roomConfig":{}})"},
  };
  for (const auto& c : cases) {
    Claims claims = base();
    c.edit(claims);
    auto json = claims.serialize();
    ASSERT_THAT(json, IsOk()) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

TEST(ClaimsWrite, FailsOnlyOnAnUnnamedEnumerationValue) {
  // The error text carries the raw number, so 2 and -1 must reach it unchanged. For the two
  // accepted policies `text` is empty and goes unused.
  for (auto [policy, ok, text] : {std::tuple{0, true, ""}, {1, true, ""}, {2, false, "Invalid variant 2"},
                                  {-1, false, "Invalid variant -1"}}) {
    Claims c = base();
    c.room_config = RoomConfiguration{};
    c.room_config->agents.push_back(RoomAgentDispatch{"a", "", static_cast<proto::RestartPolicy>(policy), "", {}});
    auto json = c.serialize();
    ASSERT_EQ(json.ok(), ok) << policy;
    if (!ok) {
      EXPECT_EQ(json.error(), text);
    }
  }
  Claims c = base();
  c.room_config = RoomConfiguration{};
  c.room_config->agents.push_back(RoomAgentDispatch{"a", "", proto::RestartPolicy{1}, "", {}});
  // The enumeration is written by name, JRP_NEVER for 1, and the empty strings and empty map of
  // the dispatch are left out.
  EXPECT_EQ(*c.serialize(), R"({"exp":100,"iss":"key","nbf":40,"roomConfig":{"agents":[{"agentName":"a","restartPolicy":"JRP_NEVER"}]}})");
}

TEST(ClaimsRead, Rules) {
  struct Case {
    const char* json;
    std::function<void(const Claims&)> check;  // null: the read fails
    const char* error = "";                    // expected error text, when given
  };
  // An exp must be an integer from 0 to 18446744073709551615: one more fails, and so do -1, 1.0
  // and 1e3. A null leaves an optional such as canPublish or roomConfig unset but is refused for a
  // plain string, flag, list or group. A field given twice is refused, while a repeated key inside
  // attributes keeps the last value, here "2". Keys match exactly, so `Exp` and `room_join` count
  // as unknown and are skipped whatever they hold. An array fills fields by position and may stop
  // early, but may not run past the last field.
  const Case cases[] = {
      {"{}", [](const Claims& c) { EXPECT_EQ(c, Claims{}); }},
      {R"({"exp":1,"aud":"x","extra":{"deep":[1,{"a":null}]}})", [](const Claims& c) { EXPECT_EQ(c.exp, 1u); }},
      {R"({"nbf":5,"iss":"k","exp":9})", [](const Claims& c) { EXPECT_EQ(c.nbf, 5u); EXPECT_EQ(c.exp, 9u); EXPECT_EQ(c.iss, "k"); }},
      {R"({"exp":18446744073709551615})", [](const Claims& c) { EXPECT_EQ(c.exp, UINT64_MAX); }},
      {R"({"exp":18446744073709551616})", nullptr},
      {R"({"exp":-1})", nullptr},
      {R"({"exp":1.0})", nullptr},
      {R"({"exp":1e3})", nullptr},
      {R"({"exp":"1"})", nullptr},
      {R"({"exp":1,"exp":2})", nullptr, "duplicate field `exp`"},
      {R"({"roomConfig":null,"roomConfig":{}})", nullptr, "duplicate field `roomConfig`"},
      {R"({"video":{"room":"a","room":"b"}})", nullptr, "duplicate field `room`"},
      {R"({"sub":null})", nullptr},
      {R"({"sub":1})", nullptr},
      {R"({"video":{"canPublish":null,"canSubscribe":false}})",
       [](const Claims& c) { EXPECT_FALSE(c.video.can_publish); EXPECT_EQ(c.video.can_subscribe, false); }},
      {R"({"video":{"roomJoin":null}})", nullptr},
      {R"({"video":{"canPublish":1}})", nullptr},
      {R"({"video":null})", nullptr},
      {R"({"video":"x"})", nullptr},
      {R"({"video":{"canPublishSources":["a",1]}})", nullptr},
      {R"({"video":{"canPublishSources":null}})", nullptr},
      {R"({"video":{"aud":1,"hidden":true}})", [](const Claims& c) { EXPECT_TRUE(c.video.hidden); }},
      {R"({"roomConfig":null})", [](const Claims& c) { EXPECT_FALSE(c.room_config); }},
      {R"({"roomConfig":{}})", [](const Claims& c) { EXPECT_EQ(c.room_config, RoomConfiguration{}); }},
      {R"({"roomConfig":[]})", nullptr},
      {R"({"room_config":{"name":"x"},"video":{"can_publish":true,"room_join":1}})",
       [](const Claims& c) { EXPECT_FALSE(c.room_config); EXPECT_EQ(c.video, VideoGrants{}); }},
      {R"({"Exp":5})", [](const Claims& c) { EXPECT_EQ(c.exp, 0u); }},
      {R"({"attributes":{"a":"1","a":"2","b":""}})",
       [](const Claims& c) { EXPECT_EQ(c.attributes, (AttributeMap{{"a", "2"}, {"b", ""}})); }},
      {R"({"attributes":{"a":1}})", nullptr},
      {R"({"attributes":null})", nullptr},
      {R"({"agentThread":{"delete":true,"threadIds":["x"]},"agentEndpoint":{"deployment":"d"}})",
       [](const Claims& c) {
         EXPECT_TRUE(c.agent_thread.remove);
         EXPECT_EQ(c.agent_thread.thread_ids, std::vector<std::string>{"x"});
         EXPECT_EQ(c.agent_endpoint.deployment, "d");
       }},
      // positional forms
      {R"([7,"k",3,"s"])", [](const Claims& c) { EXPECT_EQ(c.exp, 7u); EXPECT_EQ(c.iss, "k"); EXPECT_EQ(c.nbf, 3u); EXPECT_EQ(c.sub, "s"); }},
      {"[]", [](const Claims& c) { EXPECT_EQ(c, Claims{}); }},
      {R"([0,"",0,"","","",[false,false,false,false,true,"room"]])",
       [](const Claims& c) { EXPECT_TRUE(c.video.room_join); EXPECT_EQ(c.video.room, "room"); }},
      {R"({"sip":[true]})", [](const Claims& c) { EXPECT_TRUE(c.sip.admin); EXPECT_FALSE(c.sip.call); }},
      {R"({"sip":[true,true,true]})", nullptr},
      {R"([0,"",0,"","","",{},{},{},{},{},{},{},"","",{},null,"extra"])", nullptr},
      // not claims at all
      {"null", nullptr},
      {"5", nullptr},
      {R"("x")", nullptr},
      {"{", nullptr},
      {R"({"exp":1} {})", nullptr},
      {"{\"sub\":\"\xff\"}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Claims::deserialize(c.json);
    // The message is built only when this assertion fails, and that includes a read that succeeded
    // unexpectedly, hence the test before error() is asked for. Stopping here also keeps the loop
    // from dereferencing a failed result.
    ASSERT_EQ(r.ok(), c.check != nullptr) << c.json << (r.ok() ? "" : " -> " + r.error());
    if (c.check) {
      c.check(*r);
    } else if (*c.error) {
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// Which error a read reports when a document has several: a malformed
// document fails as such, otherwise the first reading error in document order;
// a positional record with too many elements fails before its elements are read.
TEST(ClaimsRead, ErrorOrderAndTexts) {
  struct Case {
    const char* json;
    // Empty when the read has to succeed, as in the row with a space after the closing brace.
    const char* error;
  };
  // Columns count from 1. `{"exp":"x",` has 11 characters, so the input ends at column 12; in
  // `{"exp":"x"} x` the stray x is character 13. Both contain a mistyped exp as well, yet the
  // syntax error wins. In the sip rows the count comes first: three elements are reported although
  // the first is already of the wrong type, and `{"x":[1]}` counts as one element.
  const Case cases[] = {
      {R"({"exp":"x","sub":1})", "invalid type: string \"x\", expected u64"},
      {R"({"exp":"x","exp":1})", "invalid type: string \"x\", expected u64"},
      {R"({"exp":1,"exp":"x"})", "duplicate field `exp`"},
      {R"({"exp":"x",)", "unexpected end of input at line 1 column 12"},
      {R"({"exp":"x"} x)", "trailing characters at line 1 column 13"},
      {R"({"sub":null})", "invalid type: null, expected a string"},
      {R"({"exp":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"exp":-1})", "invalid type: integer `-1`, expected u64"},
      {R"({"exp":18446744073709551616})", "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"exp":1e400})", "number out of range"},
      {R"({"video":[]} )", ""},
      {R"({"video":5})", "invalid type: integer `5`, expected struct VideoGrants"},
      {R"({"video":{"room":{}}})", "invalid type: object, expected a string"},
      {R"({"video":{"canPublishSources":["a",{}]}})", "invalid type: object, expected a string"},
      {R"({"video":{"canPublishSources":{}}})", "invalid type: object, expected a sequence"},
      {R"({"attributes":[]})", "invalid type: array, expected a map"},
      {R"({"attributes":{"a":true}})", "invalid type: boolean `true`, expected a string"},
      {R"({"sip":["x",true,true]})", "invalid length 3, expected struct SIPGrants with 2 elements"},
      {R"({"sip":[true,{"x":[1]},true]})", "invalid length 3, expected struct SIPGrants with 2 elements"},
      {R"([1,"k",2,"s","n","k",{},{},{},{},{},{},{},"","",{},null,{}])",
       "invalid length 18, expected struct Claims with 17 elements"},
      {R"({"exp":"x","sip":[1,2,3]})", "invalid type: string \"x\", expected u64"},
      {R"({"sip":[true,[1,2,3]]})", "invalid type: array, expected a boolean"},
      {"[\"x\"]", "invalid type: string \"x\", expected u64"},
      {"true", "invalid type: boolean `true`, expected struct Claims"},
      {R"({"roomConfig":5})", "invalid type: integer `5`, expected struct zorvane.RoomConfiguration"},
  };
  for (const auto& c : cases) {
    auto r = Claims::deserialize(c.json);
    if (!*c.error) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(ClaimsRead, EscapesAndLongTexts) {
  // Escaped keys name their fields; texts long enough to reach the reader in pieces arrive whole.
  auto r = Claims::deserialize(R"({"e\u0078p":5,"s\u0075b":"a\"b","attributes":{"k\n":"v\u00e9"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exp, 5u);
  EXPECT_EQ(r->sub, "a\"b");
  EXPECT_EQ(r->attributes, (AttributeMap{{"k\n", "v\xc3\xa9"}}));

  // Each piece is JSON for the four characters a b " \ .
  std::string long_text;
  // Six characters of JSON decode to four, so the loop makes 18000 characters of text that must
  // read as 12000.
  for (int i = 0; i < 3000; ++i) long_text += R"(ab\"\\)";
  auto l = Claims::deserialize(R"({"metadata":")" + long_text + R"(","m\u0065tadata":"x"})");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), "duplicate field `metadata`");
  l = Claims::deserialize(R"({"metadata":")" + long_text + R"(","name":")" + long_text + R"("})");
  ASSERT_TRUE(l.ok()) << l.error();
  ASSERT_EQ(l->metadata.size(), 3000u * 4);
  EXPECT_EQ(l->metadata.substr(0, 8), "ab\"\\ab\"\\");
  EXPECT_EQ(l->metadata, l->name);
}

TEST(ClaimsRead, UnknownKeysAreSkippedWhateverTheirValue) {
  // A number beyond the double range included, at any depth under such a key.
  auto r = Claims::deserialize(R"({"aud":1e400,"x":[-1e999,{"y":1e400}],"exp":7,)"
                               R"("video":{"z":1e400,"room":"r"},"roomConfig":{"extra":1e400,"name":"a"}})");
  // 1e400 is above the largest double, about 1.8e308. Under an unknown key that does not matter,
  // whether at the top level or inside video or roomConfig; the last check puts the same number
  // under a known key, where the read fails.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exp, 7u);
  EXPECT_EQ(r->video.room, "r");
  ASSERT_TRUE(r->room_config);
  EXPECT_EQ(r->room_config->name, "a");
  EXPECT_FALSE(Claims::deserialize(R"({"roomConfig":{"emptyTimeout":1e400}})").ok());
}

// Presence is separate from value: exp 0 and an empty iss count as present although they equal the
// defaults. In an array the position decides, so `[1,"k"]` reports exp and iss.
TEST(ClaimsRead, ReportsWhichRegisteredClaimsWerePresent) {
  struct Case {
    const char* json;
    ClaimsPresence want;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"exp":0,"nbf":0})", {true, false, true, false}},
      {R"({"iss":"","aud":["x"]})", {false, true, false, true}},
      {R"([1,"k"])", {true, true, false, false}},
  };
  for (const auto& c : cases) {
    ClaimsPresence p;
    ASSERT_TRUE(Claims::deserialize(c.json, &p).ok()) << c.json;
    EXPECT_EQ(p.exp, c.want.exp) << c.json;
    EXPECT_EQ(p.iss, c.want.iss) << c.json;
    EXPECT_EQ(p.nbf, c.want.nbf) << c.json;
    EXPECT_EQ(p.aud, c.want.aud) << c.json;
  }
}

TEST(ClaimsRead, NestingIsBounded) {
  // Deep nesting under an unknown key is refused, not walked.
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(Claims::deserialize(deep).ok());
  // Together the two texts fix a range, not the limit itself: 100 arrays inside the object must
  // pass and 100000 must not.
  std::string fits = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(Claims::deserialize(fits).ok());
}

// Only fields set to something other than their default can reveal a loss on the way, so a new
// field has to be given a value here to be covered.
TEST(Claims, WriteThenReadGivesAnEqualRecord) {
  Claims c = base();
  c.sub = "identity";
  c.name = "Name \"quoted\"";
  c.kind = "standard";
  c.video.room_join = true;
  c.video.room = "room";
  // Must come back as false, not as an unset optional.
  c.video.can_publish = false;
  c.video.can_publish_sources = {"camera"};
  c.sip.call = true;
  c.agent.dispatch_admin = true;
  c.agent_endpoint = {true, "agent", "prod"};
  c.agent_thread.thread_ids = {"a", "b"};
  c.agent_thread.read = true;
  c.inference.perform = true;
  c.observability.write = true;
  c.sha256 = "abc";
  c.metadata = "{\"json\":true}";
  c.attributes = {{"x", "1"}, {"y", "\xe2\x82\xac"}};
  RoomConfiguration rc;
  rc.name = "room";
  rc.empty_timeout = 30;
  rc.departure_timeout = 20;
  rc.max_participants = 10;
  rc.metadata = "meta";
  rc.min_playout_delay = 1;
  rc.max_playout_delay = 2;
  rc.sync_streams = true;
  rc.agents = {RoomAgentDispatch{"agent", "m", proto::RestartPolicy{1}, "dep", {{"k", "v"}}}};
  rc.tags = {{"t", "1"}};
  // Each optional has to be engaged before the line that reaches through it.
  rc.egress.emplace();
  rc.egress->tracks.emplace();
  rc.egress->tracks->filepath = "out/{room}";
  c.room_config = std::move(rc);
  auto json = c.serialize();
  ASSERT_THAT(json, IsOk());
  auto back = Claims::deserialize(*json);
  ASSERT_THAT(back, IsOk()) << back.error();
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace zv::token
