#!/usr/bin/env bash
# Builds the Python extension for one Windows CPython: both modules (the raw kavlith_ws_sdk_ext
# and kavlith_ws_sdk._core) in one .pyd, with the windows-py3.X (or windows-abi3) preset of
# CMakePresets.json, which cross-builds python/CMakeLists.txt's target with mingw-w64 against
# that version's headers and numpy's. This script only prepares what the preset names (the
# headers, an import library of the version's DLL, the host CPython of the same version for
# FindPython), builds, and checks the result: the module exports only the two PyInit functions
# and needs nothing but python3X.dll and system DLLs. A CPython function the DLL does not export
# fails the link, since the import library holds exactly what the DLL exports.
#
#   scripts/build-windows-extension.sh 3.X     -> build/windows/extension/3.X/kavlith_ws_sdk_ext.cp3X-win_amd64.pyd
#   scripts/build-windows-extension.sh abi3    -> build/windows/extension/abi3/kavlith_ws_sdk_ext.pyd, for 3.11
#                                                 and later: compiled against 3.11's limited API,
#                                                 linked against python3.dll
#
# Prints the .pyd's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-env.sh
version=${1:?usage: $0 3.X|abi3}
if [ "$version" = abi3 ]; then
  headers=3.11
  preset=windows-abi3
  dlls=(python311.dll python3.dll)
  dll=python3.dll
  name=kavlith_ws_sdk_ext.pyd
else
  headers=$version
  preset=windows-py$version
  dll=python$(win_tag "$version").dll
  dlls=("$dll")
  name=kavlith_ws_sdk_ext.cp$(win_tag "$version")-win_amd64.pyd
fi
out=$WIN_ROOT/extension/$version

# The inputs the preset names, all under build/windows: the headers (windows-env.sh) ...
cpython_headers "$headers" >/dev/null
numpy_headers "$headers" >/dev/null
python_dir=$(embed_python "$headers")
# ... and, in sysroot/python/3.X, the interpreter's DLLs each with an import library of all it
# exports (every CPython symbol is referenced through its __imp_ pointer, hence DATA). The DLL
# beside its import library is how FindPython tells the two apart from a static libpython.
libs=$WIN_ROOT/sysroot/python/$headers
mkdir -p "$libs"
for d in "${dlls[@]}"; do
  cp "$python_dir/$d" "$libs/$d"
  {
    echo "LIBRARY $d"
    echo "EXPORTS"
    "$WIN_TRIPLE-objdump" -p "$libs/$d" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF " DATA"}'
  } >"$libs/${d%.dll}.def"
  "$WIN_TRIPLE-dlltool" -d "$libs/${d%.dll}.def" -l "$libs/lib${d%.dll}.a"
done
# FindPython asks the interpreter the version's facts: the host's CPython of the same version,
# whose headers these are (windows-env.sh).
host=$(python_for "$headers")
[ -n "$host" ] || { echo "no CPython $headers under pyenv" >&2; exit 1; }
ln -sfn "$host" "$libs/host-python"

rm -rf "$out"
cmake --preset "$preset" >/dev/null
# Builds, then installs the stripped module into build/windows/extension/<version>.
cmake --build --preset "$preset" -j "$JOBS" >&2
pyd=$out/$name
[ -f "$pyd" ] || { echo "the build installed no $name: $(ls "$out")" >&2; exit 1; }

exports=$("$WIN_TRIPLE-objdump" -p "$pyd" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' |
  sort | tr '\n' ' ')
needs=$("$WIN_TRIPLE-objdump" -p "$pyd" | awk '/DLL Name:/ {print tolower($3)}' | sort | tr '\n' ' ')
if [ "$exports" != "PyInit__core PyInit_kavlith_ws_sdk_ext " ]; then
  echo "$(basename "$pyd") exports: $exports(expected PyInit__core PyInit_kavlith_ws_sdk_ext)" >&2
  exit 1
fi
if [ "$needs" != "dbghelp.dll kernel32.dll msvcrt.dll $dll ws2_32.dll " ]; then
  echo "$(basename "$pyd") needs: $needs" >&2
  exit 1
fi
echo "$(basename "$pyd"): exports $exports; needs $needs" >&2
echo "$pyd"
