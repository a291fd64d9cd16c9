"""A Pythonic client over the native extension ``kavlith_ws_sdk_ext``.

The extension hands every converted frame to one callable on the client's own I/O thread. This
module turns that into three ways of receiving that can be used together: polling the latest
frame, frame handlers on the I/O thread, and a bounded queue read by a plain or an ``async``
iterator. It also tracks the connection state, reports a connection that ends from the other
side, can reopen it with backoff, and releases the native client exactly once.

Reference structure, which keeps garbage collection working: the extension holds its three
Python objects until release, so it is given a weak reference to the ``Client`` and two
module-level functions. The finalizer and the reconnect thread share only a ``_Link`` (the
native handle and its lock), never the ``Client`` or anything the user registered.
"""

from __future__ import annotations

import asyncio
import collections
import enum
import itertools
import logging
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from typing import (
    AsyncIterator,
    Callable,
    Deque,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Set,
    Tuple,
)

import kavlith_ws_sdk_ext as _ext
import numpy as np
import numpy.typing as npt

__all__ = [
    "Client",
    "ClosedWhileOpening",
    "ConnectError",
    "ConnectResult",
    "ConnectionRefused",
    "Frame",
    "Stats",
]

log = logging.getLogger("kavlith_ws_sdk")

_chain = itertools.chain.from_iterable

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
    ``received_ns``: ``time.monotonic_ns()`` when the frame reached Python on the I/O thread.
    """

    translation: Float32Array
    quaternions: Float32Array
    contact_index: int
    timestamp: int
    received_ns: int


@dataclass(frozen=True)
class Stats:
    """A snapshot of a client's frame counters.

    ``received``: frames delivered since the client was created. ``dropped``: frames the bounded
    queue discarded because it was full (oldest first), whether or not anyone reads the queue.
    ``queued``: frames waiting in the queue. ``rate_hz``: frames per second over the last
    ``window_s`` seconds. ``latest_age_s``: seconds since the latest frame arrived, ``None``
    before the first frame.
    """

    received: int
    dropped: int
    queued: int
    rate_hz: float
    window_s: float
    latest_age_s: Optional[float]


def _make_frame(
    trans: List[float], quats: List[List[float]], contact: int, ts: int, received_ns: int
) -> Frame:
    # The lists hold 32-bit floats widened to double, so narrowing back is exact. fromiter over
    # the flattened joints is about a third cheaper than np.array on the nested list.
    t = np.fromiter(trans, np.float32, 3)
    q = np.fromiter(_chain(quats), np.float32, 96).reshape(24, 4)
    t.flags.writeable = False
    q.flags.writeable = False
    return Frame(t, q, contact, ts, received_ns)


class _FrameQueue:
    """Bounded frame queue between the I/O thread and the iterators: when full, the oldest
    frame is dropped and counted. Async consumers park a future here and are woken through
    their own loop's ``call_soon_threadsafe``."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.items: Deque[Frame] = collections.deque()
        self.dropped = 0
        self.cond = threading.Condition(threading.Lock())
        self.waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []

    def put(self, frame: Frame) -> None:
        with self.cond:
            if len(self.items) >= self.size:
                self.items.popleft()
                self.dropped += 1
            self.items.append(frame)
            self.cond.notify()
            if self.waiters:
                self._wake_async()

    def get(self, timeout: Optional[float], alive: Callable[[], bool]) -> Optional[Frame]:
        """The next frame; None when ``timeout`` passes without one or ``alive()`` turns false
        while the queue is empty."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.cond:
            while not self.items:
                if not alive():
                    return None
                if deadline is None:
                    self.cond.wait()
                else:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return None
                    self.cond.wait(remaining)
            return self.items.popleft()

    def get_nowait(self) -> Optional[Frame]:
        with self.cond:
            return self.items.popleft() if self.items else None

    def park(self, loop: asyncio.AbstractEventLoop, fut: "asyncio.Future[None]") -> None:
        with self.cond:
            if self.items:
                fut.set_result(None)
            else:
                self.waiters.append((loop, fut))

    def unpark(self, fut: "asyncio.Future[None]") -> None:
        with self.cond:
            self.waiters = [(lp, f) for lp, f in self.waiters if f is not fut]

    def wake_all(self) -> None:
        """Wakes every waiting consumer so that it re-checks whether the stream goes on."""
        with self.cond:
            self.cond.notify_all()
            self._wake_async()

    def __len__(self) -> int:
        return len(self.items)

    def _wake_async(self) -> None:
        waiters, self.waiters = self.waiters, []
        for loop, fut in waiters:
            try:
                loop.call_soon_threadsafe(_resolve, fut)
            except RuntimeError:  # that loop is closed; its consumer is gone
                pass


def _resolve(fut: "asyncio.Future[None]") -> None:
    if not fut.done():
        fut.set_result(None)


class _RateWindow:
    """Frame arrivals counted in buckets of a tenth of the window: constant work per frame."""

    BUCKETS = 10

    def __init__(self, window_s: float) -> None:
        self.window_s = window_s
        self.bucket_ns = max(1, int(window_s * 1e9 / self.BUCKETS))
        self.buckets: Deque[List[int]] = collections.deque(maxlen=self.BUCKETS)
        self.lock = threading.Lock()

    def add(self, now_ns: int) -> None:
        b = now_ns // self.bucket_ns
        with self.lock:
            if self.buckets and self.buckets[-1][0] == b:
                self.buckets[-1][1] += 1
            else:
                self.buckets.append([b, 1])

    def rate(self, now_ns: int) -> float:
        now_b = now_ns // self.bucket_ns
        first_b = now_b - self.BUCKETS + 1
        with self.lock:
            count = sum(c for b, c in self.buckets if b >= first_b)
        span_ns = now_ns - first_b * self.bucket_ns  # nine whole buckets and the current part
        return count * 1e9 / span_ns


class _Link:
    """The native handle and what serialises its use. Shared by a ``Client``, its finalizer and
    its reconnect thread; holds nothing of the user's, so it never keeps a ``Client`` alive."""

    def __init__(self, handle: int, settings: Tuple[int, bool]) -> None:
        self.handle: Optional[int] = handle
        self.settings = settings
        # Serialises open, close and release of the handle across the user's threads and the
        # reconnect thread; reentrant because a finalizer may run on a thread that holds it.
        self.lock = threading.RLock()
        # Set by close and release: ends the reconnect loop.
        self.closing = threading.Event()
        self.reconnector: Optional[threading.Thread] = None


