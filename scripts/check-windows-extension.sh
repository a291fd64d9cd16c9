#!/usr/bin/env bash
# Compiles and links the Python extension for Windows against CPython's headers (from
# scripts/setup-windows.sh) and the static layers of the Windows build in $1, then checks that
# the module exports only PyInit_kavlith_ws_sdk_ext and needs nothing but python3X.dll and
# system DLLs. No Windows CPython runs here, so the module is built, not loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:?usage: $0 WINDOWS_BUILD_DIR}
SYSROOT=$PWD/build/windows/sysroot
PY=$SYSROOT/cpython
OUT=$BUILD/python-ext
TRIPLE=x86_64-w64-mingw32
mkdir -p "$OUT"

# The raw module and the I/O threads' interpreter lock it shares with Client's native core (the
# core itself waits on an eventfd, which Windows does not have).
objs=()
for src in kavlith_ws_sdk_ext io_thread_gil; do
  "$TRIPLE-g++-posix" -std=c++17 -O2 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -DMS_WIN64 \
    -DKAVLITH_WS_SDK_STATIC -isystem "$PY/Include" -isystem "$PY/PC" -Isdk -Isdk/include \
    -Ipython -c "python/$src.cpp" -o "$OUT/$src.obj"
  objs+=("$OUT/$src.obj")
done

# An import library of exactly the CPython functions and objects the module uses (every one is
# referenced through its __imp_ pointer, hence DATA), named after the interpreter's DLL.
version=$(sed -n 's/^#define PY_VERSION[[:space:]]*"\([0-9]*\)\.\([0-9]*\).*/\1\2/p' \
  "$PY/Include/patchlevel.h")
{
  echo "LIBRARY python$version.dll"
  echo "EXPORTS"
  "$TRIPLE-nm" --undefined-only "${objs[@]}" | awk '{print $2}' |
    sed -n 's/^__imp_\(_*Py.*\)$/\1 DATA/p' | sort -u
} >"$OUT/python.def"
"$TRIPLE-dlltool" -d "$OUT/python.def" -l "$OUT/libpython_imports.a"

"$TRIPLE-g++-posix" -shared -static -o "$OUT/kavlith_ws_sdk_ext.pyd" \
  "${objs[@]}" "$BUILD/sdk/libkavlith_sdk.a" "$BUILD/client/libkavlith_client.a" \
  "$BUILD/proto/libkavlith_proto.a" "$BUILD/pose/libkavlith_pose.a" "$SYSROOT/lib/libprotobuf.a" \
  "$OUT/libpython_imports.a" -lws2_32 -lmswsock -ldbghelp

exports=$("$TRIPLE-objdump" -p "$OUT/kavlith_ws_sdk_ext.pyd" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}')
dlls=$("$TRIPLE-objdump" -p "$OUT/kavlith_ws_sdk_ext.pyd" | awk '/DLL Name:/ {print tolower($3)}' |
  sort | tr '\n' ' ')
if [ "$exports" != PyInit_kavlith_ws_sdk_ext ]; then
  echo "kavlith_ws_sdk_ext.pyd exports: $exports (expected PyInit_kavlith_ws_sdk_ext only)" >&2
  exit 1
fi
if [ "$dlls" != "dbghelp.dll kernel32.dll msvcrt.dll python$version.dll ws2_32.dll " ]; then
  echo "kavlith_ws_sdk_ext.pyd needs: $dlls" >&2
  exit 1
fi
echo "kavlith_ws_sdk_ext.pyd for CPython $version: exports PyInit_kavlith_ws_sdk_ext; needs $dlls"
