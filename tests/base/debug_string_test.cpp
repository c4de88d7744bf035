/*
 * Checks how debug_quoted escapes text and that transport errors and protocol messages quote the
 * same way. Escapes go by code point, not by byte, so UTF-8 text such as an accented letter passes
 * through unchanged.
 */
#include "base/debug_string.h"

#include <gtest/gtest.h>

#include "net/types.h"
#include "protocol/debug_format.h"

namespace zv {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControl) {
  struct Case {
    std::string_view input;
    std::string_view quoted;
  };
  // The NUL case gives its length, since a plain literal would end at the first byte. The bytes C2
  // 80 to C2 9F encode U+0080 to U+009F and are escaped; C2 A0 is U+00A0, just past that range,
  // and is kept.
  const Case cases[] = {
      {"", R"("")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", R"("\u{80}\u{85}\u{9b}\u{9f}")"},  // C1 controls
      {"\xC2\xA0", "\"\xC2\xA0\""},                                              // not a control
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.input), c.quoted) << c.input;
}

// The transport errors and the message debug texts quote with the same escaper.
TEST(DebugQuoted, TransportErrorsAndMessageTextsAgree) {
  const std::string text = "x\xC2\x85y\xC2\x9Bz\n";
  EXPECT_EQ(net::TransportError::other(text).debug(), "Other(" + debug_quoted(text) + ")");
  EXPECT_EQ(net::TransportError::connection(text).debug(), R"(Connection("x\u{85}y\u{9b}z\n"))");
  std::string message;
  proto::debug::append_string(message, text);
  EXPECT_EQ(message, debug_quoted(text));
}

}  // namespace
}  // namespace zv
