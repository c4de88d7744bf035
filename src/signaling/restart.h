// Resuming a session on a new link, and closing it for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.h"
#include "base/result.h"
#include "protocol/messages.h"
#include "signaling/error.h"
#include "signaling/session.h"

namespace zv::signaling {

inline constexpr std::chrono::seconds kReconnectResponseLimit{5};

// Closes the current link without reporting a loss, then waits for the running
// keep-alive to end.
boost::asio::awaitable<void> shutdown(SessionCore& core);

// Cancels the session token, then shuts down; final. A second close finds
// nothing left to close and returns at once.
boost::asio::awaitable<void> close_session(const SignalSession& session);

// The exported restart's body: run_restart_task spawned on the core runtime and
// awaited; a task that ends without a result gives Other "restart task failed: {}".
boost::asio::awaitable<Result<proto::ReconnectResponse, SignalError>> restart_session(const SignalSession& session,
                                                                                     int32_t reason);

// The resume, serialised by the core's restart lock from the shutdown of the old
// link until the new keep-alive is stored: Reconnect under the write lock (held
// until the answer), the resume URL on the connected path with the refreshed
// token, no fallback, validate call or failover; the ReconnectResponse, else the
// error with ReconnectFailed fed. Cancelled once the token has fired.
boost::asio::awaitable<Result<proto::ReconnectResponse, SignalSessionError>> run_restart_task(
    std::shared_ptr<SessionCore> core, async::CancellationToken token, int32_t reason);

// The first Reconnect response within kReconnectResponseLimit, raced with
// `token`. Leave fails with LeaveRequest (unknown numbers as 0); anything else is
// dropped with Warn "signal message arrived before ReconnectResponse, dropping: {}".
// Closed when the receiver ends, Timeout "failed to receive
// zorvane_protocol::ReconnectResponse", Cancelled.
boost::asio::awaitable<Result<proto::ReconnectResponse, SignalSessionError>> wait_reconnect_response(
    ResponseReceiver& responses, async::CancellationToken token);

}  // namespace zv::signaling
