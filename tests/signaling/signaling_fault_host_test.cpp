// The exported signalling session against a host whose transports misbehave: a
// call that fails, hangs, completes twice, completes inside the entry or completes
// after the library gave it up, and transports that were never registered. After
// each fault the session, or a new one where the fault ends the connect, serves
// the next request against the fake media server, and every host object the
// library was handed is released. Every wait runs under a generous watchdog.
#include <chrono>
#include <vector>
#include <mutex>
#include <future>
#include <algorithm>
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

// --- slow and stuck host calls --------------------------------------------------------

// Pulls a session's events on a thread of its own until the queue ends.
class EventPump {
 public:
  explicit EventPump(uint64_t events)
      : thread_([this, events] {
          for (;;) {
            host::Status st;
            Outcome e = finish_buffer(
                zorvane_ffi_fn_method_signaleventqueue_next_event(zorvane_ffi_fn_clone_signaleventqueue(events, &st)),
                kWatchdog);
            if (e.code != 0) return;
            Dec d(std::move(e.buffer));
            if (d.u8() == 0) return;
            std::lock_guard lock(mu_);
            if (d.i32() == 2) {
              closed_.push_back(d.str());
              continue;
            }
            auto r = zv::proto::decode<zv::proto::SignalResponse>(zv::Bytes::copy_from(d.bytes()));
            if (r && std::holds_alternative<zv::proto::SignalResponse::Message::PongResp>(r->message)) ++pongs_;
          }
        }) {}
  ~EventPump() { thread_.join(); }  // the session's release ends the queue
  size_t pongs() {
    std::lock_guard lock(mu_);
    return pongs_;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  size_t pongs_ = 0;
  std::vector<std::string> closed_;
  std::thread thread_;
};

class SlowHost : public FaultHost {
 protected:
  SlowHost() { register_transports(); }

  std::optional<Connected> connect(MediaPlan plan = {}, bool answer_pings = true,
                                   std::chrono::milliseconds pong_delay = {}) {
    server.ws("/rtc", {101, {}, zv::test::media(std::move(plan)), answer_pings, pong_delay});
    // Host sends of up to 0.9 s stay within the send limit (the connect timeout).
    Outcome o = finish_buffer(
        zorvane_ffi_fn_func_connect_signal_session(host::to_buffer(server.url("ws")), host::to_buffer("tok"),
                                                   host::to_buffer(options(false, 2000)), host::to_buffer(Enc().none())),
        kWatchdog);
    EXPECT_EQ(o.code, 0) << (o.code == 1 ? ::testing::PrintToString(signal_error(o.buffer)) : "");
    if (o.code != 0) return std::nullopt;
    return connected_from(std::move(o.buffer));
  }
  // Starts an exported future and frees it after `after`, unfinished or not.
  static std::future<Outcome> free_after(uint64_t future, std::chrono::milliseconds after) {
    return std::async(std::launch::async, [future, after] { return finish_void(future, after); });
  }
  static uint64_t send_future(uint64_t session, const zv::proto::SignalRequest& r) {
    return zorvane_ffi_fn_method_signalsession_send(clone(session), host::to_buffer(Enc().bytes(encoded(r))));
  }
  // What the server received since the last mark().
  void mark() { from_ = server.signal_requests().size(); }
  std::vector<zv::proto::SignalRequest> since_mark() const {
    auto all = server.signal_requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from_, all.size())), all.end()};
  }
  std::vector<std::string> added() const {
    std::vector<std::string> out;
    for (const auto& r : since_mark())
      if (auto* a = std::get_if<Req::AddTrackRequest>(&r.message)) out.push_back(a->value.cid);
    return out;
  }
  size_t pings_received() const {
    size_t n = 0;
    for (const auto& r : since_mark()) n += std::holds_alternative<Req::Ping>(r.message);
    return n;
  }
  size_t from_ = 0;
  // Resumes the session's link; held requests then wait for set_reconnected.
  static void resume(uint64_t session) {
    Outcome r = restart(session);
    ASSERT_EQ(r.code, 0) << (r.code == 1 ? ::testing::PrintToString(signal_error(r.buffer)) : "");
  }
};

