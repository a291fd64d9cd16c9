#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (libFuzzer + AddressSanitizer + UBSan) in build/fuzz and
# runs them on seed corpora:
#   intake  a received message through the frame intake (seeds: tests/fuzz/make_corpus.py)
#   wire    the hello, the server's handshake response and its frames (seeds:
#           tests/fuzz/regressions_wire/)
#
#   scripts/fuzz.sh                    # CI: intake 60 s and wire 30 s, side by side
#   scripts/fuzz.sh 300                # intake 300 s, wire 150 s
#   scripts/fuzz.sh --campaign 7200    # both targets side by side (one core each) for 2 hours,
#                                      # in rounds of --round seconds (default 600), the corpus
#                                      # merged (minimised) after every round, and the recording
#                                      # readers' fuzzer (scripts/fuzz-recordings.sh) beside
#                                      # them for the same time on a third core
#
# Each target keeps what it finds in build/fuzz/corpus/<target>, which grows across runs, so a
# later run starts where an earlier one stopped. A campaign logs one line per target and round to
# build/fuzz/campaign.log (executions, coverage, features, corpus files before and after the
# merge, peak RSS) and prints the table at the end.
#
# A crash leaves its input in build/fuzz/artifacts/ and fails the script; reproduce it with
# build/fuzz/tests/fuzz/fuzz_<target> build/fuzz/artifacts/crash-<hash>, then copy it into
# tests/fuzz/regressions/ (intake) or tests/fuzz/regressions_wire/ (wire), which every C++ test
# run replays (tests/cpp/test_fuzz_regressions.cpp).
# Expects scripts/setup.sh to have run (clang, libclang-rt-14-dev, the installed package).
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}

campaign=0
round=600
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --campaign) campaign=1; seconds=${2:?--campaign needs a number of seconds}; shift 2 ;;
    --round) round=${2:?--round needs a number of seconds}; shift 2 ;;
    *) seconds=$1; shift ;;
  esac
done

echo "== fuzz targets (build/fuzz)"
cmake --preset fuzz >/dev/null # CMakePresets.json: clang++, libFuzzer, ASan and UBSan
source scripts/jobs.sh
cmake --build build/fuzz --target fuzz_intake fuzz_wire -j "$JOBS"

# Intake seeds are regenerated each run (cheap, and they follow the current schema).
rm -rf build/fuzz-corpus
"$py" tests/fuzz/make_corpus.py build/fuzz-corpus
# An older layout kept the intake corpus directly in build/fuzz/corpus: move it into its folder.
mkdir -p build/fuzz/corpus build/fuzz/artifacts
if compgen -G "build/fuzz/corpus/*" >/dev/null && [ ! -d build/fuzz/corpus/intake ]; then
  mkdir -p build/fuzz/corpus-old && find build/fuzz/corpus -maxdepth 1 -type f \
    -exec mv {} build/fuzz/corpus-old/ \; && mv build/fuzz/corpus-old build/fuzz/corpus/intake
fi
mkdir -p build/fuzz/corpus/intake build/fuzz/corpus/wire

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/fuzz/ubsan.supp

seeds_of() {
  case $1 in
    intake) echo build/fuzz-corpus ;;
    wire) echo tests/fuzz/regressions_wire ;;
  esac
}

# run_target TARGET SECONDS LOG: one fuzzing run into the target's corpus; fails on a finding.
run_target() {
  local target=$1 secs=$2 log=$3
  if ! "build/fuzz/tests/fuzz/fuzz_$target" -max_total_time="$secs" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
    "build/fuzz/corpus/$target" "$(seeds_of "$target")" 2>"$log"; then
    tail -n 100 "$log"
    echo "fuzz.sh: $target found a failing input (see build/fuzz/artifacts/, full log in $log)"
    return 1
  fi
}

# merge TARGET: minimises the target's corpus (keeps the inputs that cover all it has seen).
merge() {
  local target=$1 dir=build/fuzz/corpus/$1 fresh=build/fuzz/corpus/$1.merging
  rm -rf "$fresh" && mkdir -p "$fresh"
  "build/fuzz/tests/fuzz/fuzz_$target" -merge=1 -max_len=8192 "$fresh" "$dir" \
    >"build/fuzz/$target.merge.log" 2>&1
  rm -rf "$dir" && mv "$fresh" "$dir"
}

# final_stat LOG NAME: a value from libFuzzer's final statistics.
final_stat() { sed -n "s/^stat::$2: *\([0-9]*\).*/\1/p" "$1" | tail -1; }
# cov LOG: coverage and features of the last status line ("cov: N ft: M").
cov() { grep -a -E '#[0-9]+.*cov: ' "$1" | tail -1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1 \2/'; }

if [ "$campaign" = 0 ]; then
  # Side by side, a core each; each stops at its own time.
  pids=()
  for target in intake wire; do
    secs=$seconds
    [ "$target" = wire ] && secs=$(( (seconds + 1) / 2 ))
    echo "== $target fuzzer (${secs} s)"
    run_target "$target" "$secs" "build/fuzz/$target.log" &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  for target in intake wire; do
    echo "== $target fuzzer: final statistics"
    grep -E '^(Done|stat::)' "build/fuzz/$target.log" || true
  done
  exit "$failed"
fi

# A campaign: both targets at once, round after round, each round's corpus merged.
summary=build/fuzz/campaign.log
echo "# $(date -u +%FT%TZ) campaign of ${seconds} s in rounds of ${round} s" >"$summary"
printf '%-7s %5s %14s %8s %8s %9s %9s %8s\n' target round executions cov ft files merged \
  rss_mb | tee -a "$summary"
start=$(date +%s)
# The recording readers' fuzzer runs the whole time in one piece (its corpus needs no rounds).
PYTHON="$py" scripts/fuzz-recordings.sh "$seconds" >build/fuzz/recordings.campaign.log 2>&1 &
recordings=$!
n=0
while :; do
  left=$(( start + seconds - $(date +%s) ))
  [ "$left" -gt 0 ] || break
  n=$((n + 1))
  secs=$(( left < round ? left : round ))
  pids=()
  for target in intake wire; do
    run_target "$target" "$secs" "build/fuzz/$target.round$n.log" &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  for target in intake wire; do
    log=build/fuzz/$target.round$n.log
    before=$(find "build/fuzz/corpus/$target" -type f | wc -l)
    merge "$target"
    after=$(find "build/fuzz/corpus/$target" -type f | wc -l)
    read -r c f <<<"$(cov "$log") "
    printf '%-7s %5d %14s %8s %8s %9d %9d %8s\n' "$target" "$n" "$(final_stat "$log" number_of_executed_units)" \
      "${c:-?}" "${f:-?}" "$before" "$after" "$(final_stat "$log" peak_rss_mb)" | tee -a "$summary"
  done
  if [ "$failed" != 0 ]; then kill "$recordings" 2>/dev/null; exit 1; fi
done
status=0
wait "$recordings" || status=1
stats=build/fuzz-recordings/fuzz.log
printf '%-7s %5s %14s %8s %8s %9s %9s %8s\n' record 1 \
  "$(final_stat "$stats" number_of_executed_units)" $(cov "$stats" || echo "? ?") \
  "$(find build/fuzz-recordings/corpus -type f | wc -l)" - "$(final_stat "$stats" peak_rss_mb)" |
  tee -a "$summary"
if [ "$status" != 0 ]; then
  tail -n 20 build/fuzz/recordings.campaign.log
  exit 1
fi
echo "fuzz.sh: campaign done; table in $summary, corpora in build/fuzz/corpus/ and build/fuzz-recordings/corpus/"
