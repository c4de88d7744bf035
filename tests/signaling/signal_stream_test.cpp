// SignalStream against the fake media server through the test host's Beast
// transports: connect, the writer and its bounded sends, the reader, close.
#include "signaling/signal_stream.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "link_fixture.h"

namespace zv::signaling {
namespace {

using namespace test;
using Kind = SignalSessionError::Kind;
using Opened = SignalStream::Opened;

// The timestamp tells pings apart, so a test can also use it as a sequence number.
proto::SignalRequest ping(int64_t ts) {
  proto::SignalRequest r;
  r.message = proto::SignalRequest::Message::Ping{proto::Ping{ts, 0}};
  return r;
}

proto::SignalResponse refresh(std::string token) {
  proto::SignalResponse r;
  r.message = proto::SignalResponse::Message::RefreshToken{std::move(token)};
  return r;
}

class SignalStreamTest : public LinkTest {
 protected:
  // Returns the Result unopened so that failure tests can inspect the error. Passing false for
  // with_client hands connect a null client.
  Result<Opened, SignalSessionError> open(std::string_view path = "/rtc", std::string token = "tok",
                                          Duration timeout = Duration::from_secs(5), bool with_client = true) {
    auto url = net::Url::parse(server.url("ws", path));
    EXPECT_TRUE(url);
    return run(SignalStream::connect(*url, std::move(token), timeout, with_client ? clients.ws() : nullptr));
  }
  // For connects that must succeed, since the value is taken whether or not the expectation held.
  Opened open_ok(std::string_view path = "/rtc", Duration timeout = Duration::from_secs(5)) {
    auto r = open(path, "tok", timeout);
    EXPECT_TRUE(r) << r.error().debug();
    return std::move(r).value();
  }
  // Takes the stream by value, so the caller gives it up. The response receiver is a separate part
  // of Opened and can still be read afterwards.
  static void close(SignalStream s) { run(SignalStream::close(std::move(s))); }
  // An empty optional means the receiver has ended. Tests therefore check the optional first and
  // the pointer inside it second.
  static std::optional<std::unique_ptr<proto::SignalResponse>> next(ResponseReceiver& rx) { return run(rx.recv()); }
};

TEST(FromTransport, MapsEveryCase) {
  using T = net::TransportError;
  using S = SignalSessionError;
  // Status 100 and 999 are the edges that keep their number. A status outside three digits, such
  // as 42 or 1200, is reported as 502.
  const std::pair<T, S> cases[] = {
      {T::timeout(), S::timeout("transport timed out")},
      {T::connection("refused"), S::connection("refused")},
      {T::other("odd"), S::connection("odd")},
      {T::http(404), S::handshake(404)},
      {T::http(100), S::handshake(100)},
      {T::http(999), S::handshake(999)},
      {T::http(42), S::handshake(502)},
      {T::http(1200), S::handshake(502)},
      {T::closed(), S::closed()},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(S::from_transport(in), out) << in.debug();
  // A transport error of kind other becomes a connection error, so its text gains that prefix.
  EXPECT_EQ(S::from_transport(T::other("m")).display(), "transport connection error: m");
}

TEST_F(SignalStreamTest, TokenIsCheckedBeforeAnyHostCall) {
  server.ws("/rtc", {});
  struct Case {
    std::string token;
    bool ok;
  };
  // Tab and bytes from 0x80 up pass, while newline, carriage return, NUL and DEL are refused. The
  // NUL case needs the explicit length 5: built from the bare literal, the string would stop at
  // "nul" and be accepted.
  const Case cases[] = {
      {"plain", true}, {"tab\there", true}, {"high\x80\xff", true},
      {"new\nline", false}, {"del\x7f", false}, {std::string("nul\0x", 5), false}, {"cr\r", false},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because accepted tokens have already added connect events. A
    // refused token must leave the count where it was.
    const size_t before = clients.events_starting("connect").size();
    auto r = open("/rtc", c.token);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.token;
    if (r) {
      close(std::move(r->stream));
    } else {
      EXPECT_EQ(r.error(), SignalSessionError::token_format());
      EXPECT_EQ(r.error().display(), "access token has invalid characters");
      EXPECT_EQ(clients.events_starting("connect").size(), before) << "no host call for " << c.token;
    }
  }
  // The token check comes before the client check.
  EXPECT_EQ(open("/rtc", "a\nb", Duration::from_secs(5), false).error(), SignalSessionError::token_format());
  // A good token gets as far as the client check, which together with the line above fixes the
  // order of the two checks.
  EXPECT_EQ(open("/rtc", "ok", Duration::from_secs(5), false).error(), SignalSessionError::transport_not_configured());
}

TEST_F(SignalStreamTest, HostGetsTheUrlTheHeaderAndTheTimeoutInMilliseconds) {
  server.ws("/rtc", {});
  // 2 s plus 500,000,000 ns must reach the host as 2500 ms, so the fraction of a second may not be
  // cut off.
  Opened o = open_ok("/rtc", Duration{2, 500'000'000});
  EXPECT_EQ(clients.events_starting("connect"),
            std::vector<std::string>{"connect " + server.url("ws", "/rtc") + " [Authorization: Bearer tok] timeout_ms=2500"});
  const auto seen = server.requests_to("/rtc");
  ASSERT_EQ(seen.size(), 1u);
  // Compares the full list of matching headers, so a header sent twice would fail too.
  EXPECT_EQ(seen[0].headers_named("Authorization"), std::vector<std::string>{"Bearer tok"});
  close(std::move(o.stream));
  EXPECT_TRUE(connections_released());
}

TEST_F(SignalStreamTest, ConnectFailures) {
  server.decline("/declined404", 404, "no such path");
  server.decline("/declined503", 503);
  EXPECT_EQ(open("/declined404").error(), SignalSessionError::handshake(404));
  EXPECT_EQ(open("/declined503").error(), SignalSessionError::handshake(503));

  // The failure comes from the host call itself, so this open needs no route on the server. Its
  // text differs from the one used when the stream's own connect limit runs out.
  clients.fail(Call::Connect, net::TransportError::timeout());
  EXPECT_EQ(open().error().display(), "transport timed out");

}

TEST_F(SignalStreamTest, HostConnectThatNeverCompletesTimesOut) {
  clients.never(Call::Connect);
  auto hung = open("/rtc", "tok", Duration::from_millis(200));
  EXPECT_EQ(hung.error(), SignalSessionError::timeout("signal connection timed out"));
  EXPECT_EQ(hung.error().display(), "signal connection timed out");
  // Zero frees would be a leak and two a double free.
  EXPECT_EQ(clients.frees(clients.call_number("connect")), 1) << "the dropped host connect is freed once";
  EXPECT_EQ(clients.pending_calls(), 0u);
}

TEST_F(SignalStreamTest, ReaderDropsUndecodableAndEmptyFramesAndEndsWithThePeer) {
  // Four frames are sent but only two may come out: the bad bytes and the message without content
  // are skipped, and the reader carries on after each.
  server.ws("/rtc", {101, {}, [](host::WsPeer& peer) -> boost::asio::awaitable<void> {
                       peer.send_raw({0xFF, 0xFF, 0xFF});
                       peer.send(proto::SignalResponse{});  // no message
                       peer.send(refresh("t2"));
                       peer.send(host::scripts::join_message(host::scripts::sample_join()));
                       peer.close();
                       co_return;
                     }});
  // Runs the same three bytes through the decoder to get the expected text, so the log check
  // follows the decoder's own wording.
  const std::string decode_text =
      proto::decode<proto::SignalResponse>(Bytes::copy_from(std::string_view("\xFF\xFF\xFF"))).error().display();
  Opened o = open_ok();
  auto first = next(o.responses);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, refresh("t2"));
  auto second = next(o.responses);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->message.index(), 1u);  // Join
  EXPECT_FALSE(next(o.responses)) << "the receiver ends after the peer closed";

