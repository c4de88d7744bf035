// A C host driving exported futures from several threads at once: poll, cancel,
// free, complete without poll, poll after complete, gates opened and host calls
// completed from other threads, all racing. Each case runs for a bounded time.
//
// Checked: every poll's continuation is called exactly once by the time free
// returns and never after; every HostFuture is freed exactly once; every body that
// started is dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/harness.h"
#include "host/task_pool.h"
#include "zvasync.h"

namespace {

using namespace std::chrono_literals;
using host::Status;

std::atomic<int> g_violations{0};

// One poll's continuation: counts its calls; a call after the future was freed is
// a violation.
struct PollRec {
  std::atomic<int> calls{0};
  std::atomic<int8_t> code{-1};
  const std::atomic<bool>* freed = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  static void cont(uint64_t data, int8_t code) {
    auto* r = reinterpret_cast<PollRec*>(static_cast<uintptr_t>(data));
    if (r->freed->load()) g_violations.fetch_add(1);
    std::lock_guard lock(r->mu);
    r->code = code;
    r->calls.fetch_add(1);
    r->cv.notify_all();
  }
  // The code, once called within `limit`; -1 otherwise.
  int8_t wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return calls.load() > 0; });
    return code.load();
  }
};

// A future of one result kind, as the host holds it.
struct Kind {
  void (*poll)(uint64_t, ZvFutureContinuation, uint64_t);
  void (*complete)(uint64_t, CallStatus*);
  void (*cancel)(uint64_t);
  void (*free)(uint64_t);
};
void complete_u64(uint64_t h, CallStatus* st) { (void)ffi_zvasync_future_complete_u64(h, st); }
void complete_f64(uint64_t h, CallStatus* st) { (void)ffi_zvasync_future_complete_f64(h, st); }
void complete_u32(uint64_t h, CallStatus* st) { (void)ffi_zvasync_future_complete_u32(h, st); }
void complete_buffer(uint64_t h, CallStatus* st) {
  ValueBuffer b = ffi_zvasync_future_complete_buffer(h, st);
  CallStatus ignore{0, {0, 0, nullptr}};
  ffi_zvasync_buffer_free(b, &ignore);
}
const Kind kU64{ffi_zvasync_future_poll_u64, complete_u64, ffi_zvasync_future_cancel_u64, ffi_zvasync_future_free_u64};
const Kind kF64{ffi_zvasync_future_poll_f64, complete_f64, ffi_zvasync_future_cancel_f64, ffi_zvasync_future_free_f64};
const Kind kU32{ffi_zvasync_future_poll_u32, complete_u32, ffi_zvasync_future_cancel_u32, ffi_zvasync_future_free_u32};
const Kind kBuffer{ffi_zvasync_future_poll_buffer, complete_buffer, ffi_zvasync_future_cancel_buffer,
                   ffi_zvasync_future_free_buffer};

class HostFutureUse {
 public:
  HostFutureUse(uint64_t h, const Kind& k) : h_(h), k_(k) {}
  PollRec& poll() {
    auto& r = *polls_.emplace_back(std::make_unique<PollRec>());
    r.freed = &freed_;
    k_.poll(h_, &PollRec::cont, reinterpret_cast<uintptr_t>(&r));
    return r;
  }
  // Polls until ready or until `max_polls` wakes were answered.
  bool drive(int max_polls) {
    for (int i = 0; i < max_polls; ++i) {
      int8_t c = poll().wait(2000ms);
      if (c == 0) return true;
      if (c != 1) return false;
    }
    return false;
  }
  void complete() {
    Status st;
    k_.complete(h_, &st);
  }
  void cancel() { k_.cancel(h_); }
  void free() {
    k_.free(h_);
    freed_ = true;
    for (auto& p : polls_)
      if (p->calls.load() != 1) g_violations.fetch_add(1);
  }

 private:
  uint64_t h_;
  const Kind& k_;
  std::atomic<bool> freed_{false};
  std::vector<std::unique_ptr<PollRec>> polls_;
};

using Pool = host::TaskPool;

// The host's Probe: fetch hands its completion to the completer pool (or completes
// inline); every HostFuture handle is unique and its frees are counted.
Pool* g_completers = nullptr;
std::atomic<uint64_t> g_next_host_future{2};
std::mutex g_frees_mu;
std::map<uint64_t, int> g_host_future_frees;
std::atomic<uint64_t> g_host_futures_made{0};

