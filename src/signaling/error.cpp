/*
 * Converts signalling errors between their types and into text. A transport failure enters through
 * from_transport() as a SignalSessionError, which display() words for readers and debug() prints
 * with its raw fields; from_core() then reduces it to the exported SignalError. The switches over
 * the session error's kind have no default, which lets a compiler warn about an unhandled kind,
 * and the return after each one answers for a value outside the enumeration. A new kind therefore
 * needs a case in kind_name(), display(), debug() and from_core().
 */
#include "signaling/error.h"

#include <fmt/format.h>

#include "protocol/messages.h"

namespace zv::signaling {

namespace {

template <class Enum>
std::string enum_text(int32_t v) {
  // The cast checks nothing; the lookup tells known numbers from unknown ones, and the fallback
  // prints v itself, so an unnamed 99 gives "99".
  if (auto name = proto::enum_name(static_cast<Enum>(v))) return std::string(*name);
  return std::to_string(v);
}

}  // namespace

std::string disconnect_reason_name(int32_t reason) { return enum_text<proto::DisconnectReason>(reason); }
std::string leave_action_name(int32_t action) { return enum_text<proto::LeaveRequest_Action>(action); }

// debug() starts its text with these names, so changing one changes that output too.
std::string_view kind_name(SignalSessionError::Kind kind) {
  using K = SignalSessionError::Kind;
  switch (kind) {
    case K::UrlParse: return "UrlParse";
    case K::TokenFormat: return "TokenFormat";
    case K::Client: return "Client";
    case K::Server: return "Server";
    case K::Handshake: return "Handshake";
    case K::ProtoParse: return "ProtoParse";
    case K::Timeout: return "Timeout";
    case K::SendError: return "SendError";
    case K::Connection: return "Connection";
    case K::Closed: return "Closed";
    case K::InvalidState: return "InvalidState";
    case K::TransportNotConfigured: return "TransportNotConfigured";
    case K::RegionError: return "RegionError";
    case K::LeaveRequest: return "LeaveRequest";
    case K::Cancelled: return "Cancelled";
  }
  return "Unknown";
}

// Uses only the fields that the kind fills: a Client error with 401 and "denied" gives "client
// error: 401 - denied".
std::string SignalSessionError::display() const {
  switch (kind_) {
    case Kind::UrlParse: return fmt::format("failed to parse the url: {}", text_);
    case Kind::TokenFormat: return "access token has invalid characters";
    case Kind::Client: return fmt::format("client error: {} - {}", status_, text_);
    case Kind::Server: return fmt::format("server error: {} - {}", status_, text_);
    case Kind::Handshake: return fmt::format("handshake error: {}", status_);
    case Kind::ProtoParse: return fmt::format("failed to decode messages from server: {}", text_);
    // Printed without a prefix, so whoever creates a timeout must supply the whole message.
    case Kind::Timeout: return text_;
    case Kind::SendError: return "failed to send message to the server";
    case Kind::Connection: return fmt::format("transport connection error: {}", text_);
    case Kind::Closed: return "transport closed";
    case Kind::InvalidState: return fmt::format("cannot {}", text_);
    case Kind::TransportNotConfigured: return "no network transport registered";
    case Kind::RegionError: return fmt::format("failed to retrieve region info: {}", text_);
    // Names are looked up here for the reader, while debug() prints the same two values as plain
    // numbers.
    case Kind::LeaveRequest:
      return fmt::format("server sent leave during reconnect: reason={}, action={}",
                         disconnect_reason_name(reason_), leave_action_name(action_));
    case Kind::Cancelled: return "signal session cancelled";
  }
  return {};
}

// Kinds are grouped by the fields they carry, so a kind that gains a field has to move to another
// group.
std::string SignalSessionError::debug() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case Kind::UrlParse:
    case Kind::ProtoParse:
    case Kind::Timeout:
    case Kind::Connection:
    case Kind::InvalidState:
    case Kind::RegionError:
      return fmt::format("{}({})", name, debug_quoted(text_));
    case Kind::Client:
    case Kind::Server:
      return fmt::format("{}({}, {})", name, status_, debug_quoted(text_));
    case Kind::Handshake:
      // Doubled braces are fmt's escape for one literal brace: status 404 gives "Handshake {
      // status: 404 }".
      return fmt::format("Handshake {{ status: {} }}", status_);
    case Kind::LeaveRequest:
      return fmt::format("LeaveRequest {{ reason: {}, action: {} }}", reason_, action_);
    case Kind::TokenFormat:
    case Kind::SendError:
    case Kind::Closed:
    case Kind::TransportNotConfigured:
    case Kind::Cancelled:
      return std::string(name);
  }
  return std::string(name);
}

SignalSessionError SignalSessionError::from_transport(const net::TransportError& e) {
  using K = net::TransportError::Kind;
  switch (e.kind) {
    // The transport's own message is dropped in favour of this fixed text.
    case K::Timeout: return timeout("transport timed out");
    case K::Connection: return connection(e.message);
    // Only the status survives, not the message: 404 stays 404, while 0 or 1000 becomes 502.
    case K::Http: return handshake(e.status >= 100 && e.status <= 999 ? e.status : 502);
    case K::Closed: return closed();
    // Leaves the switch for the final return, which treats it like Connection and keeps the
    // message.
    case K::Other: break;
  }
  return connection(e.message);
}

// Kinds that are not broken out keep only their display text, as the reason. The braced results
// are positional: kind, status, body, disconnect reason, action, reason; reordering the struct's
// fields would break them.
SignalError SignalError::from_core(const SignalSessionError& e) {
  using K = SignalSessionError::Kind;
  switch (e.kind()) {
    case K::UrlParse:
    case K::TokenFormat:
      return invalid_input(e.display());
    case K::Client:
      return {Kind::Client, e.status(), e.body(), 0, 0, {}};
    case K::Server:
      return {Kind::Server, e.status(), e.body(), 0, 0, {}};
    case K::Handshake:
      return {Kind::Handshake, e.status(), {}, 0, 0, {}};
    case K::TransportNotConfigured:
      return {Kind::TransportNotConfigured, 0, {}, 0, 0, {}};
    case K::LeaveRequest:
      return {Kind::LeaveRequest, 0, {}, e.reason(), e.action(), {}};
    case K::Cancelled:
      // Has its own wording here and does not use the text of display().
      return other("the session is closed");
    case K::ProtoParse:
    case K::Timeout:
    case K::SendError:
    case K::Connection:
    case K::Closed:
    case K::InvalidState:
    case K::RegionError:
      return other(e.display());
  }
  return other(e.display());
}

}  // namespace zv::signaling
