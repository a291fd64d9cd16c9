"""Where times on ``time.monotonic_ns()``'s clock (every frame's ``received_ns`` and
``capture_ns``) fall on another clock: the wall clock for files and viewers that show dates,
or a clock of a library's own. The offset is read once and added to each time: a wall clock
stepped or slewed meanwhile then moves no frame against the others."""

from __future__ import annotations

import time
from typing import Callable, Optional, Tuple

#: Paired readings tried: the tightest pair of five is seldom cut by a thread switch.
_TRIES = 5


def offset_ns(read_other_ns: Callable[[], int]) -> int:
    """``read_other_ns()`` minus ``time.monotonic_ns()`` at one moment. Each reading of the
    other clock sits between two of the monotonic one and is paired with their midpoint; the
    tightest pair is kept, so a thread switch between the readings does not count as offset."""
    best: Optional[Tuple[int, int]] = None
    for _ in range(_TRIES):
        before = time.monotonic_ns()
        other = read_other_ns()
        after = time.monotonic_ns()
        if best is None or after - before < best[0]:
            best = (after - before, other - (before + after) // 2)
    assert best is not None
    return best[1]


def wall_minus_monotonic_ns() -> int:
    """What turns a ``time.monotonic_ns()`` reading (a frame's ``capture_ns``) into wall-clock
    nanoseconds (``time.time_ns()``'s clock): add it."""
    return offset_ns(time.time_ns)


__all__ = ["offset_ns", "wall_minus_monotonic_ns"]