// Requests held during a resume go out once each, in order, however often the
// host gives up a flushing future, and a later send still carries what is left.
TEST_F(SlowHost, AFreedFlushNeverSendsAHeldRequestTwice) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    ms reconnected_freed;  // set_reconnected is freed after this
    std::optional<ms> send_freed;  // then a send of "c4" freed after this
  };
  // Host sends take 300 ms: the free lands in the first, second or third held send.
  const Case cases[] = {
      {"freed in the first send", ms(100), std::nullopt},
      {"freed in the second send", ms(450), std::nullopt},
      {"freed in the third send", ms(750), std::nullopt},
      {"a later send freed too", ms(100), ms(350)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    auto session = connect();
    ASSERT_TRUE(session);
    resume(session->session);
    for (const char* cid : {"c1", "c2", "c3"}) ASSERT_EQ(send(session->session, zv::test::add_track(cid)).code, 0);
    NetHost::bare().set_send_delay(ms(300));
    auto freed = free_after(zorvane_ffi_fn_method_signalsession_set_reconnected(clone(session->session)),
                            c.reconnected_freed);
    EXPECT_EQ(freed.get().code, host::kNotReady);
    std::vector<std::string> expect{"c1", "c2", "c3", "c5"};
    if (c.send_freed) {
      EXPECT_EQ(free_after(send_future(session->session, zv::test::add_track("c4")), *c.send_freed).get().code,
                host::kNotReady);
    }
    ASSERT_EQ(send(session->session, zv::test::add_track("c5")).code, 0);
    EXPECT_TRUE(server.wait_for([&] { return added().size() >= 4; }));
    std::this_thread::sleep_for(ms(400));  // a second copy would have arrived by now
    std::vector<std::string> got = added();
    // A send freed before its own request reached the writer drops that request.
    std::erase(got, "c4");
    EXPECT_EQ(got, expect);
    const auto all = added();
    EXPECT_LE(std::count(all.begin(), all.end(), "c4"), 1);
    NetHost::bare().set_send_delay({});
    EXPECT_EQ(close(session->session).code, 0);
    release(*session);
    EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  }
}

// A host close that never completes and a close future the host frees: the
// connection and every host call are still released, once each.
TEST_F(SlowHost, AFreedCloseOverAStuckHostCloseReleasesTheConnection) {
  NetHost& h = NetHost::bare();
  const size_t objects = h.live_objects(), calls = h.pending_calls();
  h.clear_events();
  auto session = connect();
  ASSERT_TRUE(session);
  const uint64_t connection = h.last_connection();
  ASSERT_NE(connection, 0u);
  h.arm(HostOp::Close, Fault::Hang);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(finish_void(zorvane_ffi_fn_method_signalsession_close(clone(session->session)), 500ms).code,
            host::kNotReady);
  EXPECT_TRUE(h.fired());
  release(*session);
  bool released = false;
  while (!released && std::chrono::steady_clock::now() - start < 4s) {
    released = h.live_objects() == objects && h.pending_calls() == calls;
    if (!released) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released) << h.live_objects() << " host objects live (" << objects << " before), "
                        << h.pending_calls() << " calls pending (" << calls << " before)";
  EXPECT_EQ(h.frees(connection), 1);
  // Every HostFuture handed out was freed once (a second free fails the test in the host).
  size_t futures = 0, future_frees = 0;
  for (const auto& e : h.events()) {
    future_frees += e.starts_with("future-free ");
    futures += e.starts_with("send ") || e.starts_with("recv ") || e.starts_with("close ") || e.starts_with("connect ");
  }
  EXPECT_EQ(future_frees, futures);
}

// Pings that wait in the client's own queue cost a live link nothing: behind a
// long flush under set_reconnected, and behind host sends while connected.
TEST_F(SlowHost, APingHeldUpLocallyNeverTearsDownALiveLink) {
  using ms = std::chrono::milliseconds;
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "held requests flushed by set_reconnected" : "concurrent sends while connected");
    MediaPlan plan;
    plan.join = host::scripts::sample_join(1, 2);
    mark();
    auto session = connect(plan, true, ms(50));
    ASSERT_TRUE(session);
    {
      EventPump events(session->events);
      ASSERT_TRUE(server.wait_for([&] { return events.pongs() == 1; }));
      NetHost::bare().set_send_delay(ms(900));
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::future<Outcome>> sends;
      if (flush) {
        resume(session->session);
        for (const char* cid : {"c1", "c2", "c3", "c4"})
          ASSERT_EQ(send(session->session, zv::test::add_track(cid)).code, 0);
        EXPECT_EQ(set_reconnected(session->session).code, 0);
      } else {
        for (const char* cid : {"c1", "c2", "c3", "c4"})
          sends.push_back(host::drive_void(send_future(session->session, zv::test::add_track(cid))));
        for (auto& f : sends) EXPECT_EQ(f.get().code, 0);
      }
      // Beyond where the link was lost before: 4.8 s and 5.1 s.
      std::this_thread::sleep_until(start + 6500ms);
      std::vector<std::string> got = added();
      if (!flush) std::sort(got.begin(), got.end());  // concurrent sends keep no order among themselves
      EXPECT_EQ(got, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
      EXPECT_TRUE(events.closed().empty()) << events.closed()[0];
      EXPECT_TRUE(server.wait_for([&] { return events.pongs() == pings_received(); }, 3s))
          << events.pongs() << " pongs read, " << pings_received() << " pings received";
      NetHost::bare().set_send_delay({});
      EXPECT_EQ(close(session->session).code, 0);
      release(*session);
    }
    EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  }
}

// A server that stops answering is still lost after the ping timeout, once.
TEST_F(SlowHost, ASilentServerIsStillLostAfterThePingTimeout) {
  MediaPlan plan;
  plan.join = host::scripts::sample_join(1, 2);
  auto session = connect(plan, false);
  ASSERT_TRUE(session);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(closed_reason(session->events), "ping timeout");
  const auto after = std::chrono::steady_clock::now() - start;
  EXPECT_GE(after, 1900ms);
  EXPECT_LE(after, 4s);
  EXPECT_EQ(close(session->session).code, 0);
  release(*session);
}

}  // namespace
