// Wake-ups racing with cancellation: a woken waiter completes once, a cancelled
// wait takes nothing, and what a cancelled waiter was handed goes on to the next one.
#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/broadcast.h"
#include "async/cancel.h"
#include "async/lock.h"
#include "async/mpsc.h"
#include "async/oneshot.h"
#include "async/select.h"
#include "async/task.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;

// Coroutines on a private one-thread context, each cancellable through its own
// signal (delivered inline, as a select delivers it to its losers); `settle()` runs
// everything that is ready.
class Driver {
 public:
  struct Op {
    asio::cancellation_signal signal;
    bool done = false;
    bool aborted = false;
  };

  template <class T>
  Op& start(awaitable<T> a) {
    auto& op = ops_.emplace_back(std::make_unique<Op>());
    asio::co_spawn(io_, std::move(a), Done{op.get()});
    return *op;
  }
  void settle() {
    io_.restart();
    io_.poll();
  }

 private:
  struct Done {
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return op->signal.slot(); }
    void operator()(std::exception_ptr e, auto&&...) {
      op->done = true;
      op->aborted = e != nullptr;
    }
    Op* op;
  };
  asio::io_context io_;
  std::vector<std::unique_ptr<Op>> ops_;
};

TEST(WakeThenCancel, BoundedSendPassesTheFreeSlotOn) {
  Driver d;
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).ok());
  auto& a = d.start(tx.send(1));
  auto& b = d.start(tx.send(2));
  d.settle();
  ASSERT_FALSE(a.done);
  ASSERT_FALSE(b.done);
  EXPECT_EQ(*rx.try_recv(), 0);  // wakes the first sender
  a.signal.emit(asio::cancellation_type::terminal);  // before it resumes
  d.settle();
  EXPECT_TRUE(a.aborted);
  EXPECT_TRUE(b.done);  // the room went to the next sender
  EXPECT_FALSE(b.aborted);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
}

TEST(WakeThenCancel, BroadcastReceiveTakesNothing) {
  Driver d;
  auto [tx, rx] = broadcast::channel<int>(4);
  auto& op = d.start(rx.recv());
  d.settle();
  ASSERT_TRUE(tx.send(5).ok());
  op.signal.emit(asio::cancellation_type::terminal);
  d.settle();
  EXPECT_TRUE(op.aborted);
  auto again = rx.try_recv();
  ASSERT_THAT(again, ::zv::test::IsOk());
  EXPECT_EQ(*again, 5);
}

TEST(WakeThenCancel, MutexGrantedToACancelledWaiterGoesToTheNext) {
  Driver d;
  Mutex<> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::optional<Mutex<>::Guard> second;
  auto& a = d.start([](Mutex<>& m) -> awaitable<void> { auto g = co_await m.lock(); }(m));
  auto& b = d.start([](Mutex<>& m, std::optional<Mutex<>::Guard>& out) -> awaitable<void> {
    out.emplace(co_await m.lock());
  }(m, second));
  d.settle();
  held.reset();  // grants the first waiter
  a.signal.emit(asio::cancellation_type::terminal);
  d.settle();
  EXPECT_TRUE(a.aborted);
  ASSERT_TRUE(b.done);
  EXPECT_TRUE(second.has_value());
  second.reset();
  EXPECT_TRUE(m.try_lock());
}

