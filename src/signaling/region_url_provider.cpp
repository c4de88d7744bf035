/*
 * Supplies the region URLs for a hosted server, from the cache when fresh and otherwise by one
 * HTTP GET. A fetch checks the host, looks in the cache, takes that host's async lock, looks
 * again, and only then sends the request under a time limit. A successful answer is cached before
 * it is returned; a failed one falls back on the expired list, if there was one.
 * forget_failed_region prunes the same cache, so later calls no longer get a URL that did not
 * work.
 */
#include "signaling/region_url_provider.h"

#include "async/select.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "net/self_test.h"
#include "net/url.h"
#include "signaling/auth.h"
#include "signaling/regions_json.h"
#include "signaling/signal_url.h"

namespace zv::signaling {

namespace {

constexpr std::string_view kTarget = "zorvane_signaling::region_url_provider";

// The error's text followed by those of its causes; transport errors carry none.
std::string error_chain_text(const net::TransportError& e) { return e.display(); }

}  // namespace

boost::asio::awaitable<Result<RegionSettings, SignalSessionError>> request_region_settings(
    net::HttpClient& client, std::string settings_url, std::vector<net::Header> headers) {
  auto response = co_await net::http_get(client, std::move(settings_url), std::move(headers));
  if (!response) co_return Err(SignalSessionError::region_error(error_chain_text(response.error())));
  const net::HttpResponse& r = *response;
  // A status such as 0 or 1000 becomes 502 here and so fails the range check below with a
  // well-formed code.
  const uint16_t status = r.status >= 100 && r.status <= 999 ? r.status : 502;
  if (status < 200 || status > 299) co_return Err(SignalSessionError::client(status, utf8_lossy(r.body.span())));

  RegionSettings out;
  for (const net::Header& h : r.headers) {
    if (equals_ignore_ascii_case(h.name, "cache-control")) {
      // Only the first Cache-Control header counts, even when it has no usable max-age; the cache
      // then applies its default lifetime.
      out.max_age_secs = parse_cache_control_max_age(h.value);
      break;
    }
  }
  const auto body = r.body.span();
  auto parsed = parse_regions_response(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) co_return Err(SignalSessionError::region_error(std::move(parsed).error()));
  out.urls.reserve(parsed->regions.size());
  for (auto& region : parsed->regions) out.urls.push_back(std::move(region.url));
  co_return out;
}

RegionUrlProvider::RegionUrlProvider(Config config)
    : config_(std::move(config)), cache_(config_.clock) {}

bool RegionUrlProvider::is_hosted_service_host(std::string_view host) const {
  return signaling::is_hosted_service_host(host, config_.hosted_suffixes);
}

// Gives callers with the same host the same mutex, created on first use. locks_mu_ covers only the
// map access; the returned shared_ptr lets the caller wait on the host's mutex after locks_mu_ is
// released. Entries are not removed, so the map grows with the number of distinct hosted hosts.
std::shared_ptr<async::Mutex<>> RegionUrlProvider::host_lock(const std::string& host) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[host];
  if (!slot) slot = std::make_shared<async::Mutex<>>();
  return slot;
}

boost::asio::awaitable<Result<std::vector<std::string>, SignalSessionError>> RegionUrlProvider::fetch_region_urls(
    std::string url, std::string token) {
  using State = RegionCache::Lookup::State;
  auto host_r = url_host(url);
  if (!host_r) co_return Err(std::move(host_r).error());
  const std::string host = std::move(host_r).value();
  if (!is_hosted_service_host(host)) co_return std::vector<std::string>{};

  std::optional<std::vector<std::string>> stale;
  {
    auto first = cache_.lookup(host);
    if (first.state == State::Fresh) co_return std::move(first.urls);
    // Kept aside for the case that the fetch below fails; an expired list is not returned without
    // trying to refresh it.
    if (first.state == State::Expired) stale = std::move(first.urls);
  }

  const std::shared_ptr<async::Mutex<>> fetch_lock = host_lock(host);
  // The guard lives until the coroutine returns, so callers waiting for the same host resume after
  // the cache insert and find the fresh entry.
  auto guard = co_await fetch_lock->lock();

  {
    // Another fetch for this host may have refreshed the entry meanwhile.
    auto second = cache_.lookup(host);
    if (second.state == State::Fresh) co_return std::move(second.urls);
  }

  auto settings_url = build_region_settings_url(url);
  // An error in building the URL or the headers returns at once, without the stale list, which
  // covers only failures of the fetch itself.
  if (!settings_url) co_return Err(std::move(settings_url).error());
  // Checked before the token goes into a header, so a token with a line break
  // or another control byte never reaches the host's HTTP client.
  auto headers = authorization_headers(token);
  if (!headers) co_return Err(std::move(headers).error());

  // This error stands when no HTTP client is registered. It takes the same path as a failed
  // request, so a stale list still answers the call.
  Result<RegionSettings, SignalSessionError> fetched = Err(SignalSessionError::transport_not_configured());
  if (std::shared_ptr<net::HttpClient> client = config_.http_client()) {
    auto timed = co_await async::timeout(
        request_region_settings(*client, std::move(settings_url).value(), std::move(headers).value()),
        config_.fetch_limit);
    if (timed) {
      fetched = std::move(timed).value();
    } else {
      fetched = Err(SignalSessionError::region_error("region fetch timed out"));
    }
  }

  if (fetched) {
    RegionSettings settings = std::move(fetched).value();
    cache_.insert(host, settings.urls, settings.max_age_secs);
    co_return std::move(settings.urls);
  }
  if (stale) {
    ZV_WARN(kTarget, "region fetch failed ({}); using stale cached regions for {}", fetched.error().display(), host);
    // The stale list is not stored again, so the entry stays expired and the next call tries
    // another fetch.
    co_return std::move(*stale);
  }
  co_return Err(std::move(fetched).error());
}

void RegionUrlProvider::forget_failed_region(std::string_view url, std::string_view region_url) {
  auto host = url_host(url);
  if (!host) return;
  cache_.remove_url(*host, region_url);
}

RegionUrlProvider& region_url_provider() {
  // Allocated once and not deleted, so no destructor runs at process exit while other code may
  // still hold the reference.
  static RegionUrlProvider* provider = new RegionUrlProvider();
  return *provider;
}

std::string redacted_region_url(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return "(unparsable URL)";
  return net::redacted_url(*parsed);
}

}  // namespace zv::signaling
