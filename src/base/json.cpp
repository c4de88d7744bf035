/*
 * Turns JSON text into a Value tree and words the errors that readers report. parse() runs the
 * tokenizer, whose events drive a TreeBuilder: a begin event pushes a frame, and an end event pops
 * it and files the finished container in the frame below, or as the root when none is left.
 * Strings, keys and numbers gather in one shared buffer until their last piece arrives, so each is
 * taken out before the next starts. Numbers are converted from their source text, and a failed
 * parse is reported with its offset, line and column.
 */
#include "base/json.h"
#include "base/json_sax.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"

// Boost.JSON is used header-only, as its documentation describes: this is the
// one translation unit that includes its single source, next to the tokenizer
// that the reader drives.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace zv::json {

namespace bj = boost::json;

std::optional<int64_t> Number::to_int64() const {
  switch (kind_) {
    case NumberKind::Int: return i_;
    case NumberKind::Uint:
      // 9223372036854775807 converts; 9223372036854775808 gives nullopt instead of wrapping to a
      // negative value.
      if (u_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u_);
      return std::nullopt;
    case NumberKind::Double: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> Number::to_uint64() const {
  switch (kind_) {
    case NumberKind::Uint: return u_;
    case NumberKind::Int:
      if (i_ >= 0) return static_cast<uint64_t>(i_);  // "-0"
      return std::nullopt;
    case NumberKind::Double: return std::nullopt;
  }
  return std::nullopt;
}

// Only a Double can be infinite: the other kinds derive d_ from a 64-bit integer, far inside the
// double range.
bool Number::out_of_range() const { return kind_ == NumberKind::Double && std::isinf(d_); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a well-formed unsigned decimal text that from_chars found out of range:
// true when it is too large (rather than too small) for a double.
bool decimal_overflows(std::string_view t) {
  // Position of the first non-zero mantissa digit relative to the point:
  // the value is about 10^(magnitude - 1 + exponent).
  int64_t magnitude = 0;
  bool found = false;
  int64_t int_digits = 0;
  size_t i = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    // Leading zeros do not count: "0012.5" starts at the 1 and ends with magnitude 2.
    if (!found && t[i] != '0') {
      found = true;
      magnitude = 0;
    }
    if (found) ++magnitude;
    ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    int64_t pos = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      ++pos;
      if (!found && t[i] != '0') {
        found = true;
        // In "0.001" the 1 stands at pos 3, so magnitude becomes -2 and the value is about 10^-3.
        magnitude = 1 - pos;
      }
    }
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && is_digit(t[i]); ++i) {
      // The cap of 2^40 keeps a very long exponent from overflowing int64: the largest
      // intermediate result is 2^40 * 10 + 9.
      exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);
    }
    if (neg) exponent = -exponent;
  }
  if (!found) return false;  // all digits zero
  // The value is known to be either huge or tiny, so the sign of the sum decides: "1e400" gives 1
  // + 400, "1e-400" gives 1 - 400.
  return magnitude + exponent > 0;
}

}  // namespace

