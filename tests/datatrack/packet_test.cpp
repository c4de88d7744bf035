/*
 * Pins the packet wire format with fixed byte strings, covering both writing and reading. A shared
 * table of hand-laid packets is serialized and compared byte for byte, then parsed back and
 * compared field for field. Two further tables feed the reader raw bytes: one lists inputs it must
 * refuse, with the exact error, and the other lists unusual extension areas it must accept. The
 * wire strings contain spaces and bars for legibility, and unhex turns them into bytes.
 */
#include "datatrack/packet.h"

#include <gtest/gtest.h>

#include "datatrack/test_util.h"
#include "testing/result_matchers.h"

namespace zv::datatrack {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using test::unhex;
using K = PacketDeserializeError::Kind;

// Dereferences the result unchecked, so pass only 1 to 65535.
TrackHandle handle(uint32_t v) { return *TrackHandle::try_from_u32(v); }

// Fills the vector with consecutive values, so a shifted or reordered byte shows up; iv_from(0xA0)
// gives A0 to AB.
InitializationVector iv_from(uint8_t first) {
  InitializationVector iv;
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(first + i);
  return iv;
}

// Covers both sides of each limit: 0 and 1, then 65535 and 65536. error_text is read only for
// refused inputs, which is why accepted ones can leave it null.
TEST(TrackHandle, TryFromU32) {
  struct Case {
    uint32_t input;
    bool ok;
    const char* error_text;
  } cases[] = {
      {0, false, "0x0 is reserved"},
      {1, true, nullptr},
      {0x1234, true, nullptr},
      {65535, true, nullptr},
      {65536, false, "value too large to be a valid track handle"},
      {0xFFFFFFFF, false, "value too large to be a valid track handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto h = TrackHandle::try_from_u32(c.input);
    ASSERT_EQ(h.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(h->value(), c.input);
    } else {
      EXPECT_EQ(h.error().display(), c.error_text);
    }
  }
  EXPECT_EQ(TrackHandle::try_from_u32(0).error(), TrackHandleError::reserved(0));
  // The reserved text prints the value in upper-case hex with a lower-case 0x prefix.
  EXPECT_EQ(TrackHandleError::reserved(0xAB).display(), "0xAB is reserved");
}

// The arguments are the presence of e2ee and of the user timestamp. Extensions add a 2-byte length
// word and their entries, 15 bytes for e2ee and 10 for the timestamp, and the total is padded to a
// multiple of 4. With both, 12 + 2 + 15 + 10 = 39 becomes 40; with e2ee alone, 29 becomes 32.
TEST(PacketFormat, HeaderLengths) {
  EXPECT_EQ(header_len(false, false), 12u);
  EXPECT_EQ(header_len(false, true), 24u);
  EXPECT_EQ(header_len(true, false), 32u);
  EXPECT_EQ(header_len(true, true), 40u);
}

// Vectors laid out by hand from the format, one per header size.
struct Vector {
  const char* name;
  DataTrackPacket packet;
  const char* wire;
};

// The length word L gives a header of 16 + 4L bytes: 0002 means 24, 0004 means 32 and 0006 means
// 40. Numbers are big-endian, the e2ee entry comes before the user timestamp, and an entry's
// length byte leaves out its own id and length bytes, so 0D covers one key index byte and 12 IV
// bytes. Other tests index this list by position, so keep the "both" entry at index 3.
std::vector<Vector> vectors() {
  return {
      {"no extensions",
       {.timestamp = 0xDEADBEEF, .handle = handle(0x1234), .sequence = 0xBEEF, .frame_number = 0x0102,
        .marker = FrameMarker::Single, .payload = Bytes::copy_from(std::string_view("hi"))},
       "18 00 1234 BEEF 0102 DEADBEEF | 6869"},
      {"user timestamp only",
       {.user_timestamp = 0x0102030405060708, .timestamp = 0, .handle = handle(1), .sequence = 0,
        .frame_number = 0xFFFF, .marker = FrameMarker::Start, .payload = unhex("AA")},
       "14 00 0001 0000 FFFF 00000000 | 0002 | 02 08 0102030405060708 | AA"},
      {"e2ee only",
       {.e2ee = E2eeMeta{7, iv_from(0xA0)}, .timestamp = 3, .handle = handle(0xFFFF), .sequence = 1,
        .frame_number = 2, .marker = FrameMarker::Final},
       "0C 00 FFFF 0001 0002 00000003 | 0004 | 01 0D 07 A0A1A2A3A4A5A6A7A8A9AAAB | 000000"},
      {"both",
       {.user_timestamp = 0xFFFFFFFFFFFFFFFF, .e2ee = E2eeMeta{0xFF, iv_from(0)}, .timestamp = 0x80000001,
        .handle = handle(0x42), .sequence = 0x8000, .frame_number = 0x7FFF, .marker = FrameMarker::Inter,
        .payload = Bytes::copy_from(std::string_view("xyz"))},
       "04 00 0042 8000 7FFF 80000001 | 0006 | 01 0D FF 000102030405060708090A0B | 02 08 FFFFFFFFFFFFFFFF | 00 "
       "| 78797A"},
  };
}

TEST(PacketFormat, WritesHandLaidVectors) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    Bytes wire = serialize(v.packet);
    // Passing the expected text through unhex and hex strips its separators, and a mismatch prints
    // as readable hex.
    EXPECT_EQ(test::hex(wire), test::hex(unhex(v.wire)));
  }
}

