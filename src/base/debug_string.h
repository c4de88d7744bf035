// The quoted form of a text in debug output and log lines: double quotes, with
// quotes, backslashes and control characters escaped ("\0", "\t", "\r", "\n",
// other C0 and C1 controls and DEL as "\u{1b}", "\u{85}", "\u{7f}").
#pragma once

#include <string>
#include <string_view>

namespace zv {

void append_debug_quoted(std::string& out, std::string_view s);

inline std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quoted(out, s);
  return out;
}

}  // namespace zv
