"""Cost per frame of the Client's numpy Frame path against the raw module's list callback.

Two measurements:

1. In process, no network: the Python work the I/O thread does per frame on top of the lists
   the extension builds anyway. The raw path calls a no-op callable with the lists; the Client
   path runs its trampoline (numpy arrays, latest, rate window, queue, optional handler).
2. End to end on loopback: a capture server streams the same envelope N times as fast as it
   can; each client reports the CPU time its I/O thread spent per frame (thread_time_ns read
   inside the callback at the first and the last frame) and the wall-clock rate.

Run: python3 bench/python_frame_cost.py [--frames 20000]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import threading
import time
import timeit
import weakref
from typing import Any, Callable, List, Optional

import kavlith_ws_sdk_ext as ext
import numpy as np

from kavlith_ws_sdk import Client
from kavlith_ws_sdk import client as client_mod
from kavlith_ws_sdk.sim.schema import frame_envelope
from kavlith_ws_sdk.sim.server import CaptureServer, free_port


def sample_lists() -> Any:
    rng = np.random.default_rng(0)
    trans = [float(v) for v in np.float32(rng.uniform(-1, 1, 3))]
    quats = [[float(v) for v in np.float32(rng.uniform(-1, 1, 4))] for _ in range(24)]
    return trans, quats, -1, 123456


def per_call_us(fn: Callable[[], object], number: int, repeat: int = 7) -> float:
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def in_process(number: int) -> None:
    trans, quats, contact, ts = sample_lists()

    def noop(user: Any, t: Any, q: Any, c: int, s: int) -> None:
        pass

    # A released client would stop the trampoline at its weak reference: keep one alive, never
    # opened, and drive its trampoline directly.
    c = Client(free_port(), queue_size=256)
    ref = weakref.ref(c)
    c_noq = Client(free_port(), queue_size=0)
    ref_noq = weakref.ref(c_noq)
    c_h = Client(free_port(), queue_size=256)
    c_h.on_frame(lambda f: None)
    ref_h = weakref.ref(c_h)
    tramp = client_mod._on_native_frame
    rows = [
        ("raw: no-op callable(user, lists...)", lambda: noop(None, trans, quats, contact, ts)),
        (
            "Frame only: 2 np.fromiter + NamedTuple",
            lambda: client_mod._make_frame(trans, quats, contact, ts, 0),
        ),
        ("Client trampoline, queue_size=0", lambda: tramp(ref_noq, trans, quats, contact, ts)),
        ("Client trampoline, queue 256", lambda: tramp(ref, trans, quats, contact, ts)),
        ("Client trampoline, queue + on_frame", lambda: tramp(ref_h, trans, quats, contact, ts)),
    ]
    print(f"In process, per frame (best of 7 x {number}):")
    for label, fn in rows:
        print(f"  {label:42s} {per_call_us(fn, number):7.2f} us")
    # The lists-to-numpy conversion alone, for scale.
    print(
        f"  {'np.array(quats, float32) alone':42s} "
        f"{per_call_us(lambda: np.array(quats, np.float32), number):7.2f} us"
    )
    for x in (c, c_noq, c_h):
        x.release()


class Meter:
    """First/last frame marks, taken inside the callback on the I/O thread."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.count = 0
        self.first_cpu = self.first_wall = 0
        self.last_cpu = self.last_wall = 0
        self.done = threading.Event()

    def tick(self) -> None:
        self.count += 1
        if self.count == 1:
            self.first_cpu, self.first_wall = time.thread_time_ns(), time.perf_counter_ns()
        elif self.count == self.total:
            self.last_cpu, self.last_wall = time.thread_time_ns(), time.perf_counter_ns()
            self.done.set()

    def report(self, label: str) -> None:
        n = self.total - 1
        cpu = (self.last_cpu - self.first_cpu) / n / 1e3
        wall = (self.last_wall - self.first_wall) / 1e9
        print(f"  {label:42s} I/O thread CPU {cpu:6.2f} us/frame, {n / wall:9.0f} frames/s")


def end_to_end(frames: int, runs: int) -> None:
    payload = frame_envelope([0.1, 0.2, 0.3], [0.01 * i for i in range(72)]).SerializeToString()
    go = threading.Event()

    async def stream(server: CaptureServer, connection: Any) -> None:
        await asyncio.get_running_loop().run_in_executor(None, go.wait)
        for _ in range(frames):
            await connection.send(payload)
        await connection.wait_closed()

    def run_raw() -> Meter:
        meter = Meter(frames)
        handle = ext.kavlith_ws_sdk_new(
            None, lambda u, t, q, c, s: meter.tick(), lambda u: None, 0, 0
        )
        with CaptureServer(streamer=stream) as server:
            go.clear()
            assert ext.kavlith_ws_sdk_open(handle, server.port, "bench", 0) == 0
            go.set()
            meter.done.wait(120)
            ext.kavlith_ws_sdk_close(handle)
        ext.kavlith_ws_sdk_release(handle)
        return meter

    def run_client(queue_size: int) -> Meter:
        meter = Meter(frames)
        with CaptureServer(streamer=stream) as server:
            go.clear()
            with Client(server.port, queue_size=queue_size) as c:
                c.on_frame(lambda f: meter.tick())
                go.set()
                meter.done.wait(120)
        return meter

    print(
        f"End to end on loopback, {frames} frames from a websockets sender "
        f"(median of {runs} runs by CPU; the sender shares the cores):"
    )
    for label, run in [
        ("raw: callable counting frames", run_raw),
        ("Client: on_frame counting, queue 256", lambda: run_client(256)),
        ("Client: on_frame counting, queue_size=0", lambda: run_client(0)),
    ]:
        meters = [run() for _ in range(runs)]
        meters.sort(key=lambda m: m.last_cpu - m.first_cpu)
        meters[len(meters) // 2].report(label)


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--number", type=int, default=20000)
    args = parser.parse_args(argv)
    in_process(args.number)
    sys.stdout.flush()
    # The native access log writes a few lines per connection to fd 1 (none per received
    # frame): send it to /dev/null to keep the output readable, and print the results on a copy
    # of the original fd.
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    sys.stdout = open(saved, "w", buffering=1)
    end_to_end(args.frames, args.runs)


if __name__ == "__main__":
    main()
