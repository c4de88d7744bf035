// Deadline: a point in time that one task moves, waited on without a timer per wait.
//
// A loop that races its inputs against a deadline would otherwise build a timer
// for each select and cancel it whenever another branch wins, and every cancelled
// timer costs a completion through the scheduler. A Deadline keeps one timer for
// its life instead and parks its waits on its own list, so a wait that loses its
// select costs an unlink and nothing else.
//
// Invariants (all state under the Deadline's std::mutex):
// - wait() completes with success once the clock has reached the deadline in
//   force (at once when it is already past); while the deadline is off (cleared,
//   or never set) a wait stays parked until it is cancelled or the deadline is set.
//   Every parked wait is woken by the one change that makes it due.
// - One timer, armed lazily, only while a wait is parked and the deadline is on:
//   moving the deadline later leaves the timer alone (when it fires early it
//   re-arms to the deadline then in force); only moving it earlier than the armed
//   expiry while a wait is parked cancels and re-arms it. A timer left armed from
//   before (its waiter gone, the deadline off or moved) fires once, finds nothing
//   due and stops.
// - A cancelled wait takes nothing and touches no timer; a later wait works as if
//   it had never been.
// - The timer runs on the executor of the first wait that needed it; that
//   executor's context must outlive the Deadline.
// - Lifetime: the waits and the timer's handler share the state, so a wait may
//   outlive the Deadline. Destroying the Deadline completes every parked wait with
//   operation_aborted (so does a wait started afterwards) and cancels the timer.
// set, set_after and clear may be called from any thread, also while a wait of
// the same task is parked in another branch of a select.
// Cancellation: a cancelled wait() ends with operation_aborted and changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "async/wait.h"

namespace zv::async {

namespace detail {
class DeadlineState;
}

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Off until set.
  Deadline();
  // A moved-from Deadline may only be assigned or destroyed.
  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&& o) noexcept;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  void set(Clock::time_point t);
  void set_after(Clock::duration d) { set(Clock::now() + d); }
  // Off: a parked wait stays parked until the deadline is set again.
  void clear();

  // Completes once the deadline in force has been reached.
  awaitable<void> wait() const;

  // How many times the timer has been armed (for tests and diagnostics).
  uint64_t timer_arms() const;

 private:
  void close();
  std::shared_ptr<detail::DeadlineState> s_;
};

// Completes only by cancellation (with operation_aborted); holds no timer. For a
// select branch that is off.
awaitable<void> never();

}  // namespace zv::async
