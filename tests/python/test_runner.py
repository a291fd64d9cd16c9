"""The commands' runner: a run ends for the first reason that comes (its time, Ctrl-C or
SIGTERM, the capture server closing the connection), releases what it holds last first whatever
ended it, and puts the signal handlers back."""

from __future__ import annotations

import signal
import time
from typing import Callable, List

import pytest

from kavlith_ws_sdk import Client
from kavlith_ws_sdk.sim.server import CaptureServer
from kavlith_ws_sdk.tools.runner import Deadline, End, Run


def test_a_deadline_counts_down_to_zero_and_none_has_no_end() -> None:
    deadline = Deadline(0.2)
    left = deadline.remaining()
    assert left is not None and 0.1 < left <= 0.2 and not deadline.expired
    time.sleep(0.25)
    assert deadline.remaining() == 0.0 and deadline.expired
    assert Deadline(None).remaining() is None and not Deadline(None).expired


def raise_signal(sig: int) -> Callable[[Run], None]:
    return lambda run: signal.raise_signal(sig)


ENDINGS = [
    pytest.param(0.3, lambda run: None, End.TIME, id="time"),
    pytest.param(None, raise_signal(signal.SIGINT), End.INTERRUPT, id="ctrl_c"),
    pytest.param(None, raise_signal(signal.SIGTERM), End.INTERRUPT, id="sigterm"),
    pytest.param(30.0, lambda run: run.stop(End.FINISHED), End.FINISHED, id="stopped"),
]


@pytest.mark.parametrize("seconds, tick, expected", ENDINGS)
def test_a_run_ends_for_its_reason_and_releases_last_first(
    seconds: float, tick: Callable[[Run], None], expected: End
) -> None:
    before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    released: List[str] = []
    started = time.monotonic()
    with Run(seconds) as run:
        run.release(lambda: released.append("first"))
        run.release(lambda: released.append("second"))
        end = run.every(0.02, lambda: tick(run))
        assert run.is_set() and released == []
    assert end is expected and run.end is expected
    assert released == ["second", "first"]
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before
    assert time.monotonic() - started < 10.0
    if expected is End.TIME:
        # (Less a hair: the difference of two float readings can round below it.)
        assert time.monotonic() - started >= 0.3 - 1e-6


def test_a_run_ends_when_the_capture_server_closes_the_connection(server: CaptureServer) -> None:
    with Run(30.0) as run:
        client = Client(server.port, queue_size=0)
        run.release(client.release)
        run.end_on_close(client)
        client.open()
        server.wait_for_hellos(1)
        server.close_peer()
        assert run.every(0.02, lambda: None) is End.CLOSED
    assert client.released


def test_an_exception_passes_through_after_the_release() -> None:
    released: List[str] = []
    with pytest.raises(KeyboardInterrupt):  # Ctrl-C outside follow(): the command's to handle
        with Run() as run:
            run.release(lambda: released.append("client"))
            signal.raise_signal(signal.SIGINT)
    assert released == ["client"]


def test_interrupts_are_ignored_while_held_and_end_the_run_again_after() -> None:
    with Run() as run:
        with run.interrupts_held():
            signal.raise_signal(signal.SIGINT)  # ignored: a recording is being written
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
