// The running session against the fake media server: the keep-alive, the send
// queue across a resume, restart and close.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace zv::signaling {
namespace {

using namespace test;
using Req = proto::SignalRequest::Message;
using EK = SignalError::Kind;
// Drives whole sessions against the fake server and checks what can be observed from outside:
// events, lifecycle state, the requests that arrived and the upgrade queries. A test usually
// shapes a MediaPlan, connects, provokes a loss, a restart or a close, and then reads the queue.
// The order of steps often carries the proof: a Closed event shows that the session is offline
// before a send, and a request that arrived shows what had not been sent ahead of it. Checks for a
// missing event wait a second or two for it.
constexpr std::string_view kLib = "zorvane_signaling";

bool is_closed(const std::optional<SessionEvent>& e, std::string_view reason) {
  return e && e->kind == SessionEvent::Kind::Closed && e->reason == reason;
}

// Events up to the first Closed (or none within the limit), Signals dropped.
std::optional<SessionEvent> next_closed(HeldSession& s, std::chrono::seconds limit = 10s) {
  // The limit applies to each wait, not to the whole search: with 1 s and a pong every half second
  // the loop would keep going.
  for (;;) {
    auto e = s.next(limit);
    if (!e || e->kind == SessionEvent::Kind::Closed) return e;
  }
}

TEST_F(SessionTest, FirstPingAtOnceAndPongsKeepTheSessionAlive) {
  MediaPlan plan;
  // With interval 1 and timeout 2, a first ping at 0 puts the fifth at 4, past two full timeouts.
  plan.join = host::scripts::sample_join(1, 2);
  auto s = connect(plan);
  ASSERT_TRUE(wait_received<Req::Ping>(1));
  EXPECT_EQ(std::get<Req::Ping>(received<Req::Ping>()[0].message).value.rtt, 0);
  // Four intervals, twice the ping timeout: every ping answered, no loss.
  ASSERT_TRUE(wait_received<Req::Ping>(5));
  size_t pongs = 0;
  while (auto e = s.next(1s)) {
    ASSERT_EQ(e->kind, SessionEvent::Kind::Signal) << e->reason;
    if (std::holds_alternative<proto::SignalResponse::Message::PongResp>(e->response->message)) ++pongs;
    if (pongs >= 3) break;
  }
  EXPECT_GE(pongs, 3u);
  EXPECT_TRUE(run(s.inner()->is_connected()));
  // A ping after the first pong carries the measured round trip.
  EXPECT_GE(std::get<Req::Ping>(received<Req::Ping>().back().message).value.rtt, 0);
  s.close();
}

TEST_F(SessionTest, RefreshTokenReplacesTheToken) {
  MediaPlan plan;
  plan.after_join = {refresh_message("tok2")};
  auto s = connect(plan);
  auto e = s.next();
  ASSERT_TRUE(e && e->kind == SessionEvent::Kind::Signal);
  EXPECT_TRUE(std::holds_alternative<proto::SignalResponse::Message::RefreshToken>(e->response->message));
  // The event has just been read, so this holds only if the session stores the token before it
  // forwards the message.
  EXPECT_EQ(s.inner()->token(), "tok2");
  s.close();
}

TEST_F(SessionTest, SilenceGivesExactlyOnePingTimeout) {
  MediaPlan plan;
  plan.join = host::scripts::sample_join(1, 1);
  auto s = connect(plan, {}, false);
  EXPECT_TRUE(is_closed(next_closed(s), "ping timeout"));
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  EXPECT_FALSE(run(s.inner()->is_connected()));
  EXPECT_EQ(run(s.inner()->lifecycle().read())->kind(), SignalLifecycleState::Kind::Offline);
  // A second report, for example from the link ending after the ping timeout, would show up during
  // this wait.
  EXPECT_FALSE(s.next(2s)) << "one loss, one event";
  s.close();
}

TEST_F(SessionTest, AServerCloseGivesStreamClosed) {
  MediaPlan plan;
  plan.close_after_join = true;
  auto s = connect(plan);
  EXPECT_TRUE(is_closed(next_closed(s), "stream closed"));
  EXPECT_EQ(run(s.inner()->lifecycle().read())->kind(), SignalLifecycleState::Kind::Offline);
  s.close();
  EXPECT_TRUE(connections_released());
}

TEST_F(SessionTest, PingSettingsOfZeroSendNoPings) {
  // A zero or negative value in either place turns pings off: 0/5 and 5/0 each have one usable
  // number and still send none.
  for (auto [interval, timeout] : {std::pair{0, 0}, {0, 5}, {5, 0}, {-1, -1}}) {
    SCOPED_TRACE(::testing::Message() << interval << "/" << timeout);
    MediaPlan plan;
    plan.join = host::scripts::sample_join(interval, timeout);
    plan.after_join = {trickle_message()};
    auto s = connect(plan);
    // Responses are still forwarded.
    auto e = s.next();
    ASSERT_TRUE(e && e->kind == SessionEvent::Kind::Signal);
    run(s.inner()->send(add_track("a")));
    ASSERT_TRUE(wait_received<Req::AddTrackRequest>(1));
    EXPECT_TRUE(received<Req::Ping>().empty()) << "a first ping would have left before the request";
    s.close();
    EXPECT_FALSE(s.next(1s));
    ASSERT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
    server.ws("/rtc", {});  // the next round's route replaces this one
  }
}

TEST_F(SessionTest, OfflineDropsPassThroughAndHoldsTheRest) {
  MediaPlan plan;
  plan.close_after_join = true;
  auto s = connect(plan);
  // Reading Closed first makes sure the session is offline; a send before that could still go out
  // on the old link.
  ASSERT_TRUE(is_closed(next_closed(s), "stream closed"));
  logs();
  run(s.inner()->send(leave_request()));
  run(s.inner()->send(add_track("held")));
  EXPECT_TRUE(has_log(logs(), log::Level::Warn, kLib, "dropping pass-through signal: no confirmed transport"));
  auto held = run(s.inner()->held_requests().lock());
  // Two requests were sent and one is held: the leave request is pass-through and is dropped, the
  // track request is kept.
  ASSERT_EQ(held->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Req::AddTrackRequest>(held->front().message));
  // Released before the close, so that nothing in the close can wait for a lock this test still
  // holds.
  held.unlock();
  s.close();
}

TEST_F(SessionTest, RestartOnALiveSessionResumesWithTheRefreshedToken) {
  MediaPlan plan;
  plan.after_join = {refresh_message("tok2")};
  auto s = connect(plan);
  ASSERT_TRUE(s.next());  // the RefreshToken
  ASSERT_EQ(s.inner()->token(), "tok2");
  auto r = run(restart_session(*s.session, 1));
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->last_message_seq, 3u);
  EXPECT_TRUE(run(s.inner()->is_connected()));
  const auto upgrades = server.requests_to("/rtc");
  // Index 0 is the join and index 1 the resume, which must carry the refreshed token and the
  // reason 1 passed to restart_session.
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_NE(upgrades[1].query.find("reconnect=1"), std::string::npos);
  EXPECT_NE(upgrades[1].query.find("sid=PA_1"), std::string::npos);
  EXPECT_NE(upgrades[1].query.find("reconnect_reason=1"), std::string::npos);
  EXPECT_EQ(upgrades[1].headers_named("Authorization"), std::vector<std::string>{"Bearer tok2"});
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 1; }));
  EXPECT_FALSE(next_closed(s, 1s)) << "a requested restart reports no loss";
  s.close();
}

