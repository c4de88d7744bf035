// Deadline: when a wait completes as the deadline moves, clears or passes, what a
// cancelled or lost wait leaves behind, its end with the Deadline, and never().
#include "async/deadline.h"

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/mpsc.h"
#include "async/select.h"
#include "async/task.h"

namespace zv::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// A wait parked on the deadline while another branch of the same select changes it.
struct Case {
  const char* name;
  std::optional<ms> initial;  // from the start; none: off
  enum Action { None, Set, Clear } action;
  ms change_at;
  ms set_to;                     // Set: from the start
  std::optional<ms> done_after;  // none: still parked at the end of the window
  ms done_before;
  uint64_t arms;
};

struct Seen {
  bool done;
  Clock::duration took;
  uint64_t arms;
};

awaitable<void> change(Deadline& d, const Case& c, Clock::time_point start) {
  co_await sleep(c.change_at);
  if (c.action == Case::Set) d.set(start + c.set_to);
  if (c.action == Case::Clear) d.clear();
  co_await never();
}

awaitable<Seen> run_case(const Case& c) {
  Deadline d;
  const auto start = Clock::now();
  if (c.initial) d.set(start + *c.initial);
  auto r = co_await select(d.wait(), change(d, c, start), sleep(c.done_before));
  co_return Seen{r.index() == 0, Clock::now() - start, d.timer_arms()};
}

TEST(Deadline, AParkedWaitFollowsTheDeadlineInForce) {
  // Gaps are wide so that a loaded machine's stalls do not reorder the steps.
  const Case cases[] = {
      {"past completes at once, no timer", ms(-1000), Case::None, 0ms, 0ms, 0ms, 1000ms, 0},
      {"moved later before it elapses", 150ms, Case::Set, 5ms, 300ms, 300ms, 2000ms, 2},
      {"moved earlier while parked", 5000ms, Case::Set, 5ms, 60ms, 60ms, 2000ms, 2},
      {"moved into the past while parked", 5000ms, Case::Set, 5ms, -1000ms, 5ms, 2000ms, 1},
      {"set while parked with the deadline off", std::nullopt, Case::Set, 5ms, 60ms, 60ms, 2000ms, 1},
      {"cleared while parked never fires", 60ms, Case::Clear, 5ms, 0ms, std::nullopt, 300ms, 1},
      {"off never fires and arms nothing", std::nullopt, Case::None, 0ms, 0ms, std::nullopt, 100ms, 0},
  };
  Runtime rt(1, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = block_on(rt, run_case(c));
    EXPECT_EQ(seen.done, c.done_after.has_value());
    if (c.done_after) {
      EXPECT_GE(seen.took, *c.done_after);
    }
    EXPECT_EQ(seen.arms, c.arms);
  }
}

// Yields once, so that the branches after it park before it wins.
awaitable<int> after_a_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 1;
}

TEST(Deadline, CancelledAndLosingWaitsLeaveTheTimerAlone) {
  Runtime rt(1, nullptr);
  block_on(rt, []() -> awaitable<void> {
    Deadline d;
    const auto start = Clock::now();
    d.set(start + 60ms);
    auto cut = co_await timeout(d.wait(), 1ms);
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(d.timer_arms(), 1u);
    co_await d.wait();  // the timer armed for the cancelled wait serves this one
    EXPECT_GE(Clock::now(), start + 60ms);
    EXPECT_EQ(d.timer_arms(), 1u);

    // A loop whose deadline moves on each round and loses each select keeps one timer.
    for (int i = 0; i < 200; ++i) {
      d.set_after(10s);
      auto r = co_await select(after_a_turn(), d.wait());
      EXPECT_EQ(r.index(), 0u);
    }
    EXPECT_EQ(d.timer_arms(), 2u);
  }());
}

TEST(Deadline, DestroyingItAbortsParkedAndLaterWaits) {
  Runtime rt(2, nullptr);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "deadline on" : "deadline off");
    auto d = std::make_unique<Deadline>();
    if (on) d->set_after(10s);
    std::atomic<bool> started{false};
    auto h = spawn(rt, [](std::atomic<bool>& started, awaitable<void> w) -> awaitable<void> {
      started = true;
      co_await std::move(w);
    }(started, d->wait()));
    while (!started) std::this_thread::yield();
    auto unstarted = d->wait();
    d.reset();
    auto r = block_on(rt, h.join());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_THROW(block_on(rt, std::move(unstarted)), boost::system::system_error);
  }
}

