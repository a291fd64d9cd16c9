#!/usr/bin/env bash
# Prepares the zig cross builds for Linux against an old glibc (cmake/zig-linux.cmake): installs
# the pinned ziglang from PyPI into ${PYTHON:-python3}, writes the compiler wrappers for each
# TARGET into build/zig/TARGET/bin, and builds protobuf's lite runtime for it (from Debian's own
# source package of the host's protobuf, whose protoc generates the code) as a static library
# into build/zig/TARGET/sysroot. A rerun with a complete sysroot only checks the wrappers.
#
#   scripts/setup-zig.sh x86_64-linux-gnu.2.28 aarch64-linux-gnu.2.28
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
APT=($SUDO apt-get -o DPkg::Lock::Timeout=900)
source scripts/debian-source.sh
source scripts/jobs.sh

# The zig release every wheel is built with: a new one is a new compiler, so it is changed on
# purpose, with the benchmark run again.
ZIG_VERSION=0.15.2
PY=${PYTHON:-python3}
# Debian's cmake: protobuf 3.21's CMake files predate what the newest CMake still accepts.
HOST_CMAKE=/usr/bin/cmake

if ! "$PY" -c "import ziglang" 2>/dev/null ||
  [ "$("$PY" -m ziglang version 2>/dev/null)" != "$ZIG_VERSION" ]; then
  echo "== installing ziglang $ZIG_VERSION"
  "$PY" -m pip install -q --disable-pip-version-check "ziglang==$ZIG_VERSION"
fi
zig=$("$PY" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
# zig keeps its compiled C libraries (glibc stubs, libc++) in a cache of its own: one per tree.
export ZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-$PWD/build/zig/cache}

write_wrappers() {
  local target=$1 bin=build/zig/$1/bin
  mkdir -p "$bin"
  for tool in cc c++; do
    printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-%s} exec %s %s -target %s "$@"\n' \
      "$ZIG_GLOBAL_CACHE_DIR" "$zig" "$tool" "$target" >"$bin/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$zig" "$tool" >"$bin/$tool"
  done
  chmod +x "$bin"/*
}

build_protobuf_lite() {
  local target=$1 root=$PWD/build/zig/$1 version src
  version=$(dpkg-query -W -f='${Version}' libprotobuf-dev)
  src=$(debian_source "protobuf=$version" "$root/src")
  echo "== building protobuf-lite $version for $target"
  "$HOST_CMAKE" -S "$src" -B "$root/protobuf-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$root/bin/cc" -DCMAKE_CXX_COMPILER="$root/bin/c++" \
    -DCMAKE_AR="$root/bin/ar" -DCMAKE_RANLIB="$root/bin/ranlib" \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="${target%%-*}" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$root/sysroot" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    >/dev/null
  "$HOST_CMAKE" --build "$root/protobuf-build" --target libprotobuf-lite -j "$JOBS" >/dev/null
  "$HOST_CMAKE" --install "$root/protobuf-build" --component protobuf-headers >/dev/null
  "$HOST_CMAKE" --install "$root/protobuf-build" --component libprotobuf-lite >/dev/null
  rm -rf "$root/src" "$root/protobuf-build"
}

[ $# -gt 0 ] || set -- x86_64-linux-gnu.2.28
for target in "$@"; do
  write_wrappers "$target"
  [ -f "build/zig/$target/sysroot/lib/libprotobuf-lite.a" ] || build_protobuf_lite "$target"
done
