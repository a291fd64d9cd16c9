#!/usr/bin/env bash
# The Python suite run from the installed Linux wheels on the systems they are for, each in a
# Debian userland of its own made by debootstrap under build/chroots/ (kept between runs):
#
#   bullseye   Debian 11: glibc 2.31, CPython 3.9          the linux-3.9 wheel (manylinux_2_28)
#   sid-3.14   Debian unstable, CPython 3.14                the linux-abi3 wheel
#   sid-3.15   Debian unstable, CPython 3.15                the linux-abi3 wheel
#   arm64      Debian 12 ARM64 under qemu, CPython 3.11     the aarch64-abi3 wheel
#   bullseye-arm64  Debian 11 ARM64 under qemu, CPython 3.9 the aarch64-3.9 wheel
#
#   scripts/test-linux-lanes.sh [--parallel] [LANE...] [-- PYTEST_ARGS]
#                                  default: every lane, one after the other, -m "not slow"
#
# Each lane installs its wheel from dist/ (scripts/build-wheels.sh) with its extras into a fresh
# venv inside the userland, binds the source tree in at /src for the tests only (the package
# comes from the wheel: the tree keeps it under src/, off the path) and runs pytest there with
# its own /proc and /dev (unshare: a mount and PID namespace of its own, gone with the run).
# ARM64 programs run through qemu-user, registered with binfmt_misc; where that cannot be done
# the lane fails and says why.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
APT=($SUDO apt-get -o DPkg::Lock::Timeout=900)
ROOT=$PWD/build/chroots
# What the suite needs beyond the package and its extras (as in requirements-dev.txt; pylsl,
# viser and foxglove-sdk are left out, and the tests that need them skip). Binary wheels only:
# a userland has no compiler. mcap goes in without its lz4 (optional to it; there is none for
# every new CPython yet), bvhio where its PyGLM has a wheel (its test skips otherwise).
SUITE_REQUIREMENTS=(pytest pytest-timeout scipy minidump pillow zstandard)
lanes=()
parallel=0
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  if [ "$1" = --parallel ]; then parallel=1; else lanes+=("$1"); fi
  shift
