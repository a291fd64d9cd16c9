"""Capture times of a take, live and mapped again at its end, against the simulator's truth.

    python3 bench/record_capture_mapping.py            # 12 s at 200 Hz, 400 ppm, 4 ms jitter
    python3 bench/record_capture_mapping.py --seconds 30 --drift-ppm -200 --jitter-ms 8

Two clients record the same simulated stream (a capture clock that drifts, sends that
jitter) with ``Recorder``: one keeps the live estimates (``close(final_mapping=False)``), the
other maps every frame again with the final clock fit. For each it prints how far the capture
times lie from the true capture moments (after removing the one constant offset that no
receiver can see: the fastest frames' delay), over the first 2 s and over the rest.
Everything runs in this process on 127.0.0.1.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import numpy as np

from kavlith_ws_sdk import Client, Recorder, load
from kavlith_ws_sdk.sim import Misbehaviour
from kavlith_ws_sdk.sim.motion import ProceduralMotion
from kavlith_ws_sdk.sim.simulator import Simulator

#: Seconds at the start reported apart: where live estimates are least sure.
EARLY_S = 2.0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=12.0)
    p.add_argument("--rate", type=float, default=200.0)
    p.add_argument("--drift-ppm", type=float, default=400.0)
    p.add_argument("--jitter-ms", type=float, default=4.0)
    args = p.parse_args()
    faults = Misbehaviour(drift_ppm=args.drift_ppm, jitter_ms=args.jitter_ms)
    history = int(args.seconds * args.rate * 2) + 1000
    sim = Simulator(
        ProceduralMotion("walk", args.rate), port=0, misbehaviour=faults, history=history
    )
    sim.start()
    with tempfile.TemporaryDirectory() as folder:
        live, final = os.path.join(folder, "live.npz"), os.path.join(folder, "final.npz")
        try:
            with Client(sim.port) as a, Client(sim.port) as b:
                ra, rb = Recorder(a, live).start(), Recorder(b, final).start()
                time.sleep(args.seconds)
                a.close()
                b.close()
                ra.close(final_mapping=False)
                rb.close()
                drift = b.stats.clock_drift_ppm
        finally:
            sim.stop()
        truth = {f.stamp: f.capture_ns for f in sim.captured()}
        print(
            f"drift {args.drift_ppm:+g} ppm (estimated {drift or 0:+.0f}), jitter {args.jitter_ms:g} ms"
        )
        for path in (live, final):
            take = load(path)
            # Capture times and truth, both from the take's first frame, in ns.
            captured = take.frames.capture_ns - take.frames.capture_ns[0]
            true = np.array([truth[int(s)] for s in take.frames.timestamp], np.int64)
            error = captured - (true - true[0])
            early = int(EARLY_S * args.rate)
            error -= int(np.median(error[early:]))
            for what, part in (("first 2 s", error[:early]), ("the rest", error[early:])):
                print(
                    f"{take.capture_mapping:5s} {what:9s}: mean {part.mean() / 1e6:+6.3f} ms  "
                    f"largest {np.abs(part).max() / 1e6:6.3f} ms"
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
