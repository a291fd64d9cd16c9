#!/usr/bin/env bash
# Prepares the Windows cross build on a Debian 12 machine: installs the mingw-w64 tool chain
# and Wine, and cross-builds the two compiled libraries that Debian does not ship for Windows
# (protobuf from Debian's own source package, GoogleTest from /usr/src/googletest) as static
# libraries into build/windows/sysroot. A rerun with a complete sysroot does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
APT=($SUDO apt-get -o DPkg::Lock::Timeout=900)

TOOLCHAIN=$PWD/cmake/mingw-w64-x86_64.cmake
WIN=$PWD/build/windows
SYSROOT=$WIN/sysroot
# Debian's cmake: protobuf 3.21's CMake files predate what the newest CMake still accepts.
HOST_CMAKE=/usr/bin/cmake

packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev cmake googletest
          protobuf-compiler libprotobuf-dev libboost-dev libwebsocketpp-dev libeigen3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  "${APT[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

source scripts/debian-source.sh
source scripts/jobs.sh

build_protobuf() {
  # The same version as the host's protoc, which generates the code for both builds.
  local version
  version=$(dpkg-query -W -f='${Version}' libprotobuf-dev)
  ensure_source "protobuf=$version"
  mkdir -p "$WIN/src"
  (cd "$WIN/src" && rm -rf protobuf-* protobuf_* &&
    apt-get source -qq "protobuf=$version" >/dev/null)
  local src
  src=$(find "$WIN/src" -maxdepth 1 -type d -name 'protobuf-*' | head -n 1)
  echo "== cross-building libprotobuf from $(basename "$src")"
  "$HOST_CMAKE" -S "$src" -B "$WIN/protobuf-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$SYSROOT" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    >/dev/null
  # The full runtime and its headers only: no protoc, no lite runtime, no tests.
  "$HOST_CMAKE" --build "$WIN/protobuf-build" --target libprotobuf -j "$JOBS"
  "$HOST_CMAKE" --install "$WIN/protobuf-build" --component protobuf-headers >/dev/null
  "$HOST_CMAKE" --install "$WIN/protobuf-build" --component libprotobuf >/dev/null
  rm -rf "$WIN/src" "$WIN/protobuf-build"
}

build_gtest() {
  echo "== cross-building GoogleTest from /usr/src/googletest"
  "$HOST_CMAKE" -S /usr/src/googletest -B "$WIN/gtest-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_INSTALL_PREFIX="$SYSROOT" -DBUILD_GMOCK=OFF >/dev/null
  "$HOST_CMAKE" --build "$WIN/gtest-build" -j "$JOBS"
  "$HOST_CMAKE" --install "$WIN/gtest-build" >/dev/null
  rm -rf "$WIN/gtest-build"
}

# CPython's headers, to compile the extension for Windows: the upstream tarball of Debian's
# python3 source (Include/ plus PC/pyconfig.h, the Windows configuration).
fetch_cpython_headers() {
  local package
  package=python$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  ensure_source "$package"
  echo "== CPython headers from $package's source"
  rm -rf "$WIN/src-python" && mkdir -p "$WIN/src-python" "$SYSROOT/cpython"
  (cd "$WIN/src-python" && apt-get source -qq --tar-only "$package" >/dev/null)
  tar -xf "$WIN"/src-python/*.orig.tar.* -C "$SYSROOT/cpython" --strip-components=1 \
    --wildcards '*/Include/*' '*/PC/pyconfig.h'
  rm -rf "$WIN/src-python"
}

[ -f "$SYSROOT/lib/libprotobuf.a" ] || build_protobuf
[ -f "$SYSROOT/lib/libgtest.a" ] || build_gtest
[ -f "$SYSROOT/cpython/PC/pyconfig.h" ] || fetch_cpython_headers
