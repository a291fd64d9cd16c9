#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on a fresh Debian 12 machine,
# then builds and installs the package into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

apt_packages=(
  build-essential cmake ninja-build pkg-config
  libwebsocketpp-dev libboost-dev libboost-system-dev
  libprotobuf-dev protobuf-compiler
  libeigen3-dev libgtest-dev libbenchmark-dev
  lldb  # opens the crash dumps in the tests
  clang libclang-rt-14-dev  # the intake fuzzer (libFuzzer and the sanitizer runtimes)
  chromium  # headless, shows the 3D view in the tests
  doxygen  # reads the C API header for the documentation (scripts/docs.sh)
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

echo "== installing Python packages"
"$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt

echo "== building and installing kavlith_ws_sdk"
PYTHON="$PY" scripts/dev-install.sh
