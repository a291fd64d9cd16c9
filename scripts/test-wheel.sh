#!/usr/bin/env bash
# Installs a built wheel into a fresh virtual environment (no source tree on the path, outside
# the worktree), runs the smoke path (import, `kavlith demo --seconds 2`), checks that its
# native code loads nothing from outside the wheel and the manylinux policy (check_wheel.py), and
# that the module and the C library work side by side in one process (tests/python/side_by_side.py).
#
#   scripts/test-wheel.sh build/wheels/kavlith_ws_sdk-*-cp313-*.whl
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

wheel=$(readlink -f "$1")
[[ $(basename "$wheel") =~ -cp3([0-9]+)- ]] || { echo "test-wheel: not a CPython wheel: $1" >&2; exit 1; }
version=3.${BASH_REMATCH[1]}
base=$(python_for "$version")
[ -n "$base" ] || { echo "test-wheel: no Python $version for $1" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "== fresh Python $version environment for $(basename "$wheel")"
"$base" -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[demo]"
site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

cd "$tmp"
"$tmp/venv/bin/python" - "$site" <<'PY'
import sys
from pathlib import Path

import kavlith_ws_sdk
import kavlith_ws_sdk_ext

site = Path(sys.argv[1]).resolve()
for module in (kavlith_ws_sdk, kavlith_ws_sdk_ext):
    where = Path(module.__file__).resolve()
    assert where.is_relative_to(site) if hasattr(where, "is_relative_to") else str(
        where
    ).startswith(str(site)), f"{module.__name__} imported from {where}, not {site}"
    print(f"imported {module.__name__} from {where}")
PY
"$tmp/venv/bin/kavlith" demo --seconds 2 --out "$tmp/demo" | grep -av '^\[20' | tail -5
[ -s "$tmp/demo/demo.png" ] && [ -s "$tmp/demo/demo.npz" ] || { echo "test-wheel: the demo left no picture or recording" >&2; exit 1; }

cd - >/dev/null
"${PYTHON:-python3}" scripts/check_wheel.py "$wheel" "$site"

# One process, several binaries with the capture schema: the wheel's module beside the C library
# and a host's own copy of the schema, from the C++ build (scripts/test.sh makes it first).
clib=build/cpp/sdk/libkavlith_ws_sdk.so.0
third=build/cpp/tests/cpp/libthird_schema.so
if [ -e "$clib" ] && [ -e "$third" ]; then
  echo "== the wheel's module beside the C library and another copy of the schema"
  for order in "module clib third" "third clib module"; do
    # shellcheck disable=SC2086 # the order is three words on purpose
    "$tmp/venv/bin/python" tests/python/side_by_side.py --clib "$PWD/$clib" --third "$PWD/$third" \
      $order 2>/dev/null | tail -1
  done
fi
echo "== wheel: OK"
