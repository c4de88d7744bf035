// Log forwarding: the sink that queues the facade's records for the host, and
// the process-wide state behind the two exports.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/lock.h"
#include "async/mpsc.h"
#include "base/log.h"

namespace zv::ffi {

// One record as queued for the host (the exported LogForwardEntry is built from it).
struct ForwardedRecord {
  log::Level level;
  std::string target;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::string message;
};

// Created by the first bootstrap, never destroyed: the queue never closes.
struct LogForwardState {
  async::mpsc::UnboundedSender<ForwardedRecord> tx;
  async::Mutex<async::mpsc::Receiver<ForwardedRecord>> rx;
};

// Sets the maximum level (0 off .. 5 trace); the first call creates the state and
// installs the forwarding sink (skipped without error if another sink is installed).
void log_forward_bootstrap(uint8_t max_level);
// The state, or null before the first bootstrap.
LogForwardState* log_forward_state();
// The next record; none before bootstrap or while another receive waits.
boost::asio::awaitable<std::optional<ForwardedRecord>> log_forward_receive();

}  // namespace zv::ffi
