"""The scenarios: each runs the clients against bench_sender and returns its figures.

1. Intake + conversion of one frame in C++ (bench_frame, Google Benchmark), against the same
   work in Python (protobuf runtime + numpy/scipy) timed in process.
2. Throughput: bench_sender pushes pre-encoded frames as fast as the connection takes them;
   frames/s delivered to a callable that does nothing and to one that keeps a reference.
3. Latency: bench_sender paces frames and stamps each with its send time (CLOCK_MONOTONIC, us)
   in the envelope timestamp; send-to-callback and send-to-poll percentiles, with an idle and
   with a busy main thread.
4. Poll cost: one latest() call while frames stream.
5. Footprint (from 2 and 3): process CPU per 1000 frames/s; resident memory before and after
   a million frames.
6. kavlith_ws_sdk.Client (client_paths.py) against the native client alone.
7. The asyncio wake-up aframes() uses (wakeup.py).

Each scenario returns a dataclass of its figures whose ``rows()`` make its lines of the table,
with the targets it is judged by declared beside it.
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import threading
import time
import timeit
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from . import client_paths, wakeup
from .baseline import BaselineClient, baseline_convert
from .clients import KINDS, OursClient, open_client
from .figures import Percentiles, PollCost, Row, Target
from .measure import (
    busy_until,
    cpu_per_1000_frames,
    cpu_seconds,
    interpreter_switch_interval,
    percentiles,
    poll_cost,
    rss_bytes,
)
from .sender import Sender, raw_ws_connect, sample_envelope, sender_exe


def check_equivalence(bench_dir: str) -> Dict[str, float]:
    """Our converted frame and the baseline's for the same envelope: largest difference per
    mode (quaternions compared up to sign)."""
    data = sample_envelope(bench_dir)
    out = {}
    for g in (0, 1):
        with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", "1") as s:
            c = OursClient(s.port, lambda *a: None, global_rotation=g)
            try:
                s.go()
                deadline = time.monotonic() + 10
                ours = None
                while ours is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                    ours = c.latest()
            finally:
                c.close()
        if ours is None:
            raise RuntimeError("no frame for the equivalence check")
        base = baseline_convert(data, bool(g))
        assert base is not None
        qo, qb = np.array(ours[1]), np.array(base[1])
        dq = np.minimum(np.abs(qo - qb).max(axis=1), np.abs(qo + qb).max(axis=1)).max()
        dt = np.abs(np.array(ours[0]) - np.array(base[0])).max()
        if ours[2] != base[2] or ours[3] != base[3]:
            raise RuntimeError(f"contact/timestamp differ: {ours[2:]} vs {base[2:]}")
        out[f"global_{'on' if g else 'off'}_max_abs_diff"] = float(max(dq, dt))
    return out


#: Scenario 1's budget for intake plus conversion of one frame, µs.
FRAME_BUDGET_US = 2.0
#: Its budget for the timing of one frame (clock mapping, sequence, jitter), ns.
TIMING_BUDGET_NS = 100.0
#: The timing's share of the I/O thread's work per frame, at most: what read() throughput
#: may lose to it.
TIMING_SHARE = 0.05


@dataclass(frozen=True)
class FrameCost:
    """Scenario 1, µs per frame: ours (bench_frame's CPU time, medians) and the baseline's."""

    ours_off_us: float
    ours_on_us: float
    baseline_off_us: float
    baseline_on_us: float
    decode_us: Optional[float]
    convert_off_us: Optional[float]
    convert_on_us: Optional[float]
    timing_ns: Optional[float] = None

    def rows(self) -> List[Row]:
        return self._conversion_rows() + self._timing_rows()

    def _timing_rows(self) -> List[Row]:
        if self.timing_ns is None:
            return []
        # The I/O thread does at least intake and conversion per frame (plus the WebSocket
        # framing and the queue, not counted here), so the timing's share of that is an upper
        # bound on what it takes from the frames per second the thread can deliver.
        share = self.timing_ns / (self.ours_off_us * 1000.0 + self.timing_ns)
        return [
            Row(
                "1 timing",
                "per frame (clock mapping, sequence, jitter)",
                self.timing_ns,
                None,
                "ns",
                target=Target(f"<= {TIMING_BUDGET_NS:g} ns", self.timing_ns <= TIMING_BUDGET_NS),
            ),
            Row(
                "1 timing",
                "share of the I/O thread's work per frame",
                share * 100.0,
                None,
                "%",
                target=Target(f"<= {TIMING_SHARE * 100:g} %", share <= TIMING_SHARE),
            ),
        ]

    def _conversion_rows(self) -> List[Row]:
        return [
            Row(
                "1 intake+conversion",
                f"per frame, {label}",
                ours,
                base,
                "us",
                target=Target(f"<= {FRAME_BUDGET_US:g} µs", ours <= FRAME_BUDGET_US),
            )
            for label, ours, base in (
                ("global rotation off", self.ours_off_us, self.baseline_off_us),
                ("global rotation on", self.ours_on_us, self.baseline_on_us),
            )
        ]


def scenario_frame(bench_dir: str, quick: bool) -> FrameCost:
    exe = os.path.join(bench_dir, "bench", "bench_frame")
    args = [
        exe,
        "--benchmark_format=json",
        "--benchmark_min_time=0.2",
        f"--benchmark_repetitions={3 if quick else 5}",
        "--benchmark_report_aggregates_only=true",
    ]
    report = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    medians = {
        b["run_name"]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"
    }
    ours = {
        name: b["cpu_time"] / 1000.0 if b["time_unit"] == "ns" else b["cpu_time"]
        for name, b in medians.items()
    }
    # The same work in Python: parse with the protobuf runtime, rotvec -> quaternion (and the
    # chain), lists out.
    data = sample_envelope(bench_dir)
    base = {}
    for g in (False, True):
        number = 2000
        best = min(timeit.repeat(lambda g=g: baseline_convert(data, g), number=number, repeat=5))
        base[g] = best / number * 1e6
    return FrameCost(
        ours_off_us=ours["BM_DecodeAndConvert/global:0"],
        ours_on_us=ours["BM_DecodeAndConvert/global:1"],
        baseline_off_us=base[False],
        baseline_on_us=base[True],
        decode_us=ours.get("BM_Decode"),
        convert_off_us=ours.get("BM_Convert/global:0"),
        convert_on_us=ours.get("BM_Convert/global:1"),
        timing_ns=None if "BM_FrameTiming" not in ours else ours["BM_FrameTiming"] * 1000.0,
    )


@dataclass(frozen=True)
class SenderAlone:
    """The sender against a client that only reads and discards the bytes."""

    frames_per_s: float
    sender_cpu_share: float
    complete: bool


def sender_alone(bench_dir: str, count: int) -> SenderAlone:
    with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", str(count)) as s:
        sock = raw_ws_connect(s.port)
        frame_bytes = 4 + len(sample_envelope(bench_dir))
        total = frame_bytes * count
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        t0 = s.go()
        got = 0
        while got < total:
            r = sock.recv_into(view)
            if r == 0:
                break
            got += r
        t1 = time.monotonic_ns() // 1000
        stats = s.wait_done(30)
        sock.close()
    return SenderAlone(count / ((t1 - t0) / 1e6), stats["cpu_share"], got == total)


def _throughput_callable(keep: bool) -> Any:
    """A frame callable that does nothing, or one that keeps a reference to the last frame."""

    class Holder:
        last: Any = None

    holder = Holder()

    def noop(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        pass

    def keep_ref(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        holder.last = (trans, quats, contact, ts)

    return keep_ref if keep else noop


@dataclass(frozen=True)
class Flood:
    """Frames per second delivered from a flood, and the sender's share of a core meanwhile."""

    frames_per_s: float
    sender_cpu_share: Optional[float] = None


@dataclass(frozen=True)
class Memory:
    """Resident memory (MiB) and Python objects around a long no-op flood."""

    frames: int
    rss_before_mib: float
    rss_after_mib: float
    rss_after_first_tenth_mib: float
    rss_peak_mib: float
    objects_before: int
    objects_after: int


def ours_throughput(
    bench_dir: str, count: int, keep: bool, memory: bool
) -> Tuple[Flood, Optional[Memory]]:
    # The last frame carries a distinct timestamp: the poller below sees the end of the stream
    # without the callable having to count.
    with Sender(
        sender_exe(bench_dir), "--mode", "flood", "--count", str(count), "--last-timestamp", "1"
    ) as s:
        c = OursClient(s.port, _throughput_callable(keep))
        try:
            gc.collect()
            rss0, objs0 = rss_bytes(), len(gc.get_objects())
            rss_peak = rss0
            samples: List[Tuple[float, int]] = []  # (seconds since go, RSS)
            t0 = s.go()
            deadline = time.monotonic() + 120
            end_us = 0
            while time.monotonic() < deadline:
                time.sleep(0.001)
                last = c.latest()
                if last is not None and last[3] == 1:
                    end_us = time.monotonic_ns() // 1000
                    break
                if memory:
                    rss = rss_bytes()
                    rss_peak = max(rss_peak, rss)
                    samples.append((time.monotonic_ns() / 1000 - t0, rss))
            stats = s.wait_done(30)
            gc.collect()
            rss1, objs1 = rss_bytes(), len(gc.get_objects())
        finally:
            c.close()
    if not end_us:
        raise RuntimeError("our client did not see the last frame")
    flood = Flood(count / ((end_us - t0) / 1e6), stats["cpu_share"])
    if not memory:
        return flood, None
    # The first tenth of the stream warms the allocators up (one-off); growth is judged from
    # there to the end.
    tenth = (end_us - t0) / 10
    warm = next((r for t, r in samples if t >= tenth), rss0)
    mib = 2**20
    return flood, Memory(count, rss0 / mib, rss1 / mib, warm / mib, rss_peak / mib, objs0, objs1)


def baseline_throughput(bench_dir: str, count: int, keep: bool) -> Flood:
    with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", str(count)) as s:
        c = BaselineClient(s.port, count, _throughput_callable(keep)).start()
        t0 = s.go()
        c.finished.wait(300)
        stats = s.wait_done(30)
        if c.error or c.received != count:
            raise RuntimeError(f"baseline: {c.received} of {count} frames, {c.error!r}")
    return Flood(count / ((c.end_ns // 1000 - t0) / 1e6), stats["cpu_share"])


def busy_main_throughput(bench_dir: str, who: str, count: int) -> Flood:
    """Frames/s to a counting callable while the main thread runs pure-Python work: every
    frame then has to win the interpreter lock from a thread that only gives it up when asked
    (after the switch interval)."""
    seen = [0]
    end_ns = [0]
    finished = threading.Event()

    def tick() -> None:
        seen[0] += 1
        if seen[0] == count:
            end_ns[0] = time.monotonic_ns()
            finished.set()

    with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", str(count)) as s:
        c = open_client(who, s.port, count, lambda user, t, q, ci, ts: tick())
        try:
            t0 = s.go()
            busy_until(finished)  # ends when the last frame is in
            finished.wait(120)
        finally:
            c.close()
    if not end_ns[0]:
        raise RuntimeError(f"{who}: {seen[0]} of {count} frames with a busy main thread")
    return Flood(count / ((end_ns[0] // 1000 - t0) / 1e6))


#: Scenario 2's target: frames/s of the raw module's callable, and its factor over the baseline.
THROUGHPUT_FLOOR = 100_000
THROUGHPUT_FACTOR = 10


@dataclass(frozen=True)
class Throughput:
    """Scenario 2: floods into a callable that does nothing, one that keeps a reference to each
    frame, and a counting one while the main thread is busy in Python."""

    ours_noop: Flood
    ours_keep: Flood
    ours_busy: Flood
    baseline_noop: Flood
    baseline_keep: Flood
    baseline_busy: Flood

    def rows(self) -> List[Row]:
        out = []
        for label, ours, base in (
            ("callable does nothing", self.ours_noop, self.baseline_noop),
            ("callable keeps a reference", self.ours_keep, self.baseline_keep),
        ):
            o, b = ours.frames_per_s, base.frames_per_s
            met = o >= THROUGHPUT_FLOOR and o >= THROUGHPUT_FACTOR * b
            target = Target(f">= {THROUGHPUT_FLOOR // 1000}k/s, >= {THROUGHPUT_FACTOR}x", met)
            out.append(Row("2 throughput", label, o, b, "fps", True, target))
        out.append(
            Row(
                "2 throughput",
                "counting callable, main thread busy in Python",
                self.ours_busy.frames_per_s,
                self.baseline_busy.frames_per_s,
                "fps",
                True,
            )
        )
        return out


# (key, label, mode, busy, poll sleep in s or None to spin, switch interval in s or None to keep)
LATENCY_VARIANTS = [
    ("callback_idle", "send→callback, idle main", "callback", False, None, None),
    ("callback_busy", "send→callback, busy main", "callback", True, None, None),
    (
        "callback_busy_si500",
        "send→callback, busy main, switch interval 0.5 ms",
        "callback",
        True,
        None,
        0.0005,
    ),
    ("poll_sleep", "send→latest(), poll every 100 µs", "poll", False, 0.0001, None),
    (
        "poll_sleep_busy",
        "send→latest(), poll every 100 µs + busy thread",
        "poll",
        True,
        0.0001,
        None,
    ),
    ("poll_spin", "send→latest(), poll in a tight loop", "poll", False, None, None),
]


@dataclass(frozen=True)
class LatencyRun:
    """Send-to-Python latency of one paced run, the process's share of a core meanwhile, and
    how late the sender's own wake-ups were (the machine's scheduling noise in that run)."""

    latency: Percentiles
    cpu_core_share: float
    seconds: float
    sender_late_max_us: Optional[float]
    sender_late_p99_us: Optional[float]
    frames_sent: int


def latency_run(
    bench_dir: str,
    who: str,
    mode: str,
    busy: bool,
    count: int,
    rate: float,
    poll_sleep: Optional[float] = None,
    switch_interval: Optional[float] = None,
) -> LatencyRun:
    """who: ours | baseline; mode: callback | poll; busy: CPU work on the main thread (callback)
    or on a second Python thread (poll, whose loop is the main thread); poll_sleep: pause
    between polls (None: spin); switch_interval: sys.setswitchinterval for the run."""
    with interpreter_switch_interval(switch_interval):
        lat: List[int] = []
        now_us = time.monotonic_ns

        def on_frame(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
            lat.append(now_us() // 1000 - ts)

        with Sender(
            sender_exe(bench_dir), "--mode", "paced", "--rate", str(rate), "--count", str(count)
        ) as s:
            c = open_client(
                who, s.port, count, on_frame if mode == "callback" else None, mode == "poll"
            )
            poll = c.latest
            try:
                helper: Optional[threading.Thread] = None
                if busy and mode == "poll":
                    helper = threading.Thread(target=busy_until, args=(s.done,), daemon=True)
                    helper.start()
                cpu0, wall0 = cpu_seconds(), time.monotonic()
                s.go()
                if mode == "callback":
                    if busy:
                        busy_until(s.done)
                    s.wait_done(count / rate + 60)
                else:
                    last_ts = None
                    done = s.done
                    while not done.is_set():
                        f = poll()
                        if f is not None and f[3] != last_ts:
                            lat.append(now_us() // 1000 - f[3])
                            last_ts = f[3]
                        if poll_sleep is not None:
                            time.sleep(poll_sleep)
                    s.wait_done(60)
                # Frames still in flight (a busy main thread lets them queue up): wait for them,
                # bounded, so the late ones are counted, not lost.
                deadline = time.monotonic() + 30
                while mode == "callback" and len(lat) < count and time.monotonic() < deadline:
                    time.sleep(0.01)
                cpu1, wall1 = cpu_seconds(), time.monotonic()
                if helper is not None:
                    helper.join(10)
            finally:
                c.close()
        stats = s.stats
        return LatencyRun(
            latency=percentiles(lat),
            cpu_core_share=(cpu1 - cpu0) / (wall1 - wall0),
            seconds=wall1 - wall0,
            sender_late_max_us=stats.get("late_max_us"),
            sender_late_p99_us=stats.get("late_p99_us"),
            frames_sent=count,
        )


#: Scenario 3's target: p99 of send→callback with an idle main thread, µs.
CALLBACK_P99_US = 250


@dataclass(frozen=True)
class Latency:
    """Scenario 3: one run per variant (LATENCY_VARIANTS) and client kind."""

    ours: Dict[str, LatencyRun]
    baseline: Dict[str, LatencyRun]

    def rows(self) -> List[Row]:
        out = []
        for key, label, *_ in LATENCY_VARIANTS:
            o, b = self.ours[key].latency, self.baseline[key].latency
            for p, shown in (("p50", "p50"), ("p99", "p99"), ("p999", "p99.9")):
                ours = getattr(o, p)
                target = None
                if key == "callback_idle" and p == "p99":
                    met = ours is not None and ours <= CALLBACK_P99_US
                    target = Target(f"<= {CALLBACK_P99_US} µs", met)
                out.append(
                    Row(
                        "3 latency @1000 Hz",
                        f"{label} {shown}",
                        ours,
                        getattr(b, p),
                        "us",
                        target=target,
                    )
                )
        return out


def scenario_poll(bench_dir: str, who: str, seconds: float, rate: float) -> PollCost:
    count = int(seconds * rate)
    with Sender(
        sender_exe(bench_dir), "--mode", "paced", "--rate", str(rate), "--count", str(count)
    ) as s:
        c = open_client(who, s.port, count, keep_latest=True)
        try:
            s.go()
            return poll_cost(c.latest, s.done)
        finally:
            c.close()


#: Scenario 4's target: one latest() call, µs.
POLL_US = 5.0


@dataclass(frozen=True)
class Poll:
    """Scenario 4."""

    ours: PollCost
    baseline: PollCost

    def rows(self) -> List[Row]:
        o = self.ours.us_per_call_median
        return [
            Row(
                "4 poll",
                "one latest() call while streaming",
                o,
                self.baseline.us_per_call_median,
                "us",
                target=Target(f"<= {POLL_US:g} µs", o <= POLL_US),
            )
        ]


@dataclass(frozen=True)
class Footprint:
    """Scenario 5, from 2 and 3: process CPU per 1,000 frames/s in the idle callback runs
    (share of a core), memory over the long no-op flood."""

    ours_cpu_per_1000fps: float
    baseline_cpu_per_1000fps: float
    memory: Memory

    def rows(self) -> List[Row]:
        m = self.memory
        grow = m.rss_after_mib - m.rss_after_first_tenth_mib
        # The smallest leak, one 16-byte block per frame, would add 14 MiB over 900,000 frames;
        # less than a byte per frame is allocator and page-cache noise, not a leak.
        no_leak = Target("no growth (< 1 B/frame)", grow * 2**20 < 0.9 * m.frames)
        return [
            Row(
                "5 footprint",
                "process CPU per 1000 frames/s (share of a core)",
                self.ours_cpu_per_1000fps * 100,
                self.baseline_cpu_per_1000fps * 100,
                "%",
            ),
            Row("5 footprint", f"RSS before {m.frames:,} frames", m.rss_before_mib, None, "MiB"),
            Row(
                "5 footprint",
                "RSS after the first tenth of them",
                m.rss_after_first_tenth_mib,
                None,
                "MiB",
            ),
            Row(
                "5 footprint",
                f"RSS after all (since the first tenth {grow:+.2f} MiB = "
                f"{grow * 2**20 / (0.9 * m.frames):.2f} B/frame; Python objects "
                f"{m.objects_after - m.objects_before:+d})",
                m.rss_after_mib,
                None,
                "MiB",
                target=no_leak,
            ),
        ]


class Counts:
    """Frames per run: the full run's, or the smaller ones of a smoke run (--quick)."""

    def __init__(self, quick: bool) -> None:
        self.quick = quick
        self.memory = 100_000 if quick else 1_000_000
        self.throughput = 50_000 if quick else 200_000
        self.baseline = 20_000 if quick else 100_000
        self.latency = 2_000 if quick else 10_000
        self.busy = 2_000 if quick else 5_000
        self.poll_seconds = 1.5 if quick else 3.0


def run_throughput(bd: str, n: Counts) -> Tuple[Throughput, Memory]:
    ours_noop, memory = ours_throughput(bd, n.memory, keep=False, memory=True)
    assert memory is not None
    ours_keep, _ = ours_throughput(bd, n.throughput, keep=True, memory=False)
    throughput = Throughput(
        ours_noop=ours_noop,
        ours_keep=ours_keep,
        ours_busy=busy_main_throughput(bd, "ours", n.busy),
        baseline_noop=baseline_throughput(bd, n.baseline, False),
        baseline_keep=baseline_throughput(bd, n.baseline, True),
        baseline_busy=busy_main_throughput(bd, "baseline", n.busy),
    )
    return throughput, memory


def run_latency(bd: str, n: Counts, rate: float, say: Callable[[str], None]) -> Latency:
    out: Dict[str, Dict[str, LatencyRun]] = {who: {} for who in KINDS}
    for who in KINDS:
        for key, _, mode, busy, poll_sleep, interval in LATENCY_VARIANTS:
            res = latency_run(bd, who, mode, busy, n.latency, rate, poll_sleep, interval)
            out[who][key] = res
            lat = res.latency
            say(
                f"  {who:8s} {key:20s} n={lat.n} p50={lat.p50 or 0:.0f} "
                f"p99={lat.p99 or 0:.0f} p99.9={lat.p999 or 0:.0f} us, "
                f"CPU {res.cpu_core_share * 100:.1f} %; sender wake-up late p99 "
                f"{res.sender_late_p99_us} max {res.sender_late_max_us} us"
            )
    return Latency(ours=out["ours"], baseline=out["baseline"])


@dataclass(frozen=True)
class Results:
    """Every scenario's figures, at the paced ``rate``."""

    rate: float
    equivalence: Dict[str, float]
    sender_alone: SenderAlone
    frame: FrameCost
    throughput: Throughput
    latency: Latency
    poll: Poll
    footprint: Footprint
    client: client_paths.ClientFigures
    wakeup: wakeup.WakeupFigures

    def rows(self) -> List[Row]:
        parts = (self.frame, self.throughput, self.latency, self.poll, self.footprint)
        return [row for part in (*parts, self.client, self.wakeup) for row in part.rows()]


def run_all(bd: str, quick: bool, rate: float, say: Callable[[str], None]) -> Results:
    """Every scenario in turn, with a line of progress each."""
    n = Counts(quick)
    say("checking that the baseline's output matches ours ...")
    equivalence = check_equivalence(bd)
    say("  " + ", ".join(f"{k} {v:.1e}" for k, v in equivalence.items()))
    say("1: intake + conversion of one frame ...")
    frame = scenario_frame(bd, quick)
    say("sender alone against a discarding reader ...")
    alone = sender_alone(bd, n.memory)
    say(
        f"  {alone.frames_per_s:,.0f} frames/s, sender CPU "
        f"{alone.sender_cpu_share * 100:.0f} % of a core"
    )
    say("2: throughput (and memory over the no-op run) ...")
    throughput, memory = run_throughput(bd, n)
    say("3: latency at {:.0f} Hz, {} frames per run ...".format(rate, n.latency))
    latency = run_latency(bd, n, rate, say)
    say("4: poll cost while streaming ...")
    poll = Poll(
        ours=scenario_poll(bd, "ours", n.poll_seconds, rate),
        baseline=scenario_poll(bd, "baseline", n.poll_seconds, rate),
    )
    idle = "callback_idle"
    footprint = Footprint(
        cpu_per_1000_frames(latency.ours[idle].cpu_core_share, rate),
        cpu_per_1000_frames(latency.baseline[idle].cpu_core_share, rate),
        memory,
    )
    say("6: kavlith_ws_sdk.Client against the native client alone ...")
    client = client_paths.scenario_client(
        bd,
        n.throughput,
        n.latency,
        rate,
        client_paths.RawAndBaseline(
            raw_noop_fps=throughput.ours_noop.frames_per_s,
            raw_cpu_per_1000fps=footprint.ours_cpu_per_1000fps,
            baseline_noop_fps=throughput.baseline_noop.frames_per_s,
            baseline_callback_p99_us=latency.baseline[idle].latency.p99,
            baseline_poll_us=poll.baseline.us_per_call_median,
            baseline_cpu_per_1000fps=footprint.baseline_cpu_per_1000fps,
        ),
    )
    say("7: asyncio wake-up from another thread: socket pair against eventfd ...")
    return Results(
        rate=rate,
        equivalence=equivalence,
        sender_alone=alone,
        frame=frame,
        throughput=throughput,
        latency=latency,
        poll=poll,
        footprint=footprint,
        client=client,
        wakeup=wakeup.compare(n.latency // 5),
    )