TEST_F(SessionTest, DuringAResumePassThroughGoesAtOnceAndHeldRequestsFlushInOrder) {
  auto s = connect();
  ASSERT_TRUE(run(restart_session(*s.session, 0)));
  // Reconnecting with the new stream: a trickle leaves, track requests wait.
  run(s.inner()->send(add_track("a1")));
  run(s.inner()->send(trickle("t1")));
  run(s.inner()->send(add_track("a2")));
  ASSERT_TRUE(wait_received<Req::TrickleRequest>(1));
  // a1 was sent before t1, so on a link that keeps order it would have arrived by now had it not
  // been held.
  EXPECT_TRUE(received<Req::AddTrackRequest>().empty());
  run(s.inner()->set_reconnected());
  ASSERT_TRUE(wait_received<Req::AddTrackRequest>(2));
  std::vector<std::string> order;
  // Pings in the list match neither branch. Sent as a1, t1, a2, the requests must arrive as t1,
  // a1, a2.
  for (const auto& r : server.signal_requests()) {
    if (auto* a = std::get_if<Req::AddTrackRequest>(&r.message)) order.push_back(a->value.cid);
    if (auto* t = std::get_if<Req::TrickleRequest>(&r.message)) order.push_back(t->value.candidate_init);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "a1", "a2"}));
  EXPECT_EQ(run(s.inner()->lifecycle().read())->kind(), SignalLifecycleState::Kind::Connected);
  s.close();
}

