// Loopback servers built with Boost.Beast for the transport tests: an HTTP
// server that answers from a route table, and a WebSocket server that echoes or
// closes. Each runs on its own thread and listens on 127.0.0.1 at a free port.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Listens on 127.0.0.1 at a free port and serves every connection on its own
// thread's io_context until destroyed. Declare it last in its owner, so that it is
// started after and stopped before what `serve` uses.
class LoopbackAcceptor {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  explicit LoopbackAcceptor(Serve serve);
  ~LoopbackAcceptor();
  uint16_t port() const;

 private:
  boost::asio::awaitable<void> accept_loop();

  Serve serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

class LoopbackHttpServer {
 public:
  struct Reply {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
  };
  struct Seen {
    std::string method, target;
    HeaderList headers;
    std::string body;
  };

  LoopbackHttpServer();
  ~LoopbackHttpServer();

  // Routes match the target's path (the query is ignored); a path without a
  // route gets 404 with the body "not found".
  void route(std::string path, Reply reply);
  std::string url(std::string_view target) const;
  std::vector<Seen> requests() const;

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<Seen> seen_;
  LoopbackAcceptor acceptor_;
};

class LoopbackWsServer {
 public:
  LoopbackWsServer();
  ~LoopbackWsServer();

  // "/echo...": every message comes back as a binary frame until the peer closes.
  // "/close...": the server closes the WebSocket right after the handshake.
  // "/silent...": reads every message and never answers.
  std::string url(std::string_view target) const;
  // The request headers of every handshake, in order.
  std::vector<HeaderList> handshakes() const;

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  mutable std::mutex mutex_;
  std::vector<HeaderList> handshakes_;
  LoopbackAcceptor acceptor_;
};

// The path of a request target: everything before the first "?".
std::string target_path(std::string_view target);

// A port on 127.0.0.1 with nothing listening (bound once, then released).
uint16_t unused_port();

}  // namespace host
