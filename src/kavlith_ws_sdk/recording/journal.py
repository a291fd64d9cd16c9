"""The .npz format of a take, written as the frames arrive.

An .npz (a zip of arrays) cannot grow, so a take streams into a journal beside it
(``take.npz.journal``): a header, then one fixed-size record per frame, appended and flushed
by the recorder. A clean end writes the .npz from the journal (atomically, in bounded memory)
and removes the journal; after a kill the journal holds every frame flushed before it, and
``load()`` reads it (``kavlith recover`` writes the .npz from it).
"""

from __future__ import annotations

import json
import os
import struct
import tempfile
import zipfile
from typing import Any, BinaryIO, Dict, Optional

import numpy as np

from kavlith_ws_sdk._types import FrameBatch

from .layout import (
    DESCRIPTIONS,
    FRAME_DTYPE,
    JOURNAL_MAGIC,
    MAPPING_FINAL,
    MAPPING_LIVE,
    apply_fit,
    batch_of,
    contacts_in_range,
    journal_path,
    records_of,
)

_LENGTH = struct.Struct("<I")


class JournalWriter:
    """Appends frames to ``OUT.journal``; the recorder's writer thread is its only user."""

    def __init__(
        self, path: str, convention: int, global_rotation: bool, wall_minus_monotonic_ns: int
    ) -> None:
        self.path = path
        self.journal = journal_path(path)
        header = json.dumps(
            {
                "coordinate_type": int(convention),
                "global_rotation": bool(global_rotation),
                "wall_minus_monotonic_ns": int(wall_minus_monotonic_ns),
                "record_size": FRAME_DTYPE.itemsize,
            }
        ).encode()
        # 'x': a journal already there is an interrupted take, never overwritten.
        self._file: Optional[BinaryIO] = open(self.journal, "xb")  # noqa: SIM115
        try:
            self._file.write(JOURNAL_MAGIC + _LENGTH.pack(len(header)) + header)
            self._file.flush()
        except OSError:
            try:
                self._file.close()
            except OSError:
                pass  # the header did not fit either
            _unlink(self.journal)
            raise
        self._good = self._file.tell()
        self.frames = 0
        #: Frames handed to the operating system by the last flush.
        self.flushed = 0

    def write(self, batch: FrameBatch) -> None:
        assert self._file is not None
        self._file.write(records_of(batch).tobytes())
        self.frames += len(batch)

    def flush(self) -> None:
        """Hands what was written to the operating system: from here it survives a kill."""
        assert self._file is not None
        self._file.flush()
        self._good = self._file.tell()
        self.flushed = self.frames

    def abandon(self) -> None:
        """After a write error: cuts the journal back to its last whole flush and closes it,
        so that what it holds stays readable (truncating needs no free space)."""
        if self._file is None:
            return
        f, self._file = self._file, None
        # Closed first: closing writes the buffered rest, which may get partly onto the disk.
        try:
            f.close()
        except OSError:
            pass
        try:
            os.truncate(self.journal, self._good)
        except OSError:
            pass  # a short last record is cut off when the journal is read

    def finish(self, fit: Optional[Dict[str, Any]]) -> int:
        """Writes the .npz from the journal and removes the journal; returns the frame count."""
        self.flush()
        assert self._file is not None
        f, self._file = self._file, None
        f.close()
        return write_npz(self.journal, self.path, fit, complete=True)


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


class JournalError(ValueError):
    """A journal this package did not write, or one too damaged to read."""


#: The header's fields beside ``record_size`` and the type each has.
_HEADER_TYPES = {"coordinate_type": int, "global_rotation": bool, "wall_minus_monotonic_ns": int}


def _header(f: BinaryIO) -> "tuple[Dict[str, object], int]":
    """The journal's header and where its records start."""
    head = f.read(len(JOURNAL_MAGIC) + _LENGTH.size)
    if len(head) < len(JOURNAL_MAGIC) + _LENGTH.size or not head.startswith(JOURNAL_MAGIC):
        raise JournalError("truncated journal header")
    (length,) = _LENGTH.unpack(head[len(JOURNAL_MAGIC) :])
    raw = f.read(length)
    try:
        header = json.loads(raw)
        if header["record_size"] != FRAME_DTYPE.itemsize:
            raise JournalError("journal from another version (other record size)")
        fields = [header[key] for key in _HEADER_TYPES]
    except KeyError as exc:
        raise JournalError(f"damaged journal header (no {exc.args[0]})") from None
    except (ValueError, TypeError, RecursionError) as exc:
        if isinstance(exc, JournalError):
            raise
        raise JournalError("truncated or damaged journal header") from None
    # JSON's true is also an int to Python: each field must be of exactly its own type.
    for (key, kind), value in zip(_HEADER_TYPES.items(), fields):
        if type(value) is not kind:
            raise JournalError(f"damaged journal header ({key} is {value!r})")
    if header["coordinate_type"] not in range(len(DESCRIPTIONS)):
        raise JournalError(f"journal header names convention {header['coordinate_type']}")
    if abs(header["wall_minus_monotonic_ns"]) >= 1 << 62:
        raise JournalError("damaged journal header (clock offset out of range)")
    return header, len(head) + length


