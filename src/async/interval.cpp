#include "async/interval.h"

namespace zv::async {

awaitable<Interval::Clock::time_point> Interval::tick() {
  if (Clock::now() < next_) {
    due_.set(next_);
    co_await due_.wait();
  }
  Clock::time_point due = next_;
  // Skip the ticks that are already past, keeping to start + k * period.
  auto now = Clock::now();
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  co_return due;
}

}  // namespace zv::async
