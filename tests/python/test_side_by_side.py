"""One process, several binaries that carry the capture schema: the Python module, the C library
and a host's own copy (built for protobuf's full runtime with the shared libprotobuf) load side
by side in any order, and each works. Each order runs in a child process: a schema registration
that collides aborts it ("File already exists in database")."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest
from c_library import HERE, library_path, third_schema_path

if sys.platform == "win32":
    pytest.skip("Windows DLLs do not share a protobuf runtime", allow_module_level=True)

CLIB = library_path()
THIRD = third_schema_path()
pytestmark = pytest.mark.skipif(
    CLIB is None or THIRD is None,
    reason="needs the C++ build (build/cpp with the C library and tests; scripts/test.sh)",
)

ORDERS = [
    ["module", "clib"],  # the C library into a process that imported the module
    ["clib", "module"],  # and the other way round
    ["module", "clib", "third"],
    ["third", "module", "clib"],
    ["clib", "third", "module"],
]


@pytest.mark.parametrize("order", ORDERS, ids=["-".join(o) for o in ORDERS])
def test_binaries_carrying_the_schema_load_side_by_side_and_work(order: list[str]) -> None:
    proc = subprocess.run(
        [
            sys.executable,
            str(HERE / "side_by_side.py"),
            "--clib",
            str(CLIB),
            "--third",
            str(THIRD),
            *order,
        ],
        capture_output=True,
        text=True,
        errors="replace",  # the library's log prints raw payload bytes
        timeout=120,
        check=False,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert "File already exists in database" not in proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    if "module" in order:
        assert (report["module_open"], report["module_frame"]) == (0, True)
    if "clib" in order:
        assert (report["clib_open"], report["clib_frame"]) == (0, True)
    if "third" in order:
        assert report["third_round_trip"] == 1234567
