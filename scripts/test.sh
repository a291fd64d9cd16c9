#!/usr/bin/env bash
# Sets up a fresh machine (scripts/setup.sh), then runs the whole test suite: the C++ tests
# under CTest (plain, then sanitized), a bounded fuzzing run, the Windows build under Wine
# (scripts/test-windows.sh), the Python tests under pytest and the documentation build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/jobs.sh

echo "== C++ tests"
# The configurations are CMakePresets.json's; each builds in build/<preset>.
cmake --preset cpp >/dev/null
cmake --build --preset cpp -j "$JOBS"
ctest --preset cpp -j "$TEST_JOBS"

echo "== C library: installed, examples built against it and run against the simulator"
PYTHON="${PYTHON:-python3}" scripts/test-c-library.sh build/cpp

# The same C++ tests under AddressSanitizer+UBSan and under ThreadSanitizer, then bounded
# fuzzing runs, all at once: the frame intake and the wire (60 and 30 s) and the recording
# readers (60 s, plus about 10 s on the first run for atheris' venv).
# KAVLITH_SKIP_HARDENING=1 skips them.
if [ "${KAVLITH_SKIP_HARDENING:-0}" != 1 ]; then
  scripts/sanitize.sh
  mkdir -p build
  scripts/fuzz.sh "${KAVLITH_FUZZ_SECONDS:-60}" >build/fuzz.out 2>&1 &
  native=$!
  PYTHON="${PYTHON:-python3}" scripts/fuzz-recordings.sh "${KAVLITH_FUZZ_SECONDS:-60}" \
    >build/fuzz-recordings.out 2>&1 &
  recordings=$!
  fuzzed=0
  wait "$native" || fuzzed=1
  wait "$recordings" || fuzzed=1
  cat build/fuzz.out build/fuzz-recordings.out
  [ "$fuzzed" = 0 ] || { echo "test.sh: a fuzzer found a failing input (above)"; exit 1; }
fi

# The Windows build under Wine: the core, the C API's DLL, the C++ tests with the crash dump,
# the C example against the simulator, the Windows wheels and the Python suite in Windows
# CPython 3.8 and 3.13 (about 20 minutes; a fresh machine adds the protobuf cross build).
# KAVLITH_SKIP_WINDOWS=1 skips it.
windows() {
  [ "${KAVLITH_SKIP_WINDOWS:-0}" != 1 ] || return 0
  PYTHON="${PYTHON:-python3}" scripts/test-windows.sh
}

# The Python suite on this machine. The package is imported from its installed copy (the source
# tree keeps it under src/).
host_suite() {
  echo "== Python tests"
  "${PYTHON:-python3}" -m pytest -c pyproject.toml --rootdir . tests/python "$@"
}

# The documentation site with warnings as errors: a broken cross-reference, a public name without
# a docstring or a C API function missing from its page fails the run (about half a minute, plus
# the Sphinx install on a fresh machine). KAVLITH_SKIP_DOCS=1 skips it.
docs() {
  [ "${KAVLITH_SKIP_DOCS:-0}" != 1 ] || return 0
  echo "== docs"
  PYTHON="${PYTHON:-python3}" scripts/docs.sh
}

# The Windows step and this machine's suite share no files, and they mostly wait on sockets and
# timers: on a machine with 8 cores or more they run side by side (the Windows step's output
# follows the suite's), which leaves each test its core. With fewer, one after the other, as
# the timing tests' margins were measured on two cores.
if [ "$JOBS" -ge 8 ] && [ "${KAVLITH_SKIP_WINDOWS:-0}" != 1 ]; then
  mkdir -p build
  echo "== Windows under Wine, beside the Python tests (its output below them)"
  windows >build/windows.out 2>&1 &
  windows_pid=$!
  passed=0
  host_suite "$@" && docs || passed=1
  windows_ok=0
  wait "$windows_pid" || windows_ok=1
  cat build/windows.out
  [ "$windows_ok" = 0 ] || { echo "test.sh: the Windows step failed (above)"; exit 1; }
  [ "$passed" = 0 ] || { echo "test.sh: the Python tests or the docs failed (above)"; exit 1; }
else
  windows
  host_suite "$@"
  docs
fi

# The distributions as users get them: the Linux wheels cross-built with zig against glibc 2.28
# (one per CPython up to 3.10, one stable-ABI wheel for 3.11 and later; x86-64 and ARM64), the
# abi3 wheel installed and checked here, and the suite's fast tests run from the installed
# wheels in Debian 11 (glibc 2.31, CPython 3.9) and Debian sid (CPython 3.15). The other lanes
# (3.14, ARM64 under qemu, every pyenv version) run in scripts/test-platforms.sh, before a
# release. KAVLITH_SKIP_WHEELS=1 leaves this out.
if [ "${KAVLITH_SKIP_WHEELS:-0}" != 1 ]; then
  echo "== wheels"
  scripts/build-wheels.sh linux-3.9 linux-abi3 aarch64-abi3
  scripts/test-wheel.sh dist/kavlith_ws_sdk-*-cp311-abi3-*x86_64.whl
  echo "== C library, portable build"
  PYTHON="${PYTHON:-python3}" scripts/test-c-library.sh --zig
  echo "== Linux lanes: the suite from the installed wheels"
  scripts/test-linux-lanes.sh --parallel bullseye sid-3.15
fi
