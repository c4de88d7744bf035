// Token operations from several threads at once: the one-time provider
// installation and the shared HMAC templates. Built for ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "token/access_token.h"
#include "token/jwt_provider.h"

namespace zv::token {
namespace {

TEST(TokenThreads, FirstOperationsRaceToInstallTheProvider) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int n = 0; n < 50; ++n) {
        auto t = AccessToken::with_api_key("key", "secret-" + std::to_string(i));
        t.with_identity("id-" + std::to_string(n));
        auto token = std::move(t).to_jwt();
        if (!token) {
          failures.fetch_add(1);
          continue;
        }
        auto claims = TokenVerifier::with_api_key("key", "secret-" + std::to_string(i)).verify(*token);
        if (!claims || claims->sub != "id-" + std::to_string(n)) failures.fetch_add(1);
        if (TokenVerifier::with_api_key("key", "other").verify(*token).ok()) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(jwt::default_provider(), &hmac_jwt_provider());
  // Installed once: another provider cannot take its place.
  static const jwt::Provider other{nullptr, nullptr};
  EXPECT_FALSE(jwt::install_default_provider(&other));
  install_jwt_provider();
  EXPECT_EQ(jwt::default_provider(), &hmac_jwt_provider());
}

}  // namespace
}  // namespace zv::token
