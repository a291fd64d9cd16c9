"""kavlith_ws_sdk.Client end to end against the loopback capture server."""

from __future__ import annotations

import asyncio
import gc
import logging
import re
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
import pytest
from conftest import EVENT_LOOPS, LoopTicker, factory, run_on_loop
from gauges import handles, threads

from kavlith_ws_sdk import (
    Client,
    ClosedWhileOpeningError,
    ConnectError,
    ConnectFailedError,
    ConnectionLostError,
    ConnectResult,
    Frame,
    deferred_releases,
)
from kavlith_ws_sdk.sim.server import CaptureServer
from kavlith_ws_sdk.sim.schema import frame_envelope

ROOT = Path(__file__).resolve().parents[2]


def wait_until(cond: Callable[[], bool], timeout: float = 5.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


def envelopes(count: int, seed: int = 1) -> List[bytes]:
    """``count`` distinct frames with timestamps 0..count-1 and varied contact flags."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        left = [bool(b) for b in rng.integers(0, 2, 3)] if i % 3 else None
        out.append(
            frame_envelope(
                rng.uniform(-2, 2, 3).tolist(),
                rng.uniform(-3, 3, 72).tolist(),
                timestamp=i,
                left_foot=left,
                right_foot=[False, True] if left is not None else None,
            ).SerializeToString()
        )
    return out


@pytest.fixture
def make_sdk_client() -> Iterator[Callable[..., Client]]:
    """Clients of the Python layer, released at teardown."""
    yield from factory(Client, Client.release)


def assert_same_frame(frame: Frame, raw: Tuple[Any, ...]) -> None:
    """``frame`` holds exactly the raw module's values: same 32-bit floats, same ints."""
    trans, quats, contact, ts = raw
    assert frame.translation.dtype == np.float32 and frame.translation.shape == (3,)
    assert frame.quaternions.dtype == np.float32 and frame.quaternions.shape == (24, 4)
    # Widening back to double gives the raw module's Python floats exactly.
    assert frame.translation.astype(np.float64).tolist() == trans
    assert frame.quaternions.astype(np.float64).tolist() == quats
    assert frame.translation.tobytes() == np.array(trans, np.float32).tobytes()
    assert (frame.contact_index, frame.timestamp) == (contact, ts)


# -- receiving --------------------------------------------------------------------------------


@pytest.mark.parametrize("coordinate_type, global_rotation", [(0, False), (3, True)])
def test_every_receive_path_yields_the_raw_modules_frames_in_order(
    make_server: Callable[..., CaptureServer],
    make_client: Callable[..., Any],
    make_sdk_client: Callable[..., Client],
    coordinate_type: int,
    global_rotation: bool,
) -> None:
    server = make_server()
    raw = make_client(coordinate_type, int(global_rotation))
    assert raw.open(server.port) == 0
    server.wait_for_hellos(1)
    c = make_sdk_client(server.port, convention=coordinate_type, global_rotation=global_rotation)
    handled: List[Frame] = []
    handler_threads: set[int] = set()

    @c.on_frame
    def record(frame: Frame) -> None:
        handled.append(frame)
        handler_threads.add(threading.get_ident())

    assert c.latest() is None
    assert c.open() is ConnectResult.CONNECTED
    assert len(server.wait_for_hellos(2)) == 2
    payloads = envelopes(30)
    server.send_many(payloads, peer=0)
    server.send_many(payloads, peer=1)
    expected = raw.rec.wait_frames(30)
    assert [f[3] for f in expected] == list(range(30))

    queued = list(c.frames(timeout=2.0))
    assert len(queued) == 30
    assert wait_until(lambda: len(handled) == 30)
    for path in (queued, handled):
        for frame, want in zip(path, expected):
            assert_same_frame(frame, want)
    assert handler_threads and threading.get_ident() not in handler_threads
    latest = c.latest()
    assert latest is not None and latest.received_ns == queued[-1].received_ns
    assert_same_frame(latest, expected[-1])
    # Arrival times are taken in order on the I/O thread.
    arrivals = [f.received_ns for f in queued]
    assert arrivals == sorted(arrivals) and arrivals[-1] <= time.monotonic_ns()
    stats = c.stats
    assert (stats.received, stats.dropped, stats.queued) == (30, 0, 0)


def test_frames_are_read_only(
    server: CaptureServer, make_sdk_client: Callable[..., Client]
) -> None:
    c = make_sdk_client(server.port)
    c.open()
    server.wait_for_hellos(1)
    server.send(envelopes(1)[0])
    assert wait_until(lambda: c.latest() is not None)
    frame = c.latest()
    assert frame is not None
    with pytest.raises(ValueError):
        frame.quaternions[0, 0] = 1.0
    with pytest.raises(ValueError):
        frame.translation[0] = 1.0
    with pytest.raises(AttributeError):
        frame.timestamp = 5  # type: ignore[misc]


def test_full_queue_drops_oldest_and_counts(
    server: CaptureServer, make_sdk_client: Callable[..., Client]
) -> None:
    c = make_sdk_client(server.port, queue_size=4, rate_window=0.3)
    c.open()
    server.wait_for_hellos(1)
    server.send_many(envelopes(20))
    assert wait_until(lambda: c.stats.received == 20)
    stats = c.stats
    assert (stats.dropped, stats.queued) == (16, 4)
    assert stats.rate_hz > 0 and stats.latest_age_s is not None and stats.latest_age_s >= 0
    assert [f.timestamp for f in c.frames(timeout=0.2)] == [16, 17, 18, 19]
    # A slow consumer: frames keep arriving while it holds one; the newest four survive.
    it = c.frames(timeout=2.0)
    server.send(envelopes(21)[20])
    assert next(it).timestamp == 20
    server.send_many(envelopes(30)[21:])
    assert wait_until(lambda: c.stats.received == 30)
    assert [f.timestamp for f in c.frames(timeout=0.2)] == [26, 27, 28, 29]
    assert c.stats.dropped == 16 + 5
    time.sleep(0.35)
    assert c.stats.rate_hz == 0.0


@pytest.mark.parametrize("loop_kind", list(EVENT_LOOPS))
def test_aframes_inside_a_running_event_loop(
    server: CaptureServer, make_sdk_client: Callable[..., Client], loop_kind: str
) -> None:
    c = make_sdk_client(server.port)
    c.open()
    server.wait_for_hellos(1)
    payloads = envelopes(10)

    async def main() -> Tuple[List[int], int]:
        loop = asyncio.get_running_loop()
        got: List[int] = []
        ticker = LoopTicker()

        async def consume() -> None:
            async for frame in c.aframes(timeout=3.0):
                got.append(frame.timestamp)
                if len(got) == len(payloads):
                    break

        consumer = asyncio.ensure_future(consume())
        # Frames arrive only after the consumer waits, so it must be woken from the I/O thread.
        await asyncio.sleep(0.2)
        await loop.run_in_executor(None, server.send_many, payloads)
        await asyncio.wait_for(consumer, 5.0)
        ticker.stop()
        return got, ticker.ticks

    got, ticks = run_on_loop(loop_kind, main())
    assert got == list(range(10))
    assert ticks >= 10  # the loop kept running while the consumer waited


def take_all(c: Client, call: str, timeout: float, got: List[int]) -> None:
    """Takes frames with ``call`` until it ends, appending their timestamps to ``got`` as they
    come; raises what the call raises."""
    if call == "read":
        while True:
            batch = c.read(timeout=timeout)
            if not batch:
                return
            got.extend(batch.timestamp.tolist())
    elif call == "frames":
        got.extend(f.timestamp for f in c.frames(timeout=timeout))
    else:

        async def consume() -> None:
            async for f in c.aframes(timeout=timeout):
                got.append(f.timestamp)

        asyncio.run(consume())


# (how the stream ends, client settings, the waiting call's time-out, what the call raises)
END_REASONS = [
    ("time-out", {}, 1.0, None),
    ("close", {}, 30.0, None),
    ("release", {}, 30.0, None),
    ("server-closes", {}, 30.0, ConnectionLostError),
    # Lost, but a reconnect is pending (not due before the time-out): the wait goes on.
    (
        "server-closes-reconnect-pending",
        {"auto_reconnect": True, "reconnect_delay": 5.0},
        1.0,
        None,
    ),
]


@pytest.mark.parametrize("call", ["read", "frames", "aframes"])
@pytest.mark.parametrize(
    "how, settings, timeout, error", END_REASONS, ids=[r[0] for r in END_REASONS]
)
def test_a_waiting_call_tells_a_lost_connection_from_a_time_out_or_a_close(
    server: CaptureServer,
    make_sdk_client: Callable[..., Client],
    call: str,
    how: str,
    settings: Dict[str, Any],
    timeout: float,
    error: Optional[type],
) -> None:
    c = make_sdk_client(server.port, **settings)
    c.open()
    server.wait_for_hellos(1)
    got: List[int] = []
    raised: List[BaseException] = []

    def consume() -> None:
        try:
            take_all(c, call, timeout, got)
        except Exception as exc:
            raised.append(exc)

    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.2)  # the consumer waits by now
    # Three frames, then the end: the frames queued before it are delivered first.
    server.send_many(envelopes(3))
    if how in ("close", "release"):
        assert wait_until(lambda: c.stats.received == 3)
        getattr(c, how)()
    elif how.startswith("server-closes"):
        server.close_peer(1000)
    started = time.monotonic()
    t.join(20.0)
    assert not t.is_alive()
    assert got == [0, 1, 2]
    assert [type(e) for e in raised] == ([error] if error else [])
    if error is None and timeout > 5:
        assert time.monotonic() - started < 5  # ended by the event, not by the time-out
    if raised:
        assert isinstance(raised[0], ConnectionError) and f":{server.port}" in str(raised[0])
        # The state stays until the client is opened or closed again.
        with pytest.raises(ConnectionLostError):
            next(c.frames())
        c.close()
        assert list(c.frames()) == [] and not c.read(timeout=1.0)


