"""The VMC protocol sender, received by a python-osc server on the loopback host: one bundle
per frame with every mapped Unity bone, rotations and the hips position that give the frames
back after the documented mirror of x, a receiver that is not there counted instead of
reported line by line, and the optional send rate."""

from __future__ import annotations

import socket
import threading
from typing import Any, Iterator, List, Tuple

import numpy as np
import pytest
from pythonosc.dispatcher import Dispatcher
from pythonosc.osc_packet import OscPacket
from pythonosc.osc_server import BlockingOSCUDPServer
from scipy.spatial.transform import Rotation

from kavlith_ws_sdk.tools import vmc
from kavlith_ws_sdk.tools.skeleton import REST_OFFSETS, SMPL_JOINT_NAMES, SMPL_PARENTS

from test_cli import start_sim, write_replay

#: The bones a receiver gets, by SMPL joint: every joint but the two hand points.
MAPPED = {
    "pelvis": "Hips", "left_hip": "LeftUpperLeg", "right_hip": "RightUpperLeg",
    "spine1": "Spine", "left_knee": "LeftLowerLeg", "right_knee": "RightLowerLeg",
    "spine2": "Chest", "left_ankle": "LeftFoot", "right_ankle": "RightFoot",
    "spine3": "UpperChest", "left_foot": "LeftToes", "right_foot": "RightToes", "neck": "Neck",
    "left_collar": "LeftShoulder", "right_collar": "RightShoulder", "head": "Head",
    "left_shoulder": "LeftUpperArm", "right_shoulder": "RightUpperArm",
    "left_elbow": "LeftLowerArm", "right_elbow": "RightLowerArm", "left_wrist": "LeftHand",
    "right_wrist": "RightHand",
}  # fmt: skip


class Receiver(Dispatcher):
    """A python-osc UDP server on 127.0.0.1 that keeps each datagram's messages together."""

    def __init__(self) -> None:
        super().__init__()
        self.packets: List[List[Tuple[str, List[Any]]]] = []
        self.bundled: List[bool] = []
        self._cond = threading.Condition()
        self.server = BlockingOSCUDPServer(("127.0.0.1", 0), self)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,))
        self._thread.start()

    def call_handlers_for_packet(self, data: bytes, client_address: Any) -> Any:
        packet = OscPacket(data)
        with self._cond:
            self.bundled.append(data.startswith(b"#bundle\0"))
            self.packets.append(
                [(m.message.address, list(m.message.params)) for m in packet.messages]
            )
            self._cond.notify_all()
        return super().call_handlers_for_packet(data, client_address)

    def wait(self, count: int, timeout: float) -> List[List[Tuple[str, List[Any]]]]:
        with self._cond:
            self._cond.wait_for(lambda: len(self.packets) >= count, timeout)
            return list(self.packets)

    def stop(self) -> None:
        self.server.shutdown()
        self._thread.join(10)
        self.server.server_close()


@pytest.fixture
def receiver() -> Iterator[Receiver]:
    r = Receiver()
    yield r
    r.stop()


def bones(packet: List[Tuple[str, List[Any]]]) -> "dict[str, np.ndarray]":
    return {p[0]: np.array(p[1:], np.float32) for a, p in packet if a == "/VMC/Ext/Bone/Pos"}


