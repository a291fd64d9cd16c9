"""The soak's own check, run briefly: bench/soak.py with several clients, a server killed and
restarted under them, and a slow consumer must account for every frame (dropped by a queue,
matching that queue's own count, or lost otherwise: none) and end with PASS. The hour-long run
is a separate, manual step (docs/hardening.md)."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest
from c_library import ROOT

if sys.platform == "win32":
    pytest.skip("the soak reads /proc for its gauges", allow_module_level=True)


@pytest.mark.slow
def test_short_soak_with_restarts_and_a_slow_consumer_loses_nothing() -> None:
    proc = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench/soak.py"),
            "--minutes",
            "0.3",
            "--rate",
            "300",
            "--clients",
            "2",
            "--restart-every",
            "6",
            "--slow-consumer",
            "--interval",
            "6",
        ],
        capture_output=True,
        text=True,
        errors="replace",  # the library's log prints raw payload bytes
        timeout=120,
        check=False,
    )
    out = proc.stdout
    assert proc.returncode == 0 and "soak: PASS" in out, (out[-3000:], proc.stderr[-2000:])
    clients = re.findall(
        r"client (\d): (\d+) received, (\d+) read, (\d+) dropped by the queue \(its count: (\d+)\),"
        r" (\d+) lost otherwise, (\d+) out of order, (\d+) connections",
        out,
    )
    assert len(clients) == 2, out[-3000:]
    restarts = int(re.search(r"soak: (\d+) server restarts", out).group(1))
    assert restarts >= 2
    for k, received, read, dropped, counted, lost, disorder, conns in clients:
        assert (int(lost), int(disorder)) == (0, 0)
        assert dropped == counted and int(read) + int(dropped) == int(received)
        assert int(conns) == restarts + 1
    # The slow consumer's queue overflowed, and every dropped frame was counted.
    assert int(clients[0][3]) > 0
