#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

struct Utf8Case {
  std::string input;
  std::string error;  // empty when valid
};

TEST(Utf8, StrictChecksWithPositions) {
  const Utf8Case cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {"h\xc3\xa9llo", ""},
      {"\xf0\x9f\x98\x80", ""},
      {"\xf4\x8f\xbf\xbf", ""},                                           // U+10FFFF
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},       // stray continuation
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},     // over-long
      {"\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0"}, // over-long 3-byte
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto err = utf8_check(c.input);
    EXPECT_EQ(err ? utf8_error_text(*err) : std::string(), c.error) << c.input;
  }
}

// Lossy decoding, as text and as code points: one U+FFFD per maximal invalid
// subpart, and one for an incomplete character at the end.
TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string text;
    std::u32string code_points;
  };
  const Case cases[] = {
      {"", "", U""},
      {"h\xc3\xa9", "h\xc3\xa9", U"h\u00e9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", U"\U0001F600"},
      {"a\x80" "b", "a\uFFFD" "b", U"a\uFFFDb"},
      {"\xe2\x82(", "\uFFFD(", U"\uFFFD("},           // two bytes of one character, then ASCII
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate: three subparts
      {"\xc0\xaf", "\uFFFD\uFFFD", U"\uFFFD\uFFFD"},  // over-long
      {"ok\xf0\x9f\x98", "ok\uFFFD", U"ok\uFFFD"},     // incomplete at the end
      {"\xff\xfe", "\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.text) << c.input;
    EXPECT_EQ(utf8_decode_lossy(c.input), c.code_points) << c.input;
    std::string encoded;
    for (char32_t cp : c.code_points) utf8_append(encoded, cp);
    EXPECT_EQ(encoded, c.text) << c.input;
  }
}

}  // namespace
}  // namespace zv