done
[ "${1:-}" != -- ] || shift
pytest_args=("$@")
[ ${#lanes[@]} -gt 0 ] || lanes=(bullseye sid-3.14 sid-3.15 arm64)
[ ${#pytest_args[@]} -gt 0 ] || pytest_args=(-m "not slow")

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    "${APT[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

# The Debian mirror the machine's own apt uses (deb822 or one-line lists).
debian_mirror() {
  { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}'; } |
    grep -v security | head -n 1
}

# binfmt_misc with qemu's ARM64 interpreter, opened at registration (flag F) so that it also
# runs inside a chroot that does not have it.
register_qemu() {
  need_packages qemu-user-static binfmt-support
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || {
      echo "arm64 lane: binfmt_misc cannot be mounted here, so ARM64 programs cannot run" >&2
      return 1
    }
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || $SUDO update-binfmts --enable qemu-aarch64
  grep -q '^flags: .*F' /proc/sys/fs/binfmt_misc/qemu-aarch64 || {
    echo "arm64 lane: qemu-aarch64 is registered without the F flag: it cannot run in a chroot" >&2
    return 1
  }
}

# userland NAME SUITE ARCH PACKAGES: debootstrap (once) into build/chroots/NAME.
userland() {
  local name=$1 suite=$2 arch=$3 packages=$4 dir=$ROOT/$1
  if [ ! -x "$dir/usr/bin/env" ] || [ ! -e "$dir/.complete" ]; then
    need_packages debootstrap
    echo "== debootstrap $suite ($arch) into $dir"
    $SUDO rm -rf "$dir" && mkdir -p "$ROOT"
    if [ "$arch" = amd64 ]; then
      $SUDO debootstrap --variant=minbase --include="$packages" "$suite" "$dir" \
        "$(debian_mirror)" >"$ROOT/$name.log" 2>&1
    else
      $SUDO debootstrap --foreign --arch="$arch" --variant=minbase --include="$packages" \
        "$suite" "$dir" "$(debian_mirror)" >"$ROOT/$name.log" 2>&1
      $SUDO chroot "$dir" /debootstrap/debootstrap --second-stage >>"$ROOT/$name.log" 2>&1
    fi
    touch "$dir/.complete"
  fi
  # Name lookups as on the host (PyPI for the lane's pip, localhost for the tests), and the
  # certificates the host trusts in place of the userland's own (pip reads the system's store).
  cp /etc/hosts /etc/resolv.conf "$dir/etc/"
  mkdir -p "$dir/etc/ssl/certs"
  cp "${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}" \
    "$dir/etc/ssl/certs/ca-certificates.crt"
}

# in_userland NAME COMMAND: runs COMMAND (a shell line) as root in the userland, with the
# source tree at /src, /dev and a /proc of its own.
in_userland() {
  local dir=$ROOT/$1
  mkdir -p "$dir/src"
  $SUDO unshare --mount --pid --fork --mount-proc="$dir/proc" /bin/sh -c '
    mount --rbind /dev "$1/dev" && mount --bind "$2" "$1/src" && exec chroot "$1" /bin/sh -c "$3"
  ' sh "$dir" "$PWD" "$2"
}

# install NAME PYTHON WHEEL: a fresh venv with WHEEL and what the suite needs.
install() {
  local name=$1 python=$2 wheel=$3 dir=$ROOT/$1 venv=/lane/$2
  echo "== $name: $python, $(basename "$wheel")"
  rm -rf "$dir/lane/$python" "$dir/lane/$python".* && mkdir -p "$dir/lane"
  cp "$wheel" "$dir/lane/"
  local pip="$venv/bin/python -m pip install -q --disable-pip-version-check --only-binary=:all:"
  in_userland "$name" "export PIP_FIND_LINKS= && $python -m venv $venv && $pip --upgrade pip && \
    $pip '/lane/$(basename "$wheel")[sim,demo,vmc]' ${SUITE_REQUIREMENTS[*]} && \
    $pip --no-deps mcap && { $pip bvhio 2>/dev/null || echo 'no bvhio for $python'; }" ||
    { echo "$name: could not install $(basename "$wheel")" >&2; return 1; }
}

# suite NAME PYTHON ARCH: the suite in that venv, its output in the lane's log; pytest's status.
# The host's C++ build (build/cpp) is not for these systems: the C API's tests load the portable
# C library instead where it was built (scripts/test-c-library.sh --zig; x86-64 only), and the
# side-by-side test, whose third binary only the host's build makes, skips. An ARM64 lane's
# interpreter is emulated: KAVLITH_EMULATED tells the timing tests so (their arrival noise).
suite() {
  local name=$1 python=$2 arch=$3 dir=$ROOT/$1 venv=/lane/$2 args clib=/nonexistent emulated=
  printf -v args '%q ' "${pytest_args[@]}"
  [ "$arch" = amd64 ] || emulated=1
  if [ "$arch" = amd64 ] && [ -e build/clib-zig/sdk/libkavlith_ws_sdk.so.0 ]; then
    clib=/src/build/clib-zig/sdk/libkavlith_ws_sdk.so.0
  fi
  in_userland "$name" "cd /tmp && export KAVLITH_C_LIBRARY=$clib \
    KAVLITH_THIRD_SCHEMA=/nonexistent KAVLITH_EMULATED=$emulated && PATH=$venv/bin:\$PATH $venv/bin/python -m pytest \
    -c /src/pyproject.toml --rootdir /src -p no:cacheprovider -o timeout=300 \
    --basetemp /tmp/$python --junitxml /lane/$python.xml $args /src/tests/python" \
    >"$dir/lane/$python.log" 2>&1
}

wheel_of() {
  local found
  found=$(ls dist/kavlith_ws_sdk-*-$1.whl 2>/dev/null | sort -V | tail -1)
  [ -n "$found" ] || { echo "no wheel dist/*-$1.whl: scripts/build-wheels.sh first" >&2; return 1; }
  echo "$found"
}

summary=()
failed=()
ready=()
declare -A lane_dir lane_python lane_arch
for name in "${lanes[@]}"; do
  case $name in
    bullseye)
      userland bullseye bullseye amd64 python3,python3-venv,ca-certificates
      wheel=$(wheel_of "cp39-cp39-*x86_64") python=python3.9 chroot_dir=bullseye ;;
    sid-3.14 | sid-3.15)
      # One userland serves both versions.
      userland sid sid amd64 python3.14-venv,python3.15-venv,ca-certificates
      wheel=$(wheel_of "cp311-abi3-*x86_64") python=python${name#sid-} chroot_dir=sid ;;
    arm64)
      if ! register_qemu; then failed+=("$name"); continue; fi
      userland arm64 bookworm arm64 python3,python3-venv,ca-certificates
      wheel=$(wheel_of "cp311-abi3-*aarch64") python=python3.11 chroot_dir=arm64 ;;
    bullseye-arm64)
      if ! register_qemu; then failed+=("$name"); continue; fi
      userland bullseye-arm64 bullseye arm64 python3,python3-venv,ca-certificates
      wheel=$(wheel_of "cp39-cp39-*aarch64") python=python3.9 chroot_dir=bullseye-arm64 ;;
    *) echo "unknown lane $name (bullseye, sid-3.14, sid-3.15, arm64, bullseye-arm64)" >&2; exit 2 ;;
  esac
  if install "$chroot_dir" "$python" "$wheel"; then
    ready+=("$name") lane_dir[$name]=$chroot_dir lane_python[$name]=$python
    lane_arch[$name]=amd64
    [[ $name != *arm64 ]] || lane_arch[$name]=arm64
  else
    failed+=("$name")
  fi
done

# The suites run one after the other, or side by side with --parallel (they mostly wait on
# sockets and timers), each with its own log.
pids=()
for name in ${ready[@]+"${ready[@]}"}; do
  echo "== $name: tests (log: $ROOT/${lane_dir[$name]}/lane/${lane_python[$name]}.log)"
  if [ $parallel = 1 ]; then
    suite "${lane_dir[$name]}" "${lane_python[$name]}" "${lane_arch[$name]}" &
    pids+=($!)
  else
    suite "${lane_dir[$name]}" "${lane_python[$name]}" "${lane_arch[$name]}" && pids+=(0) || pids+=(1)
  fi
done
for i in ${ready[@]+"${!ready[@]}"}; do
  name=${ready[$i]}
  if [ $parallel = 1 ]; then wait "${pids[$i]}" || failed+=("$name")
  elif [ "${pids[$i]}" != 0 ]; then failed+=("$name"); fi
  log=$ROOT/${lane_dir[$name]}/lane/${lane_python[$name]}.log
  echo "== $name: failures and summary"
  grep -a -E '^(FAILED|ERROR) |^=+ .* in [0-9.]+s' "$log" || tail -20 "$log"
  summary+=("$(python3 scripts/junit_summary.py "$name (${lane_python[$name]})" \
    "$ROOT/${lane_dir[$name]}/lane/${lane_python[$name]}.xml")")
done
echo "== Linux lanes"
printf '%s\n' ${summary[@]+"${summary[@]}"}
if [ ${#failed[@]} -gt 0 ]; then
  echo "the suite failed in: ${failed[*]}" >&2
  exit 1
fi
