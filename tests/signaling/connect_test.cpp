// Connect end to end against the fake media server through the test host's
// Beast transports: both paths, the 404 fallback, validation, region failover,
// the join wait, cancellation and the missing transports.
#include "signaling/connect.h"

#include <gtest/gtest.h>

#include "join_request_decode.h"
#include "link_fixture.h"
#include "signaling/signal_url.h"

namespace zv::signaling {
namespace {

using namespace test;
using namespace std::chrono_literals;
using EK = SignalError::Kind;
using host::scripts::join_after;
constexpr std::string_view kLib = "zorvane_signaling";

// Region failover is off unless a test asks for it, so a failed connect reports its own error
// instead of fetching the region list. The connect timeout is left at its default, which
// V0HappyPath sees reach the host as timeout_ms=5000.
SignalOptions options(bool v1 = false, bool failover = false) {
  SignalOptions o;
  o.single_peer_connection = v1;
  o.region_failover = failover;
  return o;
}

// Drives the connect coroutine against the scripted server and the recording host clients that
// LinkTest supplies. A test sets up the server's routes first, calls connect, then checks three
// sides: the result, the requests the server received and the calls the host clients recorded.
// Tests that get a session hand it to release, which checks that nothing stays open.
class ConnectTest : public LinkTest {
 protected:
  // Runs the connect to completion with the fixed token "tok", which the tests expect back as
  // "Bearer tok". Passing `e` swaps the environment, for instance for one that lacks a client.
  Result<ConnectResult, SignalError> connect(std::string url, SignalOptions o = options(),
                                             std::optional<Bytes> offer = std::nullopt,
                                             std::optional<SignalEnv> e = std::nullopt) {
    // env() is evaluated only when the test brought no environment of its own.
    return run(connect_signal_session(std::move(url), "tok", std::move(o), std::move(offer),
                                      e ? std::move(*e) : env()));
  }
  // Releases the session as the host would: the token fires and the keep-alive
  // closes the link.
  void release(ConnectResult& r) {
    { SignalSession session(std::move(r.core)); }
    // The link is closed by the keep-alive after the session object is gone, not inside its
    // destructor, so the server's count is polled rather than read once.
    EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
    EXPECT_TRUE(connections_released());
  }
  // Builds the expected URL with the same builder and platform data, so the tests don't spell out
  // its query. `v1` goes into the parameters separately from the flag inside `o`.
  std::string signal_url(std::string_view base, const SignalOptions& o, bool v1) {
    SignalUrlParams p;
    p.single_peer_connection = v1;
    return build_signal_url(base, o, p, platform)->href();
  }
  // Gives the server's URL a host name under the hosted domain, which region failover requires.
  // The name also becomes the key of the region cache: "again" is looked up as
  // "again.zorvane.cloud".
  std::string hosted(std::string_view name = "proj") { return server.url("ws", "", std::string(name) + ".zorvane.cloud"); }
};

TEST_F(ConnectTest, V0HappyPath) {
  server.ws("/rtc", {101, {}, join_after(0ms)});
  const std::string url = server.url("ws");
  const SignalOptions o = options();
  auto r = connect(url, o);
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->join_response, host::scripts::sample_join());
  EXPECT_FALSE(r->core->inner()->single_pc_mode());
  EXPECT_EQ(r->core->inner()->url(), url);
  // Comparing the whole list also proves that the host was asked to connect exactly once.
  EXPECT_EQ(clients.events_starting("connect"),
            std::vector<std::string>{"connect " + signal_url(url, o, false) + " [Authorization: Bearer tok] timeout_ms=5000"});
  const auto seen = server.requests_to("/rtc");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers_named("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_TRUE(clients.events_starting("request").empty()) << "no validate call";
  EXPECT_TRUE(has_log(logs(), log::Level::Debug, kLib, "signal connection successful: path=v0, single_pc_mode=false"));
  EXPECT_TRUE(run(r->core->inner()->is_connected()));
  release(*r);
}

// The offer goes in as encoded Protobuf and has to come out of the join request equal in type, sdp
// and id.
TEST_F(ConnectTest, V1HappyPathCarriesTheJoinRequest) {
  server.ws("/rtc/v1", {101, {}, join_after(0ms)});
  proto::SessionDescription offer;
  offer.type = "offer";
  offer.sdp = "v=0";
  offer.id = 7;
  const std::string url = server.url("ws");
  auto r = connect(url, options(true), proto::encode(offer));
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_TRUE(r->core->inner()->single_pc_mode());
  const auto seen = server.requests_to("/rtc/v1");
  ASSERT_EQ(seen.size(), 1u);
  // The server records the query on its own, so a full URL is put together again for
  // decode_join_request to parse.
  auto as_url = net::Url::parse(url + "/rtc/v1?" + seen[0].query);
  ASSERT_TRUE(as_url);
  const Decoded d = decode_join_request(*as_url);
  EXPECT_EQ(d.request.publisher_offer, offer);
  ASSERT_TRUE(d.request.client_info);
  EXPECT_EQ(static_cast<int>(d.request.client_info->sdk), 8);
  EXPECT_EQ(d.request.client_info->device_model, platform.model);
  EXPECT_TRUE(has_log(logs(), log::Level::Debug, kLib, "signal connection successful: path=v1, single_pc_mode=true"));
  release(*r);
}

TEST_F(ConnectTest, V1NotFoundFallsBackToV0) {
  server.decline("/rtc/v1", 404, "no v1 here");
  server.ws("/rtc", {101, {}, join_after(0ms)});
  auto r = connect(server.url("ws"), options(true));
  ASSERT_TRUE(r) << r.error().reason;
  // The caller asked for single_peer_connection, but the session reports the mode of the path that
  // connected, here v0.
  EXPECT_FALSE(r->core->inner()->single_pc_mode());
  const auto entries = logs();
  EXPECT_TRUE(has_log(entries, log::Level::Warn, kLib, "signal connection failed on v1 path: Handshake { status: 404 }"));
  EXPECT_TRUE(has_log(entries, log::Level::Warn, kLib, "v1 path not found (404), falling back to v0 path"));
  // A connect that succeeds through the fallback does not log the success line that the direct v0
  // and v1 connects log.
  EXPECT_EQ(count_logs_starting(entries, "signal connection successful"), 0u);
  EXPECT_TRUE(clients.events_starting("request").empty()) << "no validate call";
  EXPECT_EQ(server.requests_to("/rtc").size(), 1u);
  release(*r);
}

// Both validate routes answer, but differently, so the error shows which one was asked. The v0
// route gives Server 503 "v0 down"; asking the v1 route would have given Client 401 "wrong url".
TEST_F(ConnectTest, V0FallbackFailureValidatesTheV0Url) {
  server.decline("/rtc/v1", 404);
  server.decline("/rtc", 500);
  server.http("/rtc/validate", {503, {}, "v0 down"});
  server.http("/rtc/v1/validate", {401, {}, "wrong url"});
  auto r = connect(server.url("ws"), options(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SignalError{EK::Server, 503, "v0 down", 0, 0, {}}));
  EXPECT_TRUE(has_log(logs(), log::Level::Error, kLib, "v0 fallback also failed: Handshake { status: 500 }"));
  EXPECT_EQ(server.requests_to("/rtc/validate").size(), 1u);
  EXPECT_TRUE(server.requests_to("/rtc/v1/validate").empty());
}

// A refused upgrade is explained by the validate call, whose answer decides.
TEST_F(ConnectTest, ValidationClassifiesARefusedUpgrade) {
  // One refused upgrade, the answer to the validate call that follows it, and the error the two
  // must produce together.
  struct Case {
    unsigned upgrade;
    std::optional<net::HttpResponse> validate;  // none: the server's route below
    FakeMediaServer::HttpRoute route;
    SignalError expected;
  };
  // A 4xx answer becomes Client and a 5xx becomes Server, with the answer's status and body. A 200
  // or 302 explains nothing, so the Handshake error keeps the upgrade's status: upgrade 503 with
  // validate 200 stays Handshake 503. The byte ff is not valid UTF-8 and turns into the
  // replacement character, ef bf bd. The statuses 42 and 1200 are not valid HTTP statuses and come
  // out as Server 502 with the body kept.
  const Case cases[] = {
      {401, std::nullopt, {401, {}, "invalid token"}, {EK::Client, 401, "invalid token", 0, 0, {}}},
      {403, std::nullopt, {403, {}, "bad \xff body"}, {EK::Client, 403, "bad \xEF\xBF\xBD body", 0, 0, {}}},
      {500, std::nullopt, {500, {}, "boom"}, {EK::Server, 500, "boom", 0, 0, {}}},
      {503, std::nullopt, {200, {}, "fine"}, {EK::Handshake, 503, {}, 0, 0, {}}},
      {503, std::nullopt, {302, {{"Location", "/x"}}, ""}, {EK::Handshake, 503, {}, 0, 0, {}}},
      {502, net::HttpResponse{42, {}, Bytes::copy_from(std::string_view("odd"))}, {}, {EK::Server, 502, "odd", 0, 0, {}}},
      {502, net::HttpResponse{1200, {}, Bytes()}, {}, {EK::Server, 502, "", 0, 0, {}}},
  };
  for (const auto& c : cases) {
    server.decline("/rtc", c.upgrade);
    server.http("/rtc/validate", c.route);
    // Chooses who answers this row's validate call: the host client with the canned response, or
    // the real transport, which reaches the server's route. The clients are shared by the rows, so
    // the choice is made anew in each pass.
    if (c.validate) {
      clients.answer(*c.validate);
    } else {
      clients.real(Call::Request);
    }
    // The server's record grows from row to row, so the check below counts from here.
    const size_t before = server.requests_to("/rtc/validate").size();
    // The URL carries a query of its own, to show that the validate request repeats the query of
    // the upgrade.
    auto r = connect(server.url("ws", "/?room=a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << c.upgrade << " " << c.route.status;
    if (!c.validate) {
      const auto seen = server.requests_to("/rtc/validate");
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().method, "GET");
      EXPECT_EQ(seen.back().headers_named("Authorization"), std::vector<std::string>{"Bearer tok"});
      EXPECT_EQ(seen.back().query, server.requests_to("/rtc").back().query) << "the query is kept";
    }
  }
}

// Covers two ways for the validate call to bring no answer: a server route that gives none, and a
// host client that fails the request itself. In both the refused upgrade's 401 stays a Handshake
// error rather than becoming Client.
TEST_F(ConnectTest, ValidateWithoutAnAnswerLeavesTheHandshakeError) {
  server.decline("/rtc", 401);
  server.http("/rtc/validate", {200, {}, "", 0ms, true});
  auto r = connect(server.url("ws"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SignalError{EK::Handshake, 401, {}, 0, 0, {}}));
  EXPECT_EQ(clients.pending_calls(), 0u) << "the validate request was dropped";

  clients.fail(Call::Request, net::TransportError::connection("refused"));
  EXPECT_EQ(connect(server.url("ws")).error(), (SignalError{EK::Handshake, 401, {}, 0, 0, {}}));
}

// Three attempts run in turn. The given URL ends in Handshake 500, because its validate answer of
// 200 decides nothing; r1 ends in 503; r2 delivers the join. The order is that of the region list.
TEST_F(ConnectTest, FailoverTriesTheRegionsInOrder) {
  // The log shows a region URL without its query.
  const std::string r1_shown = server.url("ws", "/r1", "r1.zorvane.cloud");
  // Only r1 has a query, so its log line can show that the query is left out, while the connect
  // itself uses the full URL.
  const std::string r1 = r1_shown + "?secret=s1";
  const std::string r2 = server.url("ws", "/r2", "r2.zorvane.cloud");
  server.decline("/rtc", 500);
  server.http("/rtc/validate", {200, {}, "ok"});  // inconclusive: the Handshake error stands
  server.decline("/r1/rtc", 503);
  server.http("/r1/rtc/validate", {503, {}, "r1 down"});
  server.ws("/r2/rtc", {101, {}, join_after(0ms)});
  server.http("/settings/regions",
              {200, {{"Cache-Control", "max-age=60"}}, R"({"regions":[{"url":")" + r1 + R"("},{"url":")" + r2 + R"("}]})"});
  const std::string url = hosted();
  auto r = connect(url, options(false, true));
  ASSERT_TRUE(r) << r.error().reason;
  // The session keeps the URL of the region that connected, not the one the caller gave.
  EXPECT_EQ(r->core->inner()->url(), r2);
  const auto entries = logs();
  EXPECT_TRUE(has_log(entries, log::Level::Error, kLib, "unexpected signal error: handshake error: 500"));
  EXPECT_TRUE(has_log(entries, log::Level::Info, kLib, "fallback connection to: " + r1_shown));
  EXPECT_TRUE(has_log(entries, log::Level::Info, kLib, "fallback connection to: " + r2));
  const auto fetch = server.requests_to("/settings/regions");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].headers_named("Authorization"), std::vector<std::string>{"Bearer tok"});
  // The failed region is forgotten under the given URL's host.
  auto cached = regions->cache().lookup("proj.zorvane.cloud");
  EXPECT_EQ(cached.urls, std::vector<std::string>{r2});
  release(*r);
}

// The region list names the given URL first, so it is tried twice: 401 "first", the region fetch,
// 401 again, then r1 with 500 "last". The caller gets the error of the final attempt.
TEST_F(ConnectTest, FailoverReturnsTheLastErrorAndRetriesTheGivenUrl) {
  const std::string url = hosted("again");
  const std::string r1 = server.url("ws", "/r1", "r1.zorvane.cloud");
  server.decline("/rtc", 401);
  server.http("/rtc/validate", {401, {}, "first"});
  server.decline("/r1/rtc", 500);
  server.http("/r1/rtc/validate", {500, {}, "last"});
  server.http("/settings/regions", {200, {}, R"({"regions":[{"url":")" + url + R"("},{"url":")" + r1 + R"("}]})"});
  auto r = connect(url, options(false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SignalError{EK::Server, 500, "last", 0, 0, {}}));
  EXPECT_EQ(server.requests_to("/rtc").size(), 2u) << "the given URL is tried again";
  EXPECT_EQ(count_logs_starting(logs(), "unexpected signal error"), 0u) << "only for Handshake errors";
  EXPECT_EQ(regions->cache().lookup("again.zorvane.cloud").state, RegionCache::Lookup::State::Absent);
}

// A Client error such as 403 starts the region fetch too. When that fetch fails, its own 500 goes
// to the log and the caller still gets the 403.
TEST_F(ConnectTest, RegionFetchFailureSurfacesTheFirstError) {
  server.decline("/rtc", 403);
  server.http("/rtc/validate", {403, {}, "forbidden"});
  server.http("/settings/regions", {500, {}, "internal"});
  auto r = connect(hosted(), options(false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SignalError{EK::Client, 403, "forbidden", 0, 0, {}}));
  EXPECT_TRUE(has_log(logs(), log::Level::Warn, kLib,
                      "failed to fetch region urls: client error: 500 - internal; surfacing original connection error"));
}

// Each connect lacks one of the two conditions for failover: the first has it switched on but uses
// a host outside the hosted domain, the second uses a hosted name with it switched off. The
// validate answer of 200 leaves both with Handshake 503.
TEST_F(ConnectTest, NoFailoverOutsideTheHostedServiceOrWhenOff) {
  server.decline("/rtc", 503);
  server.http("/rtc/validate", {200, {}, ""});
  EXPECT_EQ(connect(server.url("ws"), options(false, true)).error(), (SignalError{EK::Handshake, 503, {}, 0, 0, {}}));
  EXPECT_EQ(connect(hosted(), options(false, false)).error(), (SignalError{EK::Handshake, 503, {}, 0, 0, {}}));
  EXPECT_TRUE(server.requests_to("/settings/regions").empty());
}

// Together with the next test this brackets the five-second join wait, with half a second of slack
// on each side: 4500 ms succeeds and 5500 ms fails.
TEST_F(ConnectTest, JoinWithinFiveSecondsSucceeds) {
  server.ws("/rtc", {101, {}, join_after(4500ms)});
  auto r = connect(server.url("ws"));
  ASSERT_TRUE(r) << r.error().reason;
  release(*r);
}

TEST_F(ConnectTest, JoinAfterFiveSecondsFailsAndClosesTheStream) {
  server.ws("/rtc", {101, {}, join_after(5500ms)});
  auto r = connect(server.url("ws"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalError::other("failed to receive zorvane_protocol::JoinResponse"));
  // The server counts a close made by the client, which shows that the failed connect shut the
  // stream itself and did not leave it to the server.
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed_by_client() == 1; }));
  EXPECT_TRUE(connections_released());
}

