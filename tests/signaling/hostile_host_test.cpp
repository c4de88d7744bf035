// The exported signalling session against a hostile host: futures freed at every
// point of their run, releases racing sends and pulls, a close racing a restart,
// sends racing the flush of set_reconnected, servers that never answer and a
// server that floods a queue nobody pulls. After each attack every host object
// the library was handed is released once and every HostFuture freed once.
// Every wait runs under a watchdog; every loop is bounded in iterations.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <set>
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

// --- host entries that complete inside the entry or hold the worker -----------------------

// One item of the exported event queue, decoded.
struct Event {
  enum Kind { Failed, Ended, Signal, Closed } kind = Failed;
  std::string refresh;  // the token of a RefreshToken
  bool pong = false;
  std::string reason;  // of Closed
};
Event decode_event(Outcome o) {
  Event e;
  if (o.code != 0) return e;
  Dec d(std::move(o.buffer));
  if (d.u8() == 0) {
    e.kind = Event::Ended;
    return e;
  }
  const int32_t which = d.i32();
  if (which == 2) {
    e.kind = Event::Closed;
    e.reason = d.str();
    return e;
  }
  ByteList payload = d.bytes();
  auto r = zv::proto::decode<zv::proto::SignalResponse>(zv::Bytes::copy_from(payload));
  if (which != 1 || !r) return e;
  e.kind = Event::Signal;
  if (const auto* t = std::get_if<zv::proto::SignalResponse::Message::RefreshToken>(&r->message)) e.refresh = t->value;
  e.pong = std::holds_alternative<zv::proto::SignalResponse::Message::PongResp>(r->message);
  return e;
}

std::string cid_of(int sender, int i) { return "s" + std::to_string(sender) + "-" + std::to_string(i); }

// Host sends that complete inside the entry, on the worker that called it, or
// hold that worker before they start, and recvs that hold it: every request
// arrives once and in its sender's order, the server's events arrive in order,
// the close ends within its budget and every host object and HostFuture is
// released once.
TEST_F(HostileHost, EntriesThatCompleteInsideOrHoldTheWorkerLoseNothing) {
  const struct {
    const char* name;
    ms send_hold;
    bool inline_done;
    ms recv_hold;
  } cases[] = {
      {"send completes inside the entry", ms(0), true, ms(0)},
      {"send holds, then completes inside", ms(30), true, ms(0)},
      {"send holds, then completes later", ms(30), false, ms(0)},
      {"long send hold, recv holds", ms(120), false, ms(40)},
      {"send completes inside, recv holds", ms(0), true, ms(40)},
  };
  constexpr int kSenders = 3, kEach = 4;
  constexpr size_t kRefresh = 6;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    NetHost::bare().clear_events();
    MediaPlan plan;
    for (size_t i = 0; i < kRefresh; ++i) plan.after_join.push_back(zv::test::refresh_message("r" + std::to_string(i)));
    NetHost::bare().set_send_entry(k.send_hold, k.inline_done);
    NetHost::bare().set_recv_hold(k.recv_hold);
    auto c = connect(plan);
    ASSERT_TRUE(c);
    const uint64_t connection = NetHost::bare().last_connection();
    mark();
    const uint64_t reader = clone_events(c->events);
    auto pulled = on_thread([reader] {
      std::vector<std::string> tokens;
      while (tokens.size() < kRefresh) {
        Event e = decode_event(next_event(reader));
        if (e.kind != Event::Signal) break;
        if (!e.refresh.empty()) tokens.push_back(e.refresh);
      }
      free_events(reader);
      return tokens;
    });
    const uint64_t session = c->session;
    std::vector<std::future<std::vector<int>>> senders;
    for (int t = 0; t < kSenders; ++t)
      senders.push_back(on_thread([session, t] {
        std::vector<int> codes;
        for (int i = 0; i < kEach; ++i) codes.push_back(send(session, zv::test::add_track(cid_of(t, i))).code);
        return codes;
      }));
    for (auto& f : senders)
      for (int code : f.get()) EXPECT_EQ(code, 0);
    std::vector<std::string> want_tokens;
    for (size_t i = 0; i < kRefresh; ++i) want_tokens.push_back("r" + std::to_string(i));
    EXPECT_EQ(pulled.get(), want_tokens);
    EXPECT_TRUE(server.wait_for([&] { return added().size() >= size_t{kSenders * kEach}; }));
    std::this_thread::sleep_for(100ms);  // a second copy would have arrived by now
    const auto got = added();
    EXPECT_EQ(got.size(), size_t{kSenders * kEach});
    for (int t = 0; t < kSenders; ++t) {
      std::vector<std::string> mine, want;
      for (const auto& cid : got)
        if (cid.starts_with("s" + std::to_string(t) + "-")) mine.push_back(cid);
      for (int i = 0; i < kEach; ++i) want.push_back(cid_of(t, i));
      EXPECT_EQ(mine, want) << "sender " << t;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close(c->session).code, 0);
    EXPECT_LE(std::chrono::steady_clock::now() - start, 4s) << "the close overran its 3 s budget";
    NetHost::bare().disarm();
    release(*c);
    all_released();
    EXPECT_EQ(NetHost::bare().frees(connection), 1);
    every_future_freed_once();
  }
}

