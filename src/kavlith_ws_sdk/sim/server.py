"""A capture server on the loopback host: the peer the client connects to, greets and receives
envelopes from. Runs its own asyncio loop in a background thread so that synchronous code (tests,
the command line) can drive it."""

from __future__ import annotations

import asyncio
import logging
import socket
import threading
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, List, Optional, Set

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosed

from . import LOOPBACK

log = logging.getLogger("kavlith_ws_sdk.capture_server")


#: Called for every accepted connection after its hello; may stream to it until it closes.
Streamer = Callable[["CaptureServer", ServerConnection], Awaitable[None]]

#: Runs on the server's loop from the moment it listens until ``stop`` (then it is cancelled).
Background = Callable[["CaptureServer"], Awaitable[None]]


@dataclass
class Peer:
    """One accepted client connection."""

    connection: ServerConnection
    hello: Optional[Any] = None
    close_code: Optional[int] = None
    hello_event: asyncio.Event = field(default_factory=asyncio.Event)


class CaptureServer:
    """A WebSocket capture server on ``127.0.0.1``.

    ``port=0`` picks a free port (see ``port`` after ``start``). ``close_after`` makes the server
    close each connection with ``close_code`` that many seconds after accepting it.
    ``streamer``, when given, runs for each connection once its hello has arrived.
    ``background``, when given, runs once on the server's loop while the server listens (the
    simulator's frame clock); it is cancelled before the connections are closed.
    """

    def __init__(
        self,
        port: int = 0,
        *,
        host: str = LOOPBACK,
        close_after: Optional[float] = None,
        close_code: int = 1000,
        streamer: Optional[Streamer] = None,
        max_size: Optional[int] = None,
        background: Optional[Background] = None,
    ) -> None:
        self.host = host
        self.port = port
        self.close_after = close_after
        self.close_code = close_code
        self.streamer = streamer
        self.max_size = max_size
        self.background = background
        self.hellos: List[Any] = []
        self.peers: List[Peer] = []
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self._server: Optional[Server] = None
        self._thread: Optional[threading.Thread] = None
        self._ready = threading.Event()
        self._stopped: Optional[asyncio.Event] = None
        self._start_error: Optional[BaseException] = None
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._tasks: Set["asyncio.Task[None]"] = set()

    # -- lifecycle ---------------------------------------------------------------------------

    def start(self, timeout: float = 10.0) -> "CaptureServer":
        """Starts the server thread; returns once it listens. Raises OSError if it cannot."""
        self._thread = threading.Thread(target=self._run, name="capture-server", daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise TimeoutError("capture server did not start")
        if self._start_error is not None:
            raise self._start_error
        return self

    def stop(self, timeout: float = 10.0) -> None:
        """Closes every connection (1001, going away) and stops the server thread."""
        if self.loop is not None and self._stopped is not None and self._thread is not None:
            if self._thread.is_alive():
                self.loop.call_soon_threadsafe(self._stopped.set)
            self._thread.join(timeout)

    def __enter__(self) -> "CaptureServer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _run(self) -> None:
        try:
            asyncio.run(self._main())
        except BaseException as exc:  # reported to start() or logged
            if not self._ready.is_set():
                self._start_error = exc
                self._ready.set()
            else:
                log.exception("capture server stopped on an error")

    async def _main(self) -> None:
        self.loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        async with serve(
            self._handle,
            self.host,
            self.port,
            compression=None,
            max_size=self.max_size,
            ping_interval=None,
        ) as server:
            self._server = server
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            task = None
            if self.background is not None:
                task = asyncio.ensure_future(self._run_background(self.background))
            await self._stopped.wait()
            if task is not None:
                task.cancel()
                await asyncio.gather(task, return_exceptions=True)
            server.close(close_connections=True)
            await server.wait_closed()

    async def _run_background(self, background: Background) -> None:
        try:
            await background(self)
        except asyncio.CancelledError:
            raise
        except Exception:
            log.exception("capture server background task failed")

    # -- connections -------------------------------------------------------------------------

    async def _handle(self, connection: ServerConnection) -> None:
        peer = Peer(connection)
        with self._changed:
            self.peers.append(peer)
            self._changed.notify_all()
        closer = None
        if self.close_after is not None:
            closer = asyncio.ensure_future(self._close_later(connection))
        reader = asyncio.ensure_future(self._read(peer))
        try:
            if self.streamer is not None:
                await peer.hello_event.wait()
                await self.streamer(self, connection)
            await reader
        except ConnectionClosed:
            pass
        finally:
            reader.cancel()
            if closer is not None:
                closer.cancel()
            with self._changed:
                # Through the protocol object: the connection's own close_code property only
                # exists from websockets 14, and 13 is the newest release for Python 3.8.
                peer.close_code = connection.protocol.close_code
                self._changed.notify_all()

    async def _read(self, peer: Peer) -> None:
        try:
            async for message in peer.connection:
                if peer.hello is None:
                    peer.hello = message
                    log.info("hello from %s: %r", peer.connection.remote_address, message)
                    with self._changed:
                        self.hellos.append(message)
                        self._changed.notify_all()
                    peer.hello_event.set()
        except ConnectionClosed:
            pass
        finally:
            peer.hello_event.set()

    async def _close_later(self, connection: ServerConnection) -> None:
        assert self.close_after is not None
        await asyncio.sleep(self.close_after)
        await connection.close(self.close_code)

    # -- thread-safe helpers for synchronous callers -----------------------------------------

    def _call(self, coro: Awaitable[Any], timeout: float = 10.0) -> Any:
        assert self.loop is not None
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)  # type: ignore[arg-type]

    def wait_for_hellos(self, count: int = 1, timeout: float = 5.0) -> List[Any]:
        """Waits until ``count`` hellos have arrived; returns them (fewer on time-out)."""
        with self._changed:
            self._changed.wait_for(lambda: len(self.hellos) >= count, timeout)
            return list(self.hellos)

    def wait_for_peers(self, count: int = 1, timeout: float = 5.0) -> List[Peer]:
        with self._changed:
            self._changed.wait_for(lambda: len(self.peers) >= count, timeout)
            return list(self.peers)

    def wait_for_close(self, timeout: float = 10.0) -> Optional[int]:
        """Waits until the latest connection has ended; returns its close code."""
        with self._changed:
            self._changed.wait_for(
                lambda: bool(self.peers) and self.peers[-1].close_code is not None, timeout
            )
            return self.peers[-1].close_code if self.peers else None

    def send(self, payload: "bytes | str", peer: int = -1) -> None:
        """Sends one message to a connection (the latest by default) and waits until written."""
        self._call(self.peers[peer].connection.send(payload))

    def send_many(self, payloads: List[bytes], peer: int = -1) -> None:
        """Sends the messages in order to one connection."""

        async def go() -> None:
            conn = self.peers[peer].connection
            for p in payloads:
                await conn.send(p)

        self._call(go(), timeout=120.0)

    def close_peer(self, code: int = 1000, reason: str = "", peer: int = -1) -> None:
        """Closes a connection from the server side."""
        self._call(self.peers[peer].connection.close(code, reason))


def free_port() -> int:
    """A port on the loopback host that nothing listens on at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return int(s.getsockname()[1])


class SilentServer:
    """Accepts TCP connections and never answers the upgrade request."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.port = int(self.sock.getsockname()[1])

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "SilentServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
