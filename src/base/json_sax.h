// Event-driven JSON reading: the tokenizer behind json::parse driving a
// caller's handler, for readers that take their values straight from the
// tokens instead of from a tree. Input rules, limits and error texts are those
// of json::parse.
//
// A handler has the member functions of Boost.JSON's basic_parser handler and
// a `const char* own_error` that it sets, together with
// `ec = boost::json::error::exception`, when it stops the parse itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "base/json.h"

namespace zv::json::sax {

namespace bj = boost::json;

// A number token as json::parse keeps it. Out of the double range it is an
// error, or, with `keep_out_of_range`, a Double whose value is infinite.
std::optional<Number> number_from_text(std::string text, bool keep_out_of_range);

// The error json::parse reports when the tokenizer stopped at `offset` with `ec`.
ParseError parse_error(std::string_view text, const bj::error_code& ec, const char* own_error, std::size_t offset);
ParseError trailing_characters(std::string_view text, std::size_t offset);

// The parts of a handler every reader here shares: no size limits beyond the
// nesting limit, and nothing to do at the document's ends or for comments
// (which the tokenizer refuses anyway).
struct HandlerBase {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Builds a Value from events; also usable for one value inside a larger
// document (feed it that value's events, then take()).
class TreeBuilder : public HandlerBase {
 public:
  explicit TreeBuilder(bool keep_out_of_range = false) : keep_out_of_range_(keep_out_of_range) {}

  const char* own_error = nullptr;

  // The finished value (after the events of one whole value).
  bool done() const { return stack_.empty() && root_.has_value(); }
  Value take() { return std::move(*root_); }
  void reset() { root_.reset(); }

  bool on_array_begin(bj::error_code&);
  bool on_array_end(std::size_t, bj::error_code&);
  bool on_object_begin(bj::error_code&);
  bool on_object_end(std::size_t, bj::error_code&);
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&);
  bool on_string(bj::string_view s, std::size_t, bj::error_code&);
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&);
  bool on_key(bj::string_view s, std::size_t, bj::error_code&);
  bool on_number_part(bj::string_view s, bj::error_code&);
  bool on_int64(int64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, bj::error_code&);
  bool on_null(bj::error_code&);

 private:
  struct Frame {
    bool object;
    Value::Array items;
    Value::Object members;
    std::string key;  // key of the member whose value is being read
  };

  // The tokenizer's own conversions are not used: its doubles are not always
  // correctly rounded. The kind and value are taken from the source text.
  bool number(bj::string_view s, bj::error_code& ec);
  void add(Value v);
  std::string take_buf();

  bool keep_out_of_range_;
  std::vector<Frame> stack_;
  std::string buf_;  // pieces of the current string, key or number
  std::optional<Value> root_;
};

// Runs `text` through basic_parser<Handler>, the handler made from `args`;
// nullopt when the text is one well-formed value, else the error as
// json::parse would report it. `handler` is called with the handler after
// the run, also when it failed.
template <class Handler, class Done, class... Args>
std::optional<ParseError> run(std::string_view text, const ParseOptions& options, Done&& handler, Args&&... args) {
  bj::parse_options opts;
  opts.max_depth = options.max_depth;
  bj::basic_parser<Handler> p(opts, std::forward<Args>(args)...);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  handler(p.handler());
  if (ec) return parse_error(text, ec, p.handler().own_error, n);
  if (n != text.size()) return trailing_characters(text, n);
  return std::nullopt;
}

}  // namespace zv::json::sax
