#!/usr/bin/env bash
# Runs benchmarks of a baseline build and of this tree alternately, in one run.
#
# The baseline is a git worktree of REF with this tree's bench/ copied over it, so
# both sides run the same benchmark sources against their own src/. Both trees
# are built Release with -DZV_BENCH=ON -DZV_TESTS=ON (ccache when installed, jobs
# from scripts/jobs.sh; JOBS overrides), then each chosen benchmark binary runs
# base, current, current, base, ... for the given rounds (the order flips every
# round, so a drift of the machine's load favours neither side). Every run writes
# Google Benchmark's JSON (<bench>.<side>.r<round>.json) and its console output
# (.txt) into the output directory; tools/bench/summarise.py then prints per
# benchmark the medians over the rounds, current/base and ctxsw/op of each.
# Development tooling: not part of the test suite.
#
# usage: tools/bench/interleave.sh [options] [-- benchmark flags...]
#   --base REF        baseline commit (default 765fd67)
#   --base-dir DIR    where the baseline worktree goes (default build/interleave/base);
#                     an existing worktree there is checked out at REF again (it is
#                     kept for later runs: `git worktree remove --force DIR` drops it)
#   --out DIR         output directory (default build/interleave/runs-<date>)
#   --rounds N        rounds (default 4)
#   --bench NAME      a benchmark binary to run (bench_async, ...); repeatable;
#                     default every bench_* executable
#   --pin CPUS        run the benchmarks under taskset -c CPUS
#   --build-pin CPUS  run the builds under taskset -c CPUS
#   --no-build        reuse the builds already there
#   --build-only      build both trees and stop
# Flags after -- go to every benchmark binary, e.g.
#   tools/bench/interleave.sh --bench bench_async --rounds 2 -- --benchmark_min_time=0.1
# Exits non-zero when a configure or build fails or a benchmark binary fails.
set -euo pipefail

root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
cd "$root"
# shellcheck source=../../scripts/jobs.sh
. scripts/jobs.sh

base_ref=765fd67
base_dir=build/interleave/base
out_dir=build/interleave/runs-$(date +%Y%m%d-%H%M%S)
rounds=4
benches=()
pin=""
build_pin=""
build=1
run=1
bench_flags=()

die() { echo "interleave: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  case "$1" in
    --base) base_ref=${2:?}; shift 2 ;;
    --base-dir) base_dir=${2:?}; shift 2 ;;
    --out) out_dir=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --bench) benches+=("${2:?}"); shift 2 ;;
    --pin) pin=${2:?}; shift 2 ;;
    --build-pin) build_pin=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    --build-only) run=0; shift ;;
    --) shift; bench_flags=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "--rounds wants a positive number"

base_src=$(realpath -m "$base_dir")
base_build=$base_src/build/interleave-release
current_build=$root/build/interleave/current-release

pinned() {  # pinned CPUS cmd...: cmd under taskset when CPUS is set
  local cpus=$1; shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

prepare_base() {
  local commit
  commit=$(git rev-parse --verify "$base_ref^{commit}") || die "no such commit: $base_ref"
  if [ -e "$base_src/.git" ]; then
    git -C "$base_src" checkout --quiet --force --detach "$commit"
    git -C "$base_src" clean --quiet -fdx -e build/
  else
    mkdir -p "$(dirname "$base_src")"
    git worktree add --quiet --force --detach "$base_src" "$commit"
  fi
  # The benchmark sources are this tree's; every other file is the baseline's.
  rm -rf "$base_src/bench"
  cp -a "$root/bench" "$base_src/bench"
  echo "interleave: base $(git -C "$base_src" log -1 --format='%h %s' HEAD) with bench/ of $(git rev-parse --short HEAD)"
}

configure_and_build() {  # source-dir build-dir
  local src=$1 dir=$2 launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCH=ON -DZV_TESTS=ON "${launcher[@]}" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; echo "interleave: configure of $src failed" >&2; return 1; }
  local targets=()
  if [ ${#benches[@]} -gt 0 ]; then
    targets=(--target "${benches[@]}")
  else  # every benchmark, and of the tests only what they link
    mapfile -t targets < <(cmake --build "$dir" --target help | sed -n 's/^\(bench_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
    [ ${#targets[@]} -gt 0 ] || { echo "interleave: no bench_* targets in $dir" >&2; return 1; }
    targets=(--target "${targets[@]}")
  fi
  echo "interleave: building $dir (-j$(zv_jobs))"
  pinned "$build_pin" cmake --build "$dir" -j "$(zv_jobs)" "${targets[@]}" || {
    echo "interleave: build of $src failed" >&2
    return 1
  }
}

find_binary() {  # build-dir name
  find "$1/bench" -type f -name "$2" -perm -u+x -print -quit 2>/dev/null
}

if [ "$build" = 1 ]; then
  prepare_base
  mkdir -p "$(dirname "$current_build")" "$(dirname "$base_build")"
  configure_and_build "$base_src" "$base_build" || exit 1
  configure_and_build "$root" "$current_build" || exit 1
fi
[ "$run" = 1 ] || exit 0

if [ ${#benches[@]} -eq 0 ]; then
  mapfile -t benches < <(find "$current_build/bench" -type f -name 'bench_*' -perm -u+x -printf '%f\n' | sort)
  [ ${#benches[@]} -gt 0 ] || die "no benchmark binaries under $current_build/bench"
fi
declare -A binary
for b in "${benches[@]}"; do
  for side in base current; do
    dir=$base_build
    [ "$side" = current ] && dir=$current_build
    path=$(find_binary "$dir" "$b")
    [ -n "$path" ] || die "$b not built in $dir"
    binary[$b.$side]=$path
  done
done

mkdir -p "$out_dir"
{
  echo "base=$(git -C "$base_src" rev-parse HEAD)"
  echo "current=$(git rev-parse HEAD)$(git diff --quiet HEAD -- . || echo ' (with uncommitted changes)')"
  echo "rounds=$rounds benches=${benches[*]} pin=${pin:-none} flags=${bench_flags[*]:-}"
  echo "started=$(date -Is) load=$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out_dir/run.txt"

status=0
for ((r = 1; r <= rounds; r++)); do
  order=(base current)
  ((r % 2 == 0)) && order=(current base)
  for b in "${benches[@]}"; do
    for side in "${order[@]}"; do
      stem=$out_dir/$b.$side.r$r
      echo "interleave: round $r/$rounds $b $side"
      if ! pinned "$pin" "${binary[$b.$side]}" --benchmark_out="$stem.json" --benchmark_out_format=json \
        "${bench_flags[@]}" >"$stem.txt" 2>&1; then
        echo "interleave: $b ($side, round $r) failed; see $stem.txt" >&2
        status=1
      fi
    done
  done
done
echo "finished=$(date -Is) load=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out_dir/run.txt"

python3 "$root/tools/bench/summarise.py" "$out_dir" || status=1
echo "interleave: runs in $out_dir"
exit $status
