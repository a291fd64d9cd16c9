"""The baseline: what a Python user writes without the library. An asyncio client on the
`websockets` library in a thread of its own that parses with the `protobuf` runtime and
converts with numpy/scipy into the same lists as the raw module."""

from __future__ import annotations

import asyncio
import json
import threading
import time
from typing import Any, Callable, List, Optional, Tuple

import numpy as np
import websockets
from scipy.spatial.transform import Rotation

from kavlith_ws_sdk.sim.schema import ToUnity

SMPL_PARENTS = [-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21]


def _chain_levels() -> List[Tuple[np.ndarray, np.ndarray]]:
    """Joints grouped by depth in the SMPL tree, so one vectorised product per level chains
    every joint onto its already accumulated parent."""
    depth = [0] * 24
    for j in range(1, 24):
        depth[j] = depth[SMPL_PARENTS[j]] + 1
    levels = []
    for d in range(1, max(depth) + 1):
        idx = np.array([j for j in range(24) if depth[j] == d])
        levels.append((idx, np.array([SMPL_PARENTS[j] for j in idx])))
    return levels


_LEVELS = _chain_levels()


def _quat_mul(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Hamilton product of x, y, z, w quaternions, row by row."""
    ax, ay, az, aw = a[:, 0], a[:, 1], a[:, 2], a[:, 3]
    bx, by, bz, bw = b[:, 0], b[:, 1], b[:, 2], b[:, 3]
    return np.stack(
        [
            aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz,
        ],
        axis=1,
    )


def baseline_convert(data: bytes, global_rotation: bool = False) -> Optional[tuple]:
    """One envelope to (trans, quats, contact_index, timestamp) as lists, convention 0."""
    env = ToUnity.FromString(data)
    if env.WhichOneof("payload") != "hardware_capture_info":
        return None
    cap = env.hardware_capture_info
    if not cap.HasField("pose"):
        return None
    pose = cap.pose
    if len(pose.trans_xyz) < 3 or len(pose.smpl_pose_24) < 72:
        return None
    contact = -1
    for i, flag in enumerate(cap.contact_info.left_foot_contact):
        if flag:
            contact = i
    for i, flag in enumerate(cap.contact_info.right_foot_contact):
        if flag:
            contact = i + 6
    rotvec = np.asarray(pose.smpl_pose_24[:72], dtype=np.float32).reshape(24, 3)
    quats = Rotation.from_rotvec(rotvec).as_quat()
    if global_rotation:
        for idx, parents in _LEVELS:
            g = _quat_mul(quats[parents], quats[idx])
            g[g[:, 3] < 0] *= -1.0
            quats[idx] = g
    t = pose.trans_xyz
    trans = np.array([-t[0], -t[1], t[2]], dtype=np.float32).tolist()
    return trans, quats.astype(np.float32).tolist(), contact, env.timestamp


class BaselineClient:
    """An asyncio `websockets` client on its own thread: hello, then every message through
    baseline_convert to on_frame(user, trans, quats, contact, timestamp), with the raw module's
    signature (user is None); latest() gives the last frame when keep_latest is set."""

    def __init__(
        self,
        port: int,
        count: int,
        on_frame: Optional[Callable[..., Any]] = None,
        keep_latest: bool = False,
    ) -> None:
        self.port = port
        self.count = count
        self.on_frame = on_frame
        self.keep_latest = keep_latest
        self.lock = threading.Lock()
        self._latest: Optional[tuple] = None
        self.connected = threading.Event()
        self.finished = threading.Event()
        self.end_ns = 0
        self.received = 0
        self.error: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self) -> "BaselineClient":
        self.thread.start()
        if not self.connected.wait(10):
            raise RuntimeError(f"baseline client did not connect: {self.error!r}")
        return self

    def latest(self) -> Optional[tuple]:
        with self.lock:
            return self._latest

    def close(self) -> None:
        """Waits (bounded) for the client's thread to take its frames and disconnect."""
        self.finished.wait(30)

    def _run(self) -> None:
        try:
            asyncio.run(self._main())
        except BaseException as exc:  # reported by the caller
            self.error = exc
        finally:
            self.connected.set()
            self.finished.set()

    async def _main(self) -> None:
        url = f"ws://127.0.0.1:{self.port}"
        async with websockets.connect(url, compression=None, max_size=None) as ws:
            await ws.send(json.dumps({"name": "bench-baseline", "uid": 0}))
            self.connected.set()
            on_frame, keep, lock = self.on_frame, self.keep_latest, self.lock
            for _ in range(self.count):
                frame = baseline_convert(await ws.recv())
                if frame is None:
                    continue
                if keep:
                    with lock:
                        self._latest = frame
                if on_frame is not None:
                    on_frame(None, *frame)
                self.received += 1
            self.end_ns = time.monotonic_ns()
