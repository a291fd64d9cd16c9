"""A Pythonic client over the private native module ``kavlith_ws_sdk._core``.

The native stream converts each frame once on the client's own I/O thread, with this client's
own conversion settings, into a bounded ring, the latest-frame slot and the counters; no Python
runs per frame unless a frame handler is registered. This module offers the ways of receiving
that can be used together: batches of numpy arrays (``read``), polling the latest frame, frame
handlers on the I/O thread, and plain or ``async`` iterators over the ring. It also tracks the
connection state, reports a connection that ends from the other side, can reopen it with
backoff, and releases the native client exactly once.

Reference structure, which keeps garbage collection working: the native stream holds its
Python objects until it goes, so it is given a weak reference to the ``Client`` and
module-level functions. The finalizer and the reconnect thread share only a ``_Link`` (the
native stream and its lock), never the ``Client`` or anything the user registered.
"""

from __future__ import annotations

import asyncio
import enum
import logging
import socket
import sys
import threading
import time
import weakref
from dataclasses import dataclass
from typing import AsyncIterator, Callable, Iterator, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from kavlith_ws_sdk import _core

__all__ = [
    "Client",
    "ClosedWhileOpening",
    "ConnectError",
    "ConnectResult",
    "ConnectionRefused",
    "Frame",
    "FrameBatch",
    "Stats",
]

log = logging.getLogger("kavlith_ws_sdk")
#: The WebSocket library's own log lines, for clients created with ``wire_log=True``.
wire_log = logging.getLogger("kavlith_ws_sdk.wire")

#: A read-only ``numpy`` array of 32-bit floats.
Float32Array = npt.NDArray[np.float32]


class ConnectResult(enum.IntEnum):
    """Result codes of the native open."""

    #: No failure and no close was reported within the 800 ms open wait.
    CONNECTED = 0
    #: The client was already connected; nothing was done.
    ALREADY_CONNECTED = 1
    #: The connection could not be made (nothing listens on the port, port 0, ...).
    FAILED = 2
    #: The server accepted the connection and closed it again within the open wait.
    CLOSED_WHILE_OPENING = 3


class ConnectError(Exception):
    """``Client.open`` could not connect; ``code`` is the native result code."""

    def __init__(self, code: ConnectResult, port: int) -> None:
        self.code = code
        self.port = port
        super().__init__(f"{_CONNECT_MESSAGES.get(code, 'open failed')} (port {port}, code {code})")


class ConnectionRefused(ConnectError):
    """Code 2: the connection attempt failed, for example because nothing listens on the port."""


class ClosedWhileOpening(ConnectError):
    """Code 3: the server accepted the connection and closed it within the open wait."""


_CONNECT_MESSAGES = {
    ConnectResult.FAILED: "connection to the capture server failed",
    ConnectResult.CLOSED_WHILE_OPENING: "the capture server closed the connection while opening",
}


class Frame(NamedTuple):
    """One converted body frame, immutable.

    ``translation``: root translation x, y, z, ``np.float32`` of shape (3,).
    ``quaternions``: one unit quaternion per SMPL joint, joint 0 first, components x, y, z, w,
    ``np.float32`` of shape (24, 4). Both arrays are read-only and hold exactly the 32-bit
    values the native client produced.
    ``contact_index``: -1 without a foot-contact flag; otherwise the position of the last
    left-foot flag set (0..), or 6 plus that of the last right-foot flag set, which wins.
    ``timestamp``: the capture application's timestamp of the frame.
    ``received_ns``: ``time.monotonic_ns()`` when the I/O thread received the frame.
    """

    translation: Float32Array
    quaternions: Float32Array
    contact_index: int
    timestamp: int
    received_ns: int


_core.set_frame_type(Frame)


class FrameBatch(NamedTuple):
    """The frames one ``Client.read()`` took from the queue, oldest first, as arrays whose
    first axis is the frame: ``translation`` (N, 3) float32, ``quaternions`` (N, 24, 4)
    float32, ``contact_index`` (N,) int8, ``timestamp`` (N,) uint64, ``received_ns`` (N,)
    int64 (``time.monotonic_ns()`` at arrival) and ``sequence`` (N,) uint64: the client's
    frame number, 1 for its first frame, so a gap shows how many frames were dropped."""

    translation: npt.NDArray[np.float32]
    quaternions: npt.NDArray[np.float32]
    contact_index: npt.NDArray[np.int8]
    timestamp: npt.NDArray[np.uint64]
    received_ns: npt.NDArray[np.int64]
    sequence: npt.NDArray[np.uint64]


