// The keep-alive task of one link.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "async/deadline.h"
#include "async/interval.h"
#include "async/select.h"
#include "base/log.h"
#include "signaling/session.h"

namespace zv::signaling {

namespace {

using Clock = std::chrono::steady_clock;
using Input = SignalLifecycleInput;
using Response = proto::SignalResponse::Message;

// Whole seconds of the join response as a period; none for 0 or less.
std::optional<Clock::duration> ping_setting(int32_t seconds) {
  if (seconds <= 0) return std::nullopt;
  // An i32 of seconds fits the clock's range; the clamp keeps that true for any clock.
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  return std::chrono::seconds(std::min<int64_t>(seconds, kMaxSecs));
}

int64_t wall_clock_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

enum class Wake : uint8_t { Cancelled, Response, Ended, Tick, PingDone, Deadline };

struct Woken {
  Wake wake = Wake::Ended;
  std::unique_ptr<proto::SignalResponse> response;
  bool ping_left = false;  // PingDone
};

Woken from_response(std::optional<std::unique_ptr<proto::SignalResponse>> next) {
  if (!next) return {Wake::Ended, nullptr};
  return {Wake::Response, std::move(*next)};
}

// The end of the ping in flight: whether it left; without one, never.
boost::asio::awaitable<bool> ping_done(async::JoinHandle<bool>* ping) {
  if (!*ping) {
    co_await async::never();
    co_return false;
  }
  auto joined = co_await ping->join();
  co_return joined && *joined;
}

// The next wake-up, looked at in fixed order: the token, a response (or the
// end of the responses), a tick, the end of the ping in flight, the deadline.
// Without pings only the first two.
boost::asio::awaitable<Woken> next_wake(const async::CancellationToken& token, ResponseReceiver& responses,
                                        async::Interval* ticker, async::JoinHandle<bool>* ping,
                                        const async::Deadline& deadline) {
  if (!ticker) {
    auto next = co_await async::select(token.cancelled(), responses.recv());
    if (next.index() == 0) co_return Woken{Wake::Cancelled, nullptr};
    co_return from_response(std::move(std::get<1>(next)));
  }
  auto next = co_await async::select(token.cancelled(), responses.recv(), ticker->tick(), ping_done(ping),
                                     deadline.wait());
  switch (next.index()) {
    case 0: co_return Woken{Wake::Cancelled, nullptr};
    case 1: co_return from_response(std::move(std::get<1>(next)));
    case 2: co_return Woken{Wake::Tick, nullptr};
    case 3: co_return Woken{Wake::PingDone, nullptr, std::get<3>(next)};
    default: co_return Woken{Wake::Deadline, nullptr};
  }
}

// Aborts the ping in flight when the keep-alive ends, however it ends.
struct PingGuard {
  async::JoinHandle<bool>& ping;
  ~PingGuard() { ping.abort(); }
};

proto::SignalRequest ping_request(int64_t rtt, int64_t stamp) {
  proto::Ping ping;
  ping.timestamp = stamp;
  ping.rtt = rtt;
  proto::SignalRequest request;
  request.message = proto::SignalRequest::Message::Ping{std::move(ping)};
  return request;
}

}  // namespace

boost::asio::awaitable<void> run_keepalive_task(std::shared_ptr<SignalSessionInner> inner, SessionEventSender events,
                                                ResponseReceiver responses) {
  const async::CancellationToken token = inner->cancellation_token();
  const std::optional<Clock::duration> interval = ping_setting(inner->join_response().ping_interval);
  const std::optional<Clock::duration> timeout = ping_setting(inner->join_response().ping_timeout);
  // Both settings or neither: pings without a deadline, or a deadline without
  // pings, would only tear down a quiet link.
  std::optional<async::Interval> ticker;
  if (interval && timeout) ticker.emplace(*interval);
  // The deadline runs from the later of the last response and the moment the
  // first ping after it left: time in which the ping waited in the client's own
  // queue (behind host sends, or for the lock a flush holds) is not the link's
  // silence. It is off while a ping is on its way out and no earlier one is
  // unanswered, and on again when that ping has left.
  Clock::time_point deadline = ticker ? Clock::now() + *timeout : Clock::time_point{};
  // The deadline's one timer for the task's life: moved on, or off, each round.
  async::Deadline silence;
  bool asked = false;  // a ping left after the last response
  // The stamp of the ping in flight, and whether its pong has come: a pong read
  // before the ping's own send is seen to complete answers it all the same.
  int64_t ping_stamp = 0;
  bool ping_answered = false;
  int64_t rtt = 0;
  async::JoinHandle<bool> ping;  // the ping in flight, one at a time
  const PingGuard abort_ping{ping};

  const char* reason = nullptr;
  while (!reason) {
    if (ticker && (!ping || asked)) {
      silence.set(deadline);
    } else {
      silence.clear();
    }
    Woken woken = co_await next_wake(token, responses, ticker ? &*ticker : nullptr, &ping, silence);
    switch (woken.wake) {
      case Wake::Cancelled:
        ping.abort();
        co_await inner->close_transport();
        co_return;
      case Wake::Response: {
        const auto& message = woken.response->message;
        if (const auto* refresh = std::get_if<Response::RefreshToken>(&message)) {
          inner->set_token(refresh->value);
        } else if (const auto* pong = std::get_if<Response::PongResp>(&message)) {
          rtt = saturating_sub(wall_clock_millis(), pong->value.last_ping_timestamp);
          if (ping && pong->value.last_ping_timestamp == ping_stamp) ping_answered = true;
        }
        if (ticker) deadline = Clock::now() + *timeout;
        asked = false;
        (void)events.send(SessionEvent::signal(std::move(woken.response)));
        break;
      }
      case Wake::Ended: reason = "stream closed"; break;
      case Wake::Tick: {
        // A ping still on its way out covers this tick too.
        if (ping) break;
        ping_stamp = wall_clock_millis();
        ping_answered = false;
        ping = async::spawn(async::core_runtime(), [inner, request = ping_request(rtt, ping_stamp)]() mutable {
          return inner->send_ping(std::move(request));
        });
        break;
      }
      case Wake::PingDone:
        ping = {};
        if (woken.ping_left && !asked && !ping_answered) {
          deadline = std::max(deadline, Clock::now() + *timeout);
          asked = true;
        }
        break;
      case Wake::Deadline: reason = "ping timeout"; break;
    }
  }
  ping.abort();

  std::optional<SignalStream> lost;
  {
    auto state = co_await inner->lifecycle().write();
    auto step = state->step(Input::plain(Input::Kind::TransportFailed));
    // A close or resume is under way: it reports nothing either.
    if (!step.accepted) co_return;
    lost = std::move(step.stream);
  }
  (void)events.send(SessionEvent::closed(reason));
  if (lost) co_await SignalStream::close(std::move(*lost));
}

}  // namespace zv::signaling