# Live (unreleased) links: a new client whose conversion settings differ from one of these
# changes that client's frames too.
_live_links: Set[_Link] = set()
_live_lock = threading.Lock()
# Per thread: ``depth`` of native callbacks running (a finalizer that runs inside one, since the
# collector may run anywhere, must not wait for an I/O thread) and ``client``, the id of the
# Client whose callback runs (its open/close/release must refuse before taking the link lock,
# which a close on another thread may hold while it waits for this very thread).
_in_callback = threading.local()


def _as_callback_of(ref: "weakref.ReferenceType[Client]", action: Callable[[Client], None]) -> None:
    """Runs ``action`` on the referenced client, marked as running inside its native callback."""
    _in_callback.depth = getattr(_in_callback, "depth", 0) + 1
    try:
        client = ref()
        if client is not None:
            outer = getattr(_in_callback, "client", None)
            _in_callback.client = id(client)
            try:
                action(client)
            finally:
                _in_callback.client = outer
                del client
    finally:
        _in_callback.depth -= 1


def _on_native_frame(
    ref: "weakref.ReferenceType[Client]",
    trans: List[float],
    quats: List[List[float]],
    contact: int,
    ts: int,
) -> None:
    received_ns = time.monotonic_ns()
    _as_callback_of(
        ref, lambda client: client._deliver(_make_frame(trans, quats, contact, ts, received_ns))
    )


def _on_native_close(ref: "weakref.ReferenceType[Client]") -> None:
    _as_callback_of(ref, lambda client: client._connection_lost())


def _release_link(link: _Link) -> None:
    """Releases the native client once; the body of every client's ``weakref.finalize``."""
    link.closing.set()
    with _live_lock:
        _live_links.discard(link)
    if getattr(_in_callback, "depth", 0):
        # Collected inside a native callback: release waits for I/O threads, maybe this one.
        threading.Thread(
            target=_release_now, args=(link,), name="kavlith-release", daemon=True
        ).start()
    else:
        _release_now(link)


