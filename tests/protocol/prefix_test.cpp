// Every prefix of a valid encoding decodes or fails with one of the ten texts.
#include <set>

#include "protocol/messages.h"
#include "test_util.h"

namespace zv::proto {
namespace {

using namespace ::zv::test;

// Seven of the ten texts are fixed and compared whole. The other three end in a value that varies,
// so known_text matches them by their beginning.
const std::set<std::string> kTexts = {
    "invalid varint",
    "recursion limit reached",
    "invalid tag value: 0",
    "buffer underflow",
    "delimited length exceeded",
    "unexpected end group tag",
    "invalid string value: data is not UTF-8 encoded",
};

// description() is compared here without the leading kPrefix, which check_prefixes looks for
// separately in display().
bool known_text(const DecodeError& e) {
  const std::string d = e.description();
  return kTexts.count(d) || d.starts_with("invalid wire type value: ") || d.starts_with("invalid key value: ") ||
         d.starts_with("invalid wire type: ");
}

template <class T>
void check_prefixes(const T& m) {
  const Bytes full = encode(m);
  // An empty encoding would leave nothing to cut. A failed ASSERT returns from this helper, not
  // from the calling test, so later messages are still checked.
  ASSERT_GT(full.size(), 0u);
  // The range covers the empty prefix as well as the full encoding.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    auto r = decode<T>(full.slice(0, n));
    // A cut between two top-level fields leaves a valid, shorter message, so success is accepted
    // and its content is not compared.
    if (r) continue;
    const std::string text = r.error().display();
    EXPECT_TRUE(text.starts_with(kPrefix)) << text;
    EXPECT_TRUE(known_text(r.error())) << text;
  }
  auto whole = decode<T>(full);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, m);
}

TEST(Prefixes, DecodeOrFailWithAKnownText) {
  Header h;
  // The values are chosen to give many kinds of cut: a three-byte character here, a ten-byte
  // varint for -5, and six bytes for 1 << 40, which needs 41 bits.
  h.stream_id = "stream-\xE2\x82\xAC";
  h.timestamp = -5;
  h.total_length = std::uint64_t{1} << 40;
  h.attributes = {{"k1", "v1"}, {"", "v2"}, {"k3", ""}};
  h.content_header = Header::ContentHeader::TextHeader{{.version = -1, .attached_stream_ids = {"a", "b"}}};
  h.inline_content = hex("00 01 02 03");
  DataPacket p;
  p.kind = static_cast<DataPacket::Kind>(1);
  p.participant_identity = "id";
  p.destination_identities = {"x", "y"};
  p.sequence = 1000;
  p.value = DataPacket::Value::Header{h};
  check_prefixes(p);

  DataPacket c;
  c.value = DataPacket::Value::Chunk{{.stream_id = "s", .chunk_index = 9, .content = hex("aa bb cc"), .iv = hex("01")}};
  check_prefixes(c);

  PublishDataTrackResponse r;
  // Nesting matters here: a cut inside schema also leaves the lengths of info and of the message
  // around it unfulfilled.
  r.info = DataTrackInfo{.pub_handle = 7,
                         .sid = "DTR_x",
                         .name = "n",
                         .encryption = Encryption::Type::Gcm,
                         .frame_encoding = DataTrackFrameEncoding{DataTrackFrameEncoding::Value::Custom{"c"}},
                         .schema = DataTrackSchemaId{.name = "s", .encoding = DataTrackSchemaEncoding{}}};
  check_prefixes(r);

  DataTrackSubscriberHandles s;
  s.sub_handles[1] = {.publisher_identity = "p", .publisher_sid = "PA_1", .track_sid = "DTR_1"};
  s.sub_handles[2] = {};
  check_prefixes(s);

  // The level is a fixed four-byte field, so some prefixes end inside a value that has no length
  // or continuation bit.
  SpeakerInfo f{.sid = "a", .level = 0.25f, .active = true};
  check_prefixes(f);
}

}  // namespace
}  // namespace zv::proto
