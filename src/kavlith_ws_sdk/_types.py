"""The values the client hands out: ``Frame``, ``FrameBatch``, ``Stats`` and the ``Convention``
that chooses the axes they are expressed in. Plain Python and numpy; nothing here touches the
native stream."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Any, Iterator, Literal, NamedTuple, Optional

import numpy as np
import numpy.typing as npt

#: A read-only ``numpy`` array of 32-bit floats.
Float32Array = npt.NDArray[np.float32]


class Convention(enum.IntEnum):
    """The coordinate conventions: the six of the raw module and the C API (``coordinate_type``
    0..5), and SMPL's own axes (6), which only clients with their own settings offer.

    Each member is named for where the converted translation's x, y and z axes point, seen from
    the body in its rest pose (SMPL axes: y up, facing +z, x to the body's left). The
    quaternions' axes are the same frame in ``RIGHT_FORWARD_UP``, ``RIGHT_UP_BACK`` and
    ``LEFT_UP_FORWARD`` only; the table on the conventions page gives both maps of every member.
    """

    #: Number 0. Translation (-x, -y, z), quaternions unchanged (SMPL axes).
    RIGHT_DOWN_FORWARD = 0
    #: Number 1. Translation (x, -y, z), quaternion vector (x, -y, -z).
    LEFT_DOWN_FORWARD = 1
    #: Number 2. Translation (-x, -z, -y), quaternion vector (x, -z, y).
    RIGHT_BACK_DOWN = 2
    #: Number 3, the default. Translation and quaternion vector (-x, z, y), one right-handed,
    #: z-up frame for both.
    RIGHT_FORWARD_UP = 3
    #: Number 4. Translation and quaternion vector (-x, y, -z), SMPL's frame turned half a turn
    #: about y for both.
    RIGHT_UP_BACK = 4
    #: Number 5. Translation (-x, z, -y), quaternion vector (-x, -z, -y).
    RIGHT_FORWARD_DOWN = 5
    #: Number 6. Translation and quaternions as received (SMPL's own axes), for tools that work
    #: in them, such as BVH and the VMC protocol. The raw module and ``kavlith_ws_sdk_new`` have
    #: no such number (they convert 6, as every number outside 0..5, as 0).
    LEFT_UP_FORWARD = 6


#: A convention's number, for a type checker: ``convention=3`` passes, ``convention=7`` does not.
ConventionNumber = Literal[0, 1, 2, 3, 4, 5, 6]


class Frame(NamedTuple):
    """One converted body frame, immutable.

    ``translation``: root translation x, y, z, ``np.float32`` of shape (3,).
    ``quaternions``: one unit quaternion per SMPL joint, joint 0 first, components x, y, z, w,
    ``np.float32`` of shape (24, 4). Both arrays are read-only and hold exactly the 32-bit
    values the native client produced.
    ``contact_index``: -1 without a foot-contact flag; otherwise the position of the last
    left-foot flag set (0..), or 6 plus that of the last right-foot flag set, which wins.
    ``timestamp``: the capture application's timestamp of the frame (milliseconds).
    ``received_ns``: ``time.monotonic_ns()`` when the I/O thread received the frame.
    ``capture_ns``: when the frame was captured, on the same clock as ``received_ns``: its
    timestamp mapped onto this machine's monotonic clock (see ``Stats`` for how well the
    mapping is known; the Timing page for how). ``received_ns - capture_ns`` is the frame's
    latency beyond the fastest frames'.

    Two frames are equal when every field holds the same values (``0.0 == -0.0``, and NaN
    equals NaN in the same place).
    """

    translation: Float32Array
    quaternions: Float32Array
    contact_index: int
    timestamp: int
    received_ns: int
    capture_ns: int

    # A tuple compares its items with ==, which for arrays gives arrays, not a truth value; and
    # not NotImplemented for other objects, or Python would fall back to exactly that.
    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Frame):
            return False
        return (
            self.timestamp == other.timestamp
            and self.received_ns == other.received_ns
            and self.capture_ns == other.capture_ns
            and self.contact_index == other.contact_index
            and bool(np.array_equal(self.translation, other.translation, equal_nan=True))
            and bool(np.array_equal(self.quaternions, other.quaternions, equal_nan=True))
        )

    # Needed as well: tuple's own != would compare the arrays item by item.
    def __ne__(self, other: object) -> bool:
        return not self.__eq__(other)


class FrameBatch:
    """The frames one ``Client.read()`` took from the queue, oldest first, as arrays whose
    first axis is the frame.

    ``len(batch)`` is the number of frames and an empty batch is false. Iterating yields each
    frame as a ``Frame`` whose arrays are read-only views into the batch's arrays; a slice
    (``batch[:n]``) is a ``FrameBatch`` of views.
    """

    __slots__ = (
        "translation",
        "quaternions",
        "contact_index",
        "timestamp",
        "received_ns",
        "sequence",
        "capture_ns",
    )

    #: Root translations, (N, 3) float32.
    translation: npt.NDArray[np.float32]
    #: Joint quaternions x y z w, (N, 24, 4) float32.
    quaternions: npt.NDArray[np.float32]
    #: Contact indices, (N,) int8.
    contact_index: npt.NDArray[np.int8]
    #: Capture timestamps, (N,) uint64.
    timestamp: npt.NDArray[np.uint64]
    #: Arrival times, ``time.monotonic_ns()``, (N,) int64.
    received_ns: npt.NDArray[np.int64]
    #: The client's frame numbers, (N,) uint64, 1 for its first frame, so that a gap shows how
    #: many frames the queue dropped in between.
    sequence: npt.NDArray[np.uint64]
    #: Capture times on the clock of ``received_ns``, (N,) int64 (see ``Frame.capture_ns``).
    capture_ns: npt.NDArray[np.int64]

    def __init__(
        self,
        translation: npt.NDArray[np.float32],
        quaternions: npt.NDArray[np.float32],
        contact_index: npt.NDArray[np.int8],
        timestamp: npt.NDArray[np.uint64],
        received_ns: npt.NDArray[np.int64],
        sequence: npt.NDArray[np.uint64],
        capture_ns: npt.NDArray[np.int64],
    ) -> None:
        init = object.__setattr__
        init(self, "translation", translation)
        init(self, "quaternions", quaternions)
        init(self, "contact_index", contact_index)
        init(self, "timestamp", timestamp)
        init(self, "received_ns", received_ns)
        init(self, "sequence", sequence)
        init(self, "capture_ns", capture_ns)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"FrameBatch is read-only: cannot set {name!r}")

    # Pickled through the constructor: the default path would set the slots one by one.
    def __reduce__(self) -> Any:
        return FrameBatch, tuple(getattr(self, name) for name in FrameBatch.__slots__)

    def __getitem__(self, index: slice) -> "FrameBatch":
        """``batch[a:b]``: the frames of that slice as a ``FrameBatch`` of views."""
        if not isinstance(index, slice):
            raise TypeError(f"FrameBatch indices must be slices, not {type(index).__name__}")
        return FrameBatch(*(getattr(self, name)[index] for name in FrameBatch.__slots__))

    def __len__(self) -> int:
        return int(self.sequence.shape[0])

    def __bool__(self) -> bool:
        return bool(self.sequence.shape[0] > 0)

    def __iter__(self) -> Iterator[Frame]:
        # Python ints once per column rather than one numpy scalar per frame and field.
        contact = self.contact_index.tolist()
        stamps = self.timestamp.tolist()
        arrivals = self.received_ns.tolist()
        captures = self.capture_ns.tolist()
        for i, (c, ts, at, cap) in enumerate(zip(contact, stamps, arrivals, captures)):
            t, q = self.translation[i], self.quaternions[i]
            t.flags.writeable = False
            q.flags.writeable = False
            yield Frame(t, q, c, ts, at, cap)

    def __repr__(self) -> str:
        n = len(self)
        if n == 0:
            return "<FrameBatch of 0 frames>"
        return f"<FrameBatch of {n} frames, sequence {self.sequence[0]}..{self.sequence[-1]}>"


@dataclass(frozen=True)
class Stats:
    """A snapshot of a client's frame counters.

    ``received``: frames delivered since the client was created. ``dropped``: frames the bounded
    queue discarded because it was full (oldest first), whether or not anyone reads the queue:
    a program that only polls ``latest()`` sees it rise (``queue_size=0`` turns the queue off).
    ``queued``: frames waiting in the queue. ``rate_hz``: frames per second over the last
    ``window_s`` seconds. ``latest_age_s``: seconds since the latest frame arrived, ``None``
    before the first frame. ``latest_lag_s``: this machine's wall clock when the latest frame
    arrived minus the frame's own timestamp, when that timestamp reads as wall-clock
    milliseconds within a day of this machine's clock (the capture application stamps frames
    so); ``None`` otherwise. It is the delivery delay minus ``clock_offset_s``, so negative
    when the capture clock runs ahead of this machine's by more than the delay.

    Timing, from the capture timestamps and the arrival times (the Timing page of the
    documentation says how each is estimated and what it cannot know); ``None`` until known:

    ``clock_offset_s``: the capture application's clock minus this machine's wall clock, now.
    ``clock_drift_ppm``: how much faster the capture clock runs than this machine's, in parts
    per million; ``None`` until five one-second minima of the arrivals are in (about five
    seconds of stream). ``clock_drift_uncertainty_ppm``: the half-width of its 95 % interval
    (the truth lies within ``clock_drift_ppm`` plus or minus this in 19 readings out of 20 while
    the delays' floor holds still). ``clock_drift_settled``: the half-width is 20 ppm or less.
    ``clock_uncertainty_s``: how far the least-delayed frames of each second lie from the
    mapping (the delay's floor wanders and whole-millisecond stamps round by up to a
    millisecond). ``clock_steps``: jumps of the capture clock seen; the mapping started over at
    each.
    ``latency_p50_s``, ``latency_p99_s``: median and 99th percentile of ``received_ns -
    capture_ns`` of the frames that arrived in the last ``latency_window_s`` seconds (the
    client's ``latency_window_s``; the window moves on a tenth at a time): the delay beyond the
    fastest frames', within 1.6 %. ``latency_samples``: how many frames they rest on.
    ``jitter_s``: the smoothed deviation of arrival spacings from capture spacings.
    ``nominal_rate_hz``: frames per second by the capture timestamps (``rate_hz`` counts
    arrivals). ``missing_frames``: frames missing from the sequence of capture timestamps (a
    gap of more than a second is a pause, not a loss). ``duplicates``: frames whose capture
    slot had already arrived. ``reordered``: frames that arrived after a newer one.
    """

    received: int
    dropped: int
    queued: int
    rate_hz: float
    window_s: float
    latest_age_s: Optional[float]
    latest_lag_s: Optional[float] = None
    clock_offset_s: Optional[float] = None
    clock_drift_ppm: Optional[float] = None
    clock_uncertainty_s: Optional[float] = None
    clock_steps: int = 0
    latency_p50_s: Optional[float] = None
    latency_p99_s: Optional[float] = None
    jitter_s: Optional[float] = None
    nominal_rate_hz: Optional[float] = None
    missing_frames: int = 0
    duplicates: int = 0
    reordered: int = 0
    clock_drift_uncertainty_ppm: Optional[float] = None
    clock_drift_settled: bool = False
    latency_samples: int = 0
    latency_window_s: float = 10.0


__all__ = ["Convention", "ConventionNumber", "Float32Array", "Frame", "FrameBatch", "Stats"]
