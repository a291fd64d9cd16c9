"""Deliberate, reproducible faults of a capture application: a capture clock that is off, drifts
or steps, and a send path that jitters, drops, duplicates, swaps or pauses. A client's timing
estimates (clock mapping, drift, latency, gap and duplicate counts) can then be checked against
what the simulator knows it did (``truth``)."""

from __future__ import annotations

import math
import random
from dataclasses import dataclass
from typing import List, Optional, Tuple

from .truth import Fate

#: Seconds of stream before the clock step and before the pause, unless told otherwise.
DEFAULT_AFTER_S = 3.0

#: Largest clock offset or step, in ms (about 31 years): any stamp stays a wall-clock reading
#: that fits the envelope's 64-bit field.
MAX_SHIFT_MS = 1e12

#: Largest drift in ppm either way: the capture clock runs at half to one and a half times the
#: real speed, so it never stops or runs backwards.
MAX_DRIFT_PPM = 500_000.0


@dataclass(frozen=True)
class Misbehaviour:
    """How the simulated capture application misbehaves; every field's default behaves.

    The capture clock. The stamp of the frame whose slot on the frame clock is the monotonic
    time ``T`` is, in wall-clock ms truncated to an integer::

        wall0 + (T - start) * (1 + drift_ppm * 1e-6) + clock_offset_ms [+ step_ms]

    where ``start`` is the monotonic time of frame 0's slot and ``wall0`` the wall clock then.
    ``step_ms`` (negative steps back) is added to the stamp of frame ``ceil(step_after_s *
    rate)`` and of every later one: the clock steps once, between two frames. While anything
    misbehaves, ``running_info`` envelopes read the same clock (otherwise the wall clock, as
    they always did).

    The send path, by frame index ``k`` (0 for the first captured frame):

    - ``drop_every = N``: frames with ``k % N == N - 1`` are captured (they have a slot and a
      stamp) but never sent.
    - ``reorder_every = N`` (0, or 2 and more): frame ``k`` with ``k % N == N - 1`` is sent right
      after frame ``k + 1`` (a swap), at that frame's send moment. Stopped in between, the
      simulator never sends it (``Fate.HELD`` in its record).
    - ``duplicate_every = N``: frames with ``k % N == N - 1`` are sent twice in a row, as the
      same bytes.
    - ``jitter_ms``: each frame is sent a random 0 to ``jitter_ms`` ms after its slot, drawn
      from ``random.Random(seed)``, one draw per captured frame in order; send moments never go
      backwards (a frame waits for the previous one), so jitter alone never reorders. The stamp
      is the slot's, never jittered.
    - ``pause_s``: once, before frame ``ceil(pause_after_s * rate)``, capture stops for
      ``pause_s`` seconds: nothing is captured or sent (running info neither). The slots after
      it are ``pause_s`` later, so their stamps jump by the pause, while ``k`` goes on without
      a gap: no frame is missing, the capture did not run.

    Each frame takes at most one of these fates, so every count is exact: a dropped frame is
    neither swapped nor duplicated; a swap needs both frames kept (a swap whose partner is
    dropped, or the last frame of a replay, is sent in order instead); neither frame of a swap
    is duplicated. The clock step and the pause apply by index, whatever the frame's fate
    (a dropped frame can carry the first stepped stamp, and a swap can straddle the pause).
    Raises ValueError for a value out of range.
    """

    #: The capture clock reads this many ms ahead of the wall clock (negative: behind).
    clock_offset_ms: float = 0.0
    #: The capture clock runs fast by this many parts per million (negative: slow).
    drift_ppm: float = 0.0
    #: One step of the capture clock, in ms, at ``step_after_s`` of stream.
    step_ms: float = 0.0
    #: Seconds of stream (frames times the period) before the step.
    step_after_s: float = DEFAULT_AFTER_S
    #: Each frame is sent up to this many ms after its slot.
    jitter_ms: float = 0.0
    #: Every Nth frame is never sent (0: none).
    drop_every: int = 0
    #: Every Nth frame is sent twice (0: none).
    duplicate_every: int = 0
    #: Every Nth frame is sent after the next one (0: none; else at least 2).
    reorder_every: int = 0
    #: Capture stops once for this many seconds.
    pause_s: float = 0.0
    #: Seconds of stream (frames times the period) before the pause.
    pause_after_s: float = DEFAULT_AFTER_S
    #: Seed of the jitter's random numbers.
    seed: int = 0

    def __post_init__(self) -> None:
        _number(self, "clock_offset_ms", -MAX_SHIFT_MS, MAX_SHIFT_MS)
        _number(self, "step_ms", -MAX_SHIFT_MS, MAX_SHIFT_MS)
        _number(self, "drift_ppm", -MAX_DRIFT_PPM, MAX_DRIFT_PPM)
        for name in ("step_after_s", "jitter_ms", "pause_s", "pause_after_s"):
            _number(self, name, 0.0, math.inf)
        for name in ("drop_every", "duplicate_every"):
            _whole(self, name, 1)
        _whole(self, "reorder_every", 2)
        if not isinstance(self.seed, int) or isinstance(self.seed, bool):
            raise ValueError(f"seed must be a whole number, not {self.seed!r}")

    @property
    def active(self) -> bool:
        """Whether anything misbehaves (the seed and the two moments alone change nothing)."""
        return any(getattr(self, name) for name in FAULTS)

    def describe(self) -> str:
        """The misbehaviours that are on, for a person ("" when it behaves)."""
        parts: List[str] = []
        if self.clock_offset_ms:
            parts.append(f"clock {self.clock_offset_ms:+.15g} ms")
        if self.drift_ppm:
            parts.append(f"drift {self.drift_ppm:+.15g} ppm")
        if self.step_ms:
            parts.append(f"clock step {self.step_ms:+.15g} ms after {self.step_after_s:.15g} s")
        if self.jitter_ms:
            parts.append(f"send jitter up to {self.jitter_ms:.15g} ms")
        if self.drop_every:
            parts.append(f"drops {_every(self.drop_every)}")
        if self.duplicate_every:
            parts.append(f"duplicates {_every(self.duplicate_every)}")
        if self.reorder_every:
            parts.append(f"swaps {_every(self.reorder_every)} with the next")
        if self.pause_s:
            parts.append(f"pauses {self.pause_s:.15g} s after {self.pause_after_s:.15g} s")
        return ", ".join(parts)


