"""Message classes of the capture protocol, built from the compiled schema shipped with the
package (``bidirect_msg.desc``, compiled from ``proto/bidirect_msg.proto`` at build time), so
the Python side and the C++ client share one schema whatever the protobuf release."""

from __future__ import annotations

import sys
from typing import Any, Iterable, Optional, Sequence

from google.protobuf import descriptor_pb2, message_factory

if sys.version_info >= (3, 9):
    from importlib.resources import files as _files

    def _descriptor_bytes() -> bytes:
        return _files(__package__).joinpath("bidirect_msg.desc").read_bytes()

else:  # pragma: no cover - Python 3.8
    from importlib.resources import read_binary as _read_binary

    def _descriptor_bytes() -> bytes:
        return _read_binary(__package__, "bidirect_msg.desc")


_PACKAGE = "net.web_socket"
_classes = message_factory.GetMessages(
    descriptor_pb2.FileDescriptorSet.FromString(_descriptor_bytes()).file
)


def _cls(name: str) -> Any:
    return _classes[f"{_PACKAGE}.{name}"]


ToUnity: Any = _cls("ToUnity")
SorvanHardwareCapInfo: Any = _cls("SorvanHardwareCapInfo")
Pose: Any = _cls("Pose")
ContactInfo: Any = _cls("ContactInfo")
RunningInfo: Any = _cls("RunningInfo")
CaptureInfo: Any = _cls("CaptureInfo")

__all__ = [
    "ToUnity",
    "SorvanHardwareCapInfo",
    "Pose",
    "ContactInfo",
    "RunningInfo",
    "CaptureInfo",
    "frame_envelope",
    "running_info_envelope",
]


def frame_envelope(
    trans: Sequence[float],
    pose: Sequence[float],
    timestamp: int = 0,
    left_foot: Optional[Iterable[bool]] = None,
    right_foot: Optional[Iterable[bool]] = None,
) -> Any:
    """A ``ToUnity`` carrying one hardware capture frame.

    ``left_foot``/``right_foot`` are the contact flag lists; with both None the frame has no
    ``contact_info`` at all."""
    env = ToUnity()
    env.timestamp = timestamp
    cap = env.hardware_capture_info
    cap.pose.trans_xyz.extend(trans)
    cap.pose.smpl_pose_24.extend(pose)
    if left_foot is not None or right_foot is not None:
        cap.contact_info.left_foot_contact.extend(left_foot or [])
        cap.contact_info.right_foot_contact.extend(right_foot or [])
    return env


def running_info_envelope(fps: float, timestamp: int = 0) -> Any:
    """A ``ToUnity`` carrying the capture application's running statistics."""
    env = ToUnity()
    env.timestamp = timestamp
    info = env.running_info
    info.face_fps = fps
    info.hands_fps = fps
    info.pose_fps = fps
    info.camera_fps = fps
    return env
