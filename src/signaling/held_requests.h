// The requests a session holds while it has no confirmed link, and their flush.
//
// Rules:
// - FIFO: requests are held in arrival order and leave in that order. A flush
//   holds the list's mutex from start to end, so a request held meanwhile waits
//   behind it, and two flushes never interleave.
// - No overtaking: the caller flushes under the lifecycle lock (read lock before
//   a connected send, write lock in set_reconnected), and the writer's queue is
//   FIFO, so nothing sent after a flush reaches the host before what it flushed.
// - A request leaves the list the moment the writer's queue accepts it: from
//   then on it belongs to the writer, and a flush cut short (its caller gone, the
//   session token fired) never sends it again.
// - Failure: a hand-over that fails or is cancelled leaves the request at the
//   front; a request the writer ended with unsent goes back to the front; a
//   failed host send drops the request with Error "failed to send queued signal:
//   {}". Each ends the flush; whatever was not handed over stays held.
// - Unbounded: a session holds what its host sends while the link is down; a
//   session closed for good never flushes and drops the list with itself.
//
// Lock order: the lifecycle lock, then this mutex; never the other way round.
#pragma once

#include <deque>

#include <boost/asio/awaitable.hpp>

#include "async/lock.h"
#include "protocol/messages.h"
#include "signaling/signal_stream.h"

namespace zv::signaling {

class HeldRequests {
 public:
  using List = std::deque<proto::SignalRequest>;

  // Appends a request at the back.
  boost::asio::awaitable<void> hold(proto::SignalRequest request);
  // Sends the held requests in order on `stream`, by the rules above.
  boost::asio::awaitable<void> flush(const SignalStream& stream);
  // The list itself, for a look inside.
  auto lock() { return list_.lock(); }

 private:
  async::Mutex<List> list_;
};

}  // namespace zv::signaling
