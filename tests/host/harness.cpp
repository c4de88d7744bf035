/*
 * Writes and reads the value encoding by hand and moves bytes in and out of library buffers. Enc
 * funnels its output through raw_int and raw. Dec reads through uint_n and bytes against one
 * position, and a shortfall both fails the test and clears ok. A buffer made here has one owner,
 * and take or release ends it.
 */
#include "host/harness.h"

#include <cstring>

#include <gtest/gtest.h>

namespace host {

// Emits the most significant byte first: raw_int(0x0102, 2) appends 01, then 02. Bits above the
// width are dropped.
Enc& Enc::raw_int(uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
Enc& Enc::f32(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u32(u);
}
Enc& Enc::f64(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  return u64(u);
}
Enc& Enc::str(std::string_view s) {
  i32(static_cast<int32_t>(s.size()));
  return raw(s);
}
Enc& Enc::bytes(std::span<const uint8_t> b) {
  i32(static_cast<int32_t>(b.size()));
  return raw(b);
}
Enc& Enc::raw(std::span<const uint8_t> b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
Enc& Enc::raw(std::string_view s) {
  b_.insert(b_.end(), s.begin(), s.end());
  return *this;
}

uint64_t Dec::uint_n(int width) {
  if (remaining() < static_cast<size_t>(width)) {
    ADD_FAILURE() << "host decoder ran out of bytes";
    ok_ = false;
    // Jumping to the end makes later fixed-width reads fail too, instead of decoding leftover
    // bytes out of step.
    pos_ = b_.size();
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b_[pos_++];
  return v;
}
float Dec::f32() {
  uint32_t u = u32();
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}
double Dec::f64() {
  uint64_t u = u64();
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}
std::string Dec::str() {
  ByteList b = bytes();
  return std::string(b.begin(), b.end());
}
ByteList Dec::bytes() {
  int32_t n = i32();
  // If the length itself ran out, i32 gave 0 and the result is simply empty. A bad length leaves
  // the position just after its four bytes.
  if (n < 0 || remaining() < static_cast<size_t>(n)) {
    ADD_FAILURE() << "host decoder: bad length " << n;
    ok_ = false;
    return {};
  }
  ByteList out(b_.begin() + static_cast<long>(pos_), b_.begin() + static_cast<long>(pos_) + n);
  pos_ += static_cast<size_t>(n);
  return out;
}

ValueBuffer to_buffer(std::span<const uint8_t> bytes) {
  CallStatus st{0, {0, 0, nullptr}};
  ValueBuffer b = ffi_zorvane_ffi_buffer_from_bytes(
      HostBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, &st);
  EXPECT_EQ(st.code, 0);
  return b;
}
ValueBuffer to_buffer(std::string_view s) {
  return to_buffer(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
ValueBuffer to_buffer(const Enc& e) { return to_buffer(std::span<const uint8_t>(e.data())); }

ValueBuffer bytes_buffer(std::span<const uint8_t> bytes) {
  CallStatus st{0, {0, 0, nullptr}};
  ValueBuffer b = ffi_zorvane_ffi_buffer_alloc(4 + bytes.size(), &st);
  EXPECT_EQ(st.code, 0);
  const auto n = static_cast<uint32_t>(bytes.size());
  // A size of 258 is written as 00 00 01 02.
  for (int i = 0; i < 4; ++i) b.data[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  if (!bytes.empty()) std::memcpy(b.data + 4, bytes.data(), bytes.size());
  return b;
}

ValueBuffer optional_handle(std::optional<uint64_t> handle) {
  Enc e;
  if (handle)
    e.some().u64(*handle);
  else
    e.none();
  return to_buffer(e);
}

ByteList take(ValueBuffer b) {
  // The copy must come first, as the bytes belong to the buffer that release frees.
  ByteList out(b.data, b.data + b.len);
  release(b);
  return out;
}
void release(ValueBuffer b) {
  CallStatus st{0, {0, 0, nullptr}};
  ffi_zorvane_ffi_buffer_free(b, &st);
  EXPECT_EQ(st.code, 0);
}
std::string take_string(ValueBuffer b) {
  ByteList v = take(b);
  return std::string(v.begin(), v.end());
}

std::string Status::message() {
  ByteList b = error_bytes();
  return std::string(b.begin(), b.end());
}
ByteList Status::error_bytes() {
  ValueBuffer b = raw.error;
  // Clearing the field hands the buffer to the local copy, so neither a second call nor the
  // destructor frees it again.
  raw.error = {0, 0, nullptr};
  return take(b);
}
Status::~Status() {
  // Frees an error that nobody took.
  if (raw.error.capacity) take(raw.error);
}

}  // namespace host