@dataclass(frozen=True)
class Stats:
    """A snapshot of a client's frame counters.

    ``received``: frames delivered since the client was created. ``dropped``: frames the bounded
    queue discarded because it was full (oldest first), whether or not anyone reads the queue.
    ``queued``: frames waiting in the queue. ``rate_hz``: frames per second over the last
    ``window_s`` seconds. ``latest_age_s``: seconds since the latest frame arrived, ``None``
    before the first frame. ``latest_lag_s``: how long after its own timestamp the latest frame
    arrived, when that timestamp reads as wall-clock milliseconds within a day of this
    machine's clock (the capture application stamps frames so); ``None`` otherwise.
    """

    received: int
    dropped: int
    queued: int
    rate_hz: float
    window_s: float
    latest_age_s: Optional[float]
    latest_lag_s: Optional[float] = None


class _Link:
    """The native stream and what serialises its use. Shared by a ``Client``, its finalizer and
    its reconnect thread; holds nothing of the user's, so it never keeps a ``Client`` alive."""

    def __init__(self, stream: _core.Stream) -> None:
        self.stream = stream
        self.released = False
        # Serialises open, close and release across the user's threads and the reconnect
        # thread; reentrant because a finalizer may run on a thread that holds it.
        self.lock = threading.RLock()
        # Set by close and release: ends the reconnect loop.
        self.closing = threading.Event()
        self.reconnector: Optional[threading.Thread] = None


def _on_native_frame(ref: "weakref.ReferenceType[Client]", frame: Frame) -> None:
    # I/O thread, with the interpreter lock held for this socket read; once per frame, so the
    # handler loop is inlined here.
    client = ref()
    if client is None:
        return
    for fn in client._frame_handlers:
        try:
            fn(frame)
        except Exception:
            log.exception("frame handler %r raised", fn)


def _on_native_close(ref: "weakref.ReferenceType[Client]") -> None:
    client = ref()
    if client is not None:
        client._connection_lost()


def _on_wire_log(is_error: bool, line: str) -> None:
    # The library's entries start with their own time stamp; logging adds one already.
    if line.startswith("[") and "] " in line:
        line = line.split("] ", 1)[1]
    wire_log.log(logging.WARNING if is_error else logging.INFO, "%s", line)


def _release_link(link: _Link) -> None:
    """Releases the native client once; the body of every client's ``weakref.finalize``."""
    link.closing.set()
    if _core.on_io_thread():
        # Collected inside a native callback (the collector may run anywhere): release waits
        # for an I/O thread, maybe this very one, and for a lock a closing thread may hold.
        threading.Thread(
            target=_release_now, args=(link,), name="kavlith-release", daemon=True
        ).start()
    else:
        _release_now(link)


def _release_now(link: _Link) -> None:
    with link.lock:
        if not link.released:
            link.stream.release()
            link.released = True
    _join_reconnector(link)


def _join_reconnector(link: _Link) -> None:
    # Bounded: once closing is set the loop ends within one open (800 ms) at most.
    t = link.reconnector
    if t is not None and t is not threading.current_thread():
        t.join(5.0)


def _normalise_port(port: int) -> int:
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError(f"port must be an int, not {type(port).__name__}")
    if not 0 <= port <= 65535:
        raise ValueError(f"port must be in 0..65535, not {port}")
    return port


