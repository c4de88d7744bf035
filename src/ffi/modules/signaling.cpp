// Exports of the signalling session. The options, errors and reasons are the
// signalling module's own types; a server message crosses re-encoded from its
// decoded form, so fields this protocol does not define are dropped.
#include <utility>

#include "ffi/modules/signaling.h"
#include "ffi/types_gen.h"
#include "signaling/connect.h"
#include "signaling/restart.h"

namespace zv::ffi {

namespace {

// Every kind other than Closed is taken to carry a response, which is dereferenced unchecked, so
// such an event must have one set.
SignalEvent to_exported(signaling::SessionEvent event) {
  if (event.kind == signaling::SessionEvent::Kind::Closed) return SignalEvent{SignalEvent::Closed{std::move(event.reason)}};
  return SignalEvent{SignalEvent::Signal{proto::encode(*event.response)}};
}

}  // namespace

namespace impl {

boost::asio::awaitable<Result<SignalSessionConnected, signaling::SignalError>> connect_signal_session(
    std::string url, std::string token, signaling::SignalOptionsRecord options, std::optional<Bytes> publisher_offer) {
  auto connected = co_await signaling::connect_signal_session(std::move(url), std::move(token), options,
                                                              std::move(publisher_offer));
  if (!connected) co_return Err(std::move(connected).error());
  // A failed connect has already returned, so the value can be taken out here. The cancellation
  // token is then copied from the core before the core is moved into the session object.
  signaling::ConnectResult result = std::move(connected).value();
  // Wrapped before anything else can suspend: from here the session object's
  // release is what stops the session.
  const async::CancellationToken session_token = result.core->inner()->cancellation_token();
  SignalSessionConnected out;
  out.session = Arc<SignalSession>::make(signaling::SignalSession(std::move(result.core)));
  out.join_response = proto::encode(result.join_response);
  // The queue gets the token of the same session, so it can observe that session's cancellation
  // without holding the session object.
  out.events = Arc<SignalEventQueue>::make(std::move(result.events), session_token);
  co_return out;
}

// The Arc is taken by value, so the coroutine itself keeps the session object alive while it is
// suspended, even if the host drops its own handle meanwhile. The other coroutines on a session or
// queue rely on the same thing.
boost::asio::awaitable<Result<Unit, signaling::SignalRequestError>> signalsession_send(Arc<SignalSession> self,
                                                                                 Bytes request) {
  using signaling::SignalRequestError;
  const signaling::SignalSession& session = self->session;
  // Cancellation is tested before decoding, so malformed bytes sent to a cancelled session report
  // closed and not a decode error.
  if (session.token().is_cancelled()) co_return Err(SignalRequestError::closed());
  auto decoded = proto::decode<proto::SignalRequest>(request);
  if (!decoded) co_return Err(SignalRequestError::decode(decoded.error().display()));
  // Bytes can decode without error and still select no message; index 0 is that case, and it is
  // refused before anything reaches the session.
  if (decoded->message.index() == 0) co_return Err(SignalRequestError::empty_request());
  proto::SignalRequest req = std::move(decoded).value();
  co_await session.inner()->send(std::move(req));
  co_return Unit{};
}

boost::asio::awaitable<Unit> signalsession_close(Arc<SignalSession> self) {
  co_await signaling::close_session(self->session);
  co_return Unit{};
}

boost::asio::awaitable<Result<Bytes, signaling::SignalError>> signalsession_restart(Arc<SignalSession> self,
                                                                                   proto::ReconnectReason reason) {
  // The reason goes on as its plain enum number. On success the decoded answer is encoded again
  // for the host; on failure the error is moved out unchanged.
  auto restarted = co_await signaling::restart_session(self->session, static_cast<int32_t>(reason));
  if (!restarted) co_return Err(std::move(restarted).error());
  co_return proto::encode(*restarted);
}

boost::asio::awaitable<Unit> signalsession_set_reconnected(Arc<SignalSession> self) {
  co_await self->session.inner()->set_reconnected();
  co_return Unit{};
}

boost::asio::awaitable<bool> signalsession_is_connected(Arc<SignalSession> self) {
  co_return co_await self->session.inner()->is_connected();
}

// Not a coroutine, unlike signalsession_is_connected: the answer is returned directly, without
// suspending.
bool signalsession_is_single_pc_mode_active(Arc<SignalSession> self) {
  return self->session.inner()->single_pc_mode();
}

uint32_t signalsession_next_request_id(Arc<SignalSession> self) { return self->session.inner()->next_request_id(); }

// This is the string token of the inner session, not the cancellation token that token() on the
// outer session returns in signalsession_send.
std::string signalsession_token(Arc<SignalSession> self) { return self->session.inner()->token(); }

// An empty optional means the queue yielded no event. A Closed event is different: it arrives as a
// value and carries its reason.
boost::asio::awaitable<std::optional<SignalEvent>> signaleventqueue_next_event(Arc<SignalEventQueue> self) {
  auto event = co_await self->queue.next_event();
  if (!event) co_return std::nullopt;
  co_return to_exported(std::move(*event));
}

}  // namespace impl

}  // namespace zv::ffi
