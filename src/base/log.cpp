/*
 * Keeps the process's one sink and passes it the records it accepts; records are dropped while
 * none is installed.
 */
#include "base/log.h"

namespace zv::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  // The release half pairs with the acquire load in dispatch().
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

void set_max_level(uint8_t level) { g_max_level.store(level > 5 ? 5 : level, std::memory_order_relaxed); }

void dispatch(Record&& record) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink && sink->enabled(record)) sink->log(std::move(record));
}

}  // namespace zv::log
