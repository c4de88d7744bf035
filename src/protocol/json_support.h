// Support for the generated protobuf-JSON mapping (protocol/json_mapping.h):
// the error type, the value readers the generated code calls, and text-level
// entry points.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace zv::proto {

// A failed write or read of a message's JSON form. The text is for logs and
// tests; callers outside the protocol layer map every failure to their own
// error case.
struct JsonError {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Writes `m` as one compact JSON object, or fails (an enumeration value that
// names nothing, a non-finite double).
template <class M>
Result<std::string, JsonError> to_json(const M& m) {
  json::Writer w;
  if (auto s = write_json(w, m); !s) return Err(std::move(s).error());
  return std::move(w).take();
}

// Parses `text` and reads it as an `M`. A number beyond the double range is an
// error only where a field takes it; under a key that names no field it is
// skipped with the rest of the value.
template <class M>
Result<M, JsonError> from_json(std::string_view text) {
  json::ParseOptions options;
  options.keep_out_of_range = true;
  auto v = json::parse(text, options);
  if (!v) return Err(JsonError{v.error().display()});
  M m;
  if (auto s = read_json(*v, m); !s) return Err(std::move(s).error());
  return m;
}

namespace jsonmap {

struct EnumValue {
  int32_t number;
  std::string_view name;
};
struct EnumTable {
  std::span<const EnumValue> values;
  std::string_view expected;  // "one of: [\"A\", \"B\"]"
};

std::optional<std::string_view> enum_name(const EnumTable& t, int32_t number) noexcept;

// "Invalid variant {n}"
JsonError invalid_variant(int32_t n);
// A double that has no JSON form.
JsonError non_finite(std::string_view key, double v);
// "duplicate field `{key}`"
JsonError duplicate(std::string_view key);
// "invalid type: {v}, expected {what}"
JsonError not_a(const json::Value& v, std::string_view what);

Status<JsonError> read_string(const json::Value& v, std::string& out);
Status<JsonError> read_bool(const json::Value& v, bool& out);
Status<JsonError> read_int32(const json::Value& v, int32_t& out);
Status<JsonError> read_uint32(const json::Value& v, uint32_t& out);
Status<JsonError> read_double(const json::Value& v, double& out);
Status<JsonError> read_enum_number(const json::Value& v, const EnumTable& t, int32_t& out);
template <class E>
Status<JsonError> read_enum(const json::Value& v, const EnumTable& t, E& out) {
  int32_t n = 0;
  if (auto s = read_enum_number(v, t, n); !s) return s;
  out = static_cast<E>(n);
  return {};
}
Status<JsonError> read_string_list(const json::Value& v, std::vector<std::string>& out);
// A map whose values are strings; a repeated key keeps its last value.
Status<JsonError> read_string_map(const json::Value& v, std::map<std::string, std::string>& out);

// A list of messages, each read with its read_json.
template <class M>
Status<JsonError> read_list(const json::Value& v, std::vector<M>& out) {
  const json::Value::Array* a = v.if_array();
  if (!a) return Err(not_a(v, "a sequence"));
  out.clear();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    if (auto s = read_json(e, out.emplace_back()); !s) return s;
  }
  return {};
}

}  // namespace jsonmap
}  // namespace zv::proto
