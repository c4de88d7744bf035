#!/usr/bin/env bash
# Installs the dependencies, builds the library and runs its quick self-check
# through the C interface.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target zorvane_ffi zv_selfcheck
build/release/tests/host/zv_selfcheck
