// Token operations from several threads at once: the one-time provider
// installation and the shared HMAC templates. Built for ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "token/access_token.h"
#include "token/hmac.h"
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

// One key shared by threads that also key MACs of their own in between: each
// thread's keyed context follows its own last key, never another thread's.
TEST(TokenThreads, SharedKeyBesideKeysOfEachThread) {
  constexpr int kThreads = 6;
  const std::string message = "header.payload";
  const HmacKey shared(HmacHash::Sha256, byte_span(std::string_view("shared-secret")));
  const std::vector<uint8_t> expected_shared = shared.mac(byte_span(message));
  std::vector<std::vector<uint8_t>> expected_own;
  for (int i = 0; i < kThreads; ++i) {
    const std::string own = "own-secret-" + std::to_string(i);
    expected_own.push_back(hmac(HmacHash::Sha256, byte_span(own), byte_span(message)));
  }
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string own_secret = "own-secret-" + std::to_string(i);
      const HmacKey own(HmacHash::Sha256, byte_span(own_secret));
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int n = 0; n < 200; ++n) {
        if (shared.mac(byte_span(message)) != expected_shared) failures.fetch_add(1);
        if (n % 3 == 0 && own.mac(byte_span(message)) != expected_own[i]) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zv::token
