#!/usr/bin/env bash
# Runs the Python test suite on each CPython from pyenv, each in its own virtual environment
# with its own incremental build of the package (build/pythons/py3X/, see pythons.sh).
#
#   scripts/test-pythons.sh                        every supported version, 3.8 to 3.13
#   scripts/test-pythons.sh 3.8 3.13 -- -m "not slow"
#   scripts/test-pythons.sh --parallel 3.8 3.13    builds one after the other, then runs the
#                                                  suites side by side (they mostly wait)
#
# Arguments up to "--" are versions (3.X); the rest go to pytest. A missing interpreter is a
# failure, not a skip. Prints one result line per version and exits non-zero if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

parallel=0
versions=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  if [ "$1" = --parallel ]; then parallel=1; else versions+=("$1"); fi
  shift
done
[ $# -gt 0 ] && shift
[ ${#versions[@]} -gt 0 ] || versions=("${SUPPORTED_PYTHONS[@]}")

declare -A py setup_s
results=()
status=0
ready=()
for v in "${versions[@]}"; do
  echo "== Python $v: environment and build"
  start=$(date +%s)
  if ! py[$v]=$(python_env "$v"); then
    results+=("$v: could not be set up"); status=1; continue
  fi
  setup_s[$v]=$(($(date +%s) - start))
  ready+=("$v")
  if [ $parallel = 0 ]; then
    PATH="$PWD/$(dirname "${py[$v]}"):$PATH" "${py[$v]}" -m pytest -c pyproject.toml --rootdir . \
      tests/python "$@" 2>&1 | tee "$(python_env_dir "$v")/pytest.log" || true
  fi
done

if [ $parallel = 1 ] && [ ${#ready[@]} -gt 0 ]; then
  pids=()
  for v in "${ready[@]}"; do
    echo "== Python $v: tests (log: $(python_env_dir "$v")/pytest.log)"
    PATH="$PWD/$(dirname "${py[$v]}"):$PATH" "${py[$v]}" -m pytest -c pyproject.toml --rootdir . \
      tests/python "$@" >"$(python_env_dir "$v")/pytest.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for v in "${ready[@]}"; do
    echo "== Python $v: failures and summary"
    grep -a -E '^(FAILED|ERROR) |^=+ .* in [0-9.]+s' "$(python_env_dir "$v")/pytest.log" || true
  done
fi

for v in "${ready[@]}"; do
  log=$(python_env_dir "$v")/pytest.log
  summary=$(grep -a -E '^=+ .*(passed|failed|error|no tests ran).* =+$' "$log" | tail -1 \
    | tr -d '=' || true)
  version=$("${py[$v]}" -c 'import platform; print(platform.python_version())')
  results+=("$version:${summary:- no pytest summary, see $log} (setup+build ${setup_s[$v]} s)")
  echo "$summary" | grep -q ' passed' && ! echo "$summary" | grep -qE 'failed|error' || status=1
done

echo "== results"
printf '  %s\n' "${results[@]}"
exit $status
