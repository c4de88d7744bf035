// The records and the error that cross the host transports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace zv::net {

// One HTTP or WebSocket request or response header.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// The result of one HTTP request.
struct HttpResponse {
  uint16_t status = 0;
  std::vector<Header> headers;  // in the order received
  Bytes body;                   // the whole body
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// The error of every transport call.
struct TransportError {
  enum class Kind : uint8_t { Timeout, Connection, Http, Closed, Other };

  Kind kind = Kind::Other;
  std::string message;  // Connection and Other
  uint16_t status = 0;  // Http

  static TransportError timeout() { return {Kind::Timeout, {}, 0}; }
  static TransportError connection(std::string m) { return {Kind::Connection, std::move(m), 0}; }
  static TransportError http(uint16_t status) { return {Kind::Http, {}, status}; }
  static TransportError closed() { return {Kind::Closed, {}, 0}; }
  static TransportError other(std::string m) { return {Kind::Other, std::move(m), 0}; }

  // "transport timed out", "transport connection error: {}", "transport http error: status {}",
  // "transport closed", "transport error: {}".
  std::string display() const;
  // Timeout, Connection("..."), Http { status: N }, Closed, Other("...").
  std::string debug() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

}  // namespace zv::net
