// Bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zv::signaling {

// Each maximal invalid prefix of a sequence becomes one U+FFFD, and so does an
// incomplete sequence at the end.
std::string utf8_lossy(std::span<const uint8_t> bytes);
inline std::string utf8_lossy(std::string_view s) {
  return utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace zv::signaling
