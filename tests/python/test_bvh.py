"""BVH export: recordings made through the library in every convention, with and without global
rotation, read back by an independent BVH reader (bvhio) and compared joint by joint with the
package's forward kinematics of the poses the simulator sent."""

from __future__ import annotations

import subprocess
import sys
import warnings
from typing import Any, Callable, Dict

import numpy as np
import pytest

from kavlith_ws_sdk import Convention
from kavlith_ws_sdk.tools import bvh
from kavlith_ws_sdk.sim.motion import quat_from_rotvec
from kavlith_ws_sdk.tools.recording import save_atomically
from kavlith_ws_sdk.tools.skeleton import SMPL_JOINT_NAMES, forward_kinematics

if sys.version_info < (3, 9):  # bvhio needs 3.9
    pytest.skip("bvhio needs Python 3.9 or newer", allow_module_level=True)

with warnings.catch_warnings():
    # bvhio imports PyGLM by its old name, which PyGLM now announces it will retire.
    warnings.filterwarnings("ignore", "Importing PyGLM", PendingDeprecationWarning)
    # Its PyGLM has no wheel yet for the newest CPython.
    bvhio = pytest.importorskip("bvhio", reason="needs bvhio, the independent BVH reader")

FRAMES = 12


def world_positions(path: Any) -> np.ndarray:
    """Joint positions (frames, 24, 3) in metres as bvhio computes them from the file."""
    root = bvhio.readAsHierarchy(str(path))
    joints = {j.Name: j for j, _, _ in root.layout()}
    assert sorted(joints) == sorted(SMPL_JOINT_NAMES)
    out = []
    for k in range(root.getKeyframeRange()[1] + 1):
        root.loadPose(k)
        out.append([np.array(joints[name].PositionWorld) / bvh.SCALE for name in SMPL_JOINT_NAMES])
    return np.array(out)


def expected_positions(poses: np.ndarray, trans: np.ndarray) -> np.ndarray:
    """The package's forward kinematics of what was sent, in SMPL axes (y up)."""
    return np.array(
        [
            forward_kinematics(
                t,
                np.array([quat_from_rotvec(r) for r in p.reshape(24, 3)]),
                global_rotation=False,
                axes=np.eye(3),
            )
            for p, t in zip(poses, trans)
        ]
    )


@pytest.mark.parametrize("global_rotation", [False, True])
@pytest.mark.parametrize("coordinate_type", list(Convention))
def test_bvh_reproduces_the_sent_skeleton_in_every_convention(
    tmp_path: Any,
    record_take: Callable[..., Dict[str, np.ndarray]],
    random_poses: Any,
    coordinate_type: int,
    global_rotation: bool,
) -> None:
    poses, trans = random_poses(FRAMES, seed=coordinate_type)
    rec = record_take(poses, trans, coordinate_type, global_rotation)
    bvh.write_bvh(rec, str(tmp_path / "take.bvh"))

    got = world_positions(tmp_path / "take.bvh")
    assert got.shape == (FRAMES, 24, 3)
    np.testing.assert_allclose(got, expected_positions(poses, trans), rtol=0, atol=1e-5)
    frame_time = bvhio.readAsBvh(str(tmp_path / "take.bvh"), loadKeyFrames=False).FrameTime
    # The frame spacing of the capture timestamps (ms); the machine's load moves them, so
    # the check is against the recording, not against the simulator's nominal 100 Hz.
    ts = rec["timestamp"].astype(np.float64)
    assert frame_time == pytest.approx((ts[-1] - ts[0]) / (FRAMES - 1) / 1000, abs=1e-6)


@pytest.mark.parametrize(
    "matrix_angles",
    [(30.0, 90.0, 20.0), (-45.0, -90.0, 10.0), (170.0, 5.0, -179.0), (0.0, 0.0, 0.0)],
)
def test_euler_angles_rebuild_the_rotation_also_at_gimbal_lock(
    matrix_angles: "tuple[float, float, float]",
) -> None:
    def rot(axis: int, deg: float) -> np.ndarray:
        c, s = np.cos(np.radians(deg)), np.sin(np.radians(deg))
        i, j = [(1, 2), (2, 0), (0, 1)][axis]
        m = np.eye(3)
        m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
        return m

    z, x, y = matrix_angles
    want = rot(2, z) @ rot(0, x) @ rot(1, y)
    a = bvh.euler_zxy_degrees(want)
    np.testing.assert_allclose(rot(2, a[0]) @ rot(0, a[1]) @ rot(1, a[2]), want, atol=1e-12)


def test_export_command_writes_the_file_and_only_it(
    tmp_path: Any, record_take: Any, random_poses: Any
) -> None:
    poses, trans = random_poses(FRAMES)
    save_atomically(str(tmp_path / "take.npz"), record_take(poses, trans, 3, True))
    cmd = [sys.executable, "-m", "kavlith_ws_sdk", "export", "take.npz", "take.bvh"]
    done = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert f"wrote {FRAMES} frames" in done.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["take.bvh", "take.npz"]
    np.testing.assert_allclose(
        world_positions(tmp_path / "take.bvh"), expected_positions(poses, trans), atol=1e-5
    )
