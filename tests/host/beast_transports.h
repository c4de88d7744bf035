// The network side of the test host's HttpClient and WsClient, built with
// Boost.Beast on the host's own I/O thread. Every operation reports through a
// callback on that thread and can be cancelled from any thread. Host names under
// the hosted service's domains (*.zorvane.cloud, *.zorvane.io) resolve to
// 127.0.0.1, so region URLs reach the loopback servers; a declined WebSocket
// upgrade fails with Http and the server's status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "host/beast_servers.h"

namespace host {

using Octets = std::vector<uint8_t>;

// A transport failure in the library's case order: 1 Timeout, 2 Connection,
// 3 Http, 4 Closed, 5 Other.
struct Failure {
  int32_t index = 0;
  std::string message;
  uint16_t status = 0;
};

struct HttpReply {
  uint16_t status;
  HeaderList headers;
  Octets body;
};

// Cancels one pending operation; safe to call from any thread, more than once.
class Cancel {
 public:
  Cancel(boost::asio::io_context& io, std::shared_ptr<boost::asio::cancellation_signal> s)
      : io_(&io), signal_(std::move(s)) {}
  void operator()() const;

 private:
  boost::asio::io_context* io_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

class HostIo {
 public:
  HostIo();
  ~HostIo();
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class BeastHttp {
 public:
  explicit BeastHttp(HostIo& io) : io_(io) {}
  using Done = std::function<void(std::variant<HttpReply, Failure>)>;
  Cancel request(std::string method, std::string url, HeaderList headers, std::optional<Octets> body, Done done);

 private:
  HostIo& io_;
};

class BeastWsConnection {
 public:
  using SendDone = std::function<void(std::optional<Failure>)>;
  using RecvDone = std::function<void(std::variant<std::optional<Octets>, Failure>)>;
  using CloseDone = std::function<void()>;

  explicit BeastWsConnection(HostIo& io, boost::beast::websocket::stream<boost::beast::tcp_stream> ws);
  Cancel send(Octets frame, SendDone done);
  Cancel recv(RecvDone done);
  Cancel close(CloseDone done);

 private:
  HostIo& io_;
  std::shared_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
};

class BeastWs {
 public:
  explicit BeastWs(HostIo& io) : io_(io) {}
  using Done = std::function<void(std::variant<std::shared_ptr<BeastWsConnection>, Failure>)>;
  Cancel connect(std::string url, HeaderList headers, uint64_t timeout_ms, Done done);

 private:
  HostIo& io_;
};

}  // namespace host
