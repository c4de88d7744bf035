// The send paths by lifecycle state and the flush of held requests, over a
// scripted connection whose sends succeed, fail or never complete.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "async/select.h"
#include "session_fixture.h"

namespace zv::signaling {
namespace {

using namespace test;
using Req = proto::SignalRequest::Message;
using SK = SignalLifecycleState::Kind;
constexpr std::string_view kLib = "zorvane_signaling";

// Answers the n-th send with the n-th script entry and answers Ok once the script has run out, so
// an empty script gives a connection whose sends succeed.
class ScriptedConnection : public net::WsConnection {
 public:
  enum class Outcome { Ok, Fail, Never };
  explicit ScriptedConnection(std::vector<Outcome> script = {}) : script_(std::move(script)) {}

  net::Awaitable<Status<net::TransportError>> send(Bytes frame) override {
    // The default covers attempts past the script's end: with {Ok, Fail} the third send succeeds.
    Outcome o = Outcome::Ok;
    {
      // The lock is confined to this block so that it is never held across a co_await. A hanging
      // send would otherwise block attempts() and sent() for as long as it hangs.
      std::lock_guard lock(mu_);
      // Counted before the outcome is acted on, so a send that hangs already shows in attempts().
      // A test can wait on that to know the writer is inside the host send.
      const size_t i = attempts_++;
      if (i < script_.size()) o = script_[i];
      // Failed and hanging frames are not recorded, so sent() lists what was delivered, in order.
      if (o == Outcome::Ok) sent_.push_back(*proto::decode<proto::SignalRequest>(frame));
    }
    if (o == Outcome::Fail) co_return Err(net::TransportError::connection("refused"));
    if (o == Outcome::Never) co_await async::sleep(std::chrono::hours(1));
    co_return Unit{};
  }
  net::Awaitable<Result<std::optional<Bytes>, net::TransportError>> recv() override {
    // An hour outlasts the tests, so the peer appears silent and the link never ends from the
    // receiving side.
    co_await async::sleep(std::chrono::hours(1));
    co_return std::nullopt;
  }
  net::Awaitable<void> close() override { co_return; }

  // Returns a copy made under the lock, which the caller can compare while sends still go on.
  std::vector<proto::SignalRequest> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Outcome> script_;
  size_t attempts_ = 0;
  std::vector<proto::SignalRequest> sent_;
};
using O = ScriptedConnection::Outcome;

// Joins the kind with the field that tells two requests of that kind apart, so an expected
// sequence reads as {"add:h1", "add:new"}. Kinds not tested here become "other".
std::string label(const proto::SignalRequest& r) {
  if (auto* a = std::get_if<Req::AddTrackRequest>(&r.message)) return "add:" + a->value.cid;
  if (auto* t = std::get_if<Req::TrickleRequest>(&r.message)) return "trickle:" + t->value.candidate_init;
  if (std::holds_alternative<Req::Ping>(r.message)) return "ping";
  if (std::holds_alternative<Req::LeaveRequest>(r.message)) return "leave";
  return "other";
}
std::vector<std::string> labels(const std::vector<proto::SignalRequest>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(label(r));
  return out;
}
// The same message serves as a host ping and as the session's own ping. What separates them is the
// call, send() or send_ping(), not the content.
proto::SignalRequest own_ping() {
  proto::SignalRequest r;
  r.message = Req::Ping{proto::Ping{1, 0}};
  return r;
}

// A session whose machine is driven into `state`; the stream runs over `conn`.
struct Fixture {
  std::shared_ptr<ScriptedConnection> conn;
  std::shared_ptr<SignalSessionInner> inner;

