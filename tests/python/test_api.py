"""The Python API as a user meets it: misuse gets one exact exception, a handler's failure is
visible by default, connection failures are ConnectionErrors, connect handlers, ``async with``,
batches and frames that behave like Python values."""

from __future__ import annotations

import asyncio
import logging
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator, List

import numpy as np
import pytest
from conftest import LoopTicker, factory, unraisable_reports
from test_client import envelopes, wait_until

import kavlith_ws_sdk
from kavlith_ws_sdk import (
    Client,
    ClosedWhileOpeningError,
    ConnectFailedError,
    ConnectResult,
    Convention,
    Frame,
)
from kavlith_ws_sdk.sim.schema import frame_envelope
from kavlith_ws_sdk.sim.server import CaptureServer


@pytest.fixture
def clients() -> Iterator[Callable[..., Client]]:
    yield from factory(Client, Client.release)


def connected(make: Callable[..., Client], server: CaptureServer, **kwargs: Any) -> Client:
    before = len(server.hellos)
    c = make(server.port, **kwargs)
    c.open()
    assert len(server.wait_for_hellos(before + 1)) == before + 1
    return c


class Misuse:
    """What a row of the misuse table may use: a server, a refused port and clients."""

    def __init__(self, server: CaptureServer, refused_port: int, make: Callable[..., Client]):
        self.server = server
        self.refused_port = refused_port
        self.make = make

    def in_handler(self, call: Callable[[Client], object]) -> None:
        """Runs ``call(client)`` inside the client's frame handler and raises here what it
        raised there."""
        c = connected(self.make, self.server)
        raised: List[BaseException] = []
        done = threading.Event()

        @c.on_frame
        def handler(frame: Frame) -> None:
            c.remove_handler(handler)  # once
            try:
                call(c)
            except BaseException as exc:
                raised.append(exc)
            done.set()

        self.server.send(envelopes(1)[0])
        assert done.wait(10.0), "the handler never ran"
        if raised:
            raise raised[0]

    def remove_twice(self) -> None:
        c = self.make(self.server.port)

        def handler(frame: Frame) -> None:
            pass

        c.on_frame(handler)
        c.remove_handler(handler)
        c.remove_handler(handler)

    def open_after_release(self) -> None:
        c = self.make(self.server.port)
        c.release()
        c.open()

    def async_with(self, port: int) -> None:
        async def enter() -> None:
            async with Client(port):
                pass  # pragma: no cover

        asyncio.run(enter())


def _first_async_frame(c: Client) -> object:
    async def first() -> object:
        return await c.aframes().__anext__()

    return asyncio.run(first())


# (case, what it does, the exception, a piece of its message)
MISUSE = [
    ("convention-positional", lambda m: Client(m.server.port, "studio", 0, 3),
     TypeError, "positional"),
    ("unknown-keyword", lambda m: Client(m.server.port, coordinate_type=3),
     TypeError, "coordinate_type"),
    ("convention-out-of-range", lambda m: Client(m.server.port, convention=7),
     ValueError, "0..6"),
    ("convention-not-an-int", lambda m: Client(m.server.port, convention="3"),
     TypeError, "Convention"),
    ("read-with-timeout-in-handler", lambda m: m.in_handler(lambda c: c.read(timeout=1.0)),
     RuntimeError, "fills the queue"),
    ("frames-in-handler", lambda m: m.in_handler(lambda c: c.frames()),
     RuntimeError, "fills the queue"),
    ("aframes-in-handler", lambda m: m.in_handler(_first_async_frame),
     RuntimeError, "fills the queue"),
    ("close-in-handler", lambda m: m.in_handler(lambda c: c.close()),
     RuntimeError, "waits for that thread"),
    ("open-in-handler", lambda m: m.in_handler(lambda c: c.open()),
     RuntimeError, "waits for that thread"),
    ("remove-a-handler-twice", lambda m: m.remove_twice(),
     ValueError, "not a registered handler"),
    ("handler-not-callable", lambda m: m.make(m.server.port).on_frame(5),
     TypeError, "callable"),
    ("async-with-on-a-refused-port", lambda m: m.async_with(m.refused_port),
     ConnectFailedError, "connection refused or failed"),
    ("read-without-a-queue", lambda m: m.make(m.server.port, queue_size=0).read(),
     ValueError, "queue_size=0"),
    ("open-after-release", lambda m: m.open_after_release(),
     RuntimeError, "released"),
]  # fmt: skip


