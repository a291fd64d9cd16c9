#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with every warning an error (broken
# cross-references, public names without docstrings, a header that Doxygen cannot read), and
# prints where to open it. Needs the package installed in this Python (scripts/setup.sh or
# scripts/dev-install.sh) and doxygen. The pinned Sphinx requirements go into a virtual
# environment of their own (build/docs/venv), so that their docutils never replaces the one
# other tools of this Python depend on; it sees this Python's packages through a .pth file.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

if ! command -v doxygen >/dev/null; then
  echo "docs: doxygen is missing: run scripts/setup.sh (or apt-get install doxygen)" >&2
  exit 1
fi
venv=build/docs/venv
if [ ! -x "$venv/bin/python" ]; then
  "$PY" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r docs/requirements.txt
# This Python's package folders, after the venv's own: the package, numpy and matplotlib.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
"$PY" -c 'import sys; print("\n".join(p for p in sys.path if p.endswith(("site-packages", "dist-packages"))))' \
  >"$site/kavlith-docs-parent.pth"
# The kavlith command installed with this Python, for the generated command-line reference.
KAVLITH_CLI=$("$PY" -c 'import os, shutil, sys; print(shutil.which("kavlith", path=os.path.dirname(sys.executable)) or shutil.which("kavlith") or "")')
export KAVLITH_CLI

rm -rf build/docs/html build/docs/doctrees
KAVLITH_DOXYGEN_OUT="$PWD/build/docs/doxygen" "$venv/bin/python" -m sphinx -b html -W --keep-going \
  -n -q -d build/docs/doctrees docs build/docs/html
echo "docs: open file://$PWD/build/docs/html/index.html"
