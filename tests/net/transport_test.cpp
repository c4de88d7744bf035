// The transport records and error, the set-once cells, the self-tests over
// in-process fakes, and URL redaction.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/self_test.h"
#include "net/url.h"
#include "net/transport.h"
#include "async/run_coro.h"
#include "testing/result_matchers.h"

namespace zv::net {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using zv::test::run_coro;

Bytes bytes(std::string_view s) { return Bytes::copy_from(s); }

TEST(TransportError, DisplayAndDebugTexts) {
  struct Case {
    TransportError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {TransportError::timeout(), "transport timed out", "Timeout"},
      {TransportError::connection("refused"), "transport connection error: refused",
       "Connection(\"refused\")"},
      {TransportError::connection("say \"hi\"\\\n\t\r\x01\x7f\0"), "transport connection error: say \"hi\"\\\n\t\r\x01\x7f",
       "Connection(\"say \\\"hi\\\"\\\\\\n\\t\\r\\u{1}\\u{7f}\")"},
      {TransportError::http(404), "transport http error: status 404", "Http { status: 404 }"},
      {TransportError::closed(), "transport closed", "Closed"},
      {TransportError::other("no ws client registered"), "transport error: no ws client registered",
       "Other(\"no ws client registered\")"},
      {TransportError::other("caf\xc3\xa9"), "transport error: caf\xc3\xa9", "Other(\"caf\xc3\xa9\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(TransportError::connection(std::string("a\0b", 3)).debug(), "Connection(\"a\\0b\")");
}

struct Counted {
  explicit Counted(int* releases) : releases(releases) {}
  ~Counted() { ++*releases; }
  int* releases;
};

TEST(SetOnceCell, FirstSetWinsAndLosersAreReleasedOnce) {
  SetOnceCell<Counted> cell;
  int first = 0, second = 0;
  EXPECT_FALSE(cell.has());
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_FALSE(cell.set(nullptr));
  EXPECT_FALSE(cell.has());

  auto a = std::make_shared<Counted>(&first);
  Counted* a_raw = a.get();
  EXPECT_TRUE(cell.set(std::move(a)));
  EXPECT_TRUE(cell.set(nullptr) == false && cell.has());
  EXPECT_FALSE(cell.set(std::make_shared<Counted>(&second)));
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(cell.get().get(), a_raw);
  EXPECT_EQ(cell.get().use_count(), 2);  // the cell's reference and the caller's
}

// --- fakes --------------------------------------------------------------------

struct Log {
  std::vector<std::string> events;
};

class FakeHttp : public HttpClient {
 public:
  explicit FakeHttp(Result<HttpResponse, TransportError> outcome) : outcome_(std::move(outcome)) {}
  Awaitable<Result<HttpResponse, TransportError>> request(HttpMethod method, std::string url,
                                                          std::vector<Header> headers,
                                                          std::optional<Bytes> body) override {
    method_ = method;
    url_ = url;
    headers_ = headers;
    body_ = body;
    ++calls_;
    co_return outcome_;
  }
  Result<HttpResponse, TransportError> outcome_;
  int calls_ = 0;
  HttpMethod method_{};
  std::string url_;
  std::vector<Header> headers_;
  std::optional<Bytes> body_;
};

struct WsScript {
  std::optional<TransportError> connect_error{};
  std::optional<TransportError> send_error{};
  Result<std::optional<Bytes>, TransportError> recv = std::optional<Bytes>(Bytes::copy_from("echo"));
};

class FakeConnection : public WsConnection {
 public:
  FakeConnection(std::shared_ptr<Log> log, WsScript script) : log_(std::move(log)), script_(std::move(script)) {}
  ~FakeConnection() override { log_->events.push_back("release"); }
  Awaitable<Status<TransportError>> send(Bytes frame) override {
    log_->events.push_back("send " + std::string(frame.view()));
    if (script_.send_error) co_return Err{*script_.send_error};
    co_return Unit{};
  }
  Awaitable<Result<std::optional<Bytes>, TransportError>> recv() override {
    log_->events.push_back("recv");
    co_return script_.recv;
  }
  Awaitable<void> close() override {
    log_->events.push_back("close");
    co_return;
  }

 private:
  std::shared_ptr<Log> log_;
  WsScript script_;
};

class FakeWs : public WsClient {
 public:
  FakeWs(std::shared_ptr<Log> log, WsScript script) : log_(std::move(log)), script_(std::move(script)) {}
  Awaitable<Result<WsConnectResult, TransportError>> connect(std::string url, std::vector<Header> headers,
                                                             uint64_t timeout_ms) override {
    log_->events.push_back("connect " + url + " headers=" + std::to_string(headers.size()) +
                           " timeout_ms=" + std::to_string(timeout_ms));
    if (script_.connect_error) co_return Err{*script_.connect_error};
    co_return WsConnectResult{std::make_shared<FakeConnection>(log_, script_)};
  }

 private:
  std::shared_ptr<Log> log_;
  WsScript script_;
};

// --- self-tests -----------------------------------------------------------------

TEST(SelfTest, NoClientsRegistered) {
  TransportRegistry reg;
  auto h = run_coro(self_test_http_get(reg, "http://127.0.0.1:1/"));
  ASSERT_THAT(h, IsErr());
  EXPECT_EQ(h.error(), TransportError::other("no http client registered"));
  EXPECT_EQ(h.error().display(), "transport error: no http client registered");
  auto w = run_coro(self_test_ws_echo(reg, "ws://127.0.0.1:1/", bytes("x")));
  ASSERT_THAT(w, IsErr());
  EXPECT_EQ(w.error(), TransportError::other("no ws client registered"));

  // An HTTP client alone makes only the HTTP self-test work.
  ASSERT_TRUE(reg.http.set(std::make_shared<FakeHttp>(HttpResponse{200, {}, {}})));
  EXPECT_TRUE(run_coro(self_test_http_get(reg, "http://h/")).ok());
  EXPECT_FALSE(run_coro(self_test_ws_echo(reg, "ws://h/", bytes("x"))).ok());
}

TEST(SelfTest, HttpGetPassesTheOutcomeThrough) {
  const HttpResponse not_found{404, {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}}, bytes("nope")};
  const Result<HttpResponse, TransportError> outcomes[] = {
      not_found, Err{TransportError::http(503)}, Err{TransportError::connection("refused")}};
  for (const auto& outcome : outcomes) {
    TransportRegistry reg;
    auto http = std::make_shared<FakeHttp>(outcome);
    ASSERT_TRUE(reg.http.set(http));
    auto r = run_coro(self_test_http_get(reg, "http://127.0.0.1:8080/x?y"));
    EXPECT_EQ(r, outcome);
    EXPECT_EQ(http->calls_, 1);
    EXPECT_EQ(http->method_, HttpMethod::Get);
    EXPECT_EQ(http->url_, "http://127.0.0.1:8080/x?y");
    EXPECT_TRUE(http->headers_.empty());
    EXPECT_FALSE(http->body_.has_value());
  }
}

TEST(SelfTest, WsEchoOrderOfCalls) {
  const std::string connect = "connect ws://127.0.0.1:7/echo headers=0 timeout_ms=5000";
  struct Case {
    const char* name;
    WsScript script;
    std::string payload;
    Result<Bytes, TransportError> expected;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"echo", {}, "ping", bytes("echo"), {connect, "send ping", "recv", "close", "release"}},
      {"empty payload", {}, "", bytes("echo"), {connect, "send ", "recv", "close", "release"}},
      {"connect fails", {.connect_error = TransportError::connection("refused")}, "p",
       Err{TransportError::connection("refused")}, {connect}},
      {"send fails", {.send_error = TransportError::closed()}, "p", Err{TransportError::closed()},
       {connect, "send p", "release"}},
      {"recv fails", {.recv = Err{TransportError::timeout()}}, "p", Err{TransportError::timeout()},
       {connect, "send p", "recv", "release"}},
      {"peer closed", {.recv = std::optional<Bytes>()}, "p", Err{TransportError::closed()},
       {connect, "send p", "recv", "release"}},
      {"empty frame back", {.recv = std::optional<Bytes>(Bytes())}, "p", Bytes(),
       {connect, "send p", "recv", "close", "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRegistry reg;
    auto log = std::make_shared<Log>();
    ASSERT_TRUE(reg.ws.set(std::make_shared<FakeWs>(log, c.script)));
    auto r = run_coro(self_test_ws_echo(reg, "ws://127.0.0.1:7/echo", bytes(c.payload)));
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(log->events, c.events);
  }
}

TEST(HttpGet, SendsGetWithTheHeadersAndNoBody) {
  FakeHttp http(Err{TransportError::http(404)});
  const std::vector<Header> headers{{"Authorization", "Bearer t"}, {"Accept", "application/json"}};
  auto r = run_coro(http_get(http, "https://h/settings/regions", headers));
  EXPECT_EQ(r, (Result<HttpResponse, TransportError>(Err{TransportError::http(404)})));
  EXPECT_EQ(r.error().display(), "transport http error: status 404");
  EXPECT_EQ(http.method_, HttpMethod::Get);
  EXPECT_EQ(http.url_, "https://h/settings/regions");
  EXPECT_EQ(http.headers_, headers);
  EXPECT_FALSE(http.body_.has_value());
}

TEST(RedactedUrl, DropsCredentialsQueryAndFragment) {
  struct Case {
    const char* input;
    const char* redacted;
  };
  const Case cases[] = {
      {"wss://user:secret@example.com:443/rtc?access_token=abc&x=1#frag", "wss://example.com/rtc"},
      {"wss://example.com:7880/base/rtc/v1", "wss://example.com:7880/base/rtc/v1"},
      {"ws://user@[::1]:80/rtc?", "ws://[::1]/rtc"},
      {"https://:pw@h/", "https://h/"},
      {"mailto:someone@example.com?subject=x", "mailto:someone@example.com"},
      {"file:///tmp/a?b#c", "file:///tmp/a"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_THAT(u, IsOk()) << c.input;
    EXPECT_EQ(redacted_url(*u), c.redacted) << c.input;
  }
}

}  // namespace
}  // namespace zv::net
