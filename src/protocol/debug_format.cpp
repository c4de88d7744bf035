/*
 * Appends floating-point numbers and byte lists to a caller's debug string. Both float widths go
 * through one template, which takes the shortest digits and the exponent from std::to_chars and
 * then places the decimal point itself, so the layout does not depend on the library's choice of
 * notation.
 */
#include "protocol/debug_format.h"

#include <cmath>
#include <cstdlib>

namespace zv::proto::debug {

namespace {

template <class F>
void append_floating(std::string& out, F v, F small, F large) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // The sign goes out first, so the rest works on the magnitude. signbit also catches negative
  // zero, which gives "-0.0".
  if (std::signbit(v)) out += '-';
  const F a = std::fabs(v);
  if (std::isinf(a)) {
    out += "inf";
    return;
  }
  if (a == 0) {
    out += "0.0";
    return;
  }
  // Shortest digits and exponent from the scientific form "d.ddde±xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (a < small || a >= large) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  // For 0.00123 the digits are "123" and point is -2, giving "0.00123"; for 1500 they are "15" and
  // 4, giving "1500.0".
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

}  // namespace

void append_bytes(std::string& out, const Bytes& b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    append_int(out, static_cast<unsigned>(b[i]));
  }
  out += ']';
}

// Converting as float keeps the digits short: 0.1f prints as "0.1".
void append_float(std::string& out, float v) { append_floating<float>(out, v, 1e-4f, 1e16f); }
void append_double(std::string& out, double v) { append_floating<double>(out, v, 1e-4, 1e16); }

}  // namespace zv::proto::debug
