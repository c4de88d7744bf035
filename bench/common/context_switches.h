// Context switches per operation, the user counter every benchmark reports beside
// its times: the process's voluntary and involuntary switches (all of its
// threads, getrusage(RUSAGE_SELF)) taken right before and right after the timed
// loop, divided by the loop's operations. A process this benchmark starts
// (another interpreter) is not counted.
//
//   zv::bench::ContextSwitches switches;  // right before the loop
//   for (auto _ : state) ...
//   switches.report(state);               // right after it: per iteration
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

namespace zv::bench {

inline constexpr const char* kContextSwitchesCounter = "ctxsw/op";

// Voluntary + involuntary context switches of the calling process so far.
inline long process_context_switches() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return u.ru_nvcsw + u.ru_nivcsw;
}

class ContextSwitches {
 public:
  ContextSwitches() : start_(process_context_switches()) {}

  // The switches since construction per iteration of the loop.
  void report(benchmark::State& state) const { report(state, static_cast<double>(state.iterations())); }
  // The switches since construction per `operations` (a benchmark whose operation
  // is not one iteration says what it counts).
  void report(benchmark::State& state, double operations) const {
    const long switches = process_context_switches() - start_;
    state.counters[kContextSwitchesCounter] = operations > 0 ? static_cast<double>(switches) / operations : 0.0;
  }

 private:
  long start_;
};

}  // namespace zv::bench
