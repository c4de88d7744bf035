#include "base/utf8.h"

#include <fmt/format.h>

namespace zv {

std::optional<Utf8Error> utf8_check(std::span<const uint8_t> s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    // Count the continuation bytes that are valid; the first bad one ends the sequence.
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      const uint8_t c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.error_len, e.valid_up_to);
}

}  // namespace zv
