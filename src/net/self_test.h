// Transport self-tests: prove the registered transports end to end through the
// library.
#pragma once

#include <string>

#include "net/registry.h"

namespace zv::net {

// One GET with no headers through the registered HTTP client; the response or
// the transport's error unchanged. Other("no http client registered") without one.
Awaitable<Result<HttpResponse, TransportError>> self_test_http_get(std::string url);
// connect (no headers, 5000 ms), send `payload`, recv one frame, close; the
// received frame. Other("no ws client registered") without a client, Closed when
// recv yields none. On a failed send or recv and on Closed the connection is
// released without close.
Awaitable<Result<Bytes, TransportError>> self_test_ws_echo(std::string url, Bytes payload);

// The same over a given registry.
Awaitable<Result<HttpResponse, TransportError>> self_test_http_get(const TransportRegistry& reg,
                                                                   std::string url);
Awaitable<Result<Bytes, TransportError>> self_test_ws_echo(const TransportRegistry& reg, std::string url,
                                                           Bytes payload);

inline constexpr uint64_t kSelfTestConnectTimeoutMs = 5000;

}  // namespace zv::net
