"""Runs every script in examples/ against the simulator on a loopback port, so that the
examples the documentation shows cannot rot. Each must end by itself with status 0 and report
frames it really received."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


# (script, the line that proves frames arrived: its first group is a count that must be > 0)
CASES = [
    ("poll.py", r"^poll: (\d+) frames received"),
    ("handler.py", r"^handler: (\d+) frames received; connected: True"),
    ("asyncio_frames.py", r"^asyncio: (\d+) frames received; last timestamp \d+"),
    ("batches.py", r"^batches: (\d+) frames received; the root moved [1-9]"),
    ("record_replay.py", r"^record_replay: replayed (\d+) frames"),
    ("lsl.py", r"^lsl: pushed \d+ samples, the inlet received (\d+)"),
    ("raw_module.py", r"^raw_module: (\d+) frames received"),
]


def test_every_example_is_run() -> None:
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(name for name, _ in CASES)


@pytest.mark.parametrize(("script", "proof"), CASES, ids=[name for name, _ in CASES])
def test_example_receives_frames(sim_port: int, tmp_path: Path, script: str, proof: str) -> None:
    if script == "lsl.py":
        pytest.importorskip("pylsl")
    args = [sys.executable, str(EXAMPLES / script), str(sim_port)]
    if script == "record_replay.py":
        args.append(str(tmp_path / "take.npz"))
    done = subprocess.run(args, cwd=tmp_path, capture_output=True, timeout=60)
    # The WebSocket endpoint's own log lines share stdout and may hold raw bytes.
    out = done.stdout.decode("utf-8", "replace")
    err = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 0, out[-2000:] + err[-3000:]
    assert "Traceback" not in err, err[-3000:]
    found = re.search(proof, out, re.MULTILINE)
    assert found is not None, out[-2000:]
    assert int(found.group(1)) > 0
    if script == "batches.py":
        # Real batches, not one frame per read: each holds at least the 30 it waits for.
        sizes = [int(n) for n in re.findall(r"^batch of +(\d+)", out, re.MULTILINE)]
        assert sizes and min(sizes) >= 30, out[-2000:]