# -- connection state -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, error, code",
    [
        ("refused", ConnectFailedError, ConnectResult.FAILED),
        ("closes-while-opening", ClosedWhileOpeningError, ConnectResult.CLOSED_WHILE_OPENING),
    ],
)
def test_open_raises_typed_errors(
    make_server: Callable[..., CaptureServer],
    refused_port: int,
    make_sdk_client: Callable[..., Client],
    kind: str,
    error: type,
    code: ConnectResult,
) -> None:
    port = refused_port if kind == "refused" else make_server(close_after=0.05).port
    c = make_sdk_client(port)
    with pytest.raises(error) as info:
        c.open()
    assert isinstance(info.value, ConnectError) and isinstance(info.value, ConnectionError)
    assert info.value.code is code and info.value.code == int(code)
    assert info.value.port == port and f"ws://localhost:{port}" in str(info.value)
    assert not c.connected


def test_second_open_reports_already_connected(
    server: CaptureServer, make_sdk_client: Callable[..., Client]
) -> None:
    c = make_sdk_client(server.port)
    assert c.open() is ConnectResult.CONNECTED and c.connected
    t0 = time.monotonic()
    assert c.open() is ConnectResult.ALREADY_CONNECTED
    assert time.monotonic() - t0 < 0.5  # at once, not another open wait
    assert len(server.wait_for_peers(1)) == 1


