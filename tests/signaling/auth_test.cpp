/*
 * Runs a table of tokens through the bearer header builder and checks that an accepted token is
 * carried unchanged in both the plain value and the full header list, while a refused one gives
 * the same token format error from both.
 */
#include "signaling/auth.h"

#include <gtest/gtest.h>

namespace zv::signaling {
namespace {

TEST(BearerHeader, ControlBytesAreRefused) {
  struct Case {
    std::string token;
    bool ok;
  };
  // Tab and bytes from 80 up are accepted; other control bytes and 7f are not. The token with a
  // NUL needs its explicit length of 3, or the string would end at "a" and be accepted.
  const Case cases[] = {
      {"", true},          {"eyJhbGciOi.x.y", true}, {"a\tb", true},  {"\x80\xff\xc3\xa9", true},
      {"a b~", true},      {"a\nb", false},          {"a\r", false},  {std::string("a\0b", 3), false},
      {"\x1f", false},     {"\x7f", false},          {"\x01", false},
  };
  for (const auto& c : cases) {
    const auto v = bearer_header_value(c.token);
    EXPECT_EQ(v.ok(), c.ok) << testing::PrintToString(c.token);
    if (c.ok) {
      EXPECT_EQ(*v, "Bearer " + c.token);
      EXPECT_EQ(authorization_headers(c.token).value(),
                (std::vector<net::Header>{{"Authorization", "Bearer " + c.token}}));
    } else {
      EXPECT_EQ(v.error(), SignalSessionError::token_format());
      EXPECT_EQ(authorization_headers(c.token).error(), SignalSessionError::token_format());
    }
  }
}

}  // namespace
}  // namespace zv::signaling
