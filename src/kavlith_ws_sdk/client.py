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
import ipaddress
import math
import numbers
import socket
import sys
import threading
import weakref
from typing import AsyncIterator, Callable, Iterator, List, Optional, Tuple, TypeVar, Union

from kavlith_ws_sdk import _core
from kavlith_ws_sdk._deadline import Deadline
from kavlith_ws_sdk._handlers import Handlers, log, report_handler_error
from kavlith_ws_sdk._link import Link, on_wire_log, release_link
from kavlith_ws_sdk._types import Convention, ConventionNumber, Frame, FrameBatch, Stats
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

#: The host a client connects to unless told otherwise.
DEFAULT_HOST = "localhost"
_UID_RANGE = (-(2**63), 2**63 - 1)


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
        client._state_changed(True)
        client._handlers.call("connect", client)


def _check_int(what: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


#: The longest latency window: a day (its histograms keep their size whatever the window).
_MAX_LATENCY_WINDOW_S = 86400.0


def _check_latency_window(value: object) -> float:
    seconds = _check_seconds("latency_window_s", value, positive=True)
    if seconds > _MAX_LATENCY_WINDOW_S:
        raise ValueError(
            f"latency_window_s must be a finite number of seconds in (0, 86400], not {value!r}"
        )
    return seconds


def _check_seconds(what: str, value: object, positive: bool = False) -> float:
    """A time in seconds, refused as ``queue.Queue.get`` refuses a bad timeout: ``TypeError``
    for what is not a real number, ``ValueError`` for NaN and what lies outside the range."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if math.isnan(seconds) or seconds < 0 or (positive and seconds == 0):
        bound = "> 0" if positive else ">= 0"
        raise ValueError(f"{what} must be {bound} seconds (or math.inf), not {value!r}")
    return seconds


def _check_timeout(value: object) -> Optional[float]:
    """``timeout``: ``None`` or ``math.inf`` for no limit, else seconds >= 0."""
    if value is None:
        return None
    seconds = _check_seconds("timeout", value)
    return None if math.isinf(seconds) else seconds


def check_host(host: object) -> str:
    """The host as the native client takes it: a name, or an IPv4 or IPv6 address (brackets
    around an IPv6 address are taken off). ``TypeError``/``ValueError`` for anything else."""
    if not isinstance(host, str):
        raise TypeError(f"host must be a str, not {type(host).__name__}")
    bare = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        return str(ipaddress.ip_address(bare))
    except ValueError:
        pass
    # A name: what may stand between "ws://" and ":port" in a URL, nothing that ends it early.
    if not bare or len(bare) > 253 or any(c in bare for c in "/?#@[]: \t\r\n\0"):
        raise ValueError(f"host must be a host name or an IPv4 or IPv6 address, not {host!r}")
    return bare


def _wake(future: "asyncio.Future[None]") -> None:
    # In the waiter's loop; a waiter cancelled meanwhile is done already.
    if not future.done():
        future.set_result(None)


def _batch_of(taken: _core.ReadResult) -> FrameBatch:
    count, trans, quats, contact, stamps, received, sequence, capture = taken
    if count < sequence.shape[0]:  # another reader took frames meanwhile
        trans, quats, contact = trans[:count], quats[:count], contact[:count]
        stamps, received = stamps[:count], received[:count]
        sequence, capture = sequence[:count], capture[:count]
    return FrameBatch(trans, quats, contact, stamps, received, sequence, capture)


class Client:
    """A connection to the capture server on ``ws://host:port`` (``host`` defaults to
    ``localhost``).

    Every argument but ``port`` is keyword-only. ``host`` is a name, an IPv4 address or an IPv6 one
    (bare or in brackets): the capture PC. The stream is neither encrypted nor authenticated, so a
    remote capture PC belongs on a trusted network. ``name`` and ``uid`` (a signed 64-bit integer)
    go into the hello the server receives. ``convention`` (a ``Convention``, or its number 0..6;
    default ``Convention.RIGHT_FORWARD_UP``, right-handed and z up) and ``global_rotation`` choose
    this client's conversion. ``queue_size`` bounds the queue behind
    ``read()``/``frames()``/``aframes()`` (0 disables it); when full, the oldest frame is dropped
    and counted in ``stats.dropped``. With ``auto_reconnect`` a connection that the server closes or
    that breaks is reopened from a helper thread, first after ``reconnect_delay`` seconds, then with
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
        host: str = DEFAULT_HOST,
        name: str = "kavlith_ws_sdk",
        uid: int = 0,
        convention: Union[Convention, ConventionNumber] = Convention.RIGHT_FORWARD_UP,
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
        host = check_host(host)
        low, high = _UID_RANGE
        if not low <= _check_int("uid", uid) <= high:
            raise ValueError(f"uid must be in {low}..{high} (signed 64-bit), not {uid}")
        if isinstance(convention, bool) or not isinstance(convention, int):
            raise TypeError(f"convention must be a Convention, not {type(convention).__name__}")
        if convention not in range(len(Convention)):
            raise ValueError(f"convention must be a Convention (0..6), not {convention}")
        if _check_int("queue_size", queue_size) < 0:
            raise ValueError(f"queue_size must be >= 0, not {queue_size}")
        _check_seconds("reconnect_delay", reconnect_delay, positive=True)
        _check_seconds("reconnect_max_delay", reconnect_max_delay, positive=True)
        if reconnect_max_delay < reconnect_delay:
            raise ValueError(
                f"reconnect_max_delay must be >= reconnect_delay ({reconnect_delay!r}), "
                f"not {reconnect_max_delay!r}"
            )
        _check_seconds("rate_window", rate_window, positive=True)
        if math.isinf(rate_window):
            raise ValueError("rate_window must be a finite number of seconds > 0, not inf")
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
        self._link = Link(stream, port, name, uid, host)
        # asyncio waiters of wait_connected()/wait_disconnected(): woken on every change of
        # the connection's state, from whichever thread made it.
        self._state_waiters: List[
            Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]", bool]
        ] = []
        self._state_lock = threading.Lock()
        self._finalizer = weakref.finalize(self, release_link, self._link)

    # -- lifecycle ---------------------------------------------------------------------------

    def open(self) -> ConnectResult:
        """Connects; returns ``CONNECTED`` (then calls the connect handlers on this thread) or
        ``ALREADY_CONNECTED``.

        A successful open takes 800 ms: success is the absence of a failure report within
        that wait. A host name other than ``localhost`` is resolved first, for at most 2 s
        whatever the system resolver's own time-outs; the first address it gives is the one
        connected to. Raises ``ConnectFailedError`` (code 2; also
        for a host that does not resolve in time) or ``ClosedWhileOpeningError`` (code 3), both
        ``ConnectError`` and ``ConnectionError``; ``RuntimeError`` after ``release()`` or from
        a handler on the I/O thread."""
        self._refuse_on_io_thread("open()", _WAITS_FOR_IO)
        code = self._link.open()
        if code not in (ConnectResult.CONNECTED, ConnectResult.ALREADY_CONNECTED):
            raise connect_error(code, self._link.port, self._link.host, self._link.failure)
        log.debug("connected to %s (%s)", self._link.url, code.name)
        # Unless the server closed it again while the open was returning: its loss (and the
        # "disconnect" handlers) came first, and a "connect" now would say the opposite.
        if self._link.connected:
            self._state_changed(True)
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
        self._state_changed(False)

    def release(self) -> None:
        """Closes and frees the native client; the client cannot be opened again. Idempotent;
        also done on garbage collection and at interpreter exit. Returns once the I/O thread has
        ended, and waits at most 2 s more for the event loop's teardown (see
        ``deferred_releases()``)."""
        self._refuse_on_io_thread("release()", _WAITS_FOR_IO)
        try:
            if not self._link.released:
                self._link.close()
        finally:
            self._finalizer()
            self._state_changed(False)
            self._state_changed(True)  # wait_connected() raises: it can never connect now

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
    def host(self) -> str:
        """The capture server's host, as given (an IPv6 address without brackets)."""
        return self._link.host

    @property
    def url(self) -> str:
        """The address the client connects to, ``ws://HOST:PORT`` (an IPv6 address in
        brackets)."""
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

    # -- asyncio -----------------------------------------------------------------------------

    async def wait_disconnected(self) -> None:
        """Returns, in the awaiting task's own event loop, once the client is not connected:
        the server closed the connection, it broke, or ``close()``/``release()`` was called
        (at once when not connected). ``client.reconnecting`` then tells whether a reconnect
        is pending. Never blocks the loop; cancel it or wrap it in ``asyncio.wait_for`` for a
        time limit."""
        await self._wait_state(False)

    async def wait_connected(self) -> None:
        """Returns, in the awaiting task's own event loop, once the client is connected: at
        once when it is, else after the next successful ``open()`` or reconnect. Raises
        ``RuntimeError`` once the client is released (it can never connect again)."""
        await self._wait_state(True)

    # -- receiving ---------------------------------------------------------------------------

    def latest(self) -> Optional[Frame]:
        """The most recent frame, ``None`` before the first; kept across close and reopen."""
        frame: Optional[Frame] = self._link.stream.latest()
        return frame

    def read(
        self,
        max_frames: Optional[int] = None,
        timeout: Optional[float] = None,
        *,
        min_frames: Optional[int] = None,
    ) -> FrameBatch:
        """Takes every queued frame (at most ``max_frames``) as one ``FrameBatch``, oldest first.

        Without ``timeout`` or ``min_frames`` it returns at once, with an empty batch when
        nothing is queued. With ``timeout`` it first waits up to that many seconds for at least
        one frame; with ``min_frames=N`` for at least N (at most the queue's size), up to
        ``timeout`` seconds, or without limit when ``timeout`` is ``None`` (``math.inf`` is no
        limit too). The wait happens in the native queue, without the interpreter lock, and
        wakes once when the batch is complete. When the time passes first, what is queued is
        returned, fewer frames or none. The wait ends early when the stream ends: with what is
        queued (maybe nothing) after ``close()`` or ``release()``, with ``ConnectionLostError``
        when the server ended the connection, no reconnect is pending and nothing is queued.

        Arguments are checked as ``queue.Queue.get`` checks its timeout: ``TypeError`` for a
        timeout that is not a number, ``ValueError`` for a negative or NaN one; ``max_frames``
        is an int >= 0 and ``min_frames`` one from 1 to ``max_frames``."""
        stream = self._require_queue()
        wait_for = _check_timeout(timeout)
        limit = sys.maxsize if max_frames is None else _check_int("max_frames", max_frames)
        if limit < 0:
            raise ValueError(f"max_frames must be >= 0, not {limit}")
        wanted = 1
        if min_frames is not None:
            wanted = _check_int("min_frames", min_frames)
            if not 1 <= wanted <= limit:
                raise ValueError(f"min_frames must be in 1..max_frames ({limit}), not {wanted}")
        waits = timeout is not None or min_frames is not None
        if waits:
            self._refuse_on_io_thread("read() with a timeout or min_frames", _FILLS_QUEUE)
        if waits and limit > 0:
            if min_frames is None:
                taken = stream.read(limit)
                if taken[0] > 0:
                    return _batch_of(taken)
            # The native wait returns at once when the batch is queued already.
            if self._wait(stream, wait_for, wanted) == _ENDED:
                self._raise_if_lost()
        return _batch_of(stream.read(limit))

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Yields frames from the bounded queue in arrival order.

        Ends when no frame arrives for ``timeout`` seconds (``None``: no limit) or, once the
        queue is empty, after ``close()`` or ``release()``. Raises ``ConnectionLostError``
        instead when the server ended the connection and no reconnect is pending."""
        stream = self._require_queue()
        wait_for = _check_timeout(timeout)
        self._refuse_on_io_thread("frames()", _FILLS_QUEUE)
        return self._frames(stream, wait_for)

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

    def aframes(self, timeout: Optional[float] = None) -> AsyncIterator[Frame]:
        """``async for`` over the same queue as ``frames()``, with the same end conditions.

        While this iterator waits, the event loop waits on a socket pair to which the I/O
        thread sends a byte when a frame arrives (``loop.sock_recv``, which the selector loop
        and Windows' default proactor loop both have); the loop never blocks on the client.
        Misuse is refused by the call itself, not at the first ``async for`` step: a client
        without a queue, a bad ``timeout``, a call from the client's own I/O thread."""
        stream = self._require_queue()
        wait_for = _check_timeout(timeout)
        self._refuse_on_io_thread("aframes()", _FILLS_QUEUE)
        return self._aframes(stream, wait_for)

    async def _aframes(
        self, stream: _core.Stream, timeout: Optional[float]
    ) -> AsyncIterator[Frame]:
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
            raise ConnectionLostError(self._link.port, self._link.host)

    def _wait(self, stream: _core.Stream, timeout: Optional[float], wanted: int = 1) -> int:
        """Waits for ``wanted`` queued frames: ``_FRAME`` when they are queued (or the stream
        is over with some queued), ``_TIMEOUT`` when ``timeout`` passes first, ``_ENDED`` when
        the stream is over with nothing queued."""
        deadline = Deadline(timeout)
        while True:
            # The epoch is taken before the state is checked: an interrupt in between makes
            # the wait return at once instead of being missed.
            epoch = stream.epoch()
            if not self._link.streaming():
                return _FRAME if stream.stats().queued > 0 else _ENDED
            remaining = deadline.remaining()
            if remaining is not None and remaining <= 0:
                return _TIMEOUT
            # -1: the native wait's "no limit".
            result = stream.wait(epoch, -1.0 if remaining is None else remaining, wanted)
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
        self._state_changed(False)
        self._handlers.call("disconnect", self)
        link.stream.interrupt()

    def _state_changed(self, up: bool) -> None:
        # Any thread: wakes, each in its own loop, the asyncio waiters for this change. By the
        # event, not the state: a loss followed at once by a reconnect still wakes the
        # waiters for the loss.
        with self._state_lock:
            woken = [w for w in self._state_waiters if w[2] == up]
            self._state_waiters = [w for w in self._state_waiters if w[2] != up]
        for loop, future, _ in woken:
            try:
                loop.call_soon_threadsafe(_wake, future)
            except RuntimeError:
                pass  # that loop is closed: nobody waits there any more

    async def _wait_state(self, up: bool) -> None:
        if self._link.connected == up:
            return
        if up and self.released:
            raise RuntimeError("this client has been released")
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[None]" = loop.create_future()
        entry = (loop, future, up)
        with self._state_lock:
            self._state_waiters.append(entry)
        try:
            # Checked again once registered: a change in between would otherwise be missed.
            if self._link.connected != up:
                await future
        finally:
            with self._state_lock:
                if entry in self._state_waiters:
                    self._state_waiters.remove(entry)
        if up and self.released:
            raise RuntimeError("this client has been released")


def deferred_releases() -> int:
    """How many releases in this process (of a ``Client``, a raw-module or a C client) waited
    2 s for their event loop's teardown and left it to finish on a thread of its own. 0 unless
    the system failed to complete a network operation: each such release keeps its memory and
    a thread until its teardown ends, or until the process exits."""
    return int(_core.deferred_releases())


__all__ = [
    "DEFAULT_HOST",
    "Client",
    "EventHandler",
    "FrameHandler",
    "check_host",
    "deferred_releases",
]
