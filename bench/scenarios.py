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
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import threading
import time
import timeit
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from . import client_paths, wakeup
from .baseline import BaselineClient, baseline_convert
from .clients import KINDS, OursClient, open_client
from .measure import busy_until, cpu_seconds, interpreter_switch_interval, percentiles, rss_bytes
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


def scenario_frame(bench_dir: str, quick: bool) -> Dict[str, Any]:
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
    return {
        "ours_us": {
            "global_off": ours["BM_DecodeAndConvert/global:0"],
            "global_on": ours["BM_DecodeAndConvert/global:1"],
            "decode": ours.get("BM_Decode"),
            "convert_off": ours.get("BM_Convert/global:0"),
            "convert_on": ours.get("BM_Convert/global:1"),
        },
        "baseline_us": {"global_off": base[False], "global_on": base[True]},
    }


def sender_alone(bench_dir: str, count: int) -> Dict[str, Any]:
    """The sender against a client that only reads and discards the bytes."""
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
    return {
        "frames_per_s": count / ((t1 - t0) / 1e6),
        "sender_cpu_share": stats["cpu_share"],
        "complete": got == total,
    }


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


def ours_throughput(bench_dir: str, count: int, keep: bool, memory: bool) -> Dict[str, Any]:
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
    out = {"frames_per_s": count / ((end_us - t0) / 1e6), "sender_cpu_share": stats["cpu_share"]}
    if memory:
        # The first tenth of the stream warms the allocators up (one-off); growth is judged
        # from there to the end.
        tenth = (end_us - t0) / 10
        warm = next((r for t, r in samples if t >= tenth), rss0)
        out.update(
            {
                "frames": count,
                "rss_before_mib": rss0 / 2**20,
                "rss_after_mib": rss1 / 2**20,
                "rss_after_first_tenth_mib": warm / 2**20,
                "rss_peak_mib": rss_peak / 2**20,
                "objects_before": objs0,
                "objects_after": objs1,
            }
        )
    return out


