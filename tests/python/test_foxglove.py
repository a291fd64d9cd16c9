"""The live Foxglove server, received by a plain ``websockets`` client speaking the Foxglove
WebSocket protocol (subprotocol ``foxglove.sdk.v1``) on the loopback host: the advertisement,
the subscription, and skeleton messages whose frame tree, composed here with scipy, puts every
joint where the package's forward kinematics does."""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

import numpy as np
import pytest

if sys.version_info < (3, 10):  # foxglove-sdk, the foxglove extra, needs 3.10
    pytest.skip("foxglove-sdk needs Python 3.10 or newer", allow_module_level=True)
if sys.platform == "win32":
    pytest.skip("reads the server's sockets from /proc", allow_module_level=True)

from websockets.sync.client import ClientConnection, connect  # noqa: E402

from kavlith_ws_sdk.tools import foxglove_messages as fm  # noqa: E402
from kavlith_ws_sdk.tools.conventions import to_smpl_axes  # noqa: E402
from kavlith_ws_sdk.tools.foxglove_live import STATS_SCHEMA  # noqa: E402
from kavlith_ws_sdk.tools.skeleton import CONVENTION_3_AXES, SMPL_JOINT_NAMES  # noqa: E402
from kavlith_ws_sdk.tools.conventions import joint_positions  # noqa: E402
from frametree import rotation_error, world_joints  # noqa: E402
from netcheck import listening_addresses, remote_addresses  # noqa: E402

TOPICS = {
    "/kavlith/transforms": "foxglove.FrameTransforms",
    "/kavlith/skeleton": "foxglove.SceneUpdate",
    "/kavlith/stats": "kavlith.Stats",
}
MESSAGE_DATA = 1  # the protocol's binary opcode of a message


class FoxgloveClient:
    """The client side of the protocol, as far as the tests need it."""

    def __init__(self, url: str) -> None:
        self.ws: ClientConnection = connect(
            url, subprotocols=["foxglove.sdk.v1"], max_size=None, open_timeout=10
        )
        self.server_info: Dict[str, Any] = {}
        self.channels: Dict[str, Dict[str, Any]] = {}
        self.topic_of: Dict[int, str] = {}

    def advertised(self, timeout: float = 10.0) -> Dict[str, Dict[str, Any]]:
        """Reads up to the advertisement of every channel in ``TOPICS``."""
        deadline = time.monotonic() + timeout
        while set(self.channels) < set(TOPICS):
            message = json.loads(self.ws.recv(timeout=max(0.1, deadline - time.monotonic())))
            if message["op"] == "serverInfo":
                self.server_info = message
            elif message["op"] == "advertise":
                self.channels.update({c["topic"]: c for c in message["channels"]})
        return self.channels

    def subscribe(self, topics: List[str]) -> None:
        subscriptions = []
        for sub_id, topic in enumerate(topics):
            subscriptions.append({"id": sub_id, "channelId": self.channels[topic]["id"]})
            self.topic_of[sub_id] = topic
        self.ws.send(json.dumps({"op": "subscribe", "subscriptions": subscriptions}))

    def collect(
        self, counts: Dict[str, int], timeout: float = 30.0
    ) -> Dict[str, List[Tuple[int, Any]]]:
        """(log time, decoded JSON) of messages per topic until each topic has its count."""
        got: Dict[str, List[Tuple[int, Any]]] = {t: [] for t in counts}
        deadline = time.monotonic() + timeout
        while any(len(got[t]) < n for t, n in counts.items()):
            assert time.monotonic() < deadline, {t: len(m) for t, m in got.items()}
            data = self.ws.recv(timeout=max(0.1, deadline - time.monotonic()))
            if isinstance(data, str):
                continue  # status or further advertisements
            assert data[0] == MESSAGE_DATA
            topic = self.topic_of[int.from_bytes(data[1:5], "little")]
            if topic in got:
                got[topic].append((int.from_bytes(data[5:13], "little"), json.loads(data[13:])))
        return got

    def close(self) -> None:
        self.ws.close()


@pytest.fixture
def foxglove_client() -> Iterator[Any]:
    made: List[FoxgloveClient] = []

    def make(url: str) -> FoxgloveClient:
        made.append(FoxgloveClient(url))
        return made[-1]

    yield make
    for c in made:
        c.close()


def sphere_joints(scene: Dict[str, Any]) -> np.ndarray:
    (entity,) = scene["entities"]
    return np.array([[s["pose"]["position"][c] for c in "xyz"] for s in entity["spheres"]])


def check_advertisement(channels: Dict[str, Dict[str, Any]]) -> None:
    for topic, schema_name in TOPICS.items():
        channel = channels[topic]
        assert channel["schemaName"] == schema_name
        assert (channel["encoding"], channel["schemaEncoding"]) == ("json", "jsonschema")
        assert json.loads(channel["schema"])["title"] == schema_name


