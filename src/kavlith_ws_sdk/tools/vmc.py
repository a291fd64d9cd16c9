"""Frames as VMC protocol messages (OSC over UDP), for EVMC4U (Unity), VMC4UE (Unreal), VMC4B
(Blender), VSeeFace and the other receivers of that protocol.

Each frame becomes one OSC bundle, in this order:

- ``/VMC/Ext/Root/Pos "root" 0 0 0  0 0 0 1``: the avatar's root stays where the receiver put
  it; the body moves through its hips, as the protocol's own performers send it.
- ``/VMC/Ext/Bone/Pos NAME px py pz qx qy qz qw`` for each mapped joint: the bone's local
  position and local rotation in Unity axes. ``Hips`` carries the frame's root translation and
  the root's rotation; every other bone its rest offset from its parent (the package's rest
  skeleton) and its rotation relative to its parent.
- ``/VMC/Ext/OK 1`` (a model is loaded and bones follow) and ``/VMC/Ext/T`` (seconds since the
  sender started).

Axes. SMPL is right-handed, y up, the body facing +z with its left hand towards +x; Unity is
left-handed, y up, an avatar facing +z with its right hand towards +x. Mirroring x takes one
into the other without turning the body round: a position (x, y, z) becomes (-x, y, z) and a
rotation's quaternion (x, y, z, w) becomes (x, -y, -z, w) (a mirror reverses the sense of
rotation, so the mirrored axis (-x, y, z) turns by the opposite angle). Rotations relative to
the T pose in world-aligned axes are what a receiver applies to a normalised humanoid (VRM)
avatar, and SMPL's rest pose is a T pose. The command asks the library for SMPL's own axes
(``Convention.LEFT_UP_FORWARD``), so the mirror is the only change a frame goes through.

SMPL's hand joints (``left_hand``, ``right_hand``: a point in the palm) have no counterpart
among Unity's humanoid bones, whose hands end in finger bones; they are not sent. Unity's eyes,
jaw and fingers get nothing.

UDP does not tell a sender that nobody listens; the socket is connected, so the kernel reports
an ICMP "port unreachable" as a refused later send. Failed sends are counted, never printed one
by one.
"""

from __future__ import annotations

import socket
import struct
import time
from typing import Any, Callable, List, Optional, Tuple

import numpy as np
from pythonosc.osc_bundle_builder import IMMEDIATELY, OscBundleBuilder
from pythonosc.osc_message_builder import OscMessageBuilder

from kavlith_ws_sdk import FrameBatch

from .conventions import SMPL_AXES, parent_relative, to_smpl_axes
from .options import VmcOptions
from .runner import Run
from .session import Session
from .skeleton import REST_OFFSETS, SMPL_JOINT_NAMES

DEFAULT_OSC_HOST = "127.0.0.1"
DEFAULT_OSC_PORT = 39539
#: The convention the command asks the library for: SMPL's own axes, which the mirror takes to
#: Unity's.
SOURCE_CONVENTION = SMPL_AXES

#: Unity humanoid bone (``HumanBodyBones``) of each SMPL joint, ``None`` where Unity has none.
UNITY_BONES: Tuple[Optional[str], ...] = (
    "Hips",  # pelvis
    "LeftUpperLeg",  # left_hip
    "RightUpperLeg",  # right_hip
    "Spine",  # spine1
    "LeftLowerLeg",  # left_knee
    "RightLowerLeg",  # right_knee
    "Chest",  # spine2
    "LeftFoot",  # left_ankle
    "RightFoot",  # right_ankle
    "UpperChest",  # spine3
    "LeftToes",  # left_foot
    "RightToes",  # right_foot
    "Neck",  # neck
    "LeftShoulder",  # left_collar
    "RightShoulder",  # right_collar
    "Head",  # head
    "LeftUpperArm",  # left_shoulder
    "RightUpperArm",  # right_shoulder
    "LeftLowerArm",  # left_elbow
    "RightLowerArm",  # right_elbow
    "LeftHand",  # left_wrist
    "RightHand",  # right_wrist
    None,  # left_hand: a palm point; Unity's hand ends in finger bones
    None,  # right_hand
)

