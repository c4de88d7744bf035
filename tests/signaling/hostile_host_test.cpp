// The exported signalling session against a hostile host: futures freed at every
// point of their run, releases racing sends and pulls, a close racing a restart,
// sends racing the flush of set_reconnected, servers that never answer and a
// server that floods a queue nobody pulls. After each attack every host object
// the library was handed is released once and every HostFuture freed once.
// Every wait runs under a watchdog; every loop is bounded in iterations.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boundary_client.h"
#include "host/fake_media_server.h"
#include "session_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace signal_host;
using host::Fault;
using host::HostOp;
using ms = std::chrono::milliseconds;
using zv::test::MediaPlan;
using Req = zv::proto::SignalRequest::Message;

// Far beyond every bound the session states.
constexpr ms kWatchdog = 20s;

bool not_ready(const Outcome& o) { return o.code == host::kNotReady; }

void register_transports() {
  static const bool done = [] {
    NetHost::instance();
    host::Status ws, http;
    zorvane_net_fn_func_set_ws_client(NetHost::bare().make_ws_client(), &ws);
    zorvane_net_fn_func_set_http_client(NetHost::bare().make_http_client(), &http);
    EXPECT_EQ(ws.code(), 0);
    EXPECT_EQ(http.code(), 0);
    return true;
  }();
  (void)done;
}

uint64_t clone(uint64_t session) {
  host::Status st;
  return zorvane_ffi_fn_clone_signalsession(session, &st);
}
uint64_t clone_events(uint64_t events) {
  host::Status st;
  return zorvane_ffi_fn_clone_signaleventqueue(events, &st);
}
uint64_t send_future(uint64_t session, const zv::proto::SignalRequest& r) {
  return zorvane_ffi_fn_method_signalsession_send(clone(session), host::to_buffer(Enc().bytes(encoded(r))));
}
Outcome send(uint64_t session, const zv::proto::SignalRequest& r) {
  return finish_void(send_future(session, r), kWatchdog);
}
uint64_t restart_future(uint64_t session) {
  return zorvane_ffi_fn_method_signalsession_restart(clone(session), host::to_buffer(Enc().i32(2)));
}
Outcome restart(uint64_t session) { return finish_buffer(restart_future(session), kWatchdog); }
Outcome set_reconnected(uint64_t session) {
  return finish_void(zorvane_ffi_fn_method_signalsession_set_reconnected(clone(session)), kWatchdog);
}
uint64_t close_future(uint64_t session) { return zorvane_ffi_fn_method_signalsession_close(clone(session)); }
Outcome close(uint64_t session) { return finish_void(close_future(session), kWatchdog); }
// The next event: code 0 with a buffer, which starts with 0 once the queue ended.
Outcome next_event(uint64_t events, ms limit = kWatchdog) {
  return finish_buffer(zorvane_ffi_fn_method_signaleventqueue_next_event(clone_events(events)), limit);
}
bool queue_ended(Outcome e) {
  if (e.code != 0) return false;
  Dec d(std::move(e.buffer));
  return d.u8() == 0;
}
void free_session(uint64_t session) {
  host::Status st;
  zorvane_ffi_fn_free_signalsession(session, &st);
}
void free_events(uint64_t events) {
  host::Status st;
  zorvane_ffi_fn_free_signaleventqueue(events, &st);
}
void release(const Connected& c) {
  free_session(c.session);
  free_events(c.events);
}
template <class F>
auto on_thread(F f) {
  return std::async(std::launch::async, std::move(f));
}

class HostileHost : public ::testing::Test {
 protected:
  HostileHost() {
    register_transports();
    objects_ = NetHost::bare().live_objects();
    calls_ = NetHost::bare().pending_calls();
  }
  ~HostileHost() override { NetHost::bare().disarm(); }

