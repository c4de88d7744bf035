/*
 * Classifies a device from its model string and extracts that string from a byte buffer.
 */
#include "signaling/device.h"

#include <algorithm>

#include "base/utf8.h"

namespace zv::signaling {

uint8_t device_kind_from_model(std::string_view model, const std::function<bool()>& has_battery) {
  if (model.starts_with("MacBook")) return kDeviceLaptop;
  for (std::string_view p : {"iMac", "MacPro", "Macmini", "MacStudio"})
    if (model.starts_with(p)) return kDeviceDesktop;
  // Must follow the longer prefixes, which also start with "Mac"; only here is the battery probe
  // called, so "Mac14,2" depends on it.
  if (model.starts_with("Mac")) return has_battery() ? kDeviceLaptop : kDeviceDesktop;
  return kDeviceOther;
}

std::string model_from_buffer(std::span<const uint8_t> buffer) {
  // Without a zero byte the whole buffer is used.
  const auto nul = std::find(buffer.begin(), buffer.end(), uint8_t{0});
  return utf8_lossy(buffer.first(static_cast<size_t>(nul - buffer.begin())));
}

}  // namespace zv::signaling
