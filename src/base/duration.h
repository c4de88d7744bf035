// A span of time as the boundary carries it: whole seconds and nanoseconds
// (below 1e9 once normalised).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace zv {

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000 * 1'000'000)};
  }

  // secs * 1000 + nanos / 1e6, saturating at the u64 maximum.
  constexpr uint64_t as_millis() const {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t extra = nanos / 1'000'000;
    if (secs > (kMax - extra) / 1000) return kMax;
    return secs * 1000 + extra;
  }

  // The same span for timers, saturating at the largest representable one.
  constexpr std::chrono::nanoseconds to_chrono() const {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr Rep kMax = std::numeric_limits<Rep>::max();
    const Rep extra = static_cast<Rep>(nanos);
    if (secs > static_cast<uint64_t>((kMax - extra) / 1'000'000'000)) return std::chrono::nanoseconds(kMax);
    return std::chrono::nanoseconds(static_cast<Rep>(secs) * 1'000'000'000 + extra);
  }

  friend bool operator==(const Duration&, const Duration&) = default;
};

}  // namespace zv
