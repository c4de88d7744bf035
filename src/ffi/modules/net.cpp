// Exports of namespace zorvane_net: the transport registry and the self-tests.
// The transport interfaces of the C interface are the net module's own, so a
// host client is registered as it arrives.
#include <memory>
#include <utility>

#include "ffi/callback.h"
#include "ffi/types_gen.h"
#include "net/registry.h"
#include "net/self_test.h"

namespace zv::ffi {

// A host failure that is not a readable TransportError (an unexpected status, an
// unreadable return value or error buffer, a table never registered) becomes Other
// carrying its text.
net::TransportError callback_error(const HostCallError<net::TransportError>& failure) {
  return net::TransportError::other(failure.message);
}

namespace impl {

void set_http_client(std::shared_ptr<net::HttpClient> c) { (void)net::set_http_client(std::move(c)); }
void set_ws_client(std::shared_ptr<net::WsClient> c) { (void)net::set_ws_client(std::move(c)); }

bool has_http_client() { return net::has_http_client(); }
bool has_ws_client() { return net::has_ws_client(); }

boost::asio::awaitable<Result<net::HttpResponse, net::TransportError>> self_test_http_get(std::string url) {
  return net::self_test_http_get(std::move(url));
}

boost::asio::awaitable<Result<Bytes, net::TransportError>> self_test_ws_echo(std::string url, Bytes payload) {
  return net::self_test_ws_echo(std::move(url), std::move(payload));
}

}  // namespace impl

}  // namespace zv::ffi
