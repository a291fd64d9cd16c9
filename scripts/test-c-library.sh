#!/usr/bin/env bash
# Tests libkavlith_ws_sdk as its users get it: builds it (in BUILD_DIR, default build/clib; CI
# passes its C++ build), checks its exports and soname, installs it into a temporary prefix,
# builds examples/c with pkg-config and examples/cpp with find_package against that prefix only,
# and runs both against the simulator on a loopback port (tests/watch, which starts and stops it).
#
#   scripts/test-c-library.sh [BUILD_DIR]     the host's compiler
#   scripts/test-c-library.sh --zig           the portable build (preset clib-zig): glibc 2.28,
#                                             libc++ linked in; also checks that it needs
#                                             nothing newer and no system C++ runtime
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
root=$PWD
PY=${PYTHON:-python3}

fail() { echo "test-c-library: FAIL: $*" >&2; exit 1; }

if [ "${1:-}" = --zig ]; then
  scripts/setup-zig.sh x86_64-linux-gnu.2.28
  build=build/clib-zig
  cmake --preset clib-zig >/dev/null
  cmake --build --preset clib-zig -j "$JOBS"
  "$PY" scripts/check_portable.py --glibc 2.28 --exports 'kavlith_ws_sdk_*' \
    "$(readlink -f "$build/sdk/libkavlith_ws_sdk.so")" || fail "the portable build is not"
else
  build=${1:-build/clib}
  # The C library's configuration from CMakePresets.json, in BUILD_DIR (a C++ test tree keeps
  # its tests: the preset only adds the library).
  cmake --preset clib -B "$build" >/dev/null
  cmake --build "$build" --target kavlith_ws_sdk -j "$JOBS"
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir kavlith_ws_sdk)
lib=$(readlink -f "$libdir/libkavlith_ws_sdk.so")

echo "== installed headers"
# sdk/include also holds the C++ headers the extension, the tests and the benchmarks include:
# of that folder, only the C API's header is installed.
headers=$(cd "$prefix" && find include -type f | sort)
[ "$headers" = include/kavlith_ws_sdk.h ] || fail "installed headers are not the C API's alone:
$headers"

echo "== exports and soname of $(basename "$lib")"
# Exactly the functions the header declares: each follows a KAVLITH_WS_SDK_API line.
expected=$(awk 'marked { match($0, /kavlith_ws_sdk_[a-z_0-9]+\(/);
                        print substr($0, RSTART, RLENGTH - 1); marked = 0 }
               /^KAVLITH_WS_SDK_API$/ { marked = 1 }' sdk/include/kavlith_ws_sdk.h | sort)
[ "$(echo "$expected" | wc -l)" -ge 7 ] || fail "the header's functions were not found"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ "$exported" = "$expected" ] || fail "exported symbols differ from the C API:
$exported"
readelf -d "$lib" | grep -q 'SONAME.*\[libkavlith_ws_sdk\.so\.0\]' || fail "soname is not libkavlith_ws_sdk.so.0"
[ -e "$libdir/libkavlith_ws_sdk.so.0" ] || fail "no libkavlith_ws_sdk.so.0 link installed"
pkg_version=$(pkg-config --modversion kavlith_ws_sdk)
py_version=$(sed -n 's/^__version__ = "\(.*\)"/\1/p' src/kavlith_ws_sdk/_version.py)
[ "$pkg_version" = "$py_version" ] || fail "C library version $pkg_version, package version $py_version"

echo "== building the examples against $prefix"
# Copies of the examples, so that nothing next to them in the source tree can be picked up.
cp -r examples "$prefix/src"
for example in watch batches; do
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$prefix/src/c/$example.c" -o "$prefix/${example}_c" \
    $(pkg-config --cflags --libs kavlith_ws_sdk) -Wl,-rpath,"$libdir"
done
cmake -S "$prefix/src/cpp" -B "$prefix/build-cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$prefix/build-cpp" >/dev/null
! grep -q "$root" "$prefix/build-cpp/compile_commands.json" \
  || fail "the C++ example was compiled with a path into the source tree"

echo "== running the examples against the simulator"
mkdir -p "$prefix/bin"
cp "$prefix/watch_c" "$prefix/batches_c" "$prefix/build-cpp/watch_cpp" \
  "$prefix/build-cpp/batches_cpp" "$prefix/bin/"
KAVLITH_WATCH_BIN=$prefix/bin "$PY" -m pytest -c pyproject.toml --rootdir . -p no:cacheprovider \
  tests/watch
echo "== C library: OK"
