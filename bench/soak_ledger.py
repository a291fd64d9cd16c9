"""What one soak client saw, frame by frame, from the batches ``Client.read()`` returns.

Each frame carries two numbers: ``sequence``, the client's own frame number (consecutive over
its whole life, reconnects included: a gap is frames its bounded queue dropped), and the
envelope ``timestamp``, ``epoch * EPOCH + n`` with n the frame's place in its connection (see
soak_server). Together they tell apart:

- ``overflow``: frames the queue dropped, from the sequence gaps; must equal the client's own
  ``stats.dropped`` exactly once the queue is drained.
- ``lost``: frames missing for any other reason: within one connection, timestamps that advance
  by more than the sequence does; at the start of a connection, more of its frames missing than
  the queue dropped. Must be 0.
- ``disorder``: frames repeated or out of order within a connection. Must be 0.
- ``connections``: connections seen (a new one starts where the epoch changes or n restarts).

Frames in flight when the server is killed never reach the client; they are the end of a
connection, past anything the client could count, and are not in these figures."""

from __future__ import annotations

from typing import Any

import numpy as np

from bench.soak_server import EPOCH


class Ledger:
    def __init__(self) -> None:
        self.frames = 0
        self.overflow = 0
        self.lost = 0
        self.disorder = 0
        self.connections = 0
        self._seq = 0  # sequence of the last frame read (0: none yet)
        self._ts = -1  # its timestamp

    def add(self, batch: Any) -> None:
        n = len(batch.sequence)
        if n == 0:
            return
        seq = np.concatenate(([self._seq], batch.sequence.astype(np.int64)))
        ts = np.concatenate(([self._ts], batch.timestamp.astype(np.int64)))
        epoch, place = ts // EPOCH, ts % EPOCH
        dseq = np.diff(seq)
        dropped = dseq - 1
        same = (epoch[1:] == epoch[:-1]) & (place[1:] > place[:-1]) & (ts[:-1] >= 0)
        dplace = np.diff(place)
        self.overflow += int(dropped.sum())
        self.lost += int(np.maximum(dplace - dseq, 0)[same].sum())
        self.disorder += int((dplace < dseq)[same].sum()) + int((dseq <= 0).sum())
        # A new connection: its first frame read is frame `place` of it; the ones before it
        # can only be among those the queue dropped.
        first = ~same
        self.lost += int(np.maximum(place[1:] - dropped, 0)[first].sum())
        self.connections += int(first.sum())
        self.frames += n
        self._seq, self._ts = int(seq[-1]), int(ts[-1])
