// Protobuf wire primitives used by the generated message code.
//
// Decoding reads from one shared input buffer; `bytes` fields become slices of
// it. Every reader returns false on failure and leaves the reason in
// `Decoder::error`. Nested bodies are bounded by a limit pointer: fields inside
// are read against the whole remaining input and an overrun of the limit is
// found once the field is done ("delimited length exceeded").
//
// Encoding writes backwards from the end of a buffer sized by encoded_len, so a
// nested body is written before its length prefix and no size is computed twice.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "protocol/decode_error.h"

namespace zv::proto::wire {

inline constexpr int kRecursionLimit = 100;

#define ZV_WIRE_INLINE [[gnu::always_inline]] inline

// ---- sizes -------------------------------------------------------------------

constexpr std::size_t varint_len(std::uint64_t v) noexcept {
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}
constexpr std::size_t len_prefixed(std::size_t n) noexcept { return varint_len(n) + n; }

// int32 and enum values go on the wire sign-extended to 64 bits.
constexpr std::uint64_t from_int32(std::int32_t v) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
template <class E>
constexpr std::uint64_t from_enum(E v) noexcept {
  return from_int32(static_cast<std::int32_t>(v));
}

// ---- decoding ------------------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(const Bytes& input)
      : p(input.data()), end(input.data() + input.size()), input_(&input) {}

  const std::uint8_t* p;
  const std::uint8_t* end;
  DecodeError error;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // One- and two-byte varints (field values, lengths of nested bodies) inline.
  [[gnu::always_inline]] bool read_varint(std::uint64_t& out) {
    if (p != end && *p < 0x80) [[likely]] {
      out = *p++;
      return true;
    }
    if (end - p >= 2 && p[1] < 0x80) [[likely]] {
      out = static_cast<std::uint64_t>(p[0] & 0x7F) | static_cast<std::uint64_t>(p[1]) << 7;
      p += 2;
      return true;
    }
    return read_varint_slow(out);
  }

  [[gnu::always_inline]] bool read_key(std::uint32_t& tag, WireType& wt) {
    if (p != end && *p < 0x80) [[likely]] {
      const std::uint8_t k = *p;
      if ((k & 7) < 6 && k >= 8) [[likely]] {
        ++p;
        tag = k >> 3;
        wt = static_cast<WireType>(k & 7);
        return true;
      }
    } else if (end - p >= 2 && p[1] < 0x80 && p[1] != 0 && (*p & 7) < 6) [[likely]] {
      // Two-byte keys: tags 16 to 2047.
      tag = static_cast<std::uint32_t>(*p & 0x7F) >> 3 | static_cast<std::uint32_t>(p[1]) << 4;
      wt = static_cast<WireType>(*p & 7);
      p += 2;
      return true;
    }
    return read_key_slow(tag, wt);
  }

  // True, with the cursor past it, when the next bytes before `limit` are the key K.
  template <std::uint8_t K0>
  ZV_WIRE_INLINE bool next_key_is(const std::uint8_t* limit) {
    // The cursor may be past `limit` after a nested body that overran it.
    if (p < limit && *p == K0) {
      ++p;
      return true;
    }
    return false;
  }
  template <std::uint8_t K0, std::uint8_t K1>
  ZV_WIRE_INLINE bool next_key_is(const std::uint8_t* limit) {
    if (limit - p >= 2 && p[0] == K0 && p[1] == K1) {
      p += 2;
      return true;
    }
    return false;
  }

  // A length prefix that must fit in the remaining input.
  [[gnu::always_inline]] bool read_length(std::size_t& len) {
    std::uint64_t v = 0;
    if (!read_varint(v)) return false;
    if (v > remaining()) return fail(DecodeError::Kind::BufferUnderflow);
    len = static_cast<std::size_t>(v);
    return true;
  }

  [[gnu::always_inline]] bool check(WireType actual, WireType expected) {
    if (actual == expected) [[likely]] return true;
    return fail_wire_type(actual, expected);
  }

  // Opens a nested message body: wire type, recursion budget, then the length.
  [[gnu::always_inline]] bool enter_nested(WireType wt, int budget, const std::uint8_t*& limit) {
    if (!check(wt, WireType::LengthDelimited)) return false;
    if (budget <= 0) return fail(DecodeError::Kind::RecursionLimitReached);
    std::size_t len = 0;
    if (!read_length(len)) return false;
    limit = p + len;
    return true;
  }
  [[gnu::always_inline]] bool leave_nested(const std::uint8_t* limit) {
    if (p == limit) [[likely]] return true;
    return fail(DecodeError::Kind::DelimitedLengthExceeded);
  }

