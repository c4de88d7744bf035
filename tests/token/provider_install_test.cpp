// Runs in a process of its own: the provider must not be installed before the
// first token operation that gets past its credentials.
#include <cstdlib>

#include <gtest/gtest.h>

#include "token/access_token.h"
#include "token/jwt_provider.h"

namespace zv::token {
namespace {

TEST(ProviderInstall, OnlyOnceAnOperationGetsPastItsCredentials) {
  unsetenv("ZORVANE_API_KEY");
  unsetenv("ZORVANE_API_SECRET");
  ASSERT_EQ(jwt::default_provider(), nullptr);
  EXPECT_FALSE(AccessToken::from_env().ok());
  EXPECT_FALSE(TokenVerifier::from_env().ok());
  EXPECT_EQ(jwt::default_provider(), nullptr);
  EXPECT_FALSE(claims_from_unverified("x").ok());
  EXPECT_EQ(jwt::default_provider(), &hmac_jwt_provider());
}

}  // namespace
}  // namespace zv::token
