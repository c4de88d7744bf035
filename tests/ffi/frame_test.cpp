// The synchronous call frame: outcomes, the failed-lift rule and the ffibuffer variants.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/harness.h"
#include "zorvane_ffi.h"
#include "zvtest.h"

namespace {

using host::ByteList;
using host::Enc;
using host::Status;

// Calls exported functions the way a host does and checks both the return value and the call
// status. A call checks and lifts its buffers, runs the function, and either leaves the status
// alone or writes a code with an error buffer: 1 for a declared error, 2 for any other failure.
// The ffibuffer tests repeat such calls with arguments and results packed into arrays of 8-byte
// elements. Argument buffers are consumed whatever the outcome, while error buffers become the
// caller's to take.
ValueBuffer point(uint32_t x) { return host::to_buffer(Enc().u32(x)); }

TEST(CallFrame, SuccessLeavesTheStatusAsTheHostSetIt) {
  Status st;
  // The scalar and the two encoded points add up to 1 + 2 + 3 = 6, which comes back directly and
  // not in a buffer.
  EXPECT_EQ(zvtest_fn_func_sum(1, point(2), point(3), &st), 6u);
  EXPECT_TRUE(st.untouched());

  // build_version never writes its status, whatever it holds.
  CallStatus odd{42, {0, 0, nullptr}};
  EXPECT_EQ(host::take_string(zorvane_ffi_fn_func_build_version(&odd)), "0.13.4");
  EXPECT_EQ(odd.code, 42);
}

TEST(CallFrame, FirstFailedArgumentStopsTheLift) {
  // q is broken too, but p fails first; every buffer is still consumed.
  Status st;
  // Five bytes where a point reads four, so one is left over.
  ValueBuffer p = host::to_buffer(Enc().u32(2).u8(0));
  // One byte where four are needed. If q were lifted first, the message would name it and complain
  // of missing bytes.
  ValueBuffer q = host::to_buffer(Enc().u8(1));
  EXPECT_EQ(zvtest_fn_func_sum(1, p, q, &st), 0u);
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'p':\njunk data left in buffer after lifting (count: 1)");
}

TEST(CallFrame, BrokenArgumentBufferIsAPreconditionFailure) {
  Status st;
  EXPECT_EQ(zvtest_fn_func_sum(1, ValueBuffer{4, 0, nullptr}, point(1), &st), 0u);
  EXPECT_EQ(st.code(), 2);
  // There is no "Failed to convert arg" line in front, because the buffer itself is refused before
  // any conversion starts.
  EXPECT_EQ(st.message(), "null buffer with non-zero capacity");
}

// One way for the fixture to fail: the selector passed in, with the code and error bytes expected
// back.
struct OutcomeCase {
  uint8_t how;
  int code;
  ByteList error;  // the status buffer
};

TEST(CallFrame, DeclaredErrorsAndFailures) {
  // Declared errors are an i32 case index followed by the fields of that case, a string in the
  // first and a u16 in the second. Code 2 carries bare text, and selector 4 shows the text used
  // when the failure has no message of its own.
  const OutcomeCase cases[] = {
      {1, 1, Enc().i32(1).str("bad input").take()},
      {2, 1, Enc().i32(2).u16(503).take()},
      {3, 2, host::bytes_of("boom")},
      {4, 2, host::bytes_of("Unknown panic!")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.how));
    Status st;
    ValueBuffer r = zvtest_fn_func_fail_with(c.how, &st);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.capacity, 0u);
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.error_bytes(), c.error);
  }
  Status ok;
  EXPECT_EQ(host::take_string(zvtest_fn_func_fail_with(0, &ok)), "fine");
  EXPECT_TRUE(ok.untouched());
}

TEST(CallFrame, FlatErrorCarriesIndexAndDisplayText) {
  Status st;
  zvtest_fn_func_fail_flat(2, &st);
  EXPECT_EQ(st.code(), 1);
  // A flat error sends its index and its display text, in place of the separate fields seen in the
  // cases above.
  EXPECT_EQ(st.error_bytes(), Enc().i32(2).str("second went wrong").take());
}

