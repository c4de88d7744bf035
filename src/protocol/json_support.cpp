/*
 * Reads parsed JSON values into the C++ types of message fields and builds the error texts of the
 * mapping. Each reader first checks the kind of the value, then either stores the result and
 * returns an empty status or returns a JsonError. The 32-bit integer readers share one
 * range-checked path that takes numbers and decimal strings, and enumerations are looked up in an
 * EnumTable by name or number. Scalar readers leave the output untouched on failure, while the
 * list and map readers may leave it partly filled.
 */
#include "protocol/json_support.h"

#include <limits>

#include <fmt/format.h>

namespace zv::proto::jsonmap {

namespace {

// For a value of the right kind but outside what the field accepts; not_a covers the wrong kind.
JsonError invalid_value(const json::Value& v, std::string_view what) {
  return JsonError{fmt::format("invalid value: {}, expected {}", json::describe(v), what)};
}

// Decimal digits with an optional leading "+" (and "-" when `signed_`), in
// [lo, hi].
Result<int64_t, JsonError> integer_text(std::string_view s, bool signed_, int64_t lo, int64_t hi) {
  size_t i = 0;
  bool neg = false;
  // For unsigned targets "-" is not taken as a sign, so "-5" fails in the digit loop as an invalid
  // digit.
  if (!s.empty() && (s[0] == '+' || (signed_ && s[0] == '-'))) {
    neg = s[0] == '-';
    i = 1;
  }
  if (s.empty()) return Err(JsonError{"cannot parse integer from empty string"});
  // A sign with nothing after it.
  if (i == s.size()) return Err(JsonError{"invalid digit found in string"});
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Err(JsonError{"invalid digit found in string"});
    // After an overflow the loop goes on without accumulating, so a later bad character still
    // wins: "99999999999x" reports an invalid digit, not a number that is too large.
    if (!overflow) {
      v = v * 10 + (s[i] - '0');
      // 2^33 lies above the limits of both int32 and uint32, and stopping there keeps the next
      // multiplication by ten far from overflowing int64.
      if (v > (int64_t{1} << 33)) overflow = true;
    }
  }
  if (neg) v = -v;
  if (overflow || v > hi) return Err(JsonError{"number too large to fit in target type"});
  if (v < lo) return Err(JsonError{"number too small to fit in target type"});
  return v;
}

Result<int64_t, JsonError> read_integer(const json::Value& v, bool signed_, int64_t lo, int64_t hi,
                                        std::string_view what) {
  if (const json::Number* n = v.if_number()) {
    if (!n->is_integer()) return Err(not_a(v, what));
    std::optional<int64_t> x = n->to_int64();
    // An empty result means the integer does not fit int64, which is reported like one outside
    // [lo, hi].
    if (!x || *x < lo || *x > hi) return Err(invalid_value(v, what));
    return *x;
  }
  if (const std::string* s = v.if_string()) return integer_text(*s, signed_, lo, hi);
  return Err(not_a(v, what));
}

}  // namespace

std::optional<std::string_view> enum_name(const EnumTable& t, int32_t number) noexcept {
  // The first entry with the number wins when several names share it. The returned view points at
  // the table's name text, so it lives only as long as that text.
  for (const EnumValue& v : t.values)
    if (v.number == number) return v.name;
  return std::nullopt;
}

JsonError invalid_variant(int32_t n) { return JsonError{fmt::format("Invalid variant {}", n)}; }

JsonError non_finite(std::string_view key, double v) {
  return JsonError{fmt::format("cannot write non-finite double {} for `{}`", v, key)};
}

JsonError duplicate(std::string_view key) { return JsonError{json::duplicate_field(key)}; }

JsonError not_a(const json::Value& v, std::string_view what) { return JsonError{json::invalid_type(v, what)}; }

Status<JsonError> read_string(const json::Value& v, std::string& out) {
  const std::string* s = v.if_string();
  if (!s) return Err(not_a(v, "a string"));
  out = *s;
  return {};
}

Status<JsonError> read_bool(const json::Value& v, bool& out) {
  const bool* b = v.if_bool();
  if (!b) return Err(not_a(v, "a boolean"));
  out = *b;
  return {};
}

Status<JsonError> read_int32(const json::Value& v, int32_t& out) {
  auto r = read_integer(v, true, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32");
  if (!r) return Err(std::move(r).error());
  out = static_cast<int32_t>(*r);
  return {};
}

Status<JsonError> read_uint32(const json::Value& v, uint32_t& out) {
  auto r = read_integer(v, false, 0, std::numeric_limits<uint32_t>::max(), "u32");
  if (!r) return Err(std::move(r).error());
  out = static_cast<uint32_t>(*r);
  return {};
}

Status<JsonError> read_double(const json::Value& v, double& out) {
  if (const json::Number* n = v.if_number()) {
    // from_json keeps such numbers through parsing, so this is where they are refused, once a
    // double field really takes one.
    if (n->out_of_range()) return Err(JsonError{"number out of range"});
    out = n->to_double();
    return {};
  }
  if (const std::string* s = v.if_string()) {
    std::optional<double> d = json::parse_double_text(*s);
    if (!d) return Err(JsonError{"invalid float literal"});
    out = *d;
    return {};
  }
  return Err(not_a(v, "f64"));
}

Status<JsonError> read_enum_number(const json::Value& v, const EnumTable& t, int32_t& out) {
  // Names must match exactly, and a string of digits is not tried as a number, unlike in the
  // integer readers.
  if (const std::string* s = v.if_string()) {
    for (const EnumValue& e : t.values) {
      if (e.name == *s) {
        out = e.number;
        return {};
      }
    }
    return Err(JsonError{fmt::format("unknown variant `{}`, expected {}", *s, t.expected)});
  }
  if (const json::Number* n = v.if_number(); n && n->is_integer()) {
    std::optional<int64_t> x = n->to_int64();
    // The range test has to come before the cast: 4294967297 would otherwise wrap to 1 and could
    // match an entry. A number the table does not list is refused too.
    if (x && *x >= std::numeric_limits<int32_t>::min() && *x <= std::numeric_limits<int32_t>::max() &&
        enum_name(t, static_cast<int32_t>(*x))) {
      out = static_cast<int32_t>(*x);
      return {};
    }
    return Err(invalid_value(v, t.expected));
  }
  return Err(not_a(v, t.expected));
}

Status<JsonError> read_string_list(const json::Value& v, std::vector<std::string>& out) {
  const json::Value::Array* a = v.if_array();
  if (!a) return Err(not_a(v, "a sequence"));
  out.clear();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    // The element is added before it is read, so a failure leaves an empty string at the end of
    // the list.
    if (auto s = read_string(e, out.emplace_back()); !s) return s;
  }
  return {};
}

Status<JsonError> read_string_map(const json::Value& v, std::map<std::string, std::string>& out) {
  const json::Value::Object* o = v.if_object();
  if (!o) return Err(not_a(v, "a map"));
  out.clear();
  for (const json::Member& m : *o) {
    const std::string* s = m.value.if_string();
    if (!s) return Err(not_a(m.value, "a string"));
    out.insert_or_assign(m.key, *s);
  }
  return {};
}

}  // namespace zv::proto::jsonmap
