// Namespace zorvane_net through the C interface, as a host uses it: the host's
// HttpClient and WsClient (Beast, tests/host/) registered with the library, the
// self-tests over loopback Beast servers, registration, error forms, the method
// exports and the checksums.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host/beast_servers.h"
#include "host/future_driver.h"
#include "host/harness.h"
#include "host/net_host.h"

namespace {

using host::ByteList;
using host::Dec;
using host::Enc;
using host::NetHost;

using host::FutureDriver;

// How a finished future ended, in one shape for buffer and void futures. Check code before
// decoding value, because the bytes alone don't say what they hold: in these tests code 1 carries
// an encoded TransportError for transport_error(), while code 2 carries plain message text about
// an argument that did not convert.
struct Outcome {
  int code;
  ByteList value;  // the result on code 0, the error buffer otherwise
};

// Drives the future until it is ready, completes it, then frees it, in that order. The future is
// used up here, so a caller must not poll, complete or free it again.
Outcome finish_buffer(uint64_t future) {
  FutureDriver d;
  d.drive(future, ffi_zorvane_net_future_poll_buffer);
  host::Status st;
  ValueBuffer v = ffi_zorvane_net_future_complete_buffer(future, &st);
  ffi_zorvane_net_future_free_buffer(future);
  // The returned buffer is taken only on code 0; on any other code the bytes come from the status
  // instead.
  Outcome o{st.code(), {}};
  if (o.code == 0)
    o.value = host::take(v);
  else
    o.value = st.error_bytes();
  return o;
}

// Same poll, complete and free order as finish_buffer. There is no result to carry, so value stays
// empty on success and holds the error bytes otherwise.
Outcome finish_void(uint64_t future) {
  FutureDriver d;
  d.drive(future, ffi_zorvane_net_future_poll_void);
  host::Status st;
  ffi_zorvane_net_future_complete_void(future, &st);
  ffi_zorvane_net_future_free_void(future);
  Outcome o{st.code(), {}};
  if (o.code != 0) o.value = st.error_bytes();
  return o;
}

// A lowered TransportError as text: Timeout, Connection(..), Http(N), Closed, Other(..).
// The host's calls, without the HostFuture frees that interleave with them.
std::vector<std::string> host_calls() {
  std::vector<std::string> out;
  // Dropping the frees keeps positions stable, so at(1) is the second request even if a future was
  // freed in between.
  for (auto& e : NetHost::instance().events())
    if (!e.starts_with("future-free")) out.push_back(e);
  return out;
}

// Reads a 1-based variant index as an i32, then that variant's fields: index 3 followed by the u16
// 404 gives "Http(404)". An unknown index becomes text too, so a failed comparison shows which
// index arrived.
std::string transport_error(ByteList b) {
  Dec d(std::move(b));
  const int32_t index = d.i32();
  std::string out;
  switch (index) {
    case 1: out = "Timeout"; break;
    case 2: out = "Connection(" + d.str() + ")"; break;
    case 3: out = "Http(" + std::to_string(d.u16()) + ")"; break;
    case 4: out = "Closed"; break;
    case 5: out = "Other(" + d.str() + ")"; break;
    default: out = "index " + std::to_string(index);
  }
  // Bytes left over would mean the error was encoded with more fields than its variant has.
  EXPECT_EQ(d.remaining(), 0u);
  return out;
}

struct Response {
  uint16_t status;
  host::HeaderList headers;
  std::string body;
};

// Decodes in wire order: u16 status, i32 header count, that many name and value pairs, then the
// body bytes. The order of the reads is the format, so they can't be rearranged.
Response response(ByteList b) {
  Dec d(std::move(b));
  Response r{d.u16(), {}, {}};
  const int32_t n = d.i32();
  // The ok() check ends the loop early when the buffer is too short for the count it announced.
  for (int32_t i = 0; i < n && d.ok(); ++i) {
    // The name is read in its own statement because C++ leaves the evaluation order of call
    // arguments open; two d.str() calls inside emplace_back could swap name and value.
    std::string name = d.str();
    r.headers.emplace_back(std::move(name), d.str());
  }
  ByteList body = d.bytes();
  r.body.assign(body.begin(), body.end());
  EXPECT_EQ(d.remaining(), 0u);
  return r;
}

Outcome http_get(std::string_view url) {
  return finish_buffer(zorvane_net_fn_func_self_test_http_get(host::to_buffer(url)));
}

// The two arguments are lowered differently: the URL travels as its bare bytes, whereas the
// payload carries a length prefix written by Enc().str().
Outcome ws_echo(std::string_view url, std::string_view payload) {
  return finish_buffer(
      zorvane_net_fn_func_self_test_ws_echo(host::to_buffer(url), host::to_buffer(Enc().str(payload))));
}

bool has_http() {
  host::Status st;
  // The flag crosses the C interface as an int8_t, with 1 for true.
  int8_t v = zorvane_net_fn_func_has_http_client(&st);
  EXPECT_EQ(st.code(), 0);
  return v == 1;
}

bool has_ws() {
  host::Status st;
  int8_t v = zorvane_net_fn_func_has_ws_client(&st);
  EXPECT_EQ(st.code(), 0);
  return v == 1;
}

// The process's registered clients, registered on first use.
uint64_t http_client() {
  // The static initializer runs once per process, so the same handle comes back on each later
  // call. Since the first registration wins, a test must not register another client before
  // calling this, or the handle returned would not be the one in use.
  static uint64_t h = [] {
    uint64_t c = NetHost::instance().make_http_client();
    host::Status st;
    zorvane_net_fn_func_set_http_client(c, &st);
    EXPECT_EQ(st.code(), 0);
    return c;
  }();
  return h;
}

// Works like http_client() but fills the WebSocket slot, which is independent: registering one
// kind leaves the other unset.
uint64_t ws_client() {
  static uint64_t h = [] {
    uint64_t c = NetHost::instance().make_ws_client();
    host::Status st;
    zorvane_net_fn_func_set_ws_client(c, &st);
    EXPECT_EQ(st.code(), 0);
    return c;
  }();
  return h;
}

// Waits (bounded) until the host has seen `event`.
bool saw_event(const std::string& event) {
  // 500 tries 10 ms apart give up after about 5 seconds. Polling is needed because the host may
  // log an event, such as a connection's free, after the future's result is already back.
  for (int i = 0; i < 500; ++i) {
    for (const auto& e : NetHost::instance().events())
      if (e == event) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Must run before any test registers a client (each test runs in its own process
// under ctest; in one process, declaration order keeps it first).
TEST(NetBoundary, NoClientsRegisteredThenHttpOnly) {
  NetHost::instance();
  EXPECT_FALSE(has_http());
  EXPECT_FALSE(has_ws());
  // The error must come from the missing client, so no connection to this address is attempted; an
  // attempt would show up as a Connection error instead.
  Outcome h = http_get("http://127.0.0.1:1/");
  EXPECT_EQ(h.code, 1);
  EXPECT_EQ(transport_error(h.value), "Other(no http client registered)");
  Outcome w = ws_echo("ws://127.0.0.1:1/", "x");
  EXPECT_EQ(w.code, 1);
  EXPECT_EQ(transport_error(w.value), "Other(no ws client registered)");

  // From here only the HTTP slot is filled, which shows that the WebSocket error stays until its
  // own client is registered.
  http_client();
  EXPECT_TRUE(has_http());
  EXPECT_FALSE(has_ws());
  EXPECT_EQ(http_get("script:ok").code, 0);
  Outcome still = ws_echo("ws://127.0.0.1:1/", "x");
  EXPECT_EQ(transport_error(still.value), "Other(no ws client registered)");
}

TEST(NetBoundary, FirstRegistrationWinsAndTheLoserIsFreedOnce) {
  // The winners have to be registered before the second pair is offered; clients registered by an
  // earlier test in the same process are simply reused.
  const uint64_t first_http = http_client(), first_ws = ws_client();
  NetHost& host = NetHost::instance();
  const uint64_t second_http = host.make_http_client(), second_ws = host.make_ws_client();
  host::Status st1, st2;
  zorvane_net_fn_func_set_http_client(second_http, &st1);
  zorvane_net_fn_func_set_ws_client(second_ws, &st2);
  // Losing is not reported as an error: the status is left as it was, and the only sign is that
  // the offered handle gets freed.
  EXPECT_TRUE(st1.untouched());
  EXPECT_TRUE(st2.untouched());
  EXPECT_EQ(host.frees(second_http), 1);
  EXPECT_EQ(host.frees(second_ws), 1);
  EXPECT_EQ(host.frees(first_http), 0);
  EXPECT_EQ(host.frees(first_ws), 0);
  EXPECT_TRUE(has_http());
  EXPECT_TRUE(has_ws());

  host.clear_events();
  EXPECT_EQ(http_get("script:ok").code, 0);
  // The logged handle is the first client's, so the request was served by the winner and not by
  // the later one.
  EXPECT_EQ(host.events(), std::vector<std::string>{"request " + std::to_string(first_http) + " GET script:ok [] body=none"});
  EXPECT_EQ(host.frees(first_http), 0);  // the registered client is never released
}

TEST(NetBoundary, HttpGetOverLoopbackReturnsTheWholeResponse) {
  http_client();
  host::LoopbackHttpServer server;
  server.route("/hello", {200, {{"X-One", "1"}, {"x-two", "2"}}, "hello body"});
  NetHost::instance().clear_events();

  Outcome ok = http_get(server.url("/hello?q=1"));
  ASSERT_EQ(ok.code, 0) << transport_error(ok.value);
  Response r = response(ok.value);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello body");
  // The first two headers come from the route and the others are added to the reply; 10 is the
  // length of "hello body". Order and letter case are compared exactly.
  EXPECT_EQ(r.headers, (host::HeaderList{{"X-One", "1"}, {"x-two", "2"}, {"Connection", "close"},
                                         {"Content-Length", "10"}}));

  // A 404 is a response, not a TransportError.
  Outcome missing = http_get(server.url("/missing"));
  ASSERT_EQ(missing.code, 0);
  Response nf = response(missing.value);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "not found");

  // The recorded target keeps its query, although the route was matched on "/hello" alone.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/hello?q=1");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/missing");
  EXPECT_EQ(seen[1].body, "");
  const std::string h = std::to_string(http_client());
  EXPECT_EQ(host_calls().at(1), "request " + h + " GET " + server.url("/missing") + " [] body=none");
}

TEST(NetBoundary, HttpErrorForms) {
  http_client();
  struct Case {
    std::string url;
    std::string error;
  };
  // A host error that can't be decoded still arrives as a TransportError with code 1, in the form
  // Other. Index 6 lies past the five known variants, and the junk case has 2 bytes left after a
  // readable error.
  const Case cases[] = {
      {"script:http404", "Http(404)"},
      {"script:message", "Other(host says no)"},
      {"script:badindex", "Other(the error buffer could not be read: Invalid TransportError enum value: 6)"},
      {"script:junk", "Other(junk data left in buffer after lifting (count: 2))"},
      {"http://127.0.0.1:" + std::to_string(host::unused_port()) + "/", "Connection(Connection refused)"},
  };
  for (const auto& c : cases) {
    Outcome o = http_get(c.url);
    EXPECT_EQ(o.code, 1) << c.url;
    EXPECT_EQ(transport_error(o.value), c.error) << c.url;
  }
}

TEST(NetBoundary, WsEchoOverLoopback) {
  ws_client();
  host::LoopbackWsServer server;
  NetHost& host = NetHost::instance();
  // The empty payload checks that a zero-length message is really sent and echoed, logged as a
  // send of 0, and not skipped.
  for (std::string payload : {"ping", ""}) {
    host.clear_events();
    Outcome o = ws_echo(server.url("/echo"), payload);
    ASSERT_EQ(o.code, 0) << transport_error(o.value);
    Dec d(o.value);
    EXPECT_EQ(d.str(), payload);
    EXPECT_EQ(d.remaining(), 0u);
    // Read after the echo, so it names this round's connection; each round opens a new one.
    const std::string c = std::to_string(host.last_connection());
    EXPECT_TRUE(saw_event("free " + c));
    const auto events = host_calls();
    // The caller passes no timeout, so the 5000 comes from the self-test itself.
    const std::vector<std::string> expected{
        "connect " + std::to_string(ws_client()) + " " + server.url("/echo") + " [] timeout_ms=5000",
        "send " + c + " " + std::to_string(payload.size()),
        "recv " + c,
        "close " + c,
    };
    // Guards the begin() + 4 below, which would run past the end of a shorter list. Later events,
    // such as the free, may follow these four and are not compared.
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4), expected);
    EXPECT_EQ(host.frees(host.last_connection()), 1);
  }
  // The handshake carried no header of the library's.
  for (const auto& hs : server.handshakes())
    for (const auto& [name, value] : hs) EXPECT_NE(name, "Authorization");
}

TEST(NetBoundary, WsConnectThatFails) {
  ws_client();
  NetHost::instance().clear_events();
  Outcome o = ws_echo("ws://127.0.0.1:" + std::to_string(host::unused_port()) + "/echo", "x");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(transport_error(o.value), "Connection(Connection refused)");
  // A failed connect must end the echo at once, with no send attempted.
  for (const auto& e : NetHost::instance().events()) EXPECT_FALSE(e.starts_with("send")) << e;
}

TEST(NetBoundary, WsPeerThatClosesRightAwayGivesClosedWithoutClose) {
  ws_client();
  host::LoopbackWsServer server;
  NetHost& host = NetHost::instance();
  host.clear_events();
  Outcome o = ws_echo(server.url("/close"), "x");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(transport_error(o.value), "Closed");
  const std::string c = std::to_string(host.last_connection());
  // Waiting for the free first means the connection is finished with, so the check that no close
  // was logged is not made too early.
  EXPECT_TRUE(saw_event("free " + c));
  for (const auto& e : host.events()) EXPECT_NE(e, "close " + c);
  EXPECT_EQ(host.frees(host.last_connection()), 1);
}

TEST(NetBoundary, FreeingAPendingSelfTestReleasesTheHostCall) {
  ws_client();
  http_client();
  host::LoopbackWsServer server;
  NetHost& host = NetHost::instance();

  host.clear_events();
  // The "/silent" endpoint never answers, so the echo stays pending in recv.
  uint64_t f = zorvane_net_fn_func_self_test_ws_echo(host::to_buffer(server.url("/silent")),
                                                     host::to_buffer(Enc().str("x")));
  // Poll while the body makes progress; once it waits in recv nothing wakes it.
  FutureDriver d;
  // The loop normally ends when 2 seconds pass without a wake; the limit of 100 only bounds it.
  for (int i = 0; i < 100 && d.poll_and_wait_wake(f, ffi_zorvane_net_future_poll_buffer, std::chrono::seconds(2)); ++i) {
  }
  const std::string c = std::to_string(host.last_connection());
  // The recv must have started before the future is freed; otherwise an earlier step would be
  // cancelled and the count of three below would not hold.
  ASSERT_TRUE(saw_event("recv " + c));
  // Freed without being completed, which is how a host cancels; finish_buffer can't be used here
  // because it would wait for a result.
  ffi_zorvane_net_future_free_buffer(f);
  EXPECT_TRUE(saw_event("free " + c));
  int future_frees = 0;
  for (const auto& e : host.events()) future_frees += e.starts_with("future-free");
  EXPECT_EQ(future_frees, 3);  // connect and send were done, the pending recv was dropped
  for (const auto& e : host.events()) EXPECT_NE(e, "close " + c);
  EXPECT_EQ(host.frees(host.last_connection()), 1);
}

TEST(NetBoundary, MethodExportsCallBackIntoTheHost) {
  NetHost& host = NetHost::instance();
  host.clear_events();

  // HttpClient.request through the library, with method Post and a body.
  const uint64_t h = host.make_http_client();
  // The arguments are encoded by hand: method index 2 is Post, the headers are a count of 1 and
  // one pair, and the body is a present optional. The host logs them as [A: b] and body=3, the
  // length of "xyz".
  Outcome r = finish_buffer(zorvane_net_fn_method_httpclient_request(
      h, host::to_buffer(Enc().i32(2)), host::to_buffer(std::string_view("script:ok")),
      host::to_buffer(Enc().i32(1).str("A").str("b")), host::to_buffer(Enc().some().str("xyz"))));
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(response(r.value).status, 200);
  EXPECT_EQ(host.events().front(), "request " + std::to_string(h) + " POST script:ok [A: b] body=3");
  EXPECT_EQ(host.frees(h), 1);  // the receiver's reference was consumed

  // A method argument that does not convert names the argument.
  const uint64_t h2 = host.make_http_client();
  Outcome bad = finish_buffer(zorvane_net_fn_method_httpclient_request(
      h2, host::to_buffer(Enc().i32(3)), host::to_buffer(std::string_view("script:ok")),
      host::to_buffer(Enc().i32(0)), host::to_buffer(Enc().none())));
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(std::string(bad.value.begin(), bad.value.end()),
            "Failed to convert arg 'method':\nInvalid HttpMethod enum value: 3");
  // The receiver is consumed even though the call failed on its arguments and never reached the
  // host.
  EXPECT_EQ(host.frees(h2), 1);

  // WsClient.connect through the library hands the host connection back as a
  // handle from the table's clone entry; send, recv and close on it.
  host::LoopbackWsServer server;
  const uint64_t w = host.make_ws_client();
  Outcome cr = finish_buffer(zorvane_net_fn_method_wsclient_connect(
      w, host::to_buffer(server.url("/echo")), host::to_buffer(Enc().i32(0)), 1234));
  ASSERT_EQ(cr.code, 0) << transport_error(cr.value);
  Dec cd(cr.value);
  const uint64_t conn = cd.u64();
  EXPECT_EQ(conn, host.last_connection());
  // The host's connection handles are odd, and the one handed back must still be the host's own.
  EXPECT_EQ(conn % 2, 1u);
  EXPECT_TRUE(saw_event("clone " + std::to_string(conn)));

  // Each method call consumes one reference to its receiver, so retain() adds one per call to keep
  // conn valid. The final recv passes conn itself and gives up the last.
  Outcome sent = finish_void(zorvane_net_fn_method_wsconnection_send(host.retain(conn), host::to_buffer(Enc().str("abc"))));
  EXPECT_EQ(sent.code, 0);
  Outcome got = finish_buffer(zorvane_net_fn_method_wsconnection_recv(host.retain(conn)));
  ASSERT_EQ(got.code, 0);
  Dec gd(got.value);
  // The leading 1 marks the optional message as present; an absent one is the single byte 0.
  EXPECT_EQ(gd.u8(), 1);
  EXPECT_EQ(gd.str(), "abc");
  Outcome closed = finish_void(zorvane_net_fn_method_wsconnection_close(host.retain(conn)));
  EXPECT_EQ(closed.code, 0);
  Outcome after = finish_buffer(zorvane_net_fn_method_wsconnection_recv(conn));  // the last reference
  ASSERT_EQ(after.code, 0) << transport_error(after.value);
  EXPECT_EQ(after.value, (ByteList{0}));  // none: the transport has closed
  EXPECT_TRUE(saw_event("connect " + std::to_string(w) + " " + server.url("/echo") + " [] timeout_ms=1234"));
}

TEST(NetBoundary, ArgumentThatDoesNotConvert) {
  // A payload whose length says 10 but holds 2 bytes.
  Outcome o = finish_buffer(zorvane_net_fn_func_self_test_ws_echo(host::to_buffer(std::string_view("ws://h/")),
                                                                  host::to_buffer(Enc().i32(10).raw("ab"))));
  // Code 2, not 1: the failure is in converting the argument, so value is plain text and
  // transport_error() could not read it.
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(std::string(o.value.begin(), o.value.end()).starts_with("Failed to convert arg 'payload':\n"))
      << std::string(o.value.begin(), o.value.end());
}

TEST(NetBoundary, ChecksumsAndContractVersion) {
  struct Case {
    uint16_t (*fn)();
    uint16_t value;
  };
  // Function pointers let one loop call each export. An export added to the interface goes
  // unchecked until it gets a row here.
  const Case cases[] = {
      {zorvane_net_checksum_func_set_http_client, 2382},
      {zorvane_net_checksum_func_set_ws_client, 25157},
      {zorvane_net_checksum_func_has_http_client, 31874},
      {zorvane_net_checksum_func_has_ws_client, 1427},
      {zorvane_net_checksum_func_self_test_http_get, 58956},
      {zorvane_net_checksum_func_self_test_ws_echo, 54359},
      {zorvane_net_checksum_method_httpclient_request, 22088},
      {zorvane_net_checksum_method_wsclient_connect, 54712},
      {zorvane_net_checksum_method_wsconnection_send, 64949},
      {zorvane_net_checksum_method_wsconnection_recv, 4606},
      {zorvane_net_checksum_method_wsconnection_close, 13655},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(), c.value);
  EXPECT_EQ(ffi_zorvane_net_contract_version(), 30u);
}

}  // namespace
