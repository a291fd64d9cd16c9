from __future__ import annotations

import asyncio
import contextlib
import importlib.util
import itertools
import re
import signal
import subprocess
import sys
import threading
import time
from typing import (
    Any,
    Awaitable,
    Callable,
    Dict,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
)

import numpy as np
import pytest

import kavlith_ws_sdk_ext as ext
from kavlith_ws_sdk import Client, Frame
from kavlith_ws_sdk.sim import schema
from kavlith_ws_sdk.sim.server import CaptureServer, SilentServer, free_port
from kavlith_ws_sdk.sim.motion import ReplayMotion
from kavlith_ws_sdk.sim.simulator import Simulator


def _under_wine() -> bool:
    if sys.platform != "win32":
        return False
    import ctypes

    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


def _start_children_again_on_wines_internal_error() -> None:
    """Under Wine, CreateProcess now and then fails with ERROR_INTERNAL_ERROR (1359) for a child
    that starts a moment later; Windows itself does not. A test's child process is started
    again, at most three times in all, on that error alone. A failed start leaves nothing
    behind (no child, its pipes closed), and __init__ sets every field afresh."""
    init = subprocess.Popen.__init__

    def start(self: subprocess.Popen, *args: Any, **kwargs: Any) -> None:
        for attempt in range(3):
            try:
                init(self, *args, **kwargs)
                return
            except OSError as e:
                if getattr(e, "winerror", None) != 1359 or attempt == 2:
                    raise
                time.sleep(0.2)

    subprocess.Popen.__init__ = start  # type: ignore[method-assign]


if _under_wine():
    _start_children_again_on_wines_internal_error()


#: How coarse time.monotonic() is: Windows' clock before CPython 3.13 (GetTickCount64) ticks
#: every 15.6 ms, and so do the arrival and send times read from it; finer than a microsecond
#: elsewhere.
MONOTONIC_TICK_S = 0.015625 if sys.platform == "win32" and sys.version_info < (3, 13) else 0.0


def wall_minus_monotonic_s() -> float:
    """This machine's wall clock minus its monotonic clock. It moves whenever the wall clock is
    set or slewed alone (a CI machine's moves tens of ms within seconds), which a test comparing
    wall-clock stamps with monotonic times has to allow for."""
    return time.time() - time.monotonic()


def f32(values: Sequence[float]) -> List[float]:
    """The values as the single-precision floats the wire carries."""
    return [float(v) for v in np.asarray(values, dtype=np.float32)]


TRANS = f32([0.25, -1.5, 2.75])
POSE = f32([0.01 * (i - 36) for i in range(72)])


def frame_bytes(
    trans: Sequence[float] = TRANS,
    pose: Sequence[float] = POSE,
    timestamp: int = 0,
    left: Optional[Sequence[bool]] = None,
    right: Optional[Sequence[bool]] = None,
) -> bytes:
    """One frame envelope as the capture server sends it."""
    return bytes(schema.frame_envelope(trans, pose, timestamp, left, right).SerializeToString())


