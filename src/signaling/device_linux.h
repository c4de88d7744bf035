// Device and OS facts on Linux: the DMI product name as the model, the host
// name as the computer name, a battery under /sys/class/power_supply for a
// laptop, and os-release for the OS name and version. The failure texts are the
// ones every platform reports for the same fact.
#pragma once

#if defined(__linux__)

#include <string>

#include "signaling/device.h"

namespace zv::signaling {

class LinuxDevicePlatform final : public DevicePlatform {
 public:
  // Files are read below `root` ("" is the real file system; tests pass a tree).
  explicit LinuxDevicePlatform(std::string root = {}) : root_(std::move(root)) {}

  Result<DeviceInfo, std::string> device_info() const override;
  // os-release NAME, else "Linux".
  std::string os_name() const override;
  // os-release VERSION_ID, else "Unknown".
  std::string os_version() const override;

  bool has_battery() const;

 private:
  std::string path(std::string_view p) const { return root_ + std::string(p); }
  std::string os_release_field(std::string_view key) const;

  std::string root_;
};

// The value of `key` in os-release text: unquoted, with the shell escapes of a
// double-quoted value undone; empty when absent.
std::string os_release_value(std::string_view text, std::string_view key);

}  // namespace zv::signaling

#endif
