"""The Client's ways in, measured against the native ceiling in the same run (scenario 6 in
scenarios.py): read() batches, an on_frame handler, latency to on_frame and to aframes() at a
paced rate, latest() while streaming, and the native client alone (bench_receive)."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import threading
import time
from typing import Any, Dict, List

from kavlith_ws_sdk import Client, Frame


def _exe(bench_dir: str, name: str) -> str:
    return os.path.join(bench_dir, "bench", name)


def native_receive(bench_dir: str, sender: Any, count: int, paced: bool) -> Dict[str, Any]:
    """bench_receive on the sender's port: flood gives frames/s, paced the latency floor."""
    mode = "paced" if paced else "flood"
    args = [_exe(bench_dir, "bench_receive"), "--port", str(sender.port), "--count", str(count)]
    proc = subprocess.Popen([*args, "--mode", mode], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError("bench_receive did not connect")
        t0 = sender.go()
        line = proc.stdout.readline()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()  # our own child, by its handle
            proc.wait()
    result: Dict[str, Any] = json.loads(line)
    sender.wait_done(60)
    if paced:
        return result
    return {"frames_per_s": count / ((result["end_us"] - t0) / 1e6)}


def _connected(port: int, **kwargs: Any) -> Client:
    c = Client(port, name="bench-client", **kwargs)
    c.open()
    return c


def read_throughput(sender: Any, count: int, pause: float) -> Dict[str, Any]:
    """Frames/s taken by a loop of read() batches that sleeps ``pause`` seconds after each (0:
    a tight loop, which takes a few frames per call); frames the ring dropped are reported."""
    c = _connected(sender.port, queue_size=1 << 16)
    try:
        taken = dropped = reads = 0
        t0 = sender.go()
        deadline = time.monotonic() + 120
        end_us = 0
        while time.monotonic() < deadline:
            n = c.read(timeout=0.5).sequence.size
            taken += n
            reads += 1
            end_us = time.monotonic_ns() // 1000
            if pause and n:
                time.sleep(pause)
            # The counters only when the loop may be done: stats are not free.
            if n == 0 or taken >= count:
                dropped = c.stats.dropped
                if taken + dropped >= count:
                    break
        sender.wait_done(30)
    finally:
        c.release()
    return {
        "frames_per_s": taken / ((end_us - t0) / 1e6),
        "dropped": dropped,
        "taken": taken,
        "frames_per_read": taken / max(1, reads),
    }


def handler_throughput(sender: Any, count: int) -> Dict[str, Any]:
    """Frames/s into one no-op on_frame handler (no queue); the last frame is stamped 1."""
    done = threading.Event()
    end = [0]

    def on_frame(frame: Frame) -> None:
        if frame.timestamp == 1:
            end[0] = time.monotonic_ns() // 1000
            done.set()

    c = _connected(sender.port, queue_size=0)
    c.on_frame(on_frame)
    try:
        t0 = sender.go()
        if not done.wait(120):
            raise RuntimeError("the handler did not see the last frame")
        sender.wait_done(30)
    finally:
        c.release()
    return {"frames_per_s": count / ((end[0] - t0) / 1e6)}


def latency(sender: Any, count: int, how: str) -> List[int]:
    """Arrival minus the sender's stamp (us), in an on_frame handler or an aframes() loop."""
    lat: List[int] = []
    now_us = time.monotonic_ns
    if how == "on_frame":
        c = _connected(sender.port, queue_size=0)
        c.on_frame(lambda f: lat.append(now_us() // 1000 - f.timestamp))
        try:
            sender.go()
            sender.wait_done(count / 500 + 60)
            deadline = time.monotonic() + 10
            while len(lat) < count and time.monotonic() < deadline:
                time.sleep(0.01)
        finally:
            c.release()
        return lat

    c = _connected(sender.port, queue_size=1 << 12)

    async def consume() -> None:
        async for f in c.aframes(timeout=5.0):
            lat.append(now_us() // 1000 - f.timestamp)
            if len(lat) == count:
                break

    try:
        sender.go()
        asyncio.run(consume())
        sender.wait_done(60)
    finally:
        c.release()
    return lat


def latest_cost(sender: Any) -> Dict[str, Any]:
    """One latest() call while frames stream, median over chunks of 2000 calls."""
    c = _connected(sender.port, queue_size=0)
    try:
        sender.go()
        time.sleep(0.05)
        per_call = []
        while not sender.done.is_set():
            t0 = time.perf_counter_ns()
            for _ in range(2000):
                c.latest()
            per_call.append((time.perf_counter_ns() - t0) / 2000 / 1000)
        got = c.latest() is not None
    finally:
        c.release()
    per_call.sort()
    return {"us_per_call_median": per_call[len(per_call) // 2], "got_frame": got}
