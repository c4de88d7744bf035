/*
 * Reads the device and operating system facts from small system files and turns them into a
 * DeviceInfo or an OS string. device_info() settles the model, then the computer name, then the
 * kind, and a missing model or name ends it with an error. os_name() and os_version() share one
 * os-release lookup and replace an empty answer with a fixed word. File paths start with root_,
 * and an empty root_ also switches the host name from a file to gethostname().
 */
#include "signaling/device_linux.h"

#if defined(__linux__)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/utf8.h"

namespace zv::signaling {

namespace {

enum class ReadStatus { Ok, OpenFailed, ReadFailed };

// Reads a small system file whole (at most 1 MiB).
ReadStatus read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadStatus::OpenFailed;
  out.clear();
  char buf[4096];
  ReadStatus status = ReadStatus::Ok;
  // Reaching the limit ends the loop with status Ok, so a longer file comes back cut, not as a
  // failure.
  while (out.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes read before the failure stay in `out`, so callers must go by the status and not by
      // the content.
      status = ReadStatus::ReadFailed;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return status;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts at the first NUL, not at the first newline: "ab\ncd\n" gives "ab\ncd", as only the outer
// white space goes.
std::string first_line_text(const std::string& content) {
  const std::string model = model_from_buffer(byte_span(content));
  return std::string(trim(model));
}

}  // namespace

Result<DeviceInfo, std::string> LinuxDevicePlatform::device_info() const {
  DeviceInfo info;
  std::string content;
  switch (read_file(path("/sys/class/dmi/id/product_name"), content)) {
    case ReadStatus::OpenFailed: return Err(std::string("sysctlbyname hw.model failed"));
    case ReadStatus::ReadFailed: return Err(std::string("sysctlbyname hw.model read failed"));
    case ReadStatus::Ok: break;
  }
  info.model = first_line_text(content);
  // A blank file counts as a missing model and gives the same text as a failed open.
  if (info.model.empty()) return Err(std::string("sysctlbyname hw.model failed"));

  if (root_.empty()) {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back from the call and stays zero, so the name is terminated even if
    // it was cut to fit.
    if (gethostname(buf, sizeof buf - 1) == 0) info.computer_name = utf8_lossy(std::string_view(buf));
  } else if (read_file(path("/proc/sys/kernel/hostname"), content) == ReadStatus::Ok) {
    info.computer_name = first_line_text(content);
  }
  // One check covers a failed call, an unreadable file and a blank name, since each leaves the
  // field empty.
  if (info.computer_name.empty()) return Err(std::string("SCDynamicStoreCopyComputerName returned null"));

  // Mac hardware keeps its model rules; for any other model a battery is what
  // tells a laptop, and without one the kind stays "other".
  std::optional<bool> battery;
  // Both the model rules and the check after them may ask for the battery; the cached answer keeps
  // that to one directory scan per call.
  const auto probe = [&] {
    if (!battery) battery = has_battery();
    return *battery;
  };
  info.kind = device_kind_from_model(info.model, probe);
  if (info.kind == kDeviceOther && probe()) info.kind = kDeviceLaptop;
  return info;
}

bool LinuxDevicePlatform::has_battery() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(path("/sys/class/power_supply"), ec);
  if (ec) return false;
  // An entry without a readable type file is passed over; the first battery ends the scan.
  for (const auto& entry : it) {
    std::string type;
    if (read_file(entry.path().string() + "/type", type) == ReadStatus::Ok && trim(type) == "Battery")
      return true;
  }
  return false;
}

std::string LinuxDevicePlatform::os_release_field(std::string_view key) const {
  std::string content;
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first readable file decides, even when it lacks the key; the second is tried only when
    // the first cannot be read.
    if (read_file(path(p), content) == ReadStatus::Ok) return utf8_lossy(os_release_value(content, key));
  }
  return {};
}

std::string LinuxDevicePlatform::os_name() const {
  std::string name = os_release_field("NAME");
  return name.empty() ? "Linux" : name;
}

std::string LinuxDevicePlatform::os_version() const {
  std::string version = os_release_field("VERSION_ID");
  return version.empty() ? "Unknown" : version;
}

std::string os_release_value(std::string_view text, std::string_view key) {
  std::string value;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // The line is cut off before any `continue`, so each round shortens the text and the loop
    // ends.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    std::string_view v = line.substr(eq + 1);
    // A repeated key starts afresh; the double-quoted branch appends and would otherwise add to
    // the earlier value.
    value.clear();
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      value = v.substr(1, v.size() - 2);
    } else if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        // A backslash goes only before a quote, backslash, dollar or backtick: a\$b becomes a$b,
        // while a\nb keeps its backslash.
        if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos)
          ++i;
        value += v[i];
      }
    } else {
      value = v;
    }
    // The last assignment wins, as when the file is sourced.
  }
  return value;
}

const DevicePlatform& system_platform() {
  static const LinuxDevicePlatform platform;
  return platform;
}

}  // namespace zv::signaling

#endif
