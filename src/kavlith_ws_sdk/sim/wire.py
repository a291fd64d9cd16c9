"""Protobuf wire bytes written by hand, and a capture server that streams numbered frames.

Encoding by hand builds what the message classes do not: fields in unpacked form, unknown
fields, or a timestamp put in front of pre-encoded bytes so that a stream costs one
concatenation per frame. A numbered stream carries the frame's sequence number (0, 1, 2, ...)
as its envelope timestamp, so a receiver can tell loss, repetition and reordering apart.

``python -m kavlith_ws_sdk.sim.wire --rate R [--frames N] [--clients C] [--port P] [--first F]``
runs such a server in a process of its own (``StreamProcess`` starts one): it prints ``port N``
and serves until its standard input closes.
"""

from __future__ import annotations

import argparse
import asyncio
import subprocess
import sys
import time
from typing import Any, List, Optional

#: The pose of every numbered frame (only the timestamp changes from frame to frame).
NUMBERED_TRANS = [0.5, 1.5, 2.5]
NUMBERED_POSE = [0.01 * (i % 11) for i in range(72)]
#: Seconds of frames sent in one go: a drift-free schedule of 10 ms batches.
TICK = 0.01


def varint(n: int) -> bytes:
    """``n`` (not negative) as a protobuf base-128 varint."""
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def tag(field: int, wire_type: int) -> bytes:
    return varint(field << 3 | wire_type)


def length_delimited(field: int, body: bytes) -> bytes:
    return tag(field, 2) + varint(len(body)) + body


def with_timestamp(timestamp: int, envelope: bytes) -> bytes:
    """The envelope with its timestamp (field 2) set: protobuf keeps the last value of a scalar
    field, and an envelope with timestamp 0 carries none, so a prefix is enough."""
    return tag(2, 0) + varint(timestamp) + envelope


def numbered_base() -> bytes:
    """The envelope bytes of a numbered frame without its timestamp."""
    from .schema import frame_envelope

    return bytes(frame_envelope(NUMBERED_TRANS, NUMBERED_POSE, 0).SerializeToString())


def numbered_streamer(rate: float, frames: int = -1, clients: int = 0, first: int = 0) -> Any:
    """A ``CaptureServer`` streamer sending numbered frames at ``rate`` per second: ``frames``
    of them (-1: until the client leaves), starting once ``clients`` hellos have arrived. Each
    connection's frames are numbered from ``first`` on."""
    base = numbered_base()
    per_tick = max(1, int(rate * TICK))
    everyone: List[asyncio.Event] = []  # made inside the server's event loop

    async def stream(server: Any, conn: Any) -> None:
        if not everyone:
            everyone.append(asyncio.Event())
        if clients > 0:
            if len(server.hellos) >= clients:
                everyone[0].set()
            await everyone[0].wait()
        start, seq = time.monotonic(), 0
        while frames < 0 or seq < frames:
            for _ in range(per_tick if frames < 0 else min(per_tick, frames - seq)):
                await conn.send(with_timestamp(first + seq, base))
                seq += 1
            await asyncio.sleep(max(0.0, start + (seq // per_tick) * TICK - time.monotonic()))
        await conn.wait_closed()

    return stream


class ChildServer:
    """A server in a child process (``argv``) that prints ``port N`` once it listens;
    ``kill()`` ends it the hard way and closes its pipes."""

    def __init__(self, argv: List[str], what: str) -> None:
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "port":
            self.kill()
            raise RuntimeError(f"the {what} did not start")
        self.port = int(line[1])

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()  # SIGKILL; TerminateProcess on Windows
        self.proc.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None:
                stream.close()


class StreamProcess(ChildServer):
    """A numbered stream's server as a child process; ``stop()`` ends it, ``kill()`` kills it."""

    def __init__(
        self, rate: float, frames: int = -1, clients: int = 0, *, port: int = 0, first: int = 0
    ) -> None:
        args = ["--rate", str(rate), "--frames", str(frames), "--clients", str(clients)]
        args += ["--port", str(port), "--first", str(first)]
        super().__init__([sys.executable, "-m", __name__, *args], "streaming server")

    def stop(self) -> None:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the server's cue to stop
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
        self.proc.stdin.close()
        self.proc.stdout.close()


def main(argv: Optional[List[str]] = None) -> int:
    from .server import CaptureServer

    p = argparse.ArgumentParser(description="Serve numbered frames on 127.0.0.1.")
    p.add_argument("--rate", type=float, required=True, help="frames per second")
    p.add_argument("--frames", type=int, default=-1, help="frames per client (-1: no end)")
    p.add_argument("--clients", type=int, default=0, help="hellos to wait for before sending")
    p.add_argument("--port", type=int, default=0, help="port (default 0: a free one)")
    p.add_argument("--first", type=int, default=0, help="number of each connection's first frame")
    args = p.parse_args(argv)
    streamer = numbered_streamer(args.rate, args.frames, args.clients, args.first)
    server = CaptureServer(args.port, streamer=streamer)
    server.start()
    print("port", server.port, flush=True)
    sys.stdin.read()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
