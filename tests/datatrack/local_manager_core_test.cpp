// Parts of the local manager that the C interface cannot reach in reasonable time.
#include "datatrack/local/manager.h"

#include <gtest/gtest.h>

namespace zv::datatrack {
namespace {

TEST(LocalManagerHandles, RunFromOneToTheLastAndAreThenExhausted) {
  uint16_t counter = 0;
  EXPECT_EQ(allocate_handle(counter)->value(), 1);
  EXPECT_EQ(allocate_handle(counter)->value(), 2);
  counter = 65534;
  EXPECT_EQ(allocate_handle(counter)->value(), 65535);
  EXPECT_FALSE(allocate_handle(counter).has_value());
  EXPECT_FALSE(allocate_handle(counter).has_value());
  EXPECT_EQ(counter, 65535);  // never wraps to reuse a handle
}

}  // namespace
}  // namespace zv::datatrack
