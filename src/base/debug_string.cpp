/*
 * Builds the quoted form by appending to the caller's string, taking one character at a time.
 * Multi-byte UTF-8 characters are copied through whole, apart from the C1 controls, and ASCII
 * bytes go through the switch.
 */
#include "base/debug_string.h"

#include <charconv>
#include <cstdint>

namespace zv {
namespace {

void append_hex_escape(std::string& out, uint32_t cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      // A multi-byte character: of these only the C1 controls (U+0080..U+009F) are escaped.
      size_t w = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      // A sequence cut off by the end of the text is shortened to the bytes left, which keeps the
      // reads in range.
      if (w > s.size() - i) w = s.size() - i;
      if (b == 0xC2 && w == 2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));
      } else {
        out.append(s, i, w);
      }
      i += w;
      continue;
    }
    switch (b) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          append_hex_escape(out, b);
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace zv
