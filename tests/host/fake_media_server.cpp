#include "host/fake_media_server.h"

#include <condition_variable>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/ascii.h"

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace proto = zv::proto;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;
// Makes an operation return its error code in a tuple instead of throwing, so the coroutines here
// can end quietly when a client leaves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Parks until cancel() of the timer wakes every waiter.
asio::awaitable<void> park(asio::steady_timer& t) {
  // The far expiry means that only a cancel ends the wait. Setting it also cancels waits already
  // pending on this timer, so callers must test their condition again in a loop.
  t.expires_at(asio::steady_timer::time_point::max());
  (void)co_await t.async_wait(kTuple);
}

}  // namespace

// Returns the first match; headers_named collects the repeated ones.
std::optional<std::string> FakeMediaServer::Seen::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (zv::equals_ignore_ascii_case(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> FakeMediaServer::Seen::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (zv::equals_ignore_ascii_case(n, name)) out.push_back(v);
  return out;
}

// Held by shared_ptr in the server, in each connection coroutine and in each Impl, so none of them
// depends on the server object's address. mu guards the fields below it.
struct FakeMediaServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  uint64_t version = 0;
  std::map<std::string, WsRoute> ws_routes;
  std::map<std::string, HttpRoute> http_routes;
  std::vector<Seen> seen;
  std::vector<proto::SignalRequest> requests;
  size_t closed_by_client = 0;
  size_t open = 0;

  // Runs f under the lock and bumps the version in the same step, so a waiter cannot see one
  // without the other. f must not call anything that locks mu again.
  template <class F>
  void record(F f) {
    {
      std::lock_guard lock(mu);
      f();
      ++version;
    }
    changed.notify_all();
  }
};

struct WsPeer::Impl {
  Impl(WsStream s, std::shared_ptr<FakeMediaServer::State> st, bool pings, std::chrono::milliseconds delay)
      : ws(std::move(s)), state(std::move(st)), answer_pings(pings), pong_delay(delay),
        out_wake(ws.get_executor()), in_wake(ws.get_executor()) {}

  // A close travels through the same queue as frames, so whatever was queued before it is written
  // first.
  struct Out {
    std::vector<uint8_t> frame;
    bool close = false;
  };

  void queue(Out o) {
    outbox.push_back(std::move(o));
    out_wake.cancel();
  }

