// The host transport interfaces. The library has no network stack: every HTTP
// request and WebSocket goes through objects that implement these (in practice
// proxies of host objects). All methods are asynchronous and may be called from
// any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "net/types.h"

namespace zv::net {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// In case order; the library itself only sends Get.
enum class HttpMethod : uint8_t { Get, Post };

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the body when present.
  virtual Awaitable<Result<HttpResponse, TransportError>> request(HttpMethod method, std::string url,
                                                                  std::vector<Header> headers,
                                                                  std::optional<Bytes> body) = 0;
};

// One open WebSocket. Only binary application frames cross it; releasing the
// last reference releases the connection, with or without a prior close.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual Awaitable<Status<TransportError>> send(Bytes frame) = 0;
  // The next binary frame, or none once the peer or the transport has closed.
  virtual Awaitable<Result<std::optional<Bytes>, TransportError>> recv() = 0;
  // Sends a close frame where the transport supports it; never fails.
  virtual Awaitable<void> close() = 0;
};

struct WsConnectResult {
  std::shared_ptr<WsConnection> connection;
};

class WsClient {
 public:
  virtual ~WsClient() = default;
  // `url` is the full ws:// or wss:// URL with its query; `timeout_ms` bounds
  // establishing the connection.
  virtual Awaitable<Result<WsConnectResult, TransportError>> connect(std::string url,
                                                                     std::vector<Header> headers,
                                                                     uint64_t timeout_ms) = 0;
};

// `request` with method Get, the URL and headers and no body; the outcome unchanged.
Awaitable<Result<HttpResponse, TransportError>> http_get(HttpClient& client, std::string url,
                                                         std::vector<Header> headers);

}  // namespace zv::net