def open_journal(path: str) -> "tuple[Dict[str, object], np.ndarray]":
    """The header and the whole records of a journal (read-only, mapped, not copied)."""
    with open(path, "rb") as f:
        header, start = _header(f)
    count = max(0, os.path.getsize(path) - start) // FRAME_DTYPE.itemsize
    if count == 0:
        return header, np.empty(0, FRAME_DTYPE)
    records = np.memmap(path, FRAME_DTYPE, mode="r", offset=start, shape=(count,))
    return header, records


def check_records(contact_index: np.ndarray, offset: int, *times: np.ndarray) -> None:
    """Refuses records no client writes: a contact index outside -1..11, or times that an
    .npz take cannot hold. Times are monotonic (``offset`` makes them wall-clock times) and,
    in the .npz, offsets from the first arrival plus that arrival's wall-clock time: each of
    these within 2**62 ns (146 years), where a damaged record would wrap around int64."""
    if not contacts_in_range(contact_index):
        raise JournalError("a frame has a contact index outside -1..11")
    if not len(contact_index):
        return
    t0 = int(times[0][0])
    for values in times:
        low, high = int(values.min()), int(values.max())
        if max(-low, high, high - t0, t0 - low, abs(t0 + offset)) >= 1 << 62:
            raise JournalError("a frame's times are out of range")


def read_journal(path: str) -> "tuple[Dict[str, object], FrameBatch]":
    """The header and every whole frame of a journal, in memory. Read, not mapped: a page
    of a mapped file that a full tmpfs cannot supply ends the process (SIGBUS)."""
    with open(path, "rb") as f:
        header, start = _header(f)
        count = max(0, os.path.getsize(path) - start) // FRAME_DTYPE.itemsize
        records = np.fromfile(f, FRAME_DTYPE, count=count)
    batch = batch_of({name: records[name] for name in FRAME_DTYPE.names or ()})
    return header, batch


def write_npz(journal: str, path: str, fit: Optional[Dict[str, Any]], complete: bool) -> int:
    """Writes the take of ``journal`` as an .npz at ``path`` (atomically: a temporary file
    renamed over it) and removes the journal. Column by column from the mapped journal, so
    the memory used is a few columns of 8 bytes a frame, not the take."""
    header, records = open_journal(journal)
    n = len(records)
    # Copies: a view would keep the journal mapped, and Windows removes no mapped file.
    received_ns = np.array(records["received_ns"], dtype=np.int64)
    t0 = int(received_ns[0]) if n else 0
    capture_ns = np.array(records["capture_ns"], dtype=np.int64)
    # What load() refuses is never written: the journal of a damaged take stays as it is.
    offset = int(header["wall_minus_monotonic_ns"])  # type: ignore[call-overload]
    check_records(records["contact_index"], offset, received_ns, capture_ns)
    mapping = MAPPING_LIVE
    if fit is not None and n:
        capture_ns = apply_fit(np.array(records["timestamp"]), capture_ns, fit)
        mapping = MAPPING_FINAL
    arrays = {
        "timestamp": records["timestamp"],
        "trans": records["translation"],
        "quat": records["quaternions"],
        "contact_index": records["contact_index"],
        "received": (received_ns - t0).astype(np.float64) / 1e9,
        "capture": (capture_ns - t0).astype(np.float64) / 1e9,
        "sequence": records["sequence"],
        "coordinate_type": np.array(header["coordinate_type"], dtype=np.int32),
        "global_rotation": np.array(bool(header["global_rotation"])),
        "start_ns": np.array(t0 + offset if n else 0, dtype=np.int64),
        "capture_mapping": np.array(mapping),
        "complete": np.array(bool(complete)),
    }
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=folder)
    try:
        os.chmod(tmp, 0o644)  # mkstemp makes the file private
        with os.fdopen(fd, "wb") as f:
            with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED, allowZip64=True) as zf:
                for name, value in arrays.items():
                    with zf.open(f"{name}.npy", "w", force_zip64=True) as member:
                        # Field views of the mapped journal are written in buffered pieces.
                        np.lib.format.write_array(member, np.asanyarray(value), allow_pickle=False)
            f.flush()
            os.fsync(f.fileno())
        del records, arrays
        os.replace(tmp, path)
    except BaseException:
        _unlink(tmp)
        raise
    _unlink(journal)
    return n


__all__ = [
    "JournalError",
    "JournalWriter",
    "check_records",
    "open_journal",
    "read_journal",
    "write_npz",
]