  uint64_t start_connect(uint32_t timeout_ms = 2000) {
    return zorvane_ffi_fn_func_connect_signal_session(host::to_buffer(server.url("ws")), host::to_buffer("tok"),
                                                      host::to_buffer(options(false, timeout_ms)),
                                                      host::to_buffer(Enc().none()));
  }
  std::optional<Connected> connect(MediaPlan plan = {}) {
    server.ws("/rtc", {101, {}, zv::test::media(std::move(plan)), true});
    Outcome o = finish_buffer(start_connect(), kWatchdog);
    EXPECT_EQ(o.code, 0);
    if (o.code != 0) return std::nullopt;
    return connected_from(std::move(o.buffer));
  }

  void mark() { from_ = server.signal_requests().size(); }
  std::vector<std::string> added() const {
    auto all = server.signal_requests();
    std::vector<std::string> out;
    for (size_t i = std::min(from_, all.size()); i < all.size(); ++i)
      if (auto* a = std::get_if<Req::AddTrackRequest>(&all[i].message)) out.push_back(a->value.cid);
    return out;
  }

  // Every host object handed over since the fixture began is released and every
  // HostFuture freed, within `limit`.
  bool host_released_all(ms limit = 10s) const {
    const NetHost& h = NetHost::bare();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (h.live_objects() == objects_ && h.pending_calls() == calls_) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string host_state() const {
    const NetHost& h = NetHost::bare();
    return std::to_string(h.live_objects()) + " host objects live (" + std::to_string(objects_) + " before), " +
           std::to_string(h.pending_calls()) + " calls pending (" + std::to_string(calls_) + " before)";
  }
  // Every HostFuture the host handed out since clear_events was freed exactly once
  // (a second free already fails inside the host).
  static void every_future_freed_once() {
    size_t futures = 0, frees = 0;
    for (const auto& e : NetHost::bare().events()) {
      frees += e.starts_with("future-free ");
      futures += e.starts_with("send ") || e.starts_with("recv ") || e.starts_with("close ") ||
                 e.starts_with("connect ") || e.starts_with("request ");
    }
    EXPECT_EQ(frees, futures);
  }
  void all_released() {
    EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; })) << "a link outlived its session";
    EXPECT_TRUE(host_released_all()) << host_state();
  }

  host::FakeMediaServer server;
  size_t objects_ = 0, calls_ = 0, from_ = 0;
};

// --- futures given up at every point of their run ------------------------------------

// A connect freed anywhere between its start and its result (before the host
// connect, during the upgrade, while the join is awaited) leaves nothing behind:
// a host connect that completes after the library gave up its wait still has
// its WsConnection released.
TEST_F(HostileHost, AConnectFreedAnywhereLeavesNothingBehind) {
  server.ws("/rtc", {101, {}, host::scripts::join_after(60ms), true});
  NetHost::bare().clear_events();
  for (ms after : {ms(0), ms(1), ms(3), ms(8), ms(20), ms(45), ms(70), ms(120)}) {
    SCOPED_TRACE(after.count());
    Outcome o = finish_buffer(start_connect(), after);
    if (o.code == 0) {
      auto c = connected_from(std::move(o.buffer));
      ASSERT_TRUE(c);
      release(*c);
    } else {
      EXPECT_TRUE(not_ready(o)) << o.code;
    }
    all_released();
  }
  every_future_freed_once();
}

// A send freed while its host send is under way, or just before or after it:
// the request reaches the server at most once, the session goes on serving, and
// the host's send future is freed once.
TEST_F(HostileHost, ASendFreedAroundItsHostSendArrivesAtMostOnce) {
  NetHost::bare().clear_events();
  auto c = connect();
  ASSERT_TRUE(c);
  mark();
  NetHost::bare().set_send_delay(40ms);
  int i = 0;
  for (ms after : {ms(0), ms(5), ms(20), ms(39), ms(41), ms(60), ms(90)}) {
    const std::string cid = "f" + std::to_string(i++);
    Outcome o = finish_void(send_future(c->session, zv::test::add_track(cid)), after);
    EXPECT_TRUE(o.code == 0 || not_ready(o)) << cid << ": " << o.code;
  }
  NetHost::bare().set_send_delay({});
  ASSERT_EQ(send(c->session, zv::test::add_track("last")).code, 0);
  ASSERT_TRUE(server.wait_for([&] {
    auto got = added();
    return std::find(got.begin(), got.end(), "last") != got.end();
  }));
  std::this_thread::sleep_for(200ms);  // a late second copy would have arrived by now
  const auto got = added();
  for (int k = 0; k < i; ++k) {
    const std::string cid = "f" + std::to_string(k);
    EXPECT_LE(std::count(got.begin(), got.end(), cid), 1) << cid;
  }
  EXPECT_EQ(got.back(), "last");
  EXPECT_EQ(close(c->session).code, 0);
  release(*c);
  all_released();
  every_future_freed_once();
}

