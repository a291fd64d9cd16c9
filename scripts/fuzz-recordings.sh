#!/usr/bin/env bash
# Fuzzes the recording readers (kavlith_ws_sdk.recording.load: .npz takes, journals of
# interrupted ones, MCAP takes complete or cut) with atheris, on the installed package:
#
#   scripts/fuzz-recordings.sh         # CI: 60 s
#   scripts/fuzz-recordings.sh 600     # ten minutes
#
# Atheris goes into its own venv, build/fuzz-recordings/venv (--system-site-packages, so it
# sees the installed package), made on the first run. The seeds are small real takes written
# by the package's own writers (tests/fuzz/make_recording_corpus.py, regenerated every run),
# plus every earlier finding (tests/fuzz/regressions_recordings/). What the fuzzer adds stays
# in build/fuzz-recordings/corpus and grows across runs.
#
# It fuzzes the installed package; PYTHONPATH=src fuzzes the tree's Python (over the installed
# extension) instead.
#
# A finding (an exception other than RecordingError, a warning, a Recording that breaks its
# invariants, unpickling, more than 10 s for one input or more than 2 GB of memory) stops the
# script and leaves its input in build/fuzz-recordings/artifacts/ (the take as load() saw it in
# build/fuzz-recordings/failing-*); reproduce it with
#   build/fuzz-recordings/venv/bin/python tests/fuzz/fuzz_recordings.py build/fuzz-recordings/artifacts/crash-...
# then fix the reader and copy the input into tests/fuzz/regressions_recordings/ with the
# expected message in tests/python/test_recording_regressions.py, which every test run replays.
# Expects scripts/setup.sh to have run (the installed package; pip reaches PyPI for atheris).
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
seconds=${1:-60}
out=build/fuzz-recordings
venv=$out/venv

# A Python that already has atheris (a developer's venv) fuzzes as it is.
fpy=$venv/bin/python
if "$py" -c "import atheris" 2>/dev/null; then
  fpy=$py
elif ! "$fpy" -c "import atheris" 2>/dev/null; then
  echo "== atheris venv ($venv)"
  rm -rf "$venv"
  "$py" -m venv --system-site-packages "$venv"
  "$fpy" -m pip install -q --disable-pip-version-check atheris
fi
"$fpy" -c "import kavlith_ws_sdk.recording" || {
  echo "fuzz-recordings.sh: the package is not installed for $py (run scripts/setup.sh)"
  exit 1
}

rm -rf "$out/seeds" "$out/work" "$out"/failing-*
"$fpy" tests/fuzz/make_recording_corpus.py "$out/seeds"
mkdir -p "$out/corpus" "$out/artifacts" "$out/work"

echo "== recording fuzzer (${seconds} s)"
log=$out/fuzz.log
# The target writes each input under $out/work; the first corpus folder receives what it finds.
if ! KAVLITH_FUZZ_WORKDIR=$out/work "$fpy" tests/fuzz/fuzz_recordings.py \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" "$out/seeds" tests/fuzz/regressions_recordings 2>"$log"; then
  tail -n 60 "$log"
  echo "fuzz-recordings.sh: found a failing input (see $out/artifacts/, full log in $log)"
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
