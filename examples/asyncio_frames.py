"""Frames in an asyncio program: ``async with`` and ``async for`` over the client's queue.

    python examples/asyncio_frames.py [PORT]

``async with`` runs the 800 ms open in the loop's executor, and the client's I/O thread wakes
the event loop when a frame is queued: the loop itself never blocks on the client.
"""

import asyncio
import sys

from kavlith_ws_sdk import Client


async def main(port: int) -> None:
    async with Client(port, name="asyncio-example") as c:  # released on the way out
        count = 0
        async for frame in c.aframes(timeout=2.0):  # ends after 2 s without a frame
            count += 1
            if count == 100:
                break
        latest = c.latest()
        print(
            "asyncio:",
            count,
            "frames received; last timestamp",
            latest.timestamp if latest else None,
        )


asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 9010))
