// The signalling session through the C interface, as a host uses it: the host's
// Beast WebSocket client registered with the library, the fake media server on
// loopback, the exported futures driven by the host.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host/fake_media_server.h"
#include "boundary_client.h"
#include "session_fixture.h"

namespace {

using zv::test::MediaPlan;
using Req = zv::proto::SignalRequest::Message;
using namespace signal_host;

// A non-zero code is recorded as a failure but the value is still returned, so the caller's own
// comparison runs as well.
int8_t finish_i8(uint64_t future) {
  Outcome o = host::finish_i8(future);
  EXPECT_EQ(o.code, 0);
  return static_cast<int8_t>(o.value);
}

// Decodes an exported error: a case index, then a string if bytes remain. Cases without a field
// give "", which is how callers check that nothing follows the index.
std::string error_text(ByteList b, int32_t expect_index) {
  Dec d(std::move(b));
  EXPECT_EQ(d.i32(), expect_index);
  return d.remaining() ? d.str() : std::string();
}

// Owns the fake server and wraps the exported calls. Each method call is given a fresh clone of
// the handle, so the handles in Connected stay usable until release() frees them.
class SignalingBoundary : public ::testing::Test {
 protected:
  SignalingBoundary() { EXPECT_EQ(register_ws_client(), 0); }

  // Only creates the future and does not drive it, so a test can abandon a connect halfway.
  uint64_t start_connect(bool with_caps = false) {
    return zorvane_ffi_fn_func_connect_signal_session(host::to_buffer(server.url("ws")), host::to_buffer("tok"),
                                                      host::to_buffer(options(with_caps)),
                                                      host::to_buffer(Enc().none()));
  }
  // Installs the server's script for "/rtc" before connecting, as the join answer comes from it.
  Connected connect(MediaPlan plan = {}, bool with_caps = false) {
    server.ws("/rtc", {101, {}, zv::test::media(std::move(plan)), true});
    Outcome o = finish_buffer(start_connect(with_caps));
    EXPECT_EQ(o.code, 0);
    // EXPECT does not stop the function, and an ASSERT cannot be used where a value is returned.
    // Without this return an error buffer would be decoded as a connection.
    if (o.code != 0) return {};
    auto c = connected_from(std::move(o.buffer));
    EXPECT_TRUE(c);
    return c.value_or(Connected{});
  }
  static uint64_t clone(uint64_t session) {
    host::Status st;
    return zorvane_ffi_fn_clone_signalsession(session, &st);
  }
  // Takes raw bytes instead of a request object, so that tests can send input that does not
  // decode.
  Outcome send(uint64_t session, ByteList request) {
    return finish_void(zorvane_ffi_fn_method_signalsession_send(clone(session), host::to_buffer(Enc().bytes(request))));
  }
  Outcome close(uint64_t session) { return finish_void(zorvane_ffi_fn_method_signalsession_close(clone(session))); }
  // The case number counts from 1, while the number in the URL is one lower: case 2 is sent as
  // reconnect_reason=1.
  Outcome restart(uint64_t session, int32_t reason_case) {
    return finish_buffer(zorvane_ffi_fn_method_signalsession_restart(clone(session), host::to_buffer(Enc().i32(reason_case))));
  }
  // The next event: none, Signal with the decoded response, or Closed with its reason.
  Outcome next_event(uint64_t events) {
    host::Status st;
    return finish_buffer(zorvane_ffi_fn_method_signaleventqueue_next_event(zorvane_ffi_fn_clone_signaleventqueue(events, &st)));
  }
  static void release(const Connected& c) {
    host::Status a, b;
    zorvane_ffi_fn_free_signalsession(c.session, &a);
    zorvane_ffi_fn_free_signaleventqueue(c.events, &b);
  }
  template <class M>
  bool wait_received(size_t n) {
    // Recounts everything the server has received on each check, so requests that arrived before
    // the wait began count too.
    return server.wait_for([&] {
      size_t k = 0;
      for (const auto& r : server.signal_requests()) k += std::holds_alternative<M>(r.message);
      return k >= n;
    });
  }

