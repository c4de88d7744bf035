// Connecting a signalling session: one attempt per URL with the v1 -> v0 path
// fallback, the validate call that explains a refused upgrade, the wait for the
// join response, region failover on a hosted deployment, and the start of the
// session once a link is confirmed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "net/transport.h"
#include "net/url.h"
#include "protocol/messages.h"
#include "signaling/error.h"
#include "signaling/options.h"
#include "signaling/session.h"
#include "signaling/signal_stream.h"

namespace zv::signaling {

inline constexpr std::chrono::seconds kValidateLimit{3};
inline constexpr std::chrono::seconds kJoinResponseLimit{5};

// A running session: the server's join response, the session core (with the
// keep-alive started) and the receiving end of the session's events.
struct ConnectResult {
  proto::JoinResponse join_response;
  std::shared_ptr<SessionCore> core;
  SessionEventReceiver events;
};

// The exported connect's body: the publisher offer decoded (InvalidInput
// "publisher offer: {}"), the record laid over the default options, and
// run_connect_task spawned on the core runtime and awaited. Until it succeeds,
// destroying this operation or a failed connect cancels the session token, which
// stops the task at its next step. A task that ends without a result gives Other
// "connect task failed: {}".
boost::asio::awaitable<Result<ConnectResult, SignalError>> connect_signal_session(
    std::string url, std::string token, SignalOptionsRecord options, std::optional<Bytes> publisher_offer,
    SignalEnv env = {});

// The same with the session's options already built (their token becomes the
// session token).
boost::asio::awaitable<Result<ConnectResult, SignalError>> connect_signal_session(
    std::string url, std::string token, SignalOptions options, std::optional<Bytes> publisher_offer,
    SignalEnv env = {});

// The connect task: an attempt on `url`, then, when region failover is on and the
// failure was not a cancellation, one attempt per region URL in the server's
// order (failed ones forgotten). The last error is returned; the first when the
// region list is empty or could not be fetched.
boost::asio::awaitable<Result<ConnectResult, SignalSessionError>> run_connect_task(
    std::string url, std::string token, SignalOptions options, std::optional<proto::SessionDescription> offer,
    std::shared_ptr<const SignalEnv> env);

struct AttemptResult {
  std::shared_ptr<SignalSessionInner> inner;
  proto::JoinResponse join_response;
  ResponseReceiver responses;
};

// One attempt on one URL, each long step raced with the session token. A
// failure after the stream was opened closes it.
boost::asio::awaitable<Result<AttemptResult, SignalSessionError>> connect_attempt(
    std::string url, std::string token, SignalOptions options, std::optional<proto::SessionDescription> offer,
    std::shared_ptr<const SignalEnv> env);

struct OpenedSignal {
  SignalStream stream;
  ResponseReceiver responses;
  bool single_pc_mode = false;  // true exactly when the v1 path was used
};

// Opens the link on the v1 path (single_peer_connection) or v0; a v1 upgrade
// answered 404 is retried on v0. A failed connect is explained by the validate
// call, except TokenFormat and TransportNotConfigured, which return at once.
boost::asio::awaitable<Result<OpenedSignal, SignalSessionError>> open_signal_stream(
    std::string url, std::string token, SignalOptions options, std::optional<proto::SessionDescription> offer,
    const SignalEnv& env);

// GET of the validate URL of `signal_url` with the Authorization header, under
// kValidateLimit: the Client or Server error that replaces the connect error, or
// none (no HTTP client, another status, a transport error, the limit passing).
boost::asio::awaitable<std::optional<SignalSessionError>> validate_connection(net::Url signal_url,
                                                                             std::string token,
                                                                             const SignalEnv& env);

// The status (outside 100..999 as 502): 400..499 Client, 500..599 Server, both
// with the body as text (invalid UTF-8 replaced); anything else none.
boost::asio::awaitable<std::optional<SignalSessionError>> request_validate(net::HttpClient& client,
                                                                          std::string validate_url,
                                                                          std::vector<net::Header> headers);

// The first Join response within kJoinResponseLimit; other responses are
// dropped. Closed when the receiver ends, Timeout "failed to receive
// zorvane_protocol::JoinResponse", Cancelled when `token` fires.
boost::asio::awaitable<Result<proto::JoinResponse, SignalSessionError>> wait_join_response(
    ResponseReceiver& responses, async::CancellationToken token);

// Creates the event channel and spawns the keep-alive; Cancelled when the session
// token fired meanwhile (the keep-alive then closes the link).
boost::asio::awaitable<Result<ConnectResult, SignalSessionError>> start_session(
    std::shared_ptr<SignalSessionInner> inner, proto::JoinResponse join_response, ResponseReceiver responses);

}  // namespace zv::signaling
