"""Recording: resident memory while a take is written as it arrives, and the file's size.

    python3 bench/record_memory.py                 # 60 s at 1,000 Hz, each format
    python3 bench/record_memory.py --seconds 600 --rate 1000 --format mcap

For each format (.npz, MCAP with the Foxglove channels as ``kavlith record`` writes it, MCAP
with the body channel only) a ``kavlith sim`` child process streams the walk motion and this
process records it with ``Recorder`` for ``--seconds``, sampling its own resident memory every
second. It prints, per format: the resident memory after the first 5 s (the warm-up: the
client's queue, the first batches, the compressor) and at the end, the growth after the warm-up
(total and per minute), the process's share of one core (the client's I/O thread and the
writer), the frames written and dropped, and the
file's bytes per frame. Figures, not a verdict: compare runs on the same machine.
Everything runs on 127.0.0.1 (Linux: memory is read from /proc/self/status).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from typing import Optional

from kavlith_ws_sdk import Client, Recorder, load
from kavlith_ws_sdk.recording import McapExtras
from kavlith_ws_sdk.tools.mcap_format import foxglove_extras

#: Seconds of recording before the reference sample.
WARM_UP_S = 5.0
#: The simulator's convention (the command's default).
CONVENTION = 3


def rss_kb() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_sim(rate: float) -> "tuple[subprocess.Popen[str], int]":
    sim = subprocess.Popen(
        [sys.executable, "-m", "kavlith_ws_sdk", "sim", "--port", "0", "--rate", f"{rate:g}"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert sim.stdout is not None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        m = re.search(r"listening on ws://127\.0\.0\.1:(\d+)", sim.stdout.readline())
        if m:
            return sim, int(m.group(1))
    sim.kill()
    raise RuntimeError("the simulator did not start")


def record(kind: str, seconds: float, rate: float, folder: str) -> None:
    suffix = ".npz" if kind == "npz" else ".mcap"
    path = os.path.join(folder, f"take-{kind}{suffix}")
    extras: Optional[McapExtras] = foxglove_extras(CONVENTION, False) if kind == "mcap" else None
    sim, port = start_sim(rate)
    try:
        with Client(port, convention=CONVENTION, queue_size=1 << 16) as client:
            recorder = Recorder(client, path, mcap_extras=extras).start()
            start = time.monotonic()
            cpu0 = time.process_time()
            reference = peak = 0
            while time.monotonic() - start < seconds:
                time.sleep(1.0)
                now = rss_kb()
                if not reference and time.monotonic() - start >= WARM_UP_S:
                    reference = now
                peak = max(peak, now)
            end_rss = rss_kb()
            client.close()
            frames = recorder.close()
            cpu = time.process_time() - cpu0
            dropped = client.stats.dropped
    finally:
        sim.kill()
        sim.wait(10)
    size = os.path.getsize(path)
    assert len(load(path)) == frames
    minutes = max(seconds - WARM_UP_S, 1e-9) / 60.0
    growth = (end_rss - reference) / 1024.0
    print(
        f"{kind:10s} rss after {WARM_UP_S:g} s {reference / 1024:7.1f} MB  end {end_rss / 1024:7.1f}"
        f" MB  peak {peak / 1024:7.1f} MB  growth {growth:+6.2f} MB ({growth / minutes:+6.2f} "
        f"MB/min)  cpu {100 * cpu / seconds:5.1f} %  frames {frames}  dropped {dropped}  "
        f"{size / max(frames, 1):7.1f} B/frame",
        flush=True,
    )


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=60.0)
    p.add_argument("--rate", type=float, default=1000.0)
    p.add_argument("--format", choices=("npz", "mcap", "mcap-body"), action="append")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for kind in args.format or ("npz", "mcap", "mcap-body"):
            record(kind, args.seconds, args.rate, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
