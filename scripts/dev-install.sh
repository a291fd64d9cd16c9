#!/usr/bin/env bash
# Rebuilds and reinstalls the package into the current Python, incrementally (pyproject.toml keeps
# the build in build/py/<wheel tag> between runs). Serialised with a lock so that parallel
# callers never share a half-built tree.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
exec flock build/.install.lock "${PYTHON:-python3}" -m pip install -q --disable-pip-version-check \
  --no-build-isolation .
