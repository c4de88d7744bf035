// Exports of namespace zorvane_net: the transport registry, the self-tests, and
// the adapters between the host proxies of the transport interfaces and the
// net module's own interfaces.
#include <memory>
#include <utility>

#include "ffi/callback.h"
#include "ffi/types_gen.h"
#include "net/registry.h"
#include "net/self_test.h"

namespace zv::ffi {

// A host failure that is not a readable TransportError (an unexpected status, an
// unreadable return value or error buffer) becomes Other carrying its text.
TransportError callback_error(const HostCallError<TransportError>& failure) {
  return TransportError{TransportError::Other{failure.message}};
}

namespace {

namespace net = ::zv::net;
// The generated interfaces, named apart from the net module's ones of the same name.
using HostSideHttp = ::zv::ffi::HttpClient;
using HostSideWs = ::zv::ffi::WsClient;
using HostSideConnection = ::zv::ffi::WsConnection;
using FfiMethod = ::zv::ffi::HttpMethod;

// --- conversions ----------------------------------------------------------------

net::TransportError to_net(TransportError e) {
  return std::visit(
      [](auto&& c) -> net::TransportError {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TransportError::Timeout>) return net::TransportError::timeout();
        if constexpr (std::is_same_v<C, TransportError::Connection>) return net::TransportError::connection(std::move(c.v1));
        if constexpr (std::is_same_v<C, TransportError::Http>) return net::TransportError::http(c.status);
        if constexpr (std::is_same_v<C, TransportError::Closed>) return net::TransportError::closed();
        if constexpr (std::is_same_v<C, TransportError::Other>) return net::TransportError::other(std::move(c.v1));
      },
      std::move(e.value));
}

TransportError to_ffi(net::TransportError e) {
  switch (e.kind) {
    case net::TransportError::Kind::Timeout: return {TransportError::Timeout{}};
    case net::TransportError::Kind::Connection: return {TransportError::Connection{std::move(e.message)}};
    case net::TransportError::Kind::Http: return {TransportError::Http{e.status}};
    case net::TransportError::Kind::Closed: return {TransportError::Closed{}};
    case net::TransportError::Kind::Other: break;
  }
  return {TransportError::Other{std::move(e.message)}};
}

std::vector<Header> to_ffi(std::vector<net::Header> hs) {
  std::vector<Header> out;
  out.reserve(hs.size());
  for (auto& h : hs) out.push_back(Header{std::move(h.name), std::move(h.value)});
  return out;
}

std::vector<net::Header> to_net(std::vector<Header> hs) {
  std::vector<net::Header> out;
  out.reserve(hs.size());
  for (auto& h : hs) out.push_back(net::Header{std::move(h.name), std::move(h.value)});
  return out;
}

net::HttpResponse to_net(HttpResponse r) {
  return {r.status, to_net(std::move(r.headers)), Bytes::from_vector(std::move(r.body))};
}

HttpResponse to_ffi(net::HttpResponse r) {
  return {r.status, to_ffi(std::move(r.headers)), r.body.to_vector()};
}

// --- adapters: the host's proxies seen as the net module's interfaces --------------

// A call into an interface whose table was never registered is a host fault; the
// transport reports it as Other with the fault's text.
template <class T>
net::Awaitable<Result<T, net::TransportError>> guarded(net::Awaitable<Result<T, net::TransportError>> call) {
  try {
    co_return co_await std::move(call);
  } catch (const HostFault& f) {
    co_return Err{net::TransportError::other(f.what())};
  }
}

class NetWsConnection final : public net::WsConnection {
 public:
  explicit NetWsConnection(std::shared_ptr<HostSideConnection> inner) : inner_(std::move(inner)) {}

  net::Awaitable<Status<net::TransportError>> send(Bytes frame) override {
    return guarded<Unit>(send_impl(inner_, std::move(frame)));
  }
  net::Awaitable<Result<std::optional<Bytes>, net::TransportError>> recv() override {
    return guarded<std::optional<Bytes>>(recv_impl(inner_));
  }
  net::Awaitable<void> close() override {
    try {
      (void)co_await inner_->close();
    } catch (const HostFault&) {
      // close never fails
    }
  }

