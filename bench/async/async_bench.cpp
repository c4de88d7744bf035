// Round trips of exported futures, driven as a host drives them (poll with a
// continuation that signals a condition variable, complete, free), beside an Asio
// post round trip between two threads as the reference.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "zvasync.h"

namespace {

// The host's continuation: records the code and signals.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  int8_t code = -1;
  bool fired = false;
  static void cont(uint64_t d, int8_t c) {
    auto* s = reinterpret_cast<Signal*>(static_cast<uintptr_t>(d));
    std::lock_guard lock(s->mu);
    s->code = c;
    s->fired = true;
    s->cv.notify_one();
  }
  int8_t wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fired; });
    fired = false;
    return code;
  }
};

template <class Poll>
void drive(uint64_t h, Poll poll, Signal& s) {
  for (;;) {
    poll(h, &Signal::cont, reinterpret_cast<uintptr_t>(&s));
    if (s.wait() == 0) return;
  }
}

void BM_AsioPostRoundTrip(benchmark::State& state) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread worker([&] { ioc.run(); });
  Signal s;
  for (auto _ : state) {
    boost::asio::post(ioc, [&] { Signal::cont(reinterpret_cast<uintptr_t>(&s), 0); });
    s.wait();
  }
  work.reset();
  worker.join();
}
BENCHMARK(BM_AsioPostRoundTrip)->UseRealTime();

// Each iteration starts one u32 future and drives it to its end.
void drive_u32_futures(benchmark::State& state, uint64_t (*start)(uint32_t)) {
  Signal s;
  for (auto _ : state) {
    uint64_t h = start(1);
    drive(h, ffi_zvasync_future_poll_u32, s);
    CallStatus st{0, {0, 0, nullptr}};
    benchmark::DoNotOptimize(ffi_zvasync_future_complete_u32(h, &st));
    ffi_zvasync_future_free_u32(h);
  }
}

void BM_FutureReadyAtOnce(benchmark::State& state) { drive_u32_futures(state, zvasync_fn_func_ready_u32); }
BENCHMARK(BM_FutureReadyAtOnce)->UseRealTime();

void BM_FutureAwaitingARuntimeTask(benchmark::State& state) {
  drive_u32_futures(state, zvasync_fn_func_runtime_echo);
}
BENCHMARK(BM_FutureAwaitingARuntimeTask)->UseRealTime();

// A host whose asynchronous method hands the completion to its own thread.
class Completer {
 public:
  Completer() : t_([this] { run(); }) {}
  ~Completer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    t_.join();
  }
  void push(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread t_;
};

Completer* g_completer = nullptr;

void probe_free(uint64_t) {}
uint64_t probe_clone(uint64_t h) { return h; }
void probe_fetch(uint64_t, ValueBuffer key, void (*complete)(uint64_t, HostCallResult), uint64_t data,
                 HostFuture*) {
  CallStatus st{0, {0, 0, nullptr}};
  ffi_zvasync_buffer_free(key, &st);
  g_completer->push([complete, data] { complete(data, HostCallResult{{0, 0, nullptr}, {0, {0, 0, nullptr}}}); });
}
const ProbeVtable kProbe{&probe_free, &probe_clone, nullptr, nullptr, &probe_fetch, nullptr};

void BM_FutureAwaitingAHostCallCompletedElsewhere(benchmark::State& state) {
  Completer completer;
  g_completer = &completer;
  zvasync_fn_init_callback_vtable_probe(&kProbe);
  Signal s;
  for (auto _ : state) {
    uint64_t h = zvasync_fn_func_probe_fetch(1, ValueBuffer{0, 0, nullptr});
    drive(h, ffi_zvasync_future_poll_buffer, s);
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer out = ffi_zvasync_future_complete_buffer(h, &st);
    ffi_zvasync_buffer_free(out, &st);
    ffi_zvasync_future_free_buffer(h);
  }
  g_completer = nullptr;
}
BENCHMARK(BM_FutureAwaitingAHostCallCompletedElsewhere)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
