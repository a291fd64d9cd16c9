#!/usr/bin/env bash
# Compiles and links the Python extension for one Windows CPython: both modules (the raw
# kavlith_ws_sdk_ext and kavlith_ws_sdk._core) in one .pyd, against that version's headers and
# numpy's (scripts/windows-env.sh) and the static layers of the Windows build in BUILD.
# Checks that the module exports only the two PyInit functions, imports nothing from CPython
# that its DLL lacks, and needs nothing but python3X.dll and system DLLs.
#
#   scripts/build-windows-extension.sh 3.X BUILD OUT     -> OUT/kavlith_ws_sdk_ext.cp3X-win_amd64.pyd
#   scripts/build-windows-extension.sh abi3 BUILD OUT    -> OUT/kavlith_ws_sdk_ext.pyd, for 3.11 and
#                                                           later: compiled against 3.11's limited
#                                                           API, linked against python3.dll
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-env.sh
version=${1:?usage: $0 3.X WINDOWS_BUILD_DIR OUT_DIR}
BUILD=${2:?usage: $0 3.X WINDOWS_BUILD_DIR OUT_DIR}
OUT=${3:?usage: $0 3.X WINDOWS_BUILD_DIR OUT_DIR}
SYSROOT=$WIN_ROOT/sysroot
if [ "$version" = abi3 ]; then
  headers=3.11
  dll=python3.dll
  pyd=$OUT/kavlith_ws_sdk_ext.pyd
  # Only the stable ABI: a call outside it fails to compile.
  abi_flags=(-DPy_LIMITED_API=0x030B0000)
else
  headers=$version
  dll=python$(win_tag "$version").dll
  pyd=$OUT/kavlith_ws_sdk_ext.cp$(win_tag "$version")-win_amd64.pyd
  abi_flags=()
fi
py_include=$(cpython_headers "$headers")
np_include=$(numpy_headers "$headers")
python_dir=$(embed_python "$headers")
obj=$OUT/obj
mkdir -p "$obj"

# The include folders and definitions the core's own sources were compiled with (the generated
# schema, Boost, websocketpp, Eigen, the public include/ folders of stream/ and the layers below):
# taken from the build's compile commands, without stream/'s own folder, which is private to it.
mapfile -t core_flags < <("${PYTHON:-python3}" - "$BUILD/compile_commands.json" <<'PY'
import json, os, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("stream/frame_stream.cpp"):
        args = shlex.split(entry["command"])
        private = "-I" + os.path.dirname(entry["file"])
        for i, a in enumerate(args):
            if a == private:
                continue
            if a.startswith(("-I", "-D")) and len(a) > 2:
                print(a)
            elif a in ("-isystem", "-I"):
                print(a + args[i + 1])
        break
else:
    sys.exit("stream/frame_stream.cpp is not in the compile commands")
PY
)

objs=()
for src in python/kavlith_ws_sdk_ext.cpp python/binding/*.cpp python/core/*.cpp; do
  o=$obj/$(basename "${src%.cpp}").obj
  # MS_WIN64: Windows' pyconfig.h sets it only for MSVC, and the 64-bit sizes follow from it.
  "$WIN_TRIPLE-g++-posix" -std=c++17 -O2 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 \
    -DMS_WIN64 -DKAVLITH_WS_SDK_STATIC ${abi_flags[@]+"${abi_flags[@]}"} -fvisibility=hidden \
    -isystem "$py_include" \
    -isystem "$np_include" "${core_flags[@]}" -Isdk/include -Icrash_dump/include -Ipython \
    -c "$src" -o "$o"
  objs+=("$o")
done

# An import library of exactly the CPython functions and objects the module uses (every one is
# referenced through its __imp_ pointer, hence DATA), named after the interpreter's DLL; each
# must be among what that DLL exports, or Windows would refuse to load the module.
"$WIN_TRIPLE-nm" --undefined-only "${objs[@]}" | awk '{print $2}' |
  sed -n 's/^__imp_\(_*Py.*\)$/\1/p' | sort -u >"$obj/python-imports.txt"
"$WIN_TRIPLE-objdump" -p "$python_dir/$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' |
  sort -u >"$obj/python-exports.txt"
missing=$(comm -23 "$obj/python-imports.txt" "$obj/python-exports.txt")
if [ -n "$missing" ]; then
  echo "the module uses what $dll does not export: $missing" >&2
  exit 1
fi
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  sed 's/$/ DATA/' "$obj/python-imports.txt"
} >"$obj/python.def"
"$WIN_TRIPLE-dlltool" -d "$obj/python.def" -l "$obj/libpython_imports.a"

"$WIN_TRIPLE-g++-posix" -shared -static -s -o "$pyd" "${objs[@]}" \
  "$BUILD/sdk/libkavlith_sdk.a" "$BUILD/crash_dump/libkavlith_crash_dump.a" \
  "$BUILD/stream/libkavlith_stream.a" \
  "$BUILD/client/libkavlith_client.a" "$BUILD/proto/libkavlith_proto.a" \
  "$BUILD/pose/libkavlith_pose.a" "$SYSROOT/lib/libprotobuf.a" "$obj/libpython_imports.a" \
  -lws2_32 -lmswsock -ldbghelp

exports=$("$WIN_TRIPLE-objdump" -p "$pyd" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' |
  sort | tr '\n' ' ')
dlls=$("$WIN_TRIPLE-objdump" -p "$pyd" | awk '/DLL Name:/ {print tolower($3)}' | sort | tr '\n' ' ')
if [ "$exports" != "PyInit__core PyInit_kavlith_ws_sdk_ext " ]; then
  echo "$(basename "$pyd") exports: $exports(expected PyInit__core PyInit_kavlith_ws_sdk_ext)" >&2
  exit 1
fi
if [ "$dlls" != "dbghelp.dll kernel32.dll msvcrt.dll $dll ws2_32.dll " ]; then
  echo "$(basename "$pyd") needs: $dlls" >&2
  exit 1
fi
echo "$(basename "$pyd"): exports $exports; needs $dlls"