 private:
  static net::Awaitable<Status<net::TransportError>> send_impl(std::shared_ptr<HostSideConnection> c, Bytes frame) {
    auto r = co_await c->send(frame.to_vector());
    if (!r) co_return Err{to_net(std::move(r).error())};
    co_return Unit{};
  }
  static net::Awaitable<Result<std::optional<Bytes>, net::TransportError>> recv_impl(
      std::shared_ptr<HostSideConnection> c) {
    auto r = co_await c->recv();
    if (!r) co_return Err{to_net(std::move(r).error())};
    if (!*r) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(Bytes::from_vector(std::move(**r)));
  }

  std::shared_ptr<HostSideConnection> inner_;
};

class NetWsClient final : public net::WsClient {
 public:
  explicit NetWsClient(std::shared_ptr<HostSideWs> inner) : inner_(std::move(inner)) {}
  net::Awaitable<Result<net::WsConnectResult, net::TransportError>> connect(std::string url,
                                                                          std::vector<net::Header> headers,
                                                                          uint64_t timeout_ms) override {
    return guarded<net::WsConnectResult>(connect_impl(inner_, std::move(url), std::move(headers), timeout_ms));
  }

 private:
  static net::Awaitable<Result<net::WsConnectResult, net::TransportError>> connect_impl(
      std::shared_ptr<HostSideWs> c, std::string url, std::vector<net::Header> headers, uint64_t timeout_ms) {
    auto r = co_await c->connect(std::move(url), to_ffi(std::move(headers)), timeout_ms);
    if (!r) co_return Err{to_net(std::move(r).error())};
    co_return net::WsConnectResult{std::make_shared<NetWsConnection>(std::move(r->connection))};
  }
  std::shared_ptr<HostSideWs> inner_;
};

class NetHttpClient final : public net::HttpClient {
 public:
  explicit NetHttpClient(std::shared_ptr<HostSideHttp> inner) : inner_(std::move(inner)) {}
  net::Awaitable<Result<net::HttpResponse, net::TransportError>> request(net::HttpMethod method, std::string url,
                                                                       std::vector<net::Header> headers,
                                                                       std::optional<Bytes> body) override {
    return guarded<net::HttpResponse>(request_impl(inner_, method, std::move(url), std::move(headers), std::move(body)));
  }

 private:
  static net::Awaitable<Result<net::HttpResponse, net::TransportError>> request_impl(
      std::shared_ptr<HostSideHttp> c, net::HttpMethod method, std::string url, std::vector<net::Header> headers,
      std::optional<Bytes> body) {
    std::optional<std::vector<uint8_t>> raw;
    if (body) raw = body->to_vector();
    auto r = co_await c->request(method == net::HttpMethod::Get ? FfiMethod::Get : FfiMethod::Post, std::move(url),
                                 to_ffi(std::move(headers)), std::move(raw));
    if (!r) co_return Err{to_net(std::move(r).error())};
    co_return to_net(std::move(*r));
  }
  std::shared_ptr<HostSideHttp> inner_;
};

}  // namespace

namespace impl {

void set_http_client(std::shared_ptr<HttpClient> c) {
  (void)net::set_http_client(std::make_shared<NetHttpClient>(std::move(c)));
}

void set_ws_client(std::shared_ptr<WsClient> c) {
  (void)net::set_ws_client(std::make_shared<NetWsClient>(std::move(c)));
}

bool has_http_client() { return net::has_http_client(); }
bool has_ws_client() { return net::has_ws_client(); }

boost::asio::awaitable<Result<HttpResponse, TransportError>> self_test_http_get(std::string url) {
  auto r = co_await net::self_test_http_get(std::move(url));
  if (!r) co_return Err{to_ffi(std::move(r).error())};
  co_return to_ffi(std::move(*r));
}

boost::asio::awaitable<Result<std::vector<uint8_t>, TransportError>> self_test_ws_echo(std::string url,
                                                                                      std::vector<uint8_t> payload) {
  auto r = co_await net::self_test_ws_echo(std::move(url), Bytes::from_vector(std::move(payload)));
  if (!r) co_return Err{to_ffi(std::move(r).error())};
  co_return r->to_vector();
}

}  // namespace impl

}  // namespace zv::ffi
