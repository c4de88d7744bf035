// Compact JSON writing. The caller owns the structure: which keys are
// written and in what order. The writer places the commas and colons and
// escapes strings; it writes no spaces or line breaks.
//
//   json::Writer w;
//   w.begin_object();
//   w.key("name").string(name);
//   if (timeout != 0) w.key("emptyTimeout").uint64(timeout);
//   w.end_object();
//   std::string text = std::move(w).take();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::json {

// Appends `s` as a JSON string: quotes, backslash and control characters
// escaped (\" \\ \b \f \n \r \t, otherwise \u00XX); everything else,
// non-ASCII UTF-8 included, as is. `s` should be valid UTF-8.
void append_quoted(std::string& out, std::string_view s);

// The shortest decimal text that reads back to `v` (which must be finite):
// integral values keep a fraction ("2.0", "-0.0", "1000000.0"); exponents are
// written without "+" or leading zeros ("1e16", "1.5e-7"). Values from 1e-5
// up to (not including) 1e16 are written without an exponent.
std::string format_double(double v);
void append_double(std::string& out, double v);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Inside an object: the next member's key. Its value follows with one of
  // the value calls (or begin_object/begin_array).
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& int64(int64_t v);
  Writer& uint64(uint64_t v);
  // `v` must be finite: a non-finite double has no JSON form, and callers
  // decide what to do with one before they write its key. (Should one get
  // here anyway it is written as null, so the output stays JSON.)
  Writer& number(double v);

  // Room for `n` bytes of output, so a writer of a known size class grows once.
  void reserve(std::size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool first_ = true;      // no value yet at the current level
  bool after_key_ = false; // a key was written, its value comes next
};

}  // namespace zv::json
