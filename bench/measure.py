"""Process figures and load for the scenarios: memory, CPU time, a busy Python thread, and
latency percentiles."""

from __future__ import annotations

import contextlib
import os
import resource
import sys
import threading
from typing import Dict, Iterator, Optional, Sequence

import numpy as np


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def busy_until(event: threading.Event) -> int:
    """Pure-Python CPU work on the calling thread until the event is set."""
    n = 0
    while not event.is_set():
        x = 0
        for i in range(2000):
            x += i * i
        n += 1
    return n


def percentiles(values_us: Sequence[int]) -> Dict[str, float]:
    a = np.asarray(values_us, dtype=np.float64)
    p50, p99, p999 = np.percentile(a, [50, 99, 99.9])
    return {
        "n": int(a.size),
        "p50": float(p50),
        "p99": float(p99),
        "p999": float(p999),
        "max": float(a.max()),
    }


@contextlib.contextmanager
def interpreter_switch_interval(seconds: Optional[float]) -> Iterator[None]:
    """``sys.setswitchinterval(seconds)`` for the block (None: the interval is kept)."""
    old = sys.getswitchinterval()
    if seconds is not None:
        sys.setswitchinterval(seconds)
    try:
        yield
    finally:
        sys.setswitchinterval(old)
