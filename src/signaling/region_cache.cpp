/*
 * Decides whether a host belongs to the hosted service, extracts hosts and max-age values from
 * text, and keeps region lists per host with a lifetime. A parsed max-age goes into insert, which
 * stamps the entry with the current time; lookup compares that stamp with the clock to tell fresh
 * from expired. Expired entries stay in the map, so a caller can still fall back on them. One
 * mutex guards the map.
 */
#include "signaling/region_cache.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "net/url.h"

namespace zv::signaling {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a digit 5 still fits
    // and gives the 64-bit maximum, while a digit 6 lowers the bound to 1844674407370955160 and is
    // rejected.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Seconds as a clock duration, saturating at the largest one.
std::chrono::steady_clock::duration saturating_seconds(uint64_t secs) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
  // Beyond this bound the conversion to clock ticks would overflow, so the comparison comes first;
  // it also keeps the cast to int64_t in range.
  if (secs >= static_cast<uint64_t>(kMaxSecs)) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<int64_t>(secs)));
}

}  // namespace

bool is_hosted_service_host(std::string_view host, std::span<const std::string> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& s) { return !s.empty() && host.ends_with(s); });
}

Result<std::string, SignalSessionError> url_host(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return Err(SignalSessionError::url_parse(url.error().display()));
  const auto host = url->host();
  if (!host || host->empty()) return Err(SignalSessionError::url_parse("invalid hostname"));
  return std::string(*host);
}

std::optional<uint64_t> parse_cache_control_max_age(std::string_view value) {
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view directive = value.substr(0, comma);
    const size_t eq = directive.find('=');
    if (eq != std::string_view::npos && equals_ignore_ascii_case(trim(directive.substr(0, eq)), "max-age")) {
      // An unusable value does not end the search: "max-age=x, max-age=60" yields 60.
      if (auto secs = parse_u64(trim(directive.substr(eq + 1)))) return secs;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    value.remove_prefix(comma + 1);
  }
}

RegionCache::Lookup RegionCache::lookup(const std::string& host) const {
  // The clock is a caller-supplied function, so it is called before the lock is taken and does not
  // run under mu_.
  const auto now = clock_();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(host);
  if (it == entries_.end()) return {};
  const Entry& e = it->second;
  const bool expired = now - e.stored >= e.lifetime;
  return {expired ? Lookup::State::Expired : Lookup::State::Fresh, e.urls};
}

void RegionCache::insert(const std::string& host, std::vector<std::string> urls,
                         std::optional<uint64_t> max_age_secs) {
  const auto lifetime = max_age_secs ? saturating_seconds(*max_age_secs)
                                     : std::chrono::duration_cast<std::chrono::steady_clock::duration>(default_lifetime_);
  const auto now = clock_();
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(host, Entry{std::move(urls), now, lifetime});
}

void RegionCache::remove_url(const std::string& host, std::string_view url) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(host);
  if (it == entries_.end()) return;
  std::erase(it->second.urls, url);
  // Without this the host would look Fresh with no URLs until its lifetime ran out; with the entry
  // gone the next lookup is Absent.
  if (it->second.urls.empty()) entries_.erase(it);
}

}  // namespace zv::signaling
