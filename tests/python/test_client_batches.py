"""``Client.read(min_frames=N, timeout=T)``: one wake per whole batch, in the native queue, and
the arguments of every waiting call checked as ``queue.Queue.get`` checks its timeout."""

from __future__ import annotations

import math
import threading
import time
from typing import Any, Callable, Dict, Iterator, List

import pytest
from conftest import factory
from test_client import envelopes, wait_until

from kavlith_ws_sdk import Client, ConnectionLostError
from kavlith_ws_sdk.sim.server import CaptureServer


@pytest.fixture
def connected(server: CaptureServer) -> Iterator[Callable[..., Client]]:
    def make(**kwargs: Any) -> Client:
        c = Client(server.port, **kwargs)
        greeted = len(server.hellos)
        c.open()
        server.wait_for_hellos(greeted + 1)
        return c

    yield from factory(make, Client.release)


def send_paced(server: CaptureServer, payloads: List[bytes], interval: float) -> threading.Thread:
    def send() -> None:
        for p in payloads:
            server.send(p)
            time.sleep(interval)

    t = threading.Thread(target=send)
    t.start()
    return t


def test_min_frames_returns_whole_batches_of_a_paced_stream(
    server: CaptureServer, connected: Callable[..., Client]
) -> None:
    c = connected()
    sender = send_paced(server, envelopes(40), 0.005)
    batches = [c.read(max_frames=8, timeout=10.0, min_frames=8) for _ in range(5)]
    sender.join()
    # Frames come one by one, 5 ms apart: without min_frames most reads would hold one.
    assert [len(b) for b in batches] == [8] * 5
    assert [int(t) for b in batches for t in b.timestamp] == list(range(40))


def test_min_frames_without_a_timeout_waits_for_the_batch(
    server: CaptureServer, connected: Callable[..., Client]
) -> None:
    c = connected()
    sender = send_paced(server, envelopes(6), 0.02)
    batch = c.read(min_frames=6)
    sender.join()
    assert batch.timestamp.tolist() == list(range(6))


def test_min_frames_honours_the_timeout_with_what_is_queued(
    server: CaptureServer, connected: Callable[..., Client]
) -> None:
    c = connected()
    server.send_many(envelopes(3))
    assert wait_until(lambda: c.stats.queued == 3)
    started = time.monotonic()
    batch = c.read(timeout=0.3, min_frames=10)
    waited = time.monotonic() - started
    assert batch.timestamp.tolist() == [0, 1, 2]
    assert waited >= 0.3 - 0.02  # it waited for the rest, which never came
    assert not c.read(timeout=0.05, min_frames=1)


def test_min_frames_beyond_the_queue_is_a_full_queue(
    server: CaptureServer, connected: Callable[..., Client]
) -> None:
    c = connected(queue_size=4)
    server.send_many(envelopes(4))
    # More than the queue holds never comes: a full queue is the batch.
    assert len(c.read(timeout=10.0, min_frames=100)) == 4


@pytest.mark.parametrize("end", ["close", "server-closes"])
def test_a_batch_wait_ends_with_the_stream(
    server: CaptureServer, connected: Callable[..., Client], end: str
) -> None:
    c = connected()
    server.send_many(envelopes(2))
    assert wait_until(lambda: c.stats.queued == 2)
    threading.Timer(0.2, c.close if end == "close" else server.close_peer).start()
    started = time.monotonic()
    # What came before the end is delivered, not held back for the batch.
    assert c.read(timeout=30.0, min_frames=50).timestamp.tolist() == [0, 1]
    assert time.monotonic() - started < 10.0
    if end == "server-closes":
        with pytest.raises(ConnectionLostError):
            c.read(timeout=30.0, min_frames=50)


BAD_WAITS: List[Any] = [
    # (arguments, exception, words the message must hold)
    ({"timeout": "1"}, TypeError, "timeout must be a number of seconds, not str"),
    ({"timeout": True}, TypeError, "timeout must be a number of seconds, not bool"),
    ({"timeout": -0.5}, ValueError, "timeout must be >= 0 seconds"),
    ({"timeout": math.nan}, ValueError, "timeout must be >= 0 seconds"),
    ({"min_frames": 0}, ValueError, "min_frames must be in 1..max_frames"),
    ({"min_frames": 5, "max_frames": 4}, ValueError, "min_frames must be in 1..max_frames (4)"),
    ({"min_frames": 2.0}, TypeError, "min_frames must be an int, not float"),
    ({"max_frames": -1}, ValueError, "max_frames must be >= 0"),
    ({"max_frames": "3"}, TypeError, "max_frames must be an int, not str"),
]


@pytest.fixture
def unopened() -> Iterator[Client]:
    c = Client(9, queue_size=4)  # never opened: the checks come first
    yield c
    c.release()


@pytest.mark.parametrize("kwargs, error, words", BAD_WAITS)
def test_read_refuses_bad_arguments_naming_them_and_their_range(
    unopened: Client, kwargs: Dict[str, Any], error: type, words: str
) -> None:
    with pytest.raises(error) as info:
        unopened.read(**kwargs)
    assert words in str(info.value)


@pytest.mark.parametrize("call", ["frames", "aframes"])
@pytest.mark.parametrize(
    "timeout, error", [("1", TypeError), (-1, ValueError), (math.nan, ValueError)]
)
def test_the_iterators_refuse_a_bad_timeout_when_called_not_when_iterated(
    unopened: Client, call: str, timeout: Any, error: type
) -> None:
    with pytest.raises(error, match="timeout must be"):
        getattr(unopened, call)(timeout=timeout)


def test_aframes_without_a_queue_is_refused_when_called() -> None:
    c = Client(9, queue_size=0)
    try:
        with pytest.raises(ValueError, match="queue_size=0"):
            c.aframes()
    finally:
        c.release()


@pytest.mark.parametrize("timeout", [0, 0.0, math.inf])
def test_zero_and_infinite_timeouts_are_accepted(unopened: Client, timeout: float) -> None:
    # Not connected and never opened: the wait ends at once with nothing queued.
    assert not unopened.read(timeout=timeout)
