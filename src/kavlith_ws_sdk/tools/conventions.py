"""The library's coordinate conventions as arrays, and the way back to SMPL axes.

Each convention maps the translation by a signed permutation ``t' = T t`` and the quaternion's
vector part by another, ``v' = Q v`` (w unchanged). ``Q`` is always a proper rotation, so the
quaternion map respects products: a recording made with global rotation on can be taken back
to SMPL axes first and turned into parent-relative rotations afterwards, in either order.
``T`` is not always the same rotation as ``Q`` (in conventions 0, 1, 2 and 5 the translation
and the rotations live in differently turned frames), which is why files meant for other tools
are written in SMPL axes (y up, facing +z) after undoing both maps. Convention 6 is SMPL's own
axes (both maps the identity): what a live client asks the core for when its output needs them.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np

from kavlith_ws_sdk import Convention
from kavlith_ws_sdk.recording import layout
from kavlith_ws_sdk.sim.motion import quat_mul

from .skeleton import CONVENTION_3_AXES, SMPL_PARENTS, forward_kinematics


def _rows(*rows: Tuple[int, int, int]) -> np.ndarray:
    return np.array(rows, dtype=np.float64)


#: Translation map ``T`` of each convention: the converted translation is ``T @ t``.
TRANSLATION_MAPS = (
    _rows((-1, 0, 0), (0, -1, 0), (0, 0, 1)),
    _rows((1, 0, 0), (0, -1, 0), (0, 0, 1)),
    _rows((-1, 0, 0), (0, 0, -1), (0, -1, 0)),
    _rows((-1, 0, 0), (0, 0, 1), (0, 1, 0)),
    _rows((-1, 0, 0), (0, 1, 0), (0, 0, -1)),
    _rows((-1, 0, 0), (0, 0, 1), (0, -1, 0)),
    _rows((1, 0, 0), (0, 1, 0), (0, 0, 1)),
)

#: Quaternion map ``Q`` of each convention: the converted vector part (x, y, z) is ``Q @ v``.
QUATERNION_MAPS = (
    _rows((1, 0, 0), (0, 1, 0), (0, 0, 1)),
    _rows((1, 0, 0), (0, -1, 0), (0, 0, -1)),
    _rows((1, 0, 0), (0, 0, -1), (0, 1, 0)),
    _rows((-1, 0, 0), (0, 0, 1), (0, 1, 0)),
    _rows((-1, 0, 0), (0, 1, 0), (0, 0, -1)),
    _rows((-1, 0, 0), (0, 0, -1), (0, -1, 0)),
    _rows((1, 0, 0), (0, 1, 0), (0, 0, 1)),
)

#: The convention whose frames are already in SMPL axes.
SMPL_AXES = int(Convention.LEFT_UP_FORWARD)

#: A short description of each convention for file headers and stream metadata.
DESCRIPTIONS = layout.DESCRIPTIONS


def to_smpl_axes(
    trans: np.ndarray, quats: np.ndarray, coordinate_type: int
) -> Tuple[np.ndarray, np.ndarray]:
    """Undoes a convention: translations (..., 3) and quaternions (..., 4, x y z w) in SMPL
    axes, float64. The maps are signed permutations, so this is exact."""
    if coordinate_type == SMPL_AXES:
        return np.array(trans, dtype=np.float64), np.array(quats, dtype=np.float64)
    t_map = TRANSLATION_MAPS[coordinate_type]
    q_map = QUATERNION_MAPS[coordinate_type]
    t = np.asarray(trans, dtype=np.float64) @ t_map  # row vectors: t @ T == T.T @ t
    q = np.array(quats, dtype=np.float64)
    q[..., :3] = q[..., :3] @ q_map
    return t, q


def quat_conj(q: np.ndarray) -> np.ndarray:
    out = np.array(q, dtype=np.float64)
    out[..., :3] *= -1.0
    return out


def parent_relative(world: np.ndarray) -> np.ndarray:
    """Parent-relative quaternions (..., 24, 4) from world (accumulated) ones: each joint's
    rotation is its parent's inverse times its own. The root is its own world rotation."""
    world = np.asarray(world, dtype=np.float64)
    norm = world / np.linalg.norm(world, axis=-1, keepdims=True)
    local: np.ndarray = norm.copy()
    parents = np.array(SMPL_PARENTS[1:])
    local[..., 1:, :] = quat_mul(quat_conj(norm[..., parents, :]), norm[..., 1:, :])
    return local


def joint_positions(
    trans: np.ndarray, quats: np.ndarray, coordinate_type: int, global_rotation: bool
) -> np.ndarray:
    """Joint positions (24, 3) of one frame in the view's axes (z up), metres."""
    t, q = to_smpl_axes(trans, quats, coordinate_type)
    pos = forward_kinematics(t, q, global_rotation, axes=np.eye(3))
    shown: np.ndarray = pos @ CONVENTION_3_AXES.T
    return shown


__all__ = [
    "DESCRIPTIONS",
    "QUATERNION_MAPS",
    "TRANSLATION_MAPS",
    "joint_positions",
    "parent_relative",
    "quat_mul",
    "to_smpl_axes",
]
