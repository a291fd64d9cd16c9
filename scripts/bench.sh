#!/usr/bin/env bash
# Runs the whole benchmark on this machine: builds the C++ benchmark and the loopback sender in
# build/bench (Release), refreshes the installed package, then runs bench/run.py, which prints
# the table and writes build/bench/results.json. Extra arguments go to bench/run.py
# (--quick for a short smoke run). Takes about three minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"

if [[ "${KAVLITH_BENCH_SETUP:-1}" == 1 ]]; then
  # Installs missing Debian/Python packages (Google Benchmark, websockets, scipy, ...) and
  # rebuilds the package incrementally, so the figures are those of the current tree.
  scripts/setup.sh >/dev/null
fi

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

exec "$PY" bench/run.py --build-dir build/bench "$@"