// A wait for the end of a channel is not woken by what is sent meanwhile, ends when
// the channel closes either way, and a cancelled one takes nothing.
TEST(ClosedWait, SendsDoNotEndItClosingDoes) {
  struct Case {
    const char* name;
    void (*close)(mpsc::UnboundedSender<int>&, mpsc::Receiver<int>&);
  };
  const Case cases[] = {
      {"last sender dropped", [](mpsc::UnboundedSender<int>& tx, mpsc::Receiver<int>&) { tx = {}; }},
      {"receiver closed", [](mpsc::UnboundedSender<int>&, mpsc::Receiver<int>& rx) { rx.close(); }},
  };
  for (const Case& c : cases) {
    Driver d;
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto& op = d.start(rx.closed());
    d.settle();
    ASSERT_TRUE(tx.send(1).ok());
    ASSERT_TRUE(tx.send(2).ok());
    d.settle();
    EXPECT_FALSE(op.done) << c.name;
    c.close(tx, rx);
    d.settle();
    EXPECT_TRUE(op.done) << c.name;
    EXPECT_FALSE(op.aborted) << c.name;
    EXPECT_EQ(*rx.try_recv(), 1) << c.name;  // queued items stay readable
    EXPECT_EQ(*rx.try_recv(), 2) << c.name;
    EXPECT_TRUE(rx.is_closed()) << c.name;
  }
}

TEST(ClosedWait, CancelledWaitLeavesTheChannelAsItWas) {
  Driver d;
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  ASSERT_TRUE(tx.send(4).ok());
  auto& op = d.start(rx.closed());
  d.settle();
  op.signal.emit(asio::cancellation_type::terminal);
  d.settle();
  EXPECT_TRUE(op.aborted);
  EXPECT_FALSE(rx.is_closed());
  EXPECT_EQ(*rx.try_recv(), 4);
  auto& again = d.start(rx.closed());  // a later wait still sees the close
  tx = {};
  d.settle();
  EXPECT_TRUE(again.done);
  EXPECT_FALSE(again.aborted);
}

// The last sender dropped on one thread while the wait is cancelled on another, or
// while the receiver is destroyed: the wait ends once, and nothing leaks or hangs.
TEST(ClosedWait, StressCloseRacesCancelAndFree) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto owned = std::make_unique<mpsc::Receiver<int>>(std::move(rx));
    std::atomic<bool> parked{false};
    auto h = spawn(rt, [](std::atomic<bool>& parked, mpsc::Receiver<int>& rx) -> awaitable<void> {
      parked = true;
      co_await rx.closed();
    }(parked, *owned));
    while (!parked) std::this_thread::yield();
    ASSERT_TRUE(tx.send(i).ok());
    std::thread closer([&tx] { tx = {}; });
    if (i % 2) h.abort();
    closer.join();
    auto r = block_on(rt, h.join());
    ASSERT_TRUE(r.ok() || r.error().is_cancelled()) << "iteration " << i;
    if (i % 3 == 0) {
      owned.reset();  // destroying the receiver after the close
    } else {
      ASSERT_EQ(*owned->try_recv(), i);
      ASSERT_EQ(owned->try_recv().error(), mpsc::TryRecvError::Disconnected);
    }
  }
  // The receiver destroyed while the wait is parked ends the wait.
  for (int i = 0; i < 500; ++i) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto owned = std::make_unique<mpsc::Receiver<int>>(std::move(rx));
    auto wait = owned->closed();  // holds the channel's state, not the receiver
    auto h = spawn(rt, std::move(wait));
    std::thread freer([&owned] { owned.reset(); });
    freer.join();
    auto r = block_on(rt, h.join());
    ASSERT_TRUE(r.ok()) << "iteration " << i;
  }
}

// A parked receive woken from one thread while a cancellation reaches it on another:
// it completes once, and either got the item or left it in the channel.
TEST(WakeRacesCancel, ReceiveCompletesOnceAndLosesNothing) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    std::atomic<bool> parked{false};
    // Captures would die with the closure; the coroutine takes what it uses as arguments.
    auto h = spawn(rt, [](std::atomic<bool>& parked, mpsc::Receiver<int>& rx) -> awaitable<std::optional<int>> {
      parked = true;
      co_return co_await rx.recv();
    }(parked, rx));
    while (!parked) std::this_thread::yield();
    std::thread waker([&tx, i] { (void)tx.send(i); });
    h.abort();
    waker.join();
    auto r = block_on(rt, h.join());
    if (r.ok()) {
      ASSERT_EQ(*r, std::optional<int>(i));
    } else {
      ASSERT_TRUE(r.error().is_cancelled());
      ASSERT_EQ(*rx.try_recv(), i);
    }
  }
}

