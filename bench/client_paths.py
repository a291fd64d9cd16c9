"""Scenario 6: the Client's ways in, measured against the native ceiling in the same run:
read() batches, an on_frame handler, latency to on_frame and to aframes() at a paced rate,
latest() while streaming, and the native client alone (bench_receive); judged against the raw
module's and the baseline's figures of scenarios 2 to 5."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

from kavlith_ws_sdk import Client, Frame

from .figures import Percentiles, PollCost, Row, Target
from .measure import cpu_per_1000_frames, cpu_seconds, percentiles, poll_cost
from .sender import Sender, sender_exe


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


@dataclass(frozen=True)
class ReadRun:
    frames_per_s: float
    dropped: int
    taken: int
    frames_per_read: float


def read_throughput(sender: Any, count: int, pause: float) -> ReadRun:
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
    return ReadRun(taken / ((end_us - t0) / 1e6), dropped, taken, taken / max(1, reads))


def handler_throughput(sender: Any, count: int) -> float:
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
    return float(count / ((end[0] - t0) / 1e6))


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


def latest_cost(sender: Any) -> PollCost:
    """One latest() call while frames stream."""
    c = _connected(sender.port, queue_size=0)
    try:
        sender.go()
        return poll_cost(c.latest, sender.done)
    finally:
        c.release()


@dataclass(frozen=True)
class RawAndBaseline:
    """What scenario 6 is judged against, from scenarios 2 to 5."""

    raw_noop_fps: float
    raw_cpu_per_1000fps: float
    baseline_noop_fps: float
    baseline_callback_p99_us: Optional[float]
    baseline_poll_us: float
    baseline_cpu_per_1000fps: float


@dataclass(frozen=True)
class ClientLatency:
    latency: Percentiles
    cpu_core_share: float


#: Scenario 6's targets: read() every 1 ms against the native ceiling and the baseline, latency
#: p99 against the native floor, one latest() call in µs.
READ_SHARE_OF_CEILING = 0.6
READ_FACTOR = 15
LATENCY_OVER_FLOOR = 1.5
LATEST_US = 1.5


@dataclass(frozen=True)
class ClientFigures:
    """Scenario 6 at the paced ``rate``."""

    rate: float
    native_fps: float
    native_latency: Percentiles
    read: ReadRun
    read_tight: ReadRun
    handler_fps: float
    latency_on_frame: ClientLatency
    latency_aframes: ClientLatency
    latest: PollCost
    compared_with: RawAndBaseline

    def rows(self) -> List[Row]:
        ref = self.compared_with
        ceiling, floor_p99 = self.native_fps, self.native_latency.p99 or 0.0
        base_noop = ref.baseline_noop_fps
        rt, rd = self.read_tight, self.read
        read_met = rd.frames_per_s >= READ_SHARE_OF_CEILING * ceiling
        read_met = read_met and rd.frames_per_s >= READ_FACTOR * base_noop
        out = [
            Row("6 Client", "native client alone (ceiling)", ceiling, base_noop, "fps", True),
            Row(
                "6 Client",
                f"read() in a tight loop ({rt.frames_per_s / ceiling:.0%} of the ceiling; "
                f"{rt.frames_per_read:.0f} frames per read)",
                rt.frames_per_s,
                base_noop,
                "fps",
                True,
            ),
            Row(
                "6 Client",
                f"read() every 1 ms ({rd.frames_per_s / ceiling:.0%} of the ceiling; "
                f"{rd.frames_per_read:.0f} frames per read, {rd.dropped} dropped)",
                rd.frames_per_s,
                base_noop,
                "fps",
                True,
                Target(f">= {READ_SHARE_OF_CEILING:.0%} of ceiling, >= {READ_FACTOR}x", read_met),
            ),
            Row(
                "6 Client",
                f"no-op on_frame handler (raw module no-op: {ref.raw_noop_fps:,.0f}/s)",
                self.handler_fps,
                base_noop,
                "fps",
                True,
                Target(">= raw module no-op", self.handler_fps >= ref.raw_noop_fps),
            ),
            Row("6 Client", "native latency floor p99", floor_p99, None, "us"),
        ]
        for label, res in (
            ("send→on_frame", self.latency_on_frame),
            ("send→aframes()", self.latency_aframes),
        ):
            p99 = res.latency.p99
            met = p99 is not None and p99 <= LATENCY_OVER_FLOOR * floor_p99
            out.append(
                Row(
                    "6 Client",
                    f"{label} p99 (p50 {res.latency.p50 or 0:.0f} µs)",
                    p99,
                    ref.baseline_callback_p99_us,
                    "us",
                    target=Target(f"<= {LATENCY_OVER_FLOOR:g}x native floor", met),
                )
            )
        latest = self.latest.us_per_call_median
        out.append(
            Row(
                "6 Client",
                "one latest() call while streaming (median)",
                latest,
                ref.baseline_poll_us,
                "us",
                target=Target(f"<= {LATEST_US:g} µs", latest <= LATEST_US),
            )
        )
        cpu = cpu_per_1000_frames(self.latency_on_frame.cpu_core_share, self.rate)
        raw_cpu = ref.raw_cpu_per_1000fps
        out.append(
            Row(
                "6 Client",
                f"process CPU per 1000 frames/s, on_frame (raw module {raw_cpu * 100:.1f} %)",
                cpu * 100,
                ref.baseline_cpu_per_1000fps * 100,
                "%",
                target=Target("<= raw module", cpu <= raw_cpu),
            )
        )
        return out


def scenario_client(
    bench_dir: str, flood: int, paced: int, rate: float, compared_with: RawAndBaseline
) -> ClientFigures:
    exe = sender_exe(bench_dir)

    def flood_sender(last: bool = False) -> Sender:
        extra = ["--last-timestamp", "1"] if last else []
        return Sender(exe, "--mode", "flood", "--count", str(flood), *extra)

    def paced_sender(count: int = paced) -> Sender:
        return Sender(exe, "--mode", "paced", "--rate", str(rate), "--count", str(count))

    with flood_sender() as s:
        native_fps = native_receive(bench_dir, s, flood, False)["frames_per_s"]
    with paced_sender() as s:
        floor = native_receive(bench_dir, s, paced, True)
    # A consumer loop at 1 kHz takes about a millisecond of frames per read(); a tight loop
    # drains the ring as it fills and takes a few frames per call.
    with flood_sender() as s:
        read = read_throughput(s, flood, 0.001)
    with flood_sender() as s:
        read_tight = read_throughput(s, flood, 0.0)
    with flood_sender(last=True) as s:
        handler_fps = handler_throughput(s, flood)
    latencies = {}
    for how in ("on_frame", "aframes"):
        with paced_sender() as s:
            cpu0, wall0 = cpu_seconds(), time.monotonic()
            lat = latency(s, paced, how)
            share = (cpu_seconds() - cpu0) / (time.monotonic() - wall0)
        latencies[how] = ClientLatency(percentiles(lat), share)
    with paced_sender(int(rate * 3)) as s:
        latest = latest_cost(s)
    return ClientFigures(
        rate=rate,
        native_fps=native_fps,
        native_latency=Percentiles(floor["n"], floor["p50"], floor["p99"], floor["p999"]),
        read=read,
        read_tight=read_tight,
        handler_fps=handler_fps,
        latency_on_frame=latencies["on_frame"],
        latency_aframes=latencies["aframes"],
        latest=latest,
        compared_with=compared_with,
    )
