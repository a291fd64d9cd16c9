"""The capture simulator: a capture server on the loopback host that streams SMPL body frames,
procedural or replayed from a file, to every client that has said hello.

One frame clock runs on the server's loop and hands each serialized envelope to every client's
own queue; a writer task per client drains its queue, so a slow client delays only itself and
every client receives every frame in order.
"""

from __future__ import annotations

import asyncio
import collections
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Deque, List, Optional, Union

from websockets.asyncio.server import ServerConnection
from websockets.exceptions import ConnectionClosed

from . import DEFAULT_PORT, schema
from .motion import DEFAULT_RATE, ProceduralMotion, ReplayMotion
from .server import CaptureServer

#: Seconds of frames a client may fall behind before frames for it are dropped (and counted).
BACKLOG_SECONDS = 10.0

#: A schedule that has fallen this far behind (a stalled machine) restarts from now instead of
#: sending the missed frames in a burst.
MAX_LAG_SECONDS = 1.0

Motion = Union[ProceduralMotion, ReplayMotion]
Log = Callable[[str], None]


@dataclass
class ClientStats:
    """What the simulator sent to one client (a snapshot for callers on other threads)."""

    number: int
    address: str
    hello: Any
    frames_sent: int = 0
    others_sent: int = 0
    dropped: int = 0
    close_code: Optional[int] = None
    #: Envelopes waiting in this client's queue, not yet sent.
    queued: int = 0


class _Subscriber:
    def __init__(self, stats: ClientStats, limit: int) -> None:
        self.stats = stats
        self.queue: "asyncio.Queue[tuple[bytes, bool]]" = asyncio.Queue(maxsize=limit)


