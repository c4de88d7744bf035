// Exported futures through the C interface, driven as a host drives them: poll
// with a continuation that signals a condition variable, then complete and free.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/future_driver.h"
#include "host/harness.h"
#include "zvasync.h"

namespace {

using host::Enc;
using host::Status;
using namespace std::chrono_literals;

using host::FutureDriver;

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The same operation as a coroutine and as a plain function (no coroutine, no
// queued work): each runs only on the first poll.
struct ReadyExport {
  const char* name;
  uint64_t (*start)(uint32_t);
};
const ReadyExport kReadyExports[] = {{"coroutine", zvasync_fn_func_ready_u32},
                                     {"plain function", zvasync_fn_func_ready_u32_now}};

TEST(ExportedFuture, BodiesThatNeedNoRuntimeNeverBuildIt) {
  for (const auto& e : kReadyExports) {
    SCOPED_TRACE(e.name);
    FutureDriver d;
    uint64_t h = e.start(1);
    d.drive(h, ffi_zvasync_future_poll_u32);
    Status st;
    EXPECT_EQ(ffi_zvasync_future_complete_u32(h, &st), 2u);
    ffi_zvasync_future_free_u32(h);
    EXPECT_FALSE(zvasync_fn_func_runtime_built(&st));
  }
}

TEST(ExportedFuture, ReadyOnTheFirstPollAnswersFromWithinPoll) {
  for (const auto& e : kReadyExports) {
    SCOPED_TRACE(e.name);
    FutureDriver d;
    uint64_t h = e.start(41);
    ASSERT_NE(h, 0u);
    ffi_zvasync_future_poll_u32(h, &FutureDriver::cont, d.data());
    EXPECT_EQ(d.codes(), std::vector<int8_t>{0});  // called before poll returned
    Status st;
    EXPECT_EQ(ffi_zvasync_future_complete_u32(h, &st), 42u);
    EXPECT_TRUE(st.untouched());
    Status again;
    EXPECT_EQ(ffi_zvasync_future_complete_u32(h, &again), 0u);  // taken already
    EXPECT_EQ(again.code(), 3);
    FutureDriver later;
    ffi_zvasync_future_poll_u32(h, &FutureDriver::cont, later.data());  // polling after complete: ready at once
    EXPECT_EQ(later.codes(), std::vector<int8_t>{0});
    ffi_zvasync_future_free_u32(h);
  }
}

// Cancelled or freed before the first poll, a body never runs: complete reports 3.
TEST(ExportedFuture, ABodyCancelledBeforeItsFirstPollNeverRuns) {
  for (const auto& e : kReadyExports) {
    SCOPED_TRACE(e.name);
    uint64_t h = e.start(1);
    ffi_zvasync_future_cancel_u32(h);
    FutureDriver d;
    ffi_zvasync_future_poll_u32(h, &FutureDriver::cont, d.data());
    EXPECT_EQ(d.codes(), std::vector<int8_t>{0});
    Status st;
    EXPECT_EQ(ffi_zvasync_future_complete_u32(h, &st), 0u);
    EXPECT_EQ(st.code(), 3);
    ffi_zvasync_future_free_u32(h);
    ffi_zvasync_future_free_u32(e.start(2));  // never polled
  }
}

TEST(ExportedFuture, ResultKindsAndOutcomes) {
  {
    FutureDriver d;
    uint64_t h = zvasync_fn_func_ready_text(host::to_buffer(std::string_view("hi")));
    d.drive(h, ffi_zvasync_future_poll_buffer);
    Status st;
    EXPECT_EQ(host::take_string(ffi_zvasync_future_complete_buffer(h, &st)), "hi!");
    EXPECT_TRUE(st.untouched());
    ffi_zvasync_future_free_buffer(h);
  }
  {
    FutureDriver d;
    uint64_t h = zvasync_fn_func_ready_void();
    d.drive(h, ffi_zvasync_future_poll_void);
    Status st;
    ffi_zvasync_future_complete_void(h, &st);
    EXPECT_TRUE(st.untouched());
    ffi_zvasync_future_free_void(h);
  }
  struct Case {
    uint8_t how;
    int8_t value;
    int code;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{1, 0, 1}, Case{2, 0, 2}}) {
    SCOPED_TRACE(c.how);
    FutureDriver d;
    uint64_t h = zvasync_fn_func_outcome(c.how);
    d.drive(h, ffi_zvasync_future_poll_i8);
    Status st;
    EXPECT_EQ(ffi_zvasync_future_complete_i8(h, &st), c.value);
    EXPECT_EQ(st.code(), c.code);
    if (c.code == 1) {
      host::Dec e(st.error_bytes());
      EXPECT_EQ(e.i32(), 1);  // GateError::Refused
      EXPECT_EQ(e.str(), "refused by the gate");
    } else if (c.code == 2) {
      EXPECT_EQ(st.message(), "the body broke");
    }
    ffi_zvasync_future_free_i8(h);
  }
}

TEST(ExportedFuture, FailedArgumentLiftSurfacesOnTheFirstPoll) {
  FutureDriver d;
  uint64_t h = zvasync_fn_func_sum_list(host::to_buffer(Enc().i32(2).u32(1)));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(d.drive(h, ffi_zvasync_future_poll_u64), 1);
  Status st;
  EXPECT_EQ(ffi_zvasync_future_complete_u64(h, &st), 0u);
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'items':\nnot enough bytes remaining in buffer (0 < 4)");
  ffi_zvasync_future_free_u64(h);

  // The same export with a sound argument.
  FutureDriver ok;
  h = zvasync_fn_func_sum_list(host::to_buffer(Enc().i32(2).u32(1).u32(2)));
  ok.drive(h, ffi_zvasync_future_poll_u64);
  Status st2;
  EXPECT_EQ(ffi_zvasync_future_complete_u64(h, &st2), 3u);
  ffi_zvasync_future_free_u64(h);
}

TEST(ExportedFuture, WakeFromAnotherThreadOnlyNotifiesAndTheBodyResumesInPoll) {
  FutureDriver d;
  uint64_t h = zvasync_fn_func_same_thread(101);
  ffi_zvasync_future_poll_i8(h, &FutureDriver::cont, d.data());
  EXPECT_EQ(d.calls(), 0u);  // pending, continuation stored
  std::thread([] {
    Status st;
    zvasync_fn_func_gate_open(101, 7, &st);
  }).join();
  EXPECT_EQ(d.wait_call(1), 1);  // wake: poll again
  ffi_zvasync_future_poll_i8(h, &FutureDriver::cont, d.data());
  EXPECT_EQ(d.wait_call(2), 0);
  Status st;
  EXPECT_EQ(ffi_zvasync_future_complete_i8(h, &st), 1);  // resumed on the polling thread
  ffi_zvasync_future_free_i8(h);
}

TEST(ExportedFuture, SecondPollWithoutAWakeReleasesTheFirstContinuation) {
  FutureDriver first, second;
  uint64_t h = zvasync_fn_func_gate_wait(102);
  ffi_zvasync_future_poll_u64(h, &FutureDriver::cont, first.data());
  ffi_zvasync_future_poll_u64(h, &FutureDriver::cont, second.data());
  EXPECT_EQ(first.codes(), std::vector<int8_t>{0});
  EXPECT_EQ(second.calls(), 0u);
  Status st;
  zvasync_fn_func_gate_open(102, 99, &st);
  EXPECT_EQ(second.wait_call(1), 1);
  second.drive(h, ffi_zvasync_future_poll_u64);
  EXPECT_EQ(ffi_zvasync_future_complete_u64(h, &st), 99u);
  ffi_zvasync_future_free_u64(h);
}

// A wake is on its way (its work queued, the host not yet told) when the host polls
// again with a continuation of the first poll still stored. That poll runs the woken
// body, which queues more work than one poll runs: the stored continuation is
// replaced (0) and the new one is answered 1 at once, so the host polls again.
TEST(ExportedFuture, APollThatRunsOutOfItsBudgetReplacesTheStoredContinuationAndWakesTheNewOne) {
  constexpr uint32_t kYields = 5000;  // several polls' budgets
  FutureDriver first, second;
  uint64_t h = zvasync_fn_func_yield_after_gate(104, kYields);
  ffi_zvasync_future_poll_u32(h, &FutureDriver::cont, first.data());
  ASSERT_EQ(first.calls(), 0u);

  Status st;
  zvasync_fn_func_hold_wakes(true, &st);
  std::thread opener([] {
    Status s;
    zvasync_fn_func_gate_open(104, 1, &s);
  });
  ASSERT_TRUE(eventually([&] { return zvasync_fn_func_held_wakes(&st) == 1; }));
  ffi_zvasync_future_poll_u32(h, &FutureDriver::cont, second.data());
  EXPECT_EQ(first.codes(), std::vector<int8_t>{0});
  EXPECT_EQ(second.codes(), std::vector<int8_t>{1});
  zvasync_fn_func_hold_wakes(false, &st);
  opener.join();

  // The late wake is remembered; the work left runs over the next polls.
  EXPECT_GT(second.drive(h, ffi_zvasync_future_poll_u32), 1);
  EXPECT_EQ(ffi_zvasync_future_complete_u32(h, &st), kYields);
  ffi_zvasync_future_free_u32(h);
}

TEST(ExportedFuture, CancelAnswersTheStoredContinuationAndCompleteReportsCode3) {
  Status st;
  uint32_t dropped = zvasync_fn_func_bodies_dropped(&st);
  FutureDriver d;
  uint64_t h = zvasync_fn_func_gate_wait(103);
  ffi_zvasync_future_poll_u64(h, &FutureDriver::cont, d.data());
  ffi_zvasync_future_cancel_u64(h);
  EXPECT_EQ(d.codes(), std::vector<int8_t>{0});
  FutureDriver after;
  ffi_zvasync_future_poll_u64(h, &FutureDriver::cont, after.data());
  EXPECT_EQ(after.codes(), std::vector<int8_t>{0});
  EXPECT_EQ(ffi_zvasync_future_complete_u64(h, &st), 0u);
  EXPECT_EQ(st.code(), 3);
  EXPECT_EQ(st.raw.error.len, 0u);
  // complete dropped the body; it used no runtime, so it unwound at once.
  EXPECT_EQ(zvasync_fn_func_bodies_dropped(&st), dropped + 1);
  ffi_zvasync_future_free_u64(h);
}

TEST(ExportedFuture, FreeOfAPendingBodyReturnsAtOnceAndTheBodyUnwindsOnTheRuntime) {
  Status st;
  uint32_t dropped = zvasync_fn_func_bodies_dropped(&st);
  FutureDriver d;
  uint64_t h = zvasync_fn_func_sleep_us(60'000'000);  // a minute
  ffi_zvasync_future_poll_f64(h, &FutureDriver::cont, d.data());
  EXPECT_EQ(d.calls(), 0u);
  ffi_zvasync_future_free_f64(h);
  EXPECT_EQ(d.codes(), std::vector<int8_t>{0});  // free cancels first
  EXPECT_TRUE(eventually([&] { return zvasync_fn_func_bodies_dropped(&st) == dropped + 1; }));
}

TEST(ExportedFuture, TimersWorkInsideBodies) {
  FutureDriver d;
  auto start = std::chrono::steady_clock::now();
  uint64_t h = zvasync_fn_func_sleep_us(2000);
  d.drive(h, ffi_zvasync_future_poll_f64);
  // A sleep never ends early; how many polls it takes depends on the load.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));
  Status st;
  EXPECT_EQ(ffi_zvasync_future_complete_f64(h, &st), 0.5);
  ffi_zvasync_future_free_f64(h);
}

TEST(ExportedFuture, TwoFirstUsersFromTwoThreadsShareOneNamedRuntime) {
  std::vector<std::string> names(2);
  std::vector<std::thread> hosts;
  for (int i = 0; i < 2; ++i)
    hosts.emplace_back([&, i] {
      FutureDriver d;
      uint64_t h = zvasync_fn_func_on_runtime();
      d.drive(h, ffi_zvasync_future_poll_buffer);
      Status st;
      names[i] = host::take_string(ffi_zvasync_future_complete_buffer(h, &st));
      ffi_zvasync_future_free_buffer(h);
    });
  for (auto& t : hosts) t.join();
  EXPECT_EQ(names[0], "zorvane-ffi-cor");
  EXPECT_EQ(names[1], "zorvane-ffi-cor");
  Status st;
  EXPECT_TRUE(zvasync_fn_func_runtime_built(&st));
}

TEST(ExportedFuture, ManyHostThreadsDrivingManyFutures) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> hosts;
  std::atomic<int> done{0};
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t id = 1000 + t * kEach + i;
        FutureDriver d;
        uint64_t h = zvasync_fn_func_gate_wait(id);
        std::thread opener([id] {
          Status st;
          zvasync_fn_func_gate_open(id, id, &st);
        });
        d.drive(h, ffi_zvasync_future_poll_u64);
        opener.join();
        Status st;
        if (ffi_zvasync_future_complete_u64(h, &st) == id) ++done;
        ffi_zvasync_future_free_u64(h);
      }
    });
  for (auto& t : hosts) t.join();
  EXPECT_EQ(done.load(), kThreads * kEach);
}

}  // namespace
