#!/usr/bin/env bash
# The Windows build and its tests on Linux: cross-builds the core, the C API's DLL, the C++
# tests and the C example with mingw-w64 (scripts/setup-windows.sh prepares the tool chain and
# the libraries), runs the C++ tests under Wine through CTest and the Windows example against
# the simulator on 127.0.0.1; then builds the Windows wheels and runs the Python suite in
# Windows' own CPython under Wine (scripts/test-windows-python.sh). The simulator of the example
# check is the installed Python package's (scripts/setup.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-windows.sh
source scripts/windows-env.sh
PY=${PYTHON:-python3}
trap stop_wine EXIT

echo "== starting Wine (prefix $WINEPREFIX)"
start_wine

echo "== Windows build"
build_windows_core

# The examples are built as an application would be: against the installed DLL's header and
# import library only.
cmake --install "$WIN_BUILD" --prefix "$WIN_BUILD/install" >/dev/null
for example in watch batches; do
  x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 \
    "examples/c/$example.c" -I"$WIN_BUILD/install/include" -L"$WIN_BUILD/install/lib" \
    -lkavlith_ws_sdk -static -o "$WIN_BIN/$example.exe"
done

echo "== C++ tests under Wine"
# A test that fails is run again, up to twice: now and then a test program dies before its
# first line with "wine client error: recvmsg: Connection reset by peer" (Wine's server
# connection, not the test). The same tests run without a second chance on Linux, plain and
# under the sanitizers, so a flaky test is still caught there.
ctest --preset windows --repeat until-pass:3 -j "$TEST_JOBS"

echo "== Windows C examples against the simulator"
KAVLITH_WINDOWS_BIN=$WIN_BIN "$PY" -m pytest -c pyproject.toml --rootdir . -p no:cacheprovider \
  tests/watch

echo "== Windows wheels"
scripts/build-windows-wheels.sh

echo "== Python tests in Windows CPython under Wine"
scripts/test-windows-python.sh
