"""Reads the stream in batches of numpy arrays: the fast way in.

    python examples/batches.py [PORT]

With no frame handler registered the I/O thread runs no Python at all: it converts each frame
into a ring, and ``read()`` copies everything queued into six arrays at once.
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
        # Everything queued (at most max_frames), waiting up to 1 s for at least one frame.
        batch = c.read(max_frames=1000, timeout=1.0)
        if not batch:  # len(batch) is the number of frames
            break
        # translation (N, 3) and quaternions (N, 24, 4) float32, contact_index (N,) int8,
        # timestamp (N,) uint64, received_ns (N,) int64, sequence (N,) uint64 (1, 2, ...: a gap
        # is a dropped frame)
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
