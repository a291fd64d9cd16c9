#!/usr/bin/env bash
# Cross-builds the win_amd64 wheels, one per CPython version, on Linux with mingw-w64:
# both native modules in one .pyd with protobuf linked in statically, the package's Python files
# and metadata as in the Linux wheels (scripts/windows_wheel.py).
#
#   scripts/build-windows-wheels.sh              3.8, 3.9, 3.10 and abi3 (3.11 and later)
#   scripts/build-windows-wheels.sh 3.8 abi3     those
#
# Wheels land in dist/ as kavlith_ws_sdk-<version>-cp3X-cp3X-win_amd64.whl, and the stable-ABI
# one as kavlith_ws_sdk-<version>-cp311-abi3-win_amd64.whl. The Windows
# build of the core (build/windows/build) is made or brought up to date first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-windows.sh
source scripts/windows-env.sh

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.8 3.9 3.10 abi3)
echo "== Windows build of the core"
build_windows_core
for v in "${versions[@]}"; do
  echo "== Windows wheel for Python $v"
  pyd=$(scripts/build-windows-extension.sh "$v" | tail -n 1)
  "${PYTHON:-python3}" scripts/windows_wheel.py --pyd "$pyd" \
    --descriptor "$WIN_BUILD/proto/bidirect_msg.desc" --python "$v" --out dist
done
