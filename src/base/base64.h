// Base64 (RFC 4648) in three forms: the standard alphabet with "=" padding,
// the URL-safe alphabet with padding, and the URL-safe alphabet without it.
// Decoders are strict: characters outside the alphabet, misplaced or missing
// padding, impossible lengths and non-zero trailing bits are all refused, so
// every accepted text is the one canonical encoding of its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zv {

enum class Base64Kind : uint8_t {
  Standard,     // A-Z a-z 0-9 + /, padded
  UrlSafe,      // A-Z a-z 0-9 - _, padded
  UrlSafeNoPad  // A-Z a-z 0-9 - _, no padding
};

struct Base64Error {
  enum class Kind : uint8_t {
    InvalidByte,        // a byte outside the alphabet (or "=" where none may be)
    InvalidLength,      // a length no encoding can have
    InvalidLastSymbol,  // the last symbol carries non-zero unused bits
    InvalidPadding,     // padding missing, misplaced or of the wrong size
  };
  Kind kind;
  size_t offset = 0;  // InvalidByte, InvalidLastSymbol: index in the text
  uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol: the offending byte

  friend bool operator==(const Base64Error&, const Base64Error&) = default;
  std::string display() const;
};

std::string base64_encode(std::span<const uint8_t> data, Base64Kind kind);
// The same text appended to `out`.
void base64_encode_append(std::string& out, std::span<const uint8_t> data, Base64Kind kind);
inline std::string base64_encode(std::string_view data, Base64Kind kind) {
  return base64_encode(byte_span(data), kind);
}

// Length of the text base64_encode produces for `n` bytes.
size_t base64_encoded_size(size_t n, Base64Kind kind);

Result<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Kind kind);

}  // namespace zv