TEST(PacketFormat, ReadsHandLaidVectorsWithoutCopyingThePayload) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    Bytes wire = unhex(v.wire);
    auto read = deserialize(wire);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_THAT(read, IsOk()) << read.error().display();
    EXPECT_EQ(*read, v.packet);
    const size_t h = header_len(v.packet);
    EXPECT_EQ(read->payload.size(), wire.size() - h);
    // The "e2ee only" vector has no payload, so there is no storage to compare for it.
    if (!read->payload.empty()) {
      EXPECT_TRUE(read->payload.shares_storage_with(wire));
      // The payload must point into the received buffer right after the header, padding included.
      EXPECT_EQ(read->payload.data(), wire.data() + h);
    }
  }
}

// Checks the length word by offset: the entries end at byte 38, and L = 6 gives 16 + 24 = 40
// header bytes.
TEST(PacketFormat, BothExtensionsHeaderShape) {
  DataTrackPacket p = vectors()[3].packet;
  Bytes wire = serialize(p);
  ASSERT_EQ(wire.size(), 40u + 3);
  EXPECT_EQ(wire[12], 0x00);
  EXPECT_EQ(wire[13], 0x06);
  EXPECT_EQ(wire[39], 0x00);  // the last header byte is padding
}

// Bit 4 marks the start of a frame and bit 3 its end, so a single-packet frame sets both: 0x10 +
// 0x08 = 0x18. These packets have version 0 and no extensions, which leaves the marker as the only
// content of byte 0.
TEST(PacketFormat, MarkerBits) {
  struct Case {
    FrameMarker marker;
    uint8_t byte0;
  } cases[] = {{FrameMarker::Start, 0x10}, {FrameMarker::Inter, 0x00}, {FrameMarker::Final, 0x08},
               {FrameMarker::Single, 0x18}};
  for (const auto& c : cases) {
    DataTrackPacket p{.handle = handle(9), .marker = c.marker};
    Bytes wire = serialize(p);
    EXPECT_EQ(wire[0], c.byte0);
    // Bits 1-0 of byte 0 and all of byte 1 are ignored on read.
    auto v = wire.to_vector();
    v[0] |= 0x03;
    v[1] = 0xFF;
    auto read = deserialize(Bytes::from_vector(std::move(v)));
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->marker, c.marker);
  }
}

// Tries sizes just below each limit: 39 bytes cannot hold the header, 42 hold it but lack one
// payload byte, and 43 fit exactly.
TEST(PacketFormat, SerializeIntoChecksRoom) {
  DataTrackPacket p = vectors()[3].packet;  // 40-byte header, 3 payload bytes
  std::vector<uint8_t> buf(43);
  EXPECT_EQ(serialize_into(p, std::span(buf).first(39)).error().kind,
            PacketSerializeError::Kind::TooSmallForHeader);
  EXPECT_EQ(serialize_into(p, std::span(buf).first(42)).error().kind,
            PacketSerializeError::Kind::TooSmallForPayload);
  auto n = serialize_into(p, buf);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 43u);
  EXPECT_EQ(test::hex(buf), test::hex(serialize(p)));
}