def baseline_throughput(bench_dir: str, count: int, keep: bool) -> Dict[str, Any]:
    with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", str(count)) as s:
        c = BaselineClient(s.port, count, _throughput_callable(keep)).start()
        t0 = s.go()
        c.finished.wait(300)
        stats = s.wait_done(30)
        if c.error or c.received != count:
            raise RuntimeError(f"baseline: {c.received} of {count} frames, {c.error!r}")
    return {
        "frames_per_s": count / ((c.end_ns // 1000 - t0) / 1e6),
        "sender_cpu_share": stats["cpu_share"],
    }


def busy_main_throughput(bench_dir: str, who: str, count: int) -> Dict[str, Any]:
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
    return {"frames_per_s": count / ((end_ns[0] // 1000 - t0) / 1e6)}


# (key, mode, busy, poll sleep in s or None to spin, switch interval in s or None to keep)
LATENCY_VARIANTS = [
    ("callback_idle", "callback", False, None, None),
    ("callback_busy", "callback", True, None, None),
    ("callback_busy_si500", "callback", True, None, 0.0005),
    ("poll_sleep", "poll", False, 0.0001, None),
    ("poll_sleep_busy", "poll", True, 0.0001, None),
    ("poll_spin", "poll", False, None, None),
]


def latency_run(
    bench_dir: str,
    who: str,
    mode: str,
    busy: bool,
    count: int,
    rate: float,
    poll_sleep: Optional[float] = None,
    switch_interval: Optional[float] = None,
) -> Dict[str, Any]:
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
        out = percentiles(lat) if lat else {"n": 0}
        out.update(
            {
                "cpu_core_share": (cpu1 - cpu0) / (wall1 - wall0),
                "seconds": wall1 - wall0,
                "sender_late_max_us": stats.get("late_max_us"),
                "sender_late_p99_us": stats.get("late_p99_us"),
                "frames_sent": count,
            }
        )
        return out


def poll_cost(bench_dir: str, who: str, seconds: float, rate: float) -> Dict[str, Any]:
    count = int(seconds * rate)
    with Sender(
        sender_exe(bench_dir), "--mode", "paced", "--rate", str(rate), "--count", str(count)
    ) as s:
        c = open_client(who, s.port, count, keep_latest=True)
        poll = c.latest
        try:
            s.go()
            time.sleep(0.05)
            per_call = []
            calls = 2000
            while not s.done.is_set():
                t0 = time.perf_counter_ns()
                for _ in range(calls):
                    poll()
                per_call.append((time.perf_counter_ns() - t0) / calls / 1000)
            sample = poll()
        finally:
            c.close()
    return {
        "us_per_call_median": float(np.median(per_call)),
        "us_per_call_min": float(np.min(per_call)),
        "chunks": len(per_call),
        "got_frame": sample is not None,
    }


def scenario_client(bench_dir: str, flood: int, paced: int, rate: float) -> Dict[str, Any]:
    exe = sender_exe(bench_dir)

    def flood_sender(last: bool = False) -> Sender:
        extra = ["--last-timestamp", "1"] if last else []
        return Sender(exe, "--mode", "flood", "--count", str(flood), *extra)

    def paced_sender(count: int = paced) -> Sender:
        return Sender(exe, "--mode", "paced", "--rate", str(rate), "--count", str(count))

    out: Dict[str, Any] = {}
    with flood_sender() as s:
        out["native_fps"] = client_paths.native_receive(bench_dir, s, flood, False)["frames_per_s"]
    with paced_sender() as s:
        out["native_latency"] = client_paths.native_receive(bench_dir, s, paced, True)
    # A consumer loop at 1 kHz takes about a millisecond of frames per read(); a tight loop
    # drains the ring as it fills and takes a few frames per call.
    with flood_sender() as s:
        out["read"] = client_paths.read_throughput(s, flood, 0.001)
    with flood_sender() as s:
        out["read_tight"] = client_paths.read_throughput(s, flood, 0.0)
    with flood_sender(last=True) as s:
        out["handler"] = client_paths.handler_throughput(s, flood)
    for how in ("on_frame", "aframes"):
        with paced_sender() as s:
            cpu0, wall0 = cpu_seconds(), time.monotonic()
            lat = client_paths.latency(s, paced, how)
            share = (cpu_seconds() - cpu0) / (time.monotonic() - wall0)
        res = percentiles(lat) if lat else {"n": 0}
        res["cpu_core_share"] = share
        out[f"latency_{how}"] = res
    with paced_sender(int(rate * 3)) as s:
        out["latest"] = client_paths.latest_cost(s)
    return out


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


def run_throughput(bd: str, n: Counts) -> Dict[str, Any]:
    out: Dict[str, Any] = {
        "ours": {
            "noop": ours_throughput(bd, n.memory, keep=False, memory=True),
            "keep": ours_throughput(bd, n.throughput, True, False),
        },
        "baseline": {
            "noop": baseline_throughput(bd, n.baseline, False),
            "keep": baseline_throughput(bd, n.baseline, True),
        },
    }
    for who in KINDS:
        out[who]["busy_main"] = busy_main_throughput(bd, who, n.busy)
    return out


def run_latency(bd: str, n: Counts, rate: float, say: Callable[[str], None]) -> Dict[str, Any]:
    out: Dict[str, Any] = {who: {} for who in KINDS}
    for who in KINDS:
        for key, mode, busy, poll_sleep, interval in LATENCY_VARIANTS:
            res = latency_run(bd, who, mode, busy, n.latency, rate, poll_sleep, interval)
            out[who][key] = res
            say(
                f"  {who:8s} {key:20s} n={res['n']} p50={res.get('p50', 0):.0f} "
                f"p99={res.get('p99', 0):.0f} p99.9={res.get('p999', 0):.0f} us, "
                f"CPU {res['cpu_core_share'] * 100:.1f} %; sender wake-up late p99 "
                f"{res.get('sender_late_p99_us')} max {res.get('sender_late_max_us')} us"
            )
    return out


MEMORY_KEYS = (
    "frames",
    "rss_before_mib",
    "rss_after_mib",
    "rss_after_first_tenth_mib",
    "rss_peak_mib",
    "objects_before",
    "objects_after",
)


def footprint(results: Dict[str, Any], rate: float) -> Dict[str, Any]:
    """CPU per 1000 frames/s from the idle callback latency runs, memory from the no-op flood."""
    lo, lb = (results["latency"][who]["callback_idle"] for who in KINDS)
    ours_noop = results["throughput"]["ours"]["noop"]
    return {
        "ours_cpu_per_1000fps": lo["cpu_core_share"] / (rate / 1000),
        "baseline_cpu_per_1000fps": lb["cpu_core_share"] / (rate / 1000),
        "memory": {k: ours_noop[k] for k in MEMORY_KEYS},
    }


def run_all(bd: str, quick: bool, rate: float, say: Callable[[str], None]) -> Dict[str, Any]:
    """Every scenario in turn, with a line of progress each; the results by scenario."""
    n = Counts(quick)
    r: Dict[str, Any] = {}
    say("checking that the baseline's output matches ours ...")
    r["equivalence"] = check_equivalence(bd)
    say("  " + ", ".join(f"{k} {v:.1e}" for k, v in r["equivalence"].items()))
    say("1: intake + conversion of one frame ...")
    r["frame"] = scenario_frame(bd, quick)
    say("sender alone against a discarding reader ...")
    r["sender_alone"] = sender_alone(bd, n.memory)
    say(
        f"  {r['sender_alone']['frames_per_s']:,.0f} frames/s, sender CPU "
        f"{r['sender_alone']['sender_cpu_share'] * 100:.0f} % of a core"
    )
    say("2: throughput (and memory over the no-op run) ...")
    r["throughput"] = run_throughput(bd, n)
    say("3: latency at {:.0f} Hz, {} frames per run ...".format(rate, n.latency))
    r["latency"] = run_latency(bd, n, rate, say)
    say("4: poll cost while streaming ...")
    r["poll_cost"] = {w: poll_cost(bd, w, n.poll_seconds, rate) for w in KINDS}
    r["footprint"] = footprint(r, rate)
    say("6: kavlith_ws_sdk.Client against the native client alone ...")
    r["rate"] = rate
    r["client"] = scenario_client(bd, n.throughput, n.latency, rate)
    say("7: asyncio wake-up from another thread: socket pair against eventfd ...")
    r["wakeup"] = wakeup.compare(n.latency // 5)
    return r
