"""A ``foxglove.FrameTransforms`` message composed into world poses with scipy's rotations, so
the tests check the package's frame tree without its own kinematics."""

from __future__ import annotations

from typing import Any, Dict, Tuple

import numpy as np
from scipy.spatial.transform import Rotation

from kavlith_ws_sdk.tools.skeleton import SMPL_JOINT_NAMES


def compose(transforms: Dict[str, Any]) -> Tuple[Dict[str, np.ndarray], Dict[str, Rotation]]:
    """World position and rotation of every frame of a FrameTransforms message, from 'world'
    down the tree."""
    position = {"world": np.zeros(3)}
    rotation = {"world": Rotation.identity()}
    pending = list(transforms["transforms"])
    while pending:  # bounded: each pass places at least one frame or the assertion fails
        placed = [t for t in pending if t["parent_frame_id"] in position]
        assert placed, f"frames without a parent in the tree: {pending}"
        for t in placed:
            parent, child = t["parent_frame_id"], t["child_frame_id"]
            offset = np.array([t["translation"][c] for c in "xyz"])
            local = Rotation.from_quat([t["rotation"][c] for c in "xyzw"])
            position[child] = position[parent] + rotation[parent].apply(offset)
            rotation[child] = rotation[parent] * local
            pending.remove(t)
    return position, rotation


def world_joints(transforms: Dict[str, Any]) -> np.ndarray:
    """The 24 SMPL joints' world positions (24, 3)."""
    position, _ = compose(transforms)
    return np.array([position[name] for name in SMPL_JOINT_NAMES])


def rotation_error(transforms: Dict[str, Any], world_quats: np.ndarray) -> float:
    """The largest angle (radians) between a joint's composed world rotation and the expected
    one (24, 4; x y z w)."""
    _, rotation = compose(transforms)
    return max(
        (rotation[name].inv() * Rotation.from_quat(world_quats[j])).magnitude()
        for j, name in enumerate(SMPL_JOINT_NAMES)
    )
