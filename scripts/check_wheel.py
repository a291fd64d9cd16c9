"""Checks an installed wheel's native code against its manylinux tag.

Usage: python check_wheel.py WHEEL SITE_PACKAGES

Runs ``auditwheel show`` on WHEEL (the tag it reports must be in the file name) and ``ldd`` on
every shared object the wheel installed into SITE_PACKAGES: each library they load must come
from the wheel itself or be on that manylinux policy's list of system libraries. The wheel must
also carry our licence and the third-party notices, which must name every bundled library. Run it with the
Python that has auditwheel; the checked wheel may be for another interpreter.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import auditwheel


def policy_libraries(tag: str) -> set[str]:
    policies = json.loads(
        (Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text()
    )
    for policy in policies:
        if tag == f"{policy['name']}_x86_64" or tag in (f"{a}_x86_64" for a in policy["aliases"]):
            return set(policy["lib_whitelist"])
    raise SystemExit(f"check_wheel: no manylinux policy for tag {tag}")


def loaded_libraries(path: Path) -> list[tuple[str, str]]:
    """(soname, resolved path or 'not found') for each library ldd lists with a name."""
    out = subprocess.run(["ldd", str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*(\S+) => (not found|\S+)", out, re.MULTILINE)


def licence_problems(names: list[str], licences: dict[str, str], notices: str) -> list[str]:
    """Our licence and the third-party notices must be in the wheel, and the notices must name
    every library auditwheel copied into it (``kavlith_ws_sdk.libs/libprotobuf-<hash>.so.32``
    must be covered by a notice that says libprotobuf)."""
    problems = [f"no {n} in .dist-info/licenses/" for n in ("LICENSE", "THIRD_PARTY_NOTICES.txt")
                if n not in licences]  # fmt: skip
    for name in names:
        bundled = re.match(r"[^/]+\.libs/(lib[A-Za-z0-9_+]+?)(?:-[0-9a-f]{8})?\.so", name)
        if bundled and bundled.group(1) not in notices:
            problems.append(f"{name} is bundled, but THIRD_PARTY_NOTICES.txt does not name it")
    return problems


def main(wheel: Path, site: Path) -> int:
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", str(wheel)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    print(shown.strip())
    tags = re.findall(r'"(manylinux_\d+_\d+_x86_64)"', shown)
    if not tags or tags[0] not in wheel.name:
        print(f"check_wheel: auditwheel's tag {tags[:1]} is not the wheel's ({wheel.name})")
        return 1
    allowed = policy_libraries(tags[0])

    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        objects = [site / n for n in names if re.search(r"\.so(\.|$)", n)]
        licences = {
            n.rsplit("/", 1)[1]: n for n in names if ".dist-info/licenses/" in n and n[-1] != "/"
        }
        notices = (
            z.read(licences["THIRD_PARTY_NOTICES.txt"]).decode("utf-8")
            if "THIRD_PARTY_NOTICES.txt" in licences
            else ""
        )
    problems = licence_problems(names, licences, notices)
    for obj in objects:
        for name, resolved in loaded_libraries(obj):
            inside = resolved != "not found" and Path(resolved).resolve().is_relative_to(site)
            if not inside and name not in allowed:
                problems.append(
                    f"outside the wheel and the policy: {obj.name}: {name} => {resolved}"
                )
    print(f"check_wheel: {len(objects)} shared objects, tag {tags[0]}, licences {sorted(licences)}")
    for p in problems:
        print(f"check_wheel: {p}")
    return 1 if problems or not objects else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()))
