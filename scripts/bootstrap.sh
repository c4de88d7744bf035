#!/usr/bin/env bash
# Installs the dependencies, builds the library and runs its quick self-check
# through the C interface.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The library and the example need no test framework.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zorvane_ffi zv_selfcheck
build/release/examples/zv_selfcheck
