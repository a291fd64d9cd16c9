"""Motion sources for the capture simulator: procedural SMPL motions and replay of recorded SMPL
sequences (``.npz`` files with ``poses``, ``trans`` and ``mocap_framerate``).

SMPL axes: y up, the body faces +z, x points to the body's left. Angles are radians; every pose
is 24 axis-angle vectors (72 floats), joint 0 (the pelvis) first.
"""

from __future__ import annotations

import math
import os
import zipfile
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

#: Names accepted by ``--motion``.
MOTIONS = ("walk", "circle", "idle")

#: Frame rate of the procedural motions unless another is asked for.
DEFAULT_RATE = 60.0

#: Contact flags per foot (heel, ball, toe and three spare points), as the capture application
#: sends them; the client turns the last true flag into the contact index (right foot from 6).
FLAGS_PER_FOOT = 6

# Joint indices of the SMPL skeleton used below.
PELVIS, L_HIP, R_HIP, SPINE1, L_KNEE, R_KNEE, SPINE2, L_ANKLE, R_ANKLE, SPINE3 = range(10)
NECK, L_COLLAR, R_COLLAR, HEAD, L_SHOULDER, R_SHOULDER, L_ELBOW, R_ELBOW = range(12, 20)

#: Height of the pelvis above the ground when the legs are straight (see skeleton.REST_OFFSETS).
PELVIS_HEIGHT = 0.93


class MotionFileError(ValueError):
    """A replay file that cannot be used; the message says why, for the user."""


@dataclass
class Frame:
    """One body frame as the capture application sends it."""

    trans: np.ndarray  # (3,) float32
    pose: np.ndarray  # (72,) float32
    left_foot: Optional[List[bool]] = None  # None, with right_foot None: no contact_info
    right_foot: Optional[List[bool]] = None


# -- rotation helpers (float64; the wire carries float32) -------------------------------------


def quat_from_rotvec(r: np.ndarray) -> np.ndarray:
    """Unit quaternion (x, y, z, w) of a rotation vector."""
    r = np.asarray(r, dtype=np.float64)
    angle = float(np.linalg.norm(r))
    if angle == 0.0:
        return np.array([0.0, 0.0, 0.0, 1.0])
    s = math.sin(angle / 2) / angle
    return np.array([r[0] * s, r[1] * s, r[2] * s, math.cos(angle / 2)])