#: The SMPL joints that are sent, in the order their messages appear in a bundle.
SENT_JOINTS = [j for j, bone in enumerate(UNITY_BONES) if bone is not None]

#: x mirrored: positions (-x, y, z), quaternions (x, -y, -z, w), SMPL axes to Unity axes.
POSITION_MIRROR = np.array([-1.0, 1.0, 1.0])
QUATERNION_MIRROR = np.array([1.0, -1.0, -1.0, 1.0])

#: Rest offset of each joint from its parent, Unity axes.
UNITY_OFFSETS = REST_OFFSETS * POSITION_MIRROR


def unity_pose(
    trans: np.ndarray, quats: np.ndarray, coordinate_type: int, global_rotation: bool
) -> Tuple[np.ndarray, np.ndarray]:
    """The hips position (3,) and every joint's local rotation (24, 4; x y z w) in Unity axes,
    float32, of one frame as the library handed it out. Only signs and places change, so a
    parent-relative frame's values arrive exactly."""
    t, q = to_smpl_axes(trans, quats, coordinate_type)
    if global_rotation:
        q = parent_relative(q)
    return (t * POSITION_MIRROR).astype(np.float32), (q * QUATERNION_MIRROR).astype(np.float32)


def smpl_of_unity(position: np.ndarray, rotation: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The way back: SMPL-axes position and quaternions of Unity-axes ones (the mirror is its
    own inverse)."""
    return np.asarray(position) * POSITION_MIRROR, np.asarray(rotation) * QUATERNION_MIRROR


def _message(address: str, *args: Tuple[Any, str]) -> bytes:
    builder = OscMessageBuilder(address=address)
    for value, kind in args:
        builder.add_arg(value, kind)
    dgram: bytes = builder.build().dgram
    return dgram


def _element(message: bytes) -> bytes:
    """A bundle element: the message's size (int32, big-endian), then the message."""
    return struct.pack(">i", len(message)) + message


# A bundle's fixed parts are encoded once, by python-osc; per frame only the numbers are packed
# (OSC floats are big-endian float32): a fraction of building every message anew.
_HEAD = OscBundleBuilder(IMMEDIATELY).build().dgram  # "#bundle", then the time tag
_ROOT = _element(
    _message("/VMC/Ext/Root/Pos", ("root", "s"), *[(v, "f") for v in (0, 0, 0, 0, 0, 0, 1)])
)
_OK = _element(_message("/VMC/Ext/OK", (1, "i")))
_FLOAT = 4
#: Each sent bone's element up to its 7 floats (position x y z, rotation x y z w).
_BONE_HEADS = [
    _element(_message("/VMC/Ext/Bone/Pos", (UNITY_BONES[j], "s"), *[(0.0, "f")] * 7))[: -7 * _FLOAT]
    for j in SENT_JOINTS
]
_TIME_HEAD = _element(_message("/VMC/Ext/T", (0.0, "f")))[:-_FLOAT]


def bundle(position: np.ndarray, rotations: np.ndarray, seconds: float) -> bytes:
    """The OSC bundle of one frame in Unity axes (see ``unity_pose``)."""
    values = np.empty((len(SENT_JOINTS), 7), dtype=">f4")
    values[:, :3] = UNITY_OFFSETS[SENT_JOINTS]
    values[0, :3] = position  # Hips, the first sent
    values[:, 3:] = np.asarray(rotations)[SENT_JOINTS]
    raw = values.tobytes()
    row = 7 * _FLOAT
    parts = [_HEAD, _ROOT]
    for i, head in enumerate(_BONE_HEADS):
        parts += [head, raw[i * row : (i + 1) * row]]
    parts += [_OK, _TIME_HEAD, struct.pack(">f", seconds)]
    return b"".join(parts)


class VmcSender:
    """A connected UDP socket to one receiver; ``send`` counts what failed."""

    def __init__(self, host: str, port: int) -> None:
        family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_DGRAM)[0]
        self.sock = socket.socket(family, kind, proto)
        # Connected: the kernel then reports a receiver that is not there (ICMP port
        # unreachable) as a refused later send, which the status line counts.
        self.sock.connect(address)
        self.address = address
        self.started = time.monotonic()
        self.sent = 0
        self.failed = 0
        self.last_error: Optional[str] = None

    def send(self, position: np.ndarray, rotations: np.ndarray) -> None:
        data = bundle(position, rotations, time.monotonic() - self.started)
        try:
            self.sock.send(data)
        except OSError as exc:
            self.failed += 1
            self.last_error = exc.strerror or str(exc)
        else:
            self.sent += 1

    def close(self) -> None:
        self.sock.close()