class Client:
    """A connection to the capture server on ``127.0.0.1:port``.

    ``name`` and ``uid`` go into the hello the server receives. ``coordinate_type`` (0..5)
    and ``global_rotation`` choose this client's conversion. ``queue_size`` bounds the queue
    behind ``read()``/``frames()``/``aframes()`` (0 disables it); when full, the oldest frame is
    dropped and counted in ``stats.dropped``. With ``auto_reconnect`` a connection that the server
    closes or that breaks is reopened from a helper thread, first after ``reconnect_delay``
    seconds, then with the delay doubled up to ``reconnect_max_delay``, until it succeeds or
    ``close()`` is called. ``rate_window`` is the span of ``stats.rate_hz`` in seconds.
    The client prints nothing; with ``wire_log`` the WebSocket library's connection-level lines
    (connects, handshakes, closes, failures; never one per frame) go to the logger
    ``kavlith_ws_sdk.wire``.

    Use it as a context manager: ``with Client(9010) as c:`` opens, and always closes and
    releases on the way out, also on exceptions and Ctrl-C. Without one, call ``open()``,
    ``close()`` and ``release()``; a client that is garbage collected or still alive at
    interpreter exit is released then.

    Threads: frame and disconnect handlers run on the client's I/O thread, one at a time;
    everything else may be called from any thread but the I/O thread.
    """

    def __init__(
        self,
        port: int,
        name: str = "kavlith_ws_sdk",
        uid: int = 0,
        coordinate_type: int = 0,
        global_rotation: bool = False,
        auto_reconnect: bool = False,
        queue_size: int = 256,
        *,
        reconnect_delay: float = 0.25,
        reconnect_max_delay: float = 5.0,
        rate_window: float = 1.0,
        wire_log: bool = False,
    ) -> None:
        self._port = _normalise_port(port)
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        if "\0" in name:
            raise ValueError("name must not contain NUL characters")
        if not -(2**63) <= uid < 2**63:
            raise ValueError("uid must fit in a signed 64-bit integer")
        if coordinate_type not in range(6):
            raise ValueError(f"coordinate_type must be in 0..5, not {coordinate_type}")
        if queue_size < 0:
            raise ValueError("queue_size must be >= 0")
        if reconnect_delay <= 0 or reconnect_max_delay < reconnect_delay:
            raise ValueError("need 0 < reconnect_delay <= reconnect_max_delay")
        if rate_window <= 0:
            raise ValueError("rate_window must be > 0")
        self._name = name
        self._uid = int(uid)
        self._coordinate_type = int(coordinate_type)
        self._global_rotation = bool(global_rotation)
        self._auto_reconnect = bool(auto_reconnect)
        self._reconnect_delay = float(reconnect_delay)
        self._reconnect_max_delay = float(reconnect_max_delay)

        # Replaced, never mutated, so the I/O thread iterates them without a lock.
        self._frame_handlers: Tuple[Callable[[Frame], object], ...] = ()
        self._disconnect_handlers: Tuple[Callable[[], object], ...] = ()
        self._connected = False
        self._has_queue = queue_size > 0

        stream = _core.Stream(
            weakref.ref(self),
            _on_native_frame,
            _on_native_close,
            _on_wire_log if wire_log else None,
            self._coordinate_type,
            self._global_rotation,
            int(queue_size),
            max(1, int(rate_window * 1e9)),
        )
        self._link = _Link(stream)
        self._finalizer = weakref.finalize(self, _release_link, self._link)

    # -- lifecycle ---------------------------------------------------------------------------

    def open(self) -> ConnectResult:
        """Connects; returns ``CONNECTED`` or ``ALREADY_CONNECTED``.

        A successful open takes 800 ms: success is the absence of a failure report within
        that wait. Raises ``ConnectionRefused`` (code 2) or ``ClosedWhileOpening`` (code 3),
        both ``ConnectError``; ``RuntimeError`` after ``release()`` or from a handler."""
        self._refuse_on_io_thread("open")
        link = self._link
        with link.lock:
            if link.released:
                raise RuntimeError("this client has been released")
            link.closing.clear()
            code = ConnectResult(link.stream.open(self._port, self._name.encode(), self._uid))
            if code in (ConnectResult.CONNECTED, ConnectResult.ALREADY_CONNECTED):
                self._connected = True
        if code == ConnectResult.FAILED:
            raise ConnectionRefused(code, self._port)
        if code == ConnectResult.CLOSED_WHILE_OPENING:
            raise ClosedWhileOpening(code, self._port)
        log.debug("connected to 127.0.0.1:%d (%s)", self._port, code.name)
        return code

    def close(self) -> None:
        """Disconnects and stops reconnecting. Idempotent; returns once the I/O thread has
        ended (the closing handshake is not waited for). Frames stay pollable, and ``open()``
        may connect again. Raises ``RuntimeError`` when called from one of this client's
        handlers, which run on the I/O thread it waits for."""
        self._refuse_on_io_thread("close")
        link = self._link
        link.closing.set()
        with link.lock:
            if not link.released:
                link.stream.close()
            self._connected = False
        _join_reconnector(link)
        # Readers re-check whether the stream goes on, now that it does not.
        link.stream.interrupt()

    def release(self) -> None:
        """Closes and frees the native client; the client cannot be opened again. Idempotent;
        also done on garbage collection and at interpreter exit."""
        self._refuse_on_io_thread("release")
        try:
            if not self._link.released:
                self.close()
        finally:
            self._finalizer()
            self._connected = False
            self._link.stream.interrupt()

    @property
    def released(self) -> bool:
        """True once the native client has been released."""
        return not self._finalizer.alive

    def __enter__(self) -> "Client":
        try:
            self.open()
        except BaseException:
            self.release()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    # -- state -------------------------------------------------------------------------------

    @property
    def port(self) -> int:
        """The capture server's port on 127.0.0.1."""
        return self._port

    @property
    def connected(self) -> bool:
        """True from a successful ``open()`` (or reconnect) until ``close()``, a close by the
        server or a broken connection."""
        return self._connected

    @property
    def reconnecting(self) -> bool:
        """True while the reconnect thread is trying to reopen a lost connection."""
        t = self._link.reconnector
        # Not once connected: the thread sets the flag and then still logs before it ends, and
        # in between a reader would see a client that is connected and reconnecting at once.
        alive = t is not None and t.is_alive()
        return alive and not self._connected and not self._link.closing.is_set()

    def on_frame(self, fn: Callable[[Frame], object]) -> Callable[[Frame], object]:
        """Registers ``fn(frame)`` for every frame; returns ``fn`` (usable as a decorator).

        Runs on the client's I/O thread, which receives nothing else meanwhile: keep it
        short, and never call ``open``/``close``/``release`` of this client from it. An
        exception it raises is logged and the next handler still runs."""
        self._frame_handlers = self._frame_handlers + (fn,)
        self._link.stream.enable_frame_hook(True)
        return fn

    def on_disconnect(self, fn: Callable[[], object]) -> Callable[[], object]:
        """Registers ``fn()`` for a connection that ends without ``close()``: the server
        closed it, it broke, or its handshake failed after ``open()`` returned. Returns ``fn``.

        Runs on the client's I/O thread, with the same limits as ``on_frame`` handlers."""
        self._disconnect_handlers = self._disconnect_handlers + (fn,)
        return fn

    # -- receiving ---------------------------------------------------------------------------

    def latest(self) -> Optional[Frame]:
        """The most recent frame, ``None`` before the first; kept across close and reopen."""
        frame: Optional[Frame] = self._link.stream.latest()
        return frame

    def read(self, max_frames: Optional[int] = None, timeout: Optional[float] = None) -> FrameBatch:
        """Takes every queued frame (at most ``max_frames``) as one ``FrameBatch``, oldest first.

        Without ``timeout`` it returns at once, with an empty batch when nothing is queued.
        With ``timeout`` it first waits up to that many seconds for at least one frame (without
        holding the interpreter lock); the wait ends early, with what is queued, when the
        stream ends (close, release, a lost connection without a reconnect pending)."""
        stream = self._require_queue()
        limit = sys.maxsize if max_frames is None else int(max_frames)
        if limit < 0:
            raise ValueError("max_frames must be >= 0")
        count, trans, quats, contact, ts, received, seq = stream.read(limit)
        if count == 0 and timeout is not None and limit > 0 and self._wait(stream, timeout):
            count, trans, quats, contact, ts, received, seq = stream.read(limit)
        if count < seq.shape[0]:  # another reader took frames meanwhile
            trans, quats, contact = trans[:count], quats[:count], contact[:count]
            ts, received, seq = ts[:count], received[:count], seq[:count]
        return FrameBatch(trans, quats, contact, ts, received, seq)

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Yields frames from the bounded queue in arrival order.

        Ends when no frame arrives for ``timeout`` seconds (``None``: no limit), or when the
        queue is empty and the stream is over: the client is closed, released, or lost its
        connection without a reconnect pending."""
        stream = self._require_queue()
        while True:
            frame = stream.pop()
            if frame is None:
                if not self._wait(stream, timeout):
                    return
                continue
            yield frame

    async def aframes(self, timeout: Optional[float] = None) -> AsyncIterator[Frame]:
        """``async for`` over the same queue as ``frames()``, with the same end conditions.

        While this iterator waits, the event loop waits on a socket pair to which the I/O
        thread sends a byte when a frame arrives (``loop.sock_recv``, which the selector loop
        and Windows' default proactor loop both have); the loop never blocks on the client."""
        stream = self._require_queue()
        loop = asyncio.get_running_loop()
        rsock, wsock = socket.socketpair()
        try:
            rsock.setblocking(False)
            waker = _core.Waker(stream, wsock)
        except BaseException:
            rsock.close()
            wsock.close()
            raise
        try:
            while True:
                frame = stream.pop()
                if frame is not None:
                    yield frame
                    continue
                epoch = stream.epoch()
                if not self._streaming():
                    if stream.pop() is None:
                        return
                    continue
                if not waker.arm(epoch):
                    continue  # a frame or an interrupt came in between
                try:
                    # One byte per arming; a byte left over from an arming that timed out
                    # only makes the next wait return early, and the loop arms again.
                    await asyncio.wait_for(loop.sock_recv(rsock, 64), timeout)
                except asyncio.TimeoutError:
                    return
        finally:
            waker.close()  # the I/O thread writes to the socket no more
            rsock.close()
            wsock.close()

    @property
    def stats(self) -> Stats:
        """Counters of received and dropped frames, the current rate, the latest's age and lag."""
        received, dropped, queued, rate_hz, window_s, latest_ns, lag_ns = self._link.stream.stats()
        now = time.monotonic_ns()
        return Stats(
            received=received,
            dropped=dropped,
            queued=queued,
            rate_hz=rate_hz,
            window_s=window_s,
            latest_age_s=None if latest_ns is None else max(0, now - latest_ns) / 1e9,
            latest_lag_s=None if lag_ns is None else lag_ns / 1e9,
        )

    def __repr__(self) -> str:
        state = "released" if self.released else "connected" if self._connected else "closed"
        return f"<kavlith_ws_sdk.Client 127.0.0.1:{self._port} {state}>"

    # -- internals ---------------------------------------------------------------------------

    def _refuse_on_io_thread(self, what: str) -> None:
        if self._link.stream.on_io_thread():
            raise RuntimeError(
                f"Client.{what}() called from one of its own handlers: they run on the "
                f"client's I/O thread, which {what}() waits for"
            )

    def _require_queue(self) -> _core.Stream:
        if not self._has_queue:
            raise ValueError("this client was created with queue_size=0: there is no queue")
        return self._link.stream

    def _streaming(self) -> bool:
        return self._connected or self.reconnecting

    def _wait(self, stream: _core.Stream, timeout: Optional[float]) -> bool:
        """Waits for a queued frame; False when ``timeout`` passes first or the stream is over
        with nothing queued."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            # The epoch is taken before the state is checked: an interrupt in between makes
            # the wait return at once instead of being missed.
            epoch = stream.epoch()
            if not self._streaming():
                return stream.stats()[2] > 0
            remaining = -1.0 if deadline is None else deadline - time.monotonic()
            if deadline is not None and remaining <= 0:
                return False
            result = stream.wait(epoch, remaining)
            if result == 0:
                return True
            if result == 2:
                return False

    def _connection_lost(self) -> None:
        # I/O thread: the server closed the connection or it broke.
        self._connected = False
        link = self._link
        reconnect = self._auto_reconnect and not link.closing.is_set()
        log.warning(
            "connection to 127.0.0.1:%d lost%s",
            self._port,
            "; reconnecting" if reconnect else "",
        )
        old = link.reconnector
        if reconnect and old is not None and old.is_alive():
            # The thread that made this connection may still be finishing its return.
            old.join(1.0)
        if reconnect and not self.reconnecting:
            # Reopening waits for this very thread to end, so it runs on a helper thread.
            t = threading.Thread(
                target=_reconnect_loop,
                args=(link, weakref.ref(self), self._port, self._name, self._uid),
                kwargs={"delay": self._reconnect_delay, "max_delay": self._reconnect_max_delay},
                name=f"kavlith-reconnect-{self._port}",
                daemon=True,
            )
            t.start()
            link.reconnector = t
        for fn in self._disconnect_handlers:
            try:
                fn()
            except Exception:
                log.exception("disconnect handler %r raised", fn)
        link.stream.interrupt()


def _reconnect_loop(
    link: _Link,
    ref: "weakref.ReferenceType[Client]",
    port: int,
    name: str,
    uid: int,
    *,
    delay: float,
    max_delay: float,
) -> None:
    attempt = 0
    while not link.closing.wait(delay):
        attempt += 1
        log.info("reconnect attempt %d to 127.0.0.1:%d", attempt, port)
        with link.lock:
            if link.closing.is_set() or link.released:
                break
            code = link.stream.open(port, name.encode(), uid)
            if code in (ConnectResult.CONNECTED, ConnectResult.ALREADY_CONNECTED):
                # Under the lock, so that a concurrent close() clears the flag after us.
                client = ref()
                if client is not None:
                    client._connected = True
                    del client
                log.info("reconnected to 127.0.0.1:%d after %d attempt(s)", port, attempt)
                return
        log.info(
            "reconnect attempt %d to 127.0.0.1:%d failed (%s); next in %.2f s",
            attempt,
            port,
            ConnectResult(code).name,
            min(delay * 2, max_delay),
        )
        delay = min(delay * 2, max_delay)
    log.info("reconnecting to 127.0.0.1:%d stopped", port)
