/*
 * Exercises the registered transports through coroutines that take a registry, with overloads that
 * supply the process-wide one. Each test holds its own reference to the client while it runs and
 * returns the first failure it meets.
 */
#include "net/self_test.h"

namespace zv::net {

// The coroutine keeps only a reference to reg and starts when awaited, so the registry must still
// exist then.
Awaitable<Result<HttpResponse, TransportError>> self_test_http_get(const TransportRegistry& reg,
                                                                   std::string url) {
  std::shared_ptr<HttpClient> client = reg.http.get();
  if (!client) co_return Err{TransportError::other("no http client registered")};
  co_return co_await client->request(HttpMethod::Get, std::move(url), {}, std::nullopt);
}

Awaitable<Result<Bytes, TransportError>> self_test_ws_echo(const TransportRegistry& reg, std::string url,
                                                           Bytes payload) {
  std::shared_ptr<WsClient> client = reg.ws.get();
  if (!client) co_return Err{TransportError::other("no ws client registered")};
  auto connected = co_await client->connect(std::move(url), {}, kSelfTestConnectTimeoutMs);
  if (!connected) co_return Err{std::move(connected).error()};
  // A connect that reports success may still hold a null connection, so the pointer is checked
  // before use.
  std::shared_ptr<WsConnection> conn = std::move(connected->connection);
  if (!conn) co_return Err{TransportError::other("connect returned no connection")};

  auto sent = co_await conn->send(std::move(payload));
  if (!sent) co_return Err{std::move(sent).error()};
  auto received = co_await conn->recv();
  if (!received) co_return Err{std::move(received).error()};
  // recv has two layers: the outer result carries a transport error, the inner optional is empty
  // when no frame came.
  if (!*received) co_return Err{TransportError::closed()};
  co_await conn->close();
  co_return std::move(**received);
}

Awaitable<Result<HttpResponse, TransportError>> self_test_http_get(std::string url) {
  return self_test_http_get(registry(), std::move(url));
}

Awaitable<Result<Bytes, TransportError>> self_test_ws_echo(std::string url, Bytes payload) {
  return self_test_ws_echo(registry(), std::move(url), std::move(payload));
}

}  // namespace zv::net