class Forwarder:
    """Sends batches of frames as bundles: every frame, or with ``rate`` the latest one at most
    ``rate`` times a second (the ones between are skipped). The frames must come converted with
    ``coordinate_type`` and parent-relative rotations."""

    def __init__(
        self,
        sender: VmcSender,
        rate: Optional[float] = None,
        coordinate_type: int = SOURCE_CONVENTION,
    ) -> None:
        self.sender = sender
        self.coordinate_type = coordinate_type
        self._interval = 1.0 / rate if rate else 0.0
        self._due = time.monotonic()

    def __call__(self, batch: FrameBatch) -> None:
        count = len(batch)
        if not count:
            return
        picks: List[int] = list(range(count))
        if self._interval:
            now = time.monotonic()
            picks = [count - 1] if now >= self._due else []
            if picks:
                # Keep the schedule; after a gap longer than one interval start afresh.
                self._due = max(self._due + self._interval, now)
        for k in picks:
            position, rotations = unity_pose(
                batch.translation[k], batch.quaternions[k], self.coordinate_type, False
            )
            self.sender.send(position, rotations)


def send_live(opts: VmcOptions, run: Run, say: Callable[[str], None], status: Any) -> int:
    """Connects to the capture server on ``opts.port`` and sends its frames to
    ``opts.osc_host``:``opts.osc_port`` until the run is over; returns the bundles sent. Raises
    ``OSError`` when the receiver's address cannot be used and ``ConnectError`` when the
    capture server cannot be reached."""
    sender = VmcSender(opts.osc_host, opts.osc_port)
    run.release(sender.close)
    session = Session(
        "kavlith-vmc",
        SOURCE_CONVENTION,
        False,
        opts.port,
        host=opts.host,
        auto_reconnect=True,  # the receiver keeps its avatar while the capture app restarts
        queue_size=4096,
    ).open_in(run)
    client = session.client
    pace = f"at most {opts.rate:g} bundles/s" if opts.rate else "one bundle per frame"
    say(f"sending {client.url} to udp://{opts.osc_host}:{opts.osc_port}, {pace} (Ctrl-C stops)")

    def tick(force: bool = False) -> None:
        line = (
            f"vmc: {sender.sent:8d} bundles  {client.stats.rate_hz:6.1f} Hz in  "
            f"failed {sender.failed}"
        )
        if sender.last_error:
            line += f" ({sender.last_error})"
        status.update(line, force=force)

    session.follow(Forwarder(sender, opts.rate), tick)
    tick(force=True)
    status.finish()
    say(f"sent {sender.sent} bundles, {sender.failed} failed")
    return sender.sent


__all__ = [
    "DEFAULT_OSC_HOST",
    "DEFAULT_OSC_PORT",
    "SENT_JOINTS",
    "SMPL_JOINT_NAMES",
    "SOURCE_CONVENTION",
    "UNITY_BONES",
    "Forwarder",
    "VmcSender",
    "bundle",
    "send_live",
    "smpl_of_unity",
    "unity_pose",
]
