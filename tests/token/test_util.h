// Helpers for token tests: hand-made tokens and a settable clock.
#pragma once

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "token/access_token.h"
#include "token/hmac.h"

namespace zv::test {

using namespace ::zv::token;  // the helpers speak the token module's names

inline std::string b64url(std::string_view s) { return base64_encode(s, Base64Kind::UrlSafeNoPad); }

// header.payload.signature with the MAC computed here, independently of the JWT layer.
inline std::string make_token(std::string_view header_json, std::string_view payload_json, std::string_view secret,
                              HmacHash hash = HmacHash::Sha256) {
  std::string input = b64url(header_json) + "." + b64url(payload_json);
  auto mac = hmac(hash, byte_span(secret), byte_span(input));
  return input + "." + base64_encode(std::span<const uint8_t>(mac), Base64Kind::UrlSafeNoPad);
}

inline constexpr std::string_view kHs256Header = R"({"typ":"JWT","alg":"HS256"})";

inline std::string payload_of(std::string_view token) {
  size_t a = token.find('.'), b = token.rfind('.');
  auto d = base64_decode(token.substr(a + 1, b - a - 1), Base64Kind::UrlSafeNoPad);
  return {d->begin(), d->end()};
}

// An environment variable set (or unset, for nullptr) for one scope, then restored.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A clock that tests set; installed for the lifetime of the object.
class FakeClock {
 public:
  explicit FakeClock(uint64_t secs, uint32_t nanos = 0) {
    set(secs, nanos);
    set_clock_for_testing(&read);
  }
  ~FakeClock() { set_clock_for_testing(nullptr); }
  static void set(uint64_t secs, uint32_t nanos = 0) {
    secs_.store(secs);
    nanos_.store(nanos);
  }
  static void set_before_epoch(bool b) { before_.store(b); }

 private:
  static SystemTime read() { return SystemTime{before_.load(), secs_.load(), nanos_.load()}; }
  static inline std::atomic<uint64_t> secs_{0};
  static inline std::atomic<uint32_t> nanos_{0};
  static inline std::atomic<bool> before_{false};
};

}  // namespace zv::test
