"""A take in the layout of the SMPL ecosystem's motion files (AMASS): ``poses`` (N x 72
axis-angle values, parent-relative, in SMPL's own axes, joint after joint), ``trans`` (N x 3,
metres, SMPL axes), ``mocap_framerate``, and a neutral body (``gender``, ``betas`` of zeros),
which the body-model tools read and ``kavlith sim --replay`` serves."""

from __future__ import annotations

from typing import Dict

import numpy as np

from .conventions import parent_relative, to_smpl_axes
from .recording import frame_time, write_atomically

#: Shape coefficients written (a neutral body: the take carries no body shape).
BETAS = 10


def rotvecs_of(quats: np.ndarray) -> np.ndarray:
    """Rotation vectors (..., 3), angle in [0, pi], of quaternions (..., 4, x y z w)."""
    q = np.asarray(quats, dtype=np.float64)
    q = q / np.linalg.norm(q, axis=-1, keepdims=True)
    q = np.where(q[..., 3:] < 0, -q, q)  # the same rotation, with the angle at most pi
    sin_half = np.linalg.norm(q[..., :3], axis=-1, keepdims=True)
    angle = 2.0 * np.arctan2(sin_half, q[..., 3:])
    scale = np.divide(angle, sin_half, out=np.full_like(angle, 2.0), where=sin_half > 0)
    rotvecs: np.ndarray = q[..., :3] * scale
    return rotvecs


def amass_arrays(rec: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
    """The AMASS-layout arrays of a checked recording (``recording.read_recording``)."""
    ctype, glob = int(rec["coordinate_type"]), bool(rec["global_rotation"])
    trans, quats = to_smpl_axes(rec["trans"], rec["quat"], ctype)
    if glob:
        quats = parent_relative(quats)
    n = len(trans)
    return {
        "poses": rotvecs_of(quats).reshape(n, 72),
        "trans": trans,
        "mocap_framerate": np.array(1.0 / frame_time(rec)),
        "gender": np.array("neutral"),
        "betas": np.zeros(BETAS),
    }


def write_amass(rec: Dict[str, np.ndarray], path: str) -> None:
    """Writes the AMASS-layout .npz of a recording at ``path``, atomically."""
    arrays = amass_arrays(rec)
    write_atomically(path, lambda f: np.savez(f, **arrays))  # type: ignore[arg-type]


__all__ = ["amass_arrays", "rotvecs_of", "write_amass"]
