// What the signal-link tests share: the fake media server, the test host's Beast
// transports behind the library's interfaces, a session environment over them,
// and a keep-alive that only forwards (the real one pings as well).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/select.h"
#include "fake_platform.h"
#include "host/fake_media_server.h"
#include "host/net_clients.h"
#include "base/log_capture.h"
#include "signaling/connect.h"
#include "signaling/session.h"

namespace zv::test {

using host::FakeMediaServer;
using host::NetClients;
using Call = NetClients::Call;

// Forwards every response as an event; closes the link when the session token
// fires; a link that ends is lost with "stream closed" when the machine accepts
// TransportFailed.
inline boost::asio::awaitable<void> forwarding_keepalive(std::shared_ptr<SignalSessionInner> inner,
                                                         SessionEventSender events, ResponseReceiver responses) {
  for (;;) {
    auto next = co_await async::select(inner->cancellation_token().cancelled(), responses.recv());
    if (next.index() == 0) {
      co_await inner->close_transport();
      co_return;
    }
    auto& response = std::get<1>(next);
    if (!response) break;
    (void)events.send(SessionEvent::signal(std::move(*response)));
  }
  std::optional<SignalStream> lost;
  {
    auto state = co_await inner->lifecycle().write();
    auto step = state->step(SignalLifecycleInput::plain(SignalLifecycleInput::Kind::TransportFailed));
    if (!step.accepted) co_return;
    lost = std::move(step.stream);
  }
  (void)events.send(SessionEvent::closed("stream closed"));
  if (lost) co_await SignalStream::close(std::move(*lost));
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  return block_on(async::core_runtime(), std::move(a));
}

inline bool has_log(const std::vector<LogEntry>& logs, log::Level level, std::string_view target,
                    std::string_view message) {
  return std::any_of(logs.begin(), logs.end(), [&](const LogEntry& e) {
    return e.level == level && e.target == target && e.message == message;
  });
}

inline size_t count_logs_starting(const std::vector<LogEntry>& logs, std::string_view prefix) {
  return static_cast<size_t>(
      std::count_if(logs.begin(), logs.end(), [&](const LogEntry& e) { return e.message.starts_with(prefix); }));
}

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    LogCapture::instance().take();
    RegionUrlProvider::Config c;
    c.http_client = [http = clients.http()] { return http; };
    regions = std::make_shared<RegionUrlProvider>(std::move(c));
  }

  SignalEnv env(bool with_ws = true, bool with_http = true) {
    SignalEnv e;
    std::shared_ptr<net::WsClient> ws = with_ws ? clients.ws() : nullptr;
    std::shared_ptr<net::HttpClient> http = with_http ? clients.http() : nullptr;
    e.ws_client = [ws] { return ws; };
    e.http_client = [http] { return http; };
    e.regions = regions;
    e.platform = &platform;
    e.keepalive = &forwarding_keepalive;
    return e;
  }

  // Waits until the connections handed to the library are all released.
  bool connections_released() {
    return server.wait_for([this] { return clients.live_connections() == 0; });
  }

  static std::vector<LogEntry> logs() { return LogCapture::instance().take(); }

  FakeMediaServer server;
  NetClients clients;
  FakePlatform platform;
  std::shared_ptr<RegionUrlProvider> regions;
};

}  // namespace zv::test
