"""MCAP recordings read back through the mcap package's own reader: every frame bit for bit,
the schema and channel metadata that describe the numbers, and both times per message."""

from __future__ import annotations

import json
import time
from typing import Any

import numpy as np
import pytest
from mcap.reader import make_reader

from kavlith_ws_sdk.tools.mcap_format import TOPIC, write_mcap
from kavlith_ws_sdk.tools.skeleton import SMPL_JOINT_NAMES


@pytest.mark.parametrize("coordinate_type, global_rotation", [(0, False), (3, True), (5, True)])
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
        assert [c.topic for c in summary.channels.values()] == [TOPIC]
        assert summary.statistics is not None and summary.statistics.message_count == 20
        (channel,) = summary.channels.values()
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
    assert [m.sequence for _, _, m in messages] == list(range(20))
    log_times = [m.log_time for _, _, m in messages]
    assert log_times == [b["receive_time_ns"] for b in bodies]
    assert log_times == sorted(log_times) and log_times[0] == first_ns
    np.testing.assert_allclose(
        (np.array(log_times) - first_ns) / 1e9, rec["received"], rtol=0, atol=1e-9
    )
    assert [m.publish_time for _, _, m in messages] == [
        int(t) * 1_000_000 for t in rec["timestamp"]
    ]
