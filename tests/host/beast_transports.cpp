/*
 * Turns callback-style HTTP and WebSocket calls into coroutines on the host's I/O thread. Each
 * call builds a coroutine, spawn starts it with a cancellation slot and returns a Cancel, and the
 * callback later learns the outcome. Expected failures are returned by the coroutine, while
 * exceptions are caught in spawn and mapped there to a Failure. The HostIo must outlive the
 * clients, connections and Cancel objects, which hold plain references or pointers to it or its
 * io_context.
 */
#include "host/beast_transports.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

// The port stays text because the resolver takes it that way, and target starts with "/" once
// split_url has filled it.
struct UrlParts {
  std::string scheme, host, port, target;
};

// "scheme://host[:port][/target]" (no credentials, no IPv6 literals).
std::optional<UrlParts> split_url(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  UrlParts p;
  p.scheme = url.substr(0, colon);
  const size_t start = colon + 3;
  size_t slash = url.find_first_of("/?", start);
  std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  p.target = slash == std::string::npos ? "/" : url.substr(slash);
  if (!p.target.empty() && p.target[0] == '?') p.target = "/" + p.target;
  const size_t pc = authority.rfind(':');
  if (pc != std::string::npos) {
    p.host = authority.substr(0, pc);
    p.port = authority.substr(pc + 1);
  } else {
    p.host = authority;
    p.port = (p.scheme == "https" || p.scheme == "wss") ? "443" : "80";
  }
  if (p.host.empty()) return std::nullopt;
  return p;
}

// The hosted service's names reach the loopback servers: nothing here ever
// resolves a name to an address other than loopback.
bool is_hosted_name(const std::string& host) {
  // The size check demands at least one character before the suffix, so the bare suffix is not a
  // hosted name. The comparison is case-sensitive.
  for (const std::string_view suffix : {".zorvane.cloud", ".zorvane.io"})
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  return false;
}

asio::awaitable<tcp::resolver::results_type> resolve(HostIo& io, const UrlParts& parts) {
  tcp::resolver resolver(io.io());
  // Only the address lookup is redirected. The callers still build the Host header from
  // parts.host, so the server sees the name from the URL.
  const std::string name = is_hosted_name(parts.host) ? "127.0.0.1" : parts.host;
  co_return co_await resolver.async_resolve(name, parts.port, asio::use_awaitable);
}

// An expired tcp_stream deadline arrives as beast::error::timeout and a Cancel as
// operation_aborted, which keeps the two apart. The remaining codes count as connection failures.
Failure failure_of(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return {1, {}};
  if (ec == asio::error::operation_aborted) return {5, "cancelled"};
  return {2, ec.message()};
}

// Covers both a proper WebSocket close and a connection that was simply dropped. send reports
// these as Closed, recv as an empty optional.
bool is_closed(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

// Runs `op` on the host's I/O thread with a cancellation slot; `finish` gets its
// outcome or, when it threw, the failure.
template <class T, class Op, class Finish>
Cancel spawn(HostIo& io, Op op, Finish finish) {
  // The completion handler holds the signal as well, so the slot stays valid while the operation
  // runs even if the caller drops the Cancel.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(io.io(), std::move(op),
                 asio::bind_cancellation_slot(signal->slot(), [finish = std::move(finish), signal](
                                                                  std::exception_ptr e, T v) mutable {
                   // When the coroutine threw, v is only a default-constructed T and must not be
                   // used.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const beast::system_error& se) {
                       finish(std::variant<T, Failure>(failure_of(se.code())));
                     } catch (const std::exception& ex) {
                       finish(std::variant<T, Failure>(Failure{5, ex.what()}));
                     }
                     return;
                   }
                   finish(std::variant<T, Failure>(std::move(v)));
                 }));
  return Cancel(io.io(), signal);
}

}  // namespace

void Cancel::operator()() const {
  // A cancellation_signal is not thread-safe, so the emit is posted to the single I/O thread,
  // where it cannot overlap the operation. Coroutines started by co_spawn react to the terminal
  // type by default.
  asio::post(*io_, [s = signal_] { s->emit(asio::cancellation_type::terminal); });
}

// The work guard keeps run() from returning while no operation is pending. The thread is the last
// member, so it starts when the context and guard exist.
HostIo::HostIo() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

// Stops without waiting for pending operations, whose callbacks are then not called. It must not
// run on the I/O thread, for instance from a callback, because that thread cannot join itself.
HostIo::~HostIo() {
  work_.reset();
  io_.stop();
  thread_.join();
}

Cancel BeastHttp::request(std::string method, std::string url, HeaderList headers, std::optional<Octets> body,
                          Done done) {
  // The lambda is gone before its coroutine runs, so it must not capture anything; what it needs
  // goes in as parameters, which live in the coroutine frame.
  auto op = [](HostIo& io, std::string method, std::string url, HeaderList headers,
               std::optional<Octets> body) -> asio::awaitable<std::variant<HttpReply, Failure>> {
    auto parts = split_url(url);
    if (!parts || parts->scheme != "http")
      co_return Failure{2, "the test host speaks plain http only: " + url};
    auto endpoints = co_await resolve(io, *parts);
    beast::tcp_stream stream(io.io());
    // One deadline for connect, write and read together, not ten seconds for each. The name lookup
    // above is outside it.
    stream.expires_after(std::chrono::seconds(10));
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    http::request<http::string_body> req(http::string_to_verb(method), parts->target, 11);
    req.set(http::field::host, parts->host + ":" + parts->port);
    // insert keeps repeated names as separate headers, where set would replace the earlier value.
    for (const auto& [n, v] : headers) req.insert(n, v);
    if (body) req.body().assign(body->begin(), body->end());
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buf, res, asio::use_awaitable);
    HttpReply reply{static_cast<uint16_t>(res.result_int()), {}, Octets(res.body().begin(), res.body().end())};
    for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return reply;
  };
  using V = std::variant<HttpReply, Failure>;
  return spawn<V>(io_, op(io_, std::move(method), std::move(url), std::move(headers), std::move(body)),
                  [done = std::move(done)](std::variant<V, Failure> r) {
                    // Two variants are nested here: index 1 of the outer one means that the
                    // coroutine threw, while index 0 holds what it returned, which may itself be a
                    // Failure.
                    if (r.index() == 1)
                      done(std::get<1>(r));
                    else
                      done(std::move(std::get<0>(r)));
                  });
}

