// The shared state of one signalling session and the objects that hold it.
//
// Ownership, from the inside out:
// - SignalSessionInner: the state every task of the session shares (join response,
//   URL, options, token text, lifecycle machine, held requests, cancellation
//   token). The keep-alive task and running operations hold references to it, so
//   its lifetime says nothing about whether the host still holds the session.
// - SessionCore: the inner state, the event sender and the current keep-alive
//   handle; one per session.
// - SignalSession: the host's session. Its destructor cancels the session token,
//   after which the keep-alive closes the link and ends; the exported object wraps
//   exactly one SignalSession, so releasing the last handle stops the session.
//
// Rules of a session:
// - Order: requests reach the writer in the order their sends took the read lock
//   and handed over; held requests go before any request sent after their flush
//   began (HeldRequests). Concurrent sends keep no order among themselves.
//   Responses reach the event queue in the order the link delivered them, each
//   link's before the Closed event that reports its loss.
// - Queues: the writer's queue holds 8 (senders wait). The response channel and
//   the event channel are unbounded, so the reader and the keep-alive never wait
//   on a host that pulls slowly (a control input is never lost); what they hold
//   is what the server sent and the host has not pulled yet. The held list is
//   unbounded too (see HeldRequests).
// - Host objects: the WsConnection is held only by its stream's two tasks and
//   released when the later one ends, on a runtime thread; every host call's
//   HostFuture is freed once, where its outcome is read or its wait dropped
//   (runtime threads for the stream's tasks). A stream ends its tasks when closed
//   or dropped, so no owner's disappearance leaves one running.
// - Cancellation: the session token stops sends (dropped, Debug line), the
//   keep-alive (which closes the link) and the event queue (none). An exported
//   future freed by its host drops its operation where it stands: a held request
//   already handed to the writer stays sent, one not yet handed over stays held.
// - Locks, in this order only: a core's restart lock, the lifecycle lock (read
//   for sends, the ping and is_connected; write for set_reconnected, close,
//   a loss and a restart), then the held-requests mutex. A flush runs under the
//   read lock before a connected send and under the write lock in
//   set_reconnected; a restart holds the write lock across its connect and the
//   5-second wait for the answer, so sends meanwhile wait for it. A stream is
//   closed with the lifecycle lock released, except one a restart's Reconnect
//   hands back (closed under the write lock, within the close budget). A send
//   waits for its host send under the read lock; the ping's answer is awaited
//   without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.h"
#include "async/lock.h"
#include "async/mpsc.h"
#include "async/task.h"
#include "net/registry.h"
#include "protocol/messages.h"
#include "signaling/device.h"
#include "signaling/held_requests.h"
#include "signaling/lifecycle.h"
#include "signaling/options.h"
#include "signaling/region_url_provider.h"
#include "signaling/signal_stream.h"

namespace zv::signaling {

class SignalSessionInner;

// One item of a session's event channel: a server message, or the loss of the
// link with its reason.
struct SessionEvent {
  enum class Kind : uint8_t { Signal, Closed };
  Kind kind = Kind::Signal;
  std::unique_ptr<proto::SignalResponse> response;  // Signal
  std::string reason;                               // Closed

  static SessionEvent signal(std::unique_ptr<proto::SignalResponse> r) { return {Kind::Signal, std::move(r), {}}; }
  static SessionEvent closed(std::string reason) { return {Kind::Closed, nullptr, std::move(reason)}; }
};

using SessionEventSender = async::mpsc::UnboundedSender<SessionEvent>;
using SessionEventReceiver = async::mpsc::Receiver<SessionEvent>;

// The task that consumes one link's responses (spawned by a connect or resume).
using KeepAliveTask = std::function<boost::asio::awaitable<void>(std::shared_ptr<SignalSessionInner>,
                                                                 SessionEventSender, ResponseReceiver)>;

// The keep-alive of a link: forwards every response as an event (RefreshToken
// replaces the token, PongResp sets the round trip), pings at once and then every
// ping interval, and reports the link lost when its responses end ("stream
// closed") or nothing arrives within the ping timeout ("ping timeout"), once the
// machine accepts TransportFailed. A ping interval or timeout of 0 or less: no
// pings and no deadline. A cancelled session token closes the link.
// Each ping goes out in a task of its own (one at a time; a tick while one is on
// its way is skipped), so responses are read while the ping waits for the lock or
// the writer. The ping timeout counts from the later of the last response and the
// departure of the first ping after it: a ping held up in the client's own queue
// costs the link nothing, and a hung host send is the send limit's to catch.
boost::asio::awaitable<void> run_keepalive_task(std::shared_ptr<SignalSessionInner> inner, SessionEventSender events,
                                                ResponseReceiver responses);

// The SignalRequest cases that are only meaningful on the link they were made
// for: never held for a later flush.
bool is_pass_through(const proto::SignalRequest& request);

// What a session reaches outside itself. The defaults are the process's: the
// registered transports, the process-wide region provider, this machine.
struct SignalEnv {
  std::function<std::shared_ptr<net::WsClient>()> ws_client = [] { return net::ws_client(); };
  std::function<std::shared_ptr<net::HttpClient>()> http_client = [] { return net::http_client(); };
  std::shared_ptr<RegionUrlProvider> regions;  // null: region_url_provider()
  const DevicePlatform* platform = nullptr;    // null: system_platform()
  // Started for every confirmed link. Without one nothing reads the responses
  // and a cancelled session's link is closed by whoever sees the cancel.
  KeepAliveTask keepalive = &run_keepalive_task;

