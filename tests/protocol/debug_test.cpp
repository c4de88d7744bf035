// Debug texts, kind names and message defaults.
#include <cmath>
#include <limits>

#include "protocol/messages.h"
#include "test_util.h"

namespace zv::proto {
namespace {

using namespace ::zv::test;

using Resp = SignalResponse::Message;

// Steps one envelope through several oneof cases and checks the full text and the short kind name
// side by side. An unset oneof prints None and has no kind name, and a set one is wrapped in Some
// with its case name.
TEST(DebugText, EnvelopeAndOneofMembers) {
  SignalResponse s;
  EXPECT_EQ(debug_text(s), "SignalResponse { message: None }");
  EXPECT_EQ(kind_name(s), std::nullopt);

  // Pong is a case holding a bare number, so the value 0 is still printed: being set matters here,
  // not being non-zero.
  s.message = Resp::Pong{0};
  EXPECT_EQ(debug_text(s), "SignalResponse { message: Some(Pong(0)) }");
  EXPECT_EQ(kind_name(s), "Pong");
  // The case PongResp carries a message whose type is called Pong. The text shows both names, and
  // the kind name must be that of the case, otherwise it would clash with the scalar case above.
  s.message = Resp::PongResp{{.last_ping_timestamp = -1, .timestamp = 2}};
  EXPECT_EQ(debug_text(s), "SignalResponse { message: Some(PongResp(Pong { last_ping_timestamp: -1, timestamp: 2 })) }");
  EXPECT_EQ(kind_name(s), "PongResp");
  s.message = Resp::RefreshToken{"a\"b"};
  EXPECT_EQ(debug_text(s), "SignalResponse { message: Some(RefreshToken(\"a\\\"b\")) }");
  EXPECT_EQ(kind_name(s), "RefreshToken");

  // Covers deep nesting: an optional message holding a list of records inside a oneof member. Each
  // layer adds its own closing bracket, so a missing one shows in the exact text.
  LeaveRequest l;
  l.can_reconnect = true;
  l.reason = DisconnectReason::ClientInitiated;
  l.action = LeaveRequest::Action::Resume;
  l.regions = RegionSettings{{RegionInfo{.region = "eu", .url = "wss://x", .distance = -3}}};
  s.message = Resp::Leave{l};
  EXPECT_EQ(debug_text(s),
            "SignalResponse { message: Some(Leave(LeaveRequest { can_reconnect: true, reason: ClientInitiated, "
            "action: Resume, regions: Some(RegionSettings { regions: [RegionInfo { region: \"eu\", url: "
            "\"wss://x\", distance: -3 }] }) })) }");
}

// Enum numbers without a name print as signed decimal numbers. Here 10 14 sets reason to 20, and
// the ten-byte varint sets action to -1.
TEST(DebugText, UnnamedEnumNumbersPrintAsNumbers) {
  auto l = decode_ok<LeaveRequest>("10 14 18 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(debug_text(l), "LeaveRequest { can_reconnect: false, reason: 20, action: -1, regions: None }");
  // Repeated enums arrive packed: 92 01 is the key, 02 the length, and 00 09 two elements. The
  // first has a name and the second does not, so names and numbers mix in one list.
  auto p = decode_ok<ParticipantInfo>("70 05 92 01 02 00 09 aa 01 02 01 07");
  const std::string t = debug_text(p);
  // The trailing comma in the search text stops it from matching a longer number that begins with
  // 5.
  EXPECT_NE(t.find("kind: 5,"), std::string::npos) << t;
  EXPECT_NE(t.find("kind_details: [TesmirAgent, 9]"), std::string::npos) << t;
  EXPECT_NE(t.find("capabilities: [CapPacketTrailer, 7] }"), std::string::npos) << t;
  p.kind = ParticipantInfo::Kind::Connector;
  EXPECT_NE(debug_text(p).find("kind: Connector,"), std::string::npos);
}

// Unlike the wire form, the debug text prints fields at their defaults too. Default objects are
// therefore enough to pin every field name and its position, and moving or renaming a member
// breaks these texts.
TEST(DebugText, DeclarationOrder) {
  EXPECT_EQ(debug_text(Room{}),
            "Room { sid: \"\", name: \"\", empty_timeout: 0, departure_timeout: 0, max_participants: 0, "
            "creation_time: 0, creation_time_ms: 0, turn_password: \"\", enabled_codecs: [], metadata: \"\", "
            "num_participants: 0, num_publishers: 0, active_recording: false, version: None }");
  EXPECT_EQ(debug_text(ParticipantPermission{}),
            "ParticipantPermission { can_subscribe: false, can_publish: false, can_publish_data: false, "
            "can_publish_sources: [], hidden: false, recorder: false, can_update_metadata: false, agent: false, "
            "can_subscribe_metrics: false, can_manage_agent_session: false }");
  // Enums at zero show their names, such as Joining and Standard, an empty map prints as {} and an
  // empty list as [].
  EXPECT_EQ(debug_text(ParticipantInfo{}),
            "ParticipantInfo { sid: \"\", identity: \"\", state: Joining, tracks: [], metadata: \"\", joined_at: 0, "
            "joined_at_ms: 0, name: \"\", version: 0, permission: None, region: \"\", is_publisher: false, kind: "
            "Standard, attributes: {}, disconnect_reason: UnknownReason, kind_details: [], data_tracks: [], "
            "client_protocol: 0, capabilities: [] }");
}

// Fields called type and final print with an r# prefix, and decode error paths use the same
// spelling.
TEST(DebugText, RawNamesBytesMapsAndNestedRecords) {
  EXPECT_EQ(debug_text(TrickleRequest{.candidate_init = "c", .target = SignalTarget::Subscriber, .final = true}),
            "TrickleRequest { candidate_init: \"c\", target: Subscriber, r#final: true }");
  TrackInfo t;
  t.type = TrackType::Video;
  t.version = TimedVersion{.unix_micro = 5, .ticks = -2};
  const std::string tt = debug_text(t);
  // Compares just the beginning, then searches for one later part, so the test does not depend on
  // the track fields in between.
  EXPECT_TRUE(tt.starts_with("TrackInfo { sid: \"\", r#type: Video, name: \"\", muted: false,")) << tt;
  EXPECT_NE(tt.find("version: Some(TimedVersion { unix_micro: 5, ticks: -2 }), audio_features: [],"), std::string::npos)
      << tt;

  // String keys and values are both quoted and escaped, and entries follow the map's key order.
  SessionDescription d{.type = "answer", .sdp = "v=0\r\n", .id = 2, .mid_to_track_id = {{"0", "TR_a"}, {"1", "TR_b"}}};
  EXPECT_EQ(debug_text(d),
            "SessionDescription { r#type: \"answer\", sdp: \"v=0\\r\\n\", id: 2, mid_to_track_id: {\"0\": \"TR_a\", "
            "\"1\": \"TR_b\"} }");

  JoinResponse j;
  // Bytes print as a list of unsigned decimal numbers, so ff must appear as 255 and not as -1.
  j.sif_trailer = hex("01 ff 00");
  EXPECT_NE(debug_text(j).find("sif_trailer: [1, 255, 0],"), std::string::npos);
  EXPECT_EQ(debug_text(JoinResponse{}),
            "JoinResponse { room: None, participant: None, other_participants: [], server_version: \"\", "
            "ice_servers: [], subscriber_primary: false, alternative_url: \"\", client_configuration: None, "
            "server_region: \"\", ping_timeout: 0, ping_interval: 0, server_info: None, sif_trailer: [], "
            "enabled_publish_codecs: [], fast_publish: false }");

  DataTrackSubscriberHandles h;
  // Key 5 is inserted before key 0, yet 0 prints first because the output follows key order.
  // Integer keys carry no quotes.
  h.sub_handles[5] = {.publisher_identity = "p", .track_sid = "t"};
  h.sub_handles[0] = {};
  EXPECT_EQ(debug_text(h),
            "DataTrackSubscriberHandles { sub_handles: {0: PublishedDataTrack { publisher_identity: \"\", "
            "publisher_sid: \"\", track_sid: \"\" }, 5: PublishedDataTrack { publisher_identity: \"p\", "
            "publisher_sid: \"\", track_sid: \"t\" }} }");
}

// The name WellKnown is used twice: for the oneof case under Value and for the enum it carries.
// The printed text is the case name around the enum's value.
TEST(DebugText, OneofsOfDataTrackRecords) {
  DataTrackFrameEncoding f{DataTrackFrameEncoding::Value::WellKnown{DataTrackFrameEncoding::WellKnown::Protobuf}};
  EXPECT_EQ(debug_text(f), "DataTrackFrameEncoding { value: Some(WellKnown(Protobuf)) }");
  // The cast makes a number with no enumerator, which prints as 99 inside the case, just as it
  // would in a plain enum field.
  f.value = DataTrackFrameEncoding::Value::WellKnown{static_cast<DataTrackFrameEncoding::WellKnown>(99)};
  EXPECT_EQ(debug_text(f), "DataTrackFrameEncoding { value: Some(WellKnown(99)) }");
  f.value = DataTrackFrameEncoding::Value::Custom{"x"};
  EXPECT_EQ(debug_text(f), "DataTrackFrameEncoding { value: Some(Custom(\"x\")) }");
  EXPECT_EQ(debug_text(DataTrackSchemaEncoding{}), "DataTrackSchemaEncoding { value: None }");

  // The outer braces build the oneof case and the inner ones the message it holds.
  DataBlobKey k{DataBlobKey::Key::SchemaId{{.name = "s"}}};
  EXPECT_EQ(debug_text(k), "DataBlobKey { key: Some(SchemaId(DataTrackSchemaId { name: \"s\", encoding: None })) }");
  k.key = DataBlobKey::Key::Generic{"g"};
  EXPECT_EQ(debug_text(k), "DataBlobKey { key: Some(Generic(\"g\")) }");

  RequestResponse r;
  r.request_id = 1;
  r.reason = static_cast<RequestResponse::Reason>(42);
  r.request = RequestResponse::Request::UnpublishDataTrack{{.pub_handle = 3}};
  EXPECT_EQ(debug_text(r),
            "RequestResponse { request_id: 1, reason: 42, message: \"\", request: Some(UnpublishDataTrack("
            "UnpublishDataTrackRequest { pub_handle: 3 })) }");
}

TEST(DebugText, StringEscapes) {
  TrackSubscribed t;
  // The NUL is appended through the count constructor because a string made from a plain literal
  // would end there. The bytes C2 85 encode the control character U+0085, so it is escaped as one
  // code point, not as two bytes.
  t.track_sid = std::string("q\"b\\s\n\t\r", 8) + std::string(1, '\0') + "\x01\x1f\x7f \xC3\xA9 \xC2\x85 \xE4\xB8\xAD '";
  EXPECT_EQ(debug_text(t),
            "TrackSubscribed { track_sid: \"q\\\"b\\\\s\\n\\t\\r\\0\\u{1}\\u{1f}\\u{7f} \xC3\xA9 \\u{85} \xE4\xB8\xAD '\" }");
}

// Floats print with the short digits that identify the float, so 0.1f gives 0.1 and not its longer
// double expansion. Whole numbers keep a ".0" so that they still read as floats.
TEST(DebugText, FloatForms) {
  // The pairs around the switch to exponent form matter most: 1e-4 and 1e15 are written out, while
  // 1e-5 and 1e16 use an exponent. Negative zero keeps its sign here, although the encoder leaves
  // it out.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {0.1f, "0.1"},
      {123456.7f, "123456.7"},
      {1e-4f, "0.0001"},
      {1e-5f, "1e-5"},
      {1.5e-7f, "1.5e-7"},
      {1e15f, "1000000000000000.0"},
      {1e16f, "1e16"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, text] : cases) {
    SpeakerInfo s{.sid = "", .level = v, .active = false};
    EXPECT_EQ(debug_text(s), std::string("SpeakerInfo { sid: \"\", level: ") + text + ", active: false }") << text;
  }
}

// Builds the smallest input that selects each response case and checks its name. Names are listed
// in tag order, so a new case must be inserted at its tag's position.
TEST(KindName, EveryResponseCase) {
  const char* names[] = {"Join", "Answer", "Offer", "Trickle", "Update", "TrackPublished", "Leave", "Mute",
                         "SpeakersChanged", "RoomUpdate", "ConnectionQuality", "StreamStateUpdate",
                         "SubscribedQualityUpdate", "SubscriptionPermissionUpdate", "RefreshToken",
                         "TrackUnpublished", "Pong", "Reconnect", "PongResp", "SubscriptionResponse",
                         "RequestResponse", "TrackSubscribed", "RoomMoved", "MediaSectionsRequirement",
                         "SubscribedAudioCodecUpdate", "PublishDataTrackResponse", "UnpublishDataTrackResponse",
                         "DataTrackSubscriberHandles", "StoreDataBlobResponse", "GetDataBlobResponse"};
  // Counts names separately from tags, because tag 7 is skipped: tags 1 to 31 without it match the
  // 30 names.
  std::size_t i = 0;
  for (std::uint32_t tag = 1; tag <= 31; ++tag) {
    if (tag == 7) continue;
    std::vector<std::uint8_t> in;
    // Tag 18 is Pong, the one case sent as a varint; the others are length-delimited. Its key is
    // 18 * 8 = 144.
    const std::uint32_t key = tag << 3 | (tag == 18 ? 0 : 2);
    // From tag 16 on, the key needs two bytes: 16 * 8 + 2 = 130 is sent as 82 01. The final 0
    // serves as an empty body's length or, for Pong, as the value itself.
    if (key >= 0x80) {
      in = {static_cast<std::uint8_t>(key | 0x80), static_cast<std::uint8_t>(key >> 7), 0};
    } else {
      in = {static_cast<std::uint8_t>(key), 0};
    }
    // An empty body is enough to select a case, since the oneof is set even when its message has
    // no fields.
    auto m = decode<SignalResponse>(Bytes::from_vector(std::move(in)));
    ASSERT_TRUE(m);
    const std::string name = names[i++];
    EXPECT_EQ(kind_name(*m), name) << tag;
    // The kind name is the member's debug text cut before the first "(" or space.
    const std::string text = debug_text(*m);
    // Drops the fixed envelope text, so what is left begins with the case name. This ties
    // kind_name to the debug text, and the two cannot drift apart unnoticed.
    const std::string member = text.substr(std::string("SignalResponse { message: Some(").size());
    EXPECT_EQ(member.substr(0, member.find_first_of("( ")), name) << text;
  }
}

// Starting values matter to decoding as well, because a field missing from the input keeps the one
// it was constructed with.
TEST(Defaults, StartingPoints) {
  const ClientInfo c;
  // Compares the number, so the check does not depend on what the zero enumerator is called.
  EXPECT_EQ(static_cast<int>(c.sdk), 0);
  EXPECT_TRUE(c.version.empty() && c.os.empty() && c.os_version.empty() && c.device_model.empty());
  EXPECT_TRUE(c.other_sdks.empty() && c.text_7.empty() && c.text_10.empty());
  EXPECT_EQ(c.protocol, 0);
  EXPECT_EQ(c.client_protocol, 0);
  EXPECT_TRUE(c.capabilities.empty());

  const JoinRequest j;
  EXPECT_TRUE(j.participant_attributes.empty());
  // One test covers all four optional messages: the combined condition is true as soon as any of
  // them is present.
  EXPECT_FALSE(j.client_info || j.connection_settings || j.publisher_offer || j.sync_state);
  EXPECT_FALSE(j.reconnect);
  EXPECT_TRUE(j.add_track_requests.empty());

  const ConnectionSettings s;
  EXPECT_FALSE(s.option_3 || s.option_5);
  EXPECT_FALSE(s.flag_4);
}

}  // namespace
}  // namespace zv::proto
