/*
 * Checks how a device is described from its model name, host name and battery, and how the
 * system's name and version are read. The model rules and the text parsers are called directly
 * with literal input. The Linux platform is pointed at a temporary directory tree instead of the
 * real root, so a test writes the files it wants found and then queries the platform again. The
 * last test asks the real machine and therefore checks only that the answers are not empty.
 */
#include "signaling/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "signaling/device_linux.h"

namespace zv::signaling {
namespace {

namespace fs = std::filesystem;

// The battery probe is passed in as a callback that also counts its calls, which shows both the
// chosen kind and whether the probe was needed. Matching is by case-sensitive prefix, so "macbook"
// is Other.
TEST(DeviceKind, FromModelPrefix) {
  int probes = 0;
  const auto battery = [&] { ++probes; return true; };
  const auto none = [&] { ++probes; return false; };
  struct Case {
    const char* model;
    uint8_t with_battery;
    uint8_t without;
  };
  const Case cases[] = {
      {"MacBookPro18,3", kDeviceLaptop, kDeviceLaptop},
      {"MacBookAir10,1", kDeviceLaptop, kDeviceLaptop},
      {"iMac21,1", kDeviceDesktop, kDeviceDesktop},
      {"MacPro7,1", kDeviceDesktop, kDeviceDesktop},
      {"Macmini9,1", kDeviceDesktop, kDeviceDesktop},
      {"MacStudio1,1", kDeviceDesktop, kDeviceDesktop},
      {"Mac14,2", kDeviceLaptop, kDeviceDesktop},
      {"Mac", kDeviceLaptop, kDeviceDesktop},
      {"VMware7,1", kDeviceOther, kDeviceOther},
      {"macbook", kDeviceOther, kDeviceOther},
      {"", kDeviceOther, kDeviceOther},
  };
  for (const auto& c : cases) {
    probes = 0;
    EXPECT_EQ(device_kind_from_model(c.model, battery), c.with_battery) << c.model;
    EXPECT_EQ(device_kind_from_model(c.model, none), c.without) << c.model;
    // Only the bare "Mac" family asks about a battery.
    EXPECT_EQ(probes, c.with_battery != c.without ? 2 : 0) << c.model;
  }
}

TEST(DeviceInfo, ModelFromBuffer) {
  const auto buf = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The explicit length of 12 covers seven characters, the NUL and "junk"; a plain literal would
  // stop at the NUL and never test the cut.
  EXPECT_EQ(model_from_buffer(buf(std::string_view("Mac14,2\0junk", 12))), "Mac14,2");
  EXPECT_EQ(model_from_buffer(buf("MacBookPro18,3")), "MacBookPro18,3");  // no NUL: all of it
  EXPECT_EQ(model_from_buffer(buf(std::string_view("\0x", 2))), "");
  EXPECT_EQ(model_from_buffer(buf("Mac\xFF" "1")), "Mac\xEF\xBF\xBD" "1");
}

#if defined(__linux__)

// A file-system tree for LinuxDevicePlatform, removed at the end of the test.
class LinuxTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name make the directory unique, so parallel runs do not disturb each
    // other.
    root_ = fs::temp_directory_path() /
            ("zv_device_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent directories and replaces earlier content, so a test can change one fact
  // by writing the same path again.
  void write(const std::string& rel, std::string_view content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  LinuxDevicePlatform platform() const { return LinuxDevicePlatform(root_.string()); }

  fs::path root_;
};

TEST_F(LinuxTree, DeviceInfoFromDmiHostnameAndBattery) {
  write("sys/class/dmi/id/product_name", "ThinkPad X1 Carbon\n");
  write("proc/sys/kernel/hostname", "build-box\n");
  // A power supply of type Mains is no battery, so the kind stays Other until BAT0 is added below.
  write("sys/class/power_supply/AC/type", "Mains\n");
  EXPECT_EQ(platform().device_info(), (Result<DeviceInfo, std::string>(
                                           DeviceInfo{"ThinkPad X1 Carbon", "build-box", kDeviceOther})));

  write("sys/class/power_supply/BAT0/type", "Battery\n");
  EXPECT_EQ(platform().device_info()->kind, kDeviceLaptop);
}

TEST_F(LinuxTree, MacHardwareKeepsTheModelRules) {
  write("sys/class/dmi/id/product_name", "Mac14,2\n");
  write("proc/sys/kernel/hostname", "m");
  EXPECT_EQ(platform().device_info()->kind, kDeviceDesktop);
  write("sys/class/power_supply/macsmc-battery/type", "Battery");
  EXPECT_EQ(platform().device_info()->kind, kDeviceLaptop);
  // The battery file is still in place, yet iMac is a desktop by its name alone and the battery no
  // longer matters.
  write("sys/class/dmi/id/product_name", "iMac21,1");
  EXPECT_EQ(platform().device_info()->kind, kDeviceDesktop);
}

TEST_F(LinuxTree, FailureTexts) {
  using R = Result<DeviceInfo, std::string>;
  // Model and host name are both missing here, and the error names the model, so that is the one
  // looked up first.
  EXPECT_EQ(platform().device_info(), R(Err(std::string("sysctlbyname hw.model failed"))));
  // A file holding only a line break counts as no model and gives the same error as a missing
  // file.
  write("sys/class/dmi/id/product_name", "\n");
  EXPECT_EQ(platform().device_info(), R(Err(std::string("sysctlbyname hw.model failed"))));
  fs::remove(root_ / "sys/class/dmi/id/product_name");
  fs::create_directories(root_ / "sys/class/dmi/id/product_name");  // opens, cannot be read
  EXPECT_EQ(platform().device_info(), R(Err(std::string("sysctlbyname hw.model read failed"))));
  fs::remove(root_ / "sys/class/dmi/id/product_name");
  write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(platform().device_info(), R(Err(std::string("SCDynamicStoreCopyComputerName returned null"))));
  write("proc/sys/kernel/hostname", "vm\n");
  EXPECT_EQ(platform().device_info(),
            R(DeviceInfo{"Standard PC (Q35 + ICH9, 2009)", "vm", kDeviceOther}));
}

TEST_F(LinuxTree, OsNameAndVersion) {
  EXPECT_EQ(platform().os_name(), "Linux");
  EXPECT_EQ(platform().os_version(), "Unknown");
  // With no etc/os-release yet, the copy under usr/lib is used; once the etc file is written
  // below, it takes precedence.
  write("usr/lib/os-release", "NAME=Fallback\nVERSION_ID=1\n");
  EXPECT_EQ(platform().os_name(), "Fallback");
  write("etc/os-release",
        "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nID=debian\n");
  EXPECT_EQ(platform().os_name(), "Debian GNU/Linux");
  EXPECT_EQ(platform().os_version(), "12");
}

TEST(OsRelease, Values) {
  EXPECT_EQ(os_release_value("NAME=Arch\n", "NAME"), "Arch");
  EXPECT_EQ(os_release_value("NAME='Single Quoted'\n", "NAME"), "Single Quoted");
  EXPECT_EQ(os_release_value("NAME=\"Say \\\"hi\\\" \\$x\"", "NAME"), "Say \"hi\" $x");
  // The last assignment wins, as it would in a shell.
  EXPECT_EQ(os_release_value("VERSION_ID=22.04\nVERSION_ID=24.04\n", "VERSION_ID"), "24.04");
  // The key must match from the start of the line, so PRETTY_NAME does not answer for NAME.
  EXPECT_EQ(os_release_value("PRETTY_NAME=x\n", "NAME"), "");
  EXPECT_EQ(os_release_value("NAME=\n", "NAME"), "");
}

TEST(SystemPlatform, AnswersOnThisMachine) {
  const DevicePlatform& p = system_platform();
  EXPECT_FALSE(p.os_name().empty());
  EXPECT_FALSE(p.os_version().empty());
  // The device facts may or may not be readable here; either way the call returns.
  const auto info = p.device_info();
  if (info) {
    EXPECT_FALSE(info->model.empty());
  }
}

#endif

}  // namespace
}  // namespace zv::signaling
