// Strict UTF-8 validation: over-long forms, surrogates and code points above
// U+10FFFF are rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv {

struct Utf8Error {
  size_t valid_up_to;  // index of the first byte of the bad sequence
  // Length of the invalid sequence; 0 when the input ends inside a character.
  size_t error_len;
};

std::optional<Utf8Error> utf8_check(std::span<const uint8_t> bytes);
inline std::optional<Utf8Error> utf8_check(std::string_view s) {
  return utf8_check(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline bool utf8_valid(std::string_view s) { return !utf8_check(s); }

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string utf8_error_text(const Utf8Error& e);

}  // namespace zv
