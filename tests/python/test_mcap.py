"""MCAP recordings read back through the mcap package's own reader: every frame bit for bit,
the schema and channel metadata that describe the numbers, both times per message, and the
skeleton in Foxglove's own schemas, whose frame tree puts every joint where the package's
forward kinematics does."""

from __future__ import annotations

import json
import time
from typing import Any, Dict, List

import numpy as np
import pytest
from mcap.reader import make_reader

from frametree import rotation_error, world_joints
from kavlith_ws_sdk.tools.conventions import to_smpl_axes
from kavlith_ws_sdk.tools.mcap_format import SKELETON_TOPIC, TOPIC, TRANSFORMS_TOPIC, write_mcap
from kavlith_ws_sdk.tools.skeleton import CONVENTION_3_AXES, SMPL_JOINT_NAMES
from kavlith_ws_sdk.tools.conventions import joint_positions


@pytest.mark.parametrize(
    "coordinate_type, global_rotation", [(0, False), (3, True), (5, True), (6, False)]
)
def test_mcap_round_trip_keeps_every_frame_and_describes_it(
    tmp_path: Any, record_take: Any, random_poses: Any, coordinate_type: int, global_rotation: bool
) -> None:
    poses, trans = random_poses(20)
    rec = record_take(poses, trans, coordinate_type, global_rotation)
    rec["contact_index"][::3] = 7  # the contact field must survive too
    first_ns = time.time_ns()
    write_mcap(str(tmp_path / "take.mcap"), rec, first_ns)

    with open(tmp_path / "take.mcap", "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        assert summary is not None
        topics = sorted(c.topic for c in summary.channels.values())
        assert topics == sorted([TOPIC, TRANSFORMS_TOPIC, SKELETON_TOPIC])
        assert summary.statistics is not None and summary.statistics.message_count == 3 * 20
        (channel,) = [c for c in summary.channels.values() if c.topic == TOPIC]
        sch = summary.schemas[channel.schema_id]
        assert (sch.encoding, channel.message_encoding) == ("jsonschema", "json")
        described = json.loads(sch.data)
        messages = list(reader.iter_messages(topics=[TOPIC]))

    assert described["joint_order"] == list(SMPL_JOINT_NAMES)
    assert described["quaternion_order"] == "x y z w"
    assert described["units"]["translation"] == "m"
    assert described["coordinate_type"] == coordinate_type
    assert described["convention"].startswith(f"{coordinate_type}: ")
    mode = "world" if global_rotation else "parent-relative"
    assert described["rotation_mode"] == mode
    assert channel.metadata["rotation_mode"] == mode
    assert channel.metadata["joint_order"].split() == list(SMPL_JOINT_NAMES)

    bodies = [json.loads(m.data) for _, _, m in messages]
    np.testing.assert_array_equal(
        np.array([b["translation"] for b in bodies], dtype=np.float32), rec["trans"]
    )
    np.testing.assert_array_equal(
        np.array([b["quaternions"] for b in bodies], dtype=np.float32), rec["quat"]
    )
    assert [b["contact_index"] for b in bodies] == rec["contact_index"].tolist()
    assert [b["capture_timestamp"] for b in bodies] == rec["timestamp"].tolist()
    # The sequence is the recording client's frame number (1, 2, ... for arrays without one).
    assert [m.sequence for _, _, m in messages] == list(range(1, 21))
    log_times = [m.log_time for _, _, m in messages]
    assert log_times == [b["receive_time_ns"] for b in bodies]
    assert log_times == sorted(log_times) and log_times[0] == first_ns
    np.testing.assert_allclose(
        (np.array(log_times) - first_ns) / 1e9, rec["received"], rtol=0, atol=1e-9
    )
    # Publish times are the capture times on the same clock, before their arrivals.
    publish = [m.publish_time for _, _, m in messages]
    assert publish == [b["capture_time_ns"] for b in bodies]
    np.testing.assert_allclose(
        (np.array(publish) - first_ns) / 1e9, rec["capture"], rtol=0, atol=1e-9
    )
    assert all(p <= t for p, t in zip(publish, log_times))


def test_mcap_of_a_recording_without_capture_times_publishes_the_capture_timestamps(
    tmp_path: Any, record_take: Any, random_poses: Any
) -> None:
    poses, trans = random_poses(5)
    rec = record_take(poses, trans, 3, False)
    del rec["capture"]  # as recordings made before capture times were kept
    write_mcap(str(tmp_path / "old.mcap"), rec, time.time_ns())
    with open(tmp_path / "old.mcap", "rb") as f:
        messages = [m for _, _, m in make_reader(f).iter_messages(topics=[TOPIC])]
    assert [m.publish_time for m in messages] == [int(t) * 1_000_000 for t in rec["timestamp"]]
    assert all("capture_time_ns" not in json.loads(m.data) for m in messages)


# Convention 3 is the world frame's own (its frames pass unchanged), 6 SMPL's.
@pytest.mark.parametrize(
    "coordinate_type, global_rotation",
    [(0, False), (2, False), (4, True), (3, False), (3, True), (6, True)],
)
def test_mcap_carries_the_skeleton_in_foxglove_schemas(
    tmp_path: Any, record_take: Any, random_poses: Any, coordinate_type: int, global_rotation: bool
) -> None:
    poses, trans = random_poses(15, seed=3)
    rec = record_take(poses, trans, coordinate_type, global_rotation)
    rec["contact_index"][:] = [-1, 2, 8] * 5
    first_ns = time.time_ns()
    write_mcap(str(tmp_path / "take.mcap"), rec, first_ns)

    with open(tmp_path / "take.mcap", "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        assert summary is not None
        by_topic = {c.topic: c for c in summary.channels.values()}
        for topic, name in (
            (TRANSFORMS_TOPIC, "foxglove.FrameTransforms"),
            (SKELETON_TOPIC, "foxglove.SceneUpdate"),
        ):
            sch = summary.schemas[by_topic[topic].schema_id]
            assert (sch.name, sch.encoding) == (name, "jsonschema")
            assert by_topic[topic].message_encoding == "json"
            assert json.loads(sch.data)["title"] == name
        got: Dict[str, List[Any]] = {TRANSFORMS_TOPIC: [], SKELETON_TOPIC: [], TOPIC: []}
        for _, channel, message in reader.iter_messages():
            got[channel.topic].append((message.log_time, json.loads(message.data)))

    assert [len(m) for m in got.values()] == [15, 15, 15]
    log_times = [t for t, _ in got[TOPIC]]
    assert [t for t, _ in got[TRANSFORMS_TOPIC]] == log_times == [t for t, _ in got[SKELETON_TOPIC]]
    t_smpl, q_smpl = to_smpl_axes(rec["trans"], rec["quat"], coordinate_type)
    q_world = q_smpl.copy()
    q_world[..., :3] = q_smpl[..., :3] @ CONVENTION_3_AXES.T  # SMPL axes to the z-up world
    for k, (log_time, message) in enumerate(got[TRANSFORMS_TOPIC]):
        transforms = message["transforms"]
        assert [t["child_frame_id"] for t in transforms] == list(SMPL_JOINT_NAMES)
        assert transforms[0]["parent_frame_id"] == "world"
        stamp = transforms[0]["timestamp"]  # the frame's capture time, as the body's
        assert stamp["sec"] * 1_000_000_000 + stamp["nsec"] == got[TOPIC][k][1]["capture_time_ns"]
        # The root's placement is the recorded translation, turned to the world's axes, exactly.
        root = np.array([transforms[0]["translation"][c] for c in "xyz"], dtype=np.float32)
        np.testing.assert_array_equal(root, (CONVENTION_3_AXES @ t_smpl[k]).astype(np.float32))
        rotations = np.array(
            [[t["rotation"][c] for c in "xyzw"] for t in transforms], dtype=np.float32
        )
        if global_rotation:  # made parent-relative: composed, they give the recorded ones back
            assert rotation_error(message, q_world[k]) < 1e-6
        else:  # parent-relative as recorded: the same float32 values, turned
            np.testing.assert_array_equal(rotations, q_world[k].astype(np.float32))
        want = joint_positions(rec["trans"][k], rec["quat"][k], coordinate_type, global_rotation)
        np.testing.assert_allclose(world_joints(message), want, rtol=0, atol=1e-5)

    for k, (_, scene) in enumerate(got[SKELETON_TOPIC]):
        (entity,) = scene["entities"]
        assert entity["frame_id"] == "world"
        spheres = entity["spheres"]
        want = joint_positions(rec["trans"][k], rec["quat"][k], coordinate_type, global_rotation)
        joints = np.array([[s["pose"]["position"][c] for c in "xyz"] for s in spheres])
        np.testing.assert_allclose(joints, want, rtol=0, atol=1e-6)
        green = [j for j, s in enumerate(spheres) if s["color"]["g"] > 0.5]
        assert green == {-1: [], 2: [10], 8: [11]}[int(rec["contact_index"][k])]
