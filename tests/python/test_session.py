"""How every live command follows its client: a session opened in a run ends the run when the
capture server closes the connection unless the client reconnects, its batches stop at the end
of the run's time even when a frame comes while the loop waits for it, and the batch loop ends
by itself once the stream is over."""

from __future__ import annotations

import threading
import time
from typing import Callable, List

import numpy as np
import pytest

from kavlith_ws_sdk import Client, FrameBatch
from kavlith_ws_sdk.sim.motion import ProceduralMotion
from kavlith_ws_sdk.sim.server import CaptureServer
from kavlith_ws_sdk.sim.simulator import Simulator
from kavlith_ws_sdk.sim.wire import numbered_streamer
from kavlith_ws_sdk.tools.runner import End, Run
from kavlith_ws_sdk.tools.session import Session, batches


@pytest.mark.parametrize(
    "auto_reconnect, end, connections",
    [(False, End.CLOSED, 1), (True, End.TIME, 2)],
    ids=["ends_on_close", "outlives_a_close_by_reconnecting"],
)
def test_a_server_close_ends_the_run_unless_the_client_reconnects(
    make_server: Callable[..., CaptureServer], auto_reconnect: bool, end: End, connections: int
) -> None:
    server = make_server(streamer=numbered_streamer(200.0), close_after=1.0)
    taken: List[int] = []
    started = time.monotonic()
    with Run(4.0) as run:
        session = Session(
            "s", 3, False, server.port, host="127.0.0.1", auto_reconnect=auto_reconnect
        ).open_in(run)
        assert session.follow(lambda batch: taken.append(len(batch))) is end
    assert session.client.released
    assert sum(taken) == session.taken > 0
    assert len(server.hellos) >= connections
    if end is End.CLOSED:
        # Closed after a second, well before the run's four.
        assert time.monotonic() - started < 3.5


def test_batches_hold_no_frame_that_arrived_after_the_runs_time() -> None:
    # At 10 Hz the run's 1.55 s end halfway between two frames: the loop, still running, waits
    # in its read for the next frame, which comes 50 ms after the end and is not the run's.
    sim = Simulator(ProceduralMotion("walk", 10.0), port=0).start()
    kept: List[FrameBatch] = []
    try:
        with Run(1.55) as run:
            session = Session("s", 3, False, sim.port, host="127.0.0.1").open_in(run)
            assert session.follow(kept.append) is End.TIME
            end_ns = run.deadline.end_ns
            time.sleep(0.2)  # the frame after the end has surely come by now
            received = session.client.stats.received
    finally:
        sim.stop()
    arrivals = np.concatenate([b.received_ns for b in kept])
    assert end_ns is not None and arrivals.size == session.taken > 0
    assert int(arrivals.max()) < end_ns
    # The cut was needed: the client had received frames after the end.
    assert received > session.taken
    # And nothing within the time was skipped: the client's frame numbers run on unbroken.
    sequence = np.concatenate([b.sequence for b in kept])
    assert sequence.tolist() == list(range(1, sequence.size + 1))


def test_batches_end_by_themselves_when_the_server_closes_after_every_frame(
    make_server: Callable[..., CaptureServer],
) -> None:
    server = make_server(streamer=numbered_streamer(1000.0, frames=300), close_after=1.0)
    never = threading.Event()
    guard = threading.Timer(20.0, never.set)  # bounds the loop should it not end by itself
    guard.start()
    try:
        with Client(server.port, host="127.0.0.1", queue_size=1000) as client:
            stamps = [b.timestamp for b in batches(client, never)]
    finally:
        guard.cancel()
    assert not never.is_set()
    assert np.concatenate(stamps).tolist() == list(range(300))
