"""One client's native stream and its connection: opening and marking it connected, closing,
releasing exactly once, and reopening a lost connection with backoff.

Reference structure, which keeps garbage collection working: the native stream holds its
Python objects until it goes, so it is given a weak reference to the ``Client`` and
module-level functions. The finalizer and the reconnect thread share only a ``Link`` (the
native stream, its lock and the connection state), never the ``Client`` or anything the user
registered.
"""

from __future__ import annotations

# getaddrinfo encodes a host name with the idna codec, which CPython imports on first use; two
# threads doing that first lookup at once can fail with "LookupError: unknown encoding: idna"
# (seen in Windows CPython 3.8's lane), so it is imported here, before any lookup thread.
import encodings.idna  # noqa: F401
import ipaddress
import logging
import socket
import threading
from typing import Callable, List, Optional, Tuple

from kavlith_ws_sdk import _core
from kavlith_ws_sdk._types import Frame
from kavlith_ws_sdk.errors import ConnectResult, server_url

log = logging.getLogger("kavlith_ws_sdk")
#: The WebSocket library's own log lines, for clients created with ``wire_log=True``.
wire_log = logging.getLogger("kavlith_ws_sdk.wire")

# The native stream builds each Frame itself, as a tuple of this type.
_core.set_frame_type(Frame)

_UP = (ConnectResult.CONNECTED, ConnectResult.ALREADY_CONNECTED)

#: Seconds a host name may take to resolve before an open fails.
RESOLVE_TIMEOUT_S = 2.0


def on_wire_log(is_error: bool, line: str) -> None:
    """The native stream's sink for the WebSocket library's log lines."""
    # The library's entries start with their own time stamp; logging adds one already.
    if line.startswith("[") and "] " in line:
        line = line.split("] ", 1)[1]
    wire_log.log(logging.WARNING if is_error else logging.INFO, "%s", line)


class Link:
    """The native stream of one client, where it connects, and the state of its connection.
    Shared by a ``Client``, its finalizer and its reconnect thread; holds nothing of the
    user's, so it never keeps a ``Client`` alive."""

    def __init__(
        self, stream: _core.Stream, port: int, name: str, uid: int, host: str = "localhost"
    ) -> None:
        self.stream = stream
        self.port = port
        self.host = host
        self.url = server_url(port, host)
        # Why the latest open failed before it reached the native client ("" when it did).
        self.failure = ""
        self._name = name.encode()
        self._uid = uid
        self.released = False
        # True from a successful open until close, release or a lost connection.
        self.connected = False
        # True when the server ended the connection and no reconnect is pending, until the
        # next successful open or a close: what tells a lost connection from a closed one.
        self.lost = False
        # Connections the server ended, counted by connection_lost: an open whose connection
        # ended while it was returning (a close just after the open's wait) sees the count move.
        self.losses = 0
        # Serialises open, close and release across the user's threads and the reconnect
        # thread; reentrant because a finalizer may run on a thread that holds it.
        self.lock = threading.RLock()
        # Set by close and release: ends the reconnect loop.
        self.closing = threading.Event()
        self.reconnector: Optional[threading.Thread] = None

    # -- opening -----------------------------------------------------------------------------

    def open(self) -> ConnectResult:
        """The user's open; it ends an earlier close, so reconnects may happen again."""
        with self.lock:
            if self.released:
                raise RuntimeError("this client has been released")
            self.closing.clear()
            return self._open_locked()

    def reopen(self) -> Optional[ConnectResult]:
        """The reconnect loop's open; None, without trying, once close or release began."""
        with self.lock:
            if self.closing.is_set() or self.released:
                return None
            return self._open_locked()

    def _open_locked(self) -> ConnectResult:
        # The one place a connection is made and marked up. Under the lock, so that a
        # concurrent close() clears the flag after this sets it, never before.
        self.failure = ""
        losses = self.losses
        if self.host == "localhost":
            # The native client's own default, resolved by it (every address in turn).
            code = ConnectResult(self.stream.open(self.port, self._name, self._uid))
        else:
            address = self.host if _is_address(self.host) else None
            if address is None:
                address, self.failure = resolve(self.host, self.port, RESOLVE_TIMEOUT_S)
            if address is None:
                return ConnectResult.FAILED
            code = ConnectResult(self.stream.open(self.port, self._name, self._uid, address))
        if code in _UP:
            if self.losses == losses:
                self.lost = False
                self.connected = True
            # The loss of this very connection may have been reported while the native open
            # was returning, before the flag above was set: it stays down then (and lost, or
            # reconnecting), never up for a connection that is gone.
            if self.losses != losses:
                self.connected = False
        return code

    # -- state -------------------------------------------------------------------------------

    @property
    def reconnecting(self) -> bool:
        t = self.reconnector
        # Not once connected: the thread marks the link up and then still logs and calls the
        # connect handlers before it ends.
        alive = t is not None and t.is_alive()
        return alive and not self.connected and not self.closing.is_set()

    def streaming(self) -> bool:
        """Whether frames may still come: connected, or a reconnect is pending."""
        return self.connected or self.reconnecting

    # -- ending ------------------------------------------------------------------------------

    def connection_lost(
        self, reconnect: bool, delay: float, max_delay: float, on_reconnected: Callable[[], None]
    ) -> bool:
        """Marks the connection down after the server ended it (I/O thread); with
        ``reconnect``, unless a close began, starts the reconnect thread. Returns whether a
        reconnect is pending."""
        self.losses += 1
        retry = reconnect and not self.closing.is_set()
        # Ordered for readers that check the state meanwhile: the loss (or the pending
        # reconnect) is recorded before the connection is marked down, so the stream never
        # looks ended by a close.
        if retry:
            # Reopening waits for this very thread to end, so it runs on a helper thread.
            t = threading.Thread(
                target=_reconnect_loop,
                args=(self, on_reconnected, delay, max_delay),
                name=f"kavlith-reconnect-{self.port}",
                daemon=True,
            )
            self.reconnector = t
            t.start()
        else:
            self.lost = True
        self.connected = False
        return retry

    def close(self) -> None:
        self.closing.set()
        with self.lock:
            if not self.released:
                self.stream.close()
            # The I/O thread has ended: no loss can be reported after this.
            self.connected = False
            self.lost = False
        self.join_reconnector()
        # Readers re-check whether the stream goes on, now that it does not.
        self.stream.interrupt()

    def join_reconnector(self) -> None:
        # Bounded: once closing is set the loop ends within one open (800 ms) at most.
        t = self.reconnector
        if t is not None and t is not threading.current_thread():
            t.join(5.0)


