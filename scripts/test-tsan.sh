#!/usr/bin/env bash
# ThreadSanitizer build of the tests labelled "tsan" (runtime, futures, toolkit, managers).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
jobs=$(zv_jobs)
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
echo "== build: thread"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=thread \
  -DZV_WERROR="${ZV_WERROR:-OFF}" >/dev/null
# Only the labelled test executables are built.
targets=$(cmake --build build/tsan --target help | awk -F: '/_tsan_tests:/{print $1}' | tr '\n' ' ')
if [ -z "$targets" ]; then echo "no tsan targets"; exit 0; fi
cmake --build build/tsan -j "$jobs" --target $targets
echo "== test: thread"
ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 300 -L tsan
