// Tokens generated and verified per second on one thread, beside PyJWT doing
// the same work (the same claims, HS256, the same verification settings) in
// the same run. Each side builds its claims and keys its MAC per token. PyJWT is timed by its own interpreter; its figures are fed to
// Google Benchmark as manual times so that both appear in one report. "ctxsw/op"
// is per token for our rows; the PyJWT rows leave it out (their loop only replays
// the interpreter's figures, and its switches are another process's).
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "common/context_switches.h"
#include "token/access_token.h"

using namespace zv::token;

namespace {

AccessToken builder() {
  auto t = AccessToken::with_api_key("api-key", "api-secret");
  VideoGrants g;
  g.room_join = true;
  g.room = "room";
  g.can_publish = true;
  g.can_subscribe = true;
  t.with_grants(std::move(g)).with_identity("alice").with_name("Alice").with_metadata("meta");
  t.with_attributes({{"k", "v"}});
  return t;
}

void BM_Generate(benchmark::State& state) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto token = builder().to_jwt();
    benchmark::DoNotOptimize(token);
  }
  switches.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Generate);

void BM_Verify(benchmark::State& state) {
  const std::string token = *builder().to_jwt();
  auto verifier = TokenVerifier::with_api_key("api-key", "api-secret");
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto claims = verifier.verify(token);
    benchmark::DoNotOptimize(claims);
  }
  switches.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify);

// PyJWT's ns per operation, measured once per process.
const std::map<std::string, double>& pyjwt_figures() {
  static const std::map<std::string, double> figures = [] {
    std::map<std::string, double> m;
    std::string cmd = std::string("/usr/bin/python3 ") + ZV_PYJWT_BENCH + " 20000";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char name[32];
      double ns;
      while (std::fscanf(p, "%31s %lf", name, &ns) == 2) m[name] = ns;
      pclose(p);
    }
    return m;
  }();
  return figures;
}

void pyjwt(benchmark::State& state, const char* what) {
  auto it = pyjwt_figures().find(what);
  if (it == pyjwt_figures().end()) {
    state.SkipWithError("PyJWT figures unavailable");
    return;
  }
  for (auto _ : state) state.SetIterationTime(it->second * 1e-9);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(pyjwt, PyJwtGenerate, "generate")->UseManualTime()->Iterations(1000);
BENCHMARK_CAPTURE(pyjwt, PyJwtVerify, "verify")->UseManualTime()->Iterations(1000);
// The interpreter's CPU time per operation, to compare with the CPU column of
// the two benchmarks above on a machine shared with other work.
BENCHMARK_CAPTURE(pyjwt, PyJwtGenerateCpu, "generate_cpu")->UseManualTime()->Iterations(1000);
BENCHMARK_CAPTURE(pyjwt, PyJwtVerifyCpu, "verify_cpu")->UseManualTime()->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
