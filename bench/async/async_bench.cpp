// Round trips of exported futures, driven as a host drives them (poll with a
// continuation that signals a condition variable, complete, free), beside Asio post
// round trips into a one-thread and an N-thread io_context as the references; and
// one-way hops between two tasks of the core runtime. Every benchmark reports
// "ctxsw/op", one operation being one iteration (a round trip, a future driven to
// its end, a hop).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/block_on.h"
#include "async/mpsc.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/task.h"
#include "common/context_switches.h"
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
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    boost::asio::post(ioc, [&] { Signal::cont(reinterpret_cast<uintptr_t>(&s), 0); });
    s.wait();
  }
  switches.report(state);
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
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    boost::asio::post(ioc, [&] { Signal::cont(reinterpret_cast<uintptr_t>(&s), 0); });
    s.wait();
  }
  switches.report(state);
  work.reset();
  for (auto& w : workers) w.join();
}
BENCHMARK(BM_AsioPostRoundTripNWorkers)->UseRealTime();

// Each iteration starts one u32 future and drives it to its end.
void drive_u32_futures(benchmark::State& state, uint64_t (*start)(uint32_t)) {
  Signal s;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    uint64_t h = start(1);
    drive(h, ffi_zvasync_future_poll_u32, s);
    CallStatus st{0, {0, 0, nullptr}};
    benchmark::DoNotOptimize(ffi_zvasync_future_complete_u32(h, &st));
    ffi_zvasync_future_free_u32(h);
  }
  switches.report(state);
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
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    uint64_t h = zvasync_fn_func_probe_fetch(1, ValueBuffer{0, 0, nullptr});
    drive(h, ffi_zvasync_future_poll_buffer, s);
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer out = ffi_zvasync_future_complete_buffer(h, &st);
    ffi_zvasync_buffer_free(out, &st);
    ffi_zvasync_future_free_buffer(h);
  }
  switches.report(state);
  g_completer = nullptr;
}
BENCHMARK(BM_FutureAwaitingAHostCallCompletedElsewhere)->UseRealTime();

// ---- one-way hops between two tasks of the core runtime

namespace async = zv::async;

// Hops per pass of the timed loop (even: a pass is 500 round trips). The
// benchmark thread starts each pass with one send into the first task's channel
// and waits for the task's signal at its end: two hand-overs with the benchmark
// thread per 1000 hops between the tasks.
constexpr benchmark::IterationCount kHopsPerPass = 1000;

// One iteration is one one-way hop, so the time and "ctxsw/op" are per hop.
void drive_hops(benchmark::State& state, async::mpsc::UnboundedSender<int64_t>& passes, Signal& done) {
  zv::bench::ContextSwitches switches;
  while (state.KeepRunningBatch(kHopsPerPass)) {
    if (!passes.send(static_cast<int64_t>(kHopsPerPass)).ok()) {
      state.SkipWithError("the hop task ended");
      break;
    }
    done.wait();
  }
  switches.report(state);
}

void join(async::JoinHandle<void> h) {
  (void)zv::test::block_on(async::core_runtime(), [](async::JoinHandle<void> h) -> async::awaitable<bool> {
    auto r = co_await h.join();
    co_return r.ok();
  }(std::move(h)));
}

// A token passed back and forth through two bounded channels of capacity 1 (an
// awaited send each way), both tasks parked in recv between their hops.
void BM_TaskHopPingPong(benchmark::State& state) {
  auto& rt = async::core_runtime();
  auto [passes_tx, passes_rx] = async::mpsc::unbounded_channel<int64_t>();
  auto [ping_tx, ping_rx] = async::mpsc::channel<int64_t>(1);
  auto [pong_tx, pong_rx] = async::mpsc::channel<int64_t>(1);
  Signal done;
  auto first = async::spawn(rt, [passes = std::move(passes_rx), tx = std::move(ping_tx), rx = std::move(pong_rx),
                                 &done]() mutable -> async::awaitable<void> {
    while (auto hops = co_await passes.recv()) {
      for (int64_t i = 0; i < *hops; i += 2) {
        if (!(co_await tx.send(i)).ok()) co_return;
        if (!co_await rx.recv()) co_return;
      }
      Signal::cont(reinterpret_cast<uintptr_t>(&done), 0);
    }
  });
  auto second = async::spawn(rt, [rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable -> async::awaitable<void> {
    while (auto token = co_await rx.recv())
      if (!(co_await tx.send(*token)).ok()) co_return;
  });
  drive_hops(state, passes_tx, done);
  { auto closing = std::move(passes_tx); }  // the first task ends, then the second
  join(std::move(first));
  join(std::move(second));
}
BENCHMARK(BM_TaskHopPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// As an actor is called: a request carrying a one-shot reply sender goes into the
// actor's unbounded input channel, where the actor's loop waits in recv; the
// reply comes back through the one-shot, where the caller waits. A request and
// its reply are two hops.
struct Request {
  async::oneshot::Sender<int64_t> reply;
  int64_t value;
};

void BM_TaskHopRequestReply(benchmark::State& state) {
  auto& rt = async::core_runtime();
  auto [passes_tx, passes_rx] = async::mpsc::unbounded_channel<int64_t>();
  auto [inbox_tx, inbox_rx] = async::mpsc::unbounded_channel<Request>();
  Signal done;
  auto caller = async::spawn(rt, [passes = std::move(passes_rx), inbox = std::move(inbox_tx),
                                  &done]() mutable -> async::awaitable<void> {
    while (auto hops = co_await passes.recv()) {
      for (int64_t i = 0; i < *hops; i += 2) {
        auto [reply_tx, reply_rx] = async::oneshot::channel<int64_t>();
        Request request{std::move(reply_tx), i};
        if (!inbox.send(std::move(request)).ok()) co_return;
        if (!(co_await reply_rx.recv()).ok()) co_return;
      }
      Signal::cont(reinterpret_cast<uintptr_t>(&done), 0);
    }
  });
  auto actor = async::spawn(rt, [inbox = std::move(inbox_rx)]() mutable -> async::awaitable<void> {
    while (auto request = co_await inbox.recv()) (void)request->reply.send(request->value);
  });
  drive_hops(state, passes_tx, done);
  { auto closing = std::move(passes_tx); }  // the caller ends, then the actor
  join(std::move(caller));
  join(std::move(actor));
}
BENCHMARK(BM_TaskHopRequestReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
