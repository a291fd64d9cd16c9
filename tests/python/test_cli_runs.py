"""What every command shares: ``--seconds N`` holds N seconds of frames from the first one's
arrival, ``--host`` reaches a capture server on another address, and the top level knows its
version and lists every command."""

from __future__ import annotations

import re
import subprocess
from typing import Any, Callable, Iterator, List, Tuple

import numpy as np
import pytest
from conftest import CLI, Proc, needs_module

from kavlith_ws_sdk import __version__
from kavlith_ws_sdk.tools.cli import COMMANDS, build_parser

#: The simulator's rate for the runs below, and the run's length.
RATE = 60.0
SECONDS = 1.5
#: Frames a loaded machine may shift across the window's edge (each way).
EDGE = 4


@pytest.fixture(scope="module")
def sim_at_rate(tmp_path_factory: Any) -> Iterator[int]:
    proc = Proc(["sim", "--port", "0", "--rate", f"{RATE:g}"], tmp_path_factory.mktemp("sim"))
    try:
        yield int(proc.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    finally:
        proc.cleanup()


def npz_frames(tmp_path: Any, proc: Proc) -> int:
    with np.load(tmp_path / "out.npz") as data:
        received = data["received"]
        # Every frame kept arrived within the run's seconds of the first.
        assert received[-1] - received[0] < SECONDS
        return int(received.shape[0])


def vmc_frames(tmp_path: Any, proc: Proc) -> int:
    sent, failed = proc.wait_line(r"sent (\d+) bundles, (\d+) failed").groups()
    return int(sent) + int(failed)  # nobody listens on the receiver's port: sends may fail


def line_count(pattern: str) -> Callable[[Any, Proc], int]:
    return lambda tmp_path, proc: int(proc.wait_line(pattern).group(1))


# (command line after the command's name, how many frames the run held)
COMMAND_RUNS = [
    pytest.param(["watch"], line_count(r"kavlith watch: (\d+) frames over"), id="watch"),
    pytest.param(["record", "{tmp}/out.npz"], npz_frames, id="record"),
    pytest.param(
        ["lsl", "--rate", f"{RATE:g}"],
        line_count(r"pushed (\d+) samples"),
        id="lsl",
        marks=needs_module("pylsl", "the lsl extra (pylsl with liblsl needs Python 3.10)"),
    ),
    pytest.param(
        ["vmc", "--osc-port", "9"],
        vmc_frames,
        id="vmc",
        marks=needs_module("pythonosc", "the vmc extra"),
    ),
    pytest.param(
        ["foxglove", "--ws-port", "0"],
        line_count(r"stopped after (\d+) frames"),
        id="foxglove",
        marks=needs_module("foxglove", "the foxglove extra (foxglove-sdk needs Python 3.10)"),
    ),
]


@pytest.mark.slow
@pytest.mark.parametrize("args, frames_of", COMMAND_RUNS)
def test_seconds_hold_that_many_seconds_of_frames_in_every_command(
    run: Any, sim_at_rate: int, tmp_path: Any, args: List[str], frames_of: Callable[..., int]
) -> None:
    # The open takes 800 ms, in which the simulator sends about 48 frames: counted from the end
    # of the open, the run would hold them on top.
    line = [a.format(tmp=tmp_path) for a in args]
    proc = run(*line, "--port", str(sim_at_rate), "--seconds", f"{SECONDS:g}")
    assert proc.finish(30) == 0, proc.stderr
    frames = frames_of(tmp_path, proc)
    assert abs(frames - RATE * SECONDS) <= EDGE, proc.stdout


def test_watch_summary_rate_is_frames_over_the_time_they_span(run: Any, sim_at_rate: int) -> None:
    watch = run("watch", "--port", str(sim_at_rate), "--seconds", f"{SECONDS:g}")
    assert watch.finish(30) == 0, watch.stderr
    count, span, rate = watch.wait_line(
        r"kavlith watch: (\d+) frames over ([\d.]+) s \(first to last arrival\), "
        r"mean rate ([\d.]+) Hz"
    ).groups()
    assert float(span) <= SECONDS  # (printed to 0.01 s: 1.497 reads 1.50)
    assert float(rate) == pytest.approx((int(count) - 1) / float(span), rel=0.02)
    assert float(rate) == pytest.approx(RATE, rel=0.1)


# -- another host ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "address, url", [("127.0.0.2", "ws://127.0.0.2"), ("::1", r"ws://\[::1\]")]
)
def test_watch_reaches_a_simulator_on_another_address(run: Any, address: str, url: str) -> None:
    sim = run("sim", "--host", address, "--port", "0")
    port = sim.wait_line(rf"listening on {url}:(\d+)").group(1)
    watch = run("watch", "--host", address, "--port", port, "--seconds", "1")
    assert watch.finish(20) == 0, watch.stderr
    assert re.search(rf"connected to {url}:{port}", watch.stdout)
    assert int(watch.wait_line(r"kavlith watch: (\d+) frames").group(1)) > 0
    sim.wait_line(r'hello: \{"name":"kavlith-watch","uid":0\}')
    if address == "127.0.0.2":  # which localhost never reaches (::1 it may)
        near = run("watch", "--port", port, "--seconds", "1")
        assert near.finish(20) == 1
        assert f"could not connect to ws://localhost:{port}" in near.stderr


def test_a_host_that_refuses_is_named_in_the_one_line_error(run: Any, refused_port: int) -> None:
    watch = run("watch", "--host", "127.0.0.2", "--port", str(refused_port), "--seconds", "5")
    assert watch.finish(20) == 1
    assert watch.stderr.splitlines() == [
        f"kavlith watch: error: could not connect to ws://127.0.0.2:{refused_port}: connection "
        "refused or failed (is a capture server or `kavlith sim` running on that host and port?)"
    ]


@pytest.mark.parametrize("host", ["", "a/b", "a b", "[::1", "user@host"])
def test_a_malformed_host_is_a_usage_error(host: str) -> None:
    done = subprocess.run(
        [*CLI, "watch", "--host", host], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 2
    assert "--host: host must be a host name or an IPv4 or IPv6 address" in done.stderr


# -- the top level -----------------------------------------------------------------------------


def test_version_prints_the_packages_version() -> None:
    done = subprocess.run([*CLI, "--version"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    assert done.stdout.strip() == f"kavlith {__version__}"


def names_and_helps() -> List[Tuple[str, str]]:
    sub = next(a for a in build_parser()._actions if a.dest == "command")
    return [(c.dest, c.help or "") for c in sub._choices_actions]  # type: ignore[attr-defined]


def test_the_top_level_help_lists_every_command_with_its_line() -> None:
    done = subprocess.run([*CLI, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    listed = names_and_helps()
    assert [name for name, _ in listed] == [c.__name__.rsplit(".", 1)[1] for c in COMMANDS]
    for name, help_line in listed:
        assert re.search(rf"^\s+{name}\s+{re.escape(help_line[:30])}", done.stdout, re.M), name
