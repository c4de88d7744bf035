// Interval: ticks on a fixed schedule from its start.
//
// The first tick() completes at once; tick k completes at start + k * period. A
// tick awaited late completes at once, and ticks missed altogether are skipped, so
// the schedule never drifts. Await it from one coroutine at a time; any
// executor may drive it, and the first tick that waits lends the schedule's timer
// its executor, whose context must outlive the Interval.
// One Deadline serves every tick, so a tick() that loses a select leaves its timer
// armed for the next call rather than cancelling it.
// Cancellation: a cancelled tick() consumes no tick; the next call waits for the
// same deadline.
#pragma once

#include <chrono>
#include "async/deadline.h"

namespace zv::async {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // The schedule starts now; `period` must be positive.
  explicit Interval(Clock::duration period) : Interval(Clock::now(), period) {}
  Interval(Clock::time_point start, Clock::duration period) : next_(start), period_(period) {}

  // Waits for the next scheduled tick and returns its scheduled time.
  awaitable<Clock::time_point> tick();

  // Restarts the schedule: the next tick is one period from now.
  void reset() { next_ = Clock::now() + period_; }
  Clock::duration period() const { return period_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
  Deadline due_;
};

}  // namespace zv::async
