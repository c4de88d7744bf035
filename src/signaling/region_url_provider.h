// Region settings of a hosted deployment: the list of a project's regional
// server URLs, fetched over the host's HTTP client and cached per host name for
// as long as the server allows, with one fetch per host at a time and the stale
// list as fallback when a refetch fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/lock.h"
#include "base/result.h"
#include "net/registry.h"
#include "net/transport.h"
#include "signaling/error.h"
#include "signaling/region_cache.h"

namespace zv::signaling {

struct RegionSettings {
  std::vector<std::string> urls;  // in the server's order
  std::optional<uint64_t> max_age_secs;
  friend bool operator==(const RegionSettings&, const RegionSettings&) = default;
};

// One GET of the settings URL: RegionError for a transport error or a body that
// is not a region list, Client {status, body} for a status outside 200..299
// (a status outside 100..999 counts as 502).
boost::asio::awaitable<Result<RegionSettings, SignalSessionError>> request_region_settings(
    net::HttpClient& client, std::string settings_url, std::vector<net::Header> headers);

class RegionUrlProvider {
 public:
  using HttpClientSource = std::function<std::shared_ptr<net::HttpClient>()>;

  static constexpr std::chrono::seconds kFetchLimit{3};

  struct Config {
    std::vector<std::string> hosted_suffixes{std::begin(kDefaultHostedSuffixes), std::end(kDefaultHostedSuffixes)};
    HttpClientSource http_client = [] { return net::http_client(); };  // the registered client
    RegionCache::Clock clock = &std::chrono::steady_clock::now;
    std::chrono::steady_clock::duration fetch_limit = kFetchLimit;
  };

  RegionUrlProvider() : RegionUrlProvider(Config{}) {}
  explicit RegionUrlProvider(Config config);

  // The region URLs for the host of `url` (possibly none): empty for a host
  // outside the hosted service; the cached list while it is fresh; otherwise
  // fetched under the host's lock, with the stale list as fallback for a fetch
  // that fails. A token that cannot go into a header fails the fetch with
  // TokenFormat before any request.
  boost::asio::awaitable<Result<std::vector<std::string>, SignalSessionError>> fetch_region_urls(
      std::string url, std::string token);

  // Removes `region_url` from the list cached for the host of `url`.
  void forget_failed_region(std::string_view url, std::string_view region_url);

  bool is_hosted_service_host(std::string_view host) const;
  RegionCache& cache() { return cache_; }

 private:
  std::shared_ptr<async::Mutex<>> host_lock(const std::string& host);

  Config config_;
  RegionCache cache_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<async::Mutex<>>, std::less<>> locks_;
};

// The process-wide provider (registered HTTP client, default suffixes), created
// on first use and kept until the process ends.
RegionUrlProvider& region_url_provider();

inline boost::asio::awaitable<Result<std::vector<std::string>, SignalSessionError>> fetch_region_urls(
    std::string url, std::string token) {
  return region_url_provider().fetch_region_urls(std::move(url), std::move(token));
}
inline void forget_failed_region(std::string_view url, std::string_view region_url) {
  region_url_provider().forget_failed_region(url, region_url);
}

// A region URL as log lines may show it: without user name, password, query and
// fragment; "(unparsable URL)" when it does not parse.
std::string redacted_region_url(std::string_view url);

}  // namespace zv::signaling
