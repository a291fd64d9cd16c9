"""``Client``: a Pythonic client over the private native module ``kavlith_ws_sdk._core``.

The native stream converts each frame once on the client's own I/O thread, with this client's
own conversion settings, into a bounded ring, the latest-frame slot and the counters; no Python
runs per frame unless a frame handler is registered. This module offers the ways of receiving
that can be used together: batches of numpy arrays (``read``), polling the latest frame, frame
handlers on the I/O thread, and plain or ``async`` iterators over the ring. The connection
itself (open, close, release, reconnect) is ``_link``'s.
"""

from __future__ import annotations

import asyncio
import functools
import numbers
import socket
import sys
import time
import weakref
from typing import AsyncIterator, Callable, Iterator, Optional, TypeVar

from kavlith_ws_sdk import _core
from kavlith_ws_sdk._handlers import Handlers, log, report_handler_error
from kavlith_ws_sdk._link import Link, on_wire_log, release_link
from kavlith_ws_sdk._types import Convention, Frame, FrameBatch, Stats
from kavlith_ws_sdk.errors import ConnectionLostError, ConnectResult, connect_error

#: A frame handler, kept with its own type by ``Client.on_frame``.
FrameHandler = TypeVar("FrameHandler", bound=Callable[[Frame], object])
#: A connect or disconnect handler, kept with its own type.
EventHandler = TypeVar("EventHandler", bound=Callable[[], object])

# Why a call is refused on the client's own I/O thread.
_WAITS_FOR_IO = "the call waits for that thread, which would be waiting for the call"
_FILLS_QUEUE = "that thread fills the queue the call would wait on, so no frame would come"

# How a wait for a queued frame ended.
_FRAME, _TIMEOUT, _ENDED = range(3)


def _on_native_frame(ref: "weakref.ReferenceType[Client]", frame: Frame) -> None:
    # I/O thread, with the interpreter lock held for this socket read; once per frame, so the
    # handler loop is inlined here.
    client = ref()
    if client is None:
        return
    for fn in client._handlers.frame:
        try:
            fn(frame)
        except Exception:
            report_handler_error("frame", fn, client)


def _on_native_close(ref: "weakref.ReferenceType[Client]") -> None:
    client = ref()
    if client is not None:
        client._connection_lost()


def _on_reconnected(ref: "weakref.ReferenceType[Client]") -> None:
    # The reconnect thread, after it reopened the connection.
    client = ref()
    if client is not None:
        client._handlers.call("connect", client)


