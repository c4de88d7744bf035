// Device and OS facts on macOS: sysctl "hw.model", the computer name from the
// system configuration store, and the smart-battery service for "Mac" models.
// Only built for Apple targets.
#if defined(__APPLE__)

#include <sys/sysctl.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <cstdio>
#include <string>
#include <vector>

#include "signaling/device.h"
#include "base/utf8.h"

namespace zv::signaling {

namespace {

// Sizes the buffer for the longest possible UTF-8 form plus the NUL, then shrinks it to the text
// actually written. A failed conversion gives an empty string.
std::string cf_string_to_utf8(CFStringRef s) {
  const CFIndex len = CFStringGetLength(s);
  const CFIndex max = CFStringGetMaximumSizeForEncoding(len, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(max), '\0');
  if (!CFStringGetCString(s, out.data(), max, kCFStringEncodingUTF8)) return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

bool has_smart_battery() {
  CFMutableDictionaryRef matching = IOServiceMatching("AppleSmartBattery");
  if (matching == nullptr) return false;
  // The default main port; IOServiceGetMatchingService consumes the dictionary.
  const io_service_t service = IOServiceGetMatchingService(MACH_PORT_NULL, matching);
  // Only the presence of the service matters, but the returned object is owned here and has to be
  // released.
  if (service == IO_OBJECT_NULL) return false;
  IOObjectRelease(service);
  return true;
}

class MacDevicePlatform final : public DevicePlatform {
 public:
  Result<DeviceInfo, std::string> device_info() const override {
    size_t len = 0;
    // The call without a buffer only asks for the size; the second one fills a buffer of that
    // size.
    if (sysctlbyname("hw.model", nullptr, &len, nullptr, 0) != 0 || len == 0)
      return Err(std::string("sysctlbyname hw.model failed"));
    std::vector<uint8_t> buf(len);
    if (sysctlbyname("hw.model", buf.data(), &len, nullptr, 0) != 0)
      return Err(std::string("sysctlbyname hw.model read failed"));
    // The second call sets len to the bytes it wrote, so an unused tail is dropped before the text
    // is taken.
    buf.resize(len);

    DeviceInfo info;
    info.model = model_from_buffer(buf);

    CFStringEncoding encoding = 0;
    // A "Copy" function hands over ownership: the name is converted first and then released, and
    // must not be used afterwards.
    CFStringRef name = SCDynamicStoreCopyComputerName(nullptr, &encoding);
    if (name == nullptr) return Err(std::string("SCDynamicStoreCopyComputerName returned null"));
    info.computer_name = cf_string_to_utf8(name);
    CFRelease(name);

    // The battery check is passed as a function, so it runs only for models that the prefixes
    // leave open, such as "Mac14,2".
    info.kind = device_kind_from_model(info.model, has_smart_battery);
    return info;
  }

  std::string os_name() const override { return "Mac OS"; }

  // kern.osproductversion, e.g. "14.2.1", written as major.minor.patch.
  std::string os_version() const override {
    char buf[64] = {};
    // One byte is held back so that the zeroed buffer stays terminated for sscanf.
    size_t len = sizeof buf - 1;
    if (sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) != 0 || buf[0] == '\0') return "Unknown";
    unsigned parts[3] = {0, 0, 0};
    // Parts that are absent keep their zero: "14.2" converts two numbers and gives "14.2.0". Text
    // that does not begin with a number converts none and ends as "Unknown".
    int n = std::sscanf(buf, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
    if (n < 1) return "Unknown";
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
  }
};

}  // namespace

const DevicePlatform& system_platform() {
  static const MacDevicePlatform platform;
  return platform;
}

}  // namespace zv::signaling

#endif