TEST_F(ConnectTest, ResponsesBeforeTheJoinAreDroppedAndALinkThatEndsIsClosed) {
  proto::SignalResponse refresh;
  refresh.message = proto::SignalResponse::Message::RefreshToken{"t2"};
  // The refresh message arrives ahead of the join, so the wait has to read past it to succeed.
  server.ws("/rtc", {101, {}, host::scripts::respond({refresh, host::scripts::join_message(host::scripts::sample_join())})});
  auto r = connect(server.url("ws"));
  ASSERT_TRUE(r) << r.error().reason;
  release(*r);

  // Replaces the script on the same path with a link that ends before any join. The connect then
  // reports the closed transport, not the missing join response.
  server.ws("/rtc", {101, {}, host::scripts::close_at_once()});
  EXPECT_EQ(connect(server.url("ws")).error(), SignalError::other("transport closed"));
}

TEST_F(ConnectTest, HostConnectThatNeverCompletesTimesOut) {
  server.http("/rtc/validate", {200, {}, ""});
  // The host never completes its connect, so the library's own timer has to end the wait. The
  // validate answer of 200 decides nothing and leaves the timeout as the result.
  clients.never(Call::Connect);
  // Builds new options for each connect, because the options carry a cancellation token that a
  // connect can cancel.
  auto short_timeout = [] {
    SignalOptions o = options();
    o.connect_timeout = Duration::from_millis(300);
    return o;
  };
  EXPECT_EQ(connect(server.url("ws"), short_timeout()).error(), SignalError::other("signal connection timed out"));
  // A host future that never completed still has to be freed, and exactly once.
  EXPECT_EQ(clients.frees(clients.call_number("connect")), 1);
  // With no HTTP client for the validate call, the timeout stands.
  EXPECT_EQ(connect(server.url("ws"), short_timeout(), std::nullopt, env(true, false)).error(),
            SignalError::other("signal connection timed out"));
}

