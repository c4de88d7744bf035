#!/usr/bin/env bash
# Installs the build tree into a prefix under WORK, checks the installed files, then
# builds the consumer once with find_package and once with pkg-config and runs both.
# Usage: consumer_test.sh BUILD_DIR CONSUMER_SRC WORK C_COMPILER VERSION SOURCE_DIR [SANITIZERS]
set -euo pipefail
build=$1 src=$2 work=$3 cc=$4 version=$5 source_dir=$6 sanitize=${7:-}
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
# While the major version is 0, a minor release may change the interface.
if [ "$major" = 0 ]; then soversion=$major.$minor; else soversion=$major; fi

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
[ "$(readlink "$libdir/libzorvane_ffi.so")" = "libzorvane_ffi.so.$soversion" ] || fail "libzorvane_ffi.so is no link to .so.$soversion"
[ "$(readlink "$libdir/libzorvane_ffi.so.$soversion")" = "libzorvane_ffi.so.$version" ] || fail "libzorvane_ffi.so.$soversion is no link to .so.$version"
soname=$(readelf -d "$libdir/libzorvane_ffi.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzorvane_ffi.so.$soversion" ] || fail "SONAME is '$soname'"
# Loaded once, the library stays: its runtime threads are never stopped.
readelf -d "$libdir/libzorvane_ffi.so.$version" | grep -q 'Flags:.*NODELETE' || fail "the library is not marked NODELETE"
# Nothing of the machine that built it: no path into the source or build tree. A
# sanitizer build is not shipped, and g++ 12 names the sources in its
# instrumentation by the paths it was given, unmapped.
if [ -z "$sanitize" ] && strings -a "$libdir/libzorvane_ffi.so.$version" |
    grep -F -e "$source_dir" -e "$(cd "$build" && pwd -P)"; then
  fail "the library names the build machine's paths above"
fi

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
