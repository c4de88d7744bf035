#!/usr/bin/env bash
# Installs the build tree into a prefix under WORK, checks the installed files, then
# builds the consumer once with find_package and once with pkg-config and runs both.
# Usage: consumer_test.sh BUILD_DIR CONSUMER_SRC WORK C_COMPILER VERSION [SANITIZERS]
set -euo pipefail
build=$1 src=$2 work=$3 cc=$4 version=$5 sanitize=${6:-}
major=${version%%.*}

rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "consumer test: $*" >&2; exit 1; }
pc=$(find "$prefix" -name zorvane_ffi.pc)
[ -n "$pc" ] || fail "no zorvane_ffi.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/zorvane_ffi.h" "$prefix/include/zorvane_ffi_abi.h" \
         "$libdir/libzorvane_ffi.so.$version" "$libdir/cmake/zorvane_ffi/zorvane_ffi-config.cmake"; do
  [ -f "$f" ] || fail "missing $f"
done
[ "$(readlink "$libdir/libzorvane_ffi.so")" = "libzorvane_ffi.so.$major" ] || fail "libzorvane_ffi.so is no link to .so.$major"
[ "$(readlink "$libdir/libzorvane_ffi.so.$major")" = "libzorvane_ffi.so.$version" ] || fail "libzorvane_ffi.so.$major is no link to .so.$version"
soname=$(readelf -d "$libdir/libzorvane_ffi.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzorvane_ffi.so.$major" ] || fail "SONAME is '$soname'"

# A sanitized library needs the sanitizer runtime in the executable.
flags=()
[ -z "$sanitize" ] || flags=("-fsanitize=$sanitize")

expect="build version: $version"
check_output() {
  echo "$2"
  grep -qx "$expect" <<<"$2" || fail "$1: expected '$expect'"
  grep -qx "contract version: 30" <<<"$2" || fail "$1: expected 'contract version: 30'"
}

echo "== find_package"
cmake -S "$src" -B "$work/with-cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
check_output find_package "$("$work/with-cmake/consumer")"

echo "== pkg-config"
export PKG_CONFIG_PATH=$(dirname "$pc")
[ "$(pkg-config --modversion zorvane_ffi)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" "${flags[@]}" "$src/consumer.c" $(pkg-config --cflags --libs zorvane_ffi) \
  -Wl,-rpath,"$(pkg-config --variable=libdir zorvane_ffi)" -o "$work/consumer-pkg-config"
check_output pkg-config "$("$work/consumer-pkg-config")"
