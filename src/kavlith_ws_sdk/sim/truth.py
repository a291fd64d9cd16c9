"""What the simulator did with each frame it captured, for tests to hold a client's estimates
against: the stamp it wrote, when the frame was really captured and sent on this host's
monotonic clock (``time.monotonic_ns``), and whether it was sent once, twice, late or never.

The frame clock runs on the server's thread and readers call from others: one lock guards the
records and the counters, and readers get frozen copies."""

from __future__ import annotations

import collections
import enum
import threading
from dataclasses import dataclass
from typing import Deque, Dict, List, Optional

#: Frames kept by default: the latest 100,000 (about 22 MB when full; 28 minutes at 60 Hz, 100 s
#: at 1 kHz).
HISTORY = 100_000


class Fate(enum.Enum):
    """What became of a captured frame."""

    #: Sent once, in order (the partner of a swap too: it goes out on time).
    SENT = "sent"
    #: Captured, never sent.
    DROPPED = "dropped"
    #: Sent twice in a row.
    DUPLICATED = "duplicated"
    #: Sent right after the next frame.
    REORDERED = "reordered"
    #: Held back for a swap when the stream stopped, so never sent.
    HELD = "held"


@dataclass(frozen=True)
class CapturedFrame:
    """One captured frame, as the simulator knows it."""

    # Slots: the simulator keeps up to HISTORY of these.
    __slots__ = ("index", "stamp", "capture_ns", "fate", "sent_ns")

    #: Position in the stream, from 0; a pause leaves no gap.
    index: int
    #: The envelope's timestamp: the capture clock's reading of the slot, in ms.
    stamp: int
    #: The frame's slot on the frame clock, the true capture time, in ``time.monotonic_ns``.
    capture_ns: int
    fate: Fate
    #: When it was handed to every client's writer (``time.monotonic_ns``; both copies of a
    #: duplicate at once); None when it was never sent.
    sent_ns: Optional[int]


#: The counter of each fate that has one of its own.
_COUNTERS = {
    Fate.DROPPED: "dropped",
    Fate.DUPLICATED: "duplicated",
    Fate.REORDERED: "reordered",
    Fate.HELD: "held",
}


@dataclass(frozen=True)
class CaptureCounts:
    """Exact counts since the stream started (never capped by the history)."""

    #: Frames captured (every slot the frame clock reached).
    captured: int = 0
    #: Frames sent at least once: fates SENT, DUPLICATED and REORDERED.
    sent: int = 0
    dropped: int = 0
    duplicated: int = 0
    reordered: int = 0
    #: Held for a swap when the stream stopped (0 or 1).
    held: int = 0
    #: Clock steps applied (0 or 1): the frame that carries the first stepped stamp was captured.
    steps: int = 0
    #: Pauses begun (0 or 1).
    pauses: int = 0
    #: Times the frame clock, stalled by a busy machine, fell so far behind that it restarted
    #: from the moment it woke: the later slots (and stamps) move on by the stall, as after a
    #: pause, and the frame index goes on without a gap.
    stalls: int = 0


class Ledger:
    """The records of the latest ``history`` frames (0 keeps none) and the counters."""

    def __init__(self, history: int = HISTORY) -> None:
        if history < 0:
            raise ValueError(f"history must be at least 0, not {history}")
        self._lock = threading.Lock()
        self._frames: Deque[CapturedFrame] = collections.deque(maxlen=history)
        self._counts: Dict[str, int] = {name: 0 for name in CaptureCounts.__dataclass_fields__}

    def add(self, field: str) -> None:
        """One more of ``field`` that is not a frame's fate (captured, steps, pauses, stalls)."""
        with self._lock:
            self._counts[field] += 1

    def record(self, frame: CapturedFrame) -> None:
        """The frame's fate is final: keep it and count it."""
        with self._lock:
            if self._frames.maxlen:
                self._frames.append(frame)
            counter = _COUNTERS.get(frame.fate)
            if counter is not None:
                self._counts[counter] += 1
            if frame.sent_ns is not None:
                self._counts["sent"] += 1

    def frames(self) -> List[CapturedFrame]:
        with self._lock:
            kept = list(self._frames)
        # Kept in the order they were finished with (a swap's later frame after its partner).
        kept.sort(key=lambda f: f.index)
        return kept

    def counts(self) -> CaptureCounts:
        with self._lock:
            return CaptureCounts(**self._counts)


__all__ = ["HISTORY", "CaptureCounts", "CapturedFrame", "Fate", "Ledger"]