// --- order across inputs ---------------------------------------------------------------

// A send racing set_reconnected never overtakes the requests held before it: it
// is either held behind them or sent after their flush.
TEST_F(HostileHost, ASendRacingSetReconnectedNeverOvertakesHeldRequests) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto c = connect();
    ASSERT_TRUE(c);
    Outcome r = restart(c->session);
    ASSERT_EQ(r.code, 0);
    mark();
    for (const char* cid : {"h1", "h2", "h3"}) ASSERT_EQ(send(c->session, zv::test::add_track(cid)).code, 0);
    NetHost::bare().set_send_delay(15ms);  // widens the flush
    const uint64_t session = c->session;
    auto flush = on_thread([session] { return set_reconnected(session); });
    std::this_thread::sleep_for(ms(round * 8));
    auto racer = on_thread([session] { return send(session, zv::test::add_track("race")); });
    EXPECT_EQ(flush.get().code, 0);
    EXPECT_EQ(racer.get().code, 0);
    NetHost::bare().set_send_delay({});
    ASSERT_EQ(send(c->session, zv::test::add_track("after")).code, 0);
    EXPECT_TRUE(server.wait_for([&] { return added().size() >= 5; }));
    EXPECT_EQ(added(), (std::vector<std::string>{"h1", "h2", "h3", "race", "after"}));
    EXPECT_EQ(close(c->session).code, 0);
    release(*c);
    all_released();
  }
}

// --- releases racing the session's work ---------------------------------------------------

// The host drops its handles while a slow send is in flight and a pull is
// pending, in either order or at once from two threads: the pull ends with no
// event, the send ends, the link closes and the connection is freed once.
TEST_F(HostileHost, ReleasingMidwayEndsEveryWaitAndReleasesOnce) {
  enum class Order { SessionFirst, QueueFirst, AtOnce };
  const struct {
    const char* name;
    Order order;
  } cases[] = {{"session first", Order::SessionFirst}, {"queue first", Order::QueueFirst}, {"at once", Order::AtOnce}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    NetHost::bare().clear_events();
    auto c = connect();
    ASSERT_TRUE(c);
    const uint64_t connection = NetHost::bare().last_connection();
    // The pull drains what arrived with the join (the first PongResp), then waits.
    const uint64_t events = c->events, session = c->session;
    // The pulling thread holds a reference of its own, as a host's reader would.
    const uint64_t reader = clone_events(events);
    auto pull = on_thread([reader] {
      for (;;) {
        Outcome e = next_event(reader);
        if (e.code != 0 || queue_ended(e)) {
          free_events(reader);
          return e;
        }
      }
    });
    NetHost::bare().set_send_delay(300ms);
    auto sending = on_thread([session] { return send(session, zv::test::add_track("in-flight")); });
    std::this_thread::sleep_for(100ms);
    switch (k.order) {
      case Order::SessionFirst:
        free_session(session);
        free_events(events);
        break;
      case Order::QueueFirst:
        free_events(events);
        free_session(session);
        break;
      case Order::AtOnce: {
        auto a = on_thread([session] { free_session(session); });
        auto b = on_thread([events] { free_events(events); });
        a.get();
        b.get();
        break;
      }
    }
    const Outcome sent = sending.get();
    EXPECT_FALSE(not_ready(sent)) << "the send outlived its session by the watchdog";
    const Outcome pulled = pull.get();
    EXPECT_FALSE(not_ready(pulled)) << "the pull outlived its session by the watchdog";
    EXPECT_TRUE(queue_ended(pulled)) << "a pull after the release got an event (code " << pulled.code << ")";
    NetHost::bare().set_send_delay({});
    all_released();
    EXPECT_EQ(NetHost::bare().frees(connection), 1);
    every_future_freed_once();
  }
}