// A timeout reported by the host reads "transport timed out", which keeps it apart from "signal
// connection timed out", the text used when the library's own timer runs out.
TEST_F(ConnectTest, HostTimeoutIsTransportTimedOut) {
  server.http("/rtc/validate", {200, {}, ""});
  clients.fail(Call::Connect, net::TransportError::timeout());
  EXPECT_EQ(connect(server.url("ws")).error(), SignalError::other("transport timed out"));
}

TEST_F(ConnectTest, NoWsClientFailsAtOnceWithoutValidating) {
  server.http("/rtc/validate", {401, {}, "would hide it"});
  // The two flags of env say whether the WebSocket client and the HTTP client are present, in that
  // order. Here the HTTP client could ask the validate route, and its 401 would replace the real
  // cause.
  auto r = connect(server.url("ws"), options(), std::nullopt, env(false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::TransportNotConfigured);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(clients.events().empty());
}

// Without an HTTP client nothing explains a failed connect: its own error stands.
TEST_F(ConnectTest, NoHttpClientForTheValidateCallKeepsTheConnectError) {
  // Nothing listens on this port, so the connect fails before any HTTP status exists and the kind
  // is Other. Only the start of the reason is compared, since the rest comes from the transport.
  const std::string url = "ws://127.0.0.1:" + std::to_string(host::unused_port());
  auto refused = connect(url, options(), std::nullopt, env(true, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EK::Other);
  EXPECT_TRUE(refused.error().reason.starts_with("transport connection error: ")) << refused.error().reason;

  // A declined upgrade stays the handshake's status, which a validate call would have replaced.
  server.decline("/rtc", 401);
  server.http("/rtc/validate", {401, {}, "would replace it"});
  auto declined = connect(server.url("ws"), options(), std::nullopt, env(true, false));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().kind, EK::Handshake);
  EXPECT_EQ(declined.error().status, 401);
  EXPECT_TRUE(server.requests_to("/rtc/validate").empty());
}

TEST_F(ConnectTest, BadInputs) {
  // The single byte ff is a varint with its continuation bit set and nothing after it, so it
  // cannot decode as a session description.
  auto offer = connect(server.url("ws"), options(true), Bytes::copy_from(std::string_view("\xff")));
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().kind, EK::InvalidInput);
  EXPECT_TRUE(offer.error().reason.starts_with("publisher offer: failed to decode Protobuf message")) << offer.error().reason;

  // Calls the coroutine directly because the connect helper fixes the token. A line break cannot
  // be part of a header value.
  auto token = run(connect_signal_session(server.url("ws"), "a\nb", options(), std::nullopt, env()));
  EXPECT_EQ(token.error(), SignalError::invalid_input("access token has invalid characters"));
  auto url = connect("ftp://example.com");
  EXPECT_EQ(url.error(), SignalError::invalid_input("failed to parse the url: unsupported scheme: ftp"));
  // All three inputs are refused before any host client is called.
  EXPECT_TRUE(clients.events().empty());
}

