/*
 * Resumes a session over a new link and shuts a session down. A resume runs as its own task: under
 * the restart lock it closes the old link and waits for the old keep-alive, then under the
 * lifecycle write lock it steps to Reconnect, connects, waits for the ReconnectResponse and steps
 * to the outcome. The new stream goes into the state machine and its receiver to a new keep-alive.
 * The session's cancellation token can end both network waits.
 */
#include "signaling/restart.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "async/select.h"
#include "async/task.h"
#include "base/log.h"
#include "signaling/race.h"
#include "signaling/signal_url.h"

namespace zv::signaling {

namespace {

constexpr std::string_view kTarget = "zorvane_signaling";
using E = SignalSessionError;
using Input = SignalLifecycleInput;
using Response = proto::SignalResponse::Message;

// Reads messages until one settles the resume: a Reconnect is the answer, a Leave becomes an error
// carrying its reason and action numbers, and the end of the channel is reported as closed. Other
// messages are dropped with a warning. The loop has no time limit of its own.
boost::asio::awaitable<Result<proto::ReconnectResponse, E>> receive_reconnect(ResponseReceiver& responses) {
  for (;;) {
    auto next = co_await responses.recv();
    if (!next) co_return Err(E::closed());
    const proto::SignalResponse& response = **next;
    if (const auto* reconnect = std::get_if<Response::Reconnect>(&response.message))
      co_return reconnect->value;
    if (const auto* leave = std::get_if<Response::Leave>(&response.message)) {
      co_return Err(E::leave_request(static_cast<int32_t>(leave->value.reason_or_default()),
                                     static_cast<int32_t>(leave->value.action_or_default())));
    }
    ZV_WARN(kTarget, "signal message arrived before ReconnectResponse, dropping: {}",
            proto::kind_name(response).value_or("None"));
  }
}

boost::asio::awaitable<Result<proto::ReconnectResponse, E>> receive_reconnect_in_time(ResponseReceiver& responses) {
  // The limit spans the whole wait, so dropped messages do not extend it.
  auto timed = co_await async::timeout(receive_reconnect(responses), kReconnectResponseLimit);
  if (!timed) co_return Err(E::timeout("failed to receive zorvane_protocol::ReconnectResponse"));
  co_return std::move(timed).value();
}

// Steps 8 and 9 of a resume: the new link and its answer.
struct Resumed {
  SignalStream stream;
  ResponseReceiver responses;
  proto::ReconnectResponse response;
};

// Connects with the reconnect parameters and waits for the answer, leaving the state machine to
// the caller. `access_token` is the string given to the connection, while `token` is the
// cancellation token raced with each of the two waits.
boost::asio::awaitable<Result<Resumed, E>> open_resumed_link(const SignalSessionInner& inner,
                                                            async::CancellationToken token, int32_t reason) {
  const std::string access_token = inner.token();
  SignalUrlParams params;
  params.single_peer_connection = inner.single_pc_mode();
  params.reconnect = true;
  params.reconnect_reason = reason;
  // A join response without a participant resumes with an empty SID.
  if (inner.join_response().participant) params.participant_sid = inner.join_response().participant->sid;
  auto url = build_signal_url(inner.url(), inner.options(), params, inner.env().device_platform());
  if (!url) co_return Err(std::move(url).error());

  auto opened = co_await raced(SignalStream::connect(std::move(url).value(), access_token,
                                                     inner.options().connect_timeout, inner.env().ws_client()),
                               token);
  if (!opened) co_return Err(std::move(opened).error());
  SignalStream::Opened link = std::move(opened).value();
  auto answer = co_await wait_reconnect_response(link.responses, token);
  if (!answer) {
    // The link is already open but not yet owned by the state machine, so it has to be closed here
    // on a timeout, a Leave or a cancellation.
    co_await SignalStream::close(std::move(link.stream));
    co_return Err(std::move(answer).error());
  }
  co_return Resumed{std::move(link.stream), std::move(link.responses), std::move(answer).value()};
}

}  // namespace

// Closes the transport first and then waits for the keep-alive to finish. Its handle is taken out
// of the core, so a later call does not join it again; the handle is empty when no keep-alive was
// started. The join result is ignored, so a failed task does not stop the shutdown.
boost::asio::awaitable<void> shutdown(SessionCore& core) {
  co_await core.inner()->close_transport();
  async::JoinHandle<void> keepalive = core.take_keepalive();
  if (keepalive) (void)co_await keepalive.join();
}

boost::asio::awaitable<void> close_session(const SignalSession& session) {
  // Cancelling comes first so that a resume in progress gives up its raced waits, and one that has
  // not yet stepped to Reconnect stops at its own token check.
  session.token().cancel();
  co_await shutdown(*session.core());
}

boost::asio::awaitable<Result<proto::ReconnectResponse, SignalError>> restart_session(const SignalSession& session,
                                                                                     int32_t reason) {
  auto task = async::spawn(async::core_runtime(), run_restart_task(session.core(), session.token(), reason));
  auto joined = co_await task.join();
  // A failed join means the task ended without a result; it is kept apart from a session error,
  // which the task returns normally.
  if (!joined) co_return Err(SignalError::other(fmt::format("restart task failed: {}", joined.error().display())));
  auto result = std::move(joined).value();
  if (!result) co_return Err(SignalError::from_core(result.error()));
  co_return std::move(result).value();
}

boost::asio::awaitable<Result<proto::ReconnectResponse, SignalSessionError>> run_restart_task(
    std::shared_ptr<SessionCore> core, async::CancellationToken token, int32_t reason) {
  // Serialises resumes: a second one waits here until the first has failed or has stored its new
  // keep-alive.
  auto serial = co_await core->restart_lock().lock();
  co_await shutdown(*core);
  const std::shared_ptr<SignalSessionInner>& inner = core->inner();

  std::optional<Resumed> resumed;
  {
    // The write lock is held from the Reconnect step to its outcome, so no other step can come
    // between them.
    auto state = co_await inner->lifecycle().write();
    // The shutdown and the wait for the lock may have taken a while, so the token is checked
    // before the state changes.
    if (token.is_cancelled()) co_return Err(E::cancelled());
    auto step = state->step(Input::plain(Input::Kind::Reconnect));
    if (!step.accepted) co_return Err(E::invalid_state(fmt::format("resume the signal session from {}", state->debug())));
    // An accepted step gives up the old state's stream, and closing it falls to this caller.
    if (step.stream) co_await SignalStream::close(std::move(*step.stream));

    auto opened = co_await open_resumed_link(*inner, token, reason);
    if (!opened) {
      (void)state->step(Input::plain(Input::Kind::ReconnectFailed));
      // The failure step has already been made at this point, and the link needs no closing
      // because open_resumed_link leaves none open on an error.
      co_return Err(std::move(opened).error());
    }
    // Moved to the outer variable because the receiver and the response are used after the
    // lifecycle lock is released.
    resumed.emplace(std::move(opened).value());
    // Only the stream moves into the machine; the receiver goes to the keep-alive.
    (void)state->step(Input::reconnect_complete(std::move(resumed->stream)));
  }

  // The hook may be empty; then no task is started and the receiver is dropped when this coroutine
  // ends.
  const KeepAliveTask& keepalive = inner->env().keepalive;
  if (keepalive) {
    SessionEventSender events = core->events();
    core->set_keepalive(async::spawn(async::core_runtime(), keepalive(inner, std::move(events),
                                                                      std::move(resumed->responses))));
  }
  // Released only after the new keep-alive is stored, so that the next resume's shutdown finds it
  // and waits for it.
  serial.unlock();
  // Closed meanwhile: the new keep-alive closes the link.
  if (token.is_cancelled()) co_return Err(E::cancelled());
  co_return std::move(resumed->response);
}

boost::asio::awaitable<Result<proto::ReconnectResponse, SignalSessionError>> wait_reconnect_response(
    ResponseReceiver& responses, async::CancellationToken token) {
  // The time limit sits inside the race, so a cancellation ends the wait without waiting for the
  // limit.
  co_return co_await raced(receive_reconnect_in_time(responses), std::move(token));
}

}  // namespace zv::signaling