// The keep-alive with a ping every second and a 1 s timeout, while host sends
// hold their worker: a live link (pongs at once or well inside the timeout) is
// never reported lost; one whose pongs never come, or come after the deadline,
// is reported lost once, with "ping timeout", not before the timeout has passed
// since the first ping left and not long after. With pongs at once and sends
// held for 200 ms, a pong can be read before its ping's send is seen to
// complete: the answered ping must not count as one still waiting for its pong.
TEST_F(HostileHost, TheKeepAliveDeadlineHoldsWhileSendsHoldTheWorker) {
  const struct {
    const char* name;
    bool answer;
    ms pong_delay;
    ms send_hold;
    bool lost;
    ms watch = ms(3500);
    int min_pongs = 2;
  } cases[] = {
      {"pongs at once, sends held", true, ms(0), ms(200), false, ms(6000), 4},
      {"pongs 650 ms late", true, ms(650), ms(0), false},
      {"pongs 550 ms late, sends held", true, ms(550), ms(150), false},
      {"no pongs", false, ms(0), ms(0), true},
      {"no pongs, sends held", false, ms(0), ms(200), true},
      {"pongs 1500 ms late", true, ms(1500), ms(0), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    MediaPlan plan;
    plan.join = host::scripts::sample_join(1, 1);
    server.ws("/rtc", {101, {}, zv::test::media(plan), k.answer, k.pong_delay});
    NetHost::bare().set_send_entry(k.send_hold, false);
    Outcome o = finish_buffer(start_connect(), kWatchdog);
    ASSERT_EQ(o.code, 0);
    const auto joined = std::chrono::steady_clock::now();
    auto c = connected_from(std::move(o.buffer));
    ASSERT_TRUE(c);
    const auto watch_until = joined + k.watch;
    std::optional<ms> lost_after;
    int pongs = 0, closed = 0;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= watch_until) break;
      Event e = decode_event(next_event(c->events, std::chrono::duration_cast<ms>(watch_until - now)));
      if (e.kind == Event::Signal) {
        pongs += e.pong;
        continue;
      }
      if (e.kind != Event::Closed) break;
      ++closed;
      if (!lost_after) lost_after = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - joined);
      EXPECT_EQ(e.reason, "ping timeout");
    }
    if (k.lost) {
      ASSERT_TRUE(lost_after) << "a silent link was never reported lost";
      EXPECT_EQ(closed, 1);
      // The deadline runs from the moment the first ping left (after the hold).
      EXPECT_GE(*lost_after, ms(950) + k.send_hold - ms(60)) << "reported lost before the deadline";
      EXPECT_LE(*lost_after, ms(1000) + k.send_hold + ms(800));
    } else {
      EXPECT_FALSE(lost_after) << "a live link was reported lost after " << lost_after->count() << " ms";
      EXPECT_GE(pongs, k.min_pongs);
    }
    NetHost::bare().disarm();
    EXPECT_EQ(close(c->session).code, 0);
    release(*c);
    all_released();
  }
}