def _is_address(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def resolve(host: str, port: int, within: float) -> Tuple[Optional[str], str]:
    """The first address ``host`` resolves to, or ``None`` and why not. The system resolver
    runs on a daemon thread: one that hangs costs ``within`` seconds, not its own time-outs,
    and the thread ends when the resolver gives up."""
    found: List[object] = []
    done = threading.Event()

    def lookup() -> None:
        try:
            found.append(socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][4][0])
        except (OSError, UnicodeError) as exc:
            found.append(exc)
        done.set()

    threading.Thread(target=lookup, name="kavlith-resolve", daemon=True).start()
    if not done.wait(within):
        return None, f"resolving {host} took longer than {within:g} s"
    result = found[0]
    if isinstance(result, str):
        return result, ""
    return None, f"{host} does not resolve ({result})"


def release_link(link: Link) -> None:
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


def _release_now(link: Link) -> None:
    with link.lock:
        if not link.released:
            link.stream.release()
            link.released = True
        link.connected = False
    link.join_reconnector()
    link.stream.interrupt()


def _reconnect_loop(
    link: Link, on_reconnected: Callable[[], None], delay: float, max_delay: float
) -> None:
    attempt = 0
    while not link.closing.wait(delay):
        attempt += 1
        log.info("reconnect attempt %d to %s", attempt, link.url)
        code = link.reopen()
        if code is None:
            break
        if code in _UP:
            log.info("reconnected to %s after %d attempt(s)", link.url, attempt)
            if code is ConnectResult.CONNECTED:  # else the user's own open() made it
                on_reconnected()
            return
        delay = min(delay * 2, max_delay)
        log.info(
            "reconnect attempt %d to %s failed (%s); next in %.2f s",
            attempt,
            link.url,
            code.name,
            delay,
        )
    log.info("reconnecting to %s stopped", link.url)


__all__ = [
    "RESOLVE_TIMEOUT_S",
    "Link",
    "log",
    "on_wire_log",
    "release_link",
    "resolve",
    "wire_log",
]
