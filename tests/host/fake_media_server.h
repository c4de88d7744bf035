// A scriptable fake media server on 127.0.0.1: the WebSocket upgrade and plain
// HTTP on one port, routed by path (the query never takes part in routing).
//
// - WebSocket routes answer the upgrade with 101 and run a script, or decline it
//   with a status and a body. A path without a route declines with 404.
// - HTTP routes answer with a status, headers and a body, at once, after a delay
//   or never. A path without a route answers 404 "not found".
// - Every request is recorded (method, path, query, headers, upgrade or not), and
//   so is every SignalRequest a client sends over an accepted WebSocket.
//
// Scripts run on the server's thread; a WsPeer queues frames in order, waits for
// the client's requests and can close. Pings are answered with PongResp unless
// the route turns that off.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/beast_servers.h"
#include "protocol/messages.h"

namespace host {

class WsPeer;

class FakeMediaServer {
 public:
  using Script = std::function<boost::asio::awaitable<void>(WsPeer&)>;

  struct WsRoute {
    unsigned upgrade_status = 101;  // anything else declines the upgrade
    std::string decline_body;
    Script script;                  // after a 101; none: only reads
    bool answer_pings = true;
    std::chrono::milliseconds pong_delay{0};  // each PongResp leaves this long after its Ping
  };

  struct HttpRoute {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool never = false;  // the answer never comes
  };

  struct Seen {
    std::string method;
    std::string path;
    std::string query;  // without the "?"
    HeaderList headers;
    bool upgrade = false;
    // The value of the first header named `name` (ASCII case ignored), or none.
    std::optional<std::string> header(std::string_view name) const;
    // Every header named `name`.
    std::vector<std::string> headers_named(std::string_view name) const;
  };

  FakeMediaServer();
  ~FakeMediaServer();
  FakeMediaServer(const FakeMediaServer&) = delete;
  FakeMediaServer& operator=(const FakeMediaServer&) = delete;

  void ws(std::string path, WsRoute route);
  void http(std::string path, HttpRoute route);
  // Declines the upgrade on `path` with `status` and `body`.
  void decline(std::string path, unsigned status, std::string body = {}) {
    ws(std::move(path), WsRoute{status, std::move(body), nullptr, true});
  }

  uint16_t port() const;
  // "<scheme>://127.0.0.1:<port><path>", or with `host` in place of the address
  // (a hosted-service name reaches this server through the test host's resolver).
  std::string url(std::string_view scheme, std::string_view path = "", std::string_view host = "127.0.0.1") const;

  std::vector<Seen> requests() const;
  std::vector<Seen> requests_to(std::string_view path) const;
  std::vector<zv::proto::SignalRequest> signal_requests() const;
  // WebSocket sessions that ended because the client closed or went away.
  size_t sessions_closed_by_client() const;
  size_t sessions_open() const;

  // Blocks the calling test thread until `pred` holds (checked whenever the
  // server records something), or `limit` passes; returns whether it held.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  LoopbackAcceptor acceptor_;
};

// The server's side of one accepted WebSocket.
class WsPeer {
 public:
  // Frames leave in the order queued.
  void send(const zv::proto::SignalResponse& response);
  void send_raw(std::vector<uint8_t> frame);
  // Closes after the frames queued before it.
  void close();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // The next SignalRequest from the client (pings included); none once the
  // client has closed. An undecodable frame is skipped.
  boost::asio::awaitable<std::optional<zv::proto::SignalRequest>> next_request();
  // Waits until the client has closed or gone away.
  boost::asio::awaitable<void> until_closed();

  const FakeMediaServer::Seen& upgrade_request() const { return upgrade_; }

  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl, FakeMediaServer::Seen upgrade)
      : impl_(std::move(impl)), upgrade_(std::move(upgrade)) {}

 private:
  std::shared_ptr<Impl> impl_;
  FakeMediaServer::Seen upgrade_;
};

// Common scripts.
namespace scripts {

// A SignalResponse carrying `join`.
zv::proto::SignalResponse join_message(zv::proto::JoinResponse join);
// A JoinResponse with a participant "PA_1" and the given ping settings.
zv::proto::JoinResponse sample_join(int32_t ping_interval = 10, int32_t ping_timeout = 20);

// Sends the join response after `delay`, then reads until the client closes.
FakeMediaServer::Script join_after(std::chrono::milliseconds delay, zv::proto::JoinResponse join = sample_join());
// Sends every response in order, then reads until the client closes.
FakeMediaServer::Script respond(std::vector<zv::proto::SignalResponse> responses);
// Closes right after the upgrade.
FakeMediaServer::Script close_at_once();

}  // namespace scripts

}  // namespace host
