#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
jobs=$(zv_jobs)
seconds=${ZV_FUZZ_SECONDS:-20}
echo "== build: fuzz"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZV_TESTS=OFF -DZV_FUZZ=ON -DZV_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j "$jobs"
shopt -s nullglob
targets=(build/fuzz/fuzz/*/fuzz_*)
passed=0 failed=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=$(mktemp -d)
  seeds=()
  for d in fuzz/*/corpus/"$name"; do seeds+=("$d"); done
  # Targets that decode untrusted sizes must also stay within one allocation limit.
  extra=()
  case "$name" in
    fuzz_data_stream_incoming) extra=(-malloc_limit_mb=64) ;;
    # Each input runs a session across the runtime's threads, which free some of
    # its memory after the input returns, and touches many features: per-input
    # leak checks and entropic bookkeeping would cost most of the time. Leaks
    # still fail the run through LeakSanitizer's check at exit.
    fuzz_signal_session) extra=(-detect_leaks=0 -entropic=0) ;;
  esac
  echo "== fuzz: $name (${seconds}s)"
  if "$t" -max_total_time="$seconds" -rss_limit_mb=2048 "${extra[@]}" -print_final_stats=0 "$corpus" "${seeds[@]}" \
      >"$corpus.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); tail -n 40 "$corpus.log"
  fi
  rm -rf "$corpus" "$corpus.log"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
