from __future__ import annotations

import threading
from typing import Any, Callable, Iterator, List, Optional, Tuple

import pytest

import kavlith_ws_sdk_ext as ext
from kavlith_ws_sdk.capture_server import CaptureServer, SilentServer, free_port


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


class Client:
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


@pytest.fixture
def make_client() -> Iterator[Callable[..., Client]]:
    clients: List[Client] = []

    def make(coordinate_type: int = 0, global_rotation: int = 0) -> Client:
        c = Client(coordinate_type, global_rotation)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.release()


@pytest.fixture
def client(make_client: Callable[..., Client]) -> Client:
    return make_client()


@pytest.fixture
def make_server() -> Iterator[Callable[..., CaptureServer]]:
    servers: List[CaptureServer] = []

    def make(**kwargs: Any) -> CaptureServer:
        s = CaptureServer(**kwargs).start()
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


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