  // Shares the input's storage for `len` bytes at the cursor.
  Bytes slice(std::size_t len) const {
    return input_->slice(static_cast<std::size_t>(p - input_->data()), len);
  }

  // Skips an unknown field (budget checked first).
  bool skip(std::uint32_t tag, WireType wt, int budget);

  [[gnu::cold]] bool fail(DecodeError::Kind kind);
  [[gnu::cold]] bool fail_wire_type(WireType actual, WireType expected);
  // Records the field a failure passed through; always returns false.
  [[gnu::cold]] bool push(const char* message, const char* field);

 private:
  bool read_varint_slow(std::uint64_t& out);
  bool read_key_slow(std::uint32_t& tag, WireType& wt);

  const Bytes* input_;
};

bool utf8_check_from(const std::uint8_t* s, std::size_t n, std::size_t i) noexcept;

// ASCII runs eight bytes at a time inline; the strict check from the first other byte.
ZV_WIRE_INLINE bool utf8_ok(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) return utf8_check_from(s, n, i);
  }
  for (; i < n; ++i) {
    if (s[i] >= 0x80) return utf8_check_from(s, n, i);
  }
  return true;
}

inline bool merge_string(Decoder& d, WireType wt, std::string& out) {
  std::size_t len = 0;
  if (!d.check(wt, WireType::LengthDelimited) || !d.read_length(len)) return false;
  if (!utf8_ok(d.p, len)) return d.fail(DecodeError::Kind::InvalidString);
  out.assign(reinterpret_cast<const char*>(d.p), len);
  d.p += len;
  return true;
}

inline bool merge_bytes(Decoder& d, WireType wt, Bytes& out) {
  std::size_t len = 0;
  if (!d.check(wt, WireType::LengthDelimited) || !d.read_length(len)) return false;
  out = d.slice(len);
  d.p += len;
  return true;
}

ZV_WIRE_INLINE bool merge_raw_varint(Decoder& d, WireType wt, std::uint64_t& v) {
  return d.check(wt, WireType::Varint) && d.read_varint(v);
}

ZV_WIRE_INLINE bool merge_bool(Decoder& d, WireType wt, bool& out) {
  std::uint64_t v = 0;
  if (!merge_raw_varint(d, wt, v)) return false;
  out = v != 0;
  return true;
}

// int32, uint32, int64, uint64 and enumerations: the low bits of the varint.
template <class T>
inline T varint_as(std::uint64_t v) noexcept {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(static_cast<std::uint32_t>(v));
  } else {
    return static_cast<T>(v);
  }
}

template <class T>
ZV_WIRE_INLINE bool merge_varint(Decoder& d, WireType wt, T& out) {
  std::uint64_t v = 0;
  if (!merge_raw_varint(d, wt, v)) return false;
  out = varint_as<T>(v);
  return true;
}

inline bool merge_float(Decoder& d, WireType wt, float& out) {
  if (!d.check(wt, WireType::ThirtyTwoBit)) return false;
  if (d.remaining() < 4) return d.fail(DecodeError::Kind::BufferUnderflow);
  std::uint32_t bits = std::uint32_t(d.p[0]) | std::uint32_t(d.p[1]) << 8 | std::uint32_t(d.p[2]) << 16 |
                       std::uint32_t(d.p[3]) << 24;
  out = std::bit_cast<float>(bits);
  d.p += 4;
  return true;
}

inline bool merge_double(Decoder& d, WireType wt, double& out) {
  if (!d.check(wt, WireType::SixtyFourBit)) return false;
  if (d.remaining() < 8) return d.fail(DecodeError::Kind::BufferUnderflow);
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | d.p[i];
  out = std::bit_cast<double>(bits);
  d.p += 8;
  return true;
}

// A varint at q, before end; false when there is none (nothing is recorded). q
// may start past end (a key read across a nested body's end).
inline bool peek_varint(const std::uint8_t*& q, const std::uint8_t* end, std::uint64_t& out) noexcept {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && q < end; shift += 7) {
    const std::uint8_t b = *q++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}

