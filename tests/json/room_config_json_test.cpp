/*
 * Checks how room configuration messages are read from JSON and written back. Most cases go
 * through reread, which parses a text as a named message and serialises the result, so one
 * expected string covers accepted keys and values, omitted defaults and writing order at once.
 * Tables of Case hold these texts and run compares them. The later tests work on the structs
 * directly, to reach values that reading refuses and to look at single fields after reading.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_writer.h"
#include "protocol/json_mapping.h"
#include "room_config_messages.h"
#include "testing/result_matchers.h"

namespace zv::proto {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

// The text written back, or "error: " and the first failure.
std::string reread(const std::string& message, std::string_view text) {
  auto r = ::zv::test::room_config_messages().at(message)(text);
  // Written messages start with a brace, so the prefix cannot be mistaken for a success.
  return r ? *r : "error: " + r.error();
}

// One row of a table: the message type to read the input as, the input, and the outcome. The
// members are bare pointers, so they must point to text that outlives the table, as string
// literals do.
struct Case {
  const char* message;
  const char* input;
  // The text written back, or "error: " followed by the start of the error.
  const char* want;
};

// Goes through all rows even after a mismatch, since EXPECT does not stop the test; the message
// type and input printed with a failure identify the row.
void run(std::span<const Case> cases) {
  for (const Case& c : cases) {
    std::string got = reread(c.message, c.input);
    std::string want = c.want;
    // An expected error is compared only over its own length. "error: invalid digit" has 20
    // characters, so the first 20 of the result must match and any detail after them is ignored; a
    // bare "error: " accepts every failure. Successful texts must match in full.
    if (want.starts_with("error: "))
      EXPECT_EQ(got.substr(0, want.size()), want) << c.message << " " << c.input;
    else
      EXPECT_EQ(got, want) << c.message << " " << c.input;
  }
}

// A field answers to its camelCase and its snake_case key, and both count as the same field: one
// of each is a duplicate, and the error names the camelCase form whichever came first. For plain
// fields, lists and maps it is the key's arrival that counts and not the value, so an empty name
// followed by another name is refused although the first left the default in place.
TEST(RoomConfigJson, KeysInBothFormsAndDuplicates) {
  // Message fields and oneofs go by presence instead. A null leaves them unset, so a later key may
  // still fill them, but once set even a null is refused, as with azure followed by a null s3. A
  // set oneof member is written even when it holds its default: preset 0 comes back by name, while
  // a plain field at its default is left out. aliOSS has a single spelling, so ali_oss and alioss
  // are skipped as unknown keys.
  const Case cases[] = {
      {"RoomConfiguration", "{}", "{}"},
      {"RoomConfiguration", R"({"name":"r"})", R"({"name":"r"})"},
      {"RoomConfiguration", R"({"empty_timeout":"30"})", R"({"emptyTimeout":30})"},
      {"RoomConfiguration", R"({"emptyTimeout":30,"empty_timeout":31})", "error: duplicate field `emptyTimeout`"},
      {"RoomConfiguration", R"({"empty_timeout":30,"emptyTimeout":31})", "error: duplicate field `emptyTimeout`"},
      {"RoomConfiguration", R"({"empty_timeout":30,"empty_timeout":30})", "error: duplicate field `emptyTimeout`"},
      {"RoomConfiguration", R"({"name":"","name":"x"})", "error: duplicate field `name`"},
      {"RoomConfiguration", R"({"tags":{},"tags":{}})", "error: duplicate field `tags`"},
      {"RoomConfiguration", R"({"agents":[],"agents":[]})", "error: duplicate field `agents`"},
      // Keys are exact and case-sensitive; others are skipped with their value.
      {"RoomConfiguration", R"({"Name":"x","EMPTY_TIMEOUT":1,"emptytimeout":2})", "{}"},
      {"RoomConfiguration", R"({"nope":{"deep":[1,{"x":null}]},"name":"n","also":null})", R"({"name":"n"})"},
      // Message fields: a second key is refused only once the first made the
      // field present.
      {"RoomConfiguration", R"({"egress":null})", "{}"},
      {"RoomConfiguration", R"({"egress":null,"egress":{}})", R"({"egress":{}})"},
      {"RoomConfiguration", R"({"egress":null,"egress":null})", "{}"},
      {"RoomConfiguration", R"({"egress":{},"egress":null})", "error: duplicate field `egress`"},
      {"WebhookConfig", R"({"filter_params":{},"filterParams":{}})", "error: duplicate field `filterParams`"},
      // Oneofs: a second member is refused, naming the arriving key.
      {"AutoTrackEgress", R"({"s3":{},"gcp":{}})", "error: duplicate field `gcp`"},
      {"AutoTrackEgress", R"({"s3":{},"s3":{}})", "error: duplicate field `s3`"},
      {"AutoTrackEgress", R"({"azure":{},"s3":null})", "error: duplicate field `s3`"},
      {"AutoTrackEgress", R"({"s3":null,"gcp":{"bucket":"b"}})", R"({"gcp":{"bucket":"b"}})"},
      {"AutoTrackEgress", R"({"s3":null,"s3":{}})", R"({"s3":{}})"},
      {"AutoTrackEgress", R"({"aliOSS":{"access_key":"k"}})", R"({"aliOSS":{"accessKey":"k"}})"},
      {"AutoTrackEgress", R"({"ali_oss":{},"alioss":{}})", "{}"},
      {"RoomCompositeEgressRequest", R"({"file":{},"preset":1})", R"({"file":{},"preset":"H264_720P_60"})"},
      {"RoomCompositeEgressRequest", R"({"preset":1,"advanced":{}})", "error: duplicate field `advanced`"},
      {"AutoParticipantEgress", R"({"preset":null})", "{}"},
      {"AutoParticipantEgress", R"({"preset":null,"advanced":{}})", R"({"advanced":{}})"},
      {"AutoParticipantEgress", R"({"preset":0})", R"({"preset":"H264_720P_30"})"},
      {"AutoParticipantEgress", R"({"advanced":{}})", R"({"advanced":{}})"},
  };
  // Inputs use either key form, but the expected texts use only camelCase, because that is the
  // form written back.
  run(cases);
}

// Numbers may arrive as JSON numbers or as strings, under different rules. A bare number with a
// fraction or exponent is refused for an integer field even when it is whole, as 1.0 and 1e1 are.
// A string may have a plus sign and leading zeros, so "007" reads as 7, but no spaces, and no
// minus sign when the field is unsigned, not even "-0". An out-of-range value is an invalid value
// as a bare number, but a number too large or too small as a string.
TEST(RoomConfigJson, ValueRules) {
  // Rows sit at both edges of each range: 4294967295 is the largest uint32 and 4294967296 the
  // first refused. For the enumeration, 4294967297 is 2^32 + 1 and would turn into 1, a valid
  // codec, if it were cut to 32 bits before the range check. Enumeration names are case-sensitive,
  // and a number inside a string is taken as a name, so "1" is an unknown variant.
  const Case cases[] = {
      // Top level and nested messages must be objects.
      {"RoomConfiguration", "[]", "error: invalid type: array, expected struct zorvane.RoomConfiguration"},
      {"RoomConfiguration", "null", "error: invalid type: null, expected struct zorvane.RoomConfiguration"},
      {"RoomConfiguration", R"("x")", "error: invalid type: string \"x\", expected struct zorvane.RoomConfiguration"},
      {"RoomConfiguration", R"({"egress":{"room":[]}})",
       "error: invalid type: array, expected struct zorvane.RoomCompositeEgressRequest"},
      {"RoomConfiguration", R"({"agents":[null]})", "error: invalid type: null, expected struct zorvane.RoomAgentDispatch"},
      {"RoomConfiguration", "{", "error: "},
      // Strings and booleans.
      {"RoomConfiguration", R"({"name":null})", "error: invalid type: null"},
      {"RoomConfiguration", R"({"name":5})", "error: invalid type: integer `5`"},
      {"RoomConfiguration", R"({"sync_streams":true})", R"({"syncStreams":true})"},
      {"RoomConfiguration", R"({"syncStreams":false})", "{}"},
      {"RoomConfiguration", R"({"syncStreams":null})", "error: invalid type: null"},
      {"RoomConfiguration", R"({"syncStreams":"true"})", "error: invalid type: string"},
      {"RoomConfiguration", R"({"syncStreams":1})", "error: invalid type: integer"},
      // uint32.
      {"RoomConfiguration", R"({"emptyTimeout":4294967295})", R"({"emptyTimeout":4294967295})"},
      {"RoomConfiguration", R"({"emptyTimeout":"+7"})", R"({"emptyTimeout":7})"},
      {"RoomConfiguration", R"({"emptyTimeout":"007"})", R"({"emptyTimeout":7})"},
      {"RoomConfiguration", R"({"emptyTimeout":0})", "{}"},
      {"RoomConfiguration", R"({"emptyTimeout":-1})", "error: invalid value: integer `-1`"},
      {"RoomConfiguration", R"({"emptyTimeout":4294967296})", "error: invalid value: integer `4294967296`"},
      {"RoomConfiguration", R"({"emptyTimeout":1.5})", "error: invalid type: floating point `1.5`"},
      {"RoomConfiguration", R"({"emptyTimeout":1.0})", "error: invalid type: floating point `1.0`"},
      {"RoomConfiguration", R"({"emptyTimeout":1e1})", "error: invalid type: floating point `1e1`"},
      {"RoomConfiguration", R"({"emptyTimeout":"0x10"})", "error: invalid digit"},
      {"RoomConfiguration", R"({"emptyTimeout":""})", "error: cannot parse integer from empty string"},
      {"RoomConfiguration", R"({"emptyTimeout":"+"})", "error: invalid digit"},
      {"RoomConfiguration", R"({"emptyTimeout":"-1"})", "error: invalid digit"},
      {"RoomConfiguration", R"({"emptyTimeout":"-0"})", "error: invalid digit"},
      {"RoomConfiguration", R"({"emptyTimeout":" 1"})", "error: invalid digit"},
      {"RoomConfiguration", R"({"emptyTimeout":"1.0"})", "error: invalid digit"},
      {"RoomConfiguration", R"({"emptyTimeout":"4294967296"})", "error: number too large"},
      {"RoomConfiguration", R"({"emptyTimeout":"99999999999999999999999"})", "error: number too large"},
      {"RoomConfiguration", R"({"emptyTimeout":null})", "error: invalid type: null"},
      {"RoomConfiguration", R"({"emptyTimeout":true})", "error: invalid type: boolean `true`"},
      // int32.
      {"ImageOutput", R"({"width":"-3"})", R"({"width":-3})"},
      {"ImageOutput", R"({"width":-2147483648,"height":2147483647})", R"({"width":-2147483648,"height":2147483647})"},
      {"ImageOutput", R"({"width":"-2147483648"})", R"({"width":-2147483648})"},
      {"ImageOutput", R"({"width":2147483648})", "error: invalid value: integer `2147483648`"},
      {"ImageOutput", R"({"width":-2147483649})", "error: invalid value: integer `-2147483649`"},
      {"ImageOutput", R"({"width":"-2147483649"})", "error: number too small"},
      {"ImageOutput", R"({"width":"-"})", "error: invalid digit"},
      {"ImageOutput", R"({"width":"--1"})", "error: invalid digit"},
      // double.
      {"EncodingOptions", R"({"keyFrameInterval":2})", R"({"keyFrameInterval":2.0})"},
      {"EncodingOptions", R"({"key_frame_interval":2.0})", R"({"keyFrameInterval":2.0})"},
      {"EncodingOptions", R"({"keyFrameInterval":"2.5"})", R"({"keyFrameInterval":2.5})"},
      {"EncodingOptions", R"({"keyFrameInterval":"-1e3"})", R"({"keyFrameInterval":-1000.0})"},
      {"EncodingOptions", R"({"keyFrameInterval":1e-7})", R"({"keyFrameInterval":1e-7})"},
      {"EncodingOptions", R"({"keyFrameInterval":0.1})", R"({"keyFrameInterval":0.1})"},
      {"EncodingOptions", R"({"keyFrameInterval":-0.0})", "{}"},
      {"EncodingOptions", R"({"keyFrameInterval":null})", "error: invalid type: null"},
      {"EncodingOptions", R"({"keyFrameInterval":"abc"})", "error: invalid float literal"},
      {"EncodingOptions", R"({"keyFrameInterval":""})", "error: invalid float literal"},
      {"EncodingOptions", R"({"keyFrameInterval":true})", "error: invalid type: boolean"},
      // Enumerations.
      {"EncodingOptions", R"({"audioCodec":"OPUS"})", R"({"audioCodec":"OPUS"})"},
      {"EncodingOptions", R"({"audio_codec":1})", R"({"audioCodec":"OPUS"})"},
      {"EncodingOptions", R"({"audioCodec":"DEFAULT_AC"})", "{}"},
      {"EncodingOptions", R"({"audioCodec":"opus"})",
       R"(error: unknown variant `opus`, expected one of: ["DEFAULT_AC", "OPUS", "AAC", "AC_MP3"])"},
      {"EncodingOptions", R"({"audioCodec":4})",
       R"(error: invalid value: integer `4`, expected one of: ["DEFAULT_AC", "OPUS", "AAC", "AC_MP3"])"},
      {"EncodingOptions", R"({"audioCodec":-1})", "error: invalid value: integer `-1`"},
      {"EncodingOptions", R"({"audioCodec":4294967297})", "error: invalid value: integer `4294967297`"},
      {"EncodingOptions", R"({"audioCodec":1.0})", "error: invalid type: floating point `1.0`"},
      {"EncodingOptions", R"({"audioCodec":"1"})", "error: unknown variant `1`"},
      {"EncodingOptions", R"({"audioCodec":null})",
       R"(error: invalid type: null, expected one of: ["DEFAULT_AC", "OPUS", "AAC", "AC_MP3"])"},
      {"RoomAgentDispatch", R"({"restartPolicy":true})",
       R"(error: invalid type: boolean `true`, expected one of: ["JRP_ON_FAILURE", "JRP_NEVER"])"},
      {"AutoParticipantEgress", R"({"preset":"FAST"})", "error: unknown variant `FAST`"},
      {"AutoParticipantEgress", R"({"preset":9})", "error: invalid value: integer `9`"},
      // Lists and maps.
      {"RoomConfiguration", R"({"agents":null})", "error: invalid type: null"},
      {"RoomConfiguration", R"({"agents":{}})", "error: invalid type: object"},
      {"RoomConfiguration", R"({"agents":[{},{"agent_name":"a"}]})", R"({"agents":[{},{"agentName":"a"}]})"},
      {"RoomConfiguration", R"({"agents":[]})", "{}"},
      {"StreamOutput", R"({"urls":["a","b","a"]})", R"({"urls":["a","b","a"]})"},
      {"StreamOutput", R"({"urls":[null]})", "error: invalid type: null"},
      {"StreamOutput", R"({"urls":"a"})", "error: invalid type: string"},
      {"RoomConfiguration", R"({"tags":{"b":"1","a":"2","b":"3"}})", R"({"tags":{"a":"2","b":"3"}})"},
      {"RoomConfiguration", R"({"tags":{"a":1}})", "error: invalid type: integer `1`"},
      {"RoomConfiguration", R"({"tags":{"a":null}})", "error: invalid type: null"},
      {"RoomConfiguration", R"({"tags":null})", "error: invalid type: null"},
      {"RoomConfiguration", R"({"tags":[]})", "error: invalid type: array"},
      {"RoomConfiguration", R"({"tags":{}})", "{}"},
  };
  // Lists keep order and repeats, while a repeated map key is no error: the last value wins and
  // keys come out sorted, so b, a, b gives a and then b with the value 3. Null is refused for
  // lists, maps and scalars, unlike for message fields. Doubles are written with a fraction, so 2
  // becomes 2.0.
  run(cases);
}

// Every field of every message set, in writing order.
constexpr std::string_view kFull =
    R"({"name":"room","emptyTimeout":1,"departureTimeout":2,"maxParticipants":3,"metadata":"m",)"
    R"("egress":{"room":{"roomName":"rn","layout":"grid","audioOnly":true,"audioMixing":"DUAL_CHANNEL_ALTERNATE",)"
    R"("videoOnly":true,"customBaseUrl":"https://x","fileOutputs":[{"fileType":"MP4","filepath":"f",)"
    R"("disableManifest":true,"s3":{"accessKey":"ak","secret":"s","sessionToken":"st","assumeRoleArn":"arn",)"
    R"("assumeRoleExternalId":"ext","region":"r","endpoint":"e","bucket":"b","forcePathStyle":true,)"
    R"("metadata":{"k":"v"},"tagging":"t","contentDisposition":"cd","proxy":{"url":"u","username":"un",)"
    R"("password":"pw"}}}],"streamOutputs":[{"protocol":"WEBSOCKET","urls":["a","b"]}],)"
    R"("segmentOutputs":[{"protocol":"HLS_PROTOCOL","filenamePrefix":"fp","playlistName":"pl",)"
    R"("livePlaylistName":"lpl","segmentDuration":6,"filenameSuffix":"TIMESTAMP","disableManifest":true,)"
    R"("gcp":{"credentials":"c","bucket":"b","proxy":{"url":"u"}}}],"imageOutputs":[{"captureInterval":5,)"
    R"("width":-1,"height":2,"filenamePrefix":"ip","filenameSuffix":"IMAGE_SUFFIX_NONE_OVERWRITE",)"
    R"("imageCodec":"IC_JPEG","disableManifest":true,"azure":{"accountName":"an","accountKey":"ak",)"
    R"("containerName":"cn"}}],"webhooks":[{"url":"w","signingKey":"sk","filterParams":{"includeEvents":["a"],)"
    R"("excludeEvents":["b","c"]}}],"stream":{"protocol":"RTMP"},"advanced":{"width":1,"height":2,"depth":3,)"
    R"("framerate":4,"audioCodec":"AC_MP3","audioBitrate":5,"audioFrequency":6,"videoCodec":"VP8",)"
    R"("videoBitrate":7,"keyFrameInterval":1.5,"audioQuality":8,"videoQuality":9}},)"
    R"("participant":{"fileOutputs":[{"aliOSS":{"accessKey":"a","secret":"s","region":"r","endpoint":"e",)"
    R"("bucket":"b"}}],"segmentOutputs":[{}],"preset":"PASSTHROUGH"},)"
    R"("tracks":{"filepath":"tp","disableManifest":true,"aliOSS":{"bucket":"b"}}},)"
    R"("minPlayoutDelay":7,"maxPlayoutDelay":8,"syncStreams":true,"agents":[{"agentName":"an","metadata":"md",)"
    R"("restartPolicy":"JRP_NEVER","deployment":"d","attributes":{"x":"y"}}],"tags":{"t":"v"}})";

// The field keys with a second form.
const std::map<std::string, std::string>& snake_names() {
  // One flat map serves all messages, because a key has the same second form wherever it occurs.
  // Keys missing here, such as aliOSS or name, are written unchanged. A new field with two forms
  // needs an entry, or the reversed text will not exercise its snake_case key.
  static const std::map<std::string, std::string> m = {
      {"emptyTimeout", "empty_timeout"}, {"departureTimeout", "departure_timeout"},
      {"maxParticipants", "max_participants"}, {"minPlayoutDelay", "min_playout_delay"},
      {"maxPlayoutDelay", "max_playout_delay"}, {"syncStreams", "sync_streams"},
      {"roomName", "room_name"}, {"audioOnly", "audio_only"}, {"audioMixing", "audio_mixing"},
      {"videoOnly", "video_only"}, {"customBaseUrl", "custom_base_url"}, {"fileOutputs", "file_outputs"},
      {"streamOutputs", "stream_outputs"}, {"segmentOutputs", "segment_outputs"},
      {"imageOutputs", "image_outputs"}, {"disableManifest", "disable_manifest"},
      {"agentName", "agent_name"}, {"restartPolicy", "restart_policy"}, {"fileType", "file_type"},
      {"filenamePrefix", "filename_prefix"}, {"playlistName", "playlist_name"},
      {"livePlaylistName", "live_playlist_name"}, {"segmentDuration", "segment_duration"},
      {"filenameSuffix", "filename_suffix"}, {"captureInterval", "capture_interval"},
      {"imageCodec", "image_codec"}, {"signingKey", "signing_key"}, {"filterParams", "filter_params"},
      {"includeEvents", "include_events"}, {"excludeEvents", "exclude_events"}, {"accessKey", "access_key"},
      {"sessionToken", "session_token"}, {"assumeRoleArn", "assume_role_arn"},
      {"assumeRoleExternalId", "assume_role_external_id"}, {"forcePathStyle", "force_path_style"},
      {"contentDisposition", "content_disposition"}, {"accountName", "account_name"},
      {"accountKey", "account_key"}, {"containerName", "container_name"}, {"audioCodec", "audio_codec"},
      {"audioBitrate", "audio_bitrate"}, {"audioFrequency", "audio_frequency"}, {"videoCodec", "video_codec"},
      {"videoBitrate", "video_bitrate"}, {"keyFrameInterval", "key_frame_interval"},
      {"audioQuality", "audio_quality"}, {"videoQuality", "video_quality"},
  };
  return m;
}

// Writes `v` with object members reversed and field keys in snake_case
// (map keys, under "metadata"/"attributes"/"tags", stay as they are).
void write_snake_reversed(json::Writer& w, const json::Value& v, bool is_map = false) {
  // Each if_ accessor gives null when the value is of another kind, so exactly one branch runs.
  // There is no branch for null, so the input must not contain any: its key would be left without
  // a value.
  if (const auto* o = v.if_object()) {
    w.begin_object();
    // Walks the members backwards, so every object arrives in the opposite of the writing order.
    for (auto it = o->rbegin(); it != o->rend(); ++it) {
      auto s = snake_names().find(it->key);
      // is_map speaks about the keys of this object and is therefore decided by the parent.
      // Without it, a map entry whose key happens to equal a field name would be renamed, and the
      // text read back would differ.
      w.key(!is_map && s != snake_names().end() ? s->second : it->key);
      // metadata is a plain string in some messages and a map in the s3 output, so only an object
      // value marks it as a map.
      bool map = it->key == "tags" || it->key == "attributes" || (it->key == "metadata" && it->value.is_object());
      write_snake_reversed(w, it->value, map);
    }
    w.end_object();
  } else if (const auto* a = v.if_array()) {
    w.begin_array();
    // List elements use the default is_map, since objects in a list are messages with field keys.
    // The elements keep their order, because reversing a list would change its meaning.
    for (const auto& e : *a) write_snake_reversed(w, e);
    w.end_array();
  } else if (const auto* s = v.if_string()) {
    w.string(*s);
  } else if (const auto* b = v.if_bool()) {
    w.boolean(*b);
  } else if (const auto* n = v.if_number()) {
    // Integers must be written without a fraction, because integer fields refuse 1.0 as a floating
    // point number.
    if (n->is_integer())
      w.int64(*n->to_int64());
    else
      w.number(n->to_double());
  }
}

TEST(RoomConfigJson, WritesEveryFieldInTableOrder) {
  // The text is already in writing order, in camelCase and without default values, so it must come
  // back unchanged. A field added to the messages belongs in it with a value other than its
  // default, since defaults are left out when writing.
  EXPECT_EQ(reread("RoomConfiguration", kFull), kFull);

  auto tree = json::parse(kFull);
  ASSERT_THAT(tree, IsOk());
  json::Writer w;
  write_snake_reversed(w, *tree);
  // Makes sure the helper really changed the text; otherwise the next check would only repeat the
  // first one.
  EXPECT_NE(w.str(), kFull);
  // Getting the original text back shows that the writing order does not depend on the order of
  // arrival and that every key in snake_names is accepted in its second form.
  EXPECT_EQ(reread("RoomConfiguration", w.str()), kFull) << w.str();
}

TEST(RoomConfigJson, WriterRules) {
  RoomAgentDispatch agent;
  // All fields hold defaults, so none is written and only the braces remain.
  EXPECT_EQ(to_json(agent).value(), "{}");
  agent.restart_policy = RestartPolicy::JRP_NEVER;
  EXPECT_EQ(to_json(agent).value(), R"({"restartPolicy":"JRP_NEVER"})");
  for (int32_t bad : {7, 2, -1}) {
    // Reading refuses unknown numbers, so a cast is what brings such a value into the field. The
    // writer has no name for it and must fail instead of writing a number or leaving the field
    // out.
    agent.restart_policy = static_cast<RestartPolicy>(bad);
    auto r = to_json(agent);
    ASSERT_THAT(r, IsErr());
    EXPECT_EQ(r.error().message, "Invalid variant " + std::to_string(bad));
  }
  // Nested: the whole write fails.
  RoomConfiguration room;
  room.name = "r";
  // The agent still holds -1, the last value of the loop, which is the value the error below must
  // name.
  room.agents.push_back(agent);
  EXPECT_EQ(to_json(room).error().message, "Invalid variant -1");

  AutoParticipantEgress participant;
  // The preset holds its default value, yet it is written because the oneof has a member; an empty
  // oneof would give {}.
  participant.options = AutoParticipantEgress::Options::Preset{};
  EXPECT_EQ(to_json(participant).value(), R"({"preset":"H264_720P_30"})");
  participant.options = AutoParticipantEgress::Options::Preset{static_cast<EncodingPreset>(9)};
  EXPECT_EQ(to_json(participant).error().message, "Invalid variant 9");
  // The same for a message member: its own fields are all default, so it is written as an empty
  // object and its presence survives a round trip.
  participant.options = AutoParticipantEgress::Options::Advanced{};
  EXPECT_EQ(to_json(participant).value(), R"({"advanced":{}})");

  RoomConfiguration text;
  // Holds a quote, a backslash, a newline, a control character and a two-byte UTF-8 character. The
  // map entry below adds a quote in a key and a tab in a value, since keys must be escaped as
  // well.
  text.name = "q\"\\\n\x01\xc3\xa9";
  text.tags["k\""] = "\t";
  EXPECT_EQ(to_json(text).value(), R"({"name":"q\"\\\n\u0001)" "\xc3\xa9" R"(","tags":{"k\"":"\t"}})");
}

TEST(RoomConfigJson, NonFiniteDoublesAreRefused) {
  EncodingOptions o;
  o.key_frame_interval = 2.0;
  EXPECT_EQ(to_json(o).value(), R"({"keyFrameInterval":2.0})");
  // Negative zero compares equal to zero, so it counts as the default and is left out; its sign is
  // lost on a round trip.
  o.key_frame_interval = -0.0;
  EXPECT_EQ(to_json(o).value(), "{}");
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    // JSON has no form for infinity or NaN, so writing must fail.
    o.key_frame_interval = bad;
    auto r = to_json(o);
    ASSERT_THAT(r, IsErr());
    // Only the field name is looked for in the message, so the rest of the wording may change.
    EXPECT_NE(r.error().message.find("keyFrameInterval"), std::string::npos) << r.error().message;
  }
  // Readable from strings, so such a value can arrive, but never goes out.
  auto inf = from_json<EncodingOptions>(R"({"keyFrameInterval":"-inf"})");
  ASSERT_THAT(inf, IsOk());
  EXPECT_EQ(inf->key_frame_interval, -std::numeric_limits<double>::infinity());
  // The value read a moment ago is refused on the way out, so a message that was read successfully
  // cannot always be written.
  EXPECT_FALSE(to_json(*inf).ok());
  auto nan = from_json<EncodingOptions>(R"({"keyFrameInterval":"NaN"})");
  ASSERT_THAT(nan, IsOk());
  // NaN is not equal to itself, so an equality check would fail here.
  EXPECT_TRUE(std::isnan(nan->key_frame_interval));
  // As a string, a value beyond the double range is accepted, while the bare number in the next
  // check is refused.
  EXPECT_TRUE(from_json<EncodingOptions>(R"({"keyFrameInterval":"1e400"})").ok());
  // A number beyond the double range fails only the field that takes it.
  EXPECT_EQ(from_json<EncodingOptions>(R"({"keyFrameInterval":1e400})").error().message, "number out of range");
  // Integer fields refuse it too; only the failure is checked here, not its wording.
  EXPECT_FALSE(from_json<RoomConfiguration>(R"({"emptyTimeout":1e400})").ok());
}

TEST(RoomConfigJson, UnknownKeyWithANumberOutOfRangeIsSkipped) {
  // The oversized number sits at the top level, inside a nested array and object, and in a message
  // within a list. In each text name comes after it, so reading must get past the skipped value to
  // find it.
  for (const char* text : {R"({"extra":1e400,"name":"a"})", R"({"extra":[-1e400,{"x":1e999}],"name":"a"})",
                           R"({"agents":[{"extra":1e400,"agentName":"a"}],"name":"a"})"}) {
    auto r = from_json<RoomConfiguration>(text);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << text << " -> " << r.error().message;
    EXPECT_EQ(r->name, "a") << text;
  }
}

// Looks at the structs themselves, which the round trips cannot do: a value that was read wrongly
// and written back wrongly in a matching way would pass those.
TEST(RoomConfigJson, ReadsIntoStructs) {
  auto r = from_json<RoomConfiguration>(
      R"({"name":"n","egress":{"tracks":{"s3":{"bucket":"b"}}},"agents":[{"restart_policy":"JRP_NEVER"}]})");
  ASSERT_THAT(r, IsOk()) << r.error().message;
  EXPECT_EQ(r->name, "n");
  ASSERT_TRUE(r->egress.has_value());
  // Setting one message inside egress leaves its siblings absent; it does not create them empty.
  EXPECT_FALSE(r->egress->room.has_value());
  ASSERT_TRUE(r->egress->tracks.has_value());
  // get_if gives null when the oneof is empty or holds another member, so the pointer is asserted
  // before it is used.
  const auto* s3 = std::get_if<AutoTrackEgress::Output::S3>(&r->egress->tracks->output);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->value.bucket, "b");
  // Asserted because agents[0] on an empty list is undefined behaviour.
  ASSERT_EQ(r->agents.size(), 1u);
  EXPECT_EQ(r->agents[0].restart_policy, RestartPolicy::JRP_NEVER);

  // Reading starts from the default, whatever the target held.
  RoomConfiguration reused;
  reused.name = "old";
  reused.empty_timeout = 9;
  auto v = json::parse(R"({"emptyTimeout":1})");
  ASSERT_THAT(v, IsOk());
  // The text has only emptyTimeout, so name must fall back from "old" to empty, while
  // empty_timeout goes from 9 to the 1 that was read. Values left over from the target would
  // otherwise mix into the new message.
  ASSERT_TRUE(read_json(*v, reused).ok());
  EXPECT_EQ(reused.name, "");
  EXPECT_EQ(reused.empty_timeout, 1u);
}

}  // namespace
}  // namespace zv::proto
