// SignalSessionError: the error of every signalling operation, and SignalError,
// the reduced form in which the host sees it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/debug_string.h"
#include "net/types.h"

namespace zv::signaling {

class SignalSessionError {
 public:
  // Declaration order is part of the interface.
  enum class Kind : uint8_t {
    UrlParse,                // text
    TokenFormat,             //
    Client,                  // status, body
    Server,                  // status, body
    Handshake,               // status
    ProtoParse,              // text: the decoder's display text
    Timeout,                 // text
    SendError,               //
    Connection,              // text
    Closed,                  //
    InvalidState,            // text
    TransportNotConfigured,  //
    RegionError,             // text
    LeaveRequest,            // reason, action
    Cancelled,               //
  };

  static SignalSessionError url_parse(std::string text) { return with_text(Kind::UrlParse, std::move(text)); }
  static SignalSessionError token_format() { return SignalSessionError(Kind::TokenFormat); }
  static SignalSessionError client(uint16_t status, std::string body) {
    return with_status(Kind::Client, status, std::move(body));
  }
  static SignalSessionError server(uint16_t status, std::string body) {
    return with_status(Kind::Server, status, std::move(body));
  }
  static SignalSessionError handshake(uint16_t status) { return with_status(Kind::Handshake, status, {}); }
  static SignalSessionError proto_parse(std::string decode_error_text) {
    return with_text(Kind::ProtoParse, std::move(decode_error_text));
  }
  static SignalSessionError timeout(std::string text) { return with_text(Kind::Timeout, std::move(text)); }
  static SignalSessionError send_error() { return SignalSessionError(Kind::SendError); }
  static SignalSessionError connection(std::string text) { return with_text(Kind::Connection, std::move(text)); }
  static SignalSessionError closed() { return SignalSessionError(Kind::Closed); }
  static SignalSessionError invalid_state(std::string text) { return with_text(Kind::InvalidState, std::move(text)); }
  static SignalSessionError transport_not_configured() { return SignalSessionError(Kind::TransportNotConfigured); }
  static SignalSessionError region_error(std::string text) { return with_text(Kind::RegionError, std::move(text)); }
  // reason: a DisconnectReason number; action: a LeaveRequest.Action number.
  static SignalSessionError leave_request(int32_t reason, int32_t action) {
    SignalSessionError e(Kind::LeaveRequest);
    e.reason_ = reason;
    e.action_ = action;
    return e;
  }
  static SignalSessionError cancelled() { return SignalSessionError(Kind::Cancelled); }

  // The one mapping of host transport failures: Timeout "transport timed out",
  // Connection and Other as Connection with their text, Http as Handshake (a
  // status outside 100..999 as 502), Closed as Closed.
  static SignalSessionError from_transport(const net::TransportError& e);

  Kind kind() const { return kind_; }
  // The text of UrlParse, ProtoParse, Timeout, Connection, InvalidState and
  // RegionError; the body of Client and Server; empty otherwise.
  const std::string& text() const { return text_; }
  const std::string& body() const { return text_; }
  // Client, Server, Handshake.
  uint16_t status() const { return status_; }
  // LeaveRequest.
  int32_t reason() const { return reason_; }
  int32_t action() const { return action_; }

  // "failed to parse the url: {}", "handshake error: {}", ...
  std::string display() const;
  // The case name with its fields: `UrlParse("x")`, `Client(401, "body")`,
  // `Handshake { status: 404 }`, `LeaveRequest { reason: 3, action: 2 }`, `Closed`.
  std::string debug() const;

  friend bool operator==(const SignalSessionError&, const SignalSessionError&) = default;

 private:
  explicit SignalSessionError(Kind k) : kind_(k) {}
  static SignalSessionError with_text(Kind k, std::string text) {
    SignalSessionError e(k);
    e.text_ = std::move(text);
    return e;
  }
  static SignalSessionError with_status(Kind k, uint16_t status, std::string body) {
    SignalSessionError e(k);
    e.status_ = status;
    e.text_ = std::move(body);
    return e;
  }

  Kind kind_;
  uint16_t status_ = 0;
  int32_t reason_ = 0;
  int32_t action_ = 0;
  std::string text_;
};

std::string_view kind_name(SignalSessionError::Kind kind);

// The display text in a new string (for reasons of exported errors and log arguments).
inline std::string signal_error_to_string(const SignalSessionError& e) { return e.display(); }

// The exported error: only the cases a caller acts on differently are broken out.
struct SignalError {
  // Case indices of the exported enumeration, counting from 1.
  enum class Kind : uint8_t {
    Client = 1,
    Server = 2,
    Handshake = 3,
    TransportNotConfigured = 4,
    LeaveRequest = 5,
    InvalidInput = 6,
    Other = 7,
  };

  Kind kind = Kind::Other;
  uint16_t status = 0;            // Client, Server, Handshake
  std::string body;               // Client, Server
  int32_t disconnect_reason = 0;  // LeaveRequest
  int32_t action = 0;             // LeaveRequest
  std::string reason;             // InvalidInput, Other

  static SignalError from_core(const SignalSessionError& e);
  static SignalError invalid_input(std::string reason) { return {Kind::InvalidInput, 0, {}, 0, 0, std::move(reason)}; }
  static SignalError other(std::string reason) { return {Kind::Other, 0, {}, 0, 0, std::move(reason)}; }

  friend bool operator==(const SignalError&, const SignalError&) = default;
};

// Names of the protocol values that the LeaveRequest text prints; a number
// that names no value prints as its decimal form.
std::string disconnect_reason_name(int32_t reason);
std::string leave_action_name(int32_t action);

}  // namespace zv::signaling
