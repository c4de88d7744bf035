// Helpers shared by the data-track tests: hex byte strings and a log sink that
// records every entry of the process.
#pragma once

#include <cctype>
#include <mutex>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "base/log_capture.h"

namespace zv::test {

using namespace ::zv::datatrack;

// "18 00 12 34" -> bytes; spaces and '|' are separators.
inline std::vector<uint8_t> unhex_vec(std::string_view s) {
  std::vector<uint8_t> out;
  // The high digit waiting for its partner, or -1 when none is. Separators leave it alone, so they
  // may even split a byte.
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == '|') continue;
    // 'F' becomes 5 + 10 = 15. 'g' gives 16 and ':' a negative number, so the range check refuses
    // both.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      // "1" then "8" gives 1 << 4 | 8 = 0x18.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit left without a partner is an error, not a short byte.
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}
inline Bytes unhex(std::string_view s) { return Bytes::from_vector(unhex_vec(s)); }

inline std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High digit first, so 0x0a becomes "0a" and every byte takes two characters.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}
inline std::string hex(const Bytes& b) { return hex(b.span()); }

}  // namespace zv::test
