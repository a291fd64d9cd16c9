"""What both recording formats share: the record of one frame as the recorder keeps it, the
joint order and convention descriptions their headers state, the names beside a take, and
how a file says what it is."""

from __future__ import annotations

import os
from typing import Any, Dict, Tuple

import numpy as np

from kavlith_ws_sdk._types import FrameBatch

#: One frame as the journal holds it, packed, little-endian: fixed-size records, so an
#: interrupted journal is read up to its last whole frame.
FRAME_DTYPE = np.dtype(
    [
        ("timestamp", "<u8"),
        ("received_ns", "<i8"),
        ("capture_ns", "<i8"),
        ("sequence", "<u8"),
        ("translation", "<f4", (3,)),
        ("quaternions", "<f4", (24, 4)),
        ("contact_index", "i1"),
    ]
)

#: The SMPL joints in the order of every frame's 24 quaternions.
JOINT_NAMES = (
    "pelvis", "left_hip", "right_hip", "spine1", "left_knee", "right_knee", "spine2",
    "left_ankle", "right_ankle", "spine3", "left_foot", "right_foot", "neck", "left_collar",
    "right_collar", "head", "left_shoulder", "right_shoulder", "left_elbow", "right_elbow",
    "left_wrist", "right_wrist", "left_hand", "right_hand",
)  # fmt: skip

#: A short description of each convention for file headers and stream metadata.
DESCRIPTIONS = (
    "0: translation (-x, -y, z), quaternion (x, y, z, w) of SMPL axes",
    "1: translation (x, -y, z), quaternion (x, -y, -z, w) of SMPL axes",
    "2: translation (-x, -z, -y), quaternion (x, -z, y, w) of SMPL axes",
    "3: translation (-x, z, y), quaternion (-x, z, y, w) of SMPL axes (right-handed, z up)",
    "4: translation (-x, y, -z), quaternion (-x, y, -z, w) of SMPL axes",
    "5: translation (-x, z, -y), quaternion (-x, -z, -y, w) of SMPL axes",
    "6: translation (x, y, z), quaternion (x, y, z, w) of SMPL axes (SMPL's own axes)",
)

#: Which capture times a file holds: the estimates made as each frame arrived, or all of
#: them mapped again with the clock fit of the take's end.
MAPPING_LIVE = "live"
MAPPING_FINAL = "final"

NPZ_MAGIC = b"PK\x03\x04"
MCAP_MAGIC = b"\x89MCAP0\r\n"
JOURNAL_MAGIC = b"KAVLITH-JOURNAL\n"


def journal_path(path: str) -> str:
    """Where an .npz take streams its frames while it runs."""
    return path + ".journal"


def kind_of(path: str) -> str:
    """``npz``, ``mcap`` or ``journal`` by the file's first bytes, else ``""``."""
    with open(path, "rb") as f:
        head = f.read(len(JOURNAL_MAGIC))
    for kind, magic in (("npz", NPZ_MAGIC), ("mcap", MCAP_MAGIC), ("journal", JOURNAL_MAGIC)):
        if head.startswith(magic):
            return kind
    # An empty zip archive starts with its end record; np.savez never writes one.
    return ""


def contacts_in_range(values: np.ndarray) -> bool:
    """Whether every contact index is one a client hands out: -1 (none), 0..5 the left foot,
    6..11 the right."""
    return bool(((values >= -1) & (values <= 11)).all())


def format_of_suffix(path: str) -> str:
    """``mcap`` for a name ending in .mcap, ``npz`` for .npz, else ``""``."""
    suffix = os.path.splitext(path)[1].lower()
    return {".mcap": "mcap", ".npz": "npz"}.get(suffix, "")


def records_of(batch: FrameBatch) -> np.ndarray:
    """The batch's frames as journal records."""
    rec = np.empty(len(batch), FRAME_DTYPE)
    for name in FRAME_DTYPE.names or ():
        rec[name] = getattr(batch, name)
    return rec


def batch_of(columns: Dict[str, np.ndarray]) -> FrameBatch:
    """A ``FrameBatch`` of arrays named as the record's fields, each copied to its dtype."""

    def col(name: str, dtype: str, tail: Tuple[int, ...]) -> np.ndarray:
        return np.ascontiguousarray(columns[name], dtype=dtype).reshape((-1, *tail))

    return FrameBatch(
        col("translation", "<f4", (3,)),
        col("quaternions", "<f4", (24, 4)),
        col("contact_index", "i1", ()),
        col("timestamp", "<u8", ()),
        col("received_ns", "<i8", ()),
        col("sequence", "<u8", ()),
        col("capture_ns", "<i8", ()),
    )


__all__ = [
    "DESCRIPTIONS",
    "FRAME_DTYPE",
    "JOINT_NAMES",
    "JOURNAL_MAGIC",
    "MAPPING_FINAL",
    "MAPPING_LIVE",
    "MCAP_MAGIC",
    "NPZ_MAGIC",
    "apply_fit",
    "batch_of",
    "contacts_in_range",
    "format_of_suffix",
    "journal_path",
    "kind_of",
    "records_of",
]


def apply_fit(timestamps: np.ndarray, live_ns: np.ndarray, fit: Dict[str, Any]) -> np.ndarray:
    """Capture times mapped again with a take's final clock fit: the line through the last
    frame's (timestamp, capture time) with the final rate, for every frame whose live estimate
    lies within the fit's tolerance of it. Frames farther off were mapped before a step of the
    capture clock, onto a line of their own, and keep their live estimates."""
    steps = timestamps.astype(np.int64) - int(fit["at_timestamp"])
    scaled = steps * float(fit["ns_per_ms"])
    # A timestamp too far from the fit's (a damaged file's) maps to no time int64 holds.
    near = np.abs(scaled) < 2.0**62
    mapped = int(fit["capture_ns"]) + np.rint(np.where(near, scaled, 0.0)).astype(np.int64)
    out: np.ndarray = np.where(
        near & (np.abs(mapped - live_ns) <= int(fit["tolerance_ns"])), mapped, live_ns
    )
    return out
