"""The C example built for Windows, run under Wine, against the simulator on this machine.

scripts/test-windows.sh runs this file after the cross build, with KAVLITH_WINDOWS_BIN naming the
folder of watch.exe and kavlith_ws_sdk.dll and WINEPREFIX naming the build's own Wine prefix.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest

BIN = os.environ.get("KAVLITH_WINDOWS_BIN")
pytestmark = pytest.mark.skipif(
    not BIN or "WINEPREFIX" not in os.environ, reason="needs the Windows build and its Wine prefix"
)

TIMEOUT = 120.0
WATCH_SECONDS = 3


@pytest.fixture
def simulator() -> Iterator[tuple[int, subprocess.Popen[str]]]:
    """`kavlith sim` on a free loopback port, stopped (SIGTERM, then bounded wait) afterwards."""
    # The context closes the output pipe on the way out.
    with subprocess.Popen(
        [sys.executable, "-m", "kavlith_ws_sdk", "sim", "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    ) as proc:
        try:
            assert proc.stdout is not None
            first = proc.stdout.readline()
            match = re.search(r"listening on ws://127\.0\.0\.1:(\d+)", first)
            assert match, first
            yield int(match.group(1)), proc
        finally:
            proc.terminate()
            proc.wait(timeout=30)


def run_watch(port: int) -> subprocess.CompletedProcess[str]:
    assert BIN is not None
    return subprocess.run(
        ["wine", str(Path(BIN) / "watch.exe"), str(port), str(WATCH_SECONDS)],
        check=False,
        capture_output=True,
        text=True,
        errors="replace",
        timeout=TIMEOUT,
    )


def test_windows_watch_receives_frames_from_the_simulator(
    simulator: tuple[int, subprocess.Popen[str]],
) -> None:
    port, sim = simulator
    result = run_watch(port)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "open: 0 (connected)" in result.stdout
    frames = re.search(r"^frames: (\d+)$", result.stdout, re.MULTILINE)
    assert frames, result.stdout
    # 60 Hz for 3 s; a wide margin for a loaded machine and Wine's start.
    assert int(frames.group(1)) >= 30, result.stdout
    assert re.search(r"^latest: t=\d+ root w=", result.stdout, re.MULTILINE), result.stdout

    sim.terminate()
    sim_output, _ = sim.communicate(timeout=30)
    # The simulator saw the Windows program's hello.
    assert '"name":"watch.c","uid":1' in sim_output, sim_output


def test_windows_watch_reports_a_refused_connection(
    simulator: tuple[int, subprocess.Popen[str]],
) -> None:
    port, sim = simulator
    sim.terminate()
    sim.wait(timeout=30)
    # Nothing listens on the port any more.
    result = run_watch(port)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "open: 2" in result.stdout