  // The single writer of data frames, as Beast does not allow overlapping writes. Pongs and script
  // messages therefore both go through the outbox.
  asio::awaitable<void> write_loop() {
    for (;;) {
      while (outbox.empty() && !closed) co_await park(out_wake);
      if (outbox.empty()) co_return;
      Out item = std::move(outbox.front());
      outbox.pop_front();
      if (item.close) {
        // Set before the close starts, because the close also makes the read loop fail, and that
        // loop uses the flag to tell who ended the session.
        server_closed = true;
        (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
        co_return;
      }
      auto [ec, n] = co_await ws.async_write(asio::buffer(item.frame), kTuple);
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> queue_after(std::shared_ptr<Impl> self, std::chrono::milliseconds d, Out o) {
    asio::steady_timer t(self->ws.get_executor(), d);
    (void)co_await t.async_wait(kTuple);
    if (!self->closed) self->queue(std::move(o));
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      if (ec) break;
      const auto data = buf.data();
      auto decoded = proto::decode<proto::SignalRequest>(
          zv::Bytes::copy_from(std::span(static_cast<const uint8_t*>(data.data()), data.size())));
      if (!decoded) continue;
      state->record([&] { state->requests.push_back(*decoded); });
      if (auto* ping = std::get_if<proto::SignalRequest::Message::Ping>(&decoded->message); ping && answer_pings) {
        proto::SignalResponse pong;
        proto::Pong p;
        p.last_ping_timestamp = ping->value.timestamp;
        p.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        pong.message = proto::SignalResponse::Message::PongResp{p};
        Out out{proto::encode(pong).to_vector(), false};
        if (pong_delay.count() > 0)
          asio::co_spawn(ws.get_executor(), queue_after(self, pong_delay, std::move(out)), asio::detached);
        else
          queue(std::move(out));
      }
      inbox.push_back(std::move(decoded).value());
      in_wake.cancel();
    }
    closed = true;
    const bool by_client = !server_closed;
    state->record([&] {
      --state->open;
      if (by_client) ++state->closed_by_client;
    });
    out_wake.cancel();
    in_wake.cancel();
  }

  WsStream ws;
  std::shared_ptr<FakeMediaServer::State> state;
  bool answer_pings;
  std::chrono::milliseconds pong_delay;
  asio::steady_timer out_wake;
  asio::steady_timer in_wake;
  std::deque<Out> outbox;
  std::deque<proto::SignalRequest> inbox;
  bool closed = false;
  bool server_closed = false;
};

void WsPeer::send(const proto::SignalResponse& response) { impl_->queue({proto::encode(response).to_vector(), false}); }
void WsPeer::send_raw(std::vector<uint8_t> frame) { impl_->queue({std::move(frame), false}); }
void WsPeer::close() { impl_->queue({{}, true}); }

asio::awaitable<void> WsPeer::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(impl_->ws.get_executor(), d);
  (void)co_await t.async_wait(kTuple);
}

// Requests received before the close are still handed out; nullopt comes only when the session is
// closed and the inbox is empty.
asio::awaitable<std::optional<proto::SignalRequest>> WsPeer::next_request() {
  while (impl_->inbox.empty() && !impl_->closed) co_await park(impl_->in_wake);
  if (impl_->inbox.empty()) co_return std::nullopt;
  proto::SignalRequest r = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  co_return r;
}

asio::awaitable<void> WsPeer::until_closed() {
  while (!impl_->closed) co_await park(impl_->in_wake);
}

namespace {

asio::awaitable<void> serve(std::shared_ptr<FakeMediaServer::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, read_n] = co_await http::async_read(stream, buf, req, kTuple);
  if (rec) co_return;

  FakeMediaServer::Seen seen;
  const std::string_view target = req.target();
  seen.method = std::string(req.method_string());
  seen.path = target_path(target);
  if (const size_t q = target.find('?'); q != std::string_view::npos) seen.query = std::string(target.substr(q + 1));
  for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  seen.upgrade = websocket::is_upgrade(req);

  std::optional<FakeMediaServer::WsRoute> ws_route;
  std::optional<FakeMediaServer::HttpRoute> http_route;
  state->record([&] {
    state->seen.push_back(seen);
    if (seen.upgrade) {
      auto it = state->ws_routes.find(seen.path);
      if (it != state->ws_routes.end()) ws_route = it->second;
    } else {
      auto it = state->http_routes.find(seen.path);
      if (it != state->http_routes.end()) http_route = it->second;
    }
  });

  auto answer = [&](unsigned status, const HeaderList& headers, const std::string& body) -> asio::awaitable<void> {
    http::response<http::string_body> res(static_cast<http::status>(status), req.version());
    for (const auto& [n, v] : headers) res.insert(n, v);
    res.body() = body;
    res.keep_alive(false);
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, kTuple);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  };

  if (!seen.upgrade) {
    FakeMediaServer::HttpRoute r;
    if (http_route) {
      r = *http_route;
    } else {
      r.status = 404;
      r.body = "not found";
    }
    if (r.never || r.delay.count() > 0) {
      asio::steady_timer t(stream.get_executor());
      if (r.never) {
        t.expires_at(asio::steady_timer::time_point::max());
      } else {
        t.expires_after(r.delay);
      }
      (void)co_await t.async_wait(kTuple);
    }
    co_await answer(r.status, r.headers, r.body);
    co_return;
  }

  if (!ws_route || ws_route->upgrade_status != 101) {
    const unsigned status = ws_route ? ws_route->upgrade_status : 404;
    const std::string body = ws_route ? ws_route->decline_body : std::string("not found");
    const HeaderList headers{{"Content-Type", "text/plain"}};
    co_await answer(status, headers, body);
    co_return;
  }

