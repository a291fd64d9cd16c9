"""Wake-up of an asyncio loop from another thread: the socket pair that ``Client.aframes()``
waits on (``loop.sock_recv``) against an eventfd watched with ``loop.add_reader``, which
``aframes()`` used before it ran on Windows' proactor loop (which has no ``add_reader``).

A signalling thread stamps ``time.perf_counter_ns()`` and writes one byte (or increments the
eventfd); the waiting coroutine stamps again when it runs. Both mechanisms are measured in the
same run, alternating in blocks, on the running platform's default loop (the eventfd exists on
Linux only). The signalling thread writes from Python here, where the library's I/O thread
writes from C++: the same system call, so the comparison holds.

Run alone: ``python -m bench.wakeup [--rounds N]``.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import threading
import time
from dataclasses import dataclass
from typing import Awaitable, Callable, Dict, List, Optional

from .figures import Percentiles, Row
from .measure import percentiles

Waiter = Callable[[], Awaitable[None]]


async def _measure(wait: Waiter, signal: Callable[[], None], rounds: int) -> List[float]:
    """Latency (us) of ``rounds`` wake-ups: the thread signals once per round, after a pause."""
    stamps: List[int] = []
    ready = threading.Event()
    stop = threading.Event()

    def signaller() -> None:
        for _ in range(rounds):
            ready.wait(5.0)
            ready.clear()
            if stop.is_set():
                return
            time.sleep(0.0005)  # the loop is parked in its wait by now
            stamps.append(time.perf_counter_ns())
            signal()

    t = threading.Thread(target=signaller, name="bench-wakeup", daemon=True)
    t.start()
    lat: List[float] = []
    try:
        for _ in range(rounds):
            ready.set()
            await asyncio.wait_for(wait(), 5.0)
            woke = time.perf_counter_ns()
            lat.append((woke - stamps[-1]) / 1000)
    finally:
        stop.set()
        ready.set()
        t.join(5.0)
    return lat


async def _socket_pair(rounds: int) -> List[float]:
    loop = asyncio.get_running_loop()
    rsock, wsock = socket.socketpair()
    rsock.setblocking(False)
    wsock.setblocking(False)
    try:

        async def wait() -> None:
            await loop.sock_recv(rsock, 64)

        return await _measure(wait, lambda: wsock.send(b"\1"), rounds)
    finally:
        rsock.close()
        wsock.close()


async def _eventfd(rounds: int) -> List[float]:
    loop = asyncio.get_running_loop()
    fd = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)  # type: ignore[attr-defined]
    try:

        async def wait() -> None:
            fut = loop.create_future()

            def readable() -> None:
                os.eventfd_read(fd)  # type: ignore[attr-defined]
                loop.remove_reader(fd)
                if not fut.done():
                    fut.set_result(None)

            loop.add_reader(fd, readable)
            await fut

        return await _measure(wait, lambda: os.eventfd_write(fd, 1), rounds)  # type: ignore[attr-defined]
    finally:
        os.close(fd)


@dataclass(frozen=True)
class WakeupFigures:
    """Scenario 7: wake-up latency (µs) of each mechanism on the platform's default loop;
    ``eventfd`` is ``None`` where there is none."""

    loop: str
    socket_pair: Percentiles
    eventfd: Optional[Percentiles]

    def rows(self) -> List[Row]:
        sp, ev = self.socket_pair, self.eventfd
        if ev is None:
            return []
        return [
            Row(
                "7 wake-up",
                f"aframes()' socket pair, p99 (p50 {sp.p50 or 0:.0f} µs; eventfd p50 "
                f"{ev.p50 or 0:.0f} µs)",
                sp.p99,
                ev.p99,
                "us",
            )
        ]


def compare(rounds: int = 2000, blocks: int = 4) -> WakeupFigures:
    """p50/p99 of each mechanism, alternating in ``blocks`` blocks of rounds/blocks each."""
    kinds: Dict[str, Callable[[int], Awaitable[List[float]]]] = {"socket_pair": _socket_pair}
    if hasattr(os, "eventfd"):  # Linux, Python 3.10 and newer
        kinds["eventfd"] = _eventfd
    samples: Dict[str, List[float]] = {k: [] for k in kinds}
    for _ in range(blocks):
        for name, run in kinds.items():
            samples[name] += asyncio.run(run(max(1, rounds // blocks)))
    loop = asyncio.new_event_loop()
    loop_name = type(loop).__name__
    loop.close()
    eventfd = samples.get("eventfd")
    return WakeupFigures(
        loop_name,
        percentiles(samples["socket_pair"]),
        None if eventfd is None else percentiles(eventfd),
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=2000)
    args = ap.parse_args()
    res = compare(args.rounds)
    print(f"loop: {res.loop}")
    for name, p in (("socket_pair", res.socket_pair), ("eventfd", res.eventfd)):
        if p is not None:
            print(f"{name:12s} n={p.n} p50={p.p50 or 0:.1f} p99={p.p99 or 0:.1f} us")


if __name__ == "__main__":
    main()
