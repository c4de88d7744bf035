// Value encoding through generated shims of the fixture library: exact bytes
// of each kind, and the exact texts of failed conversions.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/harness.h"
#include "zvtest.h"

namespace {

using host::ByteList;
using host::Enc;
using host::Status;

using EchoFn = ValueBuffer (*)(ValueBuffer, CallStatus*);

// Calls an echo export with raw argument bytes; returns the result bytes.
ByteList echo(EchoFn fn, const ByteList& in, Status& st) {
  // The input goes over as an owned buffer that the call consumes. The status is left for the
  // caller to check.
  return host::take(fn(host::to_buffer(std::span<const uint8_t>(in)), &st));
}

TEST(ValueEncoding, TopLevelStringHasNoPrefixNestedHasOne) {
  Status st;
  const std::string text = "h\xc3\xa9llo";  // five characters, six bytes
  EXPECT_EQ(echo(zvtest_fn_func_echo_string, host::bytes_of(text), st), host::bytes_of(text));
  EXPECT_TRUE(st.untouched());

  // Inside a record: i32 length, then the bytes.
  Enc everything;
  // The numbers before the boolean take 1 + 1 + 2 + 2 + 4 + 4 + 8 + 8 + 4 + 8 = 42 bytes, which
  // fixes the offsets used below.
  everything.u8(1).i8(-2).u16(3).i16(-4).u32(5).i32(-6).u64(7).i64(-8).f32(1.5f).f64(-2.25);
  everything.boolean(true).str(text);
  // The remaining fields in record order. Lists and maps start with an i32 count, such as the 2
  // ahead of "a" and "b", and an optional that is present starts with a tag byte.
  const ByteList tail = Enc()
                            .bytes(host::bytes_of("raw"))
                            .bytes(host::bytes_of(""))
                            .some().u32(5)
                            .i32(2).str("a").str("b")
                            .i32(1).str("k").i32(-1)
                            .u32(9)
                            .i32(3).str("tag").some().u16(12)
                            .i32(2)
                            .duration(1, 2)
                            .take();
  everything.raw(std::span<const uint8_t>(tail));
  ByteList out = echo(zvtest_fn_func_echo_everything, everything.data(), st);
  EXPECT_EQ(out, everything.data());
  // 42 bytes of numbers and 1 of boolean put the string at 43; its 4-byte length and 6 bytes of
  // text end at 53.
  ByteList nested(out.begin() + 43, out.begin() + 53);
  EXPECT_EQ(nested, (ByteList{0, 0, 0, 6, 'h', 0xc3, 0xa9, 'l', 'l', 'o'}));
  EXPECT_TRUE(st.untouched());
}

struct BytesCase {
  const char* name;
  EchoFn fn;
  ByteList in;
};

TEST(ValueEncoding, ExactBytesRoundTrip) {
  // Enum cases are numbered from 1, so the third is 3. The duration has 999,999,999 nanoseconds,
  // the largest value that doesn't carry into the seconds.
  const BytesCase cases[] = {
      {"byte string 01 02 03", zvtest_fn_func_echo_bytes, {0, 0, 0, 3, 1, 2, 3}},
      {"empty byte string", zvtest_fn_func_echo_bytes, {0, 0, 0, 0}},
      {"absent optional", zvtest_fn_func_echo_optional, {0}},
      {"present u32 5", zvtest_fn_func_echo_optional, {1, 0, 0, 0, 5}},
      {"third enum case", zvtest_fn_func_echo_level, {0, 0, 0, 3}},
      {"duration", zvtest_fn_func_echo_duration, Enc().duration(3, 999'999'999).take()},
      {"empty map", zvtest_fn_func_echo_map, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    // What goes in must come out byte for byte, so these inputs have to be in normal form already;
    // the next test covers those that aren't.
    EXPECT_EQ(echo(c.fn, c.in, st), c.in);
    EXPECT_TRUE(st.untouched());
  }
}

TEST(ValueEncoding, ReadingNormalises) {
  Status st;
  // A repeated map key keeps the value read last.
  ByteList dup = Enc().i32(2).str("k").str("first").str("k").str("second").take();
  // Two entries go in and one comes out, so the count drops from 2 to 1 as well.
  EXPECT_EQ(echo(zvtest_fn_func_echo_map, dup, st), Enc().i32(1).str("k").str("second").take());
  // Whole seconds in the nanoseconds move to the seconds.
  EXPECT_EQ(echo(zvtest_fn_func_echo_duration, Enc().duration(1, 1'500'000'000).take(), st),
            Enc().duration(2, 500'000'000).take());
  // Input that gets normalised is accepted; it isn't reported as an error.
  EXPECT_TRUE(st.untouched());
}

// Gives the slice export the shape of an EchoFn so that it fits the table below. The range doesn't
// matter there, since both of its rows fail while the argument is being lifted.
ValueBuffer slice_all(ValueBuffer b, CallStatus* s) { return zvtest_fn_func_slice_shared(b, 0, 1000, s); }

// arg is the parameter name expected in the message and text is what follows on its second line.
struct FailCase {
  const char* name;
  EchoFn fn;
  const char* arg;
  ByteList in;
  std::string text;
};

TEST(ValueEncoding, FailedConversionsNameTheArgument) {
  // The numbers in the texts show how values are read. An optional spends one byte on its tag,
  // leaving 2 of the 4 needed. A count of ff ff ff ff is -1 as an i32. Byte strings are read one
  // byte at a time, so five announced and three present ends in "0 < 1", while a string's length
  // is checked at once as "3 < 9". A duration needs 8 + 4 = 12 bytes, and a billion nanoseconds
  // carry one second into a full u64. The bytes e2 82 begin a three-byte character that lacks its
  // last byte.
  const FailCase cases[] = {
      {"u32 from 2 bytes", zvtest_fn_func_echo_optional, "value", {1, 0, 0},
       "not enough bytes remaining in buffer (2 < 4)"},
      {"enum with a byte left over", zvtest_fn_func_echo_level, "level", {0, 0, 0, 1, 9},
       "junk data left in buffer after lifting (count: 1)"},
      {"enum index 0", zvtest_fn_func_echo_level, "level", {0, 0, 0, 0}, "Invalid Level enum value: 0"},
      {"enum index past the last", zvtest_fn_func_echo_level, "level", {0, 0, 0, 4}, "Invalid Level enum value: 4"},
      {"optional tag 2", zvtest_fn_func_echo_optional, "value", {2}, "unexpected tag byte for Option"},
      {"negative count", zvtest_fn_func_echo_bytes, "data", {0xff, 0xff, 0xff, 0xff},
       "out of range integral type conversion attempted"},
      {"short byte string", zvtest_fn_func_echo_bytes, "data", {0, 0, 0, 5, 1, 2, 3},
       "not enough bytes remaining in buffer (0 < 1)"},
      {"short Bytes", slice_all, "data", {0, 0, 0, 5, 1, 2, 3}, "not enough bytes remaining in buffer (0 < 1)"},
      {"Bytes with a byte left over", slice_all, "data", {0, 0, 0, 1, 7, 8}, "junk data left in buffer after lifting (count: 1)"},
      {"duration too short", zvtest_fn_func_echo_duration, "wait", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "not enough bytes remaining in buffer (11 < 12)"},
      {"duration overflow", zvtest_fn_func_echo_duration, "wait",
       Enc().duration(UINT64_MAX, 1'000'000'000).take(), "overflow in Duration::new"},
      {"nested invalid utf-8", zvtest_fn_func_echo_map, "table", Enc().i32(1).str("a\x80").str("v").take(),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"nested cut utf-8", zvtest_fn_func_echo_map, "table", Enc().i32(1).str("ok").str("\xe2\x82").take(),
       "incomplete utf-8 byte sequence from index 0"},
      {"short string", zvtest_fn_func_echo_map, "table", Enc().i32(1).i32(9).raw("abc").take(),
       "not enough bytes remaining in buffer (3 < 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    // Called directly and not through echo, because the raw buffer is needed to see that a failed
    // call returns null data and length 0.
    ValueBuffer r = c.fn(host::to_buffer(std::span<const uint8_t>(c.in)), &st);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.len, 0u);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), std::string("Failed to convert arg '") + c.arg + "':\n" + c.text);
  }
}

TEST(ValueEncoding, TopLevelBool) {
  Status st;
  EXPECT_EQ(zvtest_fn_func_echo_bool(1, &st), 1);
  EXPECT_EQ(zvtest_fn_func_echo_bool(0, &st), 0);
  EXPECT_TRUE(st.untouched());
  // A boolean is passed as a byte that must be 0 or 1. The 0 returned here stands for failure and
  // not for false, so the status has to be checked.
  EXPECT_EQ(zvtest_fn_func_echo_bool(2, &st), 0);
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'flag':\nunexpected byte for Boolean");
}

TEST(ValueEncoding, BytesSlicesLowerOnlyTheirRange) {
  Status st;
  ByteList in = Enc().bytes(host::bytes_of("abcdefgh")).take();
  // The range is a start and a length: 3 bytes from offset 2 are "cde", and the result gets a new
  // length prefix for those three.
  EXPECT_EQ(host::take(zvtest_fn_func_slice_shared(host::to_buffer(std::span<const uint8_t>(in)), 2, 3, &st)),
            Enc().bytes(host::bytes_of("cde")).take());
  // An empty Bytes is four zero bytes on the boundary.
  EXPECT_EQ(host::take(zvtest_fn_func_slice_shared(host::to_buffer(std::span<const uint8_t>(in)), 8, 3, &st)),
            (ByteList{0, 0, 0, 0}));
  EXPECT_TRUE(st.untouched());
}

// A byte string taken only as an argument, and one given only as a result.
TEST(ValueEncoding, ByteStringsEachWay) {
  Status st;
  ByteList in = Enc().bytes(host::bytes_of("abcdefgh")).take();
  // Counts the 8 content bytes and not the 4 of the length prefix.
  EXPECT_EQ(zvtest_fn_func_bytes_length(host::to_buffer(std::span<const uint8_t>(in)), &st), 8u);
  ByteList held = host::take(zvtest_fn_func_held_bytes(300, &st));
  // 300 bytes of content after a 4-byte prefix. The prefix is big-endian: 1 * 256 + 44 = 300.
  ASSERT_EQ(held.size(), 304u);
  EXPECT_EQ(ByteList(held.begin(), held.begin() + 4), (ByteList{0, 0, 1, 44}));
  // The 4 skips the prefix. Indexes 250 and 251 lie on either side of the point where the pattern
  // starts again.
  EXPECT_EQ(held[4 + 250], 250);
  EXPECT_EQ(held[4 + 251], 0);  // each byte is its index mod 251
  EXPECT_TRUE(st.untouched());
}

}  // namespace