  // Read after the receiver has ended, when the reader is through with the frames and the count of
  // error lines is final.
  const auto entries = logs();
  EXPECT_TRUE(has_log(entries, log::Level::Error, "zorvane_signaling::signal_stream",
                      "failed to decode SignalResponse: " + decode_text));
  EXPECT_EQ(count_logs_starting(entries, "failed to decode"), 1u) << "the empty frame is dropped silently";
  EXPECT_TRUE(has_log(entries, log::Level::Info, "zorvane_signaling::signal_stream",
                      "connecting to " + server.url("ws", "/rtc")));
  close(std::move(o.stream));
  EXPECT_TRUE(connections_released());
}

TEST_F(SignalStreamTest, RequestsLeaveInOrderAndReachTheServer) {
  server.ws("/rtc", {101, {}, nullptr, false});
  Opened o = open_ok();
  for (int64_t i = 1; i <= 20; ++i) {
    // Each send is awaited before the next starts, which is what makes the order below certain.
    auto sent = run(o.stream.send(ping(i)));
    ASSERT_TRUE(sent) << sent.error().debug();
  }
  // A finished send means the host took the frame, not that the server has read it, so the count
  // is polled.
  ASSERT_TRUE(server.wait_for([&] { return server.signal_requests().size() == 20; }));
  const auto seen = server.signal_requests();
  // Pings start at 1 and the list at 0, so ping 20 is expected at index 19.
  for (int64_t i = 1; i <= 20; ++i) EXPECT_EQ(seen[static_cast<size_t>(i - 1)], ping(i));
  close(std::move(o.stream));
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed_by_client() == 1; }));
}

