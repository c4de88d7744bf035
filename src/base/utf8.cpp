/*
 * Decodes, checks, repairs and encodes UTF-8. Validation and both lossy forms rest on
 * utf8_decode_one, so they agree on what counts as one bad sequence and on how many bytes it
 * takes. Their loops advance by the length that decoder reports, which is at least 1, so malformed
 * input cannot stall them.
 */
#include "base/utf8.h"

#include <fmt/format.h>

namespace zv {

Utf8Char utf8_decode_one(std::span<const uint8_t> s) {
  const uint8_t b = s[0];
  if (b < 0x80) return {b, 1, true, false};
  size_t width;
  char32_t cp;
  // Narrowing the second byte alone is enough to rule out over-long forms, surrogates and values
  // above U+10FFFF: after E0 it must be at least A0, since E0 80 to E0 9F would encode something
  // below U+0800.
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false, false};
  }
  // The first continuation byte that is missing or bad ends the subpart.
  for (size_t k = 1; k < width; ++k) {
    if (k >= s.size()) return {0, k, false, true};
    const uint8_t c = s[k];
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The length leaves out the byte that failed. E2 82 41 gives length 2, and the 41 is then
    // decoded again as a character of its own.
    if (!ok) return {0, k, false, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, width, true, false};
}

std::optional<Utf8Error> utf8_check(std::span<const uint8_t> s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = utf8_decode_one(s.subspan(i));
    if (!c.valid) return Utf8Error{i, c.incomplete ? 0 : c.length};
    i += c.length;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.error_len, e.valid_up_to);
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto err = utf8_check(bytes);
    const size_t good = err ? err->valid_up_to : bytes.size();
    out.append(reinterpret_cast<const char*>(bytes.data()), good);
    if (!err) break;
    out += "\xEF\xBF\xBD";
    // error_len is 0 for an incomplete tail, so the number of bytes to skip comes from the decoder
    // instead, which reports at least 1.
    bytes = bytes.subspan(good + utf8_decode_one(bytes.subspan(good)).length);
  }
  return out;
}

std::u32string utf8_decode_lossy(std::string_view text) {
  const auto s = byte_span(text);
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode_one(s.subspan(i));
    out += c.valid ? c.code_point : char32_t(0xFFFD);
    i += c.length;
  }
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace zv
