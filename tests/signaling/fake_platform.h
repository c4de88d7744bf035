// A device platform with fixed answers.
#pragma once

#include "signaling/device.h"

namespace zv::test {

using namespace ::zv::signaling;

class FakePlatform final : public DevicePlatform {
 public:
  Result<DeviceInfo, std::string> device_info() const override {
    // Tests clear device_ok to take the error path, where the join request is still built, with an
    // empty device model.
    if (!device_ok) return Err(std::string("sysctlbyname hw.model failed"));
    return DeviceInfo{model, "host", kDeviceLaptop};
  }
  std::string os_name() const override { return os; }
  std::string os_version() const override { return version; }

  // Each call reads these fields afresh, so a test can change them up to the moment of use.
  bool device_ok = true;
  std::string model = "MacBookPro18,3";
  std::string os = "Mac OS";
  std::string version = "14.2.1";
};

}  // namespace zv::test
