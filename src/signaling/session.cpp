/*
 * Moves a session's requests to its link, holds those that find no confirmed link, and hands
 * events to the host. Sends and pings use the stream they find under the lifecycle's read lock,
 * while closing and reconnecting change the state under the write lock, so no stream is taken away
 * during a send. Held requests are flushed before a connected send or ping and once Reconnected
 * leaves the machine Connected. The session token cuts short sends, that last flush and the wait
 * for events.
 */
#include "signaling/session.h"

#include <utility>
#include <variant>

#include "async/select.h"
#include "base/log.h"

namespace zv::signaling {

namespace {

constexpr std::string_view kTarget = "zorvane_signaling";
using Input = SignalLifecycleInput;
using Msg = proto::SignalRequest::Message;

}  // namespace

bool is_pass_through(const proto::SignalRequest& request) {
  const auto& m = request.message;
  // A kind listed here may go out on a resumed link before Reconnected is fed, but is dropped when
  // it cannot be sent; any other kind waits in the held list.
  return std::holds_alternative<Msg::Description1>(m) || std::holds_alternative<Msg::Description2>(m) ||
         std::holds_alternative<Msg::TrickleRequest>(m) || std::holds_alternative<Msg::LeaveRequest>(m) ||
         std::holds_alternative<Msg::SyncState>(m) || std::holds_alternative<Msg::SimulateScenario>(m);
}

SignalSessionInner::SignalSessionInner(proto::JoinResponse join_response, std::string url, SignalOptions options,
                                       std::string token, SignalLifecycleState lifecycle, bool single_pc_mode,
                                       std::shared_ptr<const SignalEnv> env)
    : join_response_(std::move(join_response)),
      url_(std::move(url)),
      options_(std::move(options)),
      token_(std::move(token)),
      lifecycle_(std::move(lifecycle)),
      single_pc_mode_(single_pc_mode),
      env_(std::move(env)) {}

std::string SignalSessionInner::token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

void SignalSessionInner::set_token(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

boost::asio::awaitable<void> SignalSessionInner::close_transport() {
  using Input = SignalLifecycleInput;
  // Declared outside the lock's scope so that the stream outlives the guard; sends arriving during
  // the close then find no link and are held or dropped at once.
  std::optional<SignalStream> stream;
  {
    auto state = co_await lifecycle_.write();
    auto step = state->step(Input::plain(Input::Kind::Close));
    // Of two overlapping closes the second returns here, without waiting for the first to finish.
    if (!step.accepted) co_return;
    stream = std::move(step.stream);
  }
  if (stream) co_await SignalStream::close(std::move(*stream));
  auto state = co_await lifecycle_.write();
  (void)state->step(Input::plain(Input::Kind::CloseComplete));
}

boost::asio::awaitable<bool> SignalSessionInner::is_connected() {
  auto state = co_await lifecycle_.read();
  co_return state->is_connected();
}

boost::asio::awaitable<void> SignalSessionInner::send(proto::SignalRequest request) {
  const async::CancellationToken& token = cancellation_token();
  // The select below lists the send first, and the first wins a tie, so without this check a
  // request could still go out after the cancel.
  if (token.is_cancelled()) {
    ZV_DEBUG(kTarget, "dropping signal: session cancelled");
    co_return;
  }
  auto outcome = co_await async::select(send_or_queue(std::move(request)), token.cancelled());
  if (outcome.index() == 1) ZV_DEBUG(kTarget, "dropping signal: session cancelled");
}

boost::asio::awaitable<void> SignalSessionInner::send_or_queue(proto::SignalRequest request) {
  auto state = co_await lifecycle_.read();
  // Points into the guarded state, so the read guard must live until the send has finished.
  const SignalStream* stream = state->stream();
  const bool connected = state->kind() == SignalLifecycleState::Kind::Connected;
  const bool resumed_link = state->kind() == SignalLifecycleState::Kind::Reconnecting && stream;
  if (connected || (resumed_link && is_pass_through(request))) {
    if (connected) co_await held_requests_.flush(*stream);
    // Passed without std::move because a failure needs the request again. With A and B held,
    // sending C offers A and B first; if C then fails, it goes behind whatever is still held.
    auto sent = co_await stream->send(request);
    if (!sent) co_await queue_request(std::move(request), "send failed");
    co_return;
  }
  co_await queue_request(std::move(request), "no confirmed transport");
}

boost::asio::awaitable<bool> SignalSessionInner::send_ping(proto::SignalRequest ping) {
  std::optional<SignalStream::HandedOver> handed;
  {
    auto state = co_await lifecycle_.read();
    const SignalStream* stream = state->stream();
    const bool connected = state->kind() == SignalLifecycleState::Kind::Connected;
    // Without a link the ping is only meaningful now: it goes.
    if (!connected && !(state->kind() == SignalLifecycleState::Kind::Reconnecting && stream)) co_return false;
    if (connected) co_await held_requests_.flush(*stream);
    auto queued = co_await stream->hand_over(std::move(ping));
    if (!queued) co_return false;
    handed.emplace(std::move(queued).value());
  }
  // The answer is awaited without the lock: a close need not wait for the host's send.
  auto sent = co_await handed->answer();
  co_return bool(sent);
}

boost::asio::awaitable<void> SignalSessionInner::queue_request(proto::SignalRequest request,
                                                               std::string_view reason) {
  if (is_pass_through(request)) {
    ZV_WARN(kTarget, "dropping pass-through signal: {}", reason);
    co_return;
  }
  co_await held_requests_.hold(std::move(request));
}

boost::asio::awaitable<void> SignalSessionInner::set_reconnected() {
  auto state = co_await lifecycle_.write();
  (void)state->step(Input::plain(Input::Kind::Reconnected));
  const async::CancellationToken& token = cancellation_token();
  // Tests the kind, not the step's result, so a Reconnected rejected while already Connected still
  // flushes. Connected also means stream() is not null below.
  if (state->kind() != SignalLifecycleState::Kind::Connected || token.is_cancelled()) co_return;
  // Still under the write lock: no new request overtakes a held one.
  (void)co_await async::select(held_requests_.flush(*state->stream()), token.cancelled());
}

void SessionCore::set_keepalive(async::JoinHandle<void> h) {
  std::lock_guard lock(keepalive_mu_);
  keepalive_ = std::move(h);
}

async::JoinHandle<void> SessionCore::take_keepalive() {
  std::lock_guard lock(keepalive_mu_);
  // The handle is moved out before the guard unlocks, so the caller can await it without blocking
  // set_keepalive.
  return std::move(keepalive_);
}

boost::asio::awaitable<std::optional<SessionEvent>> SignalEventQueue::next_event() {
  auto events = co_await events_.lock();
  if (token_.is_cancelled()) co_return std::nullopt;
  // The token comes first, so a cancel beats an event that is ready at the same moment. The
  // receiver stays locked during the wait, and a second caller queues for it.
  auto next = co_await async::select(token_.cancelled(), events->recv());
  if (next.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(next));
}

}  // namespace zv::signaling
