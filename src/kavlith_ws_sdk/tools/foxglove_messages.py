"""Frames as Foxglove's own message schemas, JSON-encoded: ``foxglove.FrameTransforms`` (the
skeleton as a tree of frames) and ``foxglove.SceneUpdate`` (the bones and joints to draw).
Foxglove's 3D panel recognises these by schema name; the JSON schemas sent along describe the
fields this module fills. The live server and the MCAP writer both build their messages here,
so a file and a live connection show the same thing.

The frame tree: ``world`` (z up, x and y on the ground; SMPL axes turned as in convention 3)
holds ``pelvis`` at the frame's translation with the root's rotation; every other joint is a
frame under its SMPL parent, offset by the package's rest skeleton and turned by the joint's
parent-relative rotation. The scene entity draws the bones as one line list and the joints as
spheres in ``world``, positions from the same forward kinematics.
"""

from __future__ import annotations

import itertools
import json
import re
from typing import Any, Callable, Dict, List, NamedTuple, Optional

import numpy as np

from kavlith_ws_sdk import Convention

from .conventions import parent_relative, to_smpl_axes
from .skeleton import (
    CONVENTION_3_AXES,
    REST_OFFSETS,
    SMPL_JOINT_NAMES,
    SMPL_PARENTS,
    forward_kinematics,
)

#: Name of the frame the skeleton hangs from.
WORLD_FRAME = "world"
#: Topics of the skeleton, the same live and in files.
TRANSFORMS_TOPIC = "/kavlith/transforms"
SKELETON_TOPIC = "/kavlith/skeleton"
FRAME_TRANSFORMS = "foxglove.FrameTransforms"
SCENE_UPDATE = "foxglove.SceneUpdate"
#: The scene entity's id: each update replaces the previous drawing.
ENTITY_ID = "kavlith_body"
#: LinePrimitive type: pairs of points, one segment each.
LINE_LIST = 2

BONE_RGBA = (220 / 255, 30 / 255, 130 / 255, 1.0)
JOINT_RGBA = (0.12, 0.12, 0.12, 1.0)
CONTACT_RGBA = (0.0, 200 / 255, 60 / 255, 1.0)
BONE_THICKNESS = 0.03  # metres
JOINT_DIAMETER = 0.05  # metres
LEFT_FOOT, RIGHT_FOOT = 10, 11

# -- JSON schemas -----------------------------------------------------------------------------
# Written out from Foxglove's message definitions for the fields used here; optional fields of
# those schemas that this package never fills are listed too, so a reader sees the full shape.

_NUMBER = {"type": "number"}
_STRING = {"type": "string"}
_BOOLEAN = {"type": "boolean"}


def _object(title: str, properties: Dict[str, Any], description: str) -> Dict[str, Any]:
    return {"title": title, "description": description, "type": "object", "properties": properties}


def _array(items: Dict[str, Any]) -> Dict[str, Any]:
    return {"type": "array", "items": items}


def _numbers(title: str, names: str, description: str) -> Dict[str, Any]:
    return _object(title, {n: _NUMBER for n in names}, description)


def _stamp(title: str, sec_minimum: Optional[int]) -> Dict[str, Any]:
    sec: Dict[str, Any] = {"type": "integer"}
    if sec_minimum is not None:
        sec["minimum"] = sec_minimum
    nsec = {"type": "integer", "minimum": 0, "maximum": 999_999_999}
    return {"title": title, "type": "object", "properties": {"sec": sec, "nsec": nsec}}


_TIME = _stamp("time", 0)
_DURATION = _stamp("duration", None)
_VECTOR3 = _numbers("foxglove.Vector3", "xyz", "A vector in 3D space")
_POINT3 = _numbers("foxglove.Point3", "xyz", "A position in 3D space")
_QUATERNION = _numbers("foxglove.Quaternion", "xyzw", "A rotation in 3D space")
_COLOR = _numbers("foxglove.Color", "rgba", "A color in RGBA format, each 0..1")
_POSE = _object(
    "foxglove.Pose",
    {"position": _VECTOR3, "orientation": _QUATERNION},
    "A position and orientation in 3D space",
)

_FRAME_TRANSFORM = _object(
    "foxglove.FrameTransform",
    {
        "timestamp": _TIME,
        "parent_frame_id": _STRING,
        "child_frame_id": _STRING,
        "translation": _VECTOR3,
        "rotation": _QUATERNION,
    },
    "A transform between two reference frames in 3D space",
)

_LINE = _object(
    "foxglove.LinePrimitive",
    {
        "type": {
            "title": "foxglove.LineType",
            "oneOf": [
                {"title": "LINE_STRIP", "const": 0},
                {"title": "LINE_LOOP", "const": 1},
                {"title": "LINE_LIST", "const": 2},
            ],
        },
        "pose": _POSE,
        "thickness": _NUMBER,
        "scale_invariant": _BOOLEAN,
        "points": _array(_POINT3),
        "color": _COLOR,
        "colors": _array(_COLOR),
        "indices": _array({"type": "integer", "minimum": 0}),
    },
    "A primitive representing a series of points connected by lines",
)

