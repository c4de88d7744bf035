// The exported signalling session against a host whose transports misbehave: a
// call that fails, hangs, completes twice, completes inside the entry or completes
// after the library gave it up, and transports that were never registered. After
// each fault the session, or a new one where the fault ends the connect, serves
// the next request against the fake media server, and every host object the
// library was handed is released. Every wait runs under a generous watchdog.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "boundary_client.h"
#include "host/fake_media_server.h"
#include "session_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace signal_host;
using host::Fault;
using host::HostOp;
using host::HostTable;
using zv::test::MediaPlan;
using Req = zv::proto::SignalRequest::Message;

// Far beyond every bound the session states (connect timeout, 3 s validate, 5 s join).
constexpr std::chrono::milliseconds kWatchdog = 20s;
constexpr uint32_t kConnectTimeoutMs = 500;

bool not_ready(const Outcome& o) { return o.code == host::kNotReady; }

// An exported SignalError: its case index and its first field as text (a status
// for Client, Server and Handshake, the reason for the cases that carry one).
struct SignalErr {
  int32_t index = 0;
  std::string field;
  std::string body;
  bool operator==(const SignalErr&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SignalErr& e) {
  return os << "{" << e.index << ", \"" << e.field << "\", \"" << e.body << "\"}";
}

SignalErr signal_error(ByteList b) {
  Dec d(std::move(b));
  SignalErr e;
  e.index = d.i32();
  if (e.index >= 1 && e.index <= 3) e.field = std::to_string(d.u16());
  if (e.index == 1 || e.index == 2) e.body = d.str();
  if (e.index == 6 || e.index == 7) e.field = d.str();
  return e;
}

void set_clients() {
  host::Status ws, http;
  zorvane_net_fn_func_set_ws_client(NetHost::bare().make_ws_client(), &ws);
  zorvane_net_fn_func_set_http_client(NetHost::bare().make_http_client(), &http);
  EXPECT_EQ(ws.code(), 0);
  EXPECT_EQ(http.code(), 0);
}

bool ws_client_registered() {
  host::Status st;
  return zorvane_net_fn_func_has_ws_client(&st) == 1;
}

// Every table and both clients, once per process.
void register_transports() {
  static const bool done = [] {
    NetHost::instance();
    set_clients();
    return true;
  }();
  (void)done;
}

class FaultHost : public ::testing::Test {
 protected:
  ~FaultHost() override { NetHost::bare().disarm(); }

  uint64_t start_connect() {
    return zorvane_ffi_fn_func_connect_signal_session(host::to_buffer(server.url("ws")), host::to_buffer("tok"),
                                                      host::to_buffer(options(false, kConnectTimeoutMs)),
                                                      host::to_buffer(Enc().none()));
  }
  Outcome connect_outcome() { return finish_buffer(start_connect(), kWatchdog); }
  void accept(MediaPlan plan = {}) { server.ws("/rtc", {101, {}, zv::test::media(std::move(plan)), true}); }

  static uint64_t clone(uint64_t session) {
    host::Status st;
    return zorvane_ffi_fn_clone_signalsession(session, &st);
  }
  static Outcome send(uint64_t session, const zv::proto::SignalRequest& r) {
    return finish_void(
        zorvane_ffi_fn_method_signalsession_send(clone(session), host::to_buffer(Enc().bytes(encoded(r)))), kWatchdog);
  }
  static Outcome restart(uint64_t session) {
    return finish_buffer(zorvane_ffi_fn_method_signalsession_restart(clone(session), host::to_buffer(Enc().i32(2))),
                         kWatchdog);
  }
  static Outcome set_reconnected(uint64_t session) {
    return finish_void(zorvane_ffi_fn_method_signalsession_set_reconnected(clone(session)), kWatchdog);
  }
  static Outcome close(uint64_t session) {
    return finish_void(zorvane_ffi_fn_method_signalsession_close(clone(session)), kWatchdog);
  }
  // Pulls events until a Closed one; its reason, or none when the queue ended or
  // the watchdog fired first.
  static std::optional<std::string> closed_reason(uint64_t events) {
    for (;;) {
      host::Status st;
      Outcome e = finish_buffer(
          zorvane_ffi_fn_method_signaleventqueue_next_event(zorvane_ffi_fn_clone_signaleventqueue(events, &st)),
          kWatchdog);
      EXPECT_FALSE(not_ready(e)) << "next_event outlived the watchdog";
      if (e.code != 0) return std::nullopt;
      Dec d(std::move(e.buffer));
      if (d.u8() == 0) return std::nullopt;
      if (d.i32() == 2) return d.str();
    }
  }
  static void release(const Connected& c) {
    host::Status a, b;
    zorvane_ffi_fn_free_signalsession(c.session, &a);
    zorvane_ffi_fn_free_signaleventqueue(c.events, &b);
  }