def test_a_recording_reaches_a_foxglove_client_as_the_package_kinematics_place_it(
    run: Any, tmp_path: Any, record_take: Any, random_poses: Any, foxglove_client: Any
) -> None:
    # World rotations in convention 5: both the axes and the rotation mode must be undone.
    poses, trans = random_poses(12)
    rec = record_take(poses, trans, 5, True)
    np.savez(tmp_path / "take.npz", **rec)
    fox = run("foxglove", "take.npz", "--ws-port", "0", "--seconds", "120")
    url = fox.wait_line(r"in a loop\) on (ws://127\.0\.0\.1:(\d+)) ", timeout=30)
    assert {addr for addr, _ in listening_addresses(fox.popen.pid)} == {"127.0.0.1"}

    client = foxglove_client(url.group(1))
    check_advertisement(client.advertised())
    assert client.server_info["name"] == "kavlith"
    client.subscribe(["/kavlith/transforms", "/kavlith/skeleton"])
    # The 12 frames play in a loop at the recording's 100 Hz: 40 messages show each of them.
    got = client.collect({"/kavlith/transforms": 40, "/kavlith/skeleton": 40})
    fox.stop_with_ctrl_c()
    assert "stopped after" in fox.stdout

    want = np.array([joint_positions(rec["trans"][k], rec["quat"][k], 5, True) for k in range(12)])
    _, world_q = to_smpl_axes(rec["trans"], rec["quat"], 5)
    world_q[..., :3] = world_q[..., :3] @ CONVENTION_3_AXES.T  # SMPL axes to the z-up world
    seen = set()
    for log_time, message in got["/kavlith/transforms"]:
        joints = world_joints(message)
        k = int(np.argmin(np.linalg.norm(want[:, 0] - joints[0], axis=1)))
        seen.add(k)
        np.testing.assert_allclose(joints, want[k], rtol=0, atol=1e-5)
        # Leaf joints (head, feet, hands) move no other joint: their rotations are checked here.
        assert rotation_error(message, world_q[k]) < 1e-5
        stamp = message["transforms"][0]["timestamp"]
        assert stamp["sec"] * 1_000_000_000 + stamp["nsec"] == log_time
    assert seen == set(range(12))
    for _, scene in got["/kavlith/skeleton"]:
        joints = sphere_joints(scene)
        k = int(np.argmin(np.linalg.norm(want[:, 0] - joints[0], axis=1)))
        np.testing.assert_allclose(joints, want[k], rtol=0, atol=1e-5)
        (line,) = scene["entities"][0]["lines"]
        assert line["type"] == 2 and len(line["points"]) == 2 * 23  # LINE_LIST, one per bone


def test_the_live_stream_reaches_a_foxglove_client_on_loopback_only(
    run: Any, foxglove_client: Any
) -> None:
    sim = run("sim", "--port", "0", "--rate", "100")
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    fox = run("foxglove", "--port", str(port), "--ws-port", "0", "--seconds", "120")
    url = fox.wait_line(
        r"live from ws://localhost:\d+ on (ws://127\.0\.0\.1:(\d+)) ", timeout=30
    )
    client = foxglove_client(url.group(1))
    check_advertisement(client.advertised())
    client.subscribe(list(TOPICS))
    before_ns = time.time_ns()
    got = client.collect({"/kavlith/transforms": 50, "/kavlith/skeleton": 50, "/kavlith/stats": 2})
    after_ns = time.time_ns()
    # The server listens on loopback only and talks to nobody else (no telemetry).
    assert {addr for addr, _ in listening_addresses(fox.popen.pid)} == {"127.0.0.1"}
    assert remote_addresses(fox.popen.pid) <= {"127.0.0.1"}
    fox.stop_with_ctrl_c()
    sim.stop_with_ctrl_c()

    scenes = {t: m for t, m in got["/kavlith/skeleton"]}
    matched = 0
    times = []
    for log_time, message in got["/kavlith/transforms"]:
        times.append(log_time)
        if log_time in scenes:  # the same frame, drawn: the tree and the drawing agree
            np.testing.assert_allclose(
                world_joints(message), sphere_joints(scenes[log_time]), rtol=0, atol=1e-5
            )
            matched += 1
    assert matched >= 40
    # Frame times are the arrivals on the wall clock, in order.
    assert times == sorted(times) and len(set(times)) == len(times)
    assert before_ns - 5_000_000_000 < times[0] and times[-1] < after_ns
    # The walk goes along SMPL's +z, the world's +y (z up): the body moved forward.
    first, last = world_joints(got["/kavlith/transforms"][0][1]), world_joints(message)
    assert last[0, 1] > first[0, 1] and 0.7 < last[0, 2] < 1.2  # pelvis about 0.9 m up
    stats = got["/kavlith/stats"][-1][1]
    assert stats["source"] == f"ws://localhost:{port}"
    assert stats["received"] >= stats["published"] > 0 and stats["dropped"] == 0


def test_the_shipped_layout_shows_what_the_server_sends() -> None:
    layout = json.loads(
        (Path(__file__).resolve().parents[2] / "docs/foxglove-layout.json").read_text()
    )
    panels = layout["configById"]

    def leaves(node: Any) -> List[str]:
        return [node] if isinstance(node, str) else leaves(node["first"]) + leaves(node["second"])

    assert sorted(leaves(layout["layout"])) == sorted(panels)
    scene = panels["3D!kavlith"]
    assert set(scene["topics"]) <= set(TOPICS)
    assert scene["followTf"] in SMPL_JOINT_NAMES
    assert scene["layers"]["grid"]["frameId"] == fm.WORLD_FRAME
    for path in panels["Plot!rate"]["paths"]:
        topic, field = path["value"].split(".", 1)
        assert TOPICS[topic] == "kavlith.Stats" and field in STATS_SCHEMA["properties"]
    assert panels["RawMessages!stats"]["topicPath"] in TOPICS
