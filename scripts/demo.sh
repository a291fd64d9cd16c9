#!/usr/bin/env bash
# The main job without hardware: sets up the machine (scripts/setup.sh), then runs the demo: a
# capture simulator on a free loopback port, a watcher and a recorder on its stream through the
# library, a summary, and demo.png / demo.npz in the output folder (default: build/demo).
# Extra arguments go to `kavlith demo` (for example --seconds 10 --out /tmp/demo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== demo"
mkdir -p build/demo
# Run from the build folder so the installed package, not the source tree, is imported.
cd build/demo
exec "${PYTHON:-python3}" -m kavlith_ws_sdk demo --out . "$@"
