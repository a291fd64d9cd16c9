"""The sample outputs on the pages are what the commands print: every ``console`` block's
``$ kavlith ...`` line that shows output is run for real (against the test's simulator, for a
short time) and each line shown must have the shape of a line the command printed, numbers
aside. A status line's shape is its columns' labels, so a column added, dropped or renamed
fails here, while values (and a column that shows a word until it knows a number) do not."""

from __future__ import annotations

import re
import shlex
import sys
import time
from pathlib import Path
from typing import Any, Dict, List, Set

import pytest
from conftest import Proc, needs_module

if sys.platform == "win32":
    pytest.skip(
        "the pages show a POSIX shell (its paths, Ctrl-C to stop the simulator); the commands "
        "print the same lines on Windows, where the rest of the suite runs them",
        allow_module_level=True,
    )

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
CONSOLE = re.compile(r"^```console[^\n]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
NUMBER = re.compile(r"[-+±]?\d+(?:\.\d+)?")
#: A column's label: its first word (a unit when the column starts with its value).
LABEL = re.compile(r"(?<![\w.])[A-Za-z][\w()'-]*:?")
#: How long a shown command runs here (the pages show longer runs; only values differ).
RUN_SECONDS = "1.5"
#: The extras a command needs, to skip it where they are not installed.
NEEDS = {
    "lsl": needs_module("pylsl", "the lsl extra"),
    "vmc": needs_module("pythonosc", "the vmc extra"),
    "view": needs_module("viser", "the view extra"),
    "foxglove": needs_module("foxglove", "the foxglove extra"),
}


def samples() -> List[Any]:
    """(page:line, command line, the output lines shown under it, the recordings the block
    made before it) of every shown output."""
    found = []
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for block in CONSOLE.finditer(text):
            first = text.count("\n", 0, block.start(1)) + 1
            command, shown, at, before = "", [], 0, []
            for k, line in enumerate(block.group(1).splitlines() + ["$ "]):
                if line.startswith("$ "):
                    name = shlex.split(command)[1] if command else ""
                    if command and shown:
                        where = f"{page.relative_to(ROOT)}:{at}"
                        found.append(
                            pytest.param(
                                where,
                                command,
                                shown,
                                list(before),
                                id=where,
                                marks=NEEDS.get(name, ()),
                            )
                        )
                    if name == "record":  # a later command of the block may read its file
                        before.append(command)
                    command, shown, at = line[2:].split("#")[0].strip(), [], first + k
                elif line.strip():
                    shown.append(line)
    return found


SAMPLES = samples()


def shape(line: str) -> str:
    """A line with its values taken out. Columns are separated by two or more spaces: a line
    of several is a status line, whose shape is the label of each column (its first word;
    a column that starts with a value is labelled by its unit)."""
    columns = [c for c in re.split(r"\s{2,}", line.strip()) if c]
    if len(columns) > 1:
        labels = [LABEL.search(c) for c in columns]
        return " | ".join(m.group(0) for m in labels if m)
    text = NUMBER.sub("#", line.strip())
    text = re.sub(r"(?<=\s)/\S+", "PATH", text)  # absolute paths differ per machine
    return re.sub(r"\s+", " ", text)


def adjusted(command: str, port: int, tmp: Path) -> List[str]:
    """The shown command line, pointed at the test's simulator (a simulator on a free port) and
    shortened; file names stay, relative to the test's folder."""
    args = shlex.split(command)[1:]
    name = args[0]
    out: List[str] = []
    skip = False
    for a, nxt in zip(args, args[1:] + [""]):
        if skip:
            skip = False
            continue
        if a in ("--port", "--seconds", "--out"):
            skip = True
            continue
        out.append(a)
    if name == "sim":
        return out + ["--port", "0"]
    if name in ("export", "recover"):
        return out
    if name == "demo":
        return out + ["--seconds", "1", "--out", str(tmp / "demo")]
    extra = {"view": ["--http-port", "0"], "foxglove": ["--ws-port", "0"]}.get(name, [])
    # lsl measures the rate for a second before its status lines begin.
    seconds = "3" if name == "lsl" else RUN_SECONDS
    return out + ["--port", str(port), "--seconds", seconds] + extra


def interrupt_a_take(run: Any, out: str, port: int, tmp: Path) -> None:
    """What `kavlith recover OUT` reads: a `kavlith record OUT` killed mid-take (SIGKILL), which
    leaves the take's journal and no .npz."""
    rec: Proc = run("record", out, "--port", str(port))
    journal = tmp / (out + ".journal")
    deadline = time.monotonic() + 20.0
    # A second of frames: the journal is flushed at least twice a second.
    while time.monotonic() < deadline and (
        not journal.exists() or journal.stat().st_size == 0 or rec.stdout.count("\n") < 1
    ):
        time.sleep(0.1)
    time.sleep(1.0)
    rec.popen.kill()
    rec.popen.wait(10)
    assert journal.exists() and not (tmp / out).exists(), rec.stderr


def printed(proc: Proc) -> List[str]:
    return (proc.stdout + proc.stderr).splitlines()


def missing(shown: List[str], lines: List[str]) -> List[str]:
    real: Set[str] = {shape(line) for line in lines}
    return [line for line in shown if shape(line) not in real]


@pytest.mark.parametrize("where, command, shown, before", SAMPLES)
def test_every_sample_output_is_what_the_command_prints(
    run: Any,
    sim_port: int,
    tmp_path: Path,
    where: str,
    command: str,
    shown: List[str],
    before: List[str],
) -> None:
    for earlier in before:
        assert run(*adjusted(earlier, sim_port, tmp_path)).finish(60) == 0, earlier
    line = adjusted(command, sim_port, tmp_path)
    if line[0] == "recover":
        interrupt_a_take(run, line[1], sim_port, tmp_path)
    proc: Proc = run(*line)
    if line[0] == "sim":
        # A client for the hello lines, and time for a step 3 s into the stream.
        port = proc.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1)
        watch = run("watch", "--port", port, "--seconds", "1")
        deadline = time.monotonic() + 10.0
        while missing(shown, printed(proc)) and time.monotonic() < deadline:
            time.sleep(0.2)
        watch.finish(20)
        proc.interrupt()
    else:
        assert proc.finish(60) == 0, f"{where}: {line}\n{proc.stderr}"
    gone = missing(shown, printed(proc))
    assert not gone, (
        f"{where}: these lines of `{command}` have no counterpart in what it prints now:\n"
        + "\n".join(f"  shown:  {g}\n  shape:  {shape(g)}" for g in gone)
        + "\nprinted:\n"
        + "\n".join(f"  {p}\n  shape:  {shape(p)}" for p in printed(proc))
    )


def test_the_pages_show_sample_outputs_of_the_commands() -> None:
    shown: Dict[str, int] = {}
    for p in SAMPLES:
        name = shlex.split(p.values[1])[1]
        shown[name] = shown.get(name, 0) + 1
    assert {"sim", "watch", "record", "demo", "lsl"} <= set(shown), shown


def test_shape_keeps_labels_and_drops_values() -> None:
    a = "frames     187  rate   60.0 Hz  drift -3 ppm  missing 0 dup 0"
    b = "frames   12000  rate  119.8 Hz  drift settling  missing 4 dup 1"
    assert shape(a) == shape(b) == "frames | rate | Hz | drift | missing"
    assert shape("frames 187  rate 60 Hz  jitter 1 ms") != shape(a)
    assert shape("kavlith record: saved 1800 frames to take1.npz") == shape(
        "kavlith record: saved 91 frames to take1.npz"
    )
    assert shape("wrote /tmp/demo/demo.npz (229 frames)") == shape("wrote /x/y/demo.npz (3 frames)")
