/*
 * Forwards to the host client inside a coroutine, so `client` must outlive the awaited call.
 */
#include "net/transport.h"

namespace zv::net {

Awaitable<Result<HttpResponse, TransportError>> http_get(HttpClient& client, std::string url,
                                                         std::vector<Header> headers) {
  co_return co_await client.request(HttpMethod::Get, std::move(url), std::move(headers), std::nullopt);
}

}  // namespace zv::net
