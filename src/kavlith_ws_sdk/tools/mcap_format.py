"""Recordings as MCAP files, for Foxglove and ROS 2 pipelines.

Three channels, one JSON message each per frame:

- ``/kavlith/transforms`` (``foxglove.FrameTransforms``) and ``/kavlith/skeleton``
  (``foxglove.SceneUpdate``): the skeleton in Foxglove's own schemas, so its 3D panel draws
  the body moving (see ``foxglove_messages``). They are derived: turned to a z-up world, with
  the package's rest skeleton.
- ``/kavlith/body`` (``kavlith.BodyFrame``): the frame as the library handed it out, float32
  values exact, in the recorded convention, with the capture timestamp and contact index. Its
  JSON schema states everything a reader needs to interpret the numbers without this package:
  the joint order, the quaternion component order, the units, the coordinate convention and
  whether rotations are relative to the parent joint or to the world. The same facts are the
  channel's metadata. This is the channel to convert back from; the other two are for viewing.

Times: a message's log time is when the frame arrived, its publish time when it was captured,
both on this machine's wall clock (ns since the epoch): the capture time is the capture
application's timestamp mapped onto this machine's clock by the client (``Frame.capture_ns``).
The body message carries both, and the capture application's own timestamp unchanged; the
Foxglove messages carry the capture time as their timestamp. A recording made before capture
times were kept has the capture application's timestamp (ms) in nanoseconds as publish time.

Written with the plain ``mcap`` package on every Python the package supports, so a file is the
same whichever Python wrote it.
"""

from __future__ import annotations

import json
from typing import Any, BinaryIO, Dict, List

import numpy as np
from mcap.writer import Writer

from . import foxglove_messages as fm
from .conventions import DESCRIPTIONS
from .recording import write_atomically
from .skeleton import SMPL_JOINT_NAMES

TOPIC = "/kavlith/body"
TRANSFORMS_TOPIC = fm.TRANSFORMS_TOPIC
SKELETON_TOPIC = fm.SKELETON_TOPIC
SCHEMA_NAME = "kavlith.BodyFrame"
QUATERNION_ORDER = "x y z w"


def rotation_mode(global_rotation: bool) -> str:
    return "world" if global_rotation else "parent-relative"


def schema(coordinate_type: int, global_rotation: bool) -> Dict[str, Any]:
    """The JSON schema of one recording's messages."""
    return {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": SCHEMA_NAME,
        "description": (
            "One SMPL body frame: root translation in metres and one unit quaternion per joint "
            f"({QUATERNION_ORDER}), joint order as in joint_order, coordinate convention "
            f"{DESCRIPTIONS[coordinate_type]}, rotations {rotation_mode(global_rotation)}."
        ),
        "type": "object",
        "properties": {
            "capture_timestamp": {
                "type": "integer",
                "description": "the capture application's timestamp of the frame (ms)",
            },
            "receive_time_ns": {
                "type": "integer",
                "description": "wall-clock arrival time, ns since the Unix epoch",
            },
            "capture_time_ns": {
                "type": "integer",
                "description": (
                    "capture time on the same clock as receive_time_ns: the capture "
                    "timestamp mapped onto this machine's clock"
                ),
            },
            "translation": {
                "type": "array",
                "items": {"type": "number"},
                "minItems": 3,
                "maxItems": 3,
                "description": "root translation x y z in metres",
            },
            "quaternions": {
                "type": "array",
                "minItems": 24,
                "maxItems": 24,
                "items": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 4,
                    "maxItems": 4,
                },
                "description": f"one unit quaternion per joint, components {QUATERNION_ORDER}",
            },
            "contact_index": {
                "type": "integer",
                "description": "-1 no foot contact; left foot 0..5, right foot 6..11",
            },
        },
        "required": [
            "capture_timestamp",
            "receive_time_ns",
            "translation",
            "quaternions",
            "contact_index",
        ],
        "joint_order": list(SMPL_JOINT_NAMES),
        "quaternion_order": QUATERNION_ORDER,
        "units": {"translation": "m", "quaternions": "unit quaternion", "times": "see fields"},
        "coordinate_type": coordinate_type,
        "convention": DESCRIPTIONS[coordinate_type],
        "rotation_mode": rotation_mode(global_rotation),
    }


