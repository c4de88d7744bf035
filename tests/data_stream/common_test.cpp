// Stream errors, text chunking and the framing of the sending side.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_stream/common/error.h"
#include "data_stream/common/framing.h"
#include "data_stream/common/utf8_chunk.h"

namespace zv::ds {
namespace {

using K = StreamError::Kind;

TEST(StreamErrorTest, DisplayTexts) {
  // Rows stand in the numeric order of StreamError::Kind, starting at 0 with no gaps, because the
  // loop below compares each row's kind with its index. SendFailed, for instance, must sit at
  // index 7. A new kind needs its row at exactly its own number, or the rows from there on fail.
  struct Case {
    StreamError e;
    const char* text;
  } cases[] = {
      {StreamError::of(K::AlreadyClosed), "stream has already been closed"},
      {StreamError::abnormal_end("gone"), "stream closed abnormally: gone"},
      {StreamError::utf8("incomplete utf-8 byte sequence from index 3"),
       "UTF-8 decoding error: incomplete utf-8 byte sequence from index 3"},
      {StreamError::of(K::InvalidHeader), "incoming header was invalid"},
      {StreamError::of(K::MissedChunk), "expected chunk index to be exactly one more than the previous"},
      {StreamError::of(K::LengthExceeded), "read length exceeded total length specified in stream header"},
      {StreamError::of(K::Incomplete), "stream data is incomplete"},
      {StreamError::of(K::SendFailed), "unable to send packet"},
      {StreamError::io("not a regular file"), "I/O error: not a regular file"},
      {StreamError::of(K::Internal), "internal error"},
      {StreamError::encryption_mismatch(EncryptionType::None, EncryptionType::Gcm),
       "encryption type mismatch: expected None, received Gcm"},
      {StreamError::of(K::HeaderTooLarge), "stream header exceeds maximum size"},
      {StreamError::of(K::PayloadTooLarge), "stream payload exceeds maximum size"},
      {StreamError::of(K::Decompression), "decompression failed"},
      {StreamError::of(K::InvalidFileName), "file name must be a plain file name without path separators or '..'"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].e.kind), i);
    EXPECT_EQ(cases[i].e.display(), cases[i].text);
  }
}

// Calls next() until it gives nothing and copies each piece into its own string. Empty text yields
// no piece at all, not one empty piece.
std::vector<std::string> chunks_of(std::string_view text, size_t size) {
  std::vector<std::string> out;
  Utf8Chunks c(text, size);
  while (auto s = c.next()) out.emplace_back(*s);
  return out;
}

TEST(Utf8ChunksTest, CutsAtCharacterBoundaries) {
  const std::string four = "\xf0\x9f\x98\x80";  // U+1F600
  // The limit is 15000 bytes, not characters. After 14998 letters the 4-byte character would span
  // offsets 14998 to 15001, across the cut, so the first piece ends at 14998 and the second holds
  // 4 + 1 = 5 bytes. After 14996 letters it ends exactly at 15000 and stays in the first piece.
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"", {}},
      {std::string(15000, 'a'), {15000}},
      {std::string(15001, 'a'), {15000, 1}},
      // The 4-byte character starts two bytes before the cut: it moves whole.
      {std::string(14998, 'a') + four + "b", {14998, 5}},
      {std::string(14996, 'a') + four + "b", {15000, 1}},
  };
  for (const auto& c : cases) {
    auto got = chunks_of(c.text, 15000);
    std::vector<size_t> sizes;
    std::string joined;
    for (auto& g : got) {
      sizes.push_back(g.size());
      joined += g;
    }
    EXPECT_EQ(sizes, c.sizes);
    // The sizes alone would not show a lost, repeated or reordered byte; joining the pieces does.
    EXPECT_EQ(joined, c.text);
  }
}

TEST(Utf8ChunksTest, AlwaysMakesProgressOnBytesThatAreNotText) {
  // Nothing but continuation bytes: no boundary within reach, cut at the size.
  std::string junk(10, '\x80');
  auto got = chunks_of(junk, 4);
  // An assertion that stops the test, since got[2] below would be out of range with fewer pieces.
  // Ten bytes at size 4 give 4, 4 and 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 4u);
  EXPECT_EQ(got[2].size(), 2u);
}

// A UTF-8 character takes up to four bytes, so a smaller limit could leave a piece with no room
// for even one character.
TEST(Utf8ChunksTest, RefusesChunkSizesBelowFour) {
  try {
    Utf8Chunks c("abc", 3);
    // Reached only when the constructor accepts the size.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "chunk_size must be at least 4 due to utf8 encoding rules");
  }
  EXPECT_NO_THROW(Utf8Chunks("abc", 4));
}

OutgoingStreamInfo byte_stream(std::string topic) {
  OutgoingStreamInfo info;
  info.id = "sid";
  info.topic = std::move(topic);
  info.mime_type = "application/octet-stream";
  info.content_header = proto::ByteHeader{"n"};
  return info;
}