_SPHERE = _object(
    "foxglove.SpherePrimitive",
    {"pose": _POSE, "size": _VECTOR3, "color": _COLOR},
    "A primitive representing a sphere or ellipsoid",
)

#: Primitive lists of a scene entity that this package leaves empty.
_UNUSED_PRIMITIVES = ("arrows", "cubes", "cylinders", "triangles", "texts", "models")

_ENTITY = _object(
    "foxglove.SceneEntity",
    {
        "timestamp": _TIME,
        "frame_id": _STRING,
        "id": _STRING,
        "lifetime": _DURATION,
        "frame_locked": _BOOLEAN,
        "metadata": _array(
            _object("foxglove.KeyValuePair", {"key": _STRING, "value": _STRING}, "")
        ),
        "spheres": _array(_SPHERE),
        "lines": _array(_LINE),
        **{name: _array({"type": "object"}) for name in _UNUSED_PRIMITIVES},
    },
    "A visual element in a 3D scene",
)


def _top(title: str, properties: Dict[str, Any], description: str) -> Dict[str, Any]:
    return {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        **_object(title, properties, description),
    }


#: JSON schema of ``foxglove.FrameTransforms``.
FRAME_TRANSFORMS_SCHEMA = _top(
    FRAME_TRANSFORMS,
    {"transforms": _array(_FRAME_TRANSFORM)},
    "An array of FrameTransform messages",
)

#: JSON schema of ``foxglove.SceneUpdate``.
SCENE_UPDATE_SCHEMA = _top(
    SCENE_UPDATE,
    {
        "deletions": _array(
            _object(
                "foxglove.SceneEntityDeletion",
                {"timestamp": _TIME, "type": {"type": "integer"}, "id": _STRING},
                "Command to remove previously published entities",
            )
        ),
        "entities": _array(_ENTITY),
    },
    "An update to the entities displayed in a 3D scene",
)


def schema_bytes(schema: Dict[str, Any]) -> bytes:
    return json.dumps(schema, separators=(",", ":")).encode()


# -- messages ---------------------------------------------------------------------------------


class BodyPoses(NamedTuple):
    """Frames in the ``world`` frame's axes (N first): the root positions (N, 3), every joint's
    parent-relative rotation (N, 24, 4; x y z w; the root's is relative to ``world``) and the
    joint positions (N, 24, 3) from the rest skeleton, metres."""

    root: np.ndarray
    local: np.ndarray
    joints: np.ndarray


#: Rest offset of each joint from its parent, in the ``world`` frame's axes.
WORLD_OFFSETS = REST_OFFSETS @ CONVENTION_3_AXES.T


def body_poses(
    trans: np.ndarray, quats: np.ndarray, coordinate_type: int, global_rotation: bool
) -> BodyPoses:
    """The poses of frames (translations (N, 3), quaternions (N, 24, 4)) as the library handed
    them out in ``coordinate_type``.

    Both maps are signed permutations, so parent-relative rotations arrive here exactly (the w
    half-space included); world rotations are made parent-relative first (which commutes with
    turning the frame). Convention 3 is already the ``world`` frame's axes: its frames pass
    unchanged."""
    root: np.ndarray
    if coordinate_type == Convention.RIGHT_FORWARD_UP:
        root = np.array(trans, dtype=np.float64)
        local = np.array(quats, dtype=np.float64)
        if global_rotation:
            local = parent_relative(local)
    else:
        t, q = to_smpl_axes(trans, quats, coordinate_type)
        if global_rotation:
            q = parent_relative(q)
        # A proper rotation A turns a rotation R into A R A^T: its quaternion's vector part is A v.
        local = q.copy()
        local[..., :3] = q[..., :3] @ CONVENTION_3_AXES.T
        root = t @ CONVENTION_3_AXES.T
    joints = forward_kinematics(root, local, False, axes=CONVENTION_3_AXES)
    return BodyPoses(root, local, joints)


def _xyz(v: List[Any]) -> Dict[str, Any]:
    return {"x": v[0], "y": v[1], "z": v[2]}


def _rgba(c: "tuple[float, float, float, float]") -> Dict[str, float]:
    return {"r": c[0], "g": c[1], "b": c[2], "a": c[3]}


class _Template:
    """A message's JSON text with its numbers left open, built once from the message's dict
    with numbered markers where the numbers go; ``fill`` puts a frame's numbers in (indexed as
    the markers were numbered; a marker may appear several times). Filling a template costs a
    fraction of building and encoding the dicts per frame.

    Numbers are written with 9 significant digits, which give back every float32 exactly (the
    library's values) and leave a double's error far below a micrometre."""

    def __init__(self, build: Callable[[Callable[[str], str]], Dict[str, Any]]) -> None:
        count = itertools.count()
        message = build(lambda kind: f"@{next(count)}{kind}@")
        text = json.dumps(message, separators=(",", ":")).replace("%", "%%")
        self.order = [int(k) for k, _ in _MARKER.findall(text)]
        self.text = _MARKER.sub(lambda m: "%d" if m.group(2) == "d" else "%.9g", text)

    def fill(self, values: List[Any]) -> bytes:
        return (self.text % tuple(map(values.__getitem__, self.order))).encode()