def channel_metadata(coordinate_type: int, global_rotation: bool) -> Dict[str, str]:
    return {
        "joint_order": " ".join(SMPL_JOINT_NAMES),
        "quaternion_order": QUATERNION_ORDER,
        "translation_unit": "m",
        "coordinate_type": str(coordinate_type),
        "convention": DESCRIPTIONS[coordinate_type],
        "rotation_mode": rotation_mode(global_rotation),
    }


def write_mcap_stream(stream: BinaryIO, rec: Dict[str, np.ndarray], first_arrival_ns: int) -> None:
    """Writes a recording to an open binary stream. ``first_arrival_ns`` is the wall-clock
    arrival of the first frame; the recording's ``received`` offsets are added to it."""
    ctype = int(rec["coordinate_type"])
    glob = bool(rec["global_rotation"])
    writer = Writer(stream)
    writer.start(profile="", library="kavlith_ws_sdk")
    schema_id = writer.register_schema(
        name=SCHEMA_NAME,
        encoding="jsonschema",
        data=json.dumps(schema(ctype, glob)).encode(),
    )
    channel_id = writer.register_channel(
        topic=TOPIC,
        message_encoding="json",
        schema_id=schema_id,
        metadata=channel_metadata(ctype, glob),
    )
    foxglove_channels = []
    for topic, name, json_schema in (
        (TRANSFORMS_TOPIC, fm.FRAME_TRANSFORMS, fm.FRAME_TRANSFORMS_SCHEMA),
        (SKELETON_TOPIC, fm.SCENE_UPDATE, fm.SCENE_UPDATE_SCHEMA),
    ):
        sid = writer.register_schema(
            name=name, encoding="jsonschema", data=fm.schema_bytes(json_schema)
        )
        foxglove_channels.append(
            writer.register_channel(
                topic=topic,
                message_encoding="json",
                schema_id=sid,
                metadata={"world_frame": fm.WORLD_FRAME, "source_topic": TOPIC},
            )
        )
    received = rec.get("received", np.zeros(len(rec["trans"])))
    capture = rec.get("capture")
    poses = fm.body_poses(rec["trans"], rec["quat"], ctype, glob)
    # float32 values widen to doubles exactly, and JSON keeps a double's shortest repr, so a
    # reader that narrows back gets the recorded bits.
    trans = rec["trans"].astype(np.float64).tolist()
    quats = rec["quat"].astype(np.float64).tolist()
    contacts = rec["contact_index"].astype(int).tolist()
    for k, ts in enumerate(rec["timestamp"].tolist()):
        arrival = first_arrival_ns + int(round(float(received[k]) * 1e9))
        message = {
            "capture_timestamp": ts,
            "receive_time_ns": arrival,
            "translation": trans[k],
            "quaternions": quats[k],
            "contact_index": contacts[k],
        }
        if capture is not None:
            captured = max(0, first_arrival_ns + int(round(float(capture[k]) * 1e9)))
            message["capture_time_ns"] = publish_time = captured
        else:
            publish_time = min(ts * 1_000_000, 2**64 - 1)
            captured = arrival
        for channel, data in (
            (channel_id, json.dumps(message, separators=(",", ":")).encode()),
            (foxglove_channels[0], fm.frame_transforms(poses.root[k], poses.local[k], captured)),
            (foxglove_channels[1], fm.scene_update(poses.joints[k], contacts[k], captured)),
        ):
            writer.add_message(
                channel_id=channel,
                log_time=arrival,
                publish_time=publish_time,
                sequence=k,
                data=data,
            )
    writer.finish()  # type: ignore[no-untyped-call]


def write_mcap(path: str, rec: Dict[str, np.ndarray], first_arrival_ns: int) -> None:
    """Writes a recording as MCAP at ``path``, atomically."""
    write_atomically(path, lambda f: write_mcap_stream(f, rec, first_arrival_ns))


__all__: List[str] = [
    "SKELETON_TOPIC",
    "TOPIC",
    "TRANSFORMS_TOPIC",
    "channel_metadata",
    "schema",
    "write_mcap",
    "write_mcap_stream",
]
