// Data-packet and data-track messages and the enumerations: exact encodings.
#include "protocol/messages.h"
#include "test_util.h"

namespace zv::proto {
namespace {

using namespace ::zv::test;

// Index 0 of value means that no case of the oneof is set. Such a packet has to encode to zero
// bytes, so a field that holds its default must be skipped by the encoder.
TEST(DataPacket, DefaultsEncodeToNothing) {
  DataPacket p;
  EXPECT_EQ(p.value.index(), 0u);
  EXPECT_TRUE(p.destination_identities.empty());
  EXPECT_EQ(p.kind, DataPacket::Kind{});
  EXPECT_EQ(p.sequence, 0u);
  EXPECT_EQ(encode_hex(p), "");
  EXPECT_EQ(encode_hex(Header{}), "");
  EXPECT_EQ(encode_hex(Chunk{}), "");
}

// The expected bytes follow the encoder's own field order, not tag order: the Chunk case has tag
// 14 (72 = 14 << 3 | 2) but comes right after kind, ahead of tags 4, 5, 16 and 17. Decoding must
// not depend on that order.
TEST(DataPacket, OneofSitsBetweenField1AndField4) {
  DataPacket p;
  p.kind = static_cast<DataPacket::Kind>(1);
  p.participant_identity = "a";
  // The empty second identity has to survive as 2a 00. Skipping it, as is done for an empty
  // singular string, would shorten the list.
  p.destination_identities = {"b", ""};
  p.sequence = 5;
  p.participant_sid = "c";
  p.value = DataPacket::Value::Chunk{};
  EXPECT_EQ(encode_hex(p), "08 01 72 00 22 01 61 2a 01 62 2a 00 80 01 05 8a 01 01 63");
  EXPECT_EQ(decode_ok<DataPacket>(encode_hex(p)), p);
  // The same fields in tag order decode to the same packet.
  EXPECT_EQ(decode_ok<DataPacket>("08 01 22 01 61 2a 01 62 2a 00 72 00 80 01 05 8a 01 01 63"), p);
}

// An empty case is written as its key and length 0. Up to tag 15 the key fits in one byte, e.g. 7a
// = 15 << 3 | 2; EncryptedPacket has tag 18, whose key 146 takes two bytes, 92 01.
TEST(DataPacket, EveryCaseAtItsTag) {
  DataPacket p;
  const std::pair<decltype(p.value), const char*> cases[] = {
      {DataPacket::Value::UserPacket{}, "12 00"},      {DataPacket::Value::ActiveSpeakerUpdate{}, "1a 00"},
      {DataPacket::Value::SipDtmf{}, "32 00"},         {DataPacket::Value::Transcription{}, "3a 00"},
      {DataPacket::Value::MetricsBatch{}, "42 00"},    {DataPacket::Value::ChatMessage{}, "4a 00"},
      {DataPacket::Value::RpcRequest{}, "52 00"},      {DataPacket::Value::RpcAck{}, "5a 00"},
      {DataPacket::Value::RpcResponse{}, "62 00"},     {DataPacket::Value::Header{}, "6a 00"},
      {DataPacket::Value::Chunk{}, "72 00"},           {DataPacket::Value::Trailer{}, "7a 00"},
      {DataPacket::Value::EncryptedPacket{}, "92 01 00"},
  };
  // One packet serves the whole table: assigning value replaces the previous case, and the other
  // fields stay at defaults that write nothing.
  for (const auto& [value, bytes] : cases) {
    p.value = value;
    EXPECT_EQ(encode_hex(p), bytes);
    EXPECT_EQ(decode_ok<DataPacket>(bytes), p) << bytes;
  }
}

TEST(DataPacket, StreamHeaderFields) {
  Header h;
  // total_length and inline_content track presence, so a set 0 or a set empty value is written,
  // and reset() is needed to leave the length out again.
  h.total_length = 0;
  EXPECT_EQ(encode_hex(h), "28 00");
  h.total_length.reset();
  h.inline_content = Bytes{};
  EXPECT_EQ(encode_hex(h), "5a 00");

  Header full;
  full.stream_id = "s";
  full.timestamp = 2;
  full.topic = "t";
  full.mime_type = "m";
  full.total_length = 300;
  full.encryption_type = Encryption::Type::Gcm;
  full.attributes = {{"a", "b"}};
  full.content_header = Header::ContentHeader::ByteHeader{{.name = "n"}};
  full.compression = Header::Compression::RawDeflate;
  // 300 becomes ac 02: the low seven bits, 44, with the continuation bit, then 2 for the 2 * 128
  // above them. The attribute is a nested entry of six bytes (42 06) with the key in field 1 and
  // the value in field 2.
  EXPECT_EQ(encode_hex(full),
            "0a 01 73 10 02 1a 01 74 22 01 6d 28 ac 02 38 01 42 06 0a 01 61 12 01 62 52 03 0a 01 6e 60 01");
  EXPECT_EQ(decode_ok<Header>(encode_hex(full)), full);
}

TEST(DataPacket, ChunkAndTrailer) {
  Chunk c;
  c.iv = Bytes{};
  EXPECT_EQ(encode_hex(c), "2a 00");
  // An iv that arrives empty must stay distinct from one that never arrived, so the first decodes
  // to an engaged optional and the second to none.
  EXPECT_EQ(decode_ok<Chunk>("2a 00").iv, std::optional<Bytes>(Bytes{}));
  EXPECT_FALSE(decode_ok<Chunk>("").iv);

  Trailer t;
  t.stream_id = "s";
  t.reason = "r";
  t.attributes = {{"k", "v"}};
  EXPECT_EQ(encode_hex(t), "0a 01 73 12 01 72 1a 06 0a 01 6b 12 01 76");
}

TEST(DataPacket, EmptyChunkCaseStillWritten) {
  DataPacket p;
  p.value = DataPacket::Value::Chunk{};
  EXPECT_EQ(encode_hex(p), "72 00");
}

TEST(DataPacket, LaterCaseReplacesEarlier) {
  // Tag 13 (6a) brings a Header with a stream_id, then tag 15 (7a) an empty Trailer. The last case
  // on the wire wins, even when it is empty and the earlier one had content.
  auto p = decode_ok<DataPacket>("6a 03 0a 01 61 7a 00");
  EXPECT_TRUE(std::holds_alternative<DataPacket::Value::Trailer>(p.value));
}

TEST(DataPacket, SpeakerLevelNegativeZeroNotWritten) {
  SpeakerInfo s;
  s.sid = "x";
  // Negative zero compares equal to 0, so the level is skipped like any default. A check on the
  // bit pattern would add 15 00 00 00 80 between the two other fields.
  s.level = -0.0f;
  s.active = true;
  EXPECT_EQ(encode_hex(s), "0a 01 78 18 01");
}

// The tag is what tells the reader which case was chosen, so a set case is written even if its
// payload is empty; dropping it would look the same as no value at all.
TEST(DataPacket, RpcResponseScalarCasesWrittenWhenEmpty) {
  RpcResponse r;
  r.value = RpcResponse::Value::Payload{};
  EXPECT_EQ(encode_hex(r), "12 00");
  r.value = RpcResponse::Value::CompressedPayload{};
  EXPECT_EQ(encode_hex(r), "22 00");
  r.value = RpcResponse::Value::Error{};
  EXPECT_EQ(encode_hex(r), "1a 00");
}

TEST(DataPacket, OptionalPresenceInPayloads) {
  UserPacket u;
  u.topic = "";
  u.start_time = 0;
  // A negative number is sign-extended to 64 bits before it is written as a varint. At seven bits
  // per byte that takes ten bytes: nine of ff, then 01 for the last bit.
  u.end_time = -1;
  EXPECT_EQ(encode_hex(u), "22 00 48 00 50 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_ok<UserPacket>(encode_hex(u)), u);
  ChatMessage m;
  m.edit_timestamp = 0;
  EXPECT_EQ(encode_hex(m), "18 00");
}

TEST(DataTrack, FrameEncodingAndSchema) {
  DataTrackInfo info;
  info.pub_handle = 1;
  EXPECT_EQ(encode_hex(info), "08 01");
  // emplace() makes the submessage present with no case chosen, which is written as 2a 00 and
  // differs from leaving it out.
  info.frame_encoding.emplace();
  EXPECT_EQ(encode_hex(info), "08 01 2a 00");
  // The chosen case holds 0 and is still written, so the submessage grows from length 0 to the two
  // bytes 08 00.
  info.frame_encoding->value = DataTrackFrameEncoding::Value::WellKnown{};
  EXPECT_EQ(encode_hex(info), "08 01 2a 02 08 00");
  info.frame_encoding->value = DataTrackFrameEncoding::Value::Custom{};
  EXPECT_EQ(encode_hex(info), "08 01 2a 02 12 00");
  info.schema = DataTrackSchemaId{.name = "n",
                                  .encoding = DataTrackSchemaEncoding{
                                      DataTrackSchemaEncoding::Value::WellKnown{DataTrackSchemaEncoding::WellKnown::Ros2Idl}}};
  // The schema has length 7: three bytes for the name (0a 01 6e) and four for the nested encoding
  // (12 02 08 05), where 05 is Ros2Idl.
  EXPECT_EQ(encode_hex(info), "08 01 2a 02 12 00 32 07 0a 01 6e 12 02 08 05");
  EXPECT_EQ(decode_ok<DataTrackInfo>(encode_hex(info)), info);
}

TEST(DataTrack, SubscriptionOptionsPresence) {
  DataTrackSubscriptionOptions o;
  EXPECT_EQ(encode_hex(o), "");
  o.target_fps = 0;
  EXPECT_EQ(encode_hex(o), "08 00");
  EXPECT_EQ(decode_ok<DataTrackSubscriptionOptions>("08 00").target_fps, std::optional<std::uint32_t>(0));

  UpdateDataSubscription u;
  u.updates.push_back({.track_sid = "DTR_1", .subscribe = true, .options = o});
  // The entry length 0d is 13: seven bytes for the track sid, two for subscribe and four for
  // options, whose zero target_fps is kept as 08 00.
  EXPECT_EQ(encode_hex(u), "0a 0d 0a 05 44 54 52 5f 31 10 01 1a 02 08 00");
  EXPECT_EQ(decode_ok<UpdateDataSubscription>(encode_hex(u)), u);
}

TEST(DataTrack, SubscriberHandleMap) {
  DataTrackSubscriberHandles h;
  // Key 0 and a default value are both left out of the map entry, but the entry itself remains as
  // 0a 00. The decoder has to fill in both halves, or the handle would be lost.
  h.sub_handles[0] = PublishedDataTrack{};
  EXPECT_EQ(encode_hex(h), "0a 00");
  auto back = decode_ok<DataTrackSubscriberHandles>("0a 00");
  ASSERT_EQ(back.sub_handles.size(), 1u);
  EXPECT_EQ(back.sub_handles.at(0), PublishedDataTrack{});

  h.sub_handles.clear();
  h.sub_handles[3] = PublishedDataTrack{.publisher_identity = "p", .publisher_sid = "", .track_sid = "t"};
  h.sub_handles[300] = PublishedDataTrack{};
  // Key 3 comes before key 300, so the result depends on the order in which the map is walked. The
  // second entry has three bytes, 08 ac 02, because its default value is omitted.
  EXPECT_EQ(encode_hex(h), "0a 0a 08 03 12 06 0a 01 70 1a 01 74 0a 03 08 ac 02");
  EXPECT_EQ(decode_ok<DataTrackSubscriberHandles>(encode_hex(h)), h);
}

TEST(DataTrack, BlobKeyLastCaseWins) {
  // The same two cases are sent in both orders, so neither the tag number nor the order of
  // declaration can decide the winner.
  auto k = decode_ok<DataBlobKey>("0a 01 67 12 03 0a 01 6e");
  auto* s = std::get_if<DataBlobKey::Key::SchemaId>(&k.key);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->value.name, "n");
  auto g = decode_ok<DataBlobKey>("12 00 0a 01 67");
  EXPECT_EQ(std::get<DataBlobKey::Key::Generic>(g.key).value, "g");
}

TEST(DataTrack, RequestsAndResponses) {
  PublishDataTrackRequest r{.pub_handle = 2, .name = "n", .encryption = Encryption::Type::Custom};
  EXPECT_EQ(encode_hex(r), "08 02 12 01 6e 18 02");
  UnpublishDataTrackResponse u;
  u.info.emplace();
  EXPECT_EQ(encode_hex(u), "0a 00");
  GetDataBlobRequest g{.request_id = 1, .participant_identity = "p", .key = DataBlobKey{DataBlobKey::Key::Generic{"k"}}};
  EXPECT_EQ(encode_hex(g), "08 01 12 01 70 1a 03 0a 01 6b");
  // The zero request_id and the missing key leave no bytes. What remains is the blob (12 03)
  // around its contents (12 01 01).
  StoreDataBlobRequest s{.request_id = 0, .blob = DataBlob{.key = std::nullopt, .contents = hex("01")}};
  EXPECT_EQ(encode_hex(s), "12 03 12 01 01");
}

TEST(Enums, AccessorsMapUnknownToZero) {
  DataTrackInfo info;
  // The field keeps whatever number was stored; the accessor maps a number without an enumerator
  // to the zero value. Negative numbers take the same path as large ones.
  for (int n : {3, 7, -1, 99}) {
    info.encryption = static_cast<Encryption::Type>(n);
    EXPECT_EQ(info.encryption_or_default(), Encryption::Type::None) << n;
  }
  info.encryption = Encryption::Type::Custom;
  EXPECT_EQ(info.encryption_or_default(), Encryption::Type::Custom);

  TextHeader t;
  t.operation_type = static_cast<OperationType>(-1);
  EXPECT_EQ(t.operation_type_or_default(), OperationType::Create);
  t.operation_type = OperationType::Reaction;
  EXPECT_EQ(t.operation_type_or_default(), OperationType::Reaction);
}

TEST(Enums, NamesAndNumbers) {
  EXPECT_EQ(enum_text(ParticipantInfo::Kind::Connector), "Connector");
  // A number without a name is printed in decimal with its sign, so text is produced for values a
  // newer peer might send.
  EXPECT_EQ(enum_text(static_cast<ParticipantInfo::Kind>(5)), "5");
  EXPECT_EQ(enum_text(static_cast<ParticipantInfo::Kind>(6)), "6");
  EXPECT_EQ(enum_text(static_cast<DisconnectReason>(17)), "17");
  EXPECT_EQ(enum_text(DisconnectReason::AgentError), "AgentError");
  EXPECT_EQ(enum_text(static_cast<TrackSource>(-3)), "-3");
  EXPECT_EQ(enum_text(LeaveRequest::Action::Reconnect), "Reconnect");
  EXPECT_EQ(enum_text(RequestResponse::Reason::InvalidRequest), "InvalidRequest");
  EXPECT_EQ(enum_text(DataTrackSchemaEncoding::WellKnown::JsonSchema), "JsonSchema");
  EXPECT_EQ(enum_text(DataTrackFrameEncoding::WellKnown::Json), "Json");
  EXPECT_EQ(enum_text(VideoLayer::Mode::OneSpatialLayerPerStreamIncompleteRtcpSr),
            "OneSpatialLayerPerStreamIncompleteRtcpSr");
  EXPECT_EQ(enum_text(ParticipantInfo::KindDetail::TesmirAgent), "TesmirAgent");
  // Values used only by number print as numbers.
  EXPECT_EQ(enum_text(ReconnectReason::SwitchCandidate), "4");
  EXPECT_EQ(static_cast<int>(ReconnectReason::SwitchCandidate), 4);
  EXPECT_EQ(static_cast<int>(OperationType::Reaction), 3);
}

TEST(Enums, CapabilityWireNames) {
  EXPECT_EQ(wire_name(ClientInfo::Capability::CapUnused), "CAP_UNUSED");
  EXPECT_EQ(wire_name(ClientInfo::Capability::CapPacketTrailer), "CAP_PACKET_TRAILER");
  // Exported case 3 is protocol value 2.
  EXPECT_EQ(wire_name(static_cast<ClientInfo::Capability>(3 - 1)), "CAP_COMPRESSION_DEFLATE_RAW");
  // Unlike enum_text, wire_name has no numeric fallback: a value without a name gives nullopt,
  // which the caller has to handle.
  EXPECT_EQ(wire_name(static_cast<ClientInfo::Capability>(3)), std::nullopt);
}

}  // namespace
}  // namespace zv::proto
