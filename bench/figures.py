"""What the benchmark reports: latency percentiles, and the rows of its table, each one figure of
ours against the baseline with the target it is judged by, if any. The scenarios make the rows
(each declares its targets next to what it measures); report.py only prints them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np


@dataclass(frozen=True)
class Percentiles:
    """Latency percentiles in µs; all ``None`` without a sample."""

    n: int
    p50: Optional[float] = None
    p99: Optional[float] = None
    p999: Optional[float] = None
    max: Optional[float] = None

    @classmethod
    def of(cls, values_us: Sequence[float]) -> "Percentiles":
        if not len(values_us):
            return cls(0)
        a = np.asarray(values_us, dtype=np.float64)
        p50, p99, p999 = np.percentile(a, [50, 99, 99.9])
        return cls(int(a.size), float(p50), float(p99), float(p999), float(a.max()))


@dataclass(frozen=True)
class PollCost:
    """One latest() call while frames stream: µs per call over chunks of calls, and whether
    the last call returned a frame."""

    us_per_call_median: float
    us_per_call_min: float
    chunks: int
    got_frame: bool


@dataclass(frozen=True)
class Target:
    """What a figure is judged by (``"<= 2 µs"``) and whether it met it."""

    text: str
    met: bool


@dataclass(frozen=True)
class Row:
    """One line of the table. ``unit``: "us", "ns", "fps", "%" or "MiB"."""

    scenario: str
    metric: str
    ours: Optional[float]
    baseline: Optional[float]
    unit: str
    higher_better: bool = False
    target: Optional[Target] = None

    @property
    def advantage(self) -> Optional[float]:
        """Ours over the baseline, as a factor where higher is better."""
        if not (self.ours and self.baseline):
            return None
        return self.ours / self.baseline if self.higher_better else self.baseline / self.ours


__all__ = ["Percentiles", "PollCost", "Row", "Target"]
