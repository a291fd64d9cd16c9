#!/usr/bin/env bash
# Sets up a fresh machine (scripts/setup.sh), then runs the whole test suite: the C++ tests
# under CTest and the Python tests under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVLITH_BUILD_PYTHON=OFF -DKAVLITH_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure -j2

echo "== Python tests"
# Run from the tests folder so the installed package, not the source tree, is imported.
"${PYTHON:-python3}" -m pytest -c pyproject.toml --rootdir . tests/python "$@"
