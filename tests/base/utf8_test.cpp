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

}  // namespace
}  // namespace zv
