#!/usr/bin/env bash
# Cross-builds the win_amd64 wheels, one per CPython version, on Linux with mingw-w64:
# both native modules in one .pyd with protobuf linked in statically, the package's Python files
# and metadata as in the Linux wheels (scripts/windows_wheel.py).
#
#   scripts/build-windows-wheels.sh              every supported version (see pythons.sh)
#   scripts/build-windows-wheels.sh 3.8 3.13     those versions
#
# Wheels land in build/wheels/ as kavlith_ws_sdk-<version>-cp3X-cp3X-win_amd64.whl. The Windows
# build of the core (build/windows/build) is made or brought up to date first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-windows.sh
source scripts/windows-env.sh

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=("${SUPPORTED_PYTHONS[@]}")
echo "== Windows build of the core"
build_windows_core
for v in "${versions[@]}"; do
  echo "== Windows wheel for Python $v"
  ext=$WIN_ROOT/extension/$v
  rm -f "$ext"/*.pyd
  scripts/build-windows-extension.sh "$v" "$WIN_BUILD" "$ext"
  "${PYTHON:-python3}" scripts/windows_wheel.py --pyd "$ext/kavlith_ws_sdk_ext.cp${v/./}-win_amd64.pyd" \
    --descriptor "$WIN_BUILD/proto/bidirect_msg.desc" --python "$v" --out build/wheels
done
