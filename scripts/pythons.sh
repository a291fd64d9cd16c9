# Sourced by test-pythons.sh, build-wheels.sh and test-wheel.sh: one CPython per 3.X version from
# pyenv, each with its own virtual environment and incremental build under build/pythons/py3X/.

# The versions the package supports and tests.
SUPPORTED_PYTHONS=(3.8 3.9 3.10 3.11 3.12 3.13)

# python_for 3.X: the newest installed patch release's interpreter, or nothing.
python_for() {
  local root=${PYENV_ROOT:-$HOME/.pyenv}
  local dir
  dir=$(ls -d "$root"/versions/"$1".[0-9]* 2>/dev/null | sort -V | tail -1)
  if [ -n "$dir" ] && [ -x "$dir/bin/python" ]; then echo "$dir/bin/python"; fi
}

# python_base 3.X: that version's interpreter, or an error that says how to get it.
python_base() {
  local base
  base=$(python_for "$1")
  if [ -z "$base" ]; then
    echo "no Python $1 under ${PYENV_ROOT:-$HOME/.pyenv}/versions (pyenv install $1)" >&2
    return 1
  fi
  echo "$base"
}

# python_env_dir 3.X: where that version's venv and build live.
python_env_dir() { echo "build/pythons/py${1/./}"; }

# python_env 3.X: creates (once) the venv with the development requirements and builds and
# installs the package into it (incrementally: the build tree is kept). Prints the venv's python.
python_env() {
  local base dir py
  base=$(python_base "$1") || return 1
  dir=$(python_env_dir "$1")
  py=$dir/venv/bin/python
  mkdir -p "$dir"
  # Each step checked: callers run this inside a condition, where set -e does not apply.
  if [ ! -x "$py" ]; then
    "$base" -m venv "$dir/venv" >&2 || return 1
    # The pip bundled with 3.8 predates -C (config settings for the build backend).
    "$py" -m pip install -q --disable-pip-version-check --upgrade pip >&2 || return 1
  fi
  "$py" -m pip install -q --disable-pip-version-check -r requirements-dev.txt >&2 || return 1
  flock build/.install.lock "$py" -m pip install -q --disable-pip-version-check \
    --no-build-isolation -Cbuild-dir="$dir/build" . >&2 || return 1
  echo "$py"
}

# python_build_env 3.X: a venv (once) with only what building a wheel for that version takes:
# the build backend, CMake, Ninja and numpy's headers. Prints its python.
python_build_env() {
  local base dir py
  base=$(python_base "$1") || return 1
  dir=$(python_env_dir "$1")/build-venv
  py=$dir/bin/python
  if [ ! -x "$py" ]; then
    "$base" -m venv "$dir" >&2 || return 1
    "$py" -m pip install -q --disable-pip-version-check --upgrade pip >&2 || return 1
  fi
  "$py" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.11" numpy cmake \
    ninja >&2 || return 1
  echo "$py"
}
