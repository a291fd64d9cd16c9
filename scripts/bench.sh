#!/usr/bin/env bash
# Runs the whole benchmark on this machine: builds the C++ benchmark and the loopback sender in
# build/bench (Release), refreshes the installed package, then runs bench/run.py, which prints
# the table and writes build/bench/results.json. Extra arguments go to bench/run.py
# (--quick for a short smoke run). Takes about three minutes on 2 cores.
#   scripts/bench.sh --publish   also copies the results to docs/benchmarks/results.json, from
#                                which the performance page's figures are rendered (on a quiet
#                                machine: the page says which machine and load)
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

publish=0
if [[ "${1:-}" == --publish ]]; then
  publish=1
  shift
fi
"$PY" bench/run.py --build-dir build/bench "$@"
if [[ $publish == 1 ]]; then
  cp build/bench/results.json docs/benchmarks/results.json
  echo "published: docs/benchmarks/results.json"
fi
