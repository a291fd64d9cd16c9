#!/usr/bin/env bash
# Builds the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer and, separately,
# ThreadSanitizer, and runs them. Expects scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)
source scripts/jobs.sh

run_suite() {
  local name=$1 sanitize=$2
  echo "== C++ tests under $sanitize"
  cmake --preset "$name" >/dev/null # CMakePresets.json: KAVLITH_SANITIZE=$sanitize
  cmake --build "build/$name" -j "$JOBS"
  ctest --test-dir "build/$name" --output-on-failure -j "$TEST_JOBS"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/fuzz/ubsan.supp
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/cpp/tsan.supp"
run_suite asan address,undefined
run_suite tsan thread
