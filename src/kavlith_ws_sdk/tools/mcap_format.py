"""Takes as MCAP files for Foxglove and ROS 2 pipelines: the library's body channel (see
``kavlith_ws_sdk.recording.mcap_take``, which states the format) and, beside it, the skeleton
in Foxglove's own schemas, so that its 3D panel draws the body moving:

- ``/kavlith/transforms`` (``foxglove.FrameTransforms``) and ``/kavlith/skeleton``
  (``foxglove.SceneUpdate``), derived from each frame: turned to a z-up world, with the
  package's rest skeleton, stamped with the frame's capture time (see ``foxglove_messages``).
  ``/kavlith/body`` is the channel to convert back from; these two are for viewing.
"""

from __future__ import annotations

from typing import Dict, List, Sequence

import numpy as np

from kavlith_ws_sdk import FrameBatch
from kavlith_ws_sdk.recording.layout import batch_of
from kavlith_ws_sdk.recording.mcap_take import (
    TOPIC,
    ExtraChannel,
    McapExtras,
    McapTakeWriter,
    channel_metadata,
    schema,
)

from . import foxglove_messages as fm

TRANSFORMS_TOPIC = fm.TRANSFORMS_TOPIC
SKELETON_TOPIC = fm.SKELETON_TOPIC


def foxglove_extras(coordinate_type: int, global_rotation: bool) -> McapExtras:
    """The Foxglove channels of a take recorded in ``coordinate_type``."""
    meta = {"world_frame": fm.WORLD_FRAME, "source_topic": TOPIC}
    channels = [
        ExtraChannel(topic, name, fm.schema_bytes(json_schema), meta)
        for topic, name, json_schema in (
            (TRANSFORMS_TOPIC, fm.FRAME_TRANSFORMS, fm.FRAME_TRANSFORMS_SCHEMA),
            (SKELETON_TOPIC, fm.SCENE_UPDATE, fm.SCENE_UPDATE_SCHEMA),
        )
    ]

    def derive(batch: FrameBatch, capture_ns: np.ndarray) -> Sequence[Sequence[bytes]]:
        poses = fm.body_poses(
            batch.translation, batch.quaternions, coordinate_type, global_rotation
        )
        times = capture_ns.tolist()
        contacts = batch.contact_index.tolist()
        return (
            [fm.frame_transforms(poses.root[k], poses.local[k], t) for k, t in enumerate(times)],
            [fm.scene_update(poses.joints[k], contacts[k], t) for k, t in enumerate(times)],
        )

    return McapExtras(channels, derive)


def write_mcap(path: str, rec: Dict[str, np.ndarray], first_arrival_ns: int) -> None:
    """Writes a recording's arrays (``kavlith record``'s .npz layout) as an MCAP take at
    ``path``. ``first_arrival_ns`` is the wall-clock arrival of the first frame; the
    recording's ``received`` and ``capture`` offsets are added to it."""
    ctype, glob = int(rec["coordinate_type"]), bool(rec["global_rotation"])
    n = len(rec["trans"])
    received = np.rint(np.asarray(rec.get("received", np.zeros(n))) * 1e9).astype(np.int64)
    capture = rec.get("capture")
    batch = batch_of(
        {
            "translation": rec["trans"],
            "quaternions": rec["quat"],
            "contact_index": rec["contact_index"],
            "timestamp": rec["timestamp"],
            "received_ns": received,
            "capture_ns": received if capture is None else np.rint(capture * 1e9),
            "sequence": rec.get("sequence", np.arange(1, n + 1)),
        }
    )
    writer = McapTakeWriter(
        path,
        ctype,
        glob,
        first_arrival_ns,
        foxglove_extras(ctype, glob),
        capture_known=capture is not None,
    )
    writer.write(batch)
    writer.finish(None)


__all__: List[str] = [
    "SKELETON_TOPIC",
    "TOPIC",
    "TRANSFORMS_TOPIC",
    "channel_metadata",
    "foxglove_extras",
    "schema",
    "write_mcap",
]