@pytest.mark.parametrize("error", [ZeroDivisionError, KeyboardInterrupt])
def test_context_manager_closes_on_exception(server: CaptureServer, error: type) -> None:
    with pytest.raises(error):
        with Client(server.port) as c:
            assert c.connected
            server.wait_for_hellos(1)
            raise error()
    assert c.released and not c.connected
    assert server.wait_for_close() is not None
    c.close()  # idempotent after release
    c.release()
    with pytest.raises(RuntimeError, match="released"):
        c.open()


def test_close_is_idempotent_and_reopen_works(
    server: CaptureServer, make_sdk_client: Callable[..., Client]
) -> None:
    c = make_sdk_client(server.port)
    c.close()  # never opened
    c.open()
    c.close()
    c.close()
    assert not c.connected
    assert c.open() is ConnectResult.CONNECTED
    assert len(server.wait_for_hellos(2)) == 2


def test_close_from_a_handler_raises_at_once_while_another_thread_closes(
    server: CaptureServer, make_sdk_client: Callable[..., Client]
) -> None:
    c = make_sdk_client(server.port)
    entered, go = threading.Event(), threading.Event()
    errors: List[BaseException] = []

    @c.on_frame
    def close_from_io_thread(frame: Frame) -> None:
        entered.set()
        go.wait(5.0)
        try:
            c.close()
        except RuntimeError as exc:
            errors.append(exc)

    c.open()
    server.wait_for_hellos(1)
    server.send(envelopes(1)[0])
    assert entered.wait(5.0)
    # This close holds the client while it waits for the I/O thread, which is in the handler.
    closer = threading.Thread(target=c.close)
    closer.start()
    time.sleep(0.2)
    go.set()
    closer.join(10.0)
    assert not closer.is_alive()
    assert len(errors) == 1 and "own handlers" in str(errors[0])
    assert not c.connected


