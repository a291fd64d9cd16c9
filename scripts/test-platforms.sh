#!/usr/bin/env bash
# The whole platform matrix, beyond what CI runs (scripts/test.sh); run before a release and
# before handing a change to the build in. About an hour and a half on 2 cores, most of it
# the ARM64 lanes under qemu:
# - every distribution (scripts/build-wheels.sh --all, with dist/SHA256SUMS);
# - the sdist built from source into a fresh environment and its smoke check;
# - the fast tests on every pyenv CPython, 3.8 to 3.13, each with its own build;
# - every Linux lane from the installed wheels: Debian 11 (x86-64 and ARM64), Debian sid's 3.14
#   and 3.15, Debian 12 ARM64 (scripts/test-linux-lanes.sh);
# - the Windows lanes under Wine: the suite in 3.8 and 3.13, the smoke check in 3.9 to 3.12.
#
#   scripts/test-platforms.sh [-- PYTEST_ARGS]     default -m "not slow"
# Prints each part's result and exits non-zero if any failed; the parts after a failure still run.
set -uo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" != -- ] || shift
[ $# -gt 0 ] || set -- -m "not slow"

results=()
part() {
  local name=$1 start=$SECONDS
  shift
  echo "==== $name"
  if "$@"; then results+=("passed  $name ($((SECONDS - start)) s)")
  else results+=("FAILED  $name ($((SECONDS - start)) s)"); fi
}

sdist_smoke() {
  local tmp rc
  tmp=$(mktemp -d)
  python3 -m venv "$tmp/venv" &&
    "$tmp/venv/bin/python" -m pip install -q --disable-pip-version-check dist/kavlith_ws_sdk-*.tar.gz &&
    (cd "$tmp" && "$tmp/venv/bin/python" -c 'import kavlith_ws_sdk, kavlith_ws_sdk_ext; print("sdist: imports from", kavlith_ws_sdk.__file__)')
  rc=$?
  rm -rf "$tmp"
  return $rc
}

part "every distribution" scripts/build-wheels.sh --all
part "the sdist built from source" sdist_smoke
part "pyenv CPython 3.8, 3.9, 3.10" scripts/test-pythons.sh --parallel 3.8 3.9 3.10 -- "$@"
part "pyenv CPython 3.11, 3.12, 3.13" scripts/test-pythons.sh --parallel 3.11 3.12 3.13 -- "$@"
# The lanes side by side on a machine with 8 cores or more (the two ARM64 ones, emulated, are
# the longest), one after the other on fewer.
source scripts/jobs.sh
side_by_side=()
[ "$JOBS" -lt 8 ] || side_by_side=(--parallel)
part "Linux lanes" scripts/test-linux-lanes.sh ${side_by_side[@]+"${side_by_side[@]}"} \
  bullseye sid-3.14 sid-3.15 arm64 bullseye-arm64 -- "$@"
part "Windows lanes" scripts/test-windows-python.sh

echo "==== platform matrix"
printf '%s\n' "${results[@]}"
! printf '%s\n' "${results[@]}" | grep -q '^FAILED'