std::optional<double> parse_double_text(std::string_view text) {
  bool neg = false;
  std::string_view t = text;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  double sign = neg ? -1.0 : 1.0;
  if (equals_ignore_ascii_case(t, "inf") || equals_ignore_ascii_case(t, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // A NaN gets its sign through copysign, because multiplying by -1.0 is not sure to set it.
  if (equals_ignore_ascii_case(t, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0, mantissa_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  }
  // Refuses "", "." and "e5", while "1." and ".5" pass.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;

  double d = 0;
  // from_chars accepts no leading plus, so it gets the text without its sign. Multiplying by the
  // sign at the end also keeps "-0" as -0.0.
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves d unmodified and does not tell the direction, so that is
    // worked out from the digits.
    d = decimal_overflows(t) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return sign * d;
}

namespace {

constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

ParseError make_error(std::string_view text, std::string message, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return ParseError{std::move(message), offset, line, column};
}

}  // namespace

namespace sax {

// The spelling picks the kind: "5" is Uint, "-5" and "-0" are Int, "5.0" is Double. An integer
// that does not fit its 64-bit type, such as 18446744073709551616, falls through to the double
// conversion and keeps its full text.
std::optional<Number> number_from_text(std::string text, bool keep_out_of_range) {
  const char* b = text.data();
  const char* e = b + text.size();
  bool integer = text.find_first_of(".eE") == std::string::npos;
  if (integer && text[0] == '-') {
    int64_t v;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return Number::make_int(v, std::move(text));
  } else if (integer) {
    uint64_t v;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return Number::make_uint(v, std::move(text));
  }
  std::optional<double> d = parse_double_text(text);
  if (!d || (std::isinf(*d) && !keep_out_of_range)) return std::nullopt;
  return Number::make_double(*d, std::move(text));
}

// The handler's own text comes first, because ec then holds just the generic code that made the
// tokenizer stop.
ParseError parse_error(std::string_view text, const bj::error_code& ec, const char* own_error, size_t offset) {
  std::string message;
  if (own_error)
    message = own_error;
  else if (ec == bj::error::too_deep)
    message = kRecursionLimit;
  else if (ec == bj::error::incomplete)
    message = "unexpected end of input";
  else
    message = ec.message();
  return make_error(text, std::move(message), offset);
}

ParseError trailing_characters(std::string_view text, size_t offset) {
  return make_error(text, "trailing characters", offset);
}

// Files a finished value: as the root when no container is open, else in the innermost frame. In
// an object it is paired with the key that on_key() stored there, so the key event has to come
// first.
void TreeBuilder::add(Value v) {
  if (stack_.empty()) {
    root_.emplace(std::move(v));
    return;
  }
  Frame& f = stack_.back();
  if (f.object)
    f.members.push_back(Member{std::move(f.key), std::move(v)});
  else
    f.items.push_back(std::move(v));
}

std::string TreeBuilder::take_buf() {
  std::string s = std::move(buf_);
  // A moved-from string has unspecified content, and the next token appends to buf_, so it must be
  // emptied explicitly.
  buf_.clear();
  return s;
}

bool TreeBuilder::on_array_begin(bj::error_code&) {
  stack_.push_back(Frame{false, {}, {}, {}});
  return true;
}
bool TreeBuilder::on_array_end(std::size_t, bj::error_code&) {
  Value v(std::move(stack_.back().items));
  // The frame has to go before add() runs; otherwise the array would be added to its own frame
  // instead of its parent's.
  stack_.pop_back();
  add(std::move(v));
  return true;
}
bool TreeBuilder::on_object_begin(bj::error_code&) {
  stack_.push_back(Frame{true, {}, {}, {}});
  return true;
}
bool TreeBuilder::on_object_end(std::size_t, bj::error_code&) {
  Value v(std::move(stack_.back().members));
  // As for arrays, popping first makes the parent the innermost frame, whose stored key now names
  // this object.
  stack_.pop_back();
  add(std::move(v));
  return true;
}
bool TreeBuilder::on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
  buf_.append(s.data(), s.size());
  return true;
}
bool TreeBuilder::on_string(bj::string_view s, std::size_t, bj::error_code&) {
  // s is only the last piece; earlier ones came through on_string_part() and already wait in buf_.
  buf_.append(s.data(), s.size());
  add(Value(take_buf()));
  return true;
}
bool TreeBuilder::on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
  buf_.append(s.data(), s.size());
  return true;
}
bool TreeBuilder::on_key(bj::string_view s, std::size_t, bj::error_code&) {
  buf_.append(s.data(), s.size());
  // The key moves to the frame because the member's value may need buf_ itself, and nested objects
  // each need a key of their own.
  stack_.back().key = take_buf();
  return true;
}
bool TreeBuilder::on_number_part(bj::string_view s, bj::error_code&) {
  buf_.append(s.data(), s.size());
  return true;
}
// The integer and double events all end here with the last piece of the token; the whole token is
// then converted in one go, since a piece alone would give a wrong value.
bool TreeBuilder::number(bj::string_view s, bj::error_code& ec) {
  buf_.append(s.data(), s.size());
  std::optional<Number> n = number_from_text(take_buf(), keep_out_of_range_);
  if (!n) {
    // ec stops the tokenizer, while own_error carries the text that parse_error() will show.
    own_error = kNumberOutOfRange;
    ec = bj::error::exception;
    return false;
  }
  add(Value(std::move(*n)));
  return true;
}
bool TreeBuilder::on_bool(bool b, bj::error_code&) {
  add(Value(b));
  return true;
}
bool TreeBuilder::on_null(bj::error_code&) {
  add(Value());
  return true;
}

}  // namespace sax

Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  std::optional<Value> root;
  // The callback runs after a failure too, hence the done() check: with an array still open there
  // is no finished value to take. For "[] x" root is filled, but the trailing characters error is
  // returned instead.
  auto error = sax::run<sax::TreeBuilder>(
      text, options, [&root](sax::TreeBuilder& b) { if (b.done()) root.emplace(b.take()); },
      options.keep_out_of_range);
  if (error) return Err<ParseError>{std::move(*error)};
  // Without an error one whole value was read, so root is set here.
  return std::move(*root);
}

std::string ParseError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      const Number& n = *v.if_number();
      // Follows the kind, not the value: "1.0" is described as floating point, and so is an
      // integer too large for 64 bits.
      if (n.is_integer()) return fmt::format("integer `{}`", n.text());
      return fmt::format("floating point `{}`", n.text());
    }
    case Kind::String: return fmt::format("string \"{}\"", *v.if_string());
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return {};
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace zv::json