TEST(WakeRacesCancel, LockGrantedWhileCancelledIsNeverLost) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 2000; ++i) {
    Mutex<> m;
    auto held = m.try_lock();
    std::atomic<bool> parked{false};
    auto h = spawn(rt, [](std::atomic<bool>& parked, Mutex<>& m) -> awaitable<void> {
      parked = true;
      auto g = co_await m.lock();
    }(parked, m));
    while (!parked) std::this_thread::yield();
    std::thread releaser([&held] { held.reset(); });
    h.abort();
    releaser.join();
    (void)block_on(rt, h.join());
    ASSERT_TRUE(m.try_lock()) << "iteration " << i;
  }
}

// Two receives that are ready in the same turn: one wins, the other item stays.
TEST(SelectKeepsLosers, TwoReadyReceives) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 50; ++i) {
    auto [tx1, rx1] = mpsc::unbounded_channel<int>();
    auto [tx2, rx2] = mpsc::unbounded_channel<int>();
    ASSERT_TRUE(tx1.send(1).ok());
    ASSERT_TRUE(tx2.send(2).ok());
    auto r = i % 2 ? block_on(rt, select(rx1.recv(), rx2.recv())) : block_on(rt, select_random(rx1.recv(), rx2.recv()));
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), std::optional<int>(1));
      EXPECT_EQ(*rx2.try_recv(), 2);
    } else {
      EXPECT_EQ(std::get<1>(r), std::optional<int>(2));
      EXPECT_EQ(*rx1.try_recv(), 1);
    }
  }
}

TEST(SelectKeepsLosers, TokenAndReceiveFinishingTogether) {
  Runtime rt(2, nullptr);
  for (int i = 0; i < 50; ++i) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    CancellationToken token;
    ASSERT_TRUE(tx.send(9).ok());
    token.cancel();
    auto r = block_on(rt, select_random(token.cancelled(), rx.recv()));
    if (r.index() == 0) {
      EXPECT_EQ(*rx.try_recv(), 9);
    } else {
      EXPECT_EQ(std::get<1>(r), std::optional<int>(9));
    }
  }
}

// Values arriving on two channels from other threads while a loop selects on both:
// every value comes out exactly once.
TEST(SelectKeepsLosers, StressEveryValueArrivesOnce) {
  Runtime rt(4, nullptr);
  constexpr int kPerChannel = 3000;
  auto [tx1, rx1] = mpsc::channel<int>(8);
  auto [tx2, rx2] = mpsc::channel<int>(8);
  std::thread p1([tx = tx1]() mutable {
    for (int i = 0; i < kPerChannel; ++i)
      while (!tx.try_send(i).ok()) std::this_thread::yield();
  });
  std::thread p2([tx = tx2]() mutable {
    for (int i = 0; i < kPerChannel; ++i)
      while (!tx.try_send(kPerChannel + i).ok()) std::this_thread::yield();
  });
  { auto drop1 = std::move(tx1), drop2 = std::move(tx2); }
  auto seen = block_on(rt, [](mpsc::Receiver<int>& a, mpsc::Receiver<int>& b) -> awaitable<std::vector<int>> {
    std::vector<int> seen(2 * kPerChannel, 0);
    bool a_open = true, b_open = true;
    while (a_open && b_open) {
      auto r = co_await select_random(a.recv(), b.recv());
      auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      if (!v) (r.index() == 0 ? a_open : b_open) = false;
      else ++seen[*v];
    }
    while (a_open) if (auto v = co_await a.recv()) ++seen[*v]; else a_open = false;
    while (b_open) if (auto v = co_await b.recv()) ++seen[*v]; else b_open = false;
    co_return seen;
  }(rx1, rx2));
  p1.join();
  p2.join();
  for (int i = 0; i < 2 * kPerChannel; ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
}

}  // namespace
}  // namespace zv::async
