"""The soak's capture server, run as a child process: numbered frames on a fixed port, so that
it can be killed and started again where the clients reconnect.

    python bench/soak_server.py --port P --epoch E --rate R

Each connection gets frames whose envelope timestamp is ``E * EPOCH + n`` (n = 0, 1, 2, ... for
that connection), so a receiver can tell the server incarnation and the place of each frame in
its connection apart. Prints ``port N`` once listening; serves until its standard input closes
(or it is killed, which is the point)."""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time
from typing import Any, List, Optional

from kavlith_ws_sdk.sim.wire import ChildServer

#: Timestamps of one server incarnation: EPOCH apart, far more than any run sends.
EPOCH = 1_000_000_000


def streamer(rate: float, epoch: int) -> Any:
    from kavlith_ws_sdk.sim.wire import TICK, numbered_base, with_timestamp

    base = numbered_base()
    per_tick = max(1, int(rate * TICK))

    async def stream(server: Any, conn: Any) -> None:
        start, n = time.monotonic(), 0
        while True:
            for _ in range(per_tick):
                await conn.send(with_timestamp(epoch * EPOCH + n, base))
                n += 1
            await asyncio.sleep(max(0.0, start + (n // per_tick) * TICK - time.monotonic()))

    return stream


class ServerProcess(ChildServer):
    """One incarnation of the server; ``kill()`` ends it the hard way (SIGKILL)."""

    def __init__(self, port: int, epoch: int, rate: float) -> None:
        args = ["--port", str(port), "--epoch", str(epoch), "--rate", str(rate)]
        super().__init__([sys.executable, os.path.abspath(__file__), *args], "soak server")


def main(argv: Optional[List[str]] = None) -> int:
    from kavlith_ws_sdk.sim.server import CaptureServer

    p = argparse.ArgumentParser(description="Serve numbered frames on 127.0.0.1.")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--epoch", type=int, default=0)
    p.add_argument("--rate", type=float, required=True, help="frames per second per connection")
    args = p.parse_args(argv)
    server = CaptureServer(args.port, streamer=streamer(args.rate, args.epoch)).start()
    print("port", server.port, flush=True)
    sys.stdin.read()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