def test_peer_close_calls_disconnect_hook_once_on_the_io_thread(
    server: CaptureServer, make_sdk_client: Callable[..., Client]
) -> None:
    c = make_sdk_client(server.port)
    calls: List[int] = []
    c.on_disconnect(lambda: calls.append(threading.get_ident()))
    c.open()
    server.wait_for_hellos(1)
    server.close_peer(1000)
    assert wait_until(lambda: len(calls) == 1)
    assert calls[0] != threading.get_ident()
    assert not c.connected and not c.reconnecting
    time.sleep(0.2)
    assert len(calls) == 1
    c.close()
    assert len(calls) == 1


def test_reconnects_after_server_restart_and_stops_on_close(
    make_server: Callable[..., CaptureServer],
    make_sdk_client: Callable[..., Client],
    caplog: pytest.LogCaptureFixture,
) -> None:
    caplog.set_level(logging.INFO, logger="kavlith_ws_sdk")
    first = make_server()
    port = first.port
    c = make_sdk_client(port, auto_reconnect=True, reconnect_delay=0.05, reconnect_max_delay=0.2)
    lost: List[bool] = []
    c.on_disconnect(lambda: lost.append(c.connected))
    c.open()
    first.wait_for_hellos(1)
    first.stop()
    assert wait_until(lambda: len(lost) == 1)
    assert lost == [False]
    assert wait_until(lambda: c.reconnecting)
    time.sleep(0.5)  # a few refused attempts while nothing listens
    second = make_server(port=port)
    assert wait_until(lambda: c.connected, 10.0)
    assert not c.reconnecting
    second.wait_for_hellos(1)
    second.send(envelopes(1)[0])
    assert wait_until(lambda: c.stats.received == 1)
    attempts = [r for r in caplog.records if "reconnect attempt" in r.getMessage()]
    assert len(attempts) >= 3
    assert any("reconnected" in r.getMessage() for r in caplog.records)

    # Lost again, then closed while reconnecting: the attempts stop.
    second.stop()
    assert wait_until(lambda: c.reconnecting)
    c.close()
    assert not c.reconnecting and not c.connected
    reconnector = [t for t in threading.enumerate() if t.name.startswith("kavlith-reconnect")]
    assert reconnector == []
    third = make_server(port=port)
    time.sleep(1.0)
    assert third.peers == [] and not c.connected


