// The pieces of the region-settings lookup that need no I/O: the hosted-service
// check, the host of a URL, the Cache-Control max-age parser and the cache of
// region lists per host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "signaling/error.h"

namespace zv::signaling {

// The hosted service's domain suffixes, each with its leading dot.
inline constexpr std::string_view kDefaultHostedSuffixes[] = {".zorvane.cloud", ".zorvane.io"};

// True when `host` ends with one of the suffixes (byte comparison, so case
// matters); a bare domain without a subdomain does not match.
bool is_hosted_service_host(std::string_view host, std::span<const std::string> suffixes);

// The host of `url` as the URL writes it. UrlParse with the parser's text, or
// with "invalid hostname" for a URL without a host.
Result<std::string, SignalSessionError> url_host(std::string_view url);

// The whole seconds of the first usable "max-age" directive: name matched
// ignoring ASCII case, white space around name and value trimmed, the value an
// optional "+" then decimal digits fitting 64 bits. Other directives are skipped.
std::optional<uint64_t> parse_cache_control_max_age(std::string_view value);

class RegionCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kDefaultLifetime{5};

  explicit RegionCache(Clock clock = &std::chrono::steady_clock::now,
                       std::chrono::seconds default_lifetime = kDefaultLifetime)
      : clock_(std::move(clock)), default_lifetime_(default_lifetime) {}

  struct Lookup {
    enum class State : uint8_t { Absent, Expired, Fresh };
    State state = State::Absent;
    std::vector<std::string> urls;  // a copy of the stored list (Expired, Fresh)
    friend bool operator==(const Lookup&, const Lookup&) = default;
  };

  // Expired once the time since storing is at least the entry's lifetime.
  Lookup lookup(const std::string& host) const;
  // Replaces the host's entry; its lifetime is `max_age_secs` when given (a
  // value beyond what the clock can count never expires), else the default.
  void insert(const std::string& host, std::vector<std::string> urls, std::optional<uint64_t> max_age_secs);
  // Removes every occurrence of `url` from the host's list and drops the entry
  // when its list becomes empty.
  void remove_url(const std::string& host, std::string_view url);

 private:
  struct Entry {
    std::vector<std::string> urls;
    std::chrono::steady_clock::time_point stored;
    std::chrono::steady_clock::duration lifetime;
  };

  Clock clock_;
  std::chrono::seconds default_lifetime_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace zv::signaling
