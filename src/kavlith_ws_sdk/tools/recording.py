"""Recordings as the tools use them: the arrays of a take, files written atomically (a crash
leaves at most a stray temporary file next to the target), and the checks of a take read
back."""

from __future__ import annotations

import os
import tempfile
from typing import BinaryIO, Callable, Dict, List, Sequence, Tuple

import numpy as np

from kavlith_ws_sdk import FrameBatch, Recording
from kavlith_ws_sdk import RecordingError as LibraryRecordingError
from kavlith_ws_sdk import load as load_take

from .console import UserError


def check_writable(path: str) -> None:
    """Raises OSError with a message for the user when ``path`` cannot be written later."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise OSError(f"{path} is a directory; give a file name such as take1.npz")
    if not os.path.isdir(folder):
        raise OSError(f"folder {folder} does not exist")
    if not os.access(folder, os.W_OK):
        raise OSError(f"folder {folder} is not writable")


def frames_to_arrays(
    batches: Sequence[FrameBatch], coordinate_type: int, global_rotation: bool
) -> Dict[str, np.ndarray]:
    """The arrays of a recording. ``timestamp`` is the frame's timestamp as the library hands
    it out (the capture application's clock, milliseconds), ``received`` the arrival time in
    seconds from the first frame's arrival, and ``capture`` the capture time mapped onto this
    machine's clock (``Frame.capture_ns``), in seconds from the same moment."""

    def joined(field: str, dtype: type, shape: Tuple[int, ...]) -> np.ndarray:
        parts = [getattr(b, field) for b in batches]
        return np.concatenate(parts).astype(dtype) if parts else np.empty((0, *shape), dtype)

    received_ns = joined("received_ns", np.int64, ())
    t0 = received_ns[0] if received_ns.size else 0
    return {
        "timestamp": joined("timestamp", np.uint64, ()),
        "trans": joined("translation", np.float32, (3,)),
        "quat": joined("quaternions", np.float32, (24, 4)),
        "contact_index": joined("contact_index", np.int8, ()),
        "received": (received_ns - t0).astype(np.float64) / 1e9,
        "capture": (joined("capture_ns", np.int64, ()) - t0).astype(np.float64) / 1e9,
        "coordinate_type": np.array(coordinate_type, dtype=np.int32),
        "global_rotation": np.array(bool(global_rotation)),
    }


def write_atomically(path: str, write: Callable[[BinaryIO], None]) -> None:
    """Runs ``write`` on a temporary file in the target's folder, then renames it over ``path``
    (a rename within one file system is atomic), so ``path`` is never half-written."""
    folder = os.path.dirname(os.path.abspath(path))
    name = os.path.basename(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        # mkstemp makes the file private; the result gets ordinary permissions.
        os.chmod(tmp, 0o644)
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def save_atomically(path: str, arrays: Dict[str, np.ndarray]) -> None:
    """Writes the arrays as an .npz at ``path``, atomically."""
    write_atomically(path, lambda f: np.savez(f, **arrays))  # type: ignore[arg-type]


def load(path: str) -> Dict[str, np.ndarray]:
    with np.load(path, allow_pickle=False) as data:
        return {k: data[k] for k in data.files}


#: Seconds per frame assumed when a recording's rate cannot be measured (a single frame).
DEFAULT_FRAME_TIME = 1.0 / 60.0


def frame_time(rec: Dict[str, np.ndarray]) -> float:
    """Seconds per frame: the mean spacing of the capture timestamps (milliseconds; whole
    milliseconds make single steps jitter, the span does not), else of the arrival times, else
    ``DEFAULT_FRAME_TIME``."""
    for key, unit in (("timestamp", 1e-3), ("received", 1.0)):
        if key in rec and len(rec[key]) > 1:
            values = rec[key].astype(np.float64)
            span = (values[-1] - values[0]) * unit
            if span > 0:
                return float(span / (len(values) - 1))
    return DEFAULT_FRAME_TIME


def frame_times(rec: Dict[str, np.ndarray]) -> np.ndarray:
    """Seconds of each frame from the first, for playing a recording with its own timing: from
    the capture timestamps when they never go back and advance at all, else from the arrival
    times, else evenly ``frame_time`` apart."""
    n = len(rec["trans"])
    for key, unit in (("timestamp", 1e-3), ("received", 1.0)):
        if key in rec and len(rec[key]) == n > 1:
            values = rec[key].astype(np.float64)
            steps = np.diff(values)
            if (steps >= 0).all() and values[-1] > values[0]:
                times: np.ndarray = (values - values[0]) * unit
                return times
    return np.arange(n) * frame_time(rec)


class RecordingError(UserError, ValueError):
    """A recording that cannot be used; the message says why, for the user."""


def read_recording(path: str) -> Dict[str, np.ndarray]:
    """Loads a take of either format (see ``kavlith_ws_sdk.load``) as the arrays the tools
    use, and checks its values, so a converter never writes a file from a damaged or foreign
    one; raises RecordingError. ``received`` and ``capture`` are seconds from the first
    arrival."""
    try:
        take = load_take(path)
    except LibraryRecordingError as exc:
        raise RecordingError(str(exc)) from None
    return arrays_of(take)


def arrays_of(take: Recording) -> Dict[str, np.ndarray]:
    """The tools' arrays of a loaded take, checked."""
    path, frames = take.path, take.frames
    if len(frames) < 1:
        raise RecordingError(f"{path} holds no frames")
    if not (np.isfinite(frames.translation).all() and np.isfinite(frames.quaternions).all()):
        raise RecordingError(f"{path}: translations or quaternions hold NaN or infinity")
    if (np.linalg.norm(frames.quaternions.astype(np.float64), axis=-1) < 0.5).any():
        raise RecordingError(f"{path}: some quaternions are not unit quaternions")
    t0 = int(frames.received_ns[0])
    return {
        "timestamp": frames.timestamp,
        "trans": frames.translation,
        "quat": frames.quaternions,
        "contact_index": frames.contact_index,
        "received": (frames.received_ns - t0).astype(np.float64) / 1e9,
        "capture": (frames.capture_ns - t0).astype(np.float64) / 1e9,
        "coordinate_type": np.array(int(take.convention), dtype=np.int32),
        "global_rotation": np.array(take.global_rotation),
    }


__all__: List[str] = [
    "check_writable",
    "frame_time",
    "frame_times",
    "frames_to_arrays",
    "load",
    "read_recording",
    "RecordingError",
    "arrays_of",
    "save_atomically",
    "write_atomically",
]
