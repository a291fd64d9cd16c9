"""Process figures and load for the scenarios: memory, CPU time (and CPU per 1,000 frames), a
busy Python thread, latency percentiles, and the machine they ran on."""

from __future__ import annotations

import contextlib
import os
import platform
import resource
import sys
import threading
import time
from typing import Any, Callable, Dict, Iterator, Optional, Sequence

import numpy as np
import websockets

from .figures import Percentiles, PollCost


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


def percentiles(values_us: Sequence[float]) -> Percentiles:
    return Percentiles.of(values_us)


def poll_cost(poll: Callable[[], Any], until: threading.Event, chunk: int = 2000) -> PollCost:
    """Times ``poll()`` in chunks of ``chunk`` calls until ``until`` is set (the sender is
    done), after a moment for the first frames to arrive."""
    time.sleep(0.05)
    per_call = []
    while not until.is_set():
        t0 = time.perf_counter_ns()
        for _ in range(chunk):
            poll()
        per_call.append((time.perf_counter_ns() - t0) / chunk / 1000)
    a = np.asarray(per_call)
    return PollCost(float(np.median(a)), float(a.min()), int(a.size), poll() is not None)


def cpu_per_1000_frames(cpu_core_share: float, rate_hz: float) -> float:
    """The share of a core the process used for each 1,000 frames per second it received."""
    return cpu_core_share / (rate_hz / 1000)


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


def machine_info() -> Dict[str, Any]:
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "load_before": os.getloadavg(),
        "python": platform.python_version(),
        "websockets": websockets.__version__,
        "numpy": np.__version__,
        "switch_interval_s": sys.getswitchinterval(),
    }
