"""Soak: one client receives frames at a steady rate for a long time while its process is watched.

    python3 bench/soak.py                      # 10 minutes at 1,000 frames per second
    python3 bench/soak.py --minutes 60 --rate 2000 --interval 60

A capture server in a child process streams frames whose envelope timestamp is a sequence
number; the client counts them through its frame callback, checks that none is lost, repeated or
out of order, and polls the latest frame from another thread. Every ``--interval`` seconds it
prints resident memory, threads and open file descriptors of its own process; at the end it
prints a verdict: PASS when every frame arrived in order and memory, threads and descriptors
did not grow after the first report (the warm-up) beyond ``--rss-tolerance-mb``.
Exit status 0 for PASS, 1 for FAIL. Everything runs on 127.0.0.1."""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from typing import Any, List, Tuple


def gauges() -> Tuple[int, int, int]:
    """Resident memory (kB), threads and open file descriptors of this process."""
    rss = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


class Tally:
    """What the frame callback saw; written on the I/O thread, read by the reporter."""

    def __init__(self) -> None:
        self.frames = 0
        self.expected = 0
        self.gaps = 0  # frames skipped
        self.disorder = 0  # frames older than one already seen
        self.closed = 0

    def on_frame(self, user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        self.frames += 1
        if ts > self.expected:
            self.gaps += ts - self.expected
        elif ts < self.expected:
            self.disorder += 1
        self.expected = max(self.expected, ts + 1)

    def on_close(self, user: Any) -> None:
        self.closed += 1


def soak(minutes: float, rate: float, interval: float, rss_tolerance_mb: float) -> int:
    import kavlith_ws_sdk_ext as ext

    from kavlith_ws_sdk.sim.wire import StreamProcess

    child = StreamProcess(rate)
    tally = Tally()
    polls = [0]
    stop = threading.Event()
    handle = None
    try:
        port = child.port
        handle = ext.kavlith_ws_sdk_new(None, tally.on_frame, tally.on_close, 0, 0)
        code = ext.kavlith_ws_sdk_open(handle, port, "soak", 0)
        if code != 0:
            print(f"soak: open returned {code}", file=sys.stderr)
            return 1

        def poll() -> None:
            while not stop.wait(0.01):
                if ext.kavlith_ws_sdk_get_last_msg(handle) is not None:
                    polls[0] += 1

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()

        print(f"soak: {minutes:g} min at {rate:g} frames/s on 127.0.0.1:{port}", flush=True)
        print(
            f"{'time':>7} {'frames':>10} {'rate/s':>8} {'gaps':>6} {'disorder':>8} "
            f"{'RSS MB':>8} {'threads':>7} {'fds':>5}",
            flush=True,
        )
        samples: List[Tuple[int, int, int]] = []
        start = time.monotonic()
        end = start + minutes * 60.0
        last_t, last_frames = start, 0
        while True:
            now = time.monotonic()
            next_t = min(end, last_t + interval)
            if now < next_t:
                time.sleep(next_t - now)
                continue
            frames = tally.frames
            rss, threads, fds = gauges()
            samples.append((rss, threads, fds))
            print(
                f"{now - start:7.0f} {frames:10d} {(frames - last_frames) / (now - last_t):8.0f} "
                f"{tally.gaps:6d} {tally.disorder:8d} {rss / 1024:8.1f} {threads:7d} {fds:5d}",
                flush=True,
            )
            last_t, last_frames = now, frames
            if now >= end:
                break
        stop.set()
        poller.join(5)
        ext.kavlith_ws_sdk_close(handle)

        first, last = samples[0], samples[-1]
        problems = []
        if tally.gaps or tally.disorder:
            problems.append(f"{tally.gaps} frames lost, {tally.disorder} out of order")
        if tally.closed:
            problems.append(f"the connection was lost {tally.closed} time(s)")
        if last[0] - first[0] > rss_tolerance_mb * 1024:
            problems.append(f"RSS grew by {(last[0] - first[0]) / 1024:.1f} MB after warm-up")
        if last[1] > first[1]:
            problems.append(f"threads grew from {first[1]} to {last[1]}")
        if last[2] > first[2]:
            problems.append(f"file descriptors grew from {first[2]} to {last[2]}")
        verdict = "PASS" if not problems else "FAIL: " + "; ".join(problems)
        print(
            f"soak: {tally.frames} frames, {polls[0]} polls; RSS {first[0] / 1024:.1f} -> "
            f"{last[0] / 1024:.1f} MB, threads {first[1]} -> {last[1]}, "
            f"fds {first[2]} -> {last[2]}",
            flush=True,
        )
        print(f"soak: {verdict}", flush=True)
        return 0 if not problems else 1
    finally:
        stop.set()
        if handle is not None:
            ext.kavlith_ws_sdk_release(handle)
        child.stop()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--minutes", type=float, default=10.0, help="how long to run (default 10)")
    p.add_argument("--rate", type=float, default=1000.0, help="frames per second (default 1000)")
    p.add_argument("--interval", type=float, default=30.0, help="seconds between reports")
    p.add_argument(
        "--rss-tolerance-mb",
        type=float,
        default=8.0,
        help="allowed RSS growth after the first report (default 8)",
    )
    args = p.parse_args()
    return soak(args.minutes, args.rate, args.interval, args.rss_tolerance_mb)


if __name__ == "__main__":
    sys.exit(main())