// Passes the exported record where the other tests pass SignalOptions. The two values checked
// differ from the defaults: the SDK name is read back from the session, and the timeout of 1500
// shows up in the host's connect call in place of 5000.
TEST_F(ConnectTest, TheExportedOptionsRecordIsLaidOverTheDefaults) {
  server.ws("/rtc", {101, {}, join_after(0ms)});
  SignalOptionsRecord record;
  record.sdk_options.sdk = "python";
  record.region_failover = false;
  record.connect_timeout = Duration::from_millis(1500);
  auto r = run(connect_signal_session(server.url("ws"), "tok", record, std::nullopt, env()));
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->core->inner()->options().sdk_options.sdk, "python");
  ASSERT_EQ(clients.events_starting("connect").size(), 1u);
  EXPECT_TRUE(clients.events_starting("connect")[0].ends_with("timeout_ms=1500"));
  release(*r);
}

// Destroying the awaiting connect cancels the session token: a host connect in
// flight is dropped (freed once); a stream already open is closed.
TEST_F(ConnectTest, DroppingTheConnectWhileTheHostConnects) {
  clients.never(Call::Connect);
  SignalOptions o = options();
  // Copies of a token share their state, so this one shows a cancel made through the options given
  // to the task.
  const async::CancellationToken token = o.cancellation_token;
  auto task = async::spawn(async::core_runtime(), connect_signal_session(server.url("ws"), "tok", o, std::nullopt, env()));
  // The abort has to land while the host connect is in flight; an earlier one could end the task
  // before the host was called at all.
  ASSERT_TRUE(server.wait_for([&] { return clients.call_number("connect") != 0; }));
  task.abort();
  // An aborted task has no result to hand over, so its join comes back empty.
  EXPECT_FALSE(run(task.join()));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(server.wait_for([&] { return clients.pending_calls() == 0; }));
  EXPECT_EQ(clients.frees(clients.call_number("connect")), 1);
}

