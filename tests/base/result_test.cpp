#include "base/result.h"

#include <string>

#include <gtest/gtest.h>

namespace zv {
namespace {

// A wrong access ends the process with a message in every build type, never a
// read through a null pointer.
TEST(ResultDeathTest, WrongAccessEndsWithAMessage) {
  Result<std::string, int> err = Err(3);
  Result<std::string, int> val = std::string("v");
  EXPECT_DEATH((void)err.value(), "Result::value\\(\\) called on an error");
  EXPECT_DEATH((void)std::move(err).value(), "Result::value\\(\\) called on an error");
  EXPECT_DEATH((void)val.error(), "Result::error\\(\\) called on a value");
  EXPECT_EQ(val.value(), "v");
  EXPECT_EQ(err.error(), 3);
}

}  // namespace
}  // namespace zv