  RegionUrlProvider& region_provider() const { return regions ? *regions : region_url_provider(); }
  const DevicePlatform& device_platform() const { return platform ? *platform : system_platform(); }
};

class SignalSessionInner {
 public:
  SignalSessionInner(proto::JoinResponse join_response, std::string url, SignalOptions options, std::string token,
                     SignalLifecycleState lifecycle, bool single_pc_mode, std::shared_ptr<const SignalEnv> env);

  const proto::JoinResponse& join_response() const { return join_response_; }
  // The URL the successful attempt used; a resume reconnects to it.
  const std::string& url() const { return url_; }
  const SignalOptions& options() const { return options_; }
  const async::CancellationToken& cancellation_token() const { return options_.cancellation_token; }
  bool single_pc_mode() const { return single_pc_mode_; }
  const SignalEnv& env() const { return *env_; }

  // The current access token (short lock).
  std::string token() const;
  void set_token(std::string token);

  // The previous value of the request counter (first 1), wrapping after 2^32 - 1.
  uint32_t next_request_id() { return request_counter_.fetch_add(1, std::memory_order_relaxed); }

  async::RwLock<SignalLifecycleState>& lifecycle() { return lifecycle_; }
  HeldRequests& held_requests() { return held_requests_; }

  // Hands a request to the link, raced with the session token: dropped (Debug
  // "dropping signal: session cancelled") once the token has fired.
  boost::asio::awaitable<void> send(proto::SignalRequest request);
  // Under the read lock: Connected flushes the held requests and sends; a
  // pass-through kind goes out on a resumed link's stream; everything else is
  // held. A failed send is held (at the back) with "send failed".
  boost::asio::awaitable<void> send_or_queue(proto::SignalRequest request);
  // The keep-alive's ping, never held: under the read lock, Connected flushes the
  // held requests and both Connected and a resumed link hand the ping to the
  // writer; then, with the lock released, waits for the host's answer. Whether the
  // host took the frame (false: no link, the writer gone, the send failed).
  boost::asio::awaitable<bool> send_ping(proto::SignalRequest ping);
  // Drops a pass-through kind with Warn "dropping pass-through signal: {}";
  // holds any other.
  boost::asio::awaitable<void> queue_request(proto::SignalRequest request, std::string_view reason);
  // Feeds Reconnected under the write lock and, once Connected, flushes the held
  // requests raced with the session token, still under the write lock.
  boost::asio::awaitable<void> set_reconnected();

  // Closes the current link without reporting a loss: Close under the write
  // lock; when accepted, the handed-back stream is closed with the lock released,
  // then CloseComplete. Rejected (Disconnecting, Closed, Connecting): nothing.
  boost::asio::awaitable<void> close_transport();

  // Under the read lock: Connected, or Reconnecting with a stream.
  boost::asio::awaitable<bool> is_connected();

 private:
  const proto::JoinResponse join_response_;
  const std::string url_;
  const SignalOptions options_;
  mutable std::mutex token_mu_;
  std::string token_;
  async::RwLock<SignalLifecycleState> lifecycle_;
  HeldRequests held_requests_;
  std::atomic<uint32_t> request_counter_{1};
  const bool single_pc_mode_;
  const std::shared_ptr<const SignalEnv> env_;
};

class SessionCore {
 public:
  SessionCore(std::shared_ptr<SignalSessionInner> inner, SessionEventSender events)
      : inner_(std::move(inner)), events_(std::move(events)) {}

  const std::shared_ptr<SignalSessionInner>& inner() const { return inner_; }
  const SessionEventSender& events() const { return events_; }

  // The handle of the running keep-alive (short lock).
  void set_keepalive(async::JoinHandle<void> h);
  async::JoinHandle<void> take_keepalive();

  // Held by a restart from its shutdown until its keep-alive is stored, so that
  // restarts run one after the other.
  async::Mutex<void>& restart_lock() { return restart_mu_; }

 private:
  async::Mutex<void> restart_mu_;
  std::shared_ptr<SignalSessionInner> inner_;
  SessionEventSender events_;
  std::mutex keepalive_mu_;
  async::JoinHandle<void> keepalive_;
};

// The host's handle of a session: the core and the session token. Destroying it
// cancels the token (move-only, so exactly one cancel per session object).
class SignalSession {
 public:
  explicit SignalSession(std::shared_ptr<SessionCore> core)
      : core_(std::move(core)), token_(core_->inner()->cancellation_token()) {}
  SignalSession(SignalSession&&) noexcept = default;
  SignalSession& operator=(SignalSession&&) = delete;
  SignalSession(const SignalSession&) = delete;
  SignalSession& operator=(const SignalSession&) = delete;
  ~SignalSession() {
    if (core_) token_.cancel();
  }

  const std::shared_ptr<SessionCore>& core() const { return core_; }
  const std::shared_ptr<SignalSessionInner>& inner() const { return core_->inner(); }
  const async::CancellationToken& token() const { return token_; }

 private:
  std::shared_ptr<SessionCore> core_;
  async::CancellationToken token_;
};

// The host's end of a session's events, pulled one at a time.
class SignalEventQueue {
 public:
  SignalEventQueue(SessionEventReceiver events, async::CancellationToken token)
      : events_(std::move(events)), token_(std::move(token)) {}

  // One caller at a time: the next event, or none once the session token has
  // fired (even with events queued) or every sender is gone.
  boost::asio::awaitable<std::optional<SessionEvent>> next_event();

 private:
  async::Mutex<SessionEventReceiver> events_;
  async::CancellationToken token_;
};

}  // namespace zv::signaling
