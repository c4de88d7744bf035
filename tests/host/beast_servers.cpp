/*
 * Accepts loopback connections and answers each one in a coroutine of its own, over HTTP or
 * WebSocket. Both servers hand their serve coroutine to a LoopbackAcceptor, whose single thread
 * runs the accept loop and the connections. Tests call the other methods from their own threads,
 * so routes and recorded requests sit behind a mutex that is released before any co_await. A
 * request is recorded before it is answered, so a client that has its reply will find the request
 * in the list.
 */
#include "host/beast_servers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback_any() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// Copies into strings because Beast hands out views into the message. Repeated names stay separate
// entries.
template <class Fields>
HeaderList header_list(const Fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

std::string target_path(std::string_view target) {
  // Without a "?" find returns npos, and substr then keeps the whole target.
  return std::string(target.substr(0, target.find('?')));
}

uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor a(io, loopback_any());
  return a.local_endpoint().port();
}

// --- Acceptor -------------------------------------------------------------------

LoopbackAcceptor::LoopbackAcceptor(Serve serve) : serve_(std::move(serve)), acceptor_(io_, loopback_any()) {
  // The accept loop is queued before the thread starts, as run() returns at once when it has no
  // work. The port is already listening by then, so clients may connect as soon as the constructor
  // returns.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  // The pending accept keeps run() busy, so join() would wait forever without this stop.
  io_.stop();
  thread_.join();
}

uint16_t LoopbackAcceptor::port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<void> LoopbackAcceptor::accept_loop() {
  for (;;) {
    tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
    asio::co_spawn(io_, serve_(std::move(s)), asio::detached);
  }
}

// --- HTTP -----------------------------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer() : acceptor_([this](tcp::socket s) { return serve(std::move(s)); }) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

void LoopbackHttpServer::route(std::string target, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[std::move(target)] = std::move(reply);
}

std::string LoopbackHttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + std::string(target);
}

std::vector<LoopbackHttpServer::Seen> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

asio::awaitable<void> LoopbackHttpServer::serve(tcp::socket socket) {
  try {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, asio::use_awaitable);
    Reply reply{404, {{"Content-Type", "text/plain"}}, "not found"};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(req.method_string()), std::string(req.target()), header_list(req), req.body()});
      auto it = routes_.find(target_path(req.target()));
      // Copied under the lock, so the write below doesn't depend on the table, which route() may
      // change meanwhile.
      if (it != routes_.end()) reply = it->second;
    }
    http::response<http::string_body> res(static_cast<http::status>(reply.status), req.version());
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body;
    res.keep_alive(false);
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception&) {
    // A client that went away; nothing to answer.
  }
}

// --- WebSocket --------------------------------------------------------------------

LoopbackWsServer::LoopbackWsServer() : acceptor_([this](tcp::socket s) { return serve(std::move(s)); }) {}

LoopbackWsServer::~LoopbackWsServer() = default;

std::string LoopbackWsServer::url(std::string_view target) const {
  return "ws://127.0.0.1:" + std::to_string(acceptor_.port()) + std::string(target);
}

std::vector<HeaderList> LoopbackWsServer::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

asio::awaitable<void> LoopbackWsServer::serve(tcp::socket socket) {
  try {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read by hand from the TCP layer, so that its headers can be stored
    // before the handshake is answered. async_accept then takes the parsed request instead of
    // reading one.
    co_await http::async_read(ws.next_layer(), buf, req, asio::use_awaitable);
    {
      std::lock_guard lock(mutex_);
      handshakes_.push_back(header_list(req));
    }
    co_await ws.async_accept(req, asio::use_awaitable);
    const std::string target(req.target());
    if (target.starts_with("/close")) {
      co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
      co_return;
    }
    const bool silent = target.starts_with("/silent");
    for (;;) {
      beast::flat_buffer msg;
      // Throws once the peer closes, which is the way out of this loop. Silent sessions keep
      // reading too, because Beast handles pings and close frames while a read is running.
      co_await ws.async_read(msg, asio::use_awaitable);
      if (silent) continue;
      ws.binary(true);
      co_await ws.async_write(msg.data(), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The peer closed or went away.
  }
}

}  // namespace host