def test_open_close_cycles_leave_no_threads_or_descriptors(
    make_server: Callable[..., CaptureServer], refused_port: int
) -> None:
    closing = make_server(close_after=0.01)
    accepting = make_server()

    def cycle(i: int) -> None:
        if i % 40 == 39:
            with Client(accepting.port) as c:
                assert c.connected
            return
        port = closing.port if i % 2 else refused_port
        with pytest.raises(ConnectError):
            with Client(port):
                pass  # pragma: no cover

    for i in (0, 1, 39):
        cycle(i)
    gc.collect()
    threads0, handles0 = threads(), handles()
    deferred0 = deferred_releases()
    for i in range(100):
        cycle(i)
    gc.collect()

    # A leak per cycle would show as dozens of handles. Two more are allowed for what the system
    # allocates once and keeps (Windows creates a lock's wait event on its first contention). The
    # servers' own connections wind down on their thread: allow them a moment.
    def settled() -> bool:
        return threads() == threads0 and handles() <= handles0 + 2

    assert wait_until(settled, 5.0), ((threads(), handles()), (threads0, handles0))
    assert deferred_releases() == deferred0  # every teardown finished within its bound


# -- release and settings ---------------------------------------------------------------------


def test_garbage_collection_releases_a_client_its_handlers_refer_to(
    server: CaptureServer,
) -> None:
    def make() -> "weakref.ReferenceType[Client]":
        c = Client(server.port)
        c.on_frame(lambda frame: c.latest())  # a reference cycle through a handler
        c.open()
        return weakref.ref(c)

    ref = make()
    server.wait_for_hellos(1)
    gc.collect()
    assert ref() is None
    # Released: the native client cut the connection.
    assert server.wait_for_close(5.0) is not None


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"port": 65536}, ValueError),
        ({"port": -1}, ValueError),
        ({"port": 9010, "convention": 7}, ValueError),
        ({"port": 9010, "convention": "3"}, TypeError),
        ({"port": 9010, "convention": True}, TypeError),
        ({"port": 9010, "uid": 2**63}, ValueError),
        ({"port": 9010, "uid": -(2**63) - 1}, ValueError),
        ({"port": 9010, "queue_size": -1}, ValueError),
        ({"port": 9010, "name": "a\0b"}, ValueError),
        ({"port": "9010"}, TypeError),
        ({"port": 9010, "reconnect_delay": "1"}, TypeError),
        ({"port": 9010, "reconnect_delay": 0}, ValueError),
        ({"port": 9010, "reconnect_max_delay": float("nan")}, ValueError),
        ({"port": 9010, "reconnect_delay": 2.0, "reconnect_max_delay": 1.0}, ValueError),
        ({"port": 9010, "rate_window": -1.0}, ValueError),
        ({"port": 9010, "rate_window": float("inf")}, ValueError),
    ],
)
def test_arguments_are_checked_before_the_native_client_exists(kwargs: dict, error: type) -> None:
    with pytest.raises(error) as info:
        Client(**kwargs)
    # The message names the argument (and, for a value, the range it must lie in).
    named = [k for k in kwargs if k in str(info.value)]
    assert named, str(info.value)
    if error is ValueError and "name" not in kwargs:
        assert re.search(r"\d|>=|>", str(info.value)), str(info.value)


