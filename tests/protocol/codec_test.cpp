// Wire rules: varints, keys, skipping, nesting limits, error texts, merging.
#include <cmath>
#include <limits>

#include "protocol/messages.h"
#include "test_util.h"

namespace zv::proto {
namespace {

using namespace ::zv::test;

// One row of the error table. Since the decoder is stored as a function pointer, rows for
// different message types can share one array and one loop.
struct ErrorCase {
  const char* name;
  // Filled with an instantiation such as decode_text<Chunk>, which fixes the message type the
  // row's bytes are read as.
  std::string (*decode)(std::string_view);
  const char* input;
  // Holds the field path, if there is one, and the description. The loop puts kPrefix in front, so
  // a row must not repeat it.
  std::string expected;  // after the common prefix
};

// Pins the complete error text, so a change of wording, of path order or of which check fires
// first shows up here. A path names the innermost field first and the outermost message last.
// Errors in the top-level key or in a skipped unknown field carry no path, because no known field
// was being read.
TEST(DecodeErrors, ExactTexts) {
  // Two length errors are easy to confuse. In "6a 02 0a 09" the inner string asks for 9 bytes that
  // the whole input lacks, so the inner field reports a buffer underflow. In "6a 02 0a 03 61 62
  // 63" the 3 bytes exist but lie past the 2-byte body. The string is read first and the overrun
  // is noticed afterwards, so the error names DataPacket.value alone and says the delimited length
  // was exceeded.
  const ErrorCase cases[] = {
      {"tag 0", decode_text<ByteHeader>, "00", "invalid tag value: 0"},
      {"wire type 6", decode_text<ByteHeader>, "0e", "invalid wire type value: 6"},
      {"wire type 7", decode_text<ByteHeader>, "0f", "invalid wire type value: 7"},
      {"key above 32 bits", decode_text<ByteHeader>, "80 80 80 80 10", "invalid key value: 4294967296"},
      // The key checks run in a fixed order: range, then wire type, then tag.
      {"tag 0 with wire type 6", decode_text<ByteHeader>, "06", "invalid wire type value: 6"},
      {"tag 0 with wire type 7", decode_text<ByteHeader>, "07", "invalid wire type value: 7"},
      {"key above 32 bits with wire type 6", decode_text<ByteHeader>, "fe ff ff ff 1f",
       "invalid key value: 8589934590"},
      {"nested key: tag 0 with wire type 6", decode_text<PublishDataTrackResponse>, "0a 01 06",
       "PublishDataTrackResponse.info: invalid wire type value: 6"},
      {"nested key above 32 bits with wire type 6", decode_text<PublishDataTrackResponse>, "0a 05 fe ff ff ff 1f",
       "PublishDataTrackResponse.info: invalid key value: 8589934590"},
      {"key varint runs out", decode_text<ByteHeader>, "80", "invalid varint"},
      {"string as varint", decode_text<ByteHeader>, "08 01",
       "ByteHeader.name: invalid wire type: Varint (expected LengthDelimited)"},
      {"length beyond input", decode_text<ByteHeader>, "0a 05 61", "ByteHeader.name: buffer underflow"},
      {"11-byte varint", decode_text<Chunk>, "10 ff ff ff ff ff ff ff ff ff ff 01", "Chunk.chunk_index: invalid varint"},
      {"10th byte 2", decode_text<Chunk>, "10 ff ff ff ff ff ff ff ff ff 02", "Chunk.chunk_index: invalid varint"},
      {"varint cut short", decode_text<Chunk>, "10 ff", "Chunk.chunk_index: invalid varint"},
      {"uint64 as fixed32", decode_text<Chunk>, "15 00 00 00 00",
       "Chunk.chunk_index: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"float as varint", decode_text<SpeakerInfo>, "10 00",
       "SpeakerInfo.level: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"float cut short", decode_text<SpeakerInfo>, "15 00 00 00", "SpeakerInfo.level: buffer underflow"},
      {"raw name of final", decode_text<TranscriptionSegment>, "2a 00",
       "TranscriptionSegment.r#final: invalid wire type: LengthDelimited (expected Varint)"},
      {"map as varint", decode_text<Header>, "40 00",
       "Header.attributes: invalid wire type: Varint (expected LengthDelimited)"},
      {"map key not UTF-8", decode_text<Header>, "42 04 0a 02 c0 80",
       "Header.attributes: invalid string value: data is not UTF-8 encoded"},
      {"map entry overruns", decode_text<Header>, "42 01 0a 01 61", "Header.attributes: delimited length exceeded"},
      {"message as varint", decode_text<PublishDataTrackResponse>, "08 00",
       "PublishDataTrackResponse.info: invalid wire type: Varint (expected LengthDelimited)"},
      {"nested field overruns its body", decode_text<DataPacket>, "6a 02 0a 03 61 62 63",
       "DataPacket.value: delimited length exceeded"},
      {"nested length beyond input", decode_text<DataPacket>, "6a 02 0a 09",
       "Header.stream_id: DataPacket.value: buffer underflow"},
      {"nested body beyond input", decode_text<DataPacket>, "6a 05 0a", "DataPacket.value: buffer underflow"},
      {"innermost first", decode_text<PublishDataTrackResponse>, "0a 06 2a 04 12 02 c0 80",
       "DataTrackFrameEncoding.value: DataTrackInfo.frame_encoding: PublishDataTrackResponse.info: "
       "invalid string value: data is not UTF-8 encoded"},
      {"scalar oneof member", decode_text<RpcResponse>, "12 01 ff",
       "RpcResponse.value: invalid string value: data is not UTF-8 encoded"},
      {"nested message name", decode_text<UpdateDataSubscription>, "0a 02 10 80",
       "Update.subscribe: UpdateDataSubscription.updates: invalid varint"},
      {"nested varint overruns its body", decode_text<UpdateDataSubscription>, "0a 02 10 80 01",
       "UpdateDataSubscription.updates: delimited length exceeded"},
      {"end group alone", decode_text<ByteHeader>, "14", "unexpected end group tag"},
      {"end group of another tag", decode_text<ByteHeader>, "13 24", "unexpected end group tag"},
      {"group never closed", decode_text<ByteHeader>, "13 08 01", "invalid varint"},
      {"bad key inside a group", decode_text<ByteHeader>, "13 0e", "invalid wire type value: 6"},
      {"unknown fixed64 cut short", decode_text<ByteHeader>, "19 01 02", "buffer underflow"},
      {"unknown fixed32 cut short", decode_text<ByteHeader>, "1d 01", "buffer underflow"},
      {"unknown length beyond input", decode_text<ByteHeader>, "1a 03 01", "buffer underflow"},
      {"unknown varint cut short", decode_text<ByteHeader>, "10 80", "invalid varint"},
      // Two-byte keys, and varints with more input after them.
      {"two-byte key with wire type 6", decode_text<TrackInfo>, "8e 01", "invalid wire type value: 6"},
      {"two-byte key with wire type 7", decode_text<TrackInfo>, "8f 01", "invalid wire type value: 7"},
      {"over-long key of tag 0", decode_text<TrackInfo>, "80 00", "invalid tag value: 0"},
      {"two-byte key cut short", decode_text<TrackInfo>, "8a", "invalid varint"},
      {"11-byte varint, more after", decode_text<Chunk>, "10 ff ff ff ff ff ff ff ff ff ff 01 0a 01 61",
       "Chunk.chunk_index: invalid varint"},
      {"10th byte 2, more after", decode_text<Chunk>, "10 ff ff ff ff ff ff ff ff ff 02 0a 01 61",
       "Chunk.chunk_index: invalid varint"},
      // A field whose key byte follows another's but with the wrong wire type.
      {"next field, other wire type", decode_text<VideoLayer>, "08 01 12 00",
       "VideoLayer.width: invalid wire type: LengthDelimited (expected Varint)"},
      // Runs of repeated records that end badly.
      {"record of a run beyond input", decode_text<ParticipantInfo>, "22 00 22 05 0a",
       "ParticipantInfo.tracks: buffer underflow"},
      {"record of a run beyond its body's input", decode_text<JoinResponse>, "12 04 22 00 22 05 22 00",
       "ParticipantInfo.tracks: JoinResponse.participant: buffer underflow"},
      {"record of a run overruns its body", decode_text<JoinResponse>, "12 04 22 00 22 02 10 01",
       "JoinResponse.participant: delimited length exceeded"},
      {"key of a run across its body's end", decode_text<JoinResponse>, "12 01 9a 01",
       "ParticipantInfo.data_tracks: JoinResponse.participant: invalid varint"},
      {"bad record inside a run", decode_text<ParticipantInfo>, "22 00 22 01 0e 22 00",
       "ParticipantInfo.tracks: invalid wire type value: 6"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name tells
  // which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.input), kPrefix + c.expected) << c.name;
  }
}

// A string field must be well-formed UTF-8, not merely have plausible lead and continuation bytes.
// Over-long forms, surrogates and values above U+10FFFF are refused as well as truncated
// sequences.
TEST(DecodeErrors, StrictUtf8) {
  const char* bad[] = {
      "c0 80",        // over-long NUL
      "e0 80 af",     // over-long '/'
      "ed a0 80",     // surrogate U+D800
      "f4 90 80 80",  // above U+10FFFF
      "e2 82",        // cut short
      "80",           // lone continuation byte
      "ff",
  };
  for (const char* b : bad) {
    // Wraps the bad bytes as field 1 with a correct length, so "c0 80" becomes a two-byte string
    // body. The length check therefore passes and the UTF-8 check is what fails.
    const std::string input = ld("0a", b);
    EXPECT_EQ(decode_text<ByteHeader>(input), kPrefix + "ByteHeader.name: invalid string value: data is not UTF-8 encoded")
        << b;
  }
  // The accepted side of the rule: a four-byte sequence for U+1F600, then U+FFFF, which is a
  // noncharacter but still valid UTF-8.
  EXPECT_EQ(decode_ok<ByteHeader>("0a 04 f0 9f 98 80").name, "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_ok<ByteHeader>("0a 03 ef bf bf").name, "\xEF\xBF\xBF");
}

// Checks the structured error behind the text. The input is an info body of 3 bytes whose field 2
// is the one-byte string ff, so the failure happens two messages deep and leaves two frames.
TEST(DecodeErrors, CarriesKindAndStack) {
  auto r = decode<PublishDataTrackResponse>(hex("0a 03 12 01 ff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::InvalidString);
  // Must be an ASSERT, because the next lines index the stack and would read out of bounds if it
  // were shorter.
  ASSERT_EQ(r.error().stack().size(), 2u);
  // Frame 0 is where the failure happened; enclosing messages follow it. The text form prints the
  // frames in this same order.
  EXPECT_EQ(r.error().stack()[0], (DecodeError::Frame{"DataTrackInfo", "sid"}));
  EXPECT_EQ(r.error().stack()[1], (DecodeError::Frame{"PublishDataTrackResponse", "info"}));
  // The description leaves out both the common prefix and the path.
  EXPECT_EQ(r.error().description(), "invalid string value: data is not UTF-8 encoded");

  // The first field, an empty name, decodes normally. Key 08 then gives tag 1 with wire type 0,
  // and the error keeps both the type found and the type wanted.
  auto w = decode<ByteHeader>(hex("0a 00 08 00"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), DecodeError::Kind::UnexpectedWireType);
  EXPECT_EQ(w.error().actual(), WireType::Varint);
  EXPECT_EQ(w.error().expected(), WireType::LengthDelimited);
}

// Nine bytes of a varint carry 63 bits, so the tenth may supply just bit 63: 01 is the largest
// final byte allowed and 02 is refused. Within that length, redundant zero groups do no harm, as
// with 81 80 80 00, which is 1.
TEST(Varint, TenByteRule) {
  // Over-long forms within ten bytes are accepted.
  EXPECT_EQ(decode_ok<Chunk>("10 81 80 80 00").chunk_index, 1u);
  // Nine ff bytes fill bits 0 to 62 and the final 01 sets bit 63, which gives the largest 64-bit
  // value.
  EXPECT_EQ(decode_ok<Chunk>("10 ff ff ff ff ff ff ff ff ff 01").chunk_index, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(decode_ok<Chunk>("10 80 80 80 80 80 80 80 80 80 00").chunk_index, 0u);
  // 32-bit fields keep the low bits without a range error.
  EXPECT_EQ(decode_ok<Chunk>("20 ff ff ff ff 1f").version, -1);
  // The varint here is 2^32, whose low 32 bits are zero. In the line before, 2^33 - 1 keeps 32 one
  // bits and reads as -1. Field keys are stricter: a key above 32 bits is an error, as the error
  // table shows.
  EXPECT_EQ(decode_ok<EncryptedPacket>("18 80 80 80 80 10").key_index, 0u);
}

// Signed fields are written as plain varints without zigzag, so a negative int32 is sign-extended
// to 64 bits and takes ten bytes. Writing it as 32 bits would give five bytes and a different wire
// form.
TEST(Varint, NegativeAndWideValues) {
  TextHeader t;
  t.version = -1;
  EXPECT_EQ(encode_hex(t), "10 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_ok<TextHeader>("10 ff ff ff ff ff ff ff ff ff 01").version, -1);

  EncryptedPacket e;
  // An unsigned 32-bit value is not extended: four groups of seven bits leave four more, hence the
  // final 0f and a length of five bytes.
  e.key_index = 0xFFFFFFFFu;
  EXPECT_EQ(encode_hex(e), "18 ff ff ff ff 0f");

  Header h;
  // This value has just bit 63 set, so nine empty groups come before the final 01. It is the
  // longest form in which the last byte alone carries the value.
  h.timestamp = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(encode_hex(h), "10 80 80 80 80 80 80 80 80 80 01");
  EXPECT_EQ(decode_ok<Header>(encode_hex(h)).timestamp, h.timestamp);
}

// A float at its default is left out of the encoding. Negative zero compares equal to zero and so
// disappears along with its sign, whereas NaN compares unequal to everything and is written. A
// bitwise test for zero would break the first case.
TEST(Floats, NegativeZeroLeftOutNanWritten) {
  SpeakerInfo s;
  s.level = -0.0f;
  EXPECT_EQ(encode_hex(s), "");
  s.level = std::numeric_limits<float>::quiet_NaN();
  // The four bytes are little-endian: 00 00 c0 7f is the bit pattern 0x7fc00000.
  EXPECT_EQ(encode_hex(s), "15 00 00 c0 7f");
  // NaN is never equal to itself, so this needs isnan; an equality check would fail even on a
  // correct result.
  EXPECT_TRUE(std::isnan(decode_ok<SpeakerInfo>("15 00 00 c0 7f").level));
  s.level = 1.5f;
  EXPECT_EQ(encode_hex(s), "15 00 00 c0 3f");
  EXPECT_EQ(decode_ok<SpeakerInfo>("15 00 00 c0 3f").level, 1.5f);
}

// An enum field keeps the raw number from the wire, even one that has no enumerator, so decoding
// and encoding again gives the same bytes. Code that needs a named value calls the _or_default
// accessor, which returns Create for 99 and for -1 without changing the field.
TEST(Enums, UnknownNumbersKept) {
  auto t = decode_ok<TextHeader>("08 63");
  EXPECT_EQ(static_cast<int>(t.operation_type), 99);
  EXPECT_EQ(t.operation_type_or_default(), OperationType::Create);
  EXPECT_EQ(encode_hex(t), "08 63");
  // A negative enum number takes the ten-byte form, as a negative int32 does.
  auto n = decode_ok<TextHeader>("08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(static_cast<int>(n.operation_type), -1);
  EXPECT_EQ(n.operation_type_or_default(), OperationType::Create);
  EXPECT_EQ(encode_hex(n), "08 ff ff ff ff ff ff ff ff ff 01");
}

// Puts an unknown field between two occurrences of name. Reading "b" at the end proves that the
// skip stopped at exactly the right byte, since one byte too few or too many would make the second
// name unreadable.
TEST(Skipping, UnknownFieldOfEachWireTypeDropped) {
  const char* unknown[] = {
      "10 96 01",                           // varint
      "19 01 02 03 04 05 06 07 08",         // fixed64
      "22 02 ab cd",                        // length-delimited
      "2b 08 01 12 00 33 34 2c",            // group holding a varint, bytes and a group
      "35 01 02 03 04",                     // fixed32
      "f8 ff ff ff 0f 01",                  // largest tag
  };
  // The group row has to be skipped by structure, as a group has no length: 2b opens tag 5, the
  // fields inside are skipped one at a time, 33 34 is an inner group, and 2c closes tag 5.
  for (const char* u : unknown) {
    const std::string input = std::string("0a 01 61 ") + u + " 0a 01 62";
    auto m = decode_ok<ByteHeader>(input);
    EXPECT_EQ(m.name, "b") << u;
    // Encoding again yields just the last name, so the skipped bytes are discarded and not carried
    // along with the message.
    EXPECT_EQ(encode_hex(m), "0a 01 62") << u;
  }
  EXPECT_EQ(decode_ok<SipDtmf>("08 01 12 00").code, 0u);  // tags 1 and 2 are not defined
}

// Groups of unknown tag 6 nested `depth` deep.
std::string nested_groups(int depth) {
  std::string s;
  // 33 is tag 6 with wire type 3, which starts a group; 34 is the same tag with wire type 4, which
  // ends one. A depth of 2 gives "33 33 34 34 ", so every group is properly closed and depth is
  // the single thing that can fail.
  for (int i = 0; i < depth; ++i) s += "33 ";
  for (int i = 0; i < depth; ++i) s += "34 ";
  return s;
}

// The budget is 100 levels, and groups share it with nested messages. Each boundary is tested from
// both sides, so an off-by-one in either kind of nesting is caught.
TEST(Skipping, GroupsUnderRecursionBudget) {
  EXPECT_EQ(decode_text<ByteHeader>(nested_groups(100)), "ok");
  // The groups sit at the top level in an unknown field, so the error has no path.
  EXPECT_EQ(decode_text<ByteHeader>(nested_groups(101)), kPrefix + "recursion limit reached");
  // Each enclosing message level spends one unit of the budget.
  EXPECT_EQ(decode_text<DataPacket>(ld("72", nested_groups(99))), "ok");
  // 100 groups plus the enclosing message make 101 levels, one above the limit. With 99 groups the
  // total is exactly 100.
  EXPECT_EQ(decode_text<DataPacket>(ld("72", nested_groups(100))),
            kPrefix + "DataPacket.value: recursion limit reached");
  // A map entry is one level and its message value another.
  auto in_map_value = [](int depth) { return ld("0a", ld("12", nested_groups(depth))); };
  // 98 groups, one map entry and one message value add up to 100, the deepest input accepted here.
  EXPECT_EQ(decode_text<DataTrackSubscriberHandles>(in_map_value(98)), "ok");
  EXPECT_EQ(decode_text<DataTrackSubscriberHandles>(in_map_value(99)),
            kPrefix + "DataTrackSubscriberHandles.sub_handles: recursion limit reached");
}

// A singular message field that appears twice is decoded into the same object. The second record
// has no pub_handle, so the 7 from the first must survive; starting from a fresh object would lose
// it.
TEST(Merging, MessageFieldOccurringTwiceMerges) {
  // info {pub_handle: 7} then info {sid: "s"}.
  auto r = decode_ok<PublishDataTrackResponse>("0a 02 08 07 0a 03 12 01 73");
  // Guards the dereferences below, which need info to be present.
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.info->pub_handle, 7u);
  EXPECT_EQ(r.info->sid, "s");
}

// The same repetition on the wire has two meanings, depending on the field: a scalar is
// overwritten by each occurrence, while a repeated field gains an element.
TEST(Merging, ScalarsLastWinsRepeatedAppend) {
  auto c = decode_ok<Chunk>("0a 01 61 10 05 0a 01 62 10 06");
  EXPECT_EQ(c.stream_id, "b");
  EXPECT_EQ(c.chunk_index, 6u);
  auto t = decode_ok<TextHeader>("22 01 61 22 00 22 01 62");
  // The record 22 00 is an empty string and still counts as an element. Empty values are dropped
  // for scalars, never for repeated entries.
  EXPECT_EQ(t.attached_stream_ids, (std::vector<std::string>{"a", "", "b"}));
}

// A oneof follows the message rule while the case stays the same, but a different case destroys
// the stored value. Key 6a selects the header and 7a the trailer.
TEST(Merging, OneofSameCaseMergesOtherCaseReplaces) {
  // Header {stream_id: "a"} then Header {topic: "t"}: one merged header.
  auto same = decode_ok<DataPacket>("6a 03 0a 01 61 6a 03 1a 01 74");
  // get_if returns null when another case is held, so the ASSERT below must come before the
  // dereferences.
  auto* h = std::get_if<DataPacket::Value::Header>(&same.value);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->value.stream_id, "a");
  EXPECT_EQ(h->value.topic, "t");
  // Header then Trailer: only the trailer.
  auto other = decode_ok<DataPacket>("6a 03 0a 01 61 7a 03 0a 01 62");
  auto* t = std::get_if<DataPacket::Value::Trailer>(&other.value);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->value.stream_id, "b");
  // Trailer then Header again: a fresh header, not the first one.
  auto back = decode_ok<DataPacket>("6a 03 0a 01 61 7a 00 6a 03 1a 01 74");
  // The empty trailer in the middle has already discarded the first header, so stream_id "a" must
  // not come back.
  auto* h2 = std::get_if<DataPacket::Value::Header>(&back.value);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(h2->value.stream_id, "");
  EXPECT_EQ(h2->value.topic, "t");
}

// Fields in any order, repeated records in runs or apart, nested bodies ending
// where the enclosing message's next key follows.
TEST(Merging, FieldOrderAndRuns) {
  // The expected value is a whole TrackInfo, so a field set by mistake fails the comparison too.
  // Members left out of an initialiser keep their defaults.
  struct Case {
    const char* name;
    const char* input;
    TrackInfo expected;
  };
  const VideoLayer medium{.quality = VideoQuality::Medium};
  // Watch the row where a nested body ends before the next key. In "52 02 08 01 10 02" the layer
  // owns just 08 01, so 10 02 is the track's own type, Data. A decoder that ran past the body
  // would take the same two bytes as the layer's width of 2.
  const Case cases[] = {
      {"descending tags", "28 02 10 01", {.type = TrackType::Video, .width = 2}},
      {"scalar again after a later field", "28 02 10 01 28 03", {.type = TrackType::Video, .width = 3}},
      {"records apart", "52 02 08 01 10 01 52 02 08 02",
       {.type = TrackType::Video, .layers = {medium, {.quality = VideoQuality::High}}}},
      {"nested body ends before the next key", "52 02 08 01 10 02", {.type = TrackType::Data, .layers = {medium}}},
      {"run of empty records", "6a 00 6a 00 6a 00", {.codecs = {{}, {}, {}}}},
      {"run then more of it", "6a 00 6a 00 10 01 6a 02 0a 00 6a 00",
       {.type = TrackType::Video, .codecs = {{}, {}, {}, {}}}},
      {"fields inside a record out of order", "52 06 18 06 10 05 18 07",
       {.layers = {{.width = 5, .height = 7}}}},
      {"two-byte keys", "8a 01 01 73 92 01 02 08 05", {.stream = "s", .version = TimedVersion{.unix_micro = 5}}},
      {"over-long key of a one-byte tag", "8a 00 01 61", {.sid = "a"}},
  };
  // Two-byte keys work out as 8a 01 = 138, which is tag 17 with wire type 2. The over-long 8a 00
  // has the value 0a, tag 1, and must reach the same field as the short form.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_ok<TrackInfo>(c.input), c.expected) << c.name;
  }
}

// Map entries are small messages with key in field 1 and value in field 2, and a missing part
// takes its default. A later entry with the same key replaces the old value outright.
TEST(Maps, EntriesReplaceAndDefaultsLeftOut) {
  // An entry with only the value goes under the empty key; a later entry wins.
  auto h = decode_ok<Header>("42 03 12 01 76 42 06 0a 01 6b 12 01 31 42 06 0a 01 6b 12 01 32 42 00");
  // The first entry stores "v" under the empty key. The last, 42 00, has neither part, so it sets
  // that key to an empty value instead of leaving "v" in place.
  EXPECT_EQ(h.attributes, (std::map<std::string, std::string>{{"", ""}, {"k", "2"}}));
  // Entries out of key order are sorted; a repeated key still replaces.
  EXPECT_EQ(decode_ok<Header>("42 06 0a 01 62 12 01 32 42 06 0a 01 61 12 01 31 42 06 0a 01 62 12 01 33").attributes,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  // Unknown entry fields are skipped.
  EXPECT_EQ(decode_ok<Header>("42 08 18 05 0a 01 6b 12 01 76").attributes.at("k"), "v");

  Header e;
  e.attributes = {{"", "v"}, {"k", ""}};
  // The encoder leaves out an empty key or an empty value inside an entry, which the decoder's
  // defaults restore.
  EXPECT_EQ(encode_hex(e), "42 03 12 01 76 42 03 0a 01 6b");
  e.attributes = {{"", ""}};
  // With both parts empty the entry itself is still written, as a record of length 0. Dropping it
  // would lose an element of the map.
  EXPECT_EQ(encode_hex(e), "42 00");
}

// Bytes fields refer to the input's storage instead of copying it. Comparing contents alone could
// not tell the two apart, hence the separate storage checks.
TEST(Bytes, FieldsShareTheInput) {
  Bytes input = hex("1a 04 01 02 03 04 2a 02 05 06");
  auto c = decode<Chunk>(input);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->content, hex("01 02 03 04"));
  EXPECT_TRUE(c->content.shares_storage_with(input));
  // iv is optional, so its presence must be established before it is dereferenced.
  ASSERT_TRUE(c->iv);
  EXPECT_TRUE(c->iv->shares_storage_with(input));
}

// An absent field is not an error; it just leaves the default in place. Empty input therefore
// decodes, and the result equals a default-constructed message for plain, oneof and map fields.
TEST(Decode, EmptyInputIsTheDefault) {
  EXPECT_EQ(decode_ok<DataPacket>(""), DataPacket{});
  EXPECT_EQ(decode_ok<Header>(""), Header{});
  EXPECT_EQ(decode_ok<DataTrackSubscriberHandles>(""), DataTrackSubscriberHandles{});
}

}  // namespace
}  // namespace zv::proto