  host::FakeMediaServer server;
};

TEST_F(SignalingBoundary, ASessionEndToEnd) {
  MediaPlan plan;
  plan.after_join = {zv::test::refresh_message("tok2")};
  Connected c = connect(plan);
  ASSERT_NE(c.session, 0u);
  EXPECT_EQ(c.join, host::scripts::sample_join());
  {
    host::Status st;
    // Ids start at 1 and rise by one per call, also across different clones of the handle.
    EXPECT_EQ(zorvane_ffi_fn_method_signalsession_next_request_id(clone(c.session), &st), 1u);
    EXPECT_EQ(zorvane_ffi_fn_method_signalsession_next_request_id(clone(c.session), &st), 2u);
    EXPECT_EQ(zorvane_ffi_fn_method_signalsession_is_single_pc_mode_active(clone(c.session), &st), 0);
  }
  EXPECT_EQ(finish_i8(zorvane_ffi_fn_method_signalsession_is_connected(clone(c.session))), 1);
  // The RefreshToken arrives as a Signal and replaces the token.
  Outcome e = next_event(c.events);
  ASSERT_EQ(e.code, 0);
  {
    Dec d(std::move(e.buffer));
    // The leading 1 says an event is present, the next 1 is the Signal case, and the encoded
    // response follows.
    ASSERT_EQ(d.u8(), 1);
    ASSERT_EQ(d.i32(), 1);
    ByteList payload = d.bytes();
    auto r = zv::proto::decode<zv::proto::SignalResponse>(zv::Bytes::copy_from(payload));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<zv::proto::SignalResponse::Message::RefreshToken>(r->message).value, "tok2");
  }
  {
    host::Status st;
    EXPECT_EQ(host::take_string(zorvane_ffi_fn_method_signalsession_token(clone(c.session), &st)), "tok2");
  }

  // Requests: one that reaches the server, one that does not decode, one without a message.
  EXPECT_EQ(send(c.session, encoded(zv::test::trickle("t1"))).code, 0);
  // The send's own result doesn't show arrival, so the server's record is awaited.
  EXPECT_TRUE(wait_received<Req::TrickleRequest>(1));
  // Both bytes have the varint continuation bit set, so the first field tag never ends and
  // decoding fails. Empty input, by contrast, decodes to a request with no message and gets a
  // different error case.
  Outcome bad = send(c.session, {0xff, 0xff});
  ASSERT_EQ(bad.code, 1);
  EXPECT_FALSE(error_text(bad.buffer, 1).empty());
  Outcome empty = send(c.session, {});
  ASSERT_EQ(empty.code, 1);
  EXPECT_EQ(error_text(empty.buffer, 2), "");

  // A resume: the ReconnectResponse re-encoded, the refreshed token on the new link.
  Outcome r = restart(c.session, 2);
  ASSERT_EQ(r.code, 0);
  {
    Dec d(std::move(r.buffer));
    ByteList rr = d.bytes();
    auto decoded = zv::proto::decode<zv::proto::ReconnectResponse>(zv::Bytes::copy_from(rr));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->last_message_seq, 3u);
  }
  // Entry 0 is the first connect and entry 1 the resume, which must carry "tok2" and not the "tok"
  // given at the start.
  const auto upgrades = server.requests_to("/rtc");
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_NE(upgrades[1].query.find("reconnect_reason=1"), std::string::npos);
  EXPECT_EQ(upgrades[1].headers_named("Authorization"), std::vector<std::string>{"Bearer tok2"});
  EXPECT_EQ(finish_void(zorvane_ffi_fn_method_signalsession_set_reconnected(clone(c.session))).code, 0);

  // Close is final and idempotent.
  EXPECT_EQ(close(c.session).code, 0);
  EXPECT_EQ(close(c.session).code, 0);
  // After the close the queue answers a single 0 byte, meaning no event; it does not hang and
  // reports no Closed event.
  Outcome none = next_event(c.events);
  ASSERT_EQ(none.code, 0);
  EXPECT_EQ(none.buffer, ByteList{0});
  Outcome closed = send(c.session, encoded(zv::test::trickle("t2")));
  ASSERT_EQ(closed.code, 1);
  EXPECT_EQ(error_text(closed.buffer, 3), "");
  // A closed session cannot be resumed: restart fails with a reason, while send above fails with a
  // case that has no text.
  Outcome again = restart(c.session, 1);
  ASSERT_EQ(again.code, 1);
  EXPECT_EQ(error_text(again.buffer, 7), "the session is closed");
  release(c);
  // The server notices the end of the link on its own time, so this waits for the count to drop.
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
}