TEST(Never, EndsOnlyByCancellation) {
  Runtime rt(1, nullptr);
  auto r = block_on(rt, select(never(), sleep(5ms)));
  EXPECT_EQ(r.index(), 1u);
  auto cut = block_on(rt, timeout(never(), 1ms));
  EXPECT_FALSE(cut.ok());
}

// A parked wait while other threads move and clear the deadline, abort its task
// and free the Deadline, all racing the timer: the wait ends exactly once, as
// completed or as aborted, and never hangs.
TEST(DeadlineStress, SetClearCancelAndFreeRaceTheTimer) {
  Runtime rt(4, nullptr);
  for (int i = 0; i < 400; ++i) {
    auto d = std::make_unique<Deadline>();
    d->set_after(std::chrono::microseconds(i % 40));
    std::atomic<bool> started{false};
    auto h = spawn(rt, [](std::atomic<bool>& started, awaitable<void> w) -> awaitable<void> {
      started = true;
      co_await std::move(w);
    }(started, d->wait()));
    const bool abort = i % 3 == 0;
    std::thread setter([&d, i] {
      for (int k = 0; k < 16; ++k) {
        switch ((i + k) % 4) {
          case 0: d->set_after(std::chrono::microseconds(k * 5)); break;
          case 1: d->clear(); break;
          case 2: d->set_after(10s); break;
          default: d->set_after(-1us); break;
        }
      }
    });
    std::thread aborter([&h, abort, &started] {
      while (!started) std::this_thread::yield();
      if (abort) h.abort();
    });
    setter.join();
    const int end = i % 4;
    if (end == 0) d.reset();  // races the abort and the timer
    else if (end == 1) d->set_after(-1us);
    else if (end == 2) d->set_after(std::chrono::microseconds(i % 50));
    else d->clear();  // only the abort or the free below ends it
    aborter.join();
    if (end == 3 && !abort) d.reset();
    auto r = block_on(rt, timeout(h.join(), 10s));
    ASSERT_TRUE(r.ok()) << "iteration " << i << ": the wait hangs";
    if (abort || end == 0 || end == 3) {
      ASSERT_TRUE(r->ok() || r->error().is_cancelled()) << "iteration " << i;
    } else {
      ASSERT_TRUE(r->ok()) << "iteration " << i;
    }
    d.reset();
  }
}

// A loop racing its input against a deadline it moves each round, the input fed
// from another thread: every item arrives once, and the deadline wins some rounds.
TEST(DeadlineStress, LoopSelectingItsInputAgainstAMovingDeadline) {
  Runtime rt(4, nullptr);
  constexpr int kItems = 3000;
  auto [tx, rx] = mpsc::channel<int>(4);
  std::thread feeder([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      while (!tx.try_send(i).ok()) std::this_thread::yield();
      if (i % 100 == 0) std::this_thread::sleep_for(500us);  // lets the deadline win
    }
  });
  struct Counts {
    int next = 0;
    int elapsed = 0;
    bool in_order = true;
  };
  auto counts = block_on(rt, [](mpsc::Receiver<int>& rx) -> awaitable<Counts> {
    Counts c;
    Deadline d;
    for (;;) {
      d.set_after(std::chrono::microseconds(c.next % 30));
      auto r = co_await select(rx.recv(), d.wait());
      d.clear();
      if (r.index() == 1) {
        ++c.elapsed;
        continue;
      }
      auto& v = std::get<0>(r);
      if (!v) break;
      if (*v != c.next) c.in_order = false;
      ++c.next;
    }
    co_return c;
  }(rx));
  feeder.join();
  EXPECT_EQ(counts.next, kItems);
  EXPECT_TRUE(counts.in_order);
  EXPECT_GT(counts.elapsed, 0);
}

}  // namespace
}  // namespace zv::async