#: The fields that each switch a fault on (the others only shape one).
FAULTS: Tuple[str, ...] = (
    "clock_offset_ms",
    "drift_ppm",
    "step_ms",
    "jitter_ms",
    "drop_every",
    "duplicate_every",
    "reorder_every",
    "pause_s",
)


def _number(m: Misbehaviour, name: str, low: float, high: float) -> None:
    value = getattr(m, name)
    ok = isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)
    if not (ok and low <= value <= high):
        if high == math.inf:
            bounds = f"a number of at least {low:.15g}"
        else:
            bounds = f"a number from {low:.15g} to {high:.15g}"
        raise ValueError(f"{name} must be {bounds}, not {value!r}")


def _whole(m: Misbehaviour, name: str, least: int) -> None:
    value = getattr(m, name)
    if not isinstance(value, int) or isinstance(value, bool) or not (value == 0 or value >= least):
        raise ValueError(
            f"{name} must be 0 (off) or a whole number of at least {least}, not {value!r}"
        )


def _every(n: int) -> str:
    if n == 1:
        return "every frame"
    suffix = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"every {n}{suffix} frame"


def frame_at(seconds: float, rate: float) -> int:
    """The first frame at or after ``seconds`` of stream: ``ceil(seconds * rate)``. Rounded
    first so that 0.3 s at 1000 Hz is frame 300, not 301 (0.3 * 1000 is 300.00000000000006)."""
    return math.ceil(round(seconds * rate, 6))


class Schedule:
    """A misbehaviour applied to one stream: each frame's fate and stamp, and the send delays.

    ``length`` is the number of frames when the motion ends (a replay without looping).
    """

    def __init__(self, m: Misbehaviour, rate: float, length: Optional[int]) -> None:
        self.m = m
        self.length = length
        #: The first frame with the stepped stamp, and the first after the pause (None: never).
        self.step_at = frame_at(m.step_after_s, rate) if m.step_ms else None
        self.pause_at = frame_at(m.pause_after_s, rate) if m.pause_s else None
        self._rng = random.Random(m.seed)

    def _dropped(self, k: int) -> bool:
        n = self.m.drop_every
        return n > 0 and k % n == n - 1

    def _swapped(self, k: int) -> bool:
        """Frame ``k`` goes out right after frame ``k + 1``."""
        n = self.m.reorder_every
        return (
            n > 0
            and k % n == n - 1
            and (self.length is None or k + 1 < self.length)
            and not self._dropped(k)
            and not self._dropped(k + 1)
        )

    def fate(self, k: int) -> Fate:
        """What happens to frame ``k``; SENT for the partner of a swap (it goes out on time)."""
        if self._dropped(k):
            return Fate.DROPPED
        if self._swapped(k):
            return Fate.REORDERED
        if k > 0 and self._swapped(k - 1):
            return Fate.SENT
        n = self.m.duplicate_every
        if n > 0 and k % n == n - 1:
            return Fate.DUPLICATED
        return Fate.SENT

    def send_delay(self) -> float:
        """Seconds between the next frame's slot and its send moment."""
        if not self.m.jitter_ms:
            return 0.0
        return self._rng.uniform(0.0, self.m.jitter_ms) / 1000.0


class CaptureClock:
    """The capture application's clock: reads a monotonic time as wall-clock ms."""

    def __init__(self, m: Misbehaviour, start: float, wall_minus_loop: float) -> None:
        self.m = m
        self.start = start
        self.wall_minus_loop = wall_minus_loop

    def read(self, t: float, stepped: bool) -> int:
        """The stamp of monotonic time ``t``, with the step once it has happened."""
        ms = (t + self.wall_minus_loop) * 1000
        if self.m.active:  # a behaving clock's stamps stay exactly what they always were
            drift = (t - self.start) * self.m.drift_ppm * 1e-3  # s * 1e-6 ppm * 1e3 ms/s
            ms += drift + self.m.clock_offset_ms + (self.m.step_ms if stepped else 0.0)
        return int(ms)


__all__ = ["DEFAULT_AFTER_S", "FAULTS", "CaptureClock", "Misbehaviour", "Schedule", "frame_at"]