class Recorder:
    """The user object and both callables of one client: records every call, thread-safely."""

    def __init__(self) -> None:
        self.frames: List[Tuple[Any, ...]] = []
        self.closes: List[int] = []  # thread ident of each close call
        self.frame_threads: set[int] = set()
        self._cond = threading.Condition()

    def on_frame(self, user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        with self._cond:
            self.frames.append((trans, quats, contact, ts))
            self.frame_threads.add(threading.get_ident())
            self._cond.notify_all()

    def on_close(self, user: Any) -> None:
        assert user is self
        with self._cond:
            self.closes.append(threading.get_ident())
            self._cond.notify_all()

    def wait_frames(self, count: int, timeout: float = 5.0) -> List[Tuple[Any, ...]]:
        with self._cond:
            self._cond.wait_for(lambda: len(self.frames) >= count, timeout)
            return list(self.frames)

    def wait_closes(self, count: int = 1, timeout: float = 10.0) -> List[int]:
        with self._cond:
            self._cond.wait_for(lambda: len(self.closes) >= count, timeout)
            return list(self.closes)


class RawClient:
    """One raw-module client with a Recorder, released at teardown."""

    def __init__(self, coordinate_type: int = 0, global_rotation: int = 0) -> None:
        self.rec = Recorder()
        self.handle: Optional[int] = ext.kavlith_ws_sdk_new(
            self.rec, self.rec.on_frame, self.rec.on_close, coordinate_type, global_rotation
        )

    def open(self, port: int, name: str = "studio", uid: int = 0) -> int:
        return ext.kavlith_ws_sdk_open(self.handle, port, name, uid)

    def close(self) -> None:
        ext.kavlith_ws_sdk_close(self.handle)

    def last(self) -> Optional[Tuple[Any, ...]]:
        return ext.kavlith_ws_sdk_get_last_msg(self.handle)

    def release(self) -> None:
        if self.handle is not None:
            ext.kavlith_ws_sdk_release(self.handle)
            self.handle = None


CLI = [sys.executable, "-m", "kavlith_ws_sdk"]


T = TypeVar("T")

# The event loops aframes() must wake: the selector loop everywhere, and on Windows also the
# proactor loop, its default, which has no add_reader.
EVENT_LOOPS: Dict[str, Callable[[], asyncio.AbstractEventLoop]] = {
    "selector": asyncio.SelectorEventLoop
}
if sys.platform == "win32":
    EVENT_LOOPS["proactor"] = asyncio.ProactorEventLoop  # type: ignore[attr-defined]


def run_on_loop(kind: str, coro: Awaitable[T]) -> T:
    """``asyncio.run(coro)`` on a new event loop of the kind ``EVENT_LOOPS`` names."""
    loop = EVENT_LOOPS[kind]()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


class LoopTicker:
    """Counts the running loop's 10 ms ticks from its creation until ``stop()``: a call that
    blocked the loop leaves the count where it was."""

    def __init__(self) -> None:
        self.ticks = 0
        self._task = asyncio.ensure_future(self._run())

    async def _run(self) -> None:
        while True:
            self.ticks += 1
            await asyncio.sleep(0.01)

    def stop(self) -> None:
        self._task.cancel()


def needs_module(name: str, what: str) -> Any:
    """Skips a test (or a parametrized case) where ``name`` cannot be imported."""
    return pytest.mark.skipif(
        importlib.util.find_spec(name) is None, reason=f"needs {name}: {what}"
    )


class Proc:
    """A command in a subprocess; its output is collected by reader threads."""

    def __init__(self, args: List[str], cwd: Any, env: Optional[Dict[str, str]] = None) -> None:
        self.popen = subprocess.Popen(
            CLI + args,
            cwd=cwd,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            errors="replace",  # the library's frame log lines may carry raw bytes
        )
        self.out: List[str] = []
        self.err: List[str] = []
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(self.popen.stdout, self.out), daemon=True),
            threading.Thread(target=self._read, args=(self.popen.stderr, self.err), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, stream: Any, lines: List[str]) -> None:
        for line in stream:
            with self._cond:
                lines.append(line)
                self._cond.notify_all()

    def wait_line(self, pattern: str, timeout: float = 10.0) -> "re.Match[str]":
        regex = re.compile(pattern)
        found: List[Optional[re.Match[str]]] = [None]

        def match() -> bool:
            for line in self.out:
                m = regex.search(line)
                if m:
                    found[0] = m
                    return True
            return self.popen.poll() is not None

        with self._cond:
            self._cond.wait_for(match, timeout)
        assert found[0] is not None, f"no line matching {pattern!r} in:\n{self.stdout}{self.stderr}"
        return found[0]

    def finish(self, timeout: float = 15.0) -> int:
        rc = self.popen.wait(timeout)
        for r in self._readers:
            r.join(5)
        return rc

    def interrupt(self, timeout: float = 15.0) -> int:
        self.popen.send_signal(signal.SIGINT)
        return self.finish(timeout)

    def stop_with_ctrl_c(self, timeout: float = 15.0) -> bool:
        """Ctrl-C, after which the command must exit 0; True. Windows under Wine delivers no
        console control event to a child with piped output: there the child is terminated and
        False returned, so that callers check what Ctrl-C prints only where it was pressed."""
        if sys.platform == "win32":
            self.popen.terminate()
            self.finish(timeout)
            return False
        assert self.interrupt(timeout) == 0, self.stderr
        return True

    def cleanup(self) -> None:
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait(10)
        for r in self._readers:
            r.join(5)
        for stream in (self.popen.stdout, self.popen.stderr):
            if stream is not None:
                stream.close()

    @property
    def stdout(self) -> str:
        with self._cond:
            return "".join(self.out)

    @property
    def stderr(self) -> str:
        with self._cond:
            return "".join(self.err)


@contextlib.contextmanager
def unraisable_reports() -> Iterator[List[Any]]:
    """What reaches ``sys.unraisablehook`` inside the block (pytest's own hook would turn it
    into a failure). Set in the test's body: older pytest installs its hook per test phase."""
    seen: List[Any] = []
    saved = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        yield seen
    finally:
        sys.unraisablehook = saved