TEST(CallFrame, ConversionThatProducesTheDeclaredError) {
  // With FixtureError declared, the conversion's own error is code 1...
  Status st;
  // An empty string is well formed as text but refused by the strict type, so the failure comes
  // from the conversion and not from decoding.
  EXPECT_EQ(zvtest_fn_func_strict_length(host::to_buffer(std::string_view("")), &st), 0u);
  EXPECT_EQ(st.code(), 1);
  EXPECT_EQ(st.error_bytes(), Enc().i32(1).str("empty").take());
  // ...and without a declared error it is the failed-conversion message.
  Status st2;
  EXPECT_EQ(zvtest_fn_func_strict_length_unchecked(host::to_buffer(std::string_view("")), &st2), 0u);
  EXPECT_EQ(st2.code(), 2);
  EXPECT_EQ(st2.message(), "Failed to convert arg 'value':\nempty strict value");
  Status st3;
  EXPECT_EQ(zvtest_fn_func_strict_length(host::to_buffer(std::string_view("four")), &st3), 4u);
  EXPECT_TRUE(st3.untouched());
}

// ffibuffer variants: 8-byte elements in, return value then status out.
TEST(FfiBuffer, BuildVersionLayout) {
  // Three elements for the returned buffer (capacity, length, data) and four for the status (code,
  // then the three of its error buffer).
  uint64_t results[7];
  // A known filler makes it visible which bytes the call wrote and which it left alone.
  std::memset(results, 0xAA, sizeof results);
  ffibuffer_zorvane_ffi_fn_func_build_version(nullptr, results);
  ValueBuffer v{results[0], results[1], reinterpret_cast<uint8_t*>(results[2])};
  EXPECT_EQ(host::take_string(v), "0.13.4");
  uint8_t code_elem[8];
  std::memcpy(code_elem, &results[3], 8);
  EXPECT_EQ(code_elem[0], 0);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(code_elem[i], 0xAA) << "byte " << i << " of the code element";
  // The error buffer is written in full even on success, as an empty one.
  EXPECT_EQ(results[4], 0u);
  EXPECT_EQ(results[5], 0u);
  EXPECT_EQ(results[6], 0u);
}

TEST(FfiBuffer, FailedLiftWritesTheStatusElements) {
  ValueBuffer p = host::to_buffer(Enc().u32(2).u8(0));
  ValueBuffer q = point(1);
  // Element 0 is the scalar, then come three elements per buffer in the order capacity, length,
  // data.
  uint64_t args[7] = {5, p.capacity, p.len, reinterpret_cast<uint64_t>(p.data),
                      q.capacity, q.len, reinterpret_cast<uint64_t>(q.data)};
  // A u32 result takes one element, so the status begins at index 1 and its error buffer at index
  // 2.
  uint64_t results[5];
  std::memset(results, 0xAA, sizeof results);
  ffibuffer_zvtest_fn_func_sum(args, results);
  EXPECT_EQ(results[0], 0u);
  // Masked because the code fills just one byte of its element; the other seven still hold the
  // filler.
  EXPECT_EQ(static_cast<uint8_t>(results[1] & 0xff), 2);
  ValueBuffer msg{results[2], results[3], reinterpret_cast<uint8_t*>(results[4])};
  EXPECT_EQ(host::take_string(msg), "Failed to convert arg 'p':\njunk data left in buffer after lifting (count: 1)");

  // A successful call through the variant.
  uint64_t args2[7] = {5};
  ValueBuffer a = point(6), b = point(7);
  args2[1] = a.capacity, args2[2] = a.len, args2[3] = reinterpret_cast<uint64_t>(a.data);
  args2[4] = b.capacity, args2[5] = b.len, args2[6] = reinterpret_cast<uint64_t>(b.data);
  ffibuffer_zvtest_fn_func_sum(args2, results);
  // 5 + 6 + 7 = 18. The results array is reused, so the code below must have been rewritten from 2
  // to 0.
  EXPECT_EQ(results[0], 18u);
  EXPECT_EQ(static_cast<uint8_t>(results[1] & 0xff), 0);
}

TEST(FfiBuffer, ScalarArgumentsUseTheirOwnWidth) {
  // Only the first byte of the element carries a u8; the rest is ignored.
  uint64_t args[1] = {0xFFFFFFFFFFFFFF00ull | 1u};
  uint64_t results[7];
  ffibuffer_zvtest_fn_func_fail_with(args, results);
  // The element's low byte is 1, which selects the "bad input" error. The returned buffer fills
  // elements 0 to 2, so the status code is at index 3.
  EXPECT_EQ(static_cast<uint8_t>(results[3] & 0xff), 1);
  ValueBuffer err{results[4], results[5], reinterpret_cast<uint8_t*>(results[6])};
  EXPECT_EQ(host::take(err), Enc().i32(1).str("bad input").take());
}

}  // namespace
