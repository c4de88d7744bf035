// The test host's Beast transports seen through the library's own transport
// interfaces (net::HttpClient, net::WsClient, net::WsConnection), for tests that
// drive the features in C++ without the C interface.
//
// Each call behaves like a host call: it is recorded when it starts, and "free"
// is recorded exactly once when the caller has read its outcome or stopped
// waiting (a waiter that goes away also cancels the Beast operation). Calls can be
// made to fail at once or never to complete, per kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/beast_transports.h"
#include "net/transport.h"

namespace host {

namespace net = ::zv::net;

class NetClients {
 public:
  enum class Call : uint8_t { Request, Connect, Send, Recv, Close };

  // How the next calls of one kind behave.
  struct Behaviour {
    enum class Mode : uint8_t { Real, Never, Fail, Answer };
    Mode mode = Mode::Real;
    net::TransportError failure;  // Fail
    net::HttpResponse answer;     // Answer (requests only): completes at once with it
  };

  NetClients();
  ~NetClients();
  NetClients(const NetClients&) = delete;
  NetClients& operator=(const NetClients&) = delete;

  std::shared_ptr<net::HttpClient> http() const { return http_; }
  std::shared_ptr<net::WsClient> ws() const { return ws_; }

  void set(Call call, Behaviour b);
  void never(Call call) { set(call, {Behaviour::Mode::Never, {}, {}}); }
  void real(Call call) { set(call, {}); }
  void fail(Call call, net::TransportError e) { set(call, {Behaviour::Mode::Fail, std::move(e), {}}); }
  void answer(net::HttpResponse r) { set(Call::Request, {Behaviour::Mode::Answer, {}, std::move(r)}); }

  // "request GET <url> [Name: value, ...]", "connect <url> [..] timeout_ms=<n>",
  // "send <n>", "recv", "close", and "free <call#>" where call# counts calls
  // from 1 in start order; in the order they happened.
  std::vector<std::string> events() const;
  std::vector<std::string> events_starting(std::string_view prefix) const;
  // The number of the first call whose event starts with `prefix` (0: none).
  uint64_t call_number(std::string_view prefix) const;
  // Calls that started and have not been freed yet.
  size_t pending_calls() const;
  // Frees recorded per call number.
  int frees(uint64_t call) const;
  // Connections handed out and not yet released by the library.
  size_t live_connections() const;

  struct Ledger;

 private:
  std::shared_ptr<Ledger> ledger_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<net::WsClient> ws_;
};

}  // namespace host
