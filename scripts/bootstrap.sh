#!/usr/bin/env bash
# Installs the dependencies, builds the library and runs its quick self-check
# through the C interface.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
bash scripts/setup.sh
# The library and the example need no test framework.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF -DZV_WERROR="${ZV_WERROR:-OFF}" >/dev/null
cmake --build build/release -j "$(zv_jobs)" --target zorvane_ffi zv_selfcheck
build/release/examples/zv_selfcheck