def factory(create: Callable[..., T], finish: Callable[[T], None]) -> Iterator[Callable[..., T]]:
    """The body of a fixture that hands out ``create`` and, at teardown, calls ``finish`` on
    everything it made (``yield from factory(...)``)."""
    made: List[T] = []

    def make(*args: Any, **kwargs: Any) -> T:
        obj = create(*args, **kwargs)
        made.append(obj)
        return obj

    yield make
    for obj in made:
        finish(obj)


@pytest.fixture
def run(tmp_path: Any) -> Iterator[Any]:
    """Starts commands in subprocesses; every one still running at teardown is killed by PID."""

    def start(*args: str, env: Optional[Dict[str, str]] = None) -> Proc:
        return Proc(list(args), tmp_path, env)

    yield from factory(start, Proc.cleanup)


@pytest.fixture(scope="module")
def sim_port(tmp_path_factory: Any) -> Iterator[int]:
    """One simulator (60 Hz walk) for a module's tests, started and stopped here by its PID."""
    proc = Proc(["sim", "--port", "0"], tmp_path_factory.mktemp("sim"))
    try:
        yield int(proc.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    finally:
        proc.cleanup()


# make_client and client hand out raw-module clients (RawClient); the tests of the library's
# Client make theirs with make_sdk_client.
@pytest.fixture
def make_client() -> Iterator[Callable[..., RawClient]]:
    yield from factory(RawClient, RawClient.release)


@pytest.fixture
def client(make_client: Callable[..., RawClient]) -> RawClient:
    return make_client()


@pytest.fixture
def make_server() -> Iterator[Callable[..., CaptureServer]]:
    yield from factory(lambda **kwargs: CaptureServer(**kwargs).start(), CaptureServer.stop)


@pytest.fixture
def server(make_server: Callable[..., CaptureServer]) -> CaptureServer:
    return make_server()


@pytest.fixture
def silent_server() -> Iterator[SilentServer]:
    with SilentServer() as s:
        yield s


@pytest.fixture
def refused_port() -> int:
    return free_port()


def numbered(n: int, rate: float) -> ReplayMotion:
    """n still frames whose root x is the frame's index (the conventions keep it or negate
    it), so that a received frame names the simulator's record of it."""
    trans = np.zeros((n, 3), np.float32)
    trans[:, 0] = np.arange(n)
    return ReplayMotion(np.zeros((n, 72), np.float32), trans, rate, loop=False)


def random_poses(n: int, seed: int = 7) -> Tuple[np.ndarray, np.ndarray]:
    """SMPL poses (n, 72) with rotations of every angle up to pi, and translations (n, 3)."""
    rng = np.random.default_rng(seed)
    axes = rng.normal(size=(n, 24, 3))
    axes /= np.linalg.norm(axes, axis=2, keepdims=True)
    angles = rng.uniform(0.0, np.pi, size=(n, 24, 1))
    poses = (axes * angles).reshape(n, 72).astype(np.float32)
    trans = rng.uniform(-2.0, 2.0, size=(n, 3)).astype(np.float32)
    return poses, trans


def record_take(
    poses: np.ndarray, trans: np.ndarray, coordinate_type: int, global_rotation: bool
) -> Dict[str, np.ndarray]:
    """Streams the poses from the simulator through the library's Client and returns what
    arrived as a recording (the arrays ``kavlith record`` writes)."""
    sim = Simulator(ReplayMotion(poses, trans, 100.0, loop=False), port=0).start()
    frames: List[Frame] = []
    try:
        with Client(sim.port, convention=coordinate_type, global_rotation=global_rotation) as c:
            frames = list(itertools.islice(c.frames(timeout=5.0), len(poses)))
    finally:
        sim.stop()
    assert len(frames) == len(poses)
    t0 = frames[0].received_ns
    return {
        "timestamp": np.array([f.timestamp for f in frames], dtype=np.uint64),
        "trans": np.stack([f.translation for f in frames]),
        "quat": np.stack([f.quaternions for f in frames]),
        "contact_index": np.array([f.contact_index for f in frames], dtype=np.int8),
        "received": np.array([(f.received_ns - t0) / 1e9 for f in frames]),
        "capture": np.array([(f.capture_ns - t0) / 1e9 for f in frames]),
        "coordinate_type": np.array(coordinate_type, dtype=np.int32),
        "global_rotation": np.array(bool(global_rotation)),
    }


@pytest.fixture(name="record_take")
def record_take_fixture() -> Callable[..., Dict[str, np.ndarray]]:
    return record_take


@pytest.fixture(name="random_poses")
def random_poses_fixture() -> Callable[..., Tuple[np.ndarray, np.ndarray]]:
    return random_poses
