#include "base/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zv::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  size_t clean = 0;  // length of the prefix that needs no escape
  while (clean < s.size() && plain(static_cast<unsigned char>(s[clean]))) ++clean;
  if (clean == s.size()) {
    // The usual case: the quotes and the text in one growth of `out`.
    const size_t at = out.size();
    out.append(s.size() + 2, '"');
    if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = clean; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    assert(!"append_double: non-finite value");
    out.append("null");
    return;
  }
  // Shortest round-trip digits and exponent, then laid out by magnitude.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view t(sci, static_cast<size_t>(r.ptr - sci));
  if (t[0] == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  size_t e = t.find('e');
  // Shortest round-trip output needs at most 17 significant digits, so 20 places are enough.
  char digits[20];
  int length = 0;
  for (char c : t.substr(0, e))
    if (c != '.') digits[length++] = c;
  int exp10 = std::atoi(std::string(t.substr(e + 1)).c_str());
  std::string_view d(digits, static_cast<size_t>(length));

  // 1234.5 has the digits 12345 and exp10 3, so kk is 4 and k is -1: the point goes after the
  // fourth digit.
  int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // For 1e6 the digit is 1, kk is 7 and k is 6, giving "1000000.0".
    out.append(d);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(d.substr(0, static_cast<size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00012 the digits are 12 and kk is -3, so three zeros follow the point.
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    char exp[8];
    auto er = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, er.ptr);
  }
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void Writer::separate() {
  if (after_key_) {
    // The colon already separates this value from its key; clearing the flag lets the next key get
    // its comma.
    after_key_ = false;
  } else if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
  return *this;
}

Writer& Writer::end_object() {
  assert(!after_key_);
  out_.push_back('}');
  // The closed object is itself a value of the outer level, so whatever follows it there needs a
  // comma.
  first_ = false;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  assert(!after_key_);
  separate();
  append_quoted(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::int64(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::uint64(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  append_double(out_, v);
  return *this;
}

}  // namespace zv::json
