#include "net/types.h"

#include <fmt/format.h>

namespace zv::net {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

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
    case Kind::Http: return fmt::format("Http {{ status: {} }}", status);
    case Kind::Closed: return "Closed";
    case Kind::Other: break;
  }
  return fmt::format("Other({})", debug_quoted(message));
}

}  // namespace zv::net
