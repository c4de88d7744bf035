/*
 * Checks the form of random UUIDs and the bounds of the random byte and integer helpers.
 */
#include "base/random.h"

#include <set>

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(Random, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t j = 0; j < u.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(u[j], '-');
      else
        EXPECT_TRUE((u[j] >= '0' && u[j] <= '9') || (u[j] >= 'a' && u[j] <= 'f')) << u;
    }
    // In a version 4 UUID this digit is the fixed version, and the two top bits of digit 19 are
    // fixed to 10, leaving 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b') << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, BytesAndIntegers) {
  EXPECT_TRUE(random_bytes(0).empty());
  // 64 random bytes that are all equal would mean a broken generator.
  auto b = random_bytes(64);
  EXPECT_EQ(b.size(), 64u);
  EXPECT_GT(std::set<uint8_t>(b.begin(), b.end()).size(), 1u);

  EXPECT_EQ(random_below(1), 0u);
  std::set<uint64_t> hits;
  // A fair source misses one of six values in 2000 draws with negligible probability, so a gap
  // means bias.
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = random_below(6);
    ASSERT_LT(v, 6u);
    hits.insert(v);
  }
  EXPECT_EQ(hits.size(), 6u);
  // No number lies below zero, so the call throws.
  EXPECT_THROW(random_below(0), std::invalid_argument);
}

}  // namespace
}  // namespace zv