TEST_F(SignalStreamTest, APingIsAnsweredWithItsTimestamp) {
  server.ws("/rtc", {});
  Opened o = open_ok();
  ASSERT_TRUE(run(o.stream.send(ping(42))));
  auto answer = next(o.responses);
  ASSERT_TRUE(answer && *answer);
  auto* pong = std::get_if<proto::SignalResponse::Message::PongResp>(&(*answer)->message);
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->value.last_ping_timestamp, 42);
  close(std::move(o.stream));
  EXPECT_TRUE(connections_released());
}

TEST_F(SignalStreamTest, AFailedSendStopsTheWriterForGood) {
  server.ws("/rtc", {});
  Opened o = open_ok();
  clients.fail(Call::Send, net::TransportError::closed());
  // The first caller gets the transport's own error. Later ones get SendError, because no writer
  // is left to take their request.
  EXPECT_EQ(run(o.stream.send(ping(1))).error(), SignalSessionError::closed());
  EXPECT_EQ(run(o.stream.send(ping(2))).error(), SignalSessionError::send_error());
  EXPECT_EQ(clients.events_starting("send").size(), 1u) << "no host call after the failed one";
  EXPECT_FALSE(next(o.responses)) << "the reader stops with the writer";
  // The link was closed by the stream itself, before the test calls close().
  EXPECT_EQ(clients.events_starting("close").size(), 1u);
  close(std::move(o.stream));
  EXPECT_TRUE(connections_released());
}

TEST_F(SignalStreamTest, ReceiveErrorIsLoggedAndClosesTheLink) {
  server.ws("/rtc", {});
  // Set before connecting, since the reader may already be receiving by the time open_ok()
  // returns.
  clients.fail(Call::Recv, net::TransportError::connection("reset by peer"));
  Opened o = open_ok();
  EXPECT_FALSE(next(o.responses));
  EXPECT_TRUE(has_log(logs(), log::Level::Error, "zorvane_signaling::signal_stream",
                      "websocket recv error: Connection(\"reset by peer\")"));
  // The end of the reader takes the writer down as well, so this send is refused.
  EXPECT_EQ(run(o.stream.send(ping(1))).error(), SignalSessionError::send_error());
  close(std::move(o.stream));
  EXPECT_TRUE(connections_released());
}

