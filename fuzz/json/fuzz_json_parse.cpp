// The JSON reader on arbitrary bytes: it must never crash or exhaust the
// stack, and whatever it accepts must survive a write and a second read.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json.h"
#include "base/json_writer.h"

namespace {

using namespace zv::json;

// Recurses once per nesting level, so the stack it needs follows the depth that parse accepted.
void write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); break;
    case Kind::Bool: w.boolean(*v.if_bool()); break;
    case Kind::String: w.string(*v.if_string()); break;
    case Kind::Number: {
      // Integers go through their own calls because a double can't hold them all: 9007199254740993
      // would come back as 9007199254740992. The kind decides which conversion is dereferenced.
      const Number& n = *v.if_number();
      if (n.kind() == NumberKind::Int) w.int64(*n.to_int64());
      else if (n.kind() == NumberKind::Uint) w.uint64(*n.to_uint64());
      else w.number(n.to_double());
      break;
    }
    case Kind::Array:
      w.begin_array();
      for (const Value& e : *v.if_array()) write(w, e);
      w.end_array();
      break;
    case Kind::Object:
      w.begin_object();
      for (const Member& m : *v.if_object()) {
        w.key(m.key);
        write(w, m.value);
      }
      w.end_object();
      break;
  }
}

// Equal up to number spelling.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return *a.if_bool() == *b.if_bool();
    case Kind::String: return *a.if_string() == *b.if_string();
    case Kind::Number: {
      const Number& x = *a.if_number();
      const Number& y = *b.if_number();
      // Compares integers exactly, before the doubles: 9007199254740993 and 9007199254740992
      // become the same double and differ only here. A value that fits the integer type on one
      // side alone is a mismatch too.
      if (x.to_int64() != y.to_int64() || x.to_uint64() != y.to_uint64()) return false;
      double dx = x.to_double(), dy = y.to_double();
      // "-0" is an integer zero; written back it reads as "0".
      return dx == dy && (std::signbit(dx) == std::signbit(dy) || x.is_integer());
    }
    case Kind::Array: {
      const auto& x = *a.if_array();
      const auto& y = *b.if_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Kind::Object: {
      const auto& x = *a.if_object();
      const auto& y = *b.if_object();
      if (x.size() != y.size()) return false;
      // Members are paired by position, so the write and second read must keep their order:
      // {"a":1,"b":2} and {"b":2,"a":1} are not the same.
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !same(x[i].value, y[i].value)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Runs on the raw text, whether or not it is JSON, and drops the result: only a crash or a
  // sanitizer report would show a problem.
  if (size < 64) (void)parse_double_text(text);

  ParseOptions options;
  if (size > 0 && data[0] == 'd') options.max_depth = 4;  // exercise a small limit too
  auto first = parse(text, options);
  if (!first.ok()) return 0;

  Writer w;
  write(w, *first);
  // Takes the same options as the first read, so that the written text is held to the same depth
  // limit.
  auto second = parse(w.str(), options);
  // A rejection is normal for the first read but a failure here, since this text came from the
  // writer. ok() is tested first because *second needs a value.
  if (!second.ok() || !same(*first, *second)) std::abort();
  return 0;
}