def quat_mul(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Hamilton products a * b (b acts first) of quaternions (..., 4), x y z w."""
    ax, ay, az, aw = np.moveaxis(np.asarray(a, dtype=np.float64), -1, 0)
    bx, by, bz, bw = np.moveaxis(np.asarray(b, dtype=np.float64), -1, 0)
    return np.stack(
        [
            aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz,
        ],
        axis=-1,
    )


def rotvec_from_quat(q: np.ndarray) -> np.ndarray:
    """Rotation vector of a unit quaternion (x, y, z, w), angle in [0, pi]."""
    q = np.asarray(q, dtype=np.float64)
    if q[3] < 0:
        q = -q
    n = float(np.linalg.norm(q[:3]))
    if n == 0.0:
        return np.zeros(3)
    rotvec: np.ndarray = q[:3] / n * (2.0 * math.atan2(n, float(q[3])))
    return rotvec


def compose(*rotvecs: Tuple[float, float, float]) -> np.ndarray:
    """One rotation vector for the rotations applied right to left (the last acts first)."""
    q = np.array([0.0, 0.0, 0.0, 1.0])
    for r in rotvecs:
        q = quat_mul(q, quat_from_rotvec(np.asarray(r, dtype=np.float64)))
    return rotvec_from_quat(q)


# -- procedural motions -----------------------------------------------------------------------


class ProceduralMotion:
    """A procedural SMPL motion, a pure function of the frame number (no state, so that a
    schedule that catches up or restarts still yields the same poses for the same times).

    ``walk`` walks along +z at about 1.3 m/s, ``circle`` walks a circle of 3 m radius turning
    left, ``idle`` stands and breathes. In the walks the legs and arms swing in opposition,
    the pelvis bobs, sways and turns with the stride, and the foot-contact flags follow the gait
    (heel strike, flat foot, toe-off; both feet down in the double-support phases).
    """

    #: Stride cycles per second (one cycle = a left and a right step).
    CADENCE = 0.9
    #: Stride length (one full cycle), metres.
    STRIDE = 1.45
    CIRCLE_RADIUS = 3.0

    def __init__(self, name: str = "walk", rate: float = DEFAULT_RATE) -> None:
        if name not in MOTIONS:
            raise ValueError(f"unknown motion {name!r}; choose one of {', '.join(MOTIONS)}")
        self.name = name
        self.rate = float(rate)
        self.length: Optional[int] = None  # endless

    def frame(self, k: int) -> Frame:
        t = k / self.rate
        if self.name == "idle":
            return self._idle(t)
        return self._walk(t)

    def _idle(self, t: float) -> Frame:
        pose = np.zeros((24, 3))
        breath = math.sin(2 * math.pi * 0.25 * t)
        sway = math.sin(2 * math.pi * 0.1 * t)
        pose[PELVIS] = (0.0, 0.05 * sway, 0.02 * sway)
        pose[SPINE3] = (0.03 * breath, 0.0, 0.0)
        pose[NECK] = (0.05 * math.sin(2 * math.pi * 0.07 * t), 0.1 * sway, 0.0)
        # Arms hang down from the T pose, elbows slightly bent.
        pose[L_SHOULDER] = (0.0, 0.0, -1.25 - 0.03 * breath)
        pose[R_SHOULDER] = (0.0, 0.0, 1.25 + 0.03 * breath)
        pose[L_ELBOW] = (0.0, -0.25, 0.0)
        pose[R_ELBOW] = (0.0, 0.25, 0.0)
        trans = np.array([0.02 * sway, PELVIS_HEIGHT + 0.003 * breath, 0.0])
        both = [True, True] + [False] * (FLAGS_PER_FOOT - 2)
        return Frame(
            trans.astype(np.float32),
            pose.reshape(72).astype(np.float32),
            list(both),
            list(both),
        )

    def _walk(self, t: float) -> Frame:
        phase = 2 * math.pi * self.CADENCE * t
        s, c = math.sin(phase), math.cos(phase)
        distance = self.STRIDE * self.CADENCE * t
        pose = np.zeros((24, 3))

        # Legs: hip flexion forward is a negative rotation about x (SMPL x = body's left).
        # The left leg swings forward while cos(phase) > 0, the right leg in the other half.
        hip = 0.45
        pose[L_HIP] = (-hip * s, 0.0, 0.03)
        pose[R_HIP] = (hip * s, 0.0, -0.03)
        pose[L_KNEE] = (0.08 + 0.9 * max(0.0, c) ** 2, 0.0, 0.0)
        pose[R_KNEE] = (0.08 + 0.9 * max(0.0, -c) ** 2, 0.0, 0.0)
        pose[L_ANKLE] = (-0.2 * s, 0.0, 0.0)
        pose[R_ANKLE] = (0.2 * s, 0.0, 0.0)

        # Pelvis: turns with the stride; the spine turns back so the chest stays steadier.
        yaw = 0.12 * s
        pose[SPINE1] = (0.03, -0.5 * yaw, 0.0)
        pose[SPINE2] = (0.02, -0.3 * yaw, 0.0)
        pose[SPINE3] = (0.02, -0.2 * yaw, 0.0)
        pose[NECK] = (-0.05, 0.0, 0.0)

        # Arms hang down (rotation about z lowers them from the T pose) and swing against the
        # legs: the left arm goes forward with the right leg.
        arm = 0.35
        pose[L_SHOULDER] = compose((arm * s, 0.0, 0.0), (0.0, 0.0, -1.25))
        pose[R_SHOULDER] = compose((-arm * s, 0.0, 0.0), (0.0, 0.0, 1.25))
        pose[L_ELBOW] = (0.0, -0.3 - 0.2 * max(0.0, s), 0.0)
        pose[R_ELBOW] = (0.0, 0.3 + 0.2 * max(0.0, -s), 0.0)

        bob = 0.025 * math.cos(2 * phase)
        sway = 0.025 * s
        if self.name == "circle":
            heading = distance / self.CIRCLE_RADIUS
            x = self.CIRCLE_RADIUS * (1 - math.cos(heading)) + sway * math.cos(heading)
            z = self.CIRCLE_RADIUS * math.sin(heading) - sway * math.sin(heading)
        else:
            heading = 0.0
            x, z = sway, distance
        # The root's rotation: heading about y, then the stride's own turn and a slight lean.
        pose[PELVIS] = compose((0.0, heading, 0.0), (0.0, yaw, 0.0), (0.05, 0.0, 0.0))
        trans = np.array([x, PELVIS_HEIGHT - 0.02 + bob, z])

        return Frame(
            trans.astype(np.float32),
            pose.reshape(72).astype(np.float32),
            _foot_flags(-c),
            _foot_flags(c),
        )


def _foot_flags(swing: float) -> List[bool]:
    """Contact flags of one foot from its swing signal (> 0 while the foot is in the air)."""
    flags = [False] * FLAGS_PER_FOOT
    if swing < 0.15:  # on the ground, with a short double support around the crossings
        if swing > -0.4:
            flags[0] = True  # heel: just landed
        if swing < -0.2:
            flags[1] = True  # ball: flat foot and push-off
        if swing < -0.85:
            flags[2] = True  # toe: about to lift
    return flags


# -- replay ------------------------------------------------------------------------------------


class ReplayMotion:
    """A recorded SMPL sequence: ``poses`` (N x 72 or more axis-angle values; the first 72 are
    the 24 body joints), ``trans`` (N x 3) and ``mocap_framerate``. Frames carry no contact
    flags (contact index -1) since the layout has none."""

    def __init__(self, poses: np.ndarray, trans: np.ndarray, rate: float, loop: bool) -> None:
        self.poses = poses
        self.trans = trans
        self.rate = rate
        self.loop = loop
        self.length: Optional[int] = None if loop else len(poses)

    def frame(self, k: int) -> Frame:
        i = k % len(self.poses)
        return Frame(self.trans[i], self.poses[i])


def load_replay(path: str, loop: bool = False, rate: Optional[float] = None) -> ReplayMotion:
    """Loads a replay file; raises MotionFileError with a message for the user."""
    arrays = _read_npz(path)
    if "poses" not in arrays:
        raise MotionFileError(
            f"{path}: no 'poses' array (found: {', '.join(sorted(arrays)) or 'nothing'}); "
            "a replay file needs poses (N x 72 or more), trans (N x 3) and mocap_framerate"
        )
    poses = arrays["poses"]
    if poses.ndim == 3 and poses.shape[1:] == (24, 3):
        poses = poses.reshape(len(poses), 72)
    if poses.ndim != 2 or poses.shape[1] < 72 or poses.shape[0] == 0:
        raise MotionFileError(
            f"{path}: 'poses' has shape {poses.shape}; expected N x 72 or more with N >= 1"
        )
    n = poses.shape[0]
    if "trans" not in arrays:
        raise MotionFileError(f"{path}: no 'trans' array (N x 3 root translations)")
    trans = arrays["trans"]
    if trans.shape != (n, 3):
        raise MotionFileError(f"{path}: 'trans' has shape {trans.shape}; expected ({n}, 3)")
    if rate is None:
        if "mocap_framerate" not in arrays:
            raise MotionFileError(f"{path}: no 'mocap_framerate'; give the rate with --rate")
        try:
            rate = float(np.asarray(arrays["mocap_framerate"]).reshape(-1)[0])
        except (TypeError, ValueError, IndexError):
            raise MotionFileError(f"{path}: 'mocap_framerate' is not a number") from None
    if not (math.isfinite(rate) and rate > 0):
        raise MotionFileError(f"{path}: frame rate {rate} is not a positive number")
    try:
        poses32 = np.ascontiguousarray(poses[:, :72], dtype=np.float32)
        trans32 = np.ascontiguousarray(trans, dtype=np.float32)
    except (TypeError, ValueError):
        raise MotionFileError(f"{path}: 'poses' and 'trans' must hold numbers") from None
    return ReplayMotion(poses32, trans32, rate, loop)


def _read_npz(path: str) -> Dict[str, np.ndarray]:
    if not os.path.exists(path):
        raise MotionFileError(f"{path}: no such file")
    if os.path.isdir(path):
        raise MotionFileError(f"{path}: is a directory, not an .npz file")
    try:
        if not zipfile.is_zipfile(path):
            raise MotionFileError(f"{path}: not an .npz file (not a zip archive of arrays)")
        with np.load(path, allow_pickle=False) as data:
            if not hasattr(data, "files"):
                raise MotionFileError(f"{path}: holds a single array, not an .npz archive")
            return {name: data[name] for name in data.files}
    except MotionFileError:
        raise
    except PermissionError:
        raise MotionFileError(f"{path}: permission denied") from None
    except (OSError, ValueError, EOFError, zipfile.BadZipFile) as exc:
        raise MotionFileError(f"{path}: not a readable .npz file ({exc})") from None