  WsStream ws(std::move(stream));
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  ws.binary(true);
  auto impl = std::make_shared<WsPeer::Impl>(std::move(ws), state, ws_route->answer_pings, ws_route->pong_delay);
  state->record([&] { ++state->open; });
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [impl]() { return impl->read_loop(impl); }, asio::detached);
  asio::co_spawn(ex, [impl]() { return impl->write_loop(); }, asio::detached);
  WsPeer peer(impl, seen);
  if (ws_route->script) co_await ws_route->script(peer);
  co_await peer.until_closed();
}

}  // namespace

FakeMediaServer::FakeMediaServer()
    : state_(std::make_shared<State>()),
      acceptor_([st = state_](tcp::socket s) { return serve(st, std::move(s)); }) {}

FakeMediaServer::~FakeMediaServer() = default;

// Replaces any earlier route for the path. It does not bump the version, so wait_for does not
// treat it as a change.
void FakeMediaServer::ws(std::string path, WsRoute route) {
  std::lock_guard lock(state_->mu);
  state_->ws_routes[std::move(path)] = std::move(route);
}

void FakeMediaServer::http(std::string path, HttpRoute route) {
  std::lock_guard lock(state_->mu);
  state_->http_routes[std::move(path)] = std::move(route);
}

uint16_t FakeMediaServer::port() const { return acceptor_.port(); }

std::string FakeMediaServer::url(std::string_view scheme, std::string_view path, std::string_view host) const {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

std::vector<FakeMediaServer::Seen> FakeMediaServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

// requests() returns a copy, so its entries can be moved out without touching the recorded list.
std::vector<FakeMediaServer::Seen> FakeMediaServer::requests_to(std::string_view path) const {
  std::vector<Seen> out;
  for (auto& s : requests())
    if (s.path == path) out.push_back(std::move(s));
  return out;
}

std::vector<proto::SignalRequest> FakeMediaServer::signal_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeMediaServer::sessions_closed_by_client() const {
  std::lock_guard lock(state_->mu);
  return state_->closed_by_client;
}

size_t FakeMediaServer::sessions_open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// pred runs without the lock, as it will usually call accessors that take it. With a 50 ms limit
// and no changes it is tried at about 0, 20 and 40 ms, then a last time at the deadline.
bool FakeMediaServer::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen_version;
    {
      std::lock_guard lock(state_->mu);
      // Read before pred runs, so a change that arrives during pred makes the wait below return at
      // once instead of being missed.
      seen_version = state_->version;
    }
    if (pred()) return true;
    std::unique_lock lock(state_->mu);
    // Checked again on every change, and now and then for conditions outside the server.
    const auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    state_->changed.wait_until(lock, wake, [&] { return state_->version != seen_version; });
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

namespace scripts {

proto::SignalResponse join_message(proto::JoinResponse join) {
  proto::SignalResponse r;
  r.message = proto::SignalResponse::Message::Join{std::move(join)};
  return r;
}

proto::JoinResponse sample_join(int32_t ping_interval, int32_t ping_timeout) {
  proto::JoinResponse j;
  proto::ParticipantInfo p;
  p.sid = "PA_1";
  j.participant = p;
  j.server_version = "1.0.0";
  j.ping_interval = ping_interval;
  j.ping_timeout = ping_timeout;
  return j;
}

// The captures live in the script object, which serve keeps in its copy of the route until the
// coroutine is done. A zero delay sends the join straight away.
FakeMediaServer::Script join_after(std::chrono::milliseconds delay, proto::JoinResponse join) {
  return [delay, join](WsPeer& peer) -> asio::awaitable<void> {
    if (delay.count() > 0) co_await peer.sleep(delay);
    peer.send(join_message(join));
  };
}

// Queues the responses in order and returns, leaving the session open.
FakeMediaServer::Script respond(std::vector<proto::SignalResponse> responses) {
  return [responses](WsPeer& peer) -> asio::awaitable<void> {
    for (const auto& r : responses) peer.send(r);
    co_return;
  };
}

// The close comes after a completed handshake, so the client first sees a successful upgrade.
FakeMediaServer::Script close_at_once() {
  return [](WsPeer& peer) -> asio::awaitable<void> {
    peer.close();
    co_return;
  };
}

}  // namespace scripts

}  // namespace host
