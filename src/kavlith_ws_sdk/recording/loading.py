"""``load()``: a take of either format, complete or interrupted, as one ``FrameBatch``."""

from __future__ import annotations

import io
import lzma
import math
import os
import warnings
import zipfile
import zlib
from dataclasses import dataclass
from typing import Dict, Optional, Union

import numpy as np

from kavlith_ws_sdk._types import Convention, FrameBatch

from .journal import JournalError, check_records, read_journal
from .layout import (
    MAPPING_FINAL,
    MAPPING_LIVE,
    apply_fit,
    batch_of,
    contacts_in_range,
    journal_path,
    kind_of,
)
from .mcap_take import McapTakeError, read_mcap


class RecordingError(ValueError):
    """A file that is not a readable take; the message names the file and says why."""


@dataclass(frozen=True)
class Recording:
    """A take read back by ``load()``.

    ``frames``: every frame in arrival order. Its ``received_ns`` and ``capture_ns`` are on
    this machine's wall clock (ns since the epoch) when the file knows it, else counted from
    the first arrival. ``sequence`` is the recording client's frame number (1, 2, ... where
    the file does not keep it). ``complete`` is ``False`` for an interrupted take (read from
    its journal, or an MCAP file without its summary). ``capture_mapping`` is ``"final"`` when
    the capture times were mapped again with the clock fit of the take's end, ``"live"`` when
    they are the estimates made as each frame arrived."""

    path: str
    frames: FrameBatch
    convention: Convention
    global_rotation: bool
    complete: bool
    capture_mapping: str
    format: str

    def __len__(self) -> int:
        return len(self.frames)


def load(path: Union[str, "os.PathLike[str]"]) -> Recording:
    """Reads a take recorded by this package: an .npz, an MCAP file, or an interrupted .npz
    take's journal (``take.npz`` while only ``take.npz.journal`` exists). Raises
    ``RecordingError`` naming the file for anything else."""
    name = os.fspath(path)
    journal = journal_path(name)
    if not os.path.exists(name) and os.path.exists(journal):
        return _loaded(name, journal, "journal")
    if not os.path.exists(name):
        raise RecordingError(f"{name}: no such file")
    if os.path.isdir(name):
        raise RecordingError(f"{name} is a directory, not a recording")
    try:
        kind = kind_of(name)
    except OSError as exc:
        raise RecordingError(f"{name}: {exc.strerror or exc}") from None
    if not kind:
        raise RecordingError(f"{name} is not a recording (neither an .npz nor an MCAP file)")
    return _loaded(name, name, kind)


def _loaded(name: str, file: str, kind: str) -> Recording:
    try:
        if kind == "mcap":
            batch, conv, glob, complete, fit = read_mcap(file)
            mapping = MAPPING_LIVE
            if fit is not None and len(batch):
                captured = apply_fit(batch.timestamp, batch.capture_ns, fit)
                batch = batch_of({**_columns(batch), "capture_ns": captured})
                mapping = MAPPING_FINAL
            return Recording(name, batch, Convention(conv), glob, complete, mapping, "mcap")
        if kind == "journal":
            header, batch = read_journal(file)
            offset = int(header["wall_minus_monotonic_ns"])  # type: ignore[call-overload]
            check_records(batch.contact_index, offset, batch.received_ns, batch.capture_ns)
            columns = _columns(batch)
            for key in ("received_ns", "capture_ns"):
                columns[key] = columns[key] + offset
            return Recording(
                name,
                batch_of(columns),
                Convention(int(header["coordinate_type"])),  # type: ignore[call-overload]
                bool(header["global_rotation"]),
                False,
                MAPPING_LIVE,
                "npz",
            )
        return _npz(name)
    except (JournalError, McapTakeError) as exc:
        raise RecordingError(f"{file}: {exc}") from None
    except PermissionError:
        raise RecordingError(f"{file}: permission denied") from None
    except (OSError, EOFError, zipfile.BadZipFile) as exc:
        raise RecordingError(f"{file} is not a readable recording ({exc})") from None


def _columns(batch: FrameBatch) -> Dict[str, np.ndarray]:
    return {name: getattr(batch, name) for name in FrameBatch.__slots__}


