#include "ffi/log_forward.h"

#include <atomic>
#include <mutex>

namespace zv::ffi {
namespace {

std::atomic<LogForwardState*> g_state{nullptr};

// The facade's sink: every record passes (the facade already compared its level)
// and is queued without waiting.
class LogForwarder final : public log::Sink {
 public:
  bool enabled(const log::Record&) override { return true; }
  void log(log::Record&& r) override {
    LogForwardState* s = g_state.load(std::memory_order_acquire);
    if (!s) return;
    ForwardedRecord e{r.level, std::string(r.target),
                      r.file ? std::optional<std::string>(r.file) : std::nullopt,
                      r.line ? std::optional<uint32_t>(r.line) : std::nullopt, std::move(r.message)};
    (void)s->tx.send(std::move(e));  // the receiver lives as long as the process
  }
  void flush() override {}
};

}  // namespace

void log_forward_bootstrap(uint8_t max_level) {
  static std::once_flag once;
  std::call_once(once, [] {
    auto [tx, rx] = async::mpsc::unbounded_channel<ForwardedRecord>();
    g_state.store(new LogForwardState{std::move(tx), async::Mutex<async::mpsc::Receiver<ForwardedRecord>>(std::move(rx))},
                  std::memory_order_release);
    static LogForwarder* sink = new LogForwarder;
    log::install_sink(sink);  // false when another sink came first: skipped
  });
  log::set_max_level(max_level);
}

LogForwardState* log_forward_state() { return g_state.load(std::memory_order_acquire); }

boost::asio::awaitable<std::optional<ForwardedRecord>> log_forward_receive() {
  LogForwardState* s = log_forward_state();
  if (!s) co_return std::nullopt;
  auto guard = s->rx.try_lock();
  if (!guard) co_return std::nullopt;  // another receive is waiting
  co_return co_await (*guard)->recv();
}

}  // namespace zv::ffi
