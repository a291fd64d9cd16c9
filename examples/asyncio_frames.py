"""Frames in an asyncio program: ``async for`` over the client's queue.

    python examples/asyncio_frames.py [PORT]

The client's I/O thread wakes the event loop when a frame is queued; the loop itself never
blocks on the client. Only the 800 ms open blocks, so it runs in an executor here.
"""

import asyncio
import sys

from kavlith_ws_sdk import Client


async def main(port: int) -> None:
    c = Client(port, name="asyncio-example")
    try:
        await asyncio.get_running_loop().run_in_executor(None, c.open)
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
    finally:
        c.release()  # closes first; also done at garbage collection, but say when


asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 9010))
