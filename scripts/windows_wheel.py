"""Packs a Windows wheel from a cross-built extension module.

The metadata is the build backend's own (scikit-build-core's PEP 517 metadata hook, so the name,
version, requirements, extras, entry points and licence files are exactly those of the Linux
wheels); the Python files are the same package folders the backend packs; the descriptor set of
the schema goes where the CMake install puts it. Only the tag and the native module differ.

    windows_wheel.py --pyd kavlith_ws_sdk_ext.cp38-win_amd64.pyd --descriptor bidirect_msg.desc \\
        --python 3.8 --out dist
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import re
import sys
import tempfile
import zipfile
from pathlib import Path
from typing import Iterator, List, Tuple

ROOT = Path(__file__).resolve().parent.parent
# The folders pyproject.toml's wheel.packages names, packed under their own names.
PACKAGES = ("src/kavlith_ws_sdk", "src/kavlith_ws_sdk_ext-stubs")
# Fixed time stamps: the same inputs give the same wheel.
ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def package_files() -> Iterator[Tuple[str, Path]]:
    for folder in PACKAGES:
        base = ROOT / folder
        for path in sorted(base.rglob("*")):
            if path.is_dir() or "__pycache__" in path.parts or path.suffix in (".pyc", ".pyo"):
                continue
            yield f"{base.name}/{path.relative_to(base).as_posix()}", path


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(pyd: Path, descriptor: Path, version: str, out: Path) -> Path:
    from scikit_build_core.build import prepare_metadata_for_build_wheel

    # abi3: the stable-ABI build for 3.11 and later, whose module has no version in its name.
    if version == "abi3":
        tag, expected = "cp311-abi3", "kavlith_ws_sdk_ext.pyd"
    else:
        cp = "cp" + version.replace(".", "")
        tag, expected = f"{cp}-{cp}", f"kavlith_ws_sdk_ext.{cp}-win_amd64.pyd"
    if pyd.name != expected:
        raise SystemExit(f"{pyd.name}: expected {expected} for Python {version}")
    with tempfile.TemporaryDirectory() as tmp:
        cwd = os.getcwd()
        os.chdir(ROOT)  # the hook reads pyproject.toml from the current folder
        try:
            dist_info = prepare_metadata_for_build_wheel(tmp)
        finally:
            os.chdir(cwd)
        meta = Path(tmp, dist_info)
        entries: List[Tuple[str, bytes]] = [(name, p.read_bytes()) for name, p in package_files()]
        entries.append(("kavlith_ws_sdk/sim/bidirect_msg.desc", descriptor.read_bytes()))
        entries.append((pyd.name, pyd.read_bytes()))
        for p in sorted(meta.rglob("*")):
            rel = p.relative_to(meta).as_posix()
            if p.is_file() and rel not in ("WHEEL", "RECORD"):
                entries.append((f"{dist_info}/{rel}", p.read_bytes()))
        wheel_meta = (
            "Wheel-Version: 1.0\n"
            "Generator: kavlith_ws_sdk scripts/windows_wheel.py\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {tag}-win_amd64\n"
        )
        entries.append((f"{dist_info}/WHEEL", wheel_meta.encode()))

    match = re.fullmatch(r"(.+)-(.+)\.dist-info", dist_info)
    assert match, dist_info
    name, ver = match.groups()
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{name}-{ver}-{tag}-win_amd64.whl"
    record = [record_line(n, data) for n, data in entries] + [f"{dist_info}/RECORD,,"]
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as zf:
        for n, data in entries:
            info = zipfile.ZipInfo(n, ZIP_TIME)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    return wheel


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pyd", type=Path, required=True)
    ap.add_argument("--descriptor", type=Path, required=True)
    ap.add_argument(
        "--python",
        required=True,
        help="3.X, the CPython the module was built for, or abi3 (3.11 and later)",
    )
    ap.add_argument("--out", type=Path, required=True)
    args = ap.parse_args()
    wheel = build(args.pyd, args.descriptor, args.python, args.out)
    sys.stdout.write(f"{wheel}\n")


if __name__ == "__main__":
    main()
