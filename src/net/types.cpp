/*
 * Turns a TransportError into text in two forms, both chosen by `kind`: display() inserts the
 * message as it is, while debug() quotes it. Fields that the kind does not use are left out.
 */
#include "net/types.h"

#include <fmt/format.h>

#include "base/debug_string.h"

namespace zv::net {

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Timeout: return "transport timed out";
    case Kind::Connection: return fmt::format("transport connection error: {}", message);
    case Kind::Http: return fmt::format("transport http error: status {}", status);
    case Kind::Closed: return "transport closed";
    case Kind::Other: break;
  }
  return fmt::format("transport error: {}", message);
}

std::string TransportError::debug() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::Connection: return fmt::format("Connection({})", debug_quoted(message));
    // Doubled braces are fmt's escape for literal ones: status 503 gives "Http { status: 503 }".
    case Kind::Http: return fmt::format("Http {{ status: {} }}", status);
    case Kind::Closed: return "Closed";
    case Kind::Other: break;
  }
  return fmt::format("Other({})", debug_quoted(message));
}

}  // namespace zv::net
