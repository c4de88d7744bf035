// The cost of crossing the C interface, beside a plain call and malloc/free.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "zorvane_ffi.h"

namespace {

__attribute__((noinline)) int plain_function(int x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}

void BM_PlainFunctionCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(x = plain_function(x));
}
BENCHMARK(BM_PlainFunctionCall);

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree);

void BM_BuildVersionRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer v = zorvane_ffi_fn_func_build_version(&st);
    benchmark::DoNotOptimize(v.data);
    ffi_zorvane_ffi_buffer_free(v, &st);
  }
}
BENCHMARK(BM_BuildVersionRoundTrip);

void BM_BufferAllocFree(benchmark::State& state) {
  for (auto _ : state) {
    CallStatus st{0, {0, 0, nullptr}};
    ValueBuffer v = ffi_zorvane_ffi_buffer_alloc(64, &st);
    benchmark::DoNotOptimize(v.data);
    ffi_zorvane_ffi_buffer_free(v, &st);
  }
}
BENCHMARK(BM_BufferAllocFree);

}  // namespace

BENCHMARK_MAIN();