// A host send that never completes while every send entry holds its worker:
// the host send is given up once the 2 s bound has passed (the hold counts
// toward it) and the request is held for the resume (the send ends with
// success), a send queued behind it ends too, the link is reported lost, and
// close and release end in time.
TEST_F(HostileHost, TheSendBoundFiresWhileSendsHoldTheWorker) {
  for (ms hold : {ms(0), ms(150)}) {
    SCOPED_TRACE(hold.count());
    NetHost::bare().clear_events();
    MediaPlan plan;
    plan.join = host::scripts::sample_join(0, 0);  // no pings to take the armed send
    auto c = connect(plan);
    ASSERT_TRUE(c);
    NetHost::bare().set_send_entry(hold, false);
    NetHost::bare().arm(HostOp::Send, Fault::Hang);
    const uint64_t session = c->session;
    const auto start = std::chrono::steady_clock::now();
    auto hung = on_thread([session] { return send(session, zv::test::add_track("hung")); });
    std::this_thread::sleep_for(300ms);
    auto behind = on_thread([session] { return send(session, zv::test::add_track("behind")); });
    const Outcome h = hung.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(h.code, 0) << "a send whose link failed is held, not refused";
    EXPECT_GE(took, 1950ms) << "the send bound fired early";
    EXPECT_LE(took, 3s) << "the send bound fired late";
    const Outcome b = behind.get();
    EXPECT_EQ(b.code, 0);
    Event e = decode_event(next_event(c->events, 3s));
    EXPECT_EQ(e.kind, Event::Closed) << "the failed send did not end the link";
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(close(c->session).code, 0);
    EXPECT_LE(std::chrono::steady_clock::now() - closing, 4s);
    NetHost::bare().disarm();
    release(*c);
    all_released();
    every_future_freed_once();
  }
}

// --- a storm of polls ---------------------------------------------------------------------

