"""A fixed SMPL-shaped rest skeleton and forward kinematics over the library's quaternions,
for drawing received frames.

The rest skeleton is an average adult in the SMPL T pose, in SMPL axes (y up, facing +z, x to
the body's left). It is a plausible stand-in, not a fitted body: good for stick figures.
"""

from __future__ import annotations

import numpy as np

from kavlith_ws_sdk.recording import layout

#: Parent of each SMPL joint (-1: the root). Every parent precedes its children.
SMPL_PARENTS = (-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21)

SMPL_JOINT_NAMES = layout.JOINT_NAMES

#: Offset of each joint from its parent in the rest pose, metres, SMPL axes. The root's entry
#: is zero: the root joint sits at the frame's translation.
REST_OFFSETS = np.array(
    [
        [0.000, 0.000, 0.000],  # pelvis
        [0.070, -0.091, -0.004],  # left hip
        [-0.068, -0.091, -0.004],  # right hip
        [-0.003, 0.109, -0.027],  # spine1
        [0.034, -0.375, -0.005],  # left knee
        [-0.038, -0.383, -0.009],  # right knee
        [0.006, 0.135, 0.001],  # spine2
        [-0.014, -0.398, -0.044],  # left ankle
        [0.016, -0.398, -0.042],  # right ankle
        [0.002, 0.053, 0.025],  # spine3
        [0.026, -0.056, 0.119],  # left foot
        [-0.025, -0.048, 0.123],  # right foot
        [-0.003, 0.214, -0.043],  # neck
        [0.079, 0.122, -0.034],  # left collar
        [-0.082, 0.119, -0.039],  # right collar
        [0.005, 0.065, 0.051],  # head
        [0.091, 0.031, -0.009],  # left shoulder
        [-0.096, 0.033, -0.009],  # right shoulder
        [0.260, -0.013, -0.028],  # left elbow
        [-0.254, -0.013, -0.021],  # right elbow
        [0.249, 0.009, -0.001],  # left wrist
        [-0.255, 0.008, -0.006],  # right wrist
        [0.084, -0.008, -0.015],  # left hand
        [-0.085, -0.006, -0.010],  # right hand
    ]
)

#: Axes of the library's coordinate convention 3 in SMPL axes: x negated, y and z exchanged.
#: It applies the same proper rotation to translations and quaternions, so a skeleton drawn in
#: it stays rigid; its third axis is up, as matplotlib's 3D axes expect.
CONVENTION_3_AXES = np.array([[-1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, 0.0]])


def quat_to_matrix(q: np.ndarray) -> np.ndarray:
    """Rotation matrices of quaternions (..., 4) given as x, y, z, w (normalised first)."""
    q = np.asarray(q, dtype=np.float64)
    q = q / np.linalg.norm(q, axis=-1, keepdims=True)
    x, y, z, w = q[..., 0], q[..., 1], q[..., 2], q[..., 3]
    m = np.empty(q.shape[:-1] + (3, 3))
    m[..., 0, 0] = 1 - 2 * (y * y + z * z)
    m[..., 0, 1] = 2 * (x * y - z * w)
    m[..., 0, 2] = 2 * (x * z + y * w)
    m[..., 1, 0] = 2 * (x * y + z * w)
    m[..., 1, 1] = 1 - 2 * (x * x + z * z)
    m[..., 1, 2] = 2 * (y * z - x * w)
    m[..., 2, 0] = 2 * (x * z - y * w)
    m[..., 2, 1] = 2 * (y * z + x * w)
    m[..., 2, 2] = 1 - 2 * (x * x + y * y)
    return m


def forward_kinematics(
    root: np.ndarray,
    quats: np.ndarray,
    global_rotation: bool,
    axes: np.ndarray = CONVENTION_3_AXES,
    offsets: np.ndarray = REST_OFFSETS,
) -> np.ndarray:
    """Joint positions (24, 3) of one frame, or (N, 24, 3) of N frames.

    ``root`` (3,) or (N, 3) and ``quats`` (24, 4) or (N, 24, 4) are as the library hands them
    out in a convention whose axes are ``axes`` (rows: the convention's axes in SMPL axes; a
    proper rotation). With ``global_rotation`` each quaternion is the joint's rotation in the
    world; otherwise relative to its parent and accumulated here. A batch costs about as much
    as one frame: the loop runs over the joints, not the frames.
    """
    q = np.asarray(quats, dtype=np.float64)
    q = q.reshape(q.shape[:-2] + (24, 4)) if q.ndim > 1 else q.reshape(24, 4)
    rot = quat_to_matrix(q)
    off = np.asarray(offsets) @ np.asarray(axes).T
    world = np.empty(rot.shape)
    pos = np.empty(q.shape[:-1] + (3,))
    pos[..., 0, :] = root
    world[..., 0, :, :] = rot[..., 0, :, :]
    for j in range(1, 24):
        p = SMPL_PARENTS[j]
        world[..., j, :, :] = (
            rot[..., j, :, :] if global_rotation else world[..., p, :, :] @ rot[..., j, :, :]
        )
        pos[..., j, :] = pos[..., p, :] + world[..., p, :, :] @ off[j]
    return pos
