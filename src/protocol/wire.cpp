/*
 * Holds the less frequent paths of wire decoding: varints and keys the inline readers do not
 * settle, skipping of unknown fields, and error recording. Failing Decoder functions set the error
 * and return false, so callers can return their result directly; push then adds the enclosing
 * field to that same error.
 */
#include "protocol/wire.h"

#include "base/utf8.h"

namespace zv::proto::wire {

bool Decoder::read_varint_slow(std::uint64_t& out) {
  std::uint64_t v = 0;
  if (end - p >= 10) {
    // No end check per byte when a varint of any length fits.
    const std::uint8_t* q = p;
    for (int i = 0; i < 10; ++i) {
      const std::uint8_t b = q[i];
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // Nine bytes supply 63 bits, so the tenth may add only bit 63; anything above 1 would not
        // fit.
        if (i == 9 && b > 1) return fail(DecodeError::Kind::InvalidVarint);
        p = q + i + 1;
        out = v;
        return true;
      }
    }
    return fail(DecodeError::Kind::InvalidVarint);
  }
  for (int i = 0; i < 10; ++i) {
    // Input that ends inside a varint counts as an invalid varint, not as a buffer underflow.
    if (p == end) return fail(DecodeError::Kind::InvalidVarint);
    const std::uint8_t b = *p++;
    if (i == 9 && b > 1) return fail(DecodeError::Kind::InvalidVarint);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return fail(DecodeError::Kind::InvalidVarint);
}

bool Decoder::read_key_slow(std::uint32_t& tag, WireType& wt) {
  std::uint64_t key = 0;
  if (!read_varint(key)) return false;
  if (key > 0xFFFFFFFFu) {
    error = DecodeError::invalid_key(key);
    return false;
  }
  // The low three bits are the wire type and the rest is the tag: key 26 is tag 3, type 2. The
  // type is tested first, so key 6 reports a bad wire type although its tag is 0.
  const std::uint64_t t = key & 7;
  if (t > 5) {
    error = DecodeError::invalid_wire_type(t);
    return false;
  }
  if ((key >> 3) == 0) return fail(DecodeError::Kind::InvalidTag);
  tag = static_cast<std::uint32_t>(key >> 3);
  wt = static_cast<WireType>(t);
  return true;
}

bool Decoder::skip(std::uint32_t tag, WireType wt, int budget) {
  if (budget <= 0) return fail(DecodeError::Kind::RecursionLimitReached);
  std::uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t v;
      return read_varint(v);
    }
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited:
      if (!read_varint(len)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner_tag = 0;
        WireType inner = WireType::Varint;
        if (!read_key(inner_tag, inner)) return false;
        if (inner == WireType::EndGroup) {
          if (inner_tag != tag) return fail(DecodeError::Kind::UnexpectedEndGroupTag);
          return true;
        }
        // Each field inside a group costs one level, even a scalar, so a budget of 1 gets past an
        // empty group only.
        if (!skip(inner_tag, inner, budget - 1)) return false;
      }
    case WireType::EndGroup: return fail(DecodeError::Kind::UnexpectedEndGroupTag);
  }
  // Compared before the cursor moves, so p cannot pass the end.
  if (len > remaining()) return fail(DecodeError::Kind::BufferUnderflow);
  p += len;
  return true;
}

bool Decoder::fail(DecodeError::Kind kind) {
  error = DecodeError(kind);
  return false;
}

bool Decoder::fail_wire_type(WireType actual, WireType expected) {
  error = DecodeError::unexpected_wire_type(actual, expected);
  return false;
}

bool Decoder::push(const char* message, const char* field) {
  // The frame stores views of both strings, so they must outlive the error.
  error.push(message, field);
  return false;
}

bool utf8_check_from(const std::uint8_t* s, std::size_t n, std::size_t i) noexcept {
  // Bytes before i are known to be ASCII, so i is a character boundary.
  return !utf8_check(std::span<const std::uint8_t>(s + i, n - i));
}

}  // namespace zv::proto::wire
