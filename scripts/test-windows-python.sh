#!/usr/bin/env bash
# The Python side in Windows' own CPython, under Wine: for each version, a fresh copy of the
# official embeddable CPython, our win_amd64 wheel (scripts/build-windows-wheels.sh) and what it
# needs installed into it by its own pip from Windows wheels, then:
# - on the suite's versions, the Python test suite run by python.exe (the versions side by side),
#   ending with how many tests ran on each interpreter and every skip with its reason; there pip
#   must also refuse the wheel built for another version;
# - on the smoke versions, scripts/windows_smoke.py: both modules load and Client receives frames
#   through read(), frames() and aframes() on the proactor loop.
#
#   scripts/test-windows-python.sh [3.X ...] [--smoke 3.Y ...] [-- PYTEST_ARGS]
#
# Default: the suite on 3.8 and 3.13 with -m "not slow or lane", the smoke check on 3.9 to 3.12.
# Downloads are cached under build/windows/cache; the interpreters run in build/windows/lane/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-env.sh

suite=()
smoke=()
target=suite
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    --smoke) target=smoke ;;
    *) if [ $target = suite ]; then suite+=("$1"); else smoke+=("$1"); fi ;;
  esac
  shift
done
[ "${1:-}" != -- ] || shift
pytest_args=("$@")
if [ ${#suite[@]} -eq 0 ] && [ ${#smoke[@]} -eq 0 ]; then
  suite=(3.8 3.13)
  smoke=(3.9 3.10 3.11 3.12)
fi
# The fast tests, and the slow ones marked lane: the 1,000-cycle test, whose teardowns are the
# ones that waited for Asio's Windows shutdown under Wine (about a minute for both cases there).
[ ${#pytest_args[@]} -gt 0 ] || pytest_args=(-m "not slow or lane")

# What the suite needs beyond the package and its [sim,demo,mcap,vmc] extras: scipy is the test
# oracle of the conversions, bvhio the BVH reader. pylsl (no liblsl in its Windows wheel) and
# viser are left out, and the tests that need them skip.
SUITE_REQUIREMENTS=(pytest pytest-timeout scipy minidump pillow "bvhio; python_version >= '3.9'" "$WIN_NUMPY")

trap stop_wine EXIT
start_wine

# wheel_for 3.X: the wheel that serves that version: its own up to 3.10, the stable-ABI one from
# 3.11 on.
wheel_for() {
  local tag
  tag=$(win_tag "$1")
  if [ "${1#3.}" -ge 11 ]; then
    ls dist/kavlith_ws_sdk-*-cp311-abi3-win_amd64.whl 2>/dev/null | tail -1
  else
    ls dist/kavlith_ws_sdk-*-cp$tag-cp$tag-win_amd64.whl 2>/dev/null | tail -1
  fi
}

# lane_python 3.X: a fresh copy of that embeddable CPython; prints its folder.
lane_python() {
  local v=$1 tag lane
  tag=$(win_tag "$v")
  lane=$WIN_ROOT/lane/cp$tag
  rm -rf "$lane" && mkdir -p "$(dirname "$lane")" && cp -r "$(embed_python "$v")" "$lane"
  # The embeddable distribution's ._pth fixes sys.path and leaves site off: add a
  # site-packages folder and switch site on, as an installed CPython has them.
  printf 'Lib\\site-packages\nimport site\n' >>"$lane/python$tag._pth"
  # From 3.12 on, platform asks WMI through _wmi, which needs propsys.VariantToString, a
  # function Wine 8 lacks (the process aborts; pip asks at every start). Without _wmi, platform
  # falls back to the registry and sys.getwindowsversion(), as before 3.12.
  rm -f "$lane/_wmi.pyd"
  echo "$lane"
}

# lane_pip 3.X LANE ARGS...: that version's own pip, run from its wheel file.
lane_pip() {
  local v=$1 lane=$2 pip_wheel
  shift 2
  win_pip_download "$WIN_CACHE/pip/$v" --only-binary=:all: --no-deps --python-version "$v" pip
  pip_wheel=$(ls "$WIN_CACHE/pip/$v"/pip-*.whl | sort -V | tail -1)
  win_run "$lane/python.exe" "$pip_wheel/pip" "$@"
}

# install 3.X LANE REQUIREMENTS...: Windows' own pip resolves (it reads the requirements'
# markers as Windows does) and downloads into the cache, then installs from there only.
install() {
  local v=$1 lane=$2
  shift 2
  lane_pip "$v" "$lane" download -q --disable-pip-version-check --only-binary=:all: \
    -d "$WIN_CACHE/wheels/$v" "$@"
  lane_pip "$v" "$lane" install -q --disable-pip-version-check --no-index \
    --no-warn-script-location --find-links "$WIN_CACHE/wheels/$v" \
    --target "$lane/Lib/site-packages" "$@"
}

# prepare 3.X WHAT EXTRAS REQUIREMENTS...: a fresh lane with that version's wheel (with EXTRAS)
# and the requirements installed; sets wheel and lane.
prepare() {
  local v=$1 what=$2 extras=$3
  shift 3
  wheel=$(wheel_for "$v")
  [ -n "$wheel" ] || { echo "no Windows wheel for $v: scripts/build-windows-wheels.sh" >&2; exit 1; }
  echo "== Windows CPython $v, $what: $(basename "$wheel")"
  lane=$(lane_python "$v")
  install "$v" "$lane" "$wheel[$extras]" "$@"
}

summary=()
failed=()
for v in ${smoke[@]+"${smoke[@]}"}; do
  prepare "$v" "smoke check" sim "$WIN_NUMPY"
  summary+=("$(win_run "$lane/python.exe" scripts/windows_smoke.py)")
done

lanes=()
for v in ${suite[@]+"${suite[@]}"}; do
  prepare "$v" "test suite" sim,demo,mcap,vmc "${SUITE_REQUIREMENTS[@]}"

  # The wheel of another version must be refused by its tags: on 3.8 the stable-ABI one (3.11
  # and later), elsewhere one built for a single older version.
  other=$(ls dist/kavlith_ws_sdk-*-win_amd64.whl | grep -v -F -- "$(basename "$wheel")" | head -1 ||
    true) # with only this version's wheel built there is nothing to refuse
  if [ -n "$other" ]; then
    if out=$(lane_pip "$v" "$lane" install --no-index --no-deps --target "$lane/refused" \
      "$other" 2>&1); then
      echo "pip of CPython $v installed $(basename "$other")" >&2
      exit 1
    fi
    grep -q "is not a supported wheel on this platform" <<<"$out" ||
      { echo "pip of CPython $v refused $(basename "$other") otherwise: $out" >&2; exit 1; }
    echo "pip of CPython $v refuses $(basename "$other"): not a supported wheel on this platform"
  fi
  lanes+=("$v")
done

# The suites run side by side (they mostly wait on sockets and timers), each with its own log
# and temporary folder. The package comes from the wheel: the source tree keeps it under src/,
# off the path. A hung test ends its run after 5 minutes (pytest-timeout) instead of holding CI.
pids=()
for v in ${lanes[@]+"${lanes[@]}"}; do
  lane=$WIN_ROOT/lane/cp$(win_tag "$v")
  echo "== Windows CPython $v: tests (log: $lane/pytest.log)"
  win_run "$lane/python.exe" -m pytest -c "$PWD/pyproject.toml" --rootdir "$PWD" \
    -p no:cacheprovider -o timeout=300 --basetemp "$lane/tmp" --junitxml "$lane/junit.xml" \
    "${pytest_args[@]}" "$PWD/tests/python" >"$lane/pytest.log" 2>&1 &
  pids+=($!)
done
for i in ${pids[@]+"${!pids[@]}"}; do
  v=${lanes[$i]}
  lane=$WIN_ROOT/lane/cp$(win_tag "$v")
  wait "${pids[$i]}" || failed+=("$v")
  echo "== Windows CPython $v: failures and summary"
  grep -a -E '^(FAILED|ERROR) |^=+ .* in [0-9.]+s' "$lane/pytest.log" || tail -20 "$lane/pytest.log"
  summary+=("$("${PYTHON:-python3}" scripts/junit_summary.py "Windows CPython $v" "$lane/junit.xml")")
done
echo "== Windows CPython lanes"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "the suite failed in Windows CPython ${failed[*]}" >&2
  exit 1
fi