// Host threads that drive many futures at once: a continuation only queues its
// future's next step (poll again, or complete and free), which whichever thread
// is free takes, as a host's executor would.
class Storm {
 public:
  using Done = std::function<void(Outcome)>;
  explicit Storm(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Storm() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void start(uint64_t future, bool buffer, Done done) {
    auto* item = new Item{this, future, buffer, std::move(done)};
    {
      std::lock_guard lock(mu_);
      ++live_;
      queue_.emplace_back(item, 1);
    }
    cv_.notify_one();
  }
  // Whether every future started has been completed and freed within `limit`.
  bool wait_idle(ms limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return live_ == 0; });
  }

 private:
  struct Item {
    Storm* storm;
    uint64_t future;
    bool buffer;
    Done done;
  };
  static void cont(uint64_t data, int8_t code) {
    auto* item = reinterpret_cast<Item*>(static_cast<uintptr_t>(data));
    Storm* s = item->storm;
    {
      std::lock_guard lock(s->mu_);
      s->queue_.emplace_back(item, code);
    }
    s->cv_.notify_one();
  }
  void run() {
    for (;;) {
      std::pair<Item*, int8_t> step;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        step = queue_.front();
        queue_.pop_front();
      }
      Item* item = step.first;
      const uint64_t data = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item));
      if (step.second != 0) {
        if (item->buffer)
          ffi_zorvane_ffi_future_poll_buffer(item->future, &Storm::cont, data);
        else
          ffi_zorvane_ffi_future_poll_void(item->future, &Storm::cont, data);
        continue;
      }
      host::Status st;
      Outcome o;
      if (item->buffer) {
        ValueBuffer b = ffi_zorvane_ffi_future_complete_buffer(item->future, &st);
        if (st.code() == 0) o.buffer = host::take(b);
        ffi_zorvane_ffi_future_free_buffer(item->future);
      } else {
        ffi_zorvane_ffi_future_complete_void(item->future, &st);
        ffi_zorvane_ffi_future_free_void(item->future);
      }
      o.code = st.code();
      if (o.code != 0) o.buffer = st.error_bytes();
      item->done(std::move(o));
      delete item;
      {
        std::lock_guard lock(mu_);
        --live_;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::pair<Item*, int8_t>> queue_;
  size_t live_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Many host threads poll many futures at once (pulls from four readers, sends
// all in flight together, sends completing inside their entry), each next step
// scheduled from the continuation's thread through the host's queue; then the
// session is released under the parked pulls. Every event arrives exactly once,
// every request once, the parked pulls end, and everything is released once.
TEST_F(HostileHost, AStormOfPollsFromAHostQueueLosesNothing) {
  constexpr size_t kEvents = 300;
  constexpr int kSends = 60, kReaders = 4;
  for (bool inline_done : {true, false}) {
    SCOPED_TRACE(inline_done ? "sends complete inside the entry" : "sends complete later");
    NetHost::bare().clear_events();
    MediaPlan plan;
    for (size_t i = 0; i < kEvents; ++i) plan.after_join.push_back(zv::test::refresh_message("r" + std::to_string(i)));
    NetHost::bare().set_send_entry(ms(0), inline_done);
    auto c = connect(plan);
    ASSERT_TRUE(c);
    mark();
    std::mutex mu;
    std::map<std::string, int> tokens;
    int sent = 0, send_failed = 0, ended = 0, odd = 0;
    {
      Storm storm(6);
      std::function<void(uint64_t)> pull = [&](uint64_t reader) {
        storm.start(zorvane_ffi_fn_method_signaleventqueue_next_event(clone_events(reader)), true,
                    [&, reader](Outcome o) {
                      Event e = decode_event(std::move(o));
                      if (e.kind == Event::Signal) {
                        if (!e.refresh.empty()) {
                          std::lock_guard lock(mu);
                          ++tokens[e.refresh];
                        }
                        pull(reader);
                        return;
                      }
                      {
                        std::lock_guard lock(mu);
                        (e.kind == Event::Ended ? ended : odd)++;
                      }
                      free_events(reader);
                    });
      };
      for (int r = 0; r < kReaders; ++r) pull(clone_events(c->events));
      for (int i = 0; i < kSends; ++i)
        storm.start(zorvane_ffi_fn_method_signalsession_send(
                        clone(c->session), host::to_buffer(Enc().bytes(encoded(zv::test::add_track(cid_of(0, i)))))),
                    false, [&](Outcome o) {
                      std::lock_guard lock(mu);
                      (o.code == 0 ? sent : send_failed)++;
                    });
      const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
      auto all_in = [&] {
        std::lock_guard lock(mu);
        return tokens.size() >= kEvents && sent + send_failed == kSends;
      };
      while (!all_in() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(all_in()) << "events or sends lost in the storm";
      // A send that completed was written; the server reads it in its own time.
      EXPECT_TRUE(server.wait_for([&] { return added().size() >= size_t{kSends}; }));
      // The readers are parked in next_event now: the release ends them.
      release(*c);
      EXPECT_TRUE(storm.wait_idle(kWatchdog)) << "a future of the storm never ended";
    }
    EXPECT_EQ(sent, kSends);
    EXPECT_EQ(tokens.size(), kEvents);
    for (const auto& [token, n] : tokens) EXPECT_EQ(n, 1) << token;
    EXPECT_EQ(ended, kReaders) << "a parked pull did not end with the queue";
    EXPECT_EQ(odd, 0);
    const auto got = added();
    EXPECT_EQ(got.size(), size_t{kSends});
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), size_t{kSends});
    NetHost::bare().disarm();
    all_released();
    every_future_freed_once();
  }
}

}  // namespace
