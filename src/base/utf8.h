// UTF-8: one strict decoder (over-long forms, surrogates and code points above
// U+10FFFF are invalid) and what is built on it: validation, lossy decoding
// with U+FFFD for each maximal invalid subpart, and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zv {

// The character at the start of a non-empty input.
struct Utf8Char {
  char32_t code_point = 0;  // valid only
  // Bytes taken: the character's width, or the maximal invalid subpart (at least 1).
  size_t length = 0;
  bool valid = false;
  bool incomplete = false;  // invalid because the input ends inside the character
};
Utf8Char utf8_decode_one(std::span<const uint8_t> bytes);

struct Utf8Error {
  size_t valid_up_to;  // index of the first byte of the bad sequence
  // Length of the invalid sequence; 0 when the input ends inside a character.
  size_t error_len;
};

std::optional<Utf8Error> utf8_check(std::span<const uint8_t> bytes);
inline std::optional<Utf8Error> utf8_check(std::string_view s) { return utf8_check(byte_span(s)); }
inline bool utf8_valid(std::string_view s) { return !utf8_check(s); }

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string utf8_error_text(const Utf8Error& e);

// Each maximal invalid subpart becomes one U+FFFD, and so does an incomplete
// sequence at the end.
std::string utf8_lossy(std::span<const uint8_t> bytes);
inline std::string utf8_lossy(std::string_view s) { return utf8_lossy(byte_span(s)); }
// The same as code points.
std::u32string utf8_decode_lossy(std::string_view s);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t c);

}  // namespace zv
