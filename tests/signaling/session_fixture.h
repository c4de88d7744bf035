// What the session tests share: a media script that answers a join and a
// resume from one plan, and a fixture whose sessions run the real keep-alive.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "signaling/restart.h"

namespace zv::test {

using namespace std::chrono_literals;
using signaling::SessionEvent;
using signaling::SignalEventQueue;
using signaling::SignalSession;

// Turns plain values into protobuf responses and requests, and runs sessions against a scripted
// fake server. A test fills a MediaPlan, media() wraps it into a server script, and play() picks
// the join or the resume part from the upgrade query. SessionTest::connect registers that script
// on /rtc before it connects, so the same plan answers the first join and later restarts. The
// result is a HeldSession, whose event queue is separate from the session object and can still be
// read after a test has reset the session.
template <class M>
proto::SignalResponse response_of(M m) {
  proto::SignalResponse r;
  r.message = std::move(m);
  return r;
}
inline proto::SignalResponse reconnect_message(uint32_t last_seq = 3) {
  proto::ReconnectResponse rr;
  rr.last_message_seq = last_seq;
  return response_of(proto::SignalResponse::Message::Reconnect{rr});
}
inline proto::SignalResponse refresh_message(std::string token) {
  return response_of(proto::SignalResponse::Message::RefreshToken{std::move(token)});
}
inline proto::SignalResponse leave_message(int32_t reason, int32_t action) {
  proto::LeaveRequest l;
  l.reason = static_cast<proto::DisconnectReason>(reason);
  l.action = static_cast<proto::LeaveRequest_Action>(action);
  return response_of(proto::SignalResponse::Message::Leave{l});
}
inline proto::SignalResponse trickle_message() {
  proto::TrickleRequest t;
  t.candidate_init = "c";
  return response_of(proto::SignalResponse::Message::Trickle{t});
}
inline proto::SignalResponse update_message() {
  return response_of(proto::SignalResponse::Message::Update{proto::ParticipantUpdate{}});
}

inline proto::SignalRequest add_track(std::string cid) {
  proto::AddTrackRequest a;
  a.cid = std::move(cid);
  proto::SignalRequest r;
  r.message = proto::SignalRequest::Message::AddTrackRequest{a};
  return r;
}
inline proto::SignalRequest trickle(std::string candidate) {
  proto::TrickleRequest t;
  t.candidate_init = std::move(candidate);
  proto::SignalRequest r;
  r.message = proto::SignalRequest::Message::TrickleRequest{t};
  return r;
}
inline proto::SignalRequest leave_request() {
  proto::SignalRequest r;
  r.message = proto::SignalRequest::Message::LeaveRequest{proto::LeaveRequest{}};
  return r;
}

// What the fake server does on a join and on a resume (query "reconnect=1").
struct MediaPlan {
  proto::JoinResponse join = host::scripts::sample_join();
  std::vector<proto::SignalResponse> after_join;
  bool close_after_join = false;
  std::vector<proto::SignalResponse> before_answer;
  // An empty value makes a resume end without an answer; the default carries sequence 3 from
  // reconnect_message().
  std::optional<proto::SignalResponse> resume_answer = reconnect_message();
};

// The equals sign matters: reconnect_reason=1 alone does not match, since an underscore follows
// "reconnect" there.
inline bool is_resume(const host::WsPeer& peer) {
  return peer.upgrade_request().query.find("reconnect=1") != std::string::npos;
}

// The plan is taken by value, so the coroutine frame holds its own reference while it runs; the
// peer is a plain reference and has to outlive it.
inline boost::asio::awaitable<void> play(host::WsPeer& peer, std::shared_ptr<const MediaPlan> plan) {
  if (!is_resume(peer)) {
    peer.send(host::scripts::join_message(plan->join));
    for (const auto& r : plan->after_join) peer.send(r);
    if (plan->close_after_join) peer.close();
    co_return;
  }
  for (const auto& r : plan->before_answer) peer.send(r);
  if (plan->resume_answer) peer.send(*plan->resume_answer);
}

inline FakeMediaServer::Script media(MediaPlan plan) {
  // One immutable copy serves each connection on the route, joins and resumes alike, so play()
  // cannot keep progress in it.
  auto shared = std::make_shared<const MediaPlan>(std::move(plan));
  return [shared](host::WsPeer& peer) { return play(peer, shared); };
}

// A connected session as the host holds it: the session object and its queue.
struct HeldSession {
  std::optional<SignalSession> session;
  std::unique_ptr<SignalEventQueue> events;
  proto::JoinResponse join;

  const std::shared_ptr<signaling::SignalSessionInner>& inner() const { return session->inner(); }
  // The next event within 10 s; none for no event, or an elapsed wait.
  std::optional<SessionEvent> next(std::chrono::seconds limit = 10s) {
    // Two kinds of emptiness collapse here: a failed timeout() gives none, and so does a queue
    // that returned no event. A caller cannot tell them apart from this result.
    auto r = run(async::timeout(events->next_event(), limit));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  void close() { run(signaling::close_session(*session)); }
};

class SessionTest : public LinkTest {
 protected:
  SignalEnv session_env() {
    SignalEnv e = env();
    e.keepalive = &signaling::run_keepalive_task;
    return e;
  }
  HeldSession connect(MediaPlan plan = {}, SignalOptions o = {}, bool answer_pings = true) {
    o.region_failover = false;
    server.ws("/rtc", {101, {}, media(std::move(plan)), answer_pings});
    auto r = run(signaling::connect_signal_session(server.url("ws"), "tok", std::move(o), std::nullopt, session_env()));
    EXPECT_TRUE(r) << (r ? "" : r.error().reason);
    HeldSession s;
    // ASSERT macros need a void function, so a failed connect is recorded by the expectation above
    // and yields a holder with no session and no queue.
    if (!r) return s;
    // Taken before the core is moved into the session below; the queue is then built with that
    // session's token.
    const async::CancellationToken token = r->core->inner()->cancellation_token();
    s.join = std::move(r->join_response);
    s.session.emplace(std::move(r->core));
    s.events = std::make_unique<SignalEventQueue>(std::move(r->events), token);
    return s;
  }
  // SignalRequests the server received of one kind.
  template <class M>
  std::vector<proto::SignalRequest> received() const {
    std::vector<proto::SignalRequest> out;
    for (auto& r : server.signal_requests())
      if (std::holds_alternative<M>(r.message)) out.push_back(std::move(r));
    return out;
  }
  template <class M>
  bool wait_received(size_t n) {
    return server.wait_for([&] { return received<M>().size() >= n; });
  }
};

}  // namespace zv::test