// The table also fixes the order of checks, since a packet with both a wrong version and a zero
// handle must report the version. L = 5 asks for 16 + 20 = 36 header bytes where 34 are present.
// An entry that runs past the area is malformed even if its id is unknown or its e2ee length is
// too short to be used.
TEST(PacketReader, Errors) {
  struct Case {
    const char* name;
    const char* wire;
    K kind;
    // The version for UnsupportedVersion, the extension id for MalformedExtension, and 0 for the
    // other kinds listed.
    uint8_t value;
    const char* text;
  } cases[] = {
      {"empty", "", K::TooShort, 0, "too short to contain a valid header"},
      {"eleven bytes", "18 00 0001 0000 0000 000000", K::TooShort, 0, "too short to contain a valid header"},
      {"version 1 before the zero handle", "20 00 0000 0000 0000 00000000", K::UnsupportedVersion, 1,
       "unsupported version 1"},
      {"version 7", "FC 00 0001 0000 0000 00000000", K::UnsupportedVersion, 7, "unsupported version 7"},
      {"zero handle", "18 00 0000 0000 0000 00000000", K::InvalidHandle, 0,
       "invalid track handle: 0x0 is reserved"},
      {"flag without word", "1C 00 0001 0000 0000 00000000", K::MissingExtensionWord, 0,
       "extension word indicator is missing"},
      {"flag with one byte of word", "1C 00 0001 0000 0000 00000000 | 00", K::MissingExtensionWord, 0,
       "extension word indicator is missing"},
      {"L=0 without area", "1C 00 0001 0000 0000 00000000 | 0000", K::HeaderOverrun, 0,
       "header exceeds total packet length"},
      {"L=5 with 20 bytes", "1C 00 0001 0000 0000 00000000 | 0005 | 0000000000000000000000000000000000000000",
       K::HeaderOverrun, 0, "header exceeds total packet length"},
      {"e2ee length past the area", "1C 00 0001 0000 0000 00000000 | 0003 | 01 14 000000000000000000000000",
       K::MalformedExtension, 1, "extension with tag 1 is malformed"},
      {"user timestamp length past the area", "1C 00 0001 0000 0000 00000000 | 0001 | 02 08 00000000",
       K::MalformedExtension, 2, "extension with tag 2 is malformed"},
      {"unknown id past the area", "1C 00 0001 0000 0000 00000000 | 0001 | 07 05 000000 00",
       K::MalformedExtension, 7, "extension with tag 7 is malformed"},
      {"short e2ee past the area", "1C 00 0001 0000 0000 00000000 | 0001 | 01 0C 00000000",
       K::MalformedExtension, 1, "extension with tag 1 is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize(unhex(c.wire));
    ASSERT_THAT(read, IsErr());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().value, c.value);
    EXPECT_EQ(read.error().display(), c.text);
  }
}

// Shows how the reader steps through entries. Unknown ids and e2ee entries shorter than 13 bytes
// are skipped by their length, and longer known entries are read from the front. A zero id
// advances by two bytes whatever the second one holds: in 00 FF, honouring FF would overrun the
// 14-byte area, while advancing by one byte would take FF for an id.
TEST(PacketReader, ExtensionWalk) {
  const uint64_t ts_a = 0x1111111111111111, ts_b = 0x2222222222222222;
  struct Case {
    const char* name;
    const char* wire;
    std::optional<E2eeMeta> e2ee;
    std::optional<uint64_t> user_ts;
    // Lower-case hex, as test::hex prints it. A wrong header length would show up here as extra or
    // lost bytes.
    const char* payload;
  } cases[] = {
      {"12 bytes, flag clear", "18 00 0001 0000 0000 00000000", {}, {}, ""},
      {"16 bytes, L=0, two padding bytes", "1C 00 0001 0000 0000 00000000 | 0000 | 0000", {}, {}, ""},
      {"e2ee with length 12 is skipped", "1C 00 0001 0000 0000 00000000 | 0003 | 01 0C 0102030405060708090A0B0C",
       {}, {}, ""},
      {"unknown id 7 is skipped", "1C 00 0001 0000 0000 00000000 | 0003 | 07 02 AABB | 02 08 1111111111111111 | EE",
       {}, ts_a, "ee"},
      {"longer e2ee entry: extra bytes skipped",
       "1C 00 0001 0000 0000 00000000 | 0004 | 01 0E 05 000102030405060708090A0B FF | 0000 | 99",
       E2eeMeta{5, iv_from(0)}, {}, "99"},
      {"longer user timestamp entry", "1C 00 0001 0000 0000 00000000 | 0003 | 02 09 2222222222222222 FF | 000000",
       {}, ts_b, ""},
      {"later entry replaces earlier",
       "1C 00 0001 0000 0000 00000000 | 0005 | 02 08 1111111111111111 | 02 08 2222222222222222 | 0000", {}, ts_b,
       ""},
      {"padding length byte is not used to skip",
       "1C 00 0001 0000 0000 00000000 | 0003 | 00 FF | 02 08 1111111111111111 | 0000", {}, ts_a, ""},
      {"single byte left over is ignored", "1C 00 0001 0000 0000 00000000 | 0001 | 07 03 AABBCC 09 | 42", {}, {},
       "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize(unhex(c.wire));
    ASSERT_THAT(read, IsOk()) << read.error().display();
    EXPECT_EQ(read->e2ee, c.e2ee);
    EXPECT_EQ(read->user_timestamp, c.user_ts);
    EXPECT_EQ(test::hex(read->payload), c.payload);
  }
}

}  // namespace
}  // namespace zv::datatrack