TEST_F(ConnectTest, DroppingTheConnectWhileWaitingForTheJoin) {
  // An empty script upgrades the connection and then sends no join, which keeps the connect
  // waiting with its stream open.
  server.ws("/rtc", {});
  SignalOptions o = options();
  const async::CancellationToken token = o.cancellation_token;
  auto task = async::spawn(async::core_runtime(), connect_signal_session(server.url("ws"), "tok", o, std::nullopt, env()));
  // The stream is open once its reader waits in recv.
  ASSERT_TRUE(server.wait_for([&] { return clients.call_number("recv") != 0; }));
  task.abort();
  EXPECT_FALSE(run(task.join()));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed_by_client() == 1; }));
  EXPECT_TRUE(connections_released());
  EXPECT_EQ(clients.events_starting("close").size(), 1u);
}

TEST_F(ConnectTest, CancelStopsTheRegionFetchAtOnce) {
  server.decline("/rtc", 503);
  server.http("/rtc/validate", {200, {}, ""});
  // This route holds the region fetch open, so the cancel below arrives in the middle of it.
  server.http("/settings/regions", {200, {}, "", 0ms, true});
  SignalOptions o = options(false, true);
  const async::CancellationToken token = o.cancellation_token;
  auto task = async::spawn(async::core_runtime(),
                           run_connect_task(hosted(), "tok", o, std::nullopt, std::make_shared<const SignalEnv>(env())));
  ASSERT_TRUE(server.wait_for([&] { return !server.requests_to("/settings/regions").empty(); }));
  token.cancel();
  auto r = run(task.join());
  // The cancel goes through the token and not through abort, so the task runs to its end and its
  // join holds a result, which carries the error.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), SignalSessionError::cancelled());
}

