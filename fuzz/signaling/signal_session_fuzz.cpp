// Feeds a connected signalling session the server's frames cut from the input,
// over an in-process transport, and checks what the host gets out of it: every
// decodable response after the Join (or, on a resumed link, after the Reconnect)
// as one event in order, one "stream closed" or transport loss per confirmed
// link, the last refreshed token, and a session that closes.
//
// Input: a flags byte, then frames, each a 2-byte big-endian length and that
// many bytes (the last one cut short by the input's end). A length of 0xFFFF
// ends the current link: the host restarts the session and the following frames
// are the resumed link's. Flags: bit 0 puts a valid join response in front of the
// first link's frames, bit 1 connects on the v1 path, bit 2 ends every link with
// a transport error instead of a close, bit 3 turns pings on in that join.
//
// Seeds: fuzz/signaling/corpus/fuzz_signal_session/, written by
// signal_session_seeds.cpp (see the README there).
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/block_on.h"
#include "async/runtime.h"
#include "async/select.h"
#include "protocol/messages.h"
#include "signal_session_input.h"
#include "signaling/auth.h"
#include "signaling/connect.h"
#include "signaling/restart.h"
#include "signaling/fake_platform.h"

using namespace zv;
using namespace zv::signaling;
using Response = proto::SignalResponse::Message;

namespace {

// Far above what one input takes; passing it means the session hung.
constexpr auto kInputLimit = std::chrono::seconds(10);

// One link's frames, handed out by recv in order; then a close or an error.
class Link final : public net::WsConnection {
 public:
  Link(std::vector<Bytes> frames, bool fail_at_end) : frames_(frames.begin(), frames.end()), fail_(fail_at_end) {}

  net::Awaitable<Status<net::TransportError>> send(Bytes) override { co_return Unit{}; }
  net::Awaitable<Result<std::optional<Bytes>, net::TransportError>> recv() override {
    std::optional<Bytes> next;
    {
      std::lock_guard lock(mu_);
      if (!frames_.empty()) {
        next = std::move(frames_.front());
        frames_.pop_front();
      }
    }
    if (next) co_return std::move(next);
    if (fail_) co_return Err(net::TransportError::connection("reset"));
    co_return std::optional<Bytes>{};
  }
  net::Awaitable<void> close() override { co_return; }

 private:
  std::mutex mu_;
  std::deque<Bytes> frames_;
  const bool fail_;
};

// Each connect opens the next link; none left refuses.
class Server final : public net::WsClient {
 public:
  void add(std::shared_ptr<Link> link) { links_.push_back(std::move(link)); }

  net::Awaitable<Result<net::WsConnectResult, net::TransportError>> connect(std::string, std::vector<net::Header>,
                                                                          uint64_t) override {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mu_);
      if (!links_.empty()) {
        link = std::move(links_.front());
        links_.pop_front();
      }
    }
    if (!link) co_return Err(net::TransportError::connection("refused"));
    co_return net::WsConnectResult{std::move(link)};
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<Link>> links_;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The responses the host must see from one link: the decodable ones with a
// message after the first one of kind `M`; none when `M` never comes, or, on a
// resume, a Leave comes first. `found` says whether it came.
template <class M>
std::vector<Bytes> expected_after(const std::vector<Bytes>& frames, bool leave_refuses, bool& found) {
  std::vector<Bytes> out;
  found = false;
  for (const Bytes& f : frames) {
    auto decoded = proto::decode<proto::SignalResponse>(f);
    if (!decoded || decoded->message.index() == 0) continue;
    if (found) {
      out.push_back(proto::encode(*decoded));
      continue;
    }
    if (std::holds_alternative<M>(decoded->message)) found = true;
    else if (leave_refuses && std::holds_alternative<Response::Leave>(decoded->message)) break;
  }
  if (!found) out.clear();
  return out;
}

// Pulls events until the link's loss, checking them against `expected`, and
// notes the last refreshed token.
async::awaitable<void> drain(SignalEventQueue& events, const std::vector<Bytes>& expected, std::string& token) {
  size_t seen = 0;
  for (;;) {
    std::optional<SessionEvent> event = co_await events.next_event();
    check(event.has_value());  // the link's end is always reported
    if (event->kind == SessionEvent::Kind::Closed) {
      check(event->reason == "stream closed");
      break;
    }
    check(event->response != nullptr && seen < expected.size());
    check(proto::encode(*event->response) == expected[seen++]);
    if (const auto* refresh = std::get_if<Response::RefreshToken>(&event->response->message)) token = refresh->value;
  }
  check(seen == expected.size());
}

// The host's side of one input: connect, then per link the events and, for
// every later link, a restart; then close.
async::awaitable<void> play(const fuzzing::SessionInput& input, SignalOptions options, SignalEnv env) {
  bool joined = false;
  const std::vector<Bytes> first = expected_after<Response::Join>(input.links[0], false, joined);
  auto connected = co_await connect_signal_session("ws://127.0.0.1:7880", "tok", options, std::nullopt, env);
  check(connected.ok() == joined);
  if (!connected) co_return;

  const async::CancellationToken token = connected->core->inner()->cancellation_token();
  SignalSession session(std::move(connected->core));
  SignalEventQueue events(std::move(connected->events), token);
  std::string refreshed = "tok";
  co_await drain(events, first, refreshed);

  for (size_t i = 1; i < input.links.size(); ++i) {
    bool answered = false;
    const std::vector<Bytes> expected = expected_after<Response::Reconnect>(input.links[i], true, answered);
    // A refreshed token that is no header value is refused before any connect.
    if (!bearer_header_value(refreshed)) answered = false;
    auto resumed = co_await restart_session(session, static_cast<int32_t>(i % 3));
    check(resumed.ok() == answered);
    if (!resumed) continue;
    co_await session.inner()->set_reconnected();
    co_await drain(events, expected, refreshed);
  }
  check(session.inner()->token() == refreshed);
  co_await close_session(session);
}

}  // namespace

// The session's tasks hop between the core runtime's workers many times per
// input; with every worker on this process's current CPU a hop is a context
// switch rather than a wake-up on another CPU, which costs a fraction of it.
// Set before the first input, so the runtime's threads inherit it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int cpu = sched_getcpu();
  if (cpu < 0) return 0;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)sched_setaffinity(0, sizeof(one), &one);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fuzzing::SessionInput input = fuzzing::split_session_input(std::span(data, size));
  const bool fail_at_end = input.flags & fuzzing::kEndWithError;

  auto server = std::make_shared<Server>();
  for (const auto& frames : input.links) server->add(std::make_shared<Link>(frames, fail_at_end));
  static const test::FakePlatform platform;

  SignalOptions options;
  options.region_failover = false;
  options.single_peer_connection = input.flags & fuzzing::kSinglePeerConnection;
  options.connect_timeout = Duration::from_millis(500);
  SignalEnv env;
  env.ws_client = [server] { return server; };
  env.http_client = [] { return std::shared_ptr<net::HttpClient>(); };
  env.platform = &platform;

  auto played = test::block_on(async::core_runtime(), async::timeout(play(input, std::move(options), std::move(env)), kInputLimit));
  check(played.ok());  // every input ends
  return 0;
}
