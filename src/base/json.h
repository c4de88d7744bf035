// JSON reading: a parsed tree that keeps what typed readers need to apply
// their own rules.
//
// - Objects keep every member in document order, duplicates included, so a
//   reader can refuse a key given twice.
// - Numbers keep their kind (negative integer, non-negative integer, other)
//   and their source text.
// - Nesting is limited (ParseOptions::max_depth); deeper input fails with an
//   error, so neither parsing nor walking or freeing a tree can exhaust the
//   stack.
//
// Input must be one JSON value (RFC 8259) in UTF-8, optionally surrounded by
// white space; comments, trailing commas, invalid UTF-8 and lone surrogate
// escapes are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zv::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// Int: an integer token with a minus sign that fits int64 ("-0" included).
// Uint: an integer token without a sign that fits uint64.
// Double: a token with a fraction or exponent, or an integer too large for
// either of the above.
enum class NumberKind : uint8_t { Int, Uint, Double };

class Number {
 public:
  static Number make_int(int64_t v, std::string text) { return Number(NumberKind::Int, v, 0, double(v), std::move(text)); }
  static Number make_uint(uint64_t v, std::string text) { return Number(NumberKind::Uint, 0, v, double(v), std::move(text)); }
  static Number make_double(double v, std::string text) { return Number(NumberKind::Double, 0, 0, v, std::move(text)); }

  NumberKind kind() const { return kind_; }
  bool is_integer() const { return kind_ != NumberKind::Double; }

  // The integer value when the token is an integer that fits; a token with a
  // fraction or exponent ("1.0", "1e2") is never an integer.
  std::optional<int64_t> to_int64() const;
  std::optional<uint64_t> to_uint64() const;
  // The value as a double (integers converted, correctly rounded).
  double to_double() const { return d_; }

  // A number beyond the double range, kept by a parse with
  // ParseOptions::keep_out_of_range (its value is then infinite).
  bool out_of_range() const;

  // The number exactly as it appeared in the input.
  const std::string& text() const { return text_; }

  friend bool operator==(const Number&, const Number&) = default;

 private:
  Number(NumberKind k, int64_t i, uint64_t u, double d, std::string text)
      : kind_(k), i_(i), u_(u), d_(d), text_(std::move(text)) {}

  NumberKind kind_;
  int64_t i_;
  uint64_t u_;
  double d_;
  std::string text_;
};

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // document order, duplicates kept

  Value() = default;  // null
  explicit Value(bool b);
  explicit Value(Number n);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }

  friend bool operator==(const Value&, const Value&);

 private:
  // Index order matches Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Number n) : v_(std::move(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

struct ParseOptions {
  // Arrays and objects nested deeper than this fail with "recursion limit
  // exceeded". The top-level value counts as depth 1. The tokenizer recurses
  // once per level, so this bounds its stack use: keep it in the hundreds.
  std::size_t max_depth = 128;
  // A number beyond the double range ("1e400") fails the parse with "number
  // out of range" unless this is set; then it is kept, and each reader that
  // takes its value decides (a reader that skips it never looks).
  bool keep_out_of_range = false;
};

struct ParseError {
  std::string message;  // e.g. "syntax error", "trailing characters"
  std::size_t offset;   // byte offset in the input where parsing stopped
  std::size_t line;     // 1-based
  std::size_t column;   // 1-based, in bytes

  // "{message} at line {line} column {column}"
  std::string display() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Texts for readers' errors.
// Reads a decimal floating-point text: an optional sign, then digits with an
// optional point (at least one digit in all) and an optional exponent, or one
// of the words "inf", "infinity" and "nan" in any case. A value beyond the
// double range gives an infinity, one too small gives a zero of its sign.
// nullopt when the text is not of that form (surrounding space included).
std::optional<double> parse_double_text(std::string_view text);

// describe(): "null", "boolean `true`", "integer `5`", "floating point `1.5`"
// (a number as its source text), "string \"abc\"", "array", "object".
std::string describe(const Value& v);
// "invalid type: {describe(v)}, expected {expected}"
std::string invalid_type(const Value& v, std::string_view expected);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);

}  // namespace zv::json