// A host send that never completes is dropped after the connect timeout; the
// writer then closes, and the reader stops even though the host's recv never ends.
TEST_F(SignalStreamTest, HungSendIsBoundedByTheConnectTimeout) {
  server.ws("/rtc", {});
  clients.never(Call::Recv);
  // These 300 ms limit the connect and later each host send.
  Opened o = open_ok("/rtc", Duration::from_millis(300));
  clients.never(Call::Send);
  EXPECT_EQ(run(o.stream.send(ping(1))).error(), SignalSessionError::timeout("transport timed out"));
  EXPECT_FALSE(next(o.responses)) << "the reader sees the end";
  EXPECT_EQ(run(o.stream.send(ping(2))).error(), SignalSessionError::send_error());
  const uint64_t send_call = clients.call_number("send");
  // Zero would mean that no send was recorded, and the check on frees would then prove nothing.
  ASSERT_NE(send_call, 0u);
  EXPECT_EQ(clients.frees(send_call), 1);
  close(std::move(o.stream));
  EXPECT_TRUE(connections_released());
  EXPECT_EQ(clients.pending_calls(), 0u);
}

// Both tasks are aborted: the connection is released without waiting for a host
// close, and the calls in flight are given up.
TEST_F(SignalStreamTest, ADroppedStreamLeavesNoLinkBehind) {
  server.ws("/rtc", {});
  { Opened o = open_ok(); }
  // Dropping the stream does not wait for its tasks to end, so the results are polled.
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed_by_client() == 1; }));
  EXPECT_TRUE(connections_released());
  EXPECT_TRUE(server.wait_for([&] { return clients.pending_calls() == 0; }));
}

TEST_F(SignalStreamTest, CloseReturnsWhenTheHostCloseNeverCompletes) {
  server.ws("/rtc", {});
  Opened o = open_ok();
  // Set after the connect, so that only the closing step hangs. The test getting past the next
  // line shows that close() gives up on the host.
  clients.never(Call::Close);
  close(std::move(o.stream));
  const uint64_t close_call = clients.call_number("close");
  ASSERT_NE(close_call, 0u);
  EXPECT_EQ(clients.frees(close_call), 1) << "the aborted writer drops the host close";
  EXPECT_FALSE(next(o.responses));
  EXPECT_TRUE(connections_released());
}

// Nine and more requests in front of a writer whose host send hangs: close
// still returns within its budget and every pending send fails.
TEST_F(SignalStreamTest, CloseWithAFullQueueInFrontOfAHungWriter) {
  server.ws("/rtc", {});
  // With a limit of 60 s the send timeout cannot be what frees the waiting sends, so it has to be
  // close().
  Opened o = open_ok("/rtc", Duration::from_secs(60));
  clients.never(Call::Send);
  std::vector<async::JoinHandle<Status<SignalSessionError>>> sends;
  for (int i = 0; i < 12; ++i) sends.push_back(async::spawn(async::core_runtime(), o.stream.send(ping(i))));
  // Waits until the writer is stuck in the host send, so that close() really meets a hung writer
  // with requests behind it.
  ASSERT_TRUE(server.wait_for([&] { return clients.events_starting("send").size() == 1; }));
  close(std::move(o.stream));
  for (auto& s : sends) {
    auto r = run(s.join());
    ASSERT_TRUE(r);
    // This includes the request the writer had already taken, whose host send was given up.
    EXPECT_EQ(r->error(), SignalSessionError::send_error());
  }
  // Still one call: none of the waiting requests was passed to the host during the close.
  EXPECT_EQ(clients.events_starting("send").size(), 1u);
  EXPECT_TRUE(connections_released());
}

}  // namespace
}  // namespace zv::signaling