Cancel BeastWs::connect(std::string url, HeaderList headers, uint64_t timeout_ms, Done done) {
  auto op = [](HostIo& io, std::string url, HeaderList headers,
               uint64_t timeout_ms) -> asio::awaitable<std::variant<std::shared_ptr<BeastWsConnection>, Failure>> {
    auto parts = split_url(url);
    if (!parts || parts->scheme != "ws")
      co_return Failure{2, "the test host speaks plain ws only: " + url};
    auto endpoints = co_await resolve(io, *parts);
    WsStream ws(io.io());
    // Limits the TCP connect and the WebSocket handshake together.
    beast::get_lowest_layer(ws).expires_after(std::chrono::milliseconds(timeout_ms));
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.insert(n, v);
    }));
    // A declined upgrade is reported with the server's status, as an HTTP-aware
    // host client would.
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, parts->host + ":" + parts->port, parts->target,
                                            asio::as_tuple(asio::use_awaitable));
    // A server that answers the upgrade with 401, say, gives index 3 with status 401. Other
    // handshake errors are thrown below for spawn to map.
    if (ec == websocket::error::upgrade_declined) co_return Failure{3, {}, static_cast<uint16_t>(answer.result_int())};
    if (ec) throw beast::system_error(ec);
    // The deadline would otherwise stay armed and break off a session that outlasts timeout_ms.
    beast::get_lowest_layer(ws).expires_never();
    ws.binary(true);
    co_return std::make_shared<BeastWsConnection>(io, std::move(ws));
  };
  using V = std::variant<std::shared_ptr<BeastWsConnection>, Failure>;
  return spawn<V>(io_, op(io_, std::move(url), std::move(headers), timeout_ms),
                  [done = std::move(done)](std::variant<V, Failure> r) {
                    if (r.index() == 1)
                      done(std::get<1>(r));
                    else
                      done(std::move(std::get<0>(r)));
                  });
}

// The stream is shared with the running coroutines, so an operation can finish after the
// connection object is destroyed.
BeastWsConnection::BeastWsConnection(HostIo& io, WsStream ws)
    : io_(io), ws_(std::make_shared<WsStream>(std::move(ws))) {}

// Beast allows one write at a time on a stream, so wait for done before the next send. The frame
// lives in the coroutine until the write completes, as asio::buffer only refers to it.
Cancel BeastWsConnection::send(Octets frame, SendDone done) {
  auto op = [](std::shared_ptr<WsStream> ws, Octets frame) -> asio::awaitable<std::optional<Failure>> {
    auto [ec, n] = co_await ws->async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::nullopt;
    if (is_closed(ec)) co_return Failure{4, {}};
    co_return failure_of(ec);
  };
  using V = std::optional<Failure>;
  return spawn<V>(io_, op(ws_, std::move(frame)), [done = std::move(done)](std::variant<V, Failure> r) {
    done(r.index() == 1 ? V(std::get<1>(r)) : std::get<0>(r));
  });
}

Cancel BeastWsConnection::recv(RecvDone done) {
  using V = std::variant<std::optional<Octets>, Failure>;
  auto op = [](std::shared_ptr<WsStream> ws) -> asio::awaitable<V> {
    beast::flat_buffer buf;
    // A stream that is already closed reports the end at once instead of starting a read.
    if (!ws->is_open()) co_return std::optional<Octets>();
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (is_closed(ec)) co_return std::optional<Octets>();
        co_return failure_of(ec);
      }
      if (!ws->got_binary()) {  // only binary frames are application frames here
        // async_read appends to the buffer, so a skipped text message has to be removed or it
        // would prefix the next binary one.
        buf.consume(buf.size());
        continue;
      }
      const auto data = buf.data();
      const auto* p = static_cast<const uint8_t*>(data.data());
      co_return std::optional<Octets>(Octets(p, p + data.size()));
    }
  };
  return spawn<V>(io_, op(ws_), [done = std::move(done)](std::variant<V, Failure> r) {
    done(r.index() == 1 ? V(std::get<1>(r)) : std::move(std::get<0>(r)));
  });
}

// done runs whatever the outcome, even after an exception or a cancel. The int is there only
// because spawn needs a result value.
Cancel BeastWsConnection::close(CloseDone done) {
  auto op = [](std::shared_ptr<WsStream> ws) -> asio::awaitable<int> {
    auto [ec] = co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a failed close is still done
    co_return 0;
  };
  return spawn<int>(io_, op(ws_), [done = std::move(done)](std::variant<int, Failure>) { done(); });
}

}  // namespace host
