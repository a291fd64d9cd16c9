"""Runs in a Windows CPython with a kavlith_ws_sdk wheel installed: both native modules load,
and Client receives the simulator's frames through read(), frames() and aframes() on the
proactor loop (Windows' default). Exits non-zero on any failure.

    python.exe windows_smoke.py
"""

import asyncio
import sys

import kavlith_ws_sdk_ext
from kavlith_ws_sdk import Client, _core
from kavlith_ws_sdk.sim.motion import ProceduralMotion
from kavlith_ws_sdk.sim.simulator import Simulator


async def first_frames(c: Client, n: int) -> int:
    got = 0
    async for _ in c.aframes(timeout=5.0):
        got += 1
        if got == n:
            break
    return got


def main() -> None:
    assert _core.__file__ == kavlith_ws_sdk_ext.__file__
    assert isinstance(asyncio.get_event_loop_policy(), asyncio.WindowsProactorEventLoopPolicy)
    sim = Simulator(ProceduralMotion(), port=0).start()
    try:
        with Client(sim.port) as c:
            batch = c.read(timeout=5.0)
            assert len(batch) > 0, "read() got nothing"
            taken = sum(1 for _, _ in zip(range(20), c.frames(timeout=5.0)))
            assert taken == 20, f"frames() ended after {taken}"
            assert asyncio.run(asyncio.wait_for(first_frames(c, 20), 20.0)) == 20
    finally:
        sim.stop()
    print(f"smoke: CPython {sys.version.split()[0]}: read(), frames(), aframes() received frames")


if __name__ == "__main__":
    main()
