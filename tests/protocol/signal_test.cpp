// Signal envelopes, join, room, track and update messages: exact encodings.
#include "protocol/messages.h"
#include "test_util.h"

namespace zv::proto {
namespace {

using namespace ::zv::test;

using Req = SignalRequest::Message;
using Resp = SignalResponse::Message;

// Index 0 is the unset state, so a case's position is index() - 1. Positions are not tags:
// UpdateVideoLayers is at position 8 but has tag 10, because tag 9 is unused.
TEST(Envelopes, CasePositionsCountFromZero) {
  SignalRequest r;
  r.message = Req::Description1{};
  EXPECT_EQ(r.message.index() - 1, 0u);
  r.message = Req::UpdateVideoLayers{};
  EXPECT_EQ(r.message.index() - 1, 8u);
  r.message = Req::GetDataBlobRequest{};
  EXPECT_EQ(r.message.index() - 1, 21u);
  EXPECT_EQ(std::variant_size_v<decltype(r.message)> - 1, 22u);
  EXPECT_EQ(std::variant_size_v<decltype(SignalResponse{}.message)> - 1, 30u);
}

// The variant needs a separate wrapper type for each case. With the payload type alone, the cases
// at tags 1 and 2 could not be told apart after decoding.
TEST(Envelopes, SameTypeUnderTwoCasesStaysApart) {
  SignalRequest r;
  r.message = Req::Description2{{.type = "offer"}};
  EXPECT_EQ(encode_hex(r), "12 07 0a 05 6f 66 66 65 72");
  EXPECT_TRUE(std::holds_alternative<Req::Description2>(decode_ok<SignalRequest>("12 00").message));
  EXPECT_TRUE(std::holds_alternative<Req::Description1>(decode_ok<SignalRequest>("0a 00").message));
  // Answer then Offer: only the later one.
  auto s = decode_ok<SignalResponse>("12 03 12 01 61 1a 03 12 01 62");
  auto* offer = std::get_if<Resp::Offer>(&s.message);
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->value.sdp, "b");
}

// 4a is tag 9 and 3a is tag 7, both length-delimited, while 38 is tag 7 as a varint. How much to
// skip follows from the wire type in the key, not from the tag.
TEST(Envelopes, UnusedTagsSkipped) {
  EXPECT_EQ(decode_ok<SignalRequest>("4a 02 08 01").message.index(), 0u);
  EXPECT_EQ(decode_ok<SignalResponse>("3a 02 08 01").message.index(), 0u);
  EXPECT_EQ(decode_ok<SignalResponse>("38 05").message.index(), 0u);
  // Skipped fields are not kept, so encoding the message again gives nothing.
  EXPECT_EQ(encode_hex(decode_ok<SignalResponse>("3a 02 08 01")), "");
}

TEST(Envelopes, ScalarCasesAlwaysWritten) {
  SignalResponse s;
  s.message = Resp::Pong{0};
  // Pong has tag 18, so its key is 18 << 3 = 144, written as 90 01; the 00 after it is the value,
  // not a length.
  EXPECT_EQ(encode_hex(s), "90 01 00");
  s.message = Resp::RefreshToken{""};
  EXPECT_EQ(encode_hex(s), "82 01 00");
  EXPECT_EQ(std::get<Resp::RefreshToken>(decode_ok<SignalResponse>("82 01 00").message).value, "");
  SignalRequest r;
  r.message = Req::Int64Value{-1};
  EXPECT_EQ(encode_hex(r), "70 ff ff ff ff ff ff ff ff ff 01");
  // Presence belongs to the case, not to the fields inside it: the zero rtt is dropped, leaving
  // two bytes for the timestamp.
  r.message = Req::Ping{{.timestamp = 5, .rtt = 0}};
  EXPECT_EQ(encode_hex(r), "82 01 02 08 05");
}

// The key of a field as hex.
std::string key_hex(std::uint32_t tag, int wire_type) {
  std::vector<std::uint8_t> out;
  // The key joins tag and wire type. Tag 18 with wire type 0 gives 144: the loop writes 90 (the
  // low seven bits, 16, plus the continuation bit), and the remaining 1 follows as 01.
  std::uint32_t k = tag << 3 | static_cast<std::uint32_t>(wire_type);
  while (k >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(k | 0x80));
    k >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(k));
  return to_hex(Bytes::from_vector(std::move(out)));
}

