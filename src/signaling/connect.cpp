/*
 * Turns a URL and token into a running session, or into the error that best explains why there is
 * none. connect_signal_session spawns run_connect_task, which calls connect_attempt for the given
 * URL and then, if need be, for region URLs. Each attempt opens a stream, waits for the join
 * response and hands the stream to a lifecycle machine owned by the session's inner object; the
 * response receiver travels beside it until start_session gives it to the keep-alive. One
 * cancellation token, copied out of the options, links all these steps, and Cancelled ends the
 * work without trying another URL.
 */
#include "signaling/connect.h"

#include <fmt/format.h>

#include "async/select.h"
#include "base/log.h"
#include "signaling/auth.h"
#include "signaling/race.h"
#include "signaling/signal_url.h"
#include "base/utf8.h"

namespace zv::signaling {

namespace {

constexpr std::string_view kTarget = "zorvane_signaling";
using E = SignalSessionError;
using Input = SignalLifecycleInput;

std::string_view path_name(bool v1) { return v1 ? "v1" : "v0"; }

bool is_kind(const E& e, E::Kind k) { return e.kind() == k; }

// Responses up to the first Join; the others are dropped without a log.
boost::asio::awaitable<Result<proto::JoinResponse, E>> receive_join(ResponseReceiver& responses) {
  // There is no limit on the number of skipped responses here; the caller's timeout is what bounds
  // the loop.
  for (;;) {
    auto next = co_await responses.recv();
    if (!next) co_return Err(E::closed());
    if (auto* join = std::get_if<proto::SignalResponse::Message::Join>(&(*next)->message))
      co_return std::move(join->value);
  }
}

boost::asio::awaitable<Result<proto::JoinResponse, E>> receive_join_in_time(ResponseReceiver& responses) {
  // One limit spans the whole loop, so a server that keeps sending other responses does not extend
  // the wait.
  auto timed = co_await async::timeout(receive_join(responses), kJoinResponseLimit);
  if (!timed) co_return Err(E::timeout("failed to receive zorvane_protocol::JoinResponse"));
  // The outer result tells whether the limit passed; the inner one is handed on as it is, so
  // Closed stays distinct from Timeout.
  co_return std::move(timed).value();
}

}  // namespace

boost::asio::awaitable<Result<ConnectResult, SignalError>> connect_signal_session(
    std::string url, std::string token, SignalOptionsRecord options, std::optional<Bytes> publisher_offer,
    SignalEnv env) {
  return connect_signal_session(std::move(url), std::move(token), into_core(options), std::move(publisher_offer),
                                std::move(env));
}

boost::asio::awaitable<Result<ConnectResult, SignalError>> connect_signal_session(
    std::string url, std::string token, SignalOptions options, std::optional<Bytes> publisher_offer,
    SignalEnv env) {
  std::optional<proto::SessionDescription> offer;
  if (publisher_offer) {
    // Decoding comes before the guard and the task exist, so a malformed offer returns with
    // nothing started and the caller's token untouched.
    auto decoded = proto::decode<proto::SessionDescription>(*publisher_offer);
    if (!decoded) co_return Err(SignalError::invalid_input(fmt::format("publisher offer: {}", decoded.error().display())));
    offer = std::move(decoded).value();
  }
  // Until the connect succeeded, leaving this frame (a failure, or the caller
  // dropping the operation) cancels the token.
  async::DropGuard guard = options.cancellation_token.drop_guard();
  // The task gets its own strings, options and offer and shares ownership of the environment,
  // because it may outlive this frame: if the caller drops the operation, the guard cancels the
  // token and the task ends by itself.
  auto task = async::spawn(async::core_runtime(),
                           run_connect_task(std::move(url), std::move(token), options, std::move(offer),
                                            std::make_shared<const SignalEnv>(std::move(env))));
  auto joined = co_await task.join();
  // Two layers of failure: here the task gave no result at all, while below it ran and reported a
  // connect error.
  if (!joined) co_return Err(SignalError::other(fmt::format("connect task failed: {}", joined.error().display())));
  auto result = std::move(joined).value();
  if (!result) co_return Err(SignalError::from_core(result.error()));
  (void)guard.disarm();
  // The guard has to be disarmed before this return; still armed, it would cancel the token that
  // the new session runs on as the frame is destroyed.
  co_return std::move(result).value();
}

boost::asio::awaitable<Result<ConnectResult, SignalSessionError>> run_connect_task(
    std::string url, std::string token, SignalOptions options, std::optional<proto::SessionDescription> offer,
    std::shared_ptr<const SignalEnv> env) {
  const async::CancellationToken cancel = options.cancellation_token;
  auto first = co_await connect_attempt(url, token, options, offer, env);
  if (first) {
    co_return co_await start_session(std::move(first->inner), std::move(first->join_response),
                                     std::move(first->responses));
  }
  E error = std::move(first).error();
  if (is_kind(error, E::Kind::Cancelled) || !options.region_failover) co_return Err(std::move(error));
  // A 403 is left out of the log only; failover goes on for it as for other handshake errors.
  if (is_kind(error, E::Kind::Handshake) && error.status() != 403)
    ZV_ERROR(kTarget, "unexpected signal error: {}", error.display());

  RegionUrlProvider& regions = env->region_provider();
  // The fetch can take long, so it is raced too. Cancelled wins over the first error, while
  // another fetch failure is just logged and the first error returned.
  auto fetched = co_await raced(regions.fetch_region_urls(url, token), cancel);
  if (!fetched) {
    if (is_kind(fetched.error(), E::Kind::Cancelled)) co_return Err(std::move(fetched).error());
    ZV_WARN(kTarget, "failed to fetch region urls: {}; surfacing original connection error",
            fetched.error().display());
    co_return Err(std::move(error));
  }

  // Starting from the first error covers an empty list. If the URL fails with Handshake 500,
  // region A with Timeout and region B with Closed, the caller gets Closed.
  E last = std::move(error);
  for (const std::string& region : *fetched) {
    ZV_INFO(kTarget, "fallback connection to: {}", redacted_region_url(region));
    // Token, options and offer are passed as copies because a later region may need them again.
    auto attempt = co_await connect_attempt(region, token, options, offer, env);
    if (attempt) {
      co_return co_await start_session(std::move(attempt->inner), std::move(attempt->join_response),
                                       std::move(attempt->responses));
    }
    if (is_kind(attempt.error(), E::Kind::Cancelled)) co_return Err(std::move(attempt).error());
    // The cancellation check above comes first, so a region whose attempt was merely cancelled is
    // not forgotten.
    regions.forget_failed_region(url, region);
    last = std::move(attempt).error();
  }
  co_return Err(std::move(last));
}

boost::asio::awaitable<Result<AttemptResult, SignalSessionError>> connect_attempt(
    std::string url, std::string token, SignalOptions options, std::optional<proto::SessionDescription> offer,
    std::shared_ptr<const SignalEnv> env) {
  // Each attempt has its own machine, so a failed URL leaves no state behind for the next one.
  SignalLifecycleState machine;
  const async::CancellationToken cancel = options.cancellation_token;
  auto failed = [&machine](E e) -> Result<AttemptResult, E> {
    (void)machine.step(Input::plain(Input::Kind::ConnectFailed));
    return Err(std::move(e));
  };

  auto opened = co_await raced(open_signal_stream(url, token, options, offer, *env), cancel);
  if (!opened) co_return failed(std::move(opened).error());
  OpenedSignal link = std::move(opened).value();

  // Starting as Cancelled lets a token that fired by now skip the wait and still take the path
  // below that closes the open stream.
  Result<proto::JoinResponse, E> join = Err(E::cancelled());
  if (!cancel.is_cancelled()) join = co_await wait_join_response(link.responses, cancel);
  if (!join) {
    co_await SignalStream::close(std::move(link.stream));
    co_return failed(std::move(join).error());
  }

  (void)machine.step(Input::connect_complete(std::move(link.stream)));
  // The machine already owns the stream here. The join response is passed without a move because
  // the next statement moves it into the result.
  auto inner = std::make_shared<SignalSessionInner>(*join, std::move(url), std::move(options), std::move(token),
                                                    std::move(machine), link.single_pc_mode, std::move(env));
  co_return AttemptResult{std::move(inner), std::move(join).value(), std::move(link.responses)};
}

boost::asio::awaitable<Result<OpenedSignal, SignalSessionError>> open_signal_stream(
    std::string url, std::string token, SignalOptions options, std::optional<proto::SessionDescription> offer,
    const SignalEnv& env) {
  const bool v1 = options.single_peer_connection;
  SignalUrlParams params;
  params.single_peer_connection = v1;
  // The offer travels on the v1 path alone; for v0 it is dropped.
  if (v1) params.publisher_offer = std::move(offer);
  auto signal_url = build_signal_url(url, options, params, env.device_platform());
  if (!signal_url) co_return Err(std::move(signal_url).error());

  const std::shared_ptr<net::WsClient> client = env.ws_client();
  auto opened = co_await SignalStream::connect(*signal_url, token, options.connect_timeout, client);
  if (opened) {
    ZV_DEBUG(kTarget, "signal connection successful: path={}, single_pc_mode={}", path_name(v1), v1);
    co_return OpenedSignal{std::move(opened->stream), std::move(opened->responses), v1};
  }
  E error = std::move(opened).error();
  ZV_WARN(kTarget, "signal connection failed on {} path: {}", path_name(v1), error.debug());
  // The request never left: nothing for a validate call to explain.
  if (is_kind(error, E::Kind::TokenFormat) || is_kind(error, E::Kind::TransportNotConfigured))
    co_return Err(std::move(error));

  // Suppose v1 answers 404 and v0 then answers 500: the 404 is discarded, the validate call uses
  // the v0 URL, and its error or else the v0 one is returned.
  if (v1 && is_kind(error, E::Kind::Handshake) && error.status() == 404) {
    ZV_WARN(kTarget, "v1 path not found (404), falling back to v0 path");
    // Fresh parameters keep the v1 settings, the offer included, out of the v0 URL.
    auto v0_url = build_signal_url(url, options, SignalUrlParams{}, env.device_platform());
    if (!v0_url) co_return Err(std::move(v0_url).error());
    auto fallback = co_await SignalStream::connect(*v0_url, token, options.connect_timeout, client);
    if (fallback) co_return OpenedSignal{std::move(fallback->stream), std::move(fallback->responses), false};
    E v0_error = std::move(fallback).error();
    ZV_ERROR(kTarget, "v0 fallback also failed: {}", v0_error.debug());
    if (is_kind(v0_error, E::Kind::TokenFormat)) co_return Err(std::move(v0_error));
    auto replaced = co_await validate_connection(std::move(v0_url).value(), token, env);
    co_return Err(replaced ? std::move(*replaced) : std::move(v0_error));
  }

  auto replaced = co_await validate_connection(std::move(signal_url).value(), token, env);
  co_return Err(replaced ? std::move(*replaced) : std::move(error));
}

boost::asio::awaitable<std::optional<SignalSessionError>> validate_connection(net::Url signal_url,
                                                                             std::string token,
                                                                             const SignalEnv& env) {
  const net::Url validate_url = build_validate_url(signal_url);
  // Without an HTTP client nothing explains the failure: the connect error stands.
  const std::shared_ptr<net::HttpClient> client = env.http_client();
  if (!client) co_return std::nullopt;
  auto headers = authorization_headers(token);
  // A token that makes no valid header explains nothing new, so the connect error is kept.
  if (!headers) co_return std::nullopt;
  // The request works on a reference to the client, which the local shared pointer keeps alive
  // until the await ends.
  auto answered =
      co_await async::timeout(request_validate(*client, validate_url.href(), std::move(headers).value()), kValidateLimit);
  if (!answered) co_return std::nullopt;
  co_return std::move(answered).value();
}

boost::asio::awaitable<std::optional<SignalSessionError>> request_validate(net::HttpClient& client,
                                                                          std::string validate_url,
                                                                          std::vector<net::Header> headers) {
  auto response = co_await net::http_get(client, std::move(validate_url), std::move(headers));
  if (!response) co_return std::nullopt;
  // A status of 0 becomes 502 and is thus reported as Server(502, body); 200 or 302 gives none,
  // leaving the connect error in place.
  const uint16_t status = response->status >= 100 && response->status <= 999 ? response->status : 502;
  if (status >= 400 && status <= 499) co_return E::client(status, utf8_lossy(response->body.span()));
  if (status >= 500 && status <= 599) co_return E::server(status, utf8_lossy(response->body.span()));
  co_return std::nullopt;
}

boost::asio::awaitable<Result<proto::JoinResponse, SignalSessionError>> wait_join_response(
    ResponseReceiver& responses, async::CancellationToken token) {
  // The token is raced outside the time limit, so it can end the wait before the limit passes.
  co_return co_await raced(receive_join_in_time(responses), std::move(token));
}

boost::asio::awaitable<Result<ConnectResult, SignalSessionError>> start_session(
    std::shared_ptr<SignalSessionInner> inner, proto::JoinResponse join_response, ResponseReceiver responses) {
  // The channel exists before the keep-alive is spawned and is unbounded, so events sent before
  // the caller reads are queued.
  auto events = async::mpsc::unbounded_channel<SessionEvent>();
  auto core = std::make_shared<SessionCore>(inner, events.first);
  const KeepAliveTask& keepalive = inner->env().keepalive;
  if (keepalive)
    core->set_keepalive(async::spawn(async::core_runtime(), keepalive(inner, events.first, std::move(responses))));
  // This check follows the spawn because the responses now belong to the keep-alive, which closes
  // the transport when it sees the token. With no keep-alive nobody else would, so it is closed
  // here.
  if (inner->cancellation_token().is_cancelled()) {
    if (!keepalive) co_await inner->close_transport();
    co_return Err(E::cancelled());
  }
  co_return ConnectResult{std::move(join_response), std::move(core), std::move(events.second)};
}

}  // namespace zv::signaling
