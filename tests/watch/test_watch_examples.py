"""The watch examples as their users build them, against the simulator on this machine: frames
arrive, the simulator sees their hello, and a closed port gives the exit code the Python module's
open returns for it.

The builds are found through the environment: the C library's C and C++ examples
(scripts/test-c-library.sh sets KAVLITH_WATCH_BIN to their folder) and the C example built for
Windows, run under Wine (scripts/test-windows.sh sets KAVLITH_WINDOWS_BIN to the folder of
watch.exe and kavlith_ws_sdk.dll, and WINEPREFIX to the build's own prefix).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List, Tuple

import kavlith_ws_sdk_ext as ext
import pytest


@dataclass(frozen=True)
class Program:
    """One build of an example: which example (the callback watcher or the batch reader), how
    to start it, the language of its source (which decides its hello's name and the detail of
    its lines) and the frames it must at least receive."""

    example: str  # "watch" or "batches"
    name: str
    command: Tuple[str, ...]
    language: str  # "c" or "cpp"
    seconds: int
    min_frames: int

    @property
    def hello_name(self) -> str:
        return f"{self.example}.{self.language}"


def programs() -> List[Program]:
    found = []
    linux = os.environ.get("KAVLITH_WATCH_BIN")
    if linux:
        # 2 s at 60 frames/s: anything below a second's worth means frames went missing.
        for example in ("watch", "batches"):
            for language in ("c", "cpp"):
                binary = f"{example}_{language}"
                found.append(
                    Program(example, binary, (str(Path(linux) / binary),), language, 2, 60)
                )
    windows = os.environ.get("KAVLITH_WINDOWS_BIN")
    if windows and "WINEPREFIX" in os.environ:
        # 60 Hz for 3 s; a wide margin for a loaded machine and Wine's start.
        for example in ("watch", "batches"):
            exe = f"{example}.exe"
            found.append(Program(example, exe, ("wine", str(Path(windows) / exe)), "c", 3, 30))
    return found


#: 120 s: Wine's first start in a fresh prefix is slow.
TIMEOUT = 120.0


def run_program(program: Program, port: int) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(
        [*program.command, str(port), str(program.seconds)],
        check=False,
        capture_output=True,
        text=True,
        errors="replace",  # the endpoint's own log lines share stdout and may hold raw bytes
        timeout=TIMEOUT,
    )


@pytest.fixture
def simulator() -> Iterator[Tuple[int, "subprocess.Popen[str]"]]:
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


PROGRAMS = pytest.mark.parametrize("program", programs(), ids=lambda p: p.name)
WATCHES = pytest.mark.parametrize(
    "program", [p for p in programs() if p.example == "watch"], ids=lambda p: p.name
)
BATCHES = pytest.mark.parametrize(
    "program", [p for p in programs() if p.example == "batches"], ids=lambda p: p.name
)


def saw_hello(sim: "subprocess.Popen[str]", program: Program) -> str:
    """Stops the simulator; returns its output, which must show the program's hello."""
    sim.terminate()
    sim_output, _ = sim.communicate(timeout=30)
    assert f'"name":"{program.hello_name}","uid":1' in sim_output, sim_output
    return sim_output


@WATCHES
def test_watch_receives_frames_from_the_simulator(
    program: Program, simulator: Tuple[int, "subprocess.Popen[str]"]
) -> None:
    port, sim = simulator
    result = run_program(program, port)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert re.search(r"^open: 0\b", out, re.MULTILINE), out
    frames = re.search(r"^frames: (\d+)$", out, re.MULTILINE)
    assert frames, out
    assert int(frames.group(1)) >= program.min_frames, out
    assert re.search(r"^frame 1 t=", out, re.MULTILINE), out
    assert re.search(r"^latest: t=\d+", out, re.MULTILINE), out
    if program.language == "c":
        assert "open: 0 (connected)" in out
        assert re.search(r"^latest: t=\d+ root w=", out, re.MULTILINE), out

    saw_hello(sim, program)


@BATCHES
def test_batch_reader_gets_every_frame_in_batches_with_its_timing(
    program: Program, simulator: Tuple[int, "subprocess.Popen[str]"]
) -> None:
    port, sim = simulator
    result = run_program(program, port)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert re.search(r"^open: 0$", out, re.MULTILINE), out
    # The frames queued during the open's 800 ms make the first batch at once, from the first.
    first = re.search(r"^batch 1: (\d+) frames, seq 1\.\.(\d+)", out, re.MULTILINE)
    assert first, out
    assert int(first.group(2)) == int(first.group(1)) >= 30, out
    frames = re.search(r"^frames: (\d+)", out, re.MULTILINE)
    stats = re.search(r"^stats: received (\d+) dropped (\d+).* p99 (\S+)", out, re.MULTILINE)
    assert frames and stats, out
    # Every frame read, none dropped; the statistics may count a few that came after the last
    # read.
    assert int(frames.group(1)) >= program.min_frames, out
    assert int(stats.group(1)) >= int(frames.group(1)), out
    assert int(stats.group(2)) == 0, out
    assert stats.group(3) != "-", out  # the latency is known after a second of frames
    if program.language == "cpp":
        assert re.search(r"in sequence, 0 gaps", out), out
    saw_hello(sim, program)


@PROGRAMS
def test_watch_exits_with_the_python_modules_open_result_on_a_closed_port(
    program: Program, simulator: Tuple[int, "subprocess.Popen[str]"]
) -> None:
    port, sim = simulator
    sim.terminate()
    sim.wait(timeout=30)
    # Nothing listens on the port any more: the raw module's open says 2, connection failed.
    handle = ext.kavlith_ws_sdk_new(None, lambda *frame: None, lambda user: None, 0, 0)
    try:
        expected = ext.kavlith_ws_sdk_open(handle, port, "watch.py", 1)
    finally:
        ext.kavlith_ws_sdk_release(handle)
    assert expected == 2
    result = run_program(program, port)
    assert result.returncode == expected, result.stdout + result.stderr
    assert f"open: {expected}" in result.stdout
