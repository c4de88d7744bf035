// Test helper: a log sink installed once per test process at the most verbose
// level, collecting every record for the test to inspect.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace zv::test {

struct LogEntry {
  log::Level level;
  std::string target;
  std::string message;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
  return os << "[" << static_cast<int>(e.level) << " " << e.target << "] " << e.message;
}

class LogCapture : public log::Sink {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      log::install_sink(c);
      log::set_max_level(5);
      return c;
    }();
    return *capture;
  }

  void log(log::Record&& r) override {
    std::lock_guard lock(mu_);
    entries_.push_back({r.level, std::string(r.target), std::move(r.message)});
  }

  std::vector<LogEntry> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace zv::test
