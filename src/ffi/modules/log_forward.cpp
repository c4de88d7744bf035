/*
 * Converts between the exported log types and the library's log forwarder, carrying levels across
 * by number.
 */
#include "ffi/log_forward.h"
#include "ffi/types_gen.h"

namespace zv::ffi::impl {

// The forwarder's filter numbers sit one below the exported ones: 1 is passed as 0.
void log_forward_bootstrap(LogForwardFilter level) {
  ::zv::ffi::log_forward_bootstrap(static_cast<uint8_t>(static_cast<int32_t>(level) - 1));
}

boost::asio::awaitable<std::optional<LogForwardEntry>> log_forward_receive() {
  auto r = co_await ::zv::ffi::log_forward_receive();
  if (!r) co_return std::nullopt;
  co_return LogForwardEntry{static_cast<LogForwardLevel>(static_cast<int32_t>(r->level)), std::move(r->target),
                            std::move(r->file), r->line, std::move(r->message)};
}

}  // namespace zv::ffi::impl