TEST_F(SessionTest, ResumeAnswers) {
  struct Case {
    const char* name;
    std::optional<proto::SignalResponse> answer;
    Result<int, SignalError> expected;
  };
  // A leave in place of the reconnect answer becomes an error, and a number the enums do not know
  // turns into 0 while the other field is kept: reason 3 with action 7 gives 3 and 0, reason 99
  // with action 2 gives 0 and 2.
  const Case cases[] = {
      {"leave with an unknown action", leave_message(3, 7), Err(SignalError{EK::LeaveRequest, 0, {}, 3, 0, {}})},
      {"leave with an unknown reason", leave_message(99, 2), Err(SignalError{EK::LeaveRequest, 0, {}, 0, 2, {}})},
      {"no answer", std::nullopt, Err(SignalError::other("failed to receive zorvane_protocol::ReconnectResponse"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPlan plan;
    plan.resume_answer = c.answer;
    auto s = connect(plan);
    auto r = run(restart_session(*s.session, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected.error());
    EXPECT_EQ(run(s.inner()->lifecycle().read())->kind(), SignalLifecycleState::Kind::Offline);
    s.close();
  }
}

TEST_F(SessionTest, MessagesBeforeTheReconnectResponseAreDroppedByKind) {
  MediaPlan plan;
  plan.before_answer = {trickle_message(), update_message()};
  auto s = connect(plan);
  logs();
  ASSERT_TRUE(run(restart_session(*s.session, 0)));
  const auto l = logs();
  EXPECT_TRUE(has_log(l, log::Level::Warn, kLib, "signal message arrived before ReconnectResponse, dropping: Trickle"));
  EXPECT_TRUE(has_log(l, log::Level::Warn, kLib, "signal message arrived before ReconnectResponse, dropping: Update"));
  // The keep-alive goes on, so pongs are allowed; the loop ends after one second without an event.
  for (auto e = s.next(1s); e; e = s.next(1s)) EXPECT_TRUE(std::holds_alternative<proto::SignalResponse::Message::PongResp>(e->response->message)) << "dropped, not delivered";
  s.close();
}

TEST_F(SessionTest, AJoinWithoutAParticipantResumesWithAnEmptySid) {
  MediaPlan plan;
  plan.join.participant.reset();
  auto s = connect(plan);
  ASSERT_TRUE(run(restart_session(*s.session, 0)));
  const auto upgrades = server.requests_to("/rtc");
  ASSERT_EQ(upgrades.size(), 2u);
  // The ampersand shows that the parameter is present with an empty value, not left out.
  EXPECT_NE(upgrades[1].query.find("sid=&"), std::string::npos) << upgrades[1].query;
  s.close();
}

TEST_F(SessionTest, CloseIsFinal) {
  auto s = connect();
  s.close();
  s.close();  // finds nothing left and returns
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  EXPECT_FALSE(s.next(1s));
  // close() keeps the session object, so the restart reaches a session in its final state and has
  // to be refused.
  auto r = run(restart_session(*s.session, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalError::other("the session is closed"));
  EXPECT_EQ(server.requests_to("/rtc").size(), 1u) << "no WebSocket for a closed session";
  EXPECT_TRUE(connections_released());
}

TEST_F(SessionTest, NextEventIsNoneAfterCloseEvenWithEventsQueued) {
  MediaPlan plan;
  plan.after_join = {trickle_message(), update_message()};
  auto s = connect(plan);
  // Both responses are queued once the keep-alive has forwarded them.
  ASSERT_TRUE(server.wait_for([&] { return !server.signal_requests().empty(); }));
  s.close();
  // Nothing was read before the close, so a queue that drained its events first would return the
  // trickle here.
  EXPECT_FALSE(s.next(1s));
}

TEST_F(SessionTest, ARestartWhileAnotherRunsAndCloseWhileTheyRun) {
  auto s = connect();
  auto a = async::spawn(async::core_runtime(), restart_session(*s.session, 0));
  auto b = async::spawn(async::core_runtime(), restart_session(*s.session, 0));
  auto ra = run(a.join());
  auto rb = run(b.join());
  // The outer result is the joined task, the inner one the restart itself; both must hold.
  ASSERT_TRUE(ra && *ra) << (ra && !*ra ? ra->error().reason : "");
  ASSERT_TRUE(rb && *rb) << (rb && !*rb ? rb->error().reason : "");
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 1; }));
  // One join and two resumes: the second restart opens its own link and is not merged into the
  // first.
  EXPECT_EQ(server.requests_to("/rtc").size(), 3u);
  EXPECT_FALSE(next_closed(s, 1s)) << "no Closed for requested restarts";
  EXPECT_TRUE(run(s.inner()->is_connected()));
  s.close();
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
}

TEST_F(SessionTest, AHostCloseThatNeverCompletesStillEndsTheClose) {
  auto s = connect();
  clients.never(Call::Close);
  s.close();
  EXPECT_FALSE(run(s.inner()->is_connected()));
  // The state reaches Closed although the host does not confirm its close.
  EXPECT_EQ(run(s.inner()->lifecycle().read())->kind(), SignalLifecycleState::Kind::Closed);
}

TEST_F(SessionTest, AHostSendThatNeverCompletesEndsInOneLoss) {
  MediaPlan plan;
  plan.join = host::scripts::sample_join(1, 1);
  SignalOptions o;
  // Bounds a host send at 500 ms. The writer may give up on that, or the keep-alive may run into
  // its timeout first, so two reasons are accepted below, but a single event.
  o.connect_timeout = Duration::from_millis(500);
  auto s = connect(plan, o, false);
  clients.never(Call::Send);
  auto closed = next_closed(s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->reason == "ping timeout" || closed->reason == "stream closed") << closed->reason;
  EXPECT_FALSE(s.next(2s)) << "exactly one loss";
  s.close();
}

}  // namespace
}  // namespace zv::signaling