@pytest.mark.parametrize("case, action, error, message", MISUSE, ids=[r[0] for r in MISUSE])
def test_misuse_gets_its_exact_exception(
    server: CaptureServer,
    refused_port: int,
    clients: Callable[..., Client],
    case: str,
    action: Callable[[Misuse], object],
    error: type,
    message: str,
) -> None:
    with pytest.raises(BaseException) as info:
        action(Misuse(server, refused_port, clients))
    assert type(info.value) is error, repr(info.value)
    assert message in str(info.value)


def test_a_handlers_exception_is_printed_when_logging_is_not_configured(
    server: CaptureServer, tmp_path: Path
) -> None:
    script = textwrap.dedent(
        f"""
        import threading
        from kavlith_ws_sdk import Client

        c = Client({server.port})
        taken = []
        done = threading.Event()

        @c.on_frame
        def boom(frame):
            raise ValueError("boom in a handler")

        @c.on_frame
        def count(frame):
            taken.append(frame)
            if len(taken) == 3:
                done.set()

        c.open()
        assert done.wait(10)
        c.release()
        print("frames after the failing handler:", len(taken))
        """
    )
    path = tmp_path / "handler.py"  # a file, so that the traceback shows the failing line
    path.write_text(script, encoding="utf-8")
    proc = subprocess.Popen(
        [sys.executable, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        server.wait_for_hellos(1, timeout=20.0)
        server.send_many(envelopes(3))
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert out == "frames after the failing handler: 3\n"
    header = (
        rf"^Exception ignored in frame handler of <kavlith_ws_sdk\.Client "
        rf"ws://localhost:{server.port} \w+>: <function boom at 0x[0-9a-fA-F]+>$"
    )
    assert len(re.findall(header, err, re.MULTILINE)) == 3, err
    assert err.count("Traceback (most recent call last):") == 3
    assert 'raise ValueError("boom in a handler")' in err
    assert err.count("ValueError: boom in a handler\n") == 3


@pytest.mark.parametrize("event", ["frame", "connect", "disconnect"])
def test_a_failing_handler_reaches_the_hook_and_the_logger_and_the_next_one_runs(
    server: CaptureServer,
    clients: Callable[..., Client],
    caplog: pytest.LogCaptureFixture,
    event: str,
) -> None:
    caplog.set_level(logging.ERROR, logger="kavlith_ws_sdk")
    c = clients(server.port)
    ran = threading.Event()

    def failing(*args: Any) -> None:
        raise KeyError(event)

    register = getattr(c, f"on_{event}")
    register(failing)
    register(lambda *args: ran.set())
    with unraisable_reports() as reports:
        c.open()
        server.wait_for_hellos(1)
        if event == "frame":
            server.send(envelopes(1)[0])
        elif event == "disconnect":
            server.close_peer(1000)
        assert ran.wait(10.0)  # after the failing handler was reported
    assert len(reports) == 1
    report = reports[0]
    assert report.exc_type is KeyError and report.object is failing
    assert report.err_msg == f"Exception ignored in {event} handler of {c!r}"
    assert report.exc_traceback is not None
    logged = [r for r in caplog.records if r.name == "kavlith_ws_sdk" and r.exc_info]
    assert len(logged) == 1 and logged[0].exc_info[0] is KeyError  # type: ignore[index]


def test_except_connection_error_catches_a_refused_open(refused_port: int) -> None:
    script = textwrap.dedent(
        f"""
        import asyncio
        from kavlith_ws_sdk import Client

        try:
            with Client({refused_port}):
                pass
        except ConnectionError as exc:
            print("with:", type(exc).__name__, isinstance(exc, OSError), exc.port)

        async def main():
            try:
                async with Client({refused_port}):
                    pass
            except ConnectionError as exc:
                print("async with:", type(exc).__name__)

        asyncio.run(main())
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        f"with: ConnectFailedError True {refused_port}\nasync with: ConnectFailedError\n"
    )
    assert done.stderr == ""


def test_connect_handlers_run_after_open_and_after_each_reconnect(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    c = clients(server.port, auto_reconnect=True, reconnect_delay=0.05, reconnect_max_delay=0.2)
    calls: List[tuple[int, bool]] = []
    c.on_connect(lambda: calls.append((threading.get_ident(), c.connected)))
    assert c.open() is ConnectResult.CONNECTED
    assert calls == [(threading.get_ident(), True)]  # on this thread, before open returned
    assert c.open() is ConnectResult.ALREADY_CONNECTED
    assert len(calls) == 1
    server.wait_for_hellos(1)
    server.close_peer(1000)
    assert wait_until(lambda: len(calls) == 2, 10.0)
    assert calls[1][0] != threading.get_ident() and calls[1][1]  # the reconnect thread
    assert len(server.wait_for_hellos(2)) == 2


def test_async_with_opens_without_blocking_the_loop_and_releases_on_the_way_out(
    server: CaptureServer,
) -> None:
    async def main() -> "tuple[Client, int, List[int]]":
        ticker = LoopTicker()
        got: List[int] = []
        async with Client(server.port) as c:
            during_open = ticker.ticks
            assert c.connected
            server.wait_for_hellos(1)
            server.send_many(envelopes(3))
            async for frame in c.aframes(timeout=5.0):
                got.append(frame.timestamp)
                if len(got) == 3:
                    break
        ticker.stop()
        return c, during_open, got

    c, during_open, got = asyncio.run(main())
    assert during_open >= 20  # the loop ran on through the 800 ms open
    assert got == [0, 1, 2]
    assert c.released and not c.connected
    assert server.wait_for_close(5.0) is not None


def test_a_cancelled_async_with_leaves_no_connection_behind(server: CaptureServer) -> None:
    c = Client(server.port)

    async def main() -> None:
        async def use() -> None:
            async with c:
                await asyncio.sleep(30)  # pragma: no cover

        task = asyncio.ensure_future(use())
        await asyncio.sleep(0.2)  # inside the 800 ms open
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert c.released
    server.wait_for_hellos(1)
    assert server.wait_for_close(5.0) is not None


def test_a_removed_handler_is_no_longer_called(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    c = connected(clients, server)
    calls: List[str] = []

    def both(*args: Any) -> None:
        calls.append("frame" if args else "disconnect")

    c.on_frame(both)
    c.on_disconnect(both)
    server.send(envelopes(1)[0])
    assert wait_until(lambda: calls == ["frame"])
    c.remove_handler(both)  # from every event it was registered for
    server.send_many(envelopes(3))
    assert wait_until(lambda: c.stats.received == 4)
    server.close_peer(1000)
    assert wait_until(lambda: not c.connected)
    time.sleep(0.1)
    assert calls == ["frame"]


def test_a_batch_is_a_sized_iterable_of_frames(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    c = connected(clients, server)
    empty = c.read()
    assert len(empty) == 0 and not empty and list(empty) == []
    server.send_many(envelopes(5))
    assert wait_until(lambda: c.stats.received == 5)
    batch = c.read()
    assert len(batch) == 5 and batch
    frames = list(batch)
    assert [f.timestamp for f in frames] == [0, 1, 2, 3, 4]
    assert all(isinstance(f, Frame) for f in frames)
    assert frames[-1] == c.latest() and frames[0] != c.latest()
    with pytest.raises(ValueError):
        frames[0].quaternions[0, 0] = 2.0  # read-only views, as every Frame's arrays
    with pytest.raises(AttributeError):
        batch.sequence = batch.sequence  # type: ignore[misc]
    copy = pickle.loads(pickle.dumps(batch))
    assert len(copy) == 5 and list(copy) == frames
    assert repr(batch) == "<FrameBatch of 5 frames, sequence 1..5>"


def _frame(**changes: Any) -> Frame:
    values = {
        "translation": np.array([0.0, 1.0, 2.0], np.float32),
        "quaternions": np.tile(np.array([0.0, 0.0, 0.0, 1.0], np.float32), (24, 1)),
        "contact_index": -1,
        "timestamp": 7,
        "received_ns": 11,
        "capture_ns": 5,
    }
    values.update(changes)
    return Frame(**values)


# (case, the other frame, equal to _frame())
EQUALITY = [
    ("same values", _frame(), True),
    ("negative zero", _frame(translation=np.array([-0.0, 1.0, 2.0], np.float32)), True),
    ("other translation", _frame(translation=np.array([0.0, 1.0, 3.0], np.float32)), False),
    ("other quaternion", _frame(quaternions=np.zeros((24, 4), np.float32)), False),
    ("other timestamp", _frame(timestamp=8), False),
    ("other capture time", _frame(capture_ns=6), False),
    ("other contact", _frame(contact_index=0), False),
    ("a plain tuple", tuple(_frame()), False),
]


@pytest.mark.parametrize("case, other, equal", EQUALITY, ids=[r[0] for r in EQUALITY])
def test_frames_compare_by_value(case: str, other: Any, equal: bool) -> None:
    assert (_frame() == other) is equal and (other == _frame()) is equal
    assert (_frame() != other) is (not equal) and (other != _frame()) is (not equal)


@pytest.mark.parametrize(
    "name, value",
    [
        ("port", 9011),
        ("url", "ws://localhost:9011"),
        ("name", "other"),
        ("uid", 5),
        ("convention", Convention.RIGHT_DOWN_FORWARD),
        ("global_rotation", True),
        ("connected", True),
    ],
)
def test_settings_and_state_are_read_only(
    clients: Callable[..., Client], name: str, value: Any
) -> None:
    c = clients(9010, name="studio", uid=7, convention=Convention.RIGHT_UP_BACK)
    before = getattr(c, name)
    with pytest.raises(AttributeError):
        setattr(c, name, value)
    assert getattr(c, name) == before
    assert (c.port, c.url, c.name, c.uid) == (9010, "ws://localhost:9010", "studio", 7)
    assert c.convention is Convention.RIGHT_UP_BACK and c.global_rotation is False


@pytest.mark.parametrize(
    "module, old, new",
    [
        ("kavlith_ws_sdk", "ConnectionRefused", ConnectFailedError),
        ("kavlith_ws_sdk", "ClosedWhileOpening", ClosedWhileOpeningError),
        ("kavlith_ws_sdk.errors", "ConnectionRefused", ConnectFailedError),
    ],
)
def test_the_old_names_still_work_with_a_deprecation_warning(
    module: str, old: str, new: type
) -> None:
    with pytest.warns(DeprecationWarning, match=f"{old} is deprecated .* use {new.__name__}"):
        found = getattr(sys.modules[module], old)
    assert found is new
    with pytest.raises(AttributeError):
        kavlith_ws_sdk.NoSuchName  # type: ignore[attr-defined]  # noqa: B018


# Where each word of a member's name points, in SMPL axes (y up, facing +z, x to the left).
DIRECTIONS = {
    "RIGHT": (-1, 0, 0),
    "LEFT": (1, 0, 0),
    "UP": (0, 1, 0),
    "DOWN": (0, -1, 0),
    "FORWARD": (0, 0, 1),
    "BACK": (0, 0, -1),
}


def test_each_convention_is_named_for_where_its_translation_axes_point(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    pairs = [(convention, clients(server.port, convention=convention)) for convention in Convention]
    openers = [threading.Thread(target=c.open) for _, c in pairs]  # the 800 ms waits at once
    for t in openers:
        t.start()
    for t in openers:
        t.join(10.0)
    assert len(server.wait_for_hellos(len(pairs))) == len(pairs)
    smpl = np.array([0.5, 1.25, 2.0])
    payload = frame_envelope(smpl.tolist(), [0.0] * 72).SerializeToString()
    for peer in range(len(pairs)):
        server.send(payload, peer=peer)
    for convention, c in pairs:
        assert wait_until(lambda c=c: c.latest() is not None)
        frame = c.latest()
        assert frame is not None
        axes = [DIRECTIONS[word] for word in convention.name.split("_")]
        np.testing.assert_array_equal(frame.translation, np.array(axes) @ smpl, convention.name)