def test_each_frame_is_one_bundle_whose_bones_give_the_frame_back(
    run: Any, tmp_path: Any, receiver: Receiver
) -> None:
    n = 60  # 1.5 s: the replay outlasts the client's 800 ms open wait
    poses, trans = write_replay(tmp_path / "take.npz", n=n, rate=40.0, width=72)
    sim, port = start_sim(run, "--replay", str(tmp_path / "take.npz"))
    sender = run("vmc", "--port", str(port), "--osc-port", str(receiver.port), "--seconds", "60")
    packets = receiver.wait(n, timeout=30)
    assert sim.finish(30) == 0
    if sender.stop_with_ctrl_c():
        assert f"sent {n} bundles, 0 failed" in sender.stdout

    assert len(packets) == n and all(receiver.bundled)
    # SMPL quaternions of the poses, by scipy; the mirror of x takes them to Unity axes.
    smpl_q = Rotation.from_rotvec(poses.reshape(-1, 3)).as_quat().reshape(n, 24, 4)
    times = []
    for k, packet in enumerate(packets):
        addresses = [a for a, _ in packet]
        assert addresses == (
            ["/VMC/Ext/Root/Pos"] + ["/VMC/Ext/Bone/Pos"] * 22 + ["/VMC/Ext/OK", "/VMC/Ext/T"]
        )
        assert packet[0][1] == ["root", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0]
        assert packet[-2][1] == [1]
        times.append(packet[-1][1][0])
        got = bones(packet)
        assert set(got) == set(MAPPED.values())
        for j, name in enumerate(SMPL_JOINT_NAMES):
            if name not in MAPPED:
                continue
            unity = got[MAPPED[name]]
            # Back from Unity axes: position (-x, y, z), quaternion (x, -y, -z, w).
            position = unity[:3] * np.array([-1, 1, 1])
            q = unity[3:] * np.array([1, -1, -1, 1])
            want_q = smpl_q[k, j] * np.sign(smpl_q[k, j, 3] or 1.0)  # the library's w >= 0
            np.testing.assert_allclose(q, want_q, rtol=0, atol=1e-6, err_msg=f"{k} {name}")
            # The hips carry the frame's translation; every other bone its rest offset.
            want_p = trans[k] if j == 0 else REST_OFFSETS[j]
            np.testing.assert_allclose(position, want_p, rtol=0, atol=1e-6)
            if j:
                assert MAPPED.get(SMPL_JOINT_NAMES[SMPL_PARENTS[j]]) is not None
    assert times == sorted(times) and times[-1] > times[0]


@pytest.mark.parametrize(
    "coordinate_type, global_rotation", [(0, True), (3, False), (5, True), (6, False), (6, True)]
)
def test_every_convention_maps_to_the_same_unity_pose(
    record_take: Any, random_poses: Any, coordinate_type: int, global_rotation: bool
) -> None:
    poses, trans = random_poses(6, seed=11)
    rec = record_take(poses, trans, coordinate_type, global_rotation)
    smpl_q = Rotation.from_rotvec(poses.reshape(-1, 3).astype(np.float64))
    smpl_q = smpl_q.as_quat().reshape(6, 24, 4)
    for k in range(6):
        position, rotations = vmc.unity_pose(
            rec["trans"][k], rec["quat"][k], coordinate_type, global_rotation
        )
        np.testing.assert_allclose(position * [-1, 1, 1], trans[k], rtol=0, atol=1e-6)
        back = Rotation.from_quat(rotations * [1, -1, -1, 1])
        # Made parent-relative from world rotations: compare as rotations (sign-free).
        error = (back.inv() * Rotation.from_quat(smpl_q[k])).magnitude()
        assert error.max() < 2e-6, error


def test_a_receiver_that_is_not_listening_is_counted_in_the_status_line(run: Any) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        nobody = s.getsockname()[1]  # free again once closed: nothing listens there
    sim, port = start_sim(run, "--rate", "100")
    sender = run("vmc", "--port", str(port), "--osc-port", str(nobody), "--seconds", "2")
    assert sender.finish(30) == 0
    assert sender.stderr == ""
    lines = sender.stdout.splitlines()
    # Once a second, not once per failure (about 200 frames).
    assert len(lines) <= 7, lines
    failed = int(sender.wait_line(r"sent \d+ bundles, (\d+) failed").group(1))
    assert failed > 30
    assert "Connection refused" in sender.stdout
    sim.stop_with_ctrl_c()


def test_the_send_rate_can_be_limited(run: Any, receiver: Receiver) -> None:
    sim, port = start_sim(run, "--rate", "100")
    sender = run(
        "vmc",
        "--port",
        str(port),
        "--osc-port",
        str(receiver.port),
        "--rate",
        "10",
        "--seconds",
        "2",
    )
    assert sender.finish(30) == 0
    sim.stop_with_ctrl_c()
    packets = receiver.wait(1, timeout=5)
    # 2 s at 10 a second of a 100 Hz stream; each one a whole frame.
    assert 12 <= len(packets) <= 25, len(packets)
    assert all(len(bones(p)) == 22 for p in packets)
    times = np.array([p[-1][1][0] for p in packets])
    assert np.diff(times).min() > 0.05
