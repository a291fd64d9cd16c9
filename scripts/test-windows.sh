#!/usr/bin/env bash
# The Windows build and its tests on Linux: cross-builds the core, the C API's DLL, the C++
# tests, the C example and the Python extension with mingw-w64 (scripts/setup-windows.sh
# prepares the tool chain and the libraries), runs the C++ tests under Wine through CTest, then
# runs the Windows example against the simulator on 127.0.0.1. The simulator is the installed Python package's
# (scripts/setup.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-windows.sh

PY=${PYTHON:-python3}
BUILD=$PWD/build/windows/build
BIN=$BUILD/bin
# The build's own Wine prefix, so nothing here touches a user's ~/.wine.
export WINEPREFIX=$PWD/build/windows/wine
export WINEDEBUG=-all
# No Mono or Gecko download prompts: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Wine keeps its server (and the services it starts) running after the first program; they
# belong to this prefix only, and wineserver -k ends them on every way out.
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT

echo "== starting Wine (prefix $WINEPREFIX)"
# A server that stays up between programs: otherwise it shuts down a few seconds after each one,
# and a program started during that shutdown fails to start.
wineserver -p 2>/dev/null || true  # already running for this prefix: fine
# Started once up front with its output going nowhere: Wine's background services inherit the
# first program's output and would otherwise hold CTest's pipe open after the tests end.
wine cmd /c exit >/dev/null 2>&1 </dev/null

echo "== Windows build"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DKAVLITH_BUILD_PYTHON=OFF -DKAVLITH_BUILD_TESTS=ON -DKAVLITH_BUILD_C_LIBRARY=ON \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$BIN" \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;wine" \
  >/dev/null
cmake --build "$BUILD" -j2

# The example is built as an application would be: against the installed DLL's header and
# import library only.
cmake --install "$BUILD" --prefix "$BUILD/install" >/dev/null
x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 \
  examples/c/watch.c -I"$BUILD/install/include" -L"$BUILD/install/lib" -lkavlith_ws_sdk \
  -static -o "$BIN/watch.exe"

echo "== the Python extension built for Windows (not loaded: no Windows CPython here)"
scripts/check-windows-extension.sh "$BUILD"

echo "== C++ tests under Wine"
ctest --test-dir "$BUILD" --output-on-failure -j2

echo "== Windows C example against the simulator"
KAVLITH_WINDOWS_BIN=$BIN "$PY" -m pytest -c pyproject.toml --rootdir . -p no:cacheprovider \
  tests/windows
