// Packetizing and depacketizing frames, beside memcpy of the same bytes.
// Sizes are decimal (1 MB = 1 000 000 bytes): a 2 MB frame is 126 packets of
// the default MTU, within the receiver's 128-packet bound. "ctxsw/op" is per
// frame (one iteration).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/context_switches.h"
#include "datatrack/depacketizer.h"
#include "datatrack/packetizer.h"

// Every allocation of the process is counted; the replacements pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// The benchmarks read this before and after their timed loop and use the difference, so setup
// allocations stay out of the result. Only the total matters and it orders no other memory, so
// relaxed increments are enough.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here. Asking for one byte keeps
  // the promise that operator new(0) returns a usable pointer.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zv::datatrack {
namespace {

constexpr int64_t kSizes[] = {1000, 16000, 1000000, 2000000};

Bytes frame_payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return Bytes::from_vector(std::move(v));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes src = frame_payload(n);
  std::vector<uint8_t> dst(n);
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  switches.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Packetize(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes payload = frame_payload(n);
  size_t packets = 0;
  Packetizer pk(*TrackHandle::try_from_u32(1), nullptr, [&](std::vector<Bytes> batch) -> Status<std::string> {
    packets += batch.size();
    benchmark::DoNotOptimize(batch.data());
    return Unit{};
  });
  const uint64_t before = g_allocations.load();
  zv::bench::ContextSwitches switches;
  for (auto _ : state) pk.process_frame({payload, std::nullopt});
  const uint64_t allocs = g_allocations.load() - before;
  switches.report(state);  // after the allocations are read: a counter allocates
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // The batch vector is one allocation per frame; every packet is one more.
  state.counters["packets/frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["allocs/packet"] =
      static_cast<double>(allocs - state.iterations()) / static_cast<double>(packets);
}

void BM_Depacketize(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes payload = frame_payload(n);
  std::vector<Bytes> wire;
  Packetizer pk(*TrackHandle::try_from_u32(1), nullptr, [&](std::vector<Bytes> batch) -> Status<std::string> {
    wire = std::move(batch);
    return Unit{};
  });
  pk.process_frame({payload, std::nullopt});
  Depacketizer d;
  size_t frames = 0;
  const uint64_t before = g_allocations.load();
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    for (const Bytes& b : wire) {
      auto p = deserialize(b);
      auto r = d.push(std::move(*p), 1);
      if (r.frame) {
        ++frames;
        benchmark::DoNotOptimize(r.frame->payload.data());
      }
    }
  }
  const uint64_t allocs = g_allocations.load() - before;
  switches.report(state);  // after the allocations are read: a counter allocates
  if (frames != static_cast<size_t>(state.iterations())) state.SkipWithError("frame lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["allocs/packet"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * wire.size());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t s : kSizes) b->Arg(s);
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_Packetize)->Apply(sizes);
BENCHMARK(BM_Depacketize)->Apply(sizes);

}  // namespace
}  // namespace zv::datatrack

BENCHMARK_MAIN();
