#!/usr/bin/env bash
# Runs the whole test suite: the AddressSanitizer + UndefinedBehaviorSanitizer build of
# every test, the ThreadSanitizer build of the concurrency tests, and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
jobs=$(zv_jobs)

bash scripts/setup.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== build: address,undefined"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=address,undefined \
  -DZV_WERROR="${ZV_WERROR:-OFF}" >/dev/null
cmake --build build/asan -j "$jobs"
echo "== test: address,undefined"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 300 -LE fuzz

if [ -x scripts/test-tsan.sh ]; then bash scripts/test-tsan.sh; fi
if [ -x scripts/test-fuzz.sh ]; then bash scripts/test-fuzz.sh; fi