void host_future_free(uint64_t h) {
  std::lock_guard lock(g_frees_mu);
  g_host_future_frees[h]++;
}
void probe_free(uint64_t) {}
uint64_t probe_clone(uint64_t h) { return h; }
void probe_fetch(uint64_t, ValueBuffer key, void (*complete)(uint64_t, HostCallResult), uint64_t data,
                 HostFuture* f) {
  std::string k = host::take_string(key);
  uint64_t id = g_next_host_future.fetch_add(2);
  g_host_futures_made.fetch_add(1);
  *f = HostFuture{id, &host_future_free};
  auto done = [complete, data, k] { complete(data, HostCallResult{host::to_buffer(k), {0, {0, 0, nullptr}}}); };
  if (id % 6 == 0) {
    done();
  } else {
    g_completers->push(done);
  }
}
const ProbeVtable kProbeTable{&probe_free, &probe_clone, nullptr, nullptr, &probe_fetch, nullptr};

std::atomic<uint32_t> g_gate_ids{5'000'000};

// One host thread: futures of every kind, each ended by a random action that races
// the wake from another thread.
void host_thread(unsigned seed, std::chrono::steady_clock::time_point until, Pool& openers) {
  std::mt19937 rng(seed);
  while (std::chrono::steady_clock::now() < until) {
    int what = rng() % 4;
    int action = rng() % 6;
    std::unique_ptr<HostFutureUse> f;
    if (what == 0) {
      uint32_t id = g_gate_ids.fetch_add(1);
      f = std::make_unique<HostFutureUse>(zvasync_fn_func_gate_wait(id), kU64);
      openers.push([id] {
        Status st;
        zvasync_fn_func_gate_open(id, id, &st);
      });
    } else if (what == 1) {
      f = std::make_unique<HostFutureUse>(zvasync_fn_func_sleep_us(rng() % 50), kF64);
    } else if (what == 2) {
      f = std::make_unique<HostFutureUse>(zvasync_fn_func_probe_fetch(1, host::to_buffer(std::string_view("k"))),
                                          kBuffer);
    } else {  // a plain-function body: ready on its first poll
      f = std::make_unique<HostFutureUse>(zvasync_fn_func_ready_u32_now(1), kU32);
    }
    switch (action) {
      case 0:  // drive to the end, complete, poll after complete, free
        f->drive(1000);
        f->complete();
        f->poll();
        f->free();
        break;
      case 1:  // poll once, then cancel racing the wake, complete, free
        f->poll();
        f->cancel();
        f->complete();
        f->free();
        break;
      case 2:  // poll once, free while pending (or just woken)
        f->poll();
        f->free();
        break;
      case 3:  // complete without poll, then free
        f->complete();
        f->free();
        break;
      case 4:  // two polls without a wake in between, then drive and free
        f->poll();
        f->poll();
        f->drive(1000);
        f->complete();
        f->free();
        break;
      default:  // never polled: free at once
        f->free();
        break;
    }
  }
}

void run_hosts(std::chrono::seconds duration) {
  zvasync_fn_init_callback_vtable_probe(&kProbeTable);
  Status st;
  uint32_t started_before = zvasync_fn_func_bodies_started(&st);
  uint32_t dropped_before = zvasync_fn_func_bodies_dropped(&st);
  {
    Pool openers(2), completers(2);
    g_completers = &completers;
    auto until = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> hosts;
    for (unsigned t = 0; t < 4; ++t) hosts.emplace_back(host_thread, 1234 + t, until, std::ref(openers));
    for (auto& t : hosts) t.join();
  }  // the pools drain: every queued open and completion has run
  g_completers = nullptr;
  EXPECT_EQ(g_violations.load(), 0);
  // Freed bodies unwind on the runtime: wait, bounded, for the last of them.
  for (int i = 0; i < 5000; ++i) {
    uint32_t started = zvasync_fn_func_bodies_started(&st) - started_before;
    uint32_t dropped = zvasync_fn_func_bodies_dropped(&st) - dropped_before;
    std::unique_lock lock(g_frees_mu);
    if (started == dropped && g_host_future_frees.size() == g_host_futures_made.load()) break;
    lock.unlock();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(zvasync_fn_func_bodies_started(&st) - started_before,
            zvasync_fn_func_bodies_dropped(&st) - dropped_before);
  std::lock_guard lock(g_frees_mu);
  EXPECT_EQ(g_host_future_frees.size(), g_host_futures_made.load());
  for (auto& [h, n] : g_host_future_frees) ASSERT_EQ(n, 1) << "host future " << h;
  g_host_future_frees.clear();
  g_host_futures_made = 0;
}

// Two cases of eight seconds each, so that the ASan and TSan runs together give
// more than thirty seconds of host traffic.
TEST(HostStress, FourHostThreadsRacingWakesAndHostCalls) { run_hosts(8s); }
TEST(HostStress, FourHostThreadsAgain) { run_hosts(8s); }

}  // namespace