#: Shape of each array of an .npz take after the frame count (per-frame arrays) or whole.
_SHAPES = {
    "trans": (3,),
    "quat": (24, 4),
    "contact_index": (),
    "timestamp": (),
    "coordinate_type": (),
    "global_rotation": (),
}
#: Single values an .npz take may hold and the dtype kinds each may have.
_SCALARS = {"start_ns": "iu", "complete": "b", "capture_mapping": "U"}
_KIND_NAMES = {"iu": "integer", "b": "bool", "U": "string"}
#: Largest offset (s) of a frame's times from the take's start: some 146 years, so that its
#: nanoseconds plus the start stay within int64.
_MAX_SECONDS = 2.0**62 / 1e9
#: The dtype kinds of the arrays that are no floating-point values ("fiu" for the others).
_KINDS = {
    "contact_index": "iu",
    "timestamp": "iu",
    "sequence": "iu",
    "coordinate_type": "iu",
    "global_rotation": "biu",
}
_PER_FRAME = ("trans", "quat", "contact_index", "timestamp", "received", "capture", "sequence")


#: What reading an .npz raises for a file that is no readable one, beside the BadZipFile,
#: EOFError and OSError the caller catches: ValueError for some damaged zip entries,
#: NotImplementedError for a zip version or compression method zipfile lacks, RuntimeError for
#: an encrypted member, the decompressors' own errors for damaged compressed data.
_ZIP_DAMAGE = (ValueError, NotImplementedError, RuntimeError, zlib.error, lzma.LZMAError)


#: Most bytes deflate turns one stored byte into (its limit is 1032).
_MAX_RATIO = 1100


def _arrays(path: str) -> Dict[str, np.ndarray]:
    """The .npy members of an .npz, each checked before its values are made: a member may state
    no more bytes than its stored ones can hold and its header no more values than the member
    brings, so that a damaged size or shape cannot ask for more memory than the file's size.
    Object arrays are refused unread (unpickling them would run what the file says)."""
    disk = os.path.getsize(path)
    arrays: Dict[str, np.ndarray] = {}
    with open(path, "rb") as f, zipfile.ZipFile(f) as zf:
        for info in zf.infolist():
            if not info.filename.endswith(".npy"):
                continue  # not an array np.savez writes: nothing of a take
            key = info.filename[: -len(".npy")]
            stored = info.compress_type == zipfile.ZIP_STORED
            if info.compress_size > disk or info.file_size > info.compress_size * (
                1 if stored else _MAX_RATIO
            ):
                raise RecordingError(
                    f"{path}: '{key}' states {info.file_size} bytes, more than its "
                    f"{info.compress_size} stored bytes hold"
                )
            arrays[key] = _array(path, key, bytearray(zf.read(info)))
    return arrays