TEST(Envelopes, EveryCaseAtItsTag) {
  // Tag 7 is unused. Tag 18 holds a number and so needs wire type 0; the others are
  // length-delimited. The final 00 suits both, as the value 0 or as an empty body.
  for (std::uint32_t tag = 1; tag <= 31; ++tag) {
    if (tag == 7) continue;
    const std::string in = key_hex(tag, tag == 18 ? 0 : 2) + " 00";
    auto m = decode_ok<SignalResponse>(in);
    EXPECT_NE(m.message.index(), 0u) << tag;
    EXPECT_EQ(encode_hex(m), in) << tag;
  }
  for (std::uint32_t tag = 1; tag <= 23; ++tag) {
    if (tag == 9) continue;
    const std::string in = key_hex(tag, tag == 14 ? 0 : 2) + " 00";
    auto m = decode_ok<SignalRequest>(in);
    // Indexes run without a gap, so beyond the unused tag 9 they lag the tag by one: tag 8 is
    // index 8, tag 10 is index 9.
    EXPECT_EQ(m.message.index(), tag < 9 ? tag : tag - 1) << tag;
    EXPECT_EQ(encode_hex(m), in) << tag;
  }
}

// The path in the text starts at the innermost field and adds the enclosing ones outward. Fields
// named type or final appear with r#, as Rust raw identifiers do, and the name must match exactly.
TEST(Envelopes, ErrorsInsideCasesNameTheOneof) {
  EXPECT_EQ(decode_text<SignalResponse>("42 02 10 80"),
            kPrefix + "LeaveRequest.reason: SignalResponse.message: invalid varint");
  EXPECT_EQ(decode_text<SessionDescription>("0a 01 ff"),
            kPrefix + "SessionDescription.r#type: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(decode_text<SignalRequest>("0a 03 0a 01 ff"),
            kPrefix + "SessionDescription.r#type: SignalRequest.message: invalid string value: data is not UTF-8 encoded");
  // Room declares one byte, 12, so the length of its name is read from the 00 beyond that end. The
  // name itself decodes as empty; the overrun is noticed afterwards, and the error therefore names
  // JoinResponse.room and not Room.name.
  EXPECT_EQ(decode_text<SignalResponse>("0a 04 0a 01 12 00"),
            kPrefix + "JoinResponse.room: SignalResponse.message: delimited length exceeded");
  EXPECT_EQ(decode_text<SignalResponse>("0a 05 0a 03 12 01 ff"),
            kPrefix + "Room.name: JoinResponse.room: SignalResponse.message: invalid string value: data is not UTF-8 encoded");
  // Field 3 is a bool but arrives as an empty length-delimited record. A known tag with the wrong
  // wire type is an error, unlike an unused tag, which is skipped.
  EXPECT_EQ(decode_text<TrickleRequest>("1a 00"),
            kPrefix + "TrickleRequest.r#final: invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_EQ(decode_text<TrackInfo>("10 80"), kPrefix + "TrackInfo.r#type: invalid varint");
  EXPECT_EQ(decode_text<AddTrackRequest>("18 80"), kPrefix + "AddTrackRequest.r#type: invalid varint");
  EXPECT_EQ(decode_text<TranscriptionSegment>("28 80"), kPrefix + "TranscriptionSegment.r#final: invalid varint");
}

TEST(Envelopes, ReasonAccessors) {
  // 2a is 42, which has no enumerator. The raw field keeps it, so encoding again gives the same
  // bytes; only the accessor turns it into Ok.
  auto r = decode_ok<RequestResponse>("10 2a");
  EXPECT_EQ(static_cast<int>(r.reason), 42);
  EXPECT_EQ(r.reason_or_default(), RequestResponse::Reason::Ok);
  EXPECT_EQ(encode_hex(r), "10 2a");
  r.reason = RequestResponse::Reason::DuplicateName;
  EXPECT_EQ(r.reason_or_default(), RequestResponse::Reason::DuplicateName);

  // Both numbers, 17 and 7, are without a name, and each accessor falls back to the zero value of
  // its own enumeration.
  auto l = decode_ok<LeaveRequest>("10 11 18 07");
  EXPECT_EQ(static_cast<int>(l.reason), 17);
  EXPECT_EQ(l.reason_or_default(), DisconnectReason::UnknownReason);
  EXPECT_EQ(l.action_or_default(), LeaveRequest::Action::Disconnect);
  l.reason = DisconnectReason::AgentError;
  l.action = LeaveRequest::Action::Reconnect;
  EXPECT_EQ(l.reason_or_default(), DisconnectReason::AgentError);
  EXPECT_EQ(l.action_or_default(), LeaveRequest::Action::Reconnect);
}

TEST(Envelopes, RequestResponseCarriesTheRequest) {
  RequestResponse r;
  r.request_id = 3;
  r.message = "m";
  // Each kind of request has its own tag, 10 for publishing (52) and 11 for unpublishing (5a), so
  // the reader can tell which one is being answered even if the body is empty.
  r.request = RequestResponse::Request::PublishDataTrack{{.pub_handle = 1}};
  EXPECT_EQ(encode_hex(r), "08 03 1a 01 6d 52 02 08 01");
  EXPECT_EQ(decode_ok<RequestResponse>(encode_hex(r)), r);
  r.request = RequestResponse::Request::UnpublishDataTrack{};
  EXPECT_EQ(encode_hex(r), "08 03 1a 01 6d 5a 00");
}

TEST(Join, Encodings) {
  JoinResponse j;
  j.ping_timeout = -1;
  EXPECT_EQ(encode_hex(j), "50 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_ok<JoinResponse>("50 ff ff ff ff ff ff ff ff ff 01").ping_timeout, -1);

  JoinRequest r;
  // Plain fields set to false or to the zero enumerator are the same as unset ones and write
  // nothing.
  r.reconnect = false;
  r.reconnect_reason = ReconnectReason::Unknown;
  EXPECT_EQ(encode_hex(r), "");
  // An engaged but empty ConnectionSettings has no bytes of its own, yet its presence shows in the
  // outer message as 12 00.
  r.connection_settings = ConnectionSettings{};
  EXPECT_EQ(encode_hex(*r.connection_settings), "");
  EXPECT_EQ(encode_hex(r), "12 00");
  r.connection_settings->auto_subscribe = true;
  r.connection_settings->adaptive_stream = true;
  r.reconnect = true;
  r.reconnect_reason = ReconnectReason::SwitchCandidate;
  r.participant_attributes = {{"a", "b"}};
  EXPECT_EQ(encode_hex(r), "12 04 08 01 10 01 22 06 0a 01 61 12 01 62 38 01 40 04");

  ConnectionSettings c;
  // option_3 tracks presence and sends an explicit false as 18 00, while auto_subscribe and
  // adaptive_stream, left false here, are omitted.
  c.option_3 = false;
  c.option_5 = true;
  EXPECT_EQ(encode_hex(c), "18 00 28 01");

  EXPECT_EQ(encode_hex(WrappedJoinRequest{}), "");
  // join_request is opaque here: encoding copies the given bytes and does not compress them,
  // whatever compression says.
  WrappedJoinRequest w{.compression = WrappedJoinRequest::Compression::Gzip, .join_request = hex("1f 8b")};
  EXPECT_EQ(encode_hex(w), "08 01 12 02 1f 8b");
}

TEST(Join, ClientInfoCapabilitiesPacked) {
  ClientInfo c;
  c.sdk = static_cast<ClientInfo::Sdk>(8);
  c.protocol = 16;
  c.client_protocol = 1;
  c.capabilities = {ClientInfo::Capability::CapPacketTrailer, ClientInfo::Capability::CapCompressionDeflateRaw};
  // The two capabilities share one record: key 6a, length 2, then the values 1 and 2.
  EXPECT_EQ(encode_hex(c), "08 08 18 10 60 01 6a 02 01 02");
  EXPECT_EQ(decode_ok<ClientInfo>(encode_hex(c)), c);
  EXPECT_EQ(encode_hex(ClientInfo{}), "");
}

TEST(Records, PackedRepeatedEnums) {
  ParticipantPermission p;
  p.can_publish_sources = {TrackSource::Camera, TrackSource::Microphone};
  EXPECT_EQ(encode_hex(p), "4a 02 01 02");
  // Unpacked records decode to the same list; mixed forms append in order.
  EXPECT_EQ(decode_ok<ParticipantPermission>("48 01 48 02"), p);
  EXPECT_EQ(decode_ok<ParticipantPermission>("48 01 4a 01 02"), p);
  // Negative values take ten bytes each.
  p.can_publish_sources = {static_cast<TrackSource>(-1)};
  EXPECT_EQ(encode_hex(p), "4a 0a ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_ok<ParticipantPermission>(encode_hex(p)), p);
  // A last varint crossing the declared length.
  EXPECT_EQ(decode_text<ParticipantPermission>("4a 02 01 80 01"),
            kPrefix + "ParticipantPermission.can_publish_sources: delimited length exceeded");
  // Three bytes are declared but one is there, so the input itself runs out. That is an underflow,
  // unlike the case above, where a varint reads past the record into bytes that exist.
  EXPECT_EQ(decode_text<ParticipantPermission>("4a 03 01"),
            kPrefix + "ParticipantPermission.can_publish_sources: buffer underflow");
  EXPECT_EQ(decode_text<ParticipantPermission>("4d 00 00 00 00"),
            kPrefix + "ParticipantPermission.can_publish_sources: invalid wire type: ThirtyTwoBit (expected Varint)");
  // An empty packed record appends nothing and is not written back.
  EXPECT_EQ(encode_hex(decode_ok<ParticipantPermission>("4a 00")), "");
}

TEST(Records, Encodings) {
  TrackInfo t;
  t.width = 0;
  t.height = 720;
  // The zero width is omitted. 720 is 5 * 128 + 80, written as d0 (80 plus the continuation bit)
  // and 05.
  EXPECT_EQ(encode_hex(t), "30 d0 05");

  EXPECT_EQ(encode_hex(RoomUpdate{}), "");
  RoomUpdate u;
  u.room = Room{};
  EXPECT_EQ(encode_hex(u), "0a 00");

  // Declaration order differs from tag order; the wire is in tag order.
  Room r;
  r.departure_timeout = 1;
  r.creation_time_ms = 2;
  r.sid = "s";
  r.num_publishers = 3;
  r.active_recording = true;
  EXPECT_EQ(encode_hex(r), "0a 01 73 50 01 58 03 70 01 78 02");

  // Kind 5 has no name but must pass through decoding and encoding unchanged.
  auto p = decode_ok<ParticipantInfo>("70 05");
  EXPECT_EQ(static_cast<int>(p.kind), 5);
  EXPECT_EQ(encode_hex(p), "70 05");
}

TEST(Updates, Encodings) {
  // Field 2 is not known to this message, so "b" is read past and missing when the message is
  // written again.
  auto s = decode_ok<UpdateTrackSettings>("0a 01 61 12 01 62 18 01");
  EXPECT_EQ(encode_hex(s), "0a 01 61 18 01");

  SimulateScenario sc;
  // False is still written because the case is set; without it the scenario would be lost.
  sc.scenario = SimulateScenario::Scenario::Scenario2{false};
  EXPECT_EQ(encode_hex(sc), "10 00");
  sc.scenario = SimulateScenario::Scenario::Scenario6{-1};
  EXPECT_EQ(encode_hex(sc), "30 ff ff ff ff ff ff ff ff ff 01");
  sc.scenario = SimulateScenario::Scenario::Scenario9{true};
  EXPECT_EQ(encode_hex(sc), "48 01");
  // Cases with one payload type stay apart.
  EXPECT_TRUE(std::holds_alternative<SimulateScenario::Scenario::Scenario3>(decode_ok<SimulateScenario>("18 00").scenario));

  ConnectionQualityInfo q{.participant_sid = "p", .quality = ConnectionQuality::Excellent, .score = 0.0f};
  EXPECT_EQ(encode_hex(q), "0a 01 70 10 02");

  // The input uses one record per value, the output a single packed one. The last value, TfStereo,
  // is 0 and must not be dropped, since list elements have no default to omit.
  auto a = decode_ok<UpdateLocalAudioTrack>("10 01 10 04 10 00");
  EXPECT_EQ(a.features, (std::vector<AudioTrackFeature>{AudioTrackFeature::TfNoDtx, AudioTrackFeature::TfNoiseSuppression,
                                                        AudioTrackFeature::TfStereo}));
  EXPECT_EQ(encode_hex(a), "12 03 01 04 00");
  EXPECT_EQ(decode_ok<UpdateLocalAudioTrack>("12 03 01 04 00"), a);
}

}  // namespace
}  // namespace zv::proto
