// Facts about the device and operating system that a join reports, behind one
// interface with an implementation per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::signaling {

inline constexpr uint8_t kDeviceDesktop = 0;
inline constexpr uint8_t kDeviceLaptop = 1;
inline constexpr uint8_t kDeviceOther = 7;

struct DeviceInfo {
  std::string model;          // hardware model identifier; the only fact sent
  std::string computer_name;  // user-visible computer name
  uint8_t kind = kDeviceOther;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

class DevicePlatform {
 public:
  virtual ~DevicePlatform() = default;
  // Gathered anew on each call; the error is the text of the first fact that
  // could not be read ("sysctlbyname hw.model failed", ...).
  virtual Result<DeviceInfo, std::string> device_info() const = 0;
  virtual std::string os_name() const = 0;
  // "Unknown" when it cannot be read.
  virtual std::string os_version() const = 0;
};

// The platform this build runs on.
const DevicePlatform& system_platform();

// The kind from the model's prefix, first match wins: "MacBook" laptop;
// "iMac", "MacPro", "Macmini", "MacStudio" desktop; other "Mac" models laptop
// when has_battery() says so, else desktop; anything else other.
uint8_t device_kind_from_model(std::string_view model, const std::function<bool()>& has_battery);

// The model held in a system buffer: the text before the first NUL (all of it
// when there is none), invalid UTF-8 replaced.
std::string model_from_buffer(std::span<const uint8_t> buffer);

}  // namespace zv::signaling
