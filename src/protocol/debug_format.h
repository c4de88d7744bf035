// Pieces of the messages' debug texts: quoted strings, byte lists and numbers.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/debug_string.h"

namespace zv::proto::debug {

// The text in double quotes with its controls escaped (base/debug_string.h).
inline void append_string(std::string& out, std::string_view s) { append_debug_quoted(out, s); }
// "[1, 2, 3]".
void append_bytes(std::string& out, const Bytes& b);
// Shortest round-trip form with at least one fractional digit ("0.0", "-0.0",
// "1.5"); exponent form below 1e-4 and from 1e16 ("1e16", "1.5e-5"); "NaN", "inf".
void append_float(std::string& out, float v);
void append_double(std::string& out, double v);

template <std::integral T>
void append_int(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace zv::proto::debug
