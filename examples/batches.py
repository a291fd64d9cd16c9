"""Reads the stream in batches of numpy arrays: the fast way in.

    python examples/batches.py [PORT]

With no frame handler registered the I/O thread runs no Python at all: it converts each frame
into a ring, and ``read()`` copies everything queued into seven arrays at once. With
``min_frames`` the wait for a batch happens in the ring too: the call wakes once, when the
batch is complete (here 30 frames, half a second at 60 Hz), instead of at every frame.
"""

from __future__ import annotations

import sys

import numpy as np
import numpy.typing as npt

from kavlith_ws_sdk import Client

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9010

with Client(port, name="batches-example", queue_size=4096) as c:
    total = 0
    path = 0.0
    last_root: npt.NDArray[np.float64] | None = None
    while total < 180:
        # At least 30 frames (fewer if 2 s pass first), at most 1000: everything queued.
        batch = c.read(max_frames=1000, timeout=2.0, min_frames=30)
        if not batch:  # len(batch) is the number of frames
            break
        # translation (N, 3) and quaternions (N, 24, 4) float32, contact_index (N,) int8,
        # timestamp (N,) uint64, received_ns (N,) int64, sequence (N,) uint64 (1, 2, ...: a gap
        # is a dropped frame), capture_ns (N,) int64
        roots = batch.translation.astype(np.float64)
        if last_root is not None:
            roots = np.vstack([last_root, roots])
        path += float(np.linalg.norm(np.diff(roots, axis=0), axis=1).sum())
        last_root = roots[-1:]
        total += len(batch)
        gaps = int(np.count_nonzero(np.diff(batch.sequence.astype(np.int64)) != 1))
        print(
            f"batch of {len(batch):3d}: quaternions {batch.quaternions.shape}, "
            f"last sequence {batch.sequence[-1]}, gaps {gaps}"
        )
    print(f"batches: {total} frames received; the root moved {path:.2f} m; {c.stats}")