// A close and a restart racing each other both end, in whichever order they
// take the session, and leave nothing behind; afterwards the session is closed
// or on a new link, never both half-way.
TEST_F(HostileHost, ACloseRacingARestartBothEnd) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto c = connect();
    ASSERT_TRUE(c);
    const uint64_t session = c->session;
    auto restarting = on_thread([session] { return restart(session); });
    std::this_thread::sleep_for(ms(round * 3));
    auto closing = on_thread([session] { return close(session); });
    const Outcome r = restarting.get();
    const Outcome cl = closing.get();
    EXPECT_FALSE(not_ready(r)) << "the restart outlived the watchdog";
    EXPECT_EQ(cl.code, 0) << "the close did not end cleanly";
    // Whatever the restart did, a close after both is the last word.
    EXPECT_EQ(close(session).code, 0);
    release(*c);
    all_released();
  }
}

// --- deadlines a wait must not hold off -------------------------------------------------

// A server that upgrades and then never sends the join, a resume whose answer
// never comes, and a host close that never completes: each call ends within its
// bound (5 s, 5 s, 3 s) however long the host's own calls would wait.
TEST_F(HostileHost, SilentPeersCostNoMoreThanTheirBound) {
  // The join: a connect timeout far beyond the 5 s join bound.
  {
    SCOPED_TRACE("join never sent");
    server.ws("/rtc", {101, {}, nullptr, true});
    const auto start = std::chrono::steady_clock::now();
    Outcome o = finish_buffer(start_connect(15000), kWatchdog);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.code, 1);
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 7s);
    all_released();
  }
  {
    SCOPED_TRACE("resume answer never sent");
    MediaPlan plan;
    plan.resume_answer.reset();
    auto c = connect(plan);
    ASSERT_TRUE(c);
    const auto start = std::chrono::steady_clock::now();
    Outcome r = restart(c->session);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(not_ready(r));
    EXPECT_NE(r.code, 0);
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 7s);
    // A send meanwhile would have waited behind the restart; now it ends at once.
    EXPECT_FALSE(not_ready(finish_void(send_future(c->session, zv::test::add_track("x")), 2s)));
    EXPECT_EQ(close(c->session).code, 0);
    release(*c);
    all_released();
  }
  {
    SCOPED_TRACE("host close never completes");
    auto c = connect();
    ASSERT_TRUE(c);
    NetHost::bare().arm(HostOp::Close, Fault::Hang);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close(c->session).code, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, 4500ms);
    EXPECT_TRUE(NetHost::bare().fired());
    release(*c);
    all_released();
  }
}

// --- a flood nobody pulls -------------------------------------------------------------

// The event channel is unbounded by design; what it holds goes with the
// session. Once the session is released a pull ends at once even with thousands
// of events queued, and every host object is released.
TEST_F(HostileHost, AFloodNobodyPullsGoesWithTheSession) {
  MediaPlan plan;
  for (int i = 0; i < 3000; ++i) plan.after_join.push_back(zv::test::trickle_message());
  auto c = connect(plan);
  ASSERT_TRUE(c);
  // Let the flood land in the queue.
  std::this_thread::sleep_for(500ms);
  const uint64_t events = clone_events(c->events);
  free_session(c->session);
  Outcome e = next_event(events, 2s);
  EXPECT_FALSE(not_ready(e));
  EXPECT_TRUE(queue_ended(e)) << "a released session still delivers queued events";
  free_events(events);
  free_events(c->events);
  all_released();
}

}  // namespace