class Simulator:
    """A capture server streaming ``motion`` at ``motion.rate`` frames per second.

    Frames carry their slot on the frame clock, in wall-clock milliseconds, as the envelope
    timestamp (as a capture device stamps a frame when it takes it); a ``running_info``
    envelope follows about once a second. A replay without looping starts with
    the first client's hello and ends after its last frame (``finished`` is set then).
    """

    def __init__(self, motion: Motion, port: int = DEFAULT_PORT, log: Optional[Log] = None) -> None:
        self.motion = motion
        self.rate = float(motion.rate)
        self.log: Log = log or (lambda line: None)
        self.server = CaptureServer(port, streamer=self._stream, background=self._clock)
        self.finished = threading.Event()
        self.frames_sent = 0
        self._subscribers: List[_Subscriber] = []
        self._stats: List[ClientStats] = []
        self._paused = False
        self._first_client: Optional[asyncio.Event] = None
        self._clients = 0

    @property
    def port(self) -> int:
        return self.server.port

    def start(self) -> "Simulator":
        """Listens and starts the frame clock. Raises OSError when the port cannot be bound."""
        self.server.start()
        return self

    def stop(self) -> None:
        """Stops the clock, closes every connection (1001) and the server."""
        self.server.stop()

    def pause(self) -> None:
        """Stops sending frames and running info; the connections stay open."""
        self._paused = True

    def clients(self) -> List[ClientStats]:
        queued = {id(sub.stats): sub.queue.qsize() for sub in list(self._subscribers)}
        return [ClientStats(**{**vars(s), "queued": queued.get(id(s), 0)}) for s in self._stats]

    # -- server loop -------------------------------------------------------------------------

    async def _stream(self, server: CaptureServer, connection: ServerConnection) -> None:
        peer = next(p for p in server.peers if p.connection is connection)
        if peer.hello is None:  # closed before greeting
            return
        self._clients += 1
        host, port = connection.remote_address[:2]
        stats = ClientStats(self._clients, f"{host}:{port}", peer.hello)
        self._stats.append(stats)
        self.log(f"client {stats.number} connected from {stats.address}, hello: {peer.hello}")
        sub = _Subscriber(stats, max(16, int(self.rate * BACKLOG_SECONDS)))
        self._subscribers.append(sub)
        if self._first_client is not None:
            self._first_client.set()
        writer = asyncio.ensure_future(self._write(connection, sub))
        try:
            await connection.wait_closed()
        finally:
            writer.cancel()
            self._subscribers.remove(sub)
            # connection.close_code needs websockets 14; Python 3.8 stops at 13 (see server.py).
            stats.close_code = connection.protocol.close_code
            self.log(
                f"client {stats.number} disconnected (code {stats.close_code}) after "
                f"{stats.frames_sent} frames"
                + (f", {stats.dropped} dropped" if stats.dropped else "")
            )

    async def _write(self, connection: ServerConnection, sub: _Subscriber) -> None:
        try:
            while True:
                payload, is_frame = await sub.queue.get()
                await connection.send(payload)
                if is_frame:
                    sub.stats.frames_sent += 1
                else:
                    sub.stats.others_sent += 1
        except ConnectionClosed:
            pass

    def _broadcast(self, payload: bytes, is_frame: bool) -> None:
        for sub in self._subscribers:
            try:
                sub.queue.put_nowait((payload, is_frame))
            except asyncio.QueueFull:
                sub.stats.dropped += 1

    async def _clock(self, server: CaptureServer) -> None:
        loop = asyncio.get_running_loop()
        if isinstance(self.motion, ReplayMotion) and self.motion.length is not None:
            self._first_client = asyncio.Event()
            await self._first_client.wait()
        period = 1.0 / self.rate
        # Deadlines are computed from one monotonic start, never from the previous send, so
        # scheduling jitter does not add up into drift.
        start = loop.time()
        # A capture device stamps each frame when it is taken: the frame's slot on the frame
        # clock, in wall-clock milliseconds, whatever delays this process adds before the send.
        wall_minus_loop = time.time() - start
        sent_at: Deque[float] = collections.deque()
        next_info = start + 1.0
        k = 0
        while True:
            if self.motion.length is not None and k >= self.motion.length:
                break
            delay = start + k * period - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            elif delay < -MAX_LAG_SECONDS:
                self.log(f"fell {-delay:.1f} s behind the frame clock; resuming from now")
                start = loop.time() - k * period
            else:
                await asyncio.sleep(0)  # let the writers run even when behind
            if self._paused:
                return
            frame = self.motion.frame(k)
            env = schema.frame_envelope(
                frame.trans.tolist(),
                frame.pose.tolist(),
                timestamp=int((start + k * period + wall_minus_loop) * 1000),
                left_foot=frame.left_foot,
                right_foot=frame.right_foot,
            )
            self._broadcast(env.SerializeToString(), True)
            self.frames_sent += 1
            k += 1
            now = loop.time()
            sent_at.append(now)
            while sent_at and sent_at[0] < now - 1.0:
                sent_at.popleft()
            if now >= next_info:
                info = schema.running_info_envelope(
                    float(len(sent_at)), timestamp=int(time.time() * 1000)
                )
                self._broadcast(info.SerializeToString(), False)
                next_info = max(next_info + 1.0, now + 0.5)
        self.log(f"replay finished after {k} frames")
        # Let the writers send the last frames before the owner stops the server.
        for sub in list(self._subscribers):
            while not sub.queue.empty():
                await asyncio.sleep(0.01)
        self.finished.set()


def describe(motion: Motion) -> str:
    if isinstance(motion, ReplayMotion):
        n = len(motion.poses)
        return f"replay of {n} frames" + (", looping" if motion.loop else "")
    return f"{motion.name} motion"


def make_motion(
    motion: str = "walk",
    rate: Optional[float] = None,
    replay: Optional[str] = None,
    loop: bool = False,
) -> Motion:
    """The motion the command line asks for. Raises MotionFileError or ValueError."""
    from .motion import load_replay

    if replay is not None:
        return load_replay(replay, loop=loop, rate=rate)
    return ProceduralMotion(motion, rate if rate is not None else DEFAULT_RATE)