def _release_now(link: _Link) -> None:
    with link.lock:
        if link.handle is not None:
            _ext.kavlith_ws_sdk_release(link.handle)
            link.handle = None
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
    and ``global_rotation`` choose the conversion; they are process-wide in the native library,
    so the most recently created client's settings convert the frames of every client (a
    ``RuntimeWarning`` says so when live clients disagree). ``queue_size`` bounds the queue
    behind ``frames()``/``aframes()`` (0 disables it); when full, the oldest frame is dropped
    and counted in ``stats.dropped``. With ``auto_reconnect`` a connection that the server
    closes or that breaks is reopened from a helper thread, first after ``reconnect_delay``
    seconds, then with the delay doubled up to ``reconnect_max_delay``, until it succeeds or
    ``close()`` is called. ``rate_window`` is the span of ``stats.rate_hz`` in seconds.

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

        self._latest: Optional[Frame] = None
        self._received = 0
        self._rate = _RateWindow(rate_window)
        self._queue = _FrameQueue(queue_size) if queue_size else None
        # Replaced, never mutated, so the I/O thread iterates them without a lock.
        self._frame_handlers: Tuple[Callable[[Frame], object], ...] = ()
        self._disconnect_handlers: Tuple[Callable[[], object], ...] = ()
        self._connected = False

        settings = (self._coordinate_type, self._global_rotation)
        with _live_lock:
            others = sum(1 for link in _live_links if link.settings != settings)
        if others:
            warnings.warn(
                f"coordinate_type and global_rotation are process-wide in kavlith_ws_sdk: this "
                f"client's settings (coordinate_type={settings[0]}, global_rotation={settings[1]})"
                f" now convert the frames of every client, including {others} live client(s) "
                f"created with other settings",
                RuntimeWarning,
                stacklevel=2,
            )
        ref = weakref.ref(self)
        handle = _ext.kavlith_ws_sdk_new(
            ref, _on_native_frame, _on_native_close, settings[0], int(settings[1])
        )
        self._link = _Link(handle, settings)
        with _live_lock:
            _live_links.add(self._link)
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
            if link.handle is None:
                raise RuntimeError("this client has been released")
            link.closing.clear()
            code = ConnectResult(
                _ext.kavlith_ws_sdk_open(link.handle, self._port, self._name, self._uid)
            )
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
            if link.handle is not None:
                _ext.kavlith_ws_sdk_close(link.handle)
            self._connected = False
        _join_reconnector(link)
        if self._queue is not None:
            self._queue.wake_all()

    def release(self) -> None:
        """Closes and frees the native client; the client cannot be opened again. Idempotent;
        also done on garbage collection and at interpreter exit."""
        self._refuse_on_io_thread("release")
        try:
            if self._link.handle is not None:
                self.close()
        finally:
            self._finalizer()
            self._connected = False
            if self._queue is not None:
                self._queue.wake_all()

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
        return self._latest

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Yields frames from the bounded queue in arrival order.

        Ends when no frame arrives for ``timeout`` seconds (``None``: no limit), or when the
        queue is empty and the stream is over: the client is closed, released, or lost its
        connection without a reconnect pending."""
        queue = self._require_queue()
        while True:
            frame = queue.get(timeout, self._streaming)
            if frame is None:
                return
            yield frame

    async def aframes(self, timeout: Optional[float] = None) -> AsyncIterator[Frame]:
        """``async for`` over the same queue as ``frames()``, with the same end conditions.

        The I/O thread wakes the waiting task through ``loop.call_soon_threadsafe``; the event
        loop never blocks on the client."""
        queue = self._require_queue()
        loop = asyncio.get_running_loop()
        while True:
            frame = queue.get_nowait()
            if frame is None:
                if not self._streaming():
                    return
                fut: "asyncio.Future[None]" = loop.create_future()
                queue.park(loop, fut)
                try:
                    await asyncio.wait_for(fut, timeout)
                except asyncio.TimeoutError:
                    return
                finally:
                    queue.unpark(fut)
                continue
            yield frame

    @property
    def stats(self) -> Stats:
        """Counters of received and dropped frames, the current rate and the latest's age."""
        now = time.monotonic_ns()
        latest = self._latest
        return Stats(
            received=self._received,
            dropped=self._queue.dropped if self._queue is not None else 0,
            queued=len(self._queue) if self._queue is not None else 0,
            rate_hz=self._rate.rate(now),
            window_s=self._rate.window_s,
            latest_age_s=None if latest is None else (now - latest.received_ns) / 1e9,
        )

    def __repr__(self) -> str:
        state = "released" if self.released else "connected" if self._connected else "closed"
        return f"<kavlith_ws_sdk.Client 127.0.0.1:{self._port} {state}>"

    # -- internals ---------------------------------------------------------------------------

    def _refuse_on_io_thread(self, what: str) -> None:
        if getattr(_in_callback, "client", None) == id(self):
            raise RuntimeError(
                f"Client.{what}() called from one of its own handlers: they run on the "
                f"client's I/O thread, which {what}() waits for"
            )

    def _require_queue(self) -> _FrameQueue:
        if self._queue is None:
            raise ValueError("this client was created with queue_size=0: there is no queue")
        return self._queue

    def _streaming(self) -> bool:
        return self._connected or self.reconnecting

    def _deliver(self, frame: Frame) -> None:
        # I/O thread.
        self._latest = frame
        self._received += 1
        self._rate.add(frame.received_ns)
        if self._queue is not None:
            self._queue.put(frame)
        for fn in self._frame_handlers:
            try:
                fn(frame)
            except Exception:
                log.exception("frame handler %r raised", fn)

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
        if self._queue is not None:
            self._queue.wake_all()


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
            if link.closing.is_set() or link.handle is None:
                break
            code = _ext.kavlith_ws_sdk_open(link.handle, port, name, uid)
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