// Repeated length-delimited fields: before the first record is read (the cursor
// just past its key), reserves room for the run of records with the same key
// that starts there, so a vector filled from one run grows once. The count stops
// at the first other key or malformed record; decoding then reports the fault.
template <class T>
ZV_WIRE_INLINE void reserve_run(const Decoder& d, WireType wt, const std::uint8_t* limit, std::uint64_t key,
                                std::vector<T>& out) {
  if (!out.empty() || wt != WireType::LengthDelimited) return;
  const std::uint8_t* q = d.p;
  std::size_t n = 0;
  for (;;) {
    std::uint64_t len = 0;
    if (!peek_varint(q, limit, len) || len > static_cast<std::size_t>(limit - q)) break;
    q += len;
    ++n;
    std::uint64_t next = 0;
    if (!peek_varint(q, limit, next) || next != key) break;
  }
  if (n > 1) out.reserve(n);
}

// Repeated numeric fields: a packed record, or one unpacked value.
template <class T>
bool merge_packed(Decoder& d, WireType wt, std::vector<T>& out) {
  if (wt == WireType::LengthDelimited) {
    std::size_t len = 0;
    if (!d.read_length(len)) return false;
    const std::uint8_t* limit = d.p + len;
    if (out.empty()) {
      std::size_t count = 0;
      for (const std::uint8_t* q = d.p; q != limit; ++q) count += *q < 0x80;
      out.reserve(count);
    }
    while (d.p < limit) {
      std::uint64_t v = 0;
      if (!d.read_varint(v)) return false;
      out.push_back(varint_as<T>(v));
    }
    return d.leave_nested(limit);
  }
  std::uint64_t v = 0;
  if (!merge_raw_varint(d, wt, v)) return false;
  out.push_back(varint_as<T>(v));
  return true;
}

// One map entry: key field 1, value field 2, other fields skipped; the entry
// replaces any earlier one with the same key.
template <class K, class V, class KeyMerge, class ValueMerge>
bool merge_map_entry(Decoder& d, WireType wt, int budget, std::map<K, V>& map, KeyMerge key_merge,
                     ValueMerge value_merge) {
  const std::uint8_t* limit = nullptr;
  if (!d.enter_nested(wt, budget, limit)) return false;
  K key{};
  V value{};
  while (d.p < limit) {
    std::uint32_t tag = 0;
    WireType ewt = WireType::Varint;
    if (!d.read_key(tag, ewt)) return false;
    if (tag == 1) {
      if (!key_merge(d, ewt, key, budget - 1)) return false;
    } else if (tag == 2) {
      if (!value_merge(d, ewt, value, budget - 1)) return false;
    } else if (!d.skip(tag, ewt, budget - 1)) {
      return false;
    }
  }
  if (!d.leave_nested(limit)) return false;
  // Entries usually arrive in key order (ours are written so): append those at the end.
  if (map.empty() || map.rbegin()->first < key) {
    map.emplace_hint(map.end(), std::move(key), std::move(value));
  } else {
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return true;
}

// ---- encoding ------------------------------------------------------------------

// Copies n bytes without a library call for the short lengths typical of fields.
ZV_WIRE_INLINE void copy_small(std::uint8_t* dst, const void* src_v, std::size_t n) {
  const auto* src = static_cast<const std::uint8_t*>(src_v);
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// Fills [begin, end) from the end towards the start.
class Writer {
 public:
  explicit Writer(std::uint8_t* end) : p(end) {}
  std::uint8_t* p;

  ZV_WIRE_INLINE void byte(std::uint8_t b) { *--p = b; }
  ZV_WIRE_INLINE void varint(std::uint64_t v) {
    if (v < 0x80) [[likely]] {
      *--p = static_cast<std::uint8_t>(v);
      return;
    }
    p -= varint_len(v);
    std::uint8_t* q = p;
    do {
      *q++ = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    } while (v >= 0x80);
    *q = static_cast<std::uint8_t>(v);
  }
  ZV_WIRE_INLINE void raw(const void* data, std::size_t n) {
    p -= n;
    copy_small(p, data, n);
  }
  ZV_WIRE_INLINE void string(const std::string& s) {
    raw(s.data(), s.size());
    varint(s.size());
  }
  ZV_WIRE_INLINE void bytes(const Bytes& b) {
    raw(b.data(), b.size());
    varint(b.size());
  }
  ZV_WIRE_INLINE void float32(float f) {
    const std::uint32_t v = std::bit_cast<std::uint32_t>(f);
    p -= 4;
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  }
  ZV_WIRE_INLINE void float64(double f) {
    std::uint64_t v = std::bit_cast<std::uint64_t>(f);
    p -= 8;
    for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
  }
};

}  // namespace zv::proto::wire
