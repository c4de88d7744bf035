// The cost of crossing the C interface, beside a plain call and malloc/free,
// and of passing a large byte string each way, beside memcpy of its bytes.
// "ctxsw/op" is per call (one iteration).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/context_switches.h"
#include "zorvane_ffi.h"
#include "zvtest.h"

namespace {

__attribute__((noinline)) int plain_function(int x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}

void BM_PlainFunctionCall(benchmark::State& state) {
  int x = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) benchmark::DoNotOptimize(x = plain_function(x));
  switches.report(state);
}
BENCHMARK(BM_PlainFunctionCall);

void BM_MallocFree(benchmark::State& state) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  switches.report(state);
}
BENCHMARK(BM_MallocFree);

void BM_BuildVersionRoundTrip(benchmark::State& state) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer v = zorvane_ffi_fn_func_build_version(&st);
    benchmark::DoNotOptimize(v.data);
    ffi_zorvane_ffi_buffer_free(v, &st);
  }
  switches.report(state);
}
BENCHMARK(BM_BuildVersionRoundTrip);

void BM_BufferAllocFree(benchmark::State& state) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer v = ffi_zorvane_ffi_buffer_alloc(64, &st);
    benchmark::DoNotOptimize(v.data);
    ffi_zorvane_ffi_buffer_free(v, &st);
  }
  switches.report(state);
}
BENCHMARK(BM_BufferAllocFree);

constexpr size_t kMegabyte = 1'000'000;

// The reference: one copy of the bytes into a buffer that already exists.
void BM_Memcpy1MB(benchmark::State& state) {
  std::vector<uint8_t> from(kMegabyte, 7), to(kMegabyte);
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kMegabyte);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  switches.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kMegabyte);
}
BENCHMARK(BM_Memcpy1MB);

// The host's part of passing a byte string: its bytes copied into a new buffer.
void BM_BufferFromBytes1MB(benchmark::State& state) {
  std::vector<uint8_t> encoded(4 + kMegabyte, 7);
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer b = ffi_zvtest_buffer_from_bytes(HostBytes{static_cast<int32_t>(encoded.size()), encoded.data()}, &st);
    benchmark::DoNotOptimize(b.data);
    ffi_zvtest_buffer_free(b, &st);
  }
  switches.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kMegabyte);
}
BENCHMARK(BM_BufferFromBytes1MB);

// A `bytes` argument: the host copies the encoded value into a new buffer (its
// one copy, through buffer_from_bytes); the library lifts it as a slice of that
// buffer and releases it.
void BM_BytesArgument1MB(benchmark::State& state) {
  std::vector<uint8_t> encoded(4 + kMegabyte, 7);
  encoded[0] = 0x00, encoded[1] = 0x0F, encoded[2] = 0x42, encoded[3] = 0x40;  // 1 000 000, big-endian
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer arg = ffi_zvtest_buffer_from_bytes(HostBytes{static_cast<int32_t>(encoded.size()), encoded.data()}, &st);
    uint64_t n = zvtest_fn_func_bytes_length(arg, &st);
    if (n != kMegabyte || st.code != 0) state.SkipWithError("bytes_length failed");
  }
  switches.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kMegabyte);
}
BENCHMARK(BM_BytesArgument1MB);

// A `bytes` result: the library copies the Bytes it holds into the value buffer
// (its one copy); the host reads it and releases it.
void BM_BytesResult1MB(benchmark::State& state) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer out = zvtest_fn_func_held_bytes(kMegabyte, &st);
    if (out.len != 4 + kMegabyte || st.code != 0) state.SkipWithError("held_bytes failed");
    benchmark::DoNotOptimize(out.data);
    ffi_zvtest_buffer_free(out, &st);
  }
  switches.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kMegabyte);
}
BENCHMARK(BM_BytesResult1MB);

}  // namespace

BENCHMARK_MAIN();
