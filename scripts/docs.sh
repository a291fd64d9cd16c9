#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with every warning an error (broken
# cross-references, public names without docstrings, a header that Doxygen cannot read), and
# prints where to open it. Needs the package installed in this Python (scripts/setup.sh or
# scripts/dev-install.sh) and doxygen; installs the pinned Sphinx requirements itself.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

if ! command -v doxygen >/dev/null; then
  echo "docs: doxygen is missing: run scripts/setup.sh (or apt-get install doxygen)" >&2
  exit 1
fi
"$PY" -m pip install -q --disable-pip-version-check -r docs/requirements.txt

rm -rf build/docs/html build/docs/doctrees
KAVLITH_DOXYGEN_OUT="$PWD/build/docs/doxygen" "$PY" -m sphinx -b html -W --keep-going -n -q \
  -d build/docs/doctrees docs build/docs/html
echo "docs: open file://$PWD/build/docs/html/index.html"
