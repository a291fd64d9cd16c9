#!/usr/bin/env bash
# Tests libkavlith_ws_sdk as its users get it: builds it (in BUILD_DIR, default build/clib; CI
# passes its C++ build), checks its exports and soname, installs it into a temporary prefix,
# builds examples/c with pkg-config and examples/cpp with find_package against that prefix only,
# and runs both against the simulator on a loopback port (started and stopped here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PY=${PYTHON:-python3}
build=${1:-build/clib}

fail() { echo "test-c-library: FAIL: $*" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLITH_BUILD_PYTHON=OFF \
    -DKAVLITH_BUILD_C_LIBRARY=ON >/dev/null
else
  cmake "$build" -DKAVLITH_BUILD_C_LIBRARY=ON >/dev/null
fi
cmake --build "$build" --target kavlith_ws_sdk -j2

prefix=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir kavlith_ws_sdk)
lib=$(readlink -f "$libdir/libkavlith_ws_sdk.so")

echo "== exports and soname of $(basename "$lib")"
expected="kavlith_ws_sdk_close
kavlith_ws_sdk_get_last_msg
kavlith_ws_sdk_new
kavlith_ws_sdk_open
kavlith_ws_sdk_release
kavlith_ws_sdk_set_exception_close_callback
kavlith_ws_sdk_set_pose_msg_callback"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ "$exported" = "$expected" ] || fail "exported symbols differ from the C API:
$exported"
readelf -d "$lib" | grep -q 'SONAME.*\[libkavlith_ws_sdk\.so\.0\]' || fail "soname is not libkavlith_ws_sdk.so.0"
[ -e "$libdir/libkavlith_ws_sdk.so.0" ] || fail "no libkavlith_ws_sdk.so.0 link installed"
pkg_version=$(pkg-config --modversion kavlith_ws_sdk)
py_version=$(sed -n 's/^version = "\(.*\)"/\1/p' pyproject.toml)
[ "$pkg_version" = "$py_version" ] || fail "C library version $pkg_version, package version $py_version"

echo "== building the examples against $prefix"
# Copies of the examples, so that nothing next to them in the source tree can be picked up.
cp -r examples "$prefix/src"
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$prefix/src/c/watch.c" -o "$prefix/watch_c" \
  $(pkg-config --cflags --libs kavlith_ws_sdk) -Wl,-rpath,"$libdir"
cmake -S "$prefix/src/cpp" -B "$prefix/build-cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$prefix/build-cpp" >/dev/null
! grep -q "$root" "$prefix/build-cpp/compile_commands.json" \
  || fail "the C++ example was compiled with a path into the source tree"

echo "== running the examples against the simulator"
"$PY" -m kavlith_ws_sdk sim --port 0 --rate 60 >"$prefix/sim.log" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 100); do  # up to 10 s for the simulator to listen
  port=$(sed -n 's#.*listening on ws://127\.0\.0\.1:\([0-9]*\).*#\1#p' "$prefix/sim.log")
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "simulator ended: $(cat "$prefix/sim.log")"
  sleep 0.1
done
[ -n "$port" ] || fail "simulator did not report its port"

for exe in watch_c build-cpp/watch_cpp; do
  out=$prefix/$(basename "$exe").out
  set +e
  timeout 30 "$prefix/$exe" "$port" 2 >"$out" 2>&1
  rc=$?
  set -e
  # The endpoint's own log lines share stdout with the example's lines; -a: they hold raw bytes.
  grep -a -E '^(open|frame [0-9]|frames)' "$out" | sed "s#^#  $exe: #" | tail -4
  [ "$rc" = 0 ] || fail "$exe exited with $rc against a live simulator"
  frames=$(sed -n 's/^frames: \([0-9]*\).*/\1/p' "$out")
  # 2 s at 60 frames/s: anything below a second's worth means frames went missing.
  [ -n "$frames" ] && [ "$frames" -ge 60 ] || fail "$exe received ${frames:-no} frames in 2 s"
  grep -a -q '^frame 1 t=' "$out" || fail "$exe printed no frame"
done

kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
# The simulator's port is closed now: each example exits with the code the Python module's open
# returns for the same port (2, connection failed).
py_code=$("$PY" -c '
import sys, kavlith_ws_sdk_ext as ext
h = ext.kavlith_ws_sdk_new(None, lambda u, m: None, lambda u: None, 0, 0)
print(ext.kavlith_ws_sdk_open(h, int(sys.argv[1]), "watch.py", 1))
ext.kavlith_ws_sdk_release(h)' "$port" | tail -1)
[ "$py_code" = 2 ] || fail "the Python module returned $py_code on a closed port"
for exe in watch_c build-cpp/watch_cpp; do
  set +e
  timeout 30 "$prefix/$exe" "$port" 1 >/dev/null 2>&1
  rc=$?
  set -e
  [ "$rc" = "$py_code" ] || fail "$exe exited with $rc on a closed port, the Python module's open $py_code"
done
echo "== C library: OK"
