// The outside inputs of the region-settings fetch: the JSON body and the
// Cache-Control value. The first byte picks which one the rest feeds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signaling/region_cache.h"
#include "signaling/regions_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const auto max_age = zv::signaling::parse_cache_control_max_age(rest);
    (void)max_age;
  } else {
    auto parsed = zv::signaling::parse_regions_response(rest);
    if (parsed) {
      for (const auto& r : parsed->regions)
        if (r.url.size() > size) __builtin_trap();
    }
  }
  return 0;
}