TEST_F(SignalingBoundary, ALeaveDuringTheResumeIsLeaveRequestWithUnknownNumbersAsZero) {
  MediaPlan plan;
  // The server answers the resume with a leave instead of a ReconnectResponse. Of its two numbers,
  // 4 comes back unchanged and 7 comes back as 0.
  plan.resume_answer = zv::test::leave_message(4, 7);
  Connected c = connect(plan);
  Outcome r = restart(c.session, 1);
  ASSERT_EQ(r.code, 1);
  Dec d(std::move(r.buffer));
  EXPECT_EQ(d.i32(), 5);
  EXPECT_EQ(d.i32(), 4);
  EXPECT_EQ(d.i32(), 0);
  // The failed resume leaves the session disconnected, yet closing it still succeeds.
  EXPECT_EQ(finish_i8(zorvane_ffi_fn_method_signalsession_is_connected(clone(c.session))), 0);
  EXPECT_EQ(close(c.session).code, 0);
  release(c);
}

// Bad enum numbers end the call with code 2 and a message, not with code 1 and an encoded error
// case. The buffer is therefore searched as text.
TEST_F(SignalingBoundary, ArgumentsThatDoNotConvert) {
  Connected c = connect();
  Outcome r = restart(c.session, 9);
  ASSERT_EQ(r.code, 2);
  EXPECT_NE(std::string(r.buffer.begin(), r.buffer.end()).find("Invalid ReconnectReason enum value: 9"), std::string::npos);
  Enc caps;
  // The options are encoded by hand to hold a capability list of one item with the value 4, which
  // no capability has. The message must name both the argument and the value.
  Outcome o = finish_buffer(zorvane_ffi_fn_func_connect_signal_session(
      host::to_buffer(server.url("ws")), host::to_buffer("tok"),
      host::to_buffer(Enc().boolean(true).boolean(false).str("cpp").none().none().boolean(false).none().boolean(false)
                          .none().some().i32(1).i32(4)),
      host::to_buffer(Enc().none())));
  ASSERT_EQ(o.code, 2);
  const std::string text(o.buffer.begin(), o.buffer.end());
  EXPECT_NE(text.find("options"), std::string::npos) << text;
  EXPECT_NE(text.find("Invalid ClientCapability enum value: 4"), std::string::npos) << text;
  // The session opened first is unaffected by either refused call and still closes normally.
  EXPECT_EQ(close(c.session).code, 0);
  release(c);
}

TEST_F(SignalingBoundary, FreeingTheConnectMidConnectFreesEveryHostObject) {
  server.ws("/rtc", {});  // upgrades, never answers the join
  // Taken after the fixture has registered its client, so only objects created by the connect are
  // measured.
  const size_t before = NetHost::instance().live_objects();
  const uint64_t f = start_connect();
  FutureDriver d;
  ASSERT_FALSE(d.poll_and_wait_wake(f, ffi_zorvane_ffi_future_poll_buffer, std::chrono::milliseconds(300)));
  // Makes sure the link is really open before the future is freed; otherwise the test could pass
  // without ever reaching the wait for the join.
  ASSERT_TRUE(server.wait_for([&] { return server.sessions_open() == 1; }));
  // Freed without having completed: this alone must end the connect and close the link.
  ffi_zorvane_ffi_future_free_buffer(f);
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  bool released = false;
  // Allows up to 500 × 10 ms, about 5 s, because host objects may be released after the free has
  // returned.
  for (int i = 0; i < 500 && !released; ++i) {
    released = NetHost::instance().live_objects() == before;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
}

// Exact values, so a change to either exported checksum fails here.
TEST_F(SignalingBoundary, Checksums) {
  EXPECT_EQ(zorvane_ffi_checksum_func_connect_signal_session(), 41195);
  EXPECT_EQ(zorvane_ffi_checksum_method_signalsession_send(), 18594);
}

}  // namespace
