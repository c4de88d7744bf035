// Round trips of exported futures, driven as a host drives them (poll with a
// continuation that signals a condition variable, complete, free), beside Asio post
// round trips into a one-thread and an N-thread io_context as the references.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <algorithm>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host/task_pool.h"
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

// The like-for-like reference for futures awaiting runtime tasks: a post into an
// io_context run by one thread per processor, as the core runtime is.
void BM_AsioPostRoundTripNWorkers(benchmark::State& state) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < n; ++i) workers.emplace_back([&] { ioc.run(); });
  Signal s;
  for (auto _ : state) {
    boost::asio::post(ioc, [&] { Signal::cont(reinterpret_cast<uintptr_t>(&s), 0); });
    s.wait();
  }
  work.reset();
  for (auto& w : workers) w.join();
}
BENCHMARK(BM_AsioPostRoundTripNWorkers)->UseRealTime();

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

// The same operation as a plain function: it runs on the first poll, no coroutine.
void BM_FutureImmediateBody(benchmark::State& state) { drive_u32_futures(state, zvasync_fn_func_ready_u32_now); }
BENCHMARK(BM_FutureImmediateBody)->UseRealTime();

void BM_FutureAwaitingARuntimeTask(benchmark::State& state) {
  drive_u32_futures(state, zvasync_fn_func_runtime_echo);
}
BENCHMARK(BM_FutureAwaitingARuntimeTask)->UseRealTime();

// A host whose asynchronous method hands the completion to its own thread.
using Completer = host::TaskPool;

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