  Fixture(SK state, std::vector<O> script = {}) : conn(std::make_shared<ScriptedConnection>(std::move(script))) {
    using I = SignalLifecycleInput;
    SignalLifecycleState m;
    // Called only for states that need a stream. The 300 ms limit is what ends a host send
    // scripted as Never.
    auto stream = [&] { return SignalStream::start(conn, Duration::from_millis(300)).stream; };
    if (state != SK::Connecting) (void)m.step(I::connect_complete(stream()));
    // Offline is reached by way of Reconnecting, so it takes this step too: connect_complete,
    // Reconnect, then ReconnectFailed.
    if (state == SK::Reconnecting || state == SK::Offline) (void)m.step(I::plain(I::Kind::Reconnect));
    if (state == SK::Offline) (void)m.step(I::plain(I::Kind::ReconnectFailed));
    auto env = std::make_shared<SignalEnv>();
    env->keepalive = nullptr;
    const SignalOptions options;
    inner = std::make_shared<SignalSessionInner>(proto::JoinResponse{}, "ws://127.0.0.1:1", options, "tok",
                                                 std::move(m), false, env);
  }
  // Reconnecting with a stream over the same connection.
  void resume() {
    // The guard lives to the end of the function, so the step happens under the write lock and the
    // lock is free again before the caller's next send. The kind stays Reconnecting until
    // set_reconnected().
    auto state = run(inner->lifecycle().write());
    (void)state->step(SignalLifecycleInput::reconnect_complete(SignalStream::start(conn, Duration::from_millis(300)).stream));
  }
  // A destructor body runs before the members are destroyed, so the session and its connection
  // both still exist while the transport closes.
  ~Fixture() { run(inner->close_transport()); }
};

std::vector<std::string> held_of(SignalSessionInner& inner) {
  auto held = run(inner.held_requests().lock());
  return labels(std::vector<proto::SignalRequest>(held->begin(), held->end()));
}

TEST(SendOrQueue, ByStateAndKind) {
  // A request that ends up in neither list was dropped. For an own ping, an empty sent list also
  // means send_ping() must return false.
  struct Case {
    const char* name;
    SK state;
    bool resumed;  // Reconnecting with a stream
    proto::SignalRequest request;
    bool own_ping;
    std::vector<std::string> sent, held;
  };
  const Case cases[] = {
      {"connected holdable", SK::Connected, false, add_track("a"), false, {"add:a"}, {}},
      {"connected pass-through", SK::Connected, false, trickle("t"), false, {"trickle:t"}, {}},
      {"resumed pass-through", SK::Reconnecting, true, trickle("t"), false, {"trickle:t"}, {}},
      {"resumed holdable", SK::Reconnecting, true, add_track("a"), false, {}, {"add:a"}},
      {"resumed host ping is held", SK::Reconnecting, true, own_ping(), false, {}, {"ping"}},
      {"resumed own ping", SK::Reconnecting, true, own_ping(), true, {"ping"}, {}},
      {"reconnecting pass-through", SK::Reconnecting, false, trickle("t"), false, {}, {}},
      {"reconnecting holdable", SK::Reconnecting, false, add_track("a"), false, {}, {"add:a"}},
      {"reconnecting own ping", SK::Reconnecting, false, own_ping(), true, {}, {}},
      {"offline leave", SK::Offline, false, leave_request(), false, {}, {}},
      {"offline holdable", SK::Offline, false, add_track("a"), false, {}, {"add:a"}},
      {"offline own ping", SK::Offline, false, own_ping(), true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new session, so a request held by one case cannot be flushed by the next.
    Fixture f(c.state);
    if (c.resumed) f.resume();
    // Discards what the setup logged, so the check below sees only lines from this send.
    LogCapture::instance().take();
    if (c.own_ping)
      EXPECT_EQ(run(f.inner->send_ping(c.request)), !c.sent.empty());
    else
      run(f.inner->send(c.request));
    EXPECT_EQ(labels(f.conn->sent()), c.sent);
    EXPECT_EQ(held_of(*f.inner), c.held);
    const auto logs = LogCapture::instance().take();
    // The trickle while reconnecting without a stream has both lists empty, so the warning must
    // appear. The own ping in that state is lost as well, but silently.
    const bool dropped = c.sent.empty() && c.held.empty();
    EXPECT_EQ(has_log(logs, log::Level::Warn, kLib, "dropping pass-through signal: no confirmed transport"),
              dropped && !c.own_ping);
  }
}

TEST(SendOrQueue, AConnectedSendFlushesTheHeldRequestsFirst) {
  Fixture f(SK::Connected);
  // Pushed straight into the queue, because send() in the Connected state would pass them on at
  // once. The temporary guard is released at the end of each statement, which leaves the queue
  // free for the send below.
  run(f.inner->held_requests().lock())->push_back(add_track("h1"));
  run(f.inner->held_requests().lock())->push_back(add_track("h2"));
  run(f.inner->send(add_track("new")));
  EXPECT_EQ(labels(f.conn->sent()), (std::vector<std::string>{"add:h1", "add:h2", "add:new"}));
  EXPECT_TRUE(held_of(*f.inner).empty());
}

TEST(SendOrQueue, AFailedConnectedSendIsHeldAndAPassThroughDropped) {
  // Only the first attempt is scripted to fail. A second one would succeed, so the later drop
  // comes from the stopped writer and not from the script.
  Fixture f(SK::Connected, {O::Fail});
  run(f.inner->send(add_track("a")));
  EXPECT_EQ(held_of(*f.inner), std::vector<std::string>{"add:a"});
  LogCapture::instance().take();
  run(f.inner->send(trickle("t")));  // the writer is gone: SendError
  EXPECT_TRUE(has_log(LogCapture::instance().take(), log::Level::Warn, kLib, "dropping pass-through signal: send failed"));
  // The trickle is not added, and the request held earlier survives the refused send.
  EXPECT_EQ(held_of(*f.inner), std::vector<std::string>{"add:a"});
}

TEST(FlushQueue, StopsAtTheFirstFailureAndKeepsWhatWasNotSent) {
  struct Case {
    const char* name;
    std::vector<O> script;
    std::vector<std::string> sent, held;
    bool error_line;
  };
  const Case cases[] = {
      {"all sent", {}, {"add:1", "add:2", "add:3"}, {}, false},
      // The first goes, the second's host send fails and it is dropped, the third stays.
      {"second fails", {O::Ok, O::Fail}, {"add:1"}, {"add:3"}, true},
      {"first fails", {O::Fail}, {}, {"add:2", "add:3"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(SK::Connected, c.script);
    for (const char* cid : {"1", "2", "3"}) run(f.inner->held_requests().lock())->push_back(add_track(cid));
    LogCapture::instance().take();
    // The read guard ends with this statement, but the pointer stays good because nothing in the
    // test steps the machine to another stream.
    const SignalStream* stream = run(f.inner->lifecycle().read())->stream();
    run(f.inner->held_requests().flush(*stream));
    EXPECT_EQ(labels(f.conn->sent()), c.sent);
    EXPECT_EQ(held_of(*f.inner), c.held);
    const auto logs = LogCapture::instance().take();
    // One line even when two requests remain, as in "first fails": the flush stops there and does
    // not try the others.
    EXPECT_EQ(count_logs_starting(logs, "failed to send queued signal: "), c.error_line ? 1u : 0u);
    if (!c.error_line) continue;
    // The writer is gone now: a second flush is refused with SendError and keeps everything.
    run(f.inner->held_requests().flush(*stream));
    EXPECT_EQ(held_of(*f.inner), c.held);
    // A refusal by a stopped writer is not logged as a failed request, unlike a failed host send.
    EXPECT_EQ(count_logs_starting(LogCapture::instance().take(), "failed to send queued signal: "), 0u);
  }
}

// A request the writer took is never held again, whoever stops waiting for it.
TEST(FlushQueue, ACancelledFlushKeepsOnlyWhatTheWriterNeverTook) {
  // Request 1 is delivered, request 2 hangs in the host send and request 3 is never handed over.
  // The caller's 100 ms run out before the stream's own 300 ms limit.
  Fixture f(SK::Connected, {O::Ok, O::Never});
  for (const char* cid : {"1", "2", "3"}) run(f.inner->held_requests().lock())->push_back(add_track(cid));
  const SignalStream* stream = run(f.inner->lifecycle().read())->stream();
  // The host never answers the second; the caller goes away.
  auto r = run(async::timeout(f.inner->held_requests().flush(*stream), std::chrono::milliseconds(100)));
  EXPECT_FALSE(r);
  // Request 2 is in neither list. The writer had taken it, so holding it again could send it
  // twice.
  EXPECT_EQ(labels(f.conn->sent()), std::vector<std::string>{"add:1"});
  EXPECT_EQ(held_of(*f.inner), std::vector<std::string>{"add:3"});
}

// The writer ends with the front request still in its queue: nothing was sent, so
// it is held again at the front.
TEST(FlushQueue, ARequestTheWriterEndedWithIsHeldAgainAtTheFront) {
  // The trickle below uses up the one Never entry.
  Fixture f(SK::Connected, {O::Never});
  const SignalStream* stream = run(f.inner->lifecycle().read())->stream();
  // The writer hangs in a host send until the send limit; a flush queues behind it.
  auto blocked = async::spawn(async::core_runtime(), [stream]() { return stream->send(trickle("t")); });
  while (f.conn->attempts() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Filled only after the writer is seen inside the hanging send. Flushed earlier, add:1 could
  // have met the Never entry in place of the trickle.
  for (const char* cid : {"1", "2"}) run(f.inner->held_requests().lock())->push_back(add_track(cid));
  run(f.inner->held_requests().flush(*stream));
  // The outer value says the task ran to its end, the inner status that its send failed.
  EXPECT_FALSE(run(blocked.join()).value());
  // The writer never took add:1, so it goes back ahead of add:2 and the original order is kept.
  EXPECT_EQ(held_of(*f.inner), (std::vector<std::string>{"add:1", "add:2"}));
}

TEST(SetReconnected, FlushesUnderTheWriteLockOnceConnected) {
  Fixture f(SK::Reconnecting);
  f.resume();
  run(f.inner->send(add_track("a")));
  run(f.inner->send(trickle("t")));
  EXPECT_EQ(labels(f.conn->sent()), std::vector<std::string>{"trickle:t"});
  run(f.inner->set_reconnected());
  // The add was requested first but leaves second, since a resumed stream passes trickles through
  // while holdable requests wait for Connected.
  EXPECT_EQ(labels(f.conn->sent()), (std::vector<std::string>{"trickle:t", "add:a"}));
  EXPECT_EQ(run(f.inner->lifecycle().read())->kind(), SK::Connected);
}

TEST(SetReconnected, WithoutAResumedStreamOnlyLogs) {
  Fixture f(SK::Offline);
  run(f.inner->send(add_track("a")));
  run(f.inner->set_reconnected());
  EXPECT_EQ(run(f.inner->lifecycle().read())->kind(), SK::Offline);
  // With no stream to flush over, the request stays held and is not lost.
  EXPECT_EQ(held_of(*f.inner), std::vector<std::string>{"add:a"});
}

TEST(Send, ACancelledSessionDropsTheRequest) {
  Fixture f(SK::Connected);
  // The session is Connected over a working connection, so without this cancel the request would
  // be sent.
  f.inner->cancellation_token().cancel();
  LogCapture::instance().take();
  run(f.inner->send(add_track("a")));
  EXPECT_TRUE(f.conn->sent().empty());
  EXPECT_TRUE(held_of(*f.inner).empty());
  EXPECT_TRUE(has_log(LogCapture::instance().take(), log::Level::Debug, kLib, "dropping signal: session cancelled"));
}

TEST(RequestCounter, StartsAtOne) {
  // Taking an id uses it up even though no request is sent with it.
  Fixture f(SK::Connected);
  EXPECT_EQ(f.inner->next_request_id(), 1u);
  EXPECT_EQ(f.inner->next_request_id(), 2u);
  EXPECT_EQ(f.inner->next_request_id(), 3u);
}

}  // namespace
}  // namespace zv::signaling
