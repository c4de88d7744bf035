// The logging facade. Every log site compares its level with the process-wide
// maximum before it formats anything; records then go to the one installed sink.
// Nothing is ever printed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zv::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Maximum level that passes: 0 lets nothing through (Off), 5 everything.
inline std::atomic<uint8_t> g_max_level{0};

struct Record {
  Level level;
  std::string_view target;  // module path, e.g. "zorvane_signaling::signal_stream"
  const char* file;         // may be null
  uint32_t line;            // 0 when unknown
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(const Record&) { return true; }
  virtual void log(Record&& record) = 0;
  virtual void flush() {}
};

// Installs the sink once per process; later calls return false and change nothing.
bool install_sink(Sink* sink);
void set_max_level(uint8_t level);
inline bool enabled(Level level) {
  return static_cast<uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}
void dispatch(Record&& record);

}  // namespace zv::log

#define ZV_LOG(level, target, ...)                                                        \
  do {                                                                                    \
    if (::zv::log::enabled(level))                                                        \
      ::zv::log::dispatch(::zv::log::Record{level, target, __FILE__,                      \
                                            static_cast<uint32_t>(__LINE__),              \
                                            ::fmt::format(__VA_ARGS__)});                 \
  } while (0)

#define ZV_ERROR(target, ...) ZV_LOG(::zv::log::Level::Error, target, __VA_ARGS__)
#define ZV_WARN(target, ...) ZV_LOG(::zv::log::Level::Warn, target, __VA_ARGS__)
#define ZV_INFO(target, ...) ZV_LOG(::zv::log::Level::Info, target, __VA_ARGS__)
#define ZV_DEBUG(target, ...) ZV_LOG(::zv::log::Level::Debug, target, __VA_ARGS__)
#define ZV_TRACE(target, ...) ZV_LOG(::zv::log::Level::Trace, target, __VA_ARGS__)
