"""Recordings of converted frames: written atomically, so a file under the target name is
always complete (a crash leaves at most a stray temporary file next to it)."""

from __future__ import annotations

import os
import tempfile
from typing import BinaryIO, Callable, Dict, List, Sequence, Tuple

import numpy as np

from .client import FrameBatch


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
    it out (the capture server's milliseconds), ``received`` the arrival time in seconds from
    the first frame."""

    def joined(field: int, dtype: type, shape: Tuple[int, ...]) -> np.ndarray:
        parts = [b[field] for b in batches]
        return np.concatenate(parts).astype(dtype) if parts else np.empty((0, *shape), dtype)

    received_ns = joined(4, np.int64, ())
    t0 = received_ns[0] if received_ns.size else 0
    return {
        "timestamp": joined(3, np.uint64, ()),
        "trans": joined(0, np.float32, (3,)),
        "quat": joined(1, np.float32, (24, 4)),
        "contact_index": joined(2, np.int8, ()),
        "received": (received_ns - t0).astype(np.float64) / 1e9,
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


__all__: List[str] = [
    "check_writable",
    "frames_to_arrays",
    "load",
    "save_atomically",
    "write_atomically",
]
