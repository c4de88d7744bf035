// The host side of the C interface, as a host SDK would see it: an encoder and
// decoder of the value encoding written independently of the library's, and
// helpers to call exports and read their CallStatus. Every boundary test uses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_ffi.h"

namespace host {

using ByteList = std::vector<uint8_t>;

// Builds nested encodings: big-endian fixed-width integers, i32 lengths.
class Enc {
 public:
  Enc& u8(uint8_t v) { return raw_int(v, 1); }
  Enc& i8(int8_t v) { return raw_int(static_cast<uint8_t>(v), 1); }
  Enc& u16(uint16_t v) { return raw_int(v, 2); }
  Enc& i16(int16_t v) { return raw_int(static_cast<uint16_t>(v), 2); }
  Enc& u32(uint32_t v) { return raw_int(v, 4); }
  Enc& i32(int32_t v) { return raw_int(static_cast<uint32_t>(v), 4); }
  Enc& u64(uint64_t v) { return raw_int(v, 8); }
  Enc& i64(int64_t v) { return raw_int(static_cast<uint64_t>(v), 8); }
  Enc& f32(float v);
  Enc& f64(double v);
  Enc& boolean(bool v) { return u8(v ? 1 : 0); }
  Enc& str(std::string_view s);                 // i32 length + bytes
  Enc& bytes(std::span<const uint8_t> b);      // i32 count + bytes
  Enc& raw(std::span<const uint8_t> b);
  Enc& raw(std::string_view s);
  Enc& none() { return u8(0); }
  Enc& some() { return u8(1); }
  Enc& duration(uint64_t secs, uint32_t nanos) { return u64(secs).u32(nanos); }
  const ByteList& data() const { return b_; }
  ByteList take() { return std::move(b_); }

 private:
  Enc& raw_int(uint64_t v, int width);
  ByteList b_;
};

// Reads nested encodings; any shortfall fails the current test.
class Dec {
 public:
  explicit Dec(ByteList b) : b_(std::move(b)) {}
  uint8_t u8() { return static_cast<uint8_t>(uint_n(1)); }
  int8_t i8() { return static_cast<int8_t>(uint_n(1)); }
  uint16_t u16() { return static_cast<uint16_t>(uint_n(2)); }
  int16_t i16() { return static_cast<int16_t>(uint_n(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint_n(4)); }
  int32_t i32() { return static_cast<int32_t>(uint_n(4)); }
  uint64_t u64() { return uint_n(8); }
  int64_t i64() { return static_cast<int64_t>(uint_n(8)); }
  float f32();
  double f64();
  bool boolean() { return u8() != 0; }
  std::string str();
  ByteList bytes();
  size_t remaining() const { return b_.size() - pos_; }
  bool ok() const { return ok_; }

 private:
  uint64_t uint_n(int width);
  ByteList b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Buffers through the library's own buffer exports (namespace zorvane_ffi).
ValueBuffer to_buffer(std::span<const uint8_t> bytes);
ValueBuffer to_buffer(std::string_view s);
ValueBuffer to_buffer(const Enc& e);
// A bytes value (its length, then the bytes) written once into a library buffer.
ValueBuffer bytes_buffer(std::span<const uint8_t> bytes);
// The big-endian u32 at `p` (a length or count read in place).
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// An optional handle (a provider given or not) as an argument buffer.
ValueBuffer optional_handle(std::optional<uint64_t> handle);
ByteList take(ValueBuffer b);  // copies the bytes out and frees the buffer
void release(ValueBuffer b);
std::string take_string(ValueBuffer b);

// A CallStatus as the host prepares it: code 0 and an empty buffer.
struct Status {
  CallStatus raw{0, {0, 0, nullptr}};
  CallStatus* operator&() { return &raw; }
  int code() const { return raw.code; }
  bool untouched() const { return raw.code == 0 && raw.error.data == nullptr && raw.error.len == 0 && raw.error.capacity == 0; }
  // Takes the error buffer: the message of code 2, the lowered error of code 1.
  std::string message();
  ByteList error_bytes();
  ~Status();
};

inline ByteList bytes_of(std::string_view s) { return ByteList(s.begin(), s.end()); }

}  // namespace host
