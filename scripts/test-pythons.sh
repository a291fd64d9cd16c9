#!/usr/bin/env bash
# Runs the Python test suite on each CPython from pyenv, each in its own virtual environment
# with its own incremental build of the package (build/pythons/py3X/, see pythons.sh).
#
#   scripts/test-pythons.sh                        every supported version, 3.8 to 3.13
#   scripts/test-pythons.sh 3.8 3.13 -- -m "not slow"
#
# Arguments up to "--" are versions (3.X); the rest go to pytest. A missing interpreter is a
# failure, not a skip. Prints one result line per version and exits non-zero if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

versions=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do versions+=("$1"); shift; done
[ $# -gt 0 ] && shift
[ ${#versions[@]} -gt 0 ] || versions=("${SUPPORTED_PYTHONS[@]}")

results=()
status=0
for v in "${versions[@]}"; do
  echo "== Python $v"
  start=$(date +%s)
  if ! py=$(python_env "$v"); then
    results+=("$v: could not be set up"); status=1; continue
  fi
  built=$(date +%s)
  log=$(python_env_dir "$v")/pytest.log
  set +e
  PATH="$PWD/$(dirname "$py"):$PATH" "$py" -m pytest -c pyproject.toml --rootdir . tests/python \
    "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  summary=$(grep -E '^=+ .*(passed|failed|error|no tests ran).* =+$' "$log" | tail -1 | tr -d '=' || true)
  results+=("$v ($("$py" -c 'import platform; print(platform.python_version())')):${summary:- pytest exited $rc} (setup+build $((built - start)) s)")
  [ "$rc" = 0 ] || status=1
done

echo "== results"
printf '  %s\n' "${results[@]}"
exit $status