@pytest.mark.parametrize("state", ["connected", "reconnecting"])
def test_interpreter_exit_releases_live_clients(
    make_server: Callable[..., CaptureServer], tmp_path: Path, state: str
) -> None:
    server = make_server()
    # The child exits with its client still alive: connected, or just lost and reconnecting.
    script = textwrap.dedent(
        f"""
        import time
        from kavlith_ws_sdk import Client
        c = Client({server.port}, auto_reconnect=True, reconnect_delay=0.05)
        c.open()
        if {state == "reconnecting"}:
            deadline = time.monotonic() + 10
            while not c.reconnecting and time.monotonic() < deadline:
                time.sleep(0.01)
            assert c.reconnecting
        """
    )
    # The native access log is verbose: to files, so that a full pipe never stalls the child.
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=out, stderr=err)
        try:
            server.wait_for_hellos(1)
            if state == "reconnecting":
                time.sleep(1.2)  # past the child's 800 ms open wait
                server.close_peer(1000)
            proc.wait(20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
    stderr = (tmp_path / "err").read_bytes().decode("utf-8", "replace")
    assert proc.returncode == 0, stderr[-3000:]
    assert "Traceback" not in stderr
    assert server.wait_for_close(5.0) is not None


# -- typing -----------------------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.skipif(
    np.lib.NumpyVersion(np.__version__) < "2.3.0",
    reason="numpy before 2.3 (the newest for Python 3.8 to 3.10) gives ndarray's type parameters "
    "no defaults, and the annotations are checked against numpy's current stubs",
)
def test_mypy_strict_accepts_the_package_and_the_examples(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    # Copies, checked outside the source tree (test_examples.py runs them).
    files = []
    for example in sorted((ROOT / "examples").glob("*.py")):
        f = tmp_path / example.name
        f.write_text(example.read_text(encoding="utf-8"), encoding="utf-8")
        files.append(str(f))
    # The stub gives the poll result its exact shape (an unstubbed module would give Any).
    probe = tmp_path / "probe.py"
    # A decorated handler keeps its own type.
    probe.write_text(
        "import kavlith_ws_sdk_ext as ext\n"
        "from kavlith_ws_sdk import Client, Frame\n"
        "reveal_type(ext.kavlith_ws_sdk_get_last_msg(0))\n"
        "c = Client(9010)\n"
        "@c.on_frame\n"
        "def handler(frame: Frame) -> int:\n"
        "    return frame.timestamp\n"
        "reveal_type(handler)\n",
        encoding="utf-8",
    )
    # A convention outside 0..6 is a type error, a Convention or a literal in range is not.
    wrong = tmp_path / "wrong_convention.py"
    wrong.write_text(
        "from kavlith_ws_sdk import Client, Convention\n"
        "Client(9010, convention=Convention.RIGHT_UP_BACK)\n"
        "Client(9010, convention=2)\n"
        "Client(9010, convention=7)\n",
        encoding="utf-8",
    )
    # Run outside the source tree against the installed package, as a user's project sees it:
    # the stub package of the extension and the package's py.typed marker must be picked up.
    outputs = []
    for target in (["-p", "kavlith_ws_sdk"], [*files, str(probe)]):
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *target],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert result.returncode == 0, result.stdout + result.stderr
        outputs.append(result.stdout)
    refused = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(wrong)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    errors = [line for line in refused.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "wrong_convention.py:4:" in errors[0], refused.stdout
    assert '"convention"' in errors[0], refused.stdout
    assert "tuple[list[float], list[list[float]], int, int] | None" in outputs[1], outputs[1]
    # Its own signature, not the registration's Callable[[Frame], object].
    revealed = r'probe\.py:8: note: Revealed type is "def \(frame: .*\bFrame\]?\) -> int"'
    assert re.search(revealed, outputs[1]), outputs[1]


@pytest.mark.parametrize("auto_reconnect", [False, True])
def test_a_close_while_open_returns_leaves_the_client_down(
    make_server: Callable[..., CaptureServer],
    make_sdk_client: Callable[..., Client],
    auto_reconnect: bool,
) -> None:
    # The server closes the connection just after the open's wait, and its loss is reported
    # before open() has marked the client up: held so here by letting the native open return
    # only once the client has seen the loss.
    server = make_server()
    client = make_sdk_client(
        server.port, auto_reconnect=auto_reconnect, reconnect_delay=30.0, reconnect_max_delay=30.0
    )
    events: List[str] = []
    client.on_connect(lambda: events.append("connect"))
    client.on_disconnect(lambda: events.append("disconnect"))
    link = client._link
    native = link.stream

    class ClosedOnReturn:
        def __getattr__(self, name: str) -> Any:
            return getattr(native, name)

        def open(self, *args: Any) -> int:
            code = native.open(*args)
            server.close_peer()
            deadline = time.monotonic() + 10
            while "disconnect" not in events and time.monotonic() < deadline:
                time.sleep(0.005)
            assert events == ["disconnect"]
            return int(code)

    link.stream = ClosedOnReturn()
    try:
        client.open()
    finally:
        link.stream = native
    assert not client.connected
    assert events == ["disconnect"]  # no "connect" after the loss of that very connection
    assert client.reconnecting is auto_reconnect
    if not auto_reconnect:
        with pytest.raises(ConnectionLostError):
            client.read(timeout=0.1)
