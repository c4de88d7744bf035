// How wake-ups reach the woken task: deferred on a runtime worker (the woken task
// runs once the waker's handler has returned), posted inside a ForkWakes scope
// (it may start while the waker goes on), and still exact when raced with cancels.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/cancel.h"
#include "async/mpsc.h"
#include "async/select.h"
#include "async/task.h"

namespace zv::async {
namespace {

using namespace std::chrono_literals;

// A one-shot flag a worker may wait on, bounded so that a lost wake fails instead of hanging.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct Seen {
  bool waker_had_returned = false;
  bool ran_on_a_worker = false;
};

// The waker sends from a task of `rt`, then keeps its worker for `hold` (or until
// the woken task has started, when it waits for that) before it returns.
struct Handover {
  Runtime rt{4, nullptr};
  std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> ch = mpsc::channel<int>(4);
  std::atomic<bool> waker_returned{false};
  Flag woken_started;
  Flag woken_done;
  Seen seen;

  JoinHandle<void> start_woken() {
    return spawn(rt, [this]() -> awaitable<void> {
      auto v = co_await ch.second.recv();
      seen.waker_had_returned = waker_returned.load();
      seen.ran_on_a_worker = Runtime::current() == &rt;
      woken_started.set();
      EXPECT_EQ(v, std::optional<int>(7));
      woken_done.set();
    });
  }
};

TEST(WakeDelivery, AWakeFromAWorkerRunsTheWokenTaskAfterTheWakersHandler) {
  Handover h;
  auto woken = h.start_woken();
  std::this_thread::sleep_for(20ms);  // let it park
  auto waker = spawn(h.rt, [&h]() -> awaitable<void> {
    (void)h.ch.first.try_send(7);
    // The woken task must not have started: its wake-up waits for this handler.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.woken_started.is_set());
    h.waker_returned.store(true);
    co_return;
  });
  ASSERT_TRUE(h.woken_done.wait_for(10s));
  EXPECT_TRUE(h.seen.waker_had_returned);
  EXPECT_TRUE(h.seen.ran_on_a_worker);
  (void)test::block_on(h.rt, waker.join());
  (void)test::block_on(h.rt, woken.join());
}

// The two ways a waker lets the woken task run elsewhere while it keeps its worker:
// a wake-up inside a ForkWakes scope, and a deferred one released before the
// worker is held (as before a call out to a host).
struct LetGo {
  const char* name;
  void (*send)(mpsc::Sender<int>&);
};

class WakeLetGo : public ::testing::TestWithParam<LetGo> {};

TEST_P(WakeLetGo, TheWokenTaskStartsWhileTheWakerStillRuns) {
  Handover h;
  auto woken = h.start_woken();
  std::this_thread::sleep_for(20ms);
  auto waker = spawn(h.rt, [&h]() -> awaitable<void> {
    GetParam().send(h.ch.first);
    // Holds this worker until the woken task runs elsewhere: a deferred wake-up
    // would wait for this handler and the wait would run out.
    EXPECT_TRUE(h.woken_started.wait_for(10s));
    h.waker_returned.store(true);
    co_return;
  });
  ASSERT_TRUE(h.woken_done.wait_for(10s));
  EXPECT_FALSE(h.seen.waker_had_returned);
  EXPECT_TRUE(h.seen.ran_on_a_worker);
  (void)test::block_on(h.rt, waker.join());
  (void)test::block_on(h.rt, woken.join());
}

INSTANTIATE_TEST_SUITE_P(WakeDelivery, WakeLetGo,
                         ::testing::Values(LetGo{"ForkWakes",
                                                 [](mpsc::Sender<int>& tx) {
                                                   const ForkWakes fork;
                                                   (void)tx.try_send(7);
                                                 }},
                                           LetGo{"Released",
                                                 [](mpsc::Sender<int>& tx) {
                                                   (void)tx.try_send(7);
                                                   release_deferred_wakes();
                                                 }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WakeDelivery, AWakeFromAHostThreadReachesAWorker) {
  Handover h;
  auto woken = h.start_woken();
  std::this_thread::sleep_for(20ms);
  h.waker_returned.store(true);
  (void)h.ch.first.try_send(7);
  ASSERT_TRUE(h.woken_done.wait_for(10s));
  EXPECT_TRUE(h.seen.ran_on_a_worker);
  (void)test::block_on(h.rt, woken.join());
}

// Items handed between tasks by deferred, posted and released wake-ups (a release
// races the deferred drain of the same batch) while a host thread cancels the
// receivers: every item is taken exactly once, by a receiver that was not
// cancelled or by the drain at the end.
TEST(WakeDelivery, HandOversRacingCancelsLoseAndDuplicateNothing) {
  Runtime rt(4, nullptr);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = mpsc::channel<int>(8);
    auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
    CancellationToken stop;
    std::atomic<int> taken{0};
    auto receiver = spawn(rt, [shared_rx, stop, &taken]() -> awaitable<void> {
      for (;;) {
        auto r = co_await select(stop.cancelled(), shared_rx->recv());
        if (r.index() == 0) co_return;
        if (!std::get<1>(r)) co_return;
        taken.fetch_add(1);
      }
    });
    enum class Way { Deferred, Forked, Released };
    const Way way = static_cast<Way>(round % 3);
    auto sender = spawn(rt, [tx = tx, way]() mutable -> awaitable<void> {
      for (int i = 0; i < 4; ++i) {
        if (way == Way::Forked) {
          const ForkWakes f;
          (void)tx.try_send(i);
        } else {
          (void)tx.try_send(i);
          if (way == Way::Released) release_deferred_wakes();
        }
        co_await sleep(std::chrono::microseconds(20 * i));
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
    stop.cancel();
    (void)test::block_on(rt, sender.join());
    (void)test::block_on(rt, receiver.join());
    int drained = 0;
    while (shared_rx->try_recv().ok()) ++drained;
    ASSERT_EQ(taken.load() + drained, 4) << "round " << round;
  }
}

}  // namespace
}  // namespace zv::async
