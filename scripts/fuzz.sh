#!/usr/bin/env bash
# Builds the frame intake fuzzer with clang (libFuzzer + AddressSanitizer + UBSan) in build/fuzz
# and runs it for a bounded time on a seed corpus generated from the package's schema.
#
#   scripts/fuzz.sh            # 60 s (what CI runs)
#   scripts/fuzz.sh 3600       # an hour, for a local hunt; the corpus in build/fuzz/corpus grows
#                              # across runs, so later runs start where earlier ones stopped
#
# A crash leaves its input in build/fuzz/artifacts/ and fails the script; reproduce it with
# build/fuzz/tests/fuzz/fuzz_intake build/fuzz/artifacts/crash-<hash>, then copy it into
# tests/fuzz/regressions/, which every C++ test run replays (tests/cpp/test_fuzz_regressions.cpp).
# Expects scripts/setup.sh to have run (clang, libclang-rt-14-dev, the installed package).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
py=${PYTHON:-python3}

echo "== frame intake fuzzer (${seconds} s)"
cmake --preset fuzz >/dev/null # CMakePresets.json: clang++, libFuzzer, ASan and UBSan
cmake --build build/fuzz --target fuzz_intake -j2

# Seeds are regenerated each run (they are cheap and follow the current schema); what the
# fuzzer finds goes to build/fuzz/corpus, which is kept.
rm -rf build/fuzz-corpus
"$py" tests/fuzz/make_corpus.py build/fuzz-corpus
mkdir -p build/fuzz/corpus build/fuzz/artifacts

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# libFuzzer reports every new coverage unit; that goes to a log, and the summary to the console.
log=build/fuzz/fuzz.log
if ! build/fuzz/tests/fuzz/fuzz_intake -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
  build/fuzz/corpus build/fuzz-corpus 2>"$log"; then
  tail -n 100 "$log"
  echo "fuzz.sh: the fuzzer found a failing input (see build/fuzz/artifacts/, full log in $log)"
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
