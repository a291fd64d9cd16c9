"""Writes the seed corpus of the intake fuzzer: valid frame envelopes and near misses.

Usage: python3 tests/fuzz/make_corpus.py OUT_DIR

Built with the package's own schema classes, so the seeds follow the schema the client is
compiled from. Each seed is one file named after the case it shows."""

from __future__ import annotations

import math
import sys
from pathlib import Path
from typing import Dict, List

from kavlith_ws_sdk.sim.schema import ToUnity, frame_envelope, running_info_envelope


def pose_values(n: int) -> List[float]:
    return [0.01 * (i % 13) - 0.05 for i in range(n)]


def seeds() -> Dict[str, bytes]:
    out: Dict[str, bytes] = {}

    def add(name: str, env: object) -> None:
        out[name] = env.SerializeToString()  # type: ignore[attr-defined]

    six_false = [False] * 6
    add("frame_plain", frame_envelope([0.1, 0.9, 3.0], pose_values(72), 123))
    add("frame_no_contact", frame_envelope([0, 0, 0], pose_values(72), 0))
    add(
        "frame_left_5",
        frame_envelope(
            [1, 2, 3], pose_values(72), 7, [False, True, False, False, False, True], six_false
        ),
    )
    add(
        "frame_right_0",
        frame_envelope(
            [1, 2, 3],
            pose_values(72),
            8,
            [False, True, False, False, False, True],
            [True] + [False] * 5,
        ),
    )
    add("frame_left_seven", frame_envelope([1, 2, 3], pose_values(72), 9, [False] * 6 + [True], []))
    for i in range(6):  # every contact index once: left foot 0..5, right foot 6..11
        flags = [j == i for j in range(6)]
        add(f"frame_left_only_{i}", frame_envelope([1, 2, 3], pose_values(72), 30 + i, flags, []))
        add(f"frame_right_only_{i}", frame_envelope([1, 2, 3], pose_values(72), 40 + i, [], flags))
    add("frame_left_300", frame_envelope([1, 2, 3], pose_values(72), 10, [True] * 300, []))
    add("frame_extra_values", frame_envelope([1, 2, 3, 4], pose_values(75), -5))
    add("frame_ts_max", frame_envelope([1, 2, 3], pose_values(72), 2**63 - 1))
    add("frame_ts_min", frame_envelope([1, 2, 3], pose_values(72), -(2**63)))
    add(
        "frame_nan_inf",
        frame_envelope([math.nan, math.inf, -math.inf], [math.nan, math.inf, -math.inf] * 24, 11),
    )
    add("frame_huge", frame_envelope([3e38, -3e38, 1e-45], [3e38, -3e38, 1e-45] * 24, 12))
    add("frame_zero_rotations", frame_envelope([0, 0, 0], [0.0] * 72, 13))
    add("frame_half_turns", frame_envelope([0, 0, 0], [math.pi, 0.0, 0.0] * 24, 14))
    add("reject_trans_2", frame_envelope([1, 2], pose_values(72), 15))
    add("reject_pose_71", frame_envelope([1, 2, 3], pose_values(71), 16))
    add("running_info", running_info_envelope(60.0, 17))

    env = frame_envelope([1, 2, 3], pose_values(72), 18)
    env.extra_info = b"\x00" * 64
    env.type = 3
    add("frame_with_extra_info", env)

    env = ToUnity()
    env.timestamp = 19
    env.capture_info.pose.trans_xyz.extend([1, 2, 3])
    env.capture_info.pose.smpl_pose_24.extend(pose_values(72))
    add("capture_info_pose", env)

    env = ToUnity()
    env.hardware_capture_info.contact_info.left_foot_contact.extend([True])
    add("hardware_without_pose", env)

    env = frame_envelope([1, 2, 3], pose_values(72), 20, [True], [])
    env.hardware_capture_info.hand.left.hand19.extend(pose_values(19))
    env.hardware_capture_info.pose.choice = "walk"
    add("frame_with_hand", env)

    out["empty"] = b""
    valid = out["frame_plain"]
    out["truncated_frame"] = valid[: len(valid) // 2]
    out["frame_unknown_field"] = valid + b"\xf8\x07\x01"  # field 127, varint 1
    # The same frame twice: the second payload's scalars win, repeated fields append.
    out["frame_concatenated"] = valid + valid
    return out


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    target = Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (target / name).write_bytes(data)
    print(f"make_corpus: {len(seeds())} seeds in {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