_MARKER = re.compile(r'"@(\d+)([df])@"')


_FRAME_PARENTS = [WORLD_FRAME] + [SMPL_JOINT_NAMES[p] for p in SMPL_PARENTS[1:]]
_IDENTITY = {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}
_ORIGIN = {"position": {"x": 0.0, "y": 0.0, "z": 0.0}, "orientation": _IDENTITY}
_JOINT_SIZE = _xyz([JOINT_DIAMETER] * 3)


def _frame_transforms(slot: Callable[[str], str]) -> Dict[str, Any]:
    """``world`` -> ``pelvis``, then each joint under its SMPL parent. Slots: sec, nsec, then
    per joint the translation x y z and the rotation x y z w."""
    sec, nsec = slot("d"), slot("d")
    transforms = []
    for j in range(24):
        translation = _xyz([slot("f") for _ in "xyz"])
        rotation = {c: slot("f") for c in "xyzw"}
        transforms.append(
            {
                "timestamp": {"sec": sec, "nsec": nsec},
                "parent_frame_id": _FRAME_PARENTS[j],
                "child_frame_id": SMPL_JOINT_NAMES[j],
                "translation": translation,
                "rotation": rotation,
            }
        )
    return {"transforms": transforms}


def _scene_update(in_contact: int) -> Callable[[Callable[[str], str]], Dict[str, Any]]:
    """One entity in ``world``: the bones as one line list (parent then child joint position,
    joints 1..23), a sphere per joint, the joint ``in_contact`` green. Slots: sec, nsec, then the
    24 joint positions x y z (each used by the spheres and the line points)."""

    def build(slot: Callable[[str], str]) -> Dict[str, Any]:
        sec, nsec = slot("d"), slot("d")
        joints = [_xyz([slot("f") for _ in "xyz"]) for _ in range(24)]
        points = []
        for j in range(1, 24):
            points += [joints[SMPL_PARENTS[j]], joints[j]]
        spheres = [
            {
                "pose": {"position": joints[j], "orientation": _IDENTITY},
                "size": _JOINT_SIZE,
                "color": _rgba(CONTACT_RGBA if j == in_contact else JOINT_RGBA),
            }
            for j in range(24)
        ]
        line = {
            "type": LINE_LIST,
            "pose": _ORIGIN,
            "thickness": BONE_THICKNESS,
            "scale_invariant": False,
            "points": points,
            "color": _rgba(BONE_RGBA),
            "colors": [],
            "indices": [],
        }
        entity: Dict[str, Any] = {
            "timestamp": {"sec": sec, "nsec": nsec},
            "frame_id": WORLD_FRAME,
            "id": ENTITY_ID,
            "lifetime": {"sec": 0, "nsec": 0},  # 0: until replaced
            "frame_locked": False,
            "metadata": [],
            "spheres": spheres,
            "lines": [line],
        }
        for name in _UNUSED_PRIMITIVES:
            entity[name] = []
        return {"deletions": [], "entities": [entity]}

    return build


_TRANSFORMS = _Template(_frame_transforms)
#: By the joint drawn as in contact: none, the left foot, the right foot.
_SCENES = {j: _Template(_scene_update(j)) for j in (-1, LEFT_FOOT, RIGHT_FOOT)}


def _time(time_ns: int) -> List[int]:
    return list(divmod(int(time_ns), 1_000_000_000))


def frame_transforms(root: np.ndarray, local: np.ndarray, time_ns: int) -> bytes:
    """The JSON ``foxglove.FrameTransforms`` message of one frame of ``BodyPoses``."""
    offsets = WORLD_OFFSETS.copy()
    offsets[0] = root
    values = np.concatenate([offsets, local], axis=1).ravel().tolist()
    return _TRANSFORMS.fill(_time(time_ns) + values)


def contact_joint(contact_index: int) -> int:
    """The foot a contact index puts on the ground (the SMPL joint), or -1."""
    if 0 <= contact_index < 6:
        return LEFT_FOOT
    return RIGHT_FOOT if contact_index >= 6 else -1


def scene_update(joints: np.ndarray, contact_index: int, time_ns: int) -> bytes:
    """The JSON ``foxglove.SceneUpdate`` message of one frame's joint positions (24, 3)."""
    template = _SCENES[contact_joint(contact_index)]
    return template.fill(_time(time_ns) + np.asarray(joints).ravel().tolist())


__all__ = [
    "BodyPoses",
    "ENTITY_ID",
    "FRAME_TRANSFORMS",
    "FRAME_TRANSFORMS_SCHEMA",
    "SCENE_UPDATE",
    "SCENE_UPDATE_SCHEMA",
    "SKELETON_TOPIC",
    "TRANSFORMS_TOPIC",
    "WORLD_FRAME",
    "WORLD_OFFSETS",
    "body_poses",
    "contact_joint",
    "frame_transforms",
    "scene_update",
    "schema_bytes",
]