def _array(path: str, key: str, data: bytearray) -> np.ndarray:
    """The array of one .npy member's bytes (the values a view of ``data``)."""
    stream = io.BytesIO(data)
    try:
        with warnings.catch_warnings():
            # A header only Python 2 wrote (numpy warns as it parses it again) is no take's.
            warnings.simplefilter("error", UserWarning)
            version = np.lib.format.read_magic(stream)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
            elif version == (2, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
            else:
                raise ValueError(f".npy version {version[0]}.{version[1]}")
    except Exception as exc:  # noqa: BLE001
        # Whatever numpy's header parser raises: it takes the header apart as Python source
        # (tokenize's TokenError, SyntaxError from a dtype's repeat count), checks its fields
        # (ValueError, TypeError) and makes the dtype (ValueError for a shape past a C int).
        raise RecordingError(f"{path}: '{key}' is no readable .npy array ({exc!r})") from None
    if dtype.hasobject:
        raise RecordingError(f"{path}: '{key}' is an object array, which is never loaded")
    count = math.prod(shape)
    body = memoryview(data)[stream.tell() :]
    if dtype.itemsize == 0 or count * dtype.itemsize != len(body):
        raise RecordingError(
            f"{path}: '{key}' states {count} values of {dtype.itemsize} bytes in {len(body)} bytes"
        )
    values = np.frombuffer(body, dtype=dtype, count=count)
    if fortran:
        return values.reshape(shape[::-1]).transpose()
    return values.reshape(shape)


def _npz(path: str) -> Recording:
    try:
        rec = _arrays(path)
    except RecordingError:
        raise
    except _ZIP_DAMAGE as exc:
        raise RecordingError(f"{path} is not a readable recording ({exc})") from None
    missing = [k for k in _SHAPES if k not in rec]
    if missing:
        raise RecordingError(
            f"{path} is not a kavlith recording: no {', '.join(missing)} "
            f"(found: {', '.join(sorted(rec)) or 'nothing'})"
        )
    n = len(rec["trans"]) if rec["trans"].ndim else -1
    for key in _PER_FRAME + tuple(_SHAPES):
        if key not in rec:
            continue
        want = (n, *_SHAPES.get(key, ())) if key in _PER_FRAME else _SHAPES[key]
        if rec[key].shape != want or rec[key].dtype.kind not in _KINDS.get(key, "fiu"):
            raise RecordingError(
                f"{path}: '{key}' has shape {rec[key].shape} ({rec[key].dtype}); expected {want}"
            )
    # Counters cast to uint64 below: a negative one would wrap to a huge one.
    for key in ("timestamp", "sequence"):
        if key in rec and rec[key].size and rec[key].min() < 0:
            raise RecordingError(f"{path}: '{key}' holds negative values")
    for key, kinds in _SCALARS.items():
        if key in rec and (rec[key].shape != () or rec[key].dtype.kind not in kinds):
            raise RecordingError(
                f"{path}: '{key}' is {rec[key].dtype} of shape {rec[key].shape}; expected a "
                f"single {_KIND_NAMES[kinds]}"
            )
    conv = int(rec["coordinate_type"])
    if conv not in range(len(Convention)):
        raise RecordingError(f"{path}: coordinate_type {conv} not in 0..6")
    if not contacts_in_range(rec["contact_index"]):
        raise RecordingError(f"{path}: a frame has a contact index outside -1..11")
    start = int(rec["start_ns"]) if "start_ns" in rec else 0
    received = rec.get("received", np.zeros(n))
    capture = rec.get("capture", received)
    # Offsets in seconds from the start, made nanoseconds in int64 below.
    for key, seconds in (("received", received), ("capture", capture)):
        if not (np.abs(seconds) < _MAX_SECONDS).all():
            raise RecordingError(f"{path}: '{key}' holds times that are no offsets in seconds")
    if abs(start) >= 1 << 62:
        raise RecordingError(f"{path}: start_ns {start} out of range")
    columns = {
        "translation": rec["trans"],
        "quaternions": rec["quat"],
        "contact_index": rec["contact_index"],
        "timestamp": rec["timestamp"],
        "received_ns": start + np.rint(received * 1e9).astype(np.int64),
        "capture_ns": start + np.rint(capture * 1e9).astype(np.int64),
        "sequence": rec.get("sequence", np.arange(1, n + 1)),
    }
    complete = bool(rec["complete"]) if "complete" in rec else True
    mapping = str(rec["capture_mapping"]) if "capture_mapping" in rec else MAPPING_LIVE
    if mapping not in (MAPPING_LIVE, MAPPING_FINAL):
        raise RecordingError(f"{path}: capture_mapping {mapping!r} is neither live nor final")
    return Recording(
        path,
        batch_of(columns),
        Convention(conv),
        bool(rec["global_rotation"]),
        complete,
        mapping,
        "npz",
    )


def recover(path: Union[str, "os.PathLike[str]"]) -> Optional[int]:
    """Writes the .npz of an interrupted take from its journal (``take.npz.journal`` becomes
    ``take.npz``, marked incomplete, with its live capture times) and removes the journal;
    returns the frame count, or ``None`` when ``path`` has no journal."""
    from .journal import write_npz

    name = os.fspath(path)
    journal = journal_path(name)
    if not os.path.exists(journal):
        return None
    try:
        return write_npz(journal, name, None, complete=False)
    except JournalError as exc:
        raise RecordingError(f"{journal}: {exc}") from None


__all__ = ["Recording", "RecordingError", "load", "recover"]
