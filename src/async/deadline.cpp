/*
 * Implements a movable deadline whose waits share one state object and one timer. A wait first
 * checks the deadline under the mutex, then checks again as it parks, building the timer if there
 * is none and arming it when needed. From then on, moving the deadline, closing it or the timer
 * firing decides which parked waits wake. The timer is touched only under the mutex, since an Asio
 * timer must not be used from several threads at once.
 */
#include "async/deadline.h"

#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace zv::async {
namespace detail {

class DeadlineState final : public WaitOwner, public std::enable_shared_from_this<DeadlineState> {
 public:
  using Clock = Deadline::Clock;

  std::mutex& wait_mutex() override { return mu; }

  // ---- under mu
  // Arms the timer for `t`; a wait of an earlier arming still pending is cancelled
  // and its handler, seeing another generation, does nothing.
  void arm(Clock::time_point t) {
    armed = true;
    armed_at = t;
    ++arms;
    // Cancelling a timer cannot recall a handler already queued with success, so each handler
    // carries its generation: after arming 4 and then 5, the handler holding 4 returns at once.
    // The captured share keeps the state alive until the handler has run.
    const uint64_t g = ++generation;
    timer->expires_at(t);
    timer->async_wait([self = shared_from_this(), g](error_code) { self->fired(g); });
  }
  // With a wait parked: arms for `t` unless the timer already fires by then.
  void arm_by(Clock::time_point t) {
    if (!armed || armed_at > t) arm(t);
  }

  void fired(uint64_t g) {
    // Declared before the lock, so it is destroyed after the mutex is released.
    WakeBatch wake;
    std::lock_guard lock(mu);
    if (g != generation) return;
    armed = false;
    if (closed || !deadline || waiters.empty()) return;
    if (Clock::now() >= *deadline) {
      wake.add_all(waiters);
      return;
    }
    arm(*deadline);  // moved later while armed
  }

  void set(Clock::time_point t) {
    WakeBatch wake;
    std::lock_guard lock(mu);
    deadline = t;
    // A timer that fires early re-arms itself: armed for 10 s and moved to 15 s, it fires at 10
    // and arms for 15. With a wait parked the timer exists, so arm() may use it.
    if (waiters.empty() || (armed && armed_at <= t)) return;
    if (t <= Clock::now()) {
      wake.add_all(waiters);
      return;
    }
    arm(t);
  }

  void close() {
    WakeBatch wake;
    std::lock_guard lock(mu);
    closed = true;
    deadline.reset();
    wake.add_all(waiters, asio::error::operation_aborted);
    if (armed) {
      armed = false;
      ++generation;
      timer->cancel();
    }
  }

  std::mutex mu;
  std::optional<Clock::time_point> deadline;
  bool closed = false;
  bool armed = false;
  Clock::time_point armed_at{};
  uint64_t generation = 0;
  uint64_t arms = 0;
  std::optional<asio::steady_timer> timer;  // built by the first wait that parks
  WaitList waiters;
};

namespace {

awaitable<void> wait_deadline(std::shared_ptr<DeadlineState> s) {
  using Clock = Deadline::Clock;
  bool refused = false;
  bool due = false;
  {
    std::lock_guard lock(s->mu);
    refused = s->closed;
    due = s->deadline && *s->deadline <= Clock::now();
  }
  if (!refused && !due) {
    auto ex = co_await asio::this_coro::executor;
    // The deadline may have moved or closed since the check above, so the condition is tested
    // again before parking.
    co_await async_park(*s, s, [&](Waiter* w) {
      if (s->closed) {
        refused = true;
        return false;
      }
      if (s->deadline && *s->deadline <= Clock::now()) return false;
      if (!s->timer) s->timer.emplace(ex);
      s->waiters.push_back(w);
      if (s->deadline) s->arm_by(*s->deadline);
      return true;
    });
  }
  if (refused) throw boost::system::system_error(asio::error::operation_aborted);
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
}

class NeverState final : public WaitOwner {
 public:
  std::mutex& wait_mutex() override { return mu; }
  std::mutex mu;
  WaitList waiters;
};

}  // namespace
}  // namespace detail

Deadline::Deadline() : s_(std::make_shared<detail::DeadlineState>()) {}

Deadline& Deadline::operator=(Deadline&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

Deadline::~Deadline() { close(); }

void Deadline::close() {
  if (s_) s_->close();
}

void Deadline::set(Clock::time_point t) { s_->set(t); }

void Deadline::clear() {
  std::lock_guard lock(s_->mu);
  s_->deadline.reset();
}

uint64_t Deadline::timer_arms() const {
  std::lock_guard lock(s_->mu);
  return s_->arms;
}

// The coroutine takes its own share by value.
awaitable<void> Deadline::wait() const { return detail::wait_deadline(s_); }

awaitable<void> never() {
  auto s = std::make_shared<detail::NeverState>();
  co_await detail::async_park(*s, s, [&](detail::Waiter* w) {
    s->waiters.push_back(w);
    return true;
  });
}

}  // namespace zv::async
