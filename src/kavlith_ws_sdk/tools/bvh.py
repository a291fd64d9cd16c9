"""BVH motion files from recordings, for animation software.

The hierarchy is the SMPL tree with the package's rest skeleton as offsets, in SMPL axes (y up,
facing +z) and centimetres, the unit most BVH readers assume. Every joint rotates in the
channel order Z X Y (the rotation is Rz * Rx * Ry, the order most mocap BVH files use); the root
also carries its position. Rotations are parent-relative: a recording made with global rotation
on is converted first, and whatever convention it was made in is undone.
"""

from __future__ import annotations

import io
from typing import BinaryIO, Dict, List, Sequence

import numpy as np

from .conventions import parent_relative, to_smpl_axes
from .recording import frame_time, write_atomically
from .skeleton import REST_OFFSETS, SMPL_JOINT_NAMES, SMPL_PARENTS, quat_to_matrix

#: Metres to the file's centimetres.
SCALE = 100.0


def euler_zxy_degrees(rot: np.ndarray) -> np.ndarray:
    """Angles (..., 3) as (z, x, y) in degrees with ``rot == Rz(z) @ Rx(x) @ Ry(y)``."""
    r = np.asarray(rot, dtype=np.float64)
    # R[2,1] = sin x; R[0,1] = -sin z cos x, R[1,1] = cos z cos x; R[2,0] = -cos x sin y,
    # R[2,2] = cos x cos y. atan2 with hypot keeps x precise near +-90 degrees, where asin
    # would lose half the digits.
    cx = np.hypot(r[..., 0, 1], r[..., 1, 1])
    x = np.arctan2(r[..., 2, 1], cx)
    z = np.arctan2(-r[..., 0, 1], r[..., 1, 1])
    y = np.arctan2(-r[..., 2, 0], r[..., 2, 2])
    # At x = +-90 degrees only z - y (or z + y) is defined: put it all in z, y = 0.
    locked = cx < 1e-9
    if np.any(locked):
        y = np.where(locked, 0.0, y)
        z = np.where(locked, np.arctan2(r[..., 1, 0], r[..., 0, 0]), z)
    angles: np.ndarray = np.degrees(np.stack([z, x, y], axis=-1))
    return angles


def _children(j: int) -> List[int]:
    return [c for c, p in enumerate(SMPL_PARENTS) if p == j]


def _hierarchy(out: io.StringIO, j: int, depth: int) -> None:
    pad = "  " * depth
    kind = "ROOT" if j == 0 else "JOINT"
    off = REST_OFFSETS[j] * SCALE
    out.write(f"{pad}{kind} {SMPL_JOINT_NAMES[j]}\n{pad}{{\n")
    out.write(f"{pad}  OFFSET {off[0]:.6f} {off[1]:.6f} {off[2]:.6f}\n")
    if j == 0:
        out.write(
            f"{pad}  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
        )
    else:
        out.write(f"{pad}  CHANNELS 3 Zrotation Xrotation Yrotation\n")
    kids = _children(j)
    for c in kids:
        _hierarchy(out, c, depth + 1)
    if not kids:
        # A leaf's end site continues its bone by half its length, so viewers draw a tip.
        tip = off * 0.5
        out.write(f"{pad}  End Site\n{pad}  {{\n")
        out.write(f"{pad}    OFFSET {tip[0]:.6f} {tip[1]:.6f} {tip[2]:.6f}\n{pad}  }}\n")
    out.write(f"{pad}}}\n")


def _joint_order() -> Sequence[int]:
    """Joints in the order their channels appear: depth first, as the hierarchy is written."""
    order: List[int] = []

    def visit(j: int) -> None:
        order.append(j)
        for c in _children(j):
            visit(c)

    visit(0)
    return order


def to_bvh(rec: Dict[str, np.ndarray]) -> str:
    """The BVH text of a checked recording (see ``recording.read_recording``)."""
    trans, quats = to_smpl_axes(rec["trans"], rec["quat"], int(rec["coordinate_type"]))
    if bool(rec["global_rotation"]):
        quats = parent_relative(quats)
    angles = euler_zxy_degrees(quat_to_matrix(quats))  # (N, 24, 3)
    order = list(_joint_order())
    n = len(trans)
    values = np.concatenate([trans * SCALE, angles[:, order, :].reshape(n, -1)], axis=1)

    out = io.StringIO()
    out.write("HIERARCHY\n")
    _hierarchy(out, 0, 0)
    out.write(f"MOTION\nFrames: {n}\nFrame Time: {frame_time(rec):.6f}\n")
    for row in values:
        out.write(" ".join(f"{v:.6f}" for v in row))
        out.write("\n")
    return out.getvalue()


def write_bvh(rec: Dict[str, np.ndarray], path: str) -> None:
    """Writes the recording as BVH at ``path``, atomically."""
    text = to_bvh(rec).encode("ascii")

    def write(f: BinaryIO) -> None:
        f.write(text)

    write_atomically(path, write)


__all__ = ["euler_zxy_degrees", "to_bvh", "write_bvh"]
