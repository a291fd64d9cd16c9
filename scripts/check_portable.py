"""Checks that shared objects built for old Linux systems stay within what those systems have.

    check_portable.py --glibc 2.28 --exports 'PyInit_*' FILE_OR_WHEEL...

For each ELF shared object (a wheel is opened and each ``.so`` in it checked): no glibc symbol
version newer than ``--glibc``, no C++ runtime of the system (libstdc++, libgcc_s: ours is linked
in), and dynamic exports matching the ``--exports`` patterns only. ``readelf`` reads objects of
any processor, so ARM64 wheels are checked here too. Exits 1 naming every problem.
"""

from __future__ import annotations

import argparse
import fnmatch
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path
from typing import Iterator, List, Tuple

# The system's C++ runtimes: a library that needs them needs the system's version of them.
FORBIDDEN_NEEDED = ("libstdc++.so", "libgcc_s.so", "libc++.so", "libc++abi.so")


def readelf(*args: str) -> str:
    return subprocess.run(
        ["readelf", "-W", *args], check=True, capture_output=True, text=True
    ).stdout


def version_tuple(text: str) -> Tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def problems_of(path: Path, name: str, glibc: str, exports: List[str]) -> Iterator[str]:
    floor = version_tuple(glibc)
    versions = set(re.findall(r"Name: GLIBC_([0-9.]+)", readelf("-V", str(path))))
    for v in sorted(versions, key=version_tuple):
        if version_tuple(v) > floor:
            yield f"{name}: needs GLIBC_{v}, newer than {glibc}"
    for needed in re.findall(
        r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", str(path))
    ):
        if needed.startswith(FORBIDDEN_NEEDED):
            yield f"{name}: needs the system's {needed}"
    for line in readelf("--dyn-syms", str(path)).splitlines():
        # Num: Value Size Type Bind Vis Ndx Name: defined (Ndx not UND), global or weak.
        fields = line.split()
        if len(fields) < 8 or fields[6] == "UND" or fields[4] not in ("GLOBAL", "WEAK"):
            continue
        if fields[3] not in ("FUNC", "OBJECT", "TLS", "IFUNC"):
            continue
        symbol = fields[7].split("@")[0]
        if not any(fnmatch.fnmatchcase(symbol, p) for p in exports):
            yield f"{name}: exports {symbol}"


def objects(path: Path, tmp: Path) -> Iterator[Tuple[Path, str]]:
    if path.suffix != ".whl":
        yield path, path.name
        return
    with zipfile.ZipFile(path) as z:
        for member in z.namelist():
            if re.search(r"\.so(\.|$)", member):
                yield Path(z.extract(member, tmp)), f"{path.name}:{member}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--glibc", required=True, help="the newest glibc version allowed, e.g. 2.28")
    ap.add_argument("--exports", action="append", required=True, help="allowed export (glob)")
    ap.add_argument("paths", nargs="+", type=Path)
    args = ap.parse_args()
    problems: List[str] = []
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        for path in args.paths:
            for obj, name in objects(path, Path(tmp)):
                checked += 1
                problems.extend(problems_of(obj, name, args.glibc, args.exports))
    if checked == 0:
        problems.append("no shared object in " + ", ".join(map(str, args.paths)))
    for p in problems:
        print(f"check_portable: {p}", file=sys.stderr)
    if not problems:
        print(f"check_portable: {checked} object(s) within glibc {args.glibc}, exports ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
