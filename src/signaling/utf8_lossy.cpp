/*
 * Copies valid UTF-8 runs and puts one U+FFFD in place of each invalid sequence, so the bytes 61
 * FF 62 become "a", U+FFFD, "b".
 */
#include "signaling/utf8_lossy.h"

#include "base/utf8.h"

namespace zv::signaling {

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto err = utf8_check(bytes);
    const size_t good = err ? err->valid_up_to : bytes.size();
    out.append(reinterpret_cast<const char*>(bytes.data()), good);
    if (!err) break;
    out += "\xEF\xBF\xBD";
    // Length 0 consumes the whole remainder, which ends the loop.
    const size_t bad = err->error_len == 0 ? bytes.size() - good : err->error_len;
    bytes = bytes.subspan(good + bad);
  }
  return out;
}

}  // namespace zv::signaling