// r2 would deliver the join at once, so any attempt after the cancel would succeed and be noticed.
// The cancel waits until r1 has received its upgrade request, which places it inside the first
// region attempt.
TEST_F(ConnectTest, CancelDuringARegionAttemptEndsTheFailover) {
  const std::string r1 = server.url("ws", "/r1", "r1.zorvane.cloud");
  const std::string r2 = server.url("ws", "/r2", "r2.zorvane.cloud");
  server.decline("/rtc", 503);
  server.http("/rtc/validate", {200, {}, ""});
  server.ws("/r1/rtc", {});  // upgrades and never sends the join response
  server.ws("/r2/rtc", {101, {}, join_after(0ms)});
  server.http("/settings/regions",
              {200, {{"Cache-Control", "max-age=60"}}, R"({"regions":[{"url":")" + r1 + R"("},{"url":")" + r2 + R"("}]})"});
  SignalOptions o = options(false, true);
  const async::CancellationToken token = o.cancellation_token;
  auto task = async::spawn(async::core_runtime(),
                           run_connect_task(hosted(), "tok", o, std::nullopt, std::make_shared<const SignalEnv>(env())));
  ASSERT_TRUE(server.wait_for([&] { return !server.requests_to("/r1/rtc").empty(); }));
  token.cancel();
  auto r = run(task.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), SignalSessionError::cancelled());
  EXPECT_TRUE(server.requests_to("/r2/rtc").empty()) << "no region after the cancel";
  // A region that fails is dropped from the cached list, as FailoverTriesTheRegionsInOrder shows.
  // r1 was cut short and did not fail, so both entries remain.
  EXPECT_EQ(regions->cache().lookup("proj.zorvane.cloud").urls, (std::vector<std::string>{r1, r2}))
      << "a cancelled attempt forgets nothing";
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  EXPECT_TRUE(connections_released());
}

// The session token is cancelled by the host's session object, not by the
// inner state that the keep-alive holds.
TEST_F(ConnectTest, ReleasingTheSessionStopsIt) {
  server.ws("/rtc", {101, {}, join_after(0ms)});
  auto r = connect(server.url("ws"));
  ASSERT_TRUE(r) << r.error().reason;
  // This reference keeps the inner state alive past the release, so its token and lifecycle can
  // still be read afterwards.
  std::shared_ptr<SignalSessionInner> inner = r->core->inner();
  EXPECT_FALSE(inner->cancellation_token().is_cancelled());
  release(*r);
  EXPECT_TRUE(inner->cancellation_token().is_cancelled());
  // try_read gives nothing while the state is locked elsewhere, so a pass without a value counts
  // as not yet and the wait tries again until it reads Closed.
  EXPECT_TRUE(server.wait_for([&] {
    auto state = inner->lifecycle().try_read();
    return state && (*state)->kind() == SignalLifecycleState::Kind::Closed;
  })) << "the keep-alive closed the transport";
}

}  // namespace
}  // namespace zv::signaling