def _check_int(what: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


#: The longest latency window: a day (its histograms keep their size whatever the window).
_MAX_LATENCY_WINDOW_S = 86400.0


def _check_latency_window(value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"latency_window_s must be a number, not {type(value).__name__}")
    seconds = float(value)
    if not (0.0 < seconds <= _MAX_LATENCY_WINDOW_S):  # NaN fails too
        raise ValueError(
            f"latency_window_s must be a finite number of seconds in (0, 86400], not {value!r}"
        )
    return seconds


def _batch_of(taken: _core.ReadResult) -> FrameBatch:
    count, trans, quats, contact, stamps, received, sequence, capture = taken
    if count < sequence.shape[0]:  # another reader took frames meanwhile
        trans, quats, contact = trans[:count], quats[:count], contact[:count]
        stamps, received = stamps[:count], received[:count]
        sequence, capture = sequence[:count], capture[:count]
    return FrameBatch(trans, quats, contact, stamps, received, sequence, capture)


class Client:
    """A connection to the capture server on ``ws://localhost:port``.

    Every argument but ``port`` is keyword-only. ``name`` and ``uid`` go into the hello the
    server receives. ``convention`` (a ``Convention``, or its number 0..5; default
    ``Convention.RIGHT_FORWARD_UP``, right-handed and z up) and ``global_rotation`` choose this
    client's conversion. ``queue_size`` bounds the queue behind ``read()``/``frames()``/
    ``aframes()`` (0 disables it); when full, the oldest frame is dropped and counted in
    ``stats.dropped``. With ``auto_reconnect`` a connection that the server closes or that
    breaks is reopened from a helper thread, first after ``reconnect_delay`` seconds, then with
    the delay doubled up to ``reconnect_max_delay``, until it succeeds or ``close()`` is called.
    ``rate_window`` is the span of ``stats.rate_hz`` in seconds; ``latency_window_s`` that of
    ``stats.latency_p50_s`` and ``latency_p99_s`` (default 10 s, at most a day). The client
    prints nothing but its handlers' exceptions; with ``wire_log`` the WebSocket library's
    connection-level lines (connects, handshakes, closes, failures; never one per frame) go to
    the logger ``kavlith_ws_sdk.wire``.

    Use it as a context manager: ``with Client(9010) as c:`` (or ``async with``) opens, and
    always closes and releases on the way out, also on exceptions and Ctrl-C. Without one,
    call ``open()``, ``close()`` and ``release()``; a client that is garbage collected or still
    alive at interpreter exit is released then.

    Threads: frame and disconnect handlers run on the client's I/O thread, one at a time;
    connect handlers on the thread that opened. From the I/O thread, the calls that wait for it
    (``open``, ``close``, ``release``, ``read`` with a timeout, ``frames``, ``aframes``) raise
    ``RuntimeError``; everything else may be called from any thread.
    """

    def __init__(
        self,
        port: int,
        *,
        name: str = "kavlith_ws_sdk",
        uid: int = 0,
        convention: int = Convention.RIGHT_FORWARD_UP,
        global_rotation: bool = False,
        auto_reconnect: bool = False,
        queue_size: int = 256,
        reconnect_delay: float = 0.25,
        reconnect_max_delay: float = 5.0,
        rate_window: float = 1.0,
        wire_log: bool = False,
        latency_window_s: float = 10.0,
    ) -> None:
        if not 0 <= _check_int("port", port) <= 65535:
            raise ValueError(f"port must be in 0..65535, not {port}")
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        if "\0" in name:
            raise ValueError("name must not contain NUL characters")
        if not -(2**63) <= _check_int("uid", uid) < 2**63:
            raise ValueError("uid must fit in a signed 64-bit integer")
        if isinstance(convention, bool) or not isinstance(convention, int):
            raise TypeError(f"convention must be a Convention, not {type(convention).__name__}")
        if convention not in range(6):
            raise ValueError(f"convention must be a Convention (0..5), not {convention}")
        if _check_int("queue_size", queue_size) < 0:
            raise ValueError("queue_size must be >= 0")
        if reconnect_delay <= 0 or reconnect_max_delay < reconnect_delay:
            raise ValueError("need 0 < reconnect_delay <= reconnect_max_delay")
        if rate_window <= 0:
            raise ValueError("rate_window must be > 0")
        latency_window_ns = max(1, round(_check_latency_window(latency_window_s) * 1e9))
        self._name = name
        self._uid = uid
        self._convention = Convention(convention)
        self._global_rotation = bool(global_rotation)
        self._auto_reconnect = bool(auto_reconnect)
        self._reconnect_delay = float(reconnect_delay)
        self._reconnect_max_delay = float(reconnect_max_delay)
        self._has_queue = queue_size > 0

        stream = _core.Stream(
            weakref.ref(self),
            _on_native_frame,
            _on_native_close,
            on_wire_log if wire_log else None,
            int(self._convention),
            self._global_rotation,
            queue_size,
            max(1, int(rate_window * 1e9)),
            latency_window_ns,
        )
        self._handlers = Handlers(stream.enable_frame_hook)
        self._link = Link(stream, port, name, uid)
        self._finalizer = weakref.finalize(self, release_link, self._link)

    # -- lifecycle ---------------------------------------------------------------------------

    def open(self) -> ConnectResult:
        """Connects; returns ``CONNECTED`` (then calls the connect handlers on this thread) or
        ``ALREADY_CONNECTED``.

        A successful open takes 800 ms: success is the absence of a failure report within
        that wait. Raises ``ConnectFailedError`` (code 2) or ``ClosedWhileOpeningError``
        (code 3), both ``ConnectError`` and ``ConnectionError``; ``RuntimeError`` after
        ``release()`` or from a handler on the I/O thread."""
        self._refuse_on_io_thread("open()", _WAITS_FOR_IO)
        code = self._link.open()
        if code not in (ConnectResult.CONNECTED, ConnectResult.ALREADY_CONNECTED):
            raise connect_error(code, self._link.port)
        log.debug("connected to %s (%s)", self._link.url, code.name)
        if code is ConnectResult.CONNECTED:
            self._handlers.call("connect", self)
        return code

    def close(self) -> None:
        """Disconnects and stops reconnecting. Idempotent; returns once the I/O thread has
        ended (the closing handshake is not waited for). Frames stay pollable, and ``open()``
        may connect again. Raises ``RuntimeError`` when called from one of this client's
        handlers on the I/O thread, which it waits for."""
        self._refuse_on_io_thread("close()", _WAITS_FOR_IO)
        self._link.close()

    def release(self) -> None:
        """Closes and frees the native client; the client cannot be opened again. Idempotent;
        also done on garbage collection and at interpreter exit."""
        self._refuse_on_io_thread("release()", _WAITS_FOR_IO)
        try:
            if not self._link.released:
                self._link.close()
        finally:
            self._finalizer()

    @property
    def released(self) -> bool:
        """True once the native client has been released."""
        return not self._finalizer.alive

    def __enter__(self) -> Client:
        try:
            self.open()
        except BaseException:
            self.release()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    async def __aenter__(self) -> Client:
        """``async with Client(port) as c:`` opens in the loop's default executor, so the
        800 ms open wait does not block the event loop; the way out releases the same way."""
        loop = asyncio.get_running_loop()
        opening = loop.run_in_executor(None, self.__enter__)
        try:
            await asyncio.shield(opening)
        except asyncio.CancelledError:
            # The open goes on in its thread (800 ms at most): wait for it and release, so a
            # cancelled entry leaves no connection behind. A second cancel cuts this short,
            # and garbage collection releases the client then.
            await asyncio.wait([opening])
            await loop.run_in_executor(None, self.release)
            raise
        return self

    async def __aexit__(self, *exc: object) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.release)

    # -- settings and state ------------------------------------------------------------------

    @property
    def port(self) -> int:
        """The capture server's port."""
        return self._link.port

    @property
    def url(self) -> str:
        """The address the client connects to, ``ws://localhost:PORT``."""
        return self._link.url

    @property
    def name(self) -> str:
        """The name sent in the hello."""
        return self._name

    @property
    def uid(self) -> int:
        """The uid sent in the hello."""
        return self._uid

    @property
    def convention(self) -> Convention:
        """The coordinate convention of this client's frames."""
        return self._convention

    @property
    def global_rotation(self) -> bool:
        """True when joint rotations are relative to the world, False when to the parent."""
        return self._global_rotation

    @property
    def connected(self) -> bool:
        """True from a successful ``open()`` (or reconnect) until ``close()``, a close by the
        server or a broken connection."""
        return self._link.connected

    @property
    def reconnecting(self) -> bool:
        """True while the reconnect thread is trying to reopen a lost connection."""
        return self._link.reconnecting

    # -- handlers ----------------------------------------------------------------------------

    def on_frame(self, fn: FrameHandler) -> FrameHandler:
        """Registers ``fn(frame)`` for every frame; returns ``fn`` (usable as a decorator).

        Runs on the client's I/O thread, which receives nothing else meanwhile: keep it short.
        An exception it raises goes to ``sys.unraisablehook`` (printed by default) and to the
        logger ``kavlith_ws_sdk``; the next handler still runs."""
        self._handlers.add("frame", fn)
        return fn

    def on_connect(self, fn: EventHandler) -> EventHandler:
        """Registers ``fn()`` for each connection made: by ``open()`` (on its caller's thread,
        before it returns) and by every reconnect (on the reconnect thread). Returns ``fn``.
        Exceptions are reported as those of ``on_frame`` handlers."""
        self._handlers.add("connect", fn)
        return fn

    def on_disconnect(self, fn: EventHandler) -> EventHandler:
        """Registers ``fn()`` for a connection that ends without ``close()``: the server
        closed it, it broke, or its handshake failed after ``open()`` returned. Returns ``fn``.

        Runs on the client's I/O thread, with the same limits as ``on_frame`` handlers."""
        self._handlers.add("disconnect", fn)
        return fn

    def remove_handler(self, fn: Callable[..., object]) -> None:
        """Unregisters ``fn`` from every event it was registered for; ``ValueError`` when it
        was not registered. With no frame handler left, the I/O thread runs no Python again."""
        self._handlers.remove(fn)

    # -- receiving ---------------------------------------------------------------------------

    def latest(self) -> Optional[Frame]:
        """The most recent frame, ``None`` before the first; kept across close and reopen."""
        frame: Optional[Frame] = self._link.stream.latest()
        return frame

    def read(self, max_frames: Optional[int] = None, timeout: Optional[float] = None) -> FrameBatch:
        """Takes every queued frame (at most ``max_frames``) as one ``FrameBatch``, oldest first.

        Without ``timeout`` it returns at once, with an empty batch when nothing is queued.
        With ``timeout`` it first waits up to that many seconds for at least one frame (without
        holding the interpreter lock). The wait ends early when the stream ends: with an empty
        batch after ``close()`` or ``release()``, with ``ConnectionLostError`` when the server
        ended the connection and no reconnect is pending."""
        stream = self._require_queue()
        if timeout is not None:
            self._refuse_on_io_thread("read(timeout=...)", _FILLS_QUEUE)
        limit = sys.maxsize if max_frames is None else int(max_frames)
        if limit < 0:
            raise ValueError("max_frames must be >= 0")
        taken = stream.read(limit)
        if taken[0] == 0 and timeout is not None and limit > 0:
            why = self._wait(stream, timeout)
            if why == _FRAME:
                taken = stream.read(limit)
            elif why == _ENDED:
                self._raise_if_lost()
        return _batch_of(taken)

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Yields frames from the bounded queue in arrival order.

        Ends when no frame arrives for ``timeout`` seconds (``None``: no limit) or, once the
        queue is empty, after ``close()`` or ``release()``. Raises ``ConnectionLostError``
        instead when the server ended the connection and no reconnect is pending."""
        stream = self._require_queue()
        self._refuse_on_io_thread("frames()", _FILLS_QUEUE)
        return self._frames(stream, timeout)

    def _frames(self, stream: _core.Stream, timeout: Optional[float]) -> Iterator[Frame]:
        while True:
            frame = stream.pop()
            if frame is None:
                why = self._wait(stream, timeout)
                if why == _FRAME:
                    continue
                if why == _ENDED:
                    self._raise_if_lost()
                return
            yield frame

    async def aframes(self, timeout: Optional[float] = None) -> AsyncIterator[Frame]:
        """``async for`` over the same queue as ``frames()``, with the same end conditions.

        While this iterator waits, the event loop waits on a socket pair to which the I/O
        thread sends a byte when a frame arrives (``loop.sock_recv``, which the selector loop
        and Windows' default proactor loop both have); the loop never blocks on the client."""
        stream = self._require_queue()
        self._refuse_on_io_thread("aframes()", _FILLS_QUEUE)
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
                if not self._link.streaming():
                    # Whatever came in before the end is still delivered.
                    frame = stream.pop()
                    if frame is None:
                        self._raise_if_lost()
                        return
                    yield frame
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
        """Counters of received and dropped frames, the current rate, the latest's age and lag,
        and the timing: clock mapping, latency, jitter and gaps in the capture sequence."""
        s = self._link.stream.stats()
        return Stats(
            received=s.received,
            dropped=s.dropped,
            queued=s.queued,
            rate_hz=s.rate_hz,
            window_s=s.window_s,
            latest_age_s=None if s.latest_age_ns is None else s.latest_age_ns / 1e9,
            latest_lag_s=None if s.latest_lag_ns is None else s.latest_lag_ns / 1e9,
            clock_offset_s=s.clock_offset_s,
            clock_drift_ppm=s.clock_drift_ppm,
            clock_uncertainty_s=s.clock_uncertainty_s,
            clock_steps=s.clock_steps,
            latency_p50_s=s.latency_p50_s,
            latency_p99_s=s.latency_p99_s,
            jitter_s=s.jitter_s,
            nominal_rate_hz=s.nominal_rate_hz,
            missing_frames=s.missing_frames,
            duplicates=s.duplicates,
            reordered=s.reordered,
            clock_drift_uncertainty_ppm=s.clock_drift_uncertainty_ppm,
            clock_drift_settled=s.clock_drift_settled,
            latency_samples=s.latency_samples,
            latency_window_s=s.latency_window_s,
        )

    def __repr__(self) -> str:
        link = self._link
        state = "released" if self.released else "connected" if link.connected else "closed"
        return f"<kavlith_ws_sdk.Client {link.url} {state}>"

    # -- internals ---------------------------------------------------------------------------

    def _refuse_on_io_thread(self, call: str, why: str) -> None:
        if self._link.stream.on_io_thread():
            raise RuntimeError(
                f"Client.{call} called from one of its own handlers, which run on the "
                f"client's I/O thread: {why}"
            )

    def _require_queue(self) -> _core.Stream:
        if not self._has_queue:
            raise ValueError("this client was created with queue_size=0: there is no queue")
        return self._link.stream

    def _raise_if_lost(self) -> None:
        if self._link.lost:
            raise ConnectionLostError(self._link.port)

    def _wait(self, stream: _core.Stream, timeout: Optional[float]) -> int:
        """Waits for a queued frame: ``_FRAME`` when one is queued, ``_TIMEOUT`` when
        ``timeout`` passes first, ``_ENDED`` when the stream is over with nothing queued."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            # The epoch is taken before the state is checked: an interrupt in between makes
            # the wait return at once instead of being missed.
            epoch = stream.epoch()
            if not self._link.streaming():
                return _FRAME if stream.stats().queued > 0 else _ENDED
            remaining = -1.0 if deadline is None else deadline - time.monotonic()
            if deadline is not None and remaining <= 0:
                return _TIMEOUT
            result = stream.wait(epoch, remaining)
            if result == _core.WAIT_FRAMES:
                return _FRAME
            if result == _core.WAIT_TIMED_OUT:
                return _TIMEOUT

    def _connection_lost(self) -> None:
        # I/O thread: the server closed the connection or it broke.
        link = self._link
        pending = link.connection_lost(
            self._auto_reconnect,
            self._reconnect_delay,
            self._reconnect_max_delay,
            functools.partial(_on_reconnected, weakref.ref(self)),
        )
        log.warning("connection to %s lost%s", link.url, "; reconnecting" if pending else "")
        self._handlers.call("disconnect", self)
        link.stream.interrupt()


__all__ = ["Client", "EventHandler", "FrameHandler"]
