"""``Deadline``: a moment on ``time.monotonic()``'s clock, for every wait that has a time limit,
in the library and in the command line alike."""

from __future__ import annotations

import time
from typing import Optional


class Deadline:
    """A moment ``seconds`` from ``start`` (``time.monotonic()``; default now), or none
    (``seconds`` is ``None``: no limit)."""

    def __init__(self, seconds: Optional[float], start: Optional[float] = None) -> None:
        self._seconds = seconds
        begin = time.monotonic() if start is None else start
        self._end = None if seconds is None else begin + seconds

    @property
    def end_ns(self) -> Optional[int]:
        """The moment on the clock of ``time.monotonic_ns()``; ``None`` without a deadline."""
        return None if self._end is None else int(self._end * 1e9)

    def remaining(self) -> Optional[float]:
        """Seconds left, 0 once it has passed; ``None`` without a deadline."""
        if self._end is None or self._seconds is None:
            return None
        # Capped at the full length: with a coarse clock (Windows' before Python 3.13 ticks
        # every 15.6 ms) ``end - now`` can round to a hair over it.
        return min(self._seconds, max(0.0, self._end - time.monotonic()))

    @property
    def expired(self) -> bool:
        return self._end is not None and time.monotonic() >= self._end


__all__ = ["Deadline"]
