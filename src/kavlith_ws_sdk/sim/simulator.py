"""The capture simulator: a capture server on the loopback host that streams SMPL body frames,
procedural or replayed from a file, to every client that has said hello.

One frame clock runs on the server's loop and hands each serialized envelope to every client's
own queue; a writer task per client drains its queue, so a slow client delays only itself and
every client receives every frame in order.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Deque, List, Optional, Tuple, Union

from websockets.asyncio.server import ServerConnection
from websockets.exceptions import ConnectionClosed

from . import DEFAULT_PORT, LOOPBACK, schema
from .misbehaviour import CaptureClock, Misbehaviour, Schedule
from .motion import DEFAULT_RATE, ProceduralMotion, ReplayMotion
from .server import CaptureServer
from .truth import HISTORY, CaptureCounts, CapturedFrame, Fate, Ledger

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

    ``misbehaviour`` makes the capture clock and the sends misbehave on purpose (see
    ``Misbehaviour``); None behaves. Whatever it is, ``captured()`` gives the truth about the
    latest ``history`` captured frames (0 keeps none) and ``counts()`` the exact totals.
    """

    def __init__(
        self,
        motion: Motion,
        port: int = DEFAULT_PORT,
        log: Optional[Log] = None,
        misbehaviour: Optional[Misbehaviour] = None,
        history: int = HISTORY,
        host: str = LOOPBACK,
    ) -> None:
        self.motion = motion
        self.rate = float(motion.rate)
        self.log: Log = log or (lambda line: None)
        self.misbehaviour = misbehaviour if misbehaviour is not None else Misbehaviour()
        self.server = CaptureServer(port, host=host, streamer=self._stream, background=self._clock)
        self.finished = threading.Event()
        #: Frame envelopes handed to the clients (a duplicate counts twice, a drop never).
        self.frames_sent = 0
        self._ledger = Ledger(history)
        self._subscribers: List[_Subscriber] = []
        self._stats: List[ClientStats] = []
        self._paused = False
        self._first_client: Optional[asyncio.Event] = None
        self._clients = 0

    @property
    def port(self) -> int:
        return self.server.port

    @property
    def url(self) -> str:
        """Where clients reach it: ``ws://HOST:PORT``, an IPv6 address in brackets."""
        host = self.server.host
        return f"ws://[{host}]:{self.port}" if ":" in host else f"ws://{host}:{self.port}"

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

    def captured(self) -> List[CapturedFrame]:
        """The latest ``history`` captured frames, by index, once each one's fate is final (a
        swap's first frame when its partner has gone out). Safe from any thread."""
        return self._ledger.frames()

    def counts(self) -> CaptureCounts:
        """The exact totals of captured, sent, dropped, duplicated and swapped frames, clock
        steps, pauses and stalls since the stream started. Safe from any thread."""
        return self._ledger.counts()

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

    def _send_frame(self, payload: bytes, copies: int = 1) -> int:
        """Hands a frame to every client ``copies`` times; returns when (monotonic ns)."""
        sent_ns = time.monotonic_ns()
        for _ in range(copies):
            self._broadcast(payload, True)
            self.frames_sent += 1
        return sent_ns

    async def _clock(self, server: CaptureServer) -> None:
        loop = asyncio.get_running_loop()
        if isinstance(self.motion, ReplayMotion) and self.motion.length is not None:
            self._first_client = asyncio.Event()
            await self._first_client.wait()
        m = self.misbehaviour
        schedule = Schedule(m, self.rate, self.motion.length)
        period = 1.0 / self.rate
        # Deadlines are computed from one monotonic start, never from the previous send, so
        # scheduling jitter does not add up into drift.
        start = loop.time()
        # A capture device stamps each frame when it is taken: the frame's slot on the frame
        # clock, in wall-clock milliseconds, whatever delays this process adds before the send.
        clock = CaptureClock(m, start, time.time() - start)
        # Slot k is at base + k * period; the pause and a restart after a stall move base on.
        base = start
        # A frame never goes out before the previous one, however the jitter falls.
        last_due = start
        stepped = False
        # The first frame of a swap, waiting for its partner.
        held: Optional[Tuple[CapturedFrame, bytes]] = None
        sent_at: Deque[float] = collections.deque()
        next_info = start + 1.0
        k = 0
        try:
            while True:
                if self.motion.length is not None and k >= self.motion.length:
                    break
                if k == schedule.pause_at:
                    base += m.pause_s
                    self._ledger.add("pauses")
                    self.log(f"capture pauses for {m.pause_s:.15g} s before frame {k}")
                slot = base + k * period
                jitter = schedule.send_delay()
                due = max(slot + jitter, last_due)
                delay = due - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
                elif delay < -MAX_LAG_SECONDS:
                    self.log(f"fell {-delay:.1f} s behind the frame clock; resuming from now")
                    self._ledger.add("stalls")
                    base = loop.time() - k * period - jitter
                    slot = base + k * period
                    due = slot + jitter
                else:
                    await asyncio.sleep(0)  # let the writers run even when behind
                if self._paused:
                    return
                last_due = due
                if k == schedule.step_at:
                    stepped = True
                    self._ledger.add("steps")
                    self.log(f"capture clock steps by {m.step_ms:+.15g} ms at frame {k}")
                frame = self.motion.frame(k)
                stamp = clock.read(slot, stepped)
                env = schema.frame_envelope(
                    frame.trans.tolist(),
                    frame.pose.tolist(),
                    timestamp=stamp,
                    left_foot=frame.left_foot,
                    right_foot=frame.right_foot,
                )
                payload = env.SerializeToString()
                self._ledger.add("captured")
                fate = schedule.fate(k)
                slot_ns = round(slot * 1e9)
                if fate is Fate.DROPPED:
                    self._ledger.record(CapturedFrame(k, stamp, slot_ns, fate, None))
                elif fate is Fate.REORDERED:
                    held = (CapturedFrame(k, stamp, slot_ns, fate, None), payload)
                else:
                    copies = 2 if fate is Fate.DUPLICATED else 1
                    sent_ns = self._send_frame(payload, copies)
                    self._ledger.record(CapturedFrame(k, stamp, slot_ns, fate, sent_ns))
                    if held is not None:
                        first, first_payload = held
                        held = None
                        sent_ns = self._send_frame(first_payload)
                        self._ledger.record(dataclasses.replace(first, sent_ns=sent_ns))
                k += 1
                now = loop.time()
                sent_at.append(now)
                while sent_at and sent_at[0] < now - 1.0:
                    sent_at.popleft()
                if now >= next_info:
                    # The capture application stamps these with the same clock as its frames.
                    info_stamp = clock.read(now, stepped) if m.active else int(time.time() * 1000)
                    info = schema.running_info_envelope(float(len(sent_at)), timestamp=info_stamp)
                    self._broadcast(info.SerializeToString(), False)
                    next_info = max(next_info + 1.0, now + 0.5)
        finally:
            if held is not None:  # stopped between a swap's two frames
                self._ledger.record(dataclasses.replace(held[0], fate=Fate.HELD))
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