  // The session's next request reaches the server.
  void serves_a_request(uint64_t session, const std::string& candidate) {
    ASSERT_EQ(send(session, zv::test::trickle(candidate)).code, 0);
    EXPECT_TRUE(server.wait_for([&] {
      for (const auto& r : server.signal_requests())
        if (auto* t = std::get_if<Req::TrickleRequest>(&r.message); t && t->value.candidate_init == candidate) return true;
      return false;
    })) << candidate << " never reached the server";
  }
  // A new session connects, serves a request and closes.
  void a_new_session_serves(const std::string& candidate) {
    accept();
    Outcome o = connect_outcome();
    ASSERT_EQ(o.code, 0) << (o.code == 1 ? ::testing::PrintToString(signal_error(o.buffer)) : "");
    auto c = connected_from(std::move(o.buffer));
    ASSERT_TRUE(c);
    serves_a_request(c->session, candidate);
    EXPECT_EQ(close(c->session).code, 0);
    release(*c);
  }
  // Every host object the library was handed since `before` is released, and every
  // call the host took up was given up or finished (its HostFuture freed).
  static bool host_released_all(size_t objects_before, size_t calls_before) {
    const NetHost& h = NetHost::bare();
    for (int i = 0; i < 1000; ++i) {
      if (h.live_objects() == objects_before && h.pending_calls() == calls_before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  host::FakeMediaServer server;
};

// --- never registered -------------------------------------------------------------
//
// Registration is process-wide and set once, so the stages run in one process in
// order, each adding one piece; run first (as ctest runs every test in a process
// of its own), or skipped.

TEST_F(FaultHost, TransportsNeverRegistered) {
  if (ws_client_registered()) GTEST_SKIP() << "needs a process in which no transport was registered yet";
  NetHost& h = NetHost::bare();
  // Refused stages meet a declined upgrade, so that the validate call runs.
  struct Stage {
    const char* what;
    std::function<void()> add;
    bool refused;
    SignalErr expect;
  };
  const SignalErr kNoTable{7, "transport connection error: Callback interface called before its table was registered", ""};
  const Stage stages[] = {
      // Only a missing WebSocket client is the missing transport.
      {"nothing registered", [] {}, false, {4, "", ""}},
      // The library makes no call into a missing table; with no HTTP client for
      // the validate call that failure stands.
      {"a WebSocket client without its table",
       [&] {
         host::Status st;
         zorvane_net_fn_func_set_ws_client(h.make_ws_client(), &st);
         EXPECT_EQ(st.code(), 0);
       },
       false, kNoTable},
      // A connection could never be released without its table, so none is opened.
      {"the client's table, no connection table", [] { NetHost::register_table(HostTable::Ws); }, false, kNoTable},
      {"no HTTP client for the validate call", [] { NetHost::register_table(HostTable::Connection); }, true,
       {3, "401", ""}},
      {"every table and client",
       [&] {
         NetHost::register_table(HostTable::Http);
         host::Status st;
         zorvane_net_fn_func_set_http_client(h.make_http_client(), &st);
         EXPECT_EQ(st.code(), 0);
       },
       true, {1, "401", "nope"}},
  };
  server.http("/rtc/validate", {401, {}, "nope"});
  for (const Stage& s : stages) {
    SCOPED_TRACE(s.what);
    s.add();
    const size_t objects = h.live_objects(), calls = h.pending_calls();
    if (s.refused)
      server.decline("/rtc", 401);
    else
      accept();
    Outcome o = connect_outcome();
    ASSERT_FALSE(not_ready(o)) << "the connect outlived the watchdog";
    ASSERT_EQ(o.code, 1);
    EXPECT_EQ(signal_error(o.buffer), s.expect);
    EXPECT_TRUE(host_released_all(objects, calls)) << "the failed connect left a host object behind";
  }
  a_new_session_serves("after registration");
}

// --- one fault in one transport call ------------------------------------------------

struct Scenario {
  const char* name;
  HostOp op;
  Fault fault;
  int nth;  // which call of the operation takes the fault
  // Connect and validate faults: the connect's error (index 0: it connects).
  SignalErr connect_error;
  // Faults on the open link: the reason of the Closed event (empty: the link lives).
  std::string closed;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

const SignalErr kConnects{};
const SignalErr kInjected{7, "transport connection error: injected fault", ""};
const SignalErr kConnectTimedOut{7, "signal connection timed out", ""};
const SignalErr kHandshake401{3, "401", ""};
const SignalErr kClient401{1, "401", "nope"};

// The first send on a link is the keep-alive's first ping; the first receive
// brings the join response, so receive faults hit the second.
const Scenario kScenarios[] = {
    {"ConnectFails", HostOp::Connect, Fault::Fail, 1, kInjected, ""},
    {"ConnectHangs", HostOp::Connect, Fault::Hang, 1, kConnectTimedOut, ""},
    {"ConnectCompletesTwice", HostOp::Connect, Fault::Twice, 1, kConnects, ""},
    {"ConnectCompletesInline", HostOp::Connect, Fault::Inline, 1, kConnects, ""},
    {"ConnectCompletesAfterFree", HostOp::Connect, Fault::AfterFree, 1, kConnectTimedOut, ""},
    {"ValidateFails", HostOp::Request, Fault::Fail, 1, kHandshake401, ""},
    {"ValidateHangs", HostOp::Request, Fault::Hang, 1, kHandshake401, ""},
    {"ValidateCompletesTwice", HostOp::Request, Fault::Twice, 1, kClient401, ""},
    {"ValidateCompletesInline", HostOp::Request, Fault::Inline, 1, kClient401, ""},
    {"ValidateCompletesAfterFree", HostOp::Request, Fault::AfterFree, 1, kHandshake401, ""},
    {"SendFails", HostOp::Send, Fault::Fail, 1, kConnects, "stream closed"},
    {"SendHangs", HostOp::Send, Fault::Hang, 1, kConnects, "stream closed"},
    {"SendCompletesTwice", HostOp::Send, Fault::Twice, 1, kConnects, ""},
    {"SendCompletesInline", HostOp::Send, Fault::Inline, 1, kConnects, ""},
    {"SendCompletesAfterFree", HostOp::Send, Fault::AfterFree, 1, kConnects, "stream closed"},
    {"RecvFails", HostOp::Recv, Fault::Fail, 2, kConnects, "stream closed"},
    {"RecvHangs", HostOp::Recv, Fault::Hang, 2, kConnects, "ping timeout"},
    {"RecvCompletesTwice", HostOp::Recv, Fault::Twice, 2, kConnects, ""},
    {"RecvCompletesInline", HostOp::Recv, Fault::Inline, 2, kConnects, ""},
    {"RecvCompletesAfterFree", HostOp::Recv, Fault::AfterFree, 2, kConnects, "ping timeout"},
};

class TransportFault : public FaultHost, public ::testing::WithParamInterface<Scenario> {};

TEST_P(TransportFault, TheSessionServesTheNextRequest) {
  const Scenario& s = GetParam();
  register_transports();
  NetHost& h = NetHost::bare();
  const size_t objects = h.live_objects();
  const size_t calls = h.pending_calls();

  MediaPlan plan;
  plan.join = host::scripts::sample_join(1, 2);  // a silent link is lost within 2 s
  if (s.op == HostOp::Request) {
    server.decline("/rtc", 401);
    server.http("/rtc/validate", {401, {}, "nope"});
  } else {
    accept(plan);
    server.http("/rtc/validate", {200, {}, "ok"});  // a failed connect keeps its own error
  }
  h.arm(s.op, s.fault, s.nth);

  Outcome o = connect_outcome();
  ASSERT_FALSE(not_ready(o)) << "the connect outlived the watchdog";
  if (s.connect_error != kConnects) {
    ASSERT_EQ(o.code, 1);
    EXPECT_EQ(signal_error(o.buffer), s.connect_error);
    EXPECT_TRUE(h.fired());
    h.disarm();
    a_new_session_serves("next");
  } else {
    ASSERT_EQ(o.code, 0) << (o.code == 1 ? ::testing::PrintToString(signal_error(o.buffer)) : "");
    auto c = connected_from(std::move(o.buffer));
    ASSERT_TRUE(c);
    if (!s.closed.empty()) {
      EXPECT_EQ(closed_reason(c->events), s.closed);
      EXPECT_TRUE(h.fired());
      // The host resumes on a new link, which carries the held and new requests.
      Outcome r = restart(c->session);
      ASSERT_FALSE(not_ready(r)) << "the restart outlived the watchdog";
      EXPECT_EQ(r.code, 0) << (r.code == 1 ? ::testing::PrintToString(signal_error(r.buffer)) : "");
      EXPECT_EQ(set_reconnected(c->session).code, 0);
    } else {
      EXPECT_TRUE(server.wait_for([&] { return h.fired(); }));
    }
    serves_a_request(c->session, "next");
    EXPECT_EQ(close(c->session).code, 0);
    release(*c);
  }
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  EXPECT_TRUE(host_released_all(objects, calls))
      << h.live_objects() << " host objects live (" << objects << " before), " << h.pending_calls()
      << " calls pending (" << calls << " before)";
}

INSTANTIATE_TEST_SUITE_P(OneCall, TransportFault, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