TEST(FramingTest, PacketFitsAtTheLimitAndNotOneByteBeyond) {
  const Destinations dest{"alice", "bob"};
  // Find the topic length whose packet encodes to exactly the limit.
  OutgoingStreamInfo info = byte_stream("");
  // Changes the shared info as well as measuring it: the topic keeps the last length asked for,
  // and the checks after each call rely on that.
  auto size_with = [&](size_t n) {
    info.topic.assign(n, 't');
    return proto::encoded_len(packet::with_value(stream_header_from_info(info), dest));
  };
  // From 128 to 16383 a protobuf length prefix stays two bytes wide, so each added letter grows
  // the packet by one byte and the loop cannot step over 15000. The start must lie below the
  // limit; otherwise the loop does not run and the assertion after it fails.
  size_t n = 14000;
  while (size_with(n) < DATA_PACKET_SIZE_LIMIT) ++n;
  ASSERT_EQ(size_with(n), 15000u);
  EXPECT_TRUE(packet_fits(stream_header_from_info(info), dest));
  EXPECT_TRUE(check_header_size(info, dest).ok());
  // Leaves info one byte too long for the rest of the test. Without destinations the same header
  // fits again, as the two names free at least their eight letters.
  ASSERT_EQ(size_with(n + 1), 15001u);
  EXPECT_FALSE(packet_fits(stream_header_from_info(info), dest));
  EXPECT_EQ(check_header_size(info, dest).error(), StreamError::of(K::HeaderTooLarge));
  // Destinations count; the sender identity, stamped later, does not.
  EXPECT_TRUE(packet_fits(stream_header_from_info(info), {}));
  auto p = packet::with_value(stream_header_from_info(info), {});
  stamp_sender(p, std::string(5000, 's'));
  EXPECT_GT(proto::encoded_len(p), 15000u);
}

TEST(FramingTest, HeaderFromInfo) {
  OutgoingStreamInfo info = byte_stream("topic");
  // Passed through as given, not computed: 42 stands beside an inline content of two bytes.
  info.total_length = 42;
  info.attributes = {{"k", "v"}};
  info.timestamp_ms = 1234;
  info.compressed = true;
  info.content = Bytes::copy_from(std::string_view("zz"));
  proto::Header h = stream_header_from_info(info);
  EXPECT_EQ(h.stream_id, "sid");
  EXPECT_EQ(h.timestamp, 1234);
  EXPECT_EQ(h.topic, "topic");
  EXPECT_EQ(h.total_length, 42u);
  EXPECT_EQ(h.encryption_type, EncryptionType::None);
  EXPECT_EQ(h.attributes, (AttributeMap{{"k", "v"}}));
  EXPECT_EQ(std::get<proto::Header::ContentHeader::ByteHeader>(h.content_header).value.name, "n");
  // Setting compressed only marks the header; the content comes through unchanged, so it must
  // already be in its final form.
  EXPECT_EQ(h.inline_content, info.content);
  EXPECT_EQ(h.compression, proto::Header_Compression::RawDeflate);

  // The same info again with its optional fields cleared: they must be absent from the header, not
  // present as zero or empty.
  info.total_length.reset();
  info.content.reset();
  info.compressed = false;
  h = stream_header_from_info(info);
  EXPECT_FALSE(h.total_length);
  EXPECT_FALSE(h.inline_content);
  EXPECT_EQ(h.compression, proto::Header_Compression::None);
}

TEST(FramingTest, PacketBuilders) {
  const Destinations dest{"bob"};
  auto chunk = packet::stream_chunk("s", 7, Bytes::copy_from(std::string_view("abc")), dest);
  auto trailer = packet::stream_trailer("s", std::nullopt, std::nullopt, dest);
  auto ended = packet::stream_trailer("s", std::string("why"), AttributeMap{{"a", "b"}}, dest);
  // The builders fill in the destinations but leave the sender fields empty for a later step.
  for (const auto* p : {&chunk, &trailer, &ended}) {
    EXPECT_EQ(p->kind, proto::DataPacket_Kind{});
    EXPECT_EQ(p->sequence, 0u);
    EXPECT_EQ(p->participant_sid, "");
    EXPECT_EQ(p->participant_identity, "");
    EXPECT_EQ(p->destination_identities, dest);
  }
  const auto& c = std::get<proto::DataPacket::Value::Chunk>(chunk.value).value;
  EXPECT_EQ(c.chunk_index, 7u);
  EXPECT_EQ(c.content.view(), "abc");
  EXPECT_EQ(c.version, 0);
  EXPECT_FALSE(c.iv);
  const auto& t = std::get<proto::DataPacket::Value::Trailer>(trailer.value).value;
  // A missing reason becomes an empty string and missing attributes an empty map, so the trailer
  // itself does not tell absent from empty.
  EXPECT_EQ(t.reason, "");
  EXPECT_TRUE(t.attributes.empty());
  const auto& e = std::get<proto::DataPacket::Value::Trailer>(ended.value).value;
  EXPECT_EQ(e.reason, "why");
  EXPECT_EQ(e.attributes, (AttributeMap{{"a", "b"}}));
}

TEST(FramingTest, StreamIds) {
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. regex_match
  // must cover the whole string, so surrounding characters or upper-case digits fail.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = new_stream_id();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, new_stream_id());
  EXPECT_TRUE(std::regex_match(stream_id_or_new(std::nullopt), uuid));
  // An empty id still counts as given; only nullopt leads to a new one.
  EXPECT_EQ(stream_id_or_new(std::string()), "");
  EXPECT_EQ(stream_id_or_new(std::string("mine")), "mine");
}

}  // namespace
}  // namespace zv::ds
