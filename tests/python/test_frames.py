"""The frame path end to end: a real loopback capture server sends protobuf envelopes, the real
extension decodes and converts them, and Python sees them by callback and by polling."""

from __future__ import annotations

import asyncio
import gc
import math
import struct
import sys
import threading
import time
import tracemalloc
from typing import Any, Iterator, List, Optional, Sequence, Tuple

import kavlith_ws_sdk_ext as ext
import numpy as np
import pytest
from conftest import POSE, TRANS, Recorder, f32, frame_bytes
from scipy.spatial.transform import Rotation

from kavlith_ws_sdk.sim import schema
from kavlith_ws_sdk.sim.motion import quat_mul
from kavlith_ws_sdk.sim.server import CaptureServer
from kavlith_ws_sdk.sim.wire import (
    NUMBERED_POSE,
    length_delimited,
    numbered_base,
    tag,
    varint,
    with_timestamp,
)

PARENTS = [-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21]
U64 = 1 << 64

# Per convention: (source index, sign) of each output component, translation then quaternion
# vector part; w is never changed.
CONVENTIONS = {
    0: (((0, -1), (1, -1), (2, 1)), ((0, 1), (1, 1), (2, 1))),
    1: (((0, 1), (1, -1), (2, 1)), ((0, 1), (1, -1), (2, -1))),
    2: (((0, -1), (2, -1), (1, -1)), ((0, 1), (2, -1), (1, 1))),
    3: (((0, -1), (2, 1), (1, 1)), ((0, -1), (2, 1), (1, 1))),
    4: (((0, -1), (1, 1), (2, -1)), ((0, -1), (1, 1), (2, -1))),
    5: (((0, -1), (2, 1), (1, -1)), ((0, -1), (2, -1), (1, -1))),
    # SMPL's own axes: Client only (the raw module converts 6 as 0).
    6: (((0, 1), (1, 1), (2, 1)), ((0, 1), (1, 1), (2, 1))),
}

Frame = Tuple[Any, ...]  # (trans, quats, contact_index, timestamp)


# -- wire helpers -----------------------------------------------------------------------------


def wrap_pose(pose_bytes: bytes, contact_bytes: bytes = b"") -> bytes:
    """A ToUnity whose hardware capture payload holds these Pose (and ContactInfo) bytes."""
    cap = length_delimited(1, pose_bytes)
    if contact_bytes:
        cap += length_delimited(2, contact_bytes)
    return length_delimited(8, cap)


def pose_message_bytes(trans: Sequence[float] = TRANS, pose: Sequence[float] = POSE) -> bytes:
    p = schema.Pose()
    p.trans_xyz.extend(trans)
    p.smpl_pose_24.extend(pose)
    return bytes(p.SerializeToString())


def unpacked_frame() -> bytes:
    body = b"".join(tag(1, 5) + struct.pack("<f", v) for v in TRANS)
    body += b"".join(tag(2, 5) + struct.pack("<f", v) for v in POSE)
    contact = tag(2, 0) + varint(0) + tag(2, 0) + varint(1)  # right foot: False, True
    return wrap_pose(body, contact)


def capture_info_frame() -> bytes:
    env = schema.ToUnity()
    env.capture_info.pose.trans_xyz.extend(TRANS)
    env.capture_info.pose.smpl_pose_24.extend(POSE)
    return bytes(env.SerializeToString())


# -- oracle -----------------------------------------------------------------------------------


def oracle(
    trans: Sequence[float], pose: Sequence[float], coordinate_type: int, global_rotation: bool
) -> Tuple[List[float], np.ndarray]:
    """Expected translation and 24 x 4 quaternions, in double precision."""
    local = Rotation.from_rotvec(np.asarray(pose[:72], dtype=np.float64).reshape(24, 3)).as_quat()
    chain = np.empty((24, 4))
    for j in range(24):
        q = local[j]
        if global_rotation and j:
            q = quat_mul(chain[PARENTS[j]], q)
            q = q / np.linalg.norm(q)
            if q[3] < 0:
                q = -q
        chain[j] = q
    trans_map, quat_map = CONVENTIONS[coordinate_type]
    out_t = [sign * float(trans[src]) for src, sign in trans_map]
    out_q = chain.copy()
    for i, (src, sign) in enumerate(quat_map):
        out_q[:, i] = sign * chain[:, src]
    return out_t, out_q


def assert_quats_close(
    got: Sequence[Sequence[float]], expected: np.ndarray, global_rotation: bool, tol: float
) -> None:
    got_a = np.asarray(got, dtype=np.float64)
    assert got_a.shape == (24, 4)
    for j in range(24):
        exp = expected[j]
        err = np.max(np.abs(got_a[j] - exp))
        if global_rotation and j and abs(exp[3]) < 1e-4:
            # w near 0: single and double precision may pick opposite signs of the same rotation.
            err = min(err, np.max(np.abs(got_a[j] + exp)))
        assert err <= tol, f"joint {j}: got {got_a[j]}, expected {exp}"


# -- fixtures ---------------------------------------------------------------------------------


def _noop(*args: Any) -> None:
    pass


def apply_settings(coordinate_type: int, global_rotation: int) -> None:
    """Sets the process-wide conversion settings the way users do: by creating a client."""
    h = ext.kavlith_ws_sdk_new(None, _noop, _noop, coordinate_type, global_rotation)
    ext.kavlith_ws_sdk_release(h)


def pong(server: CaptureServer, timeout: float = 5.0) -> None:
    """Round trip of a ping: the client has handled every message sent before it."""

    async def go() -> None:
        waiter = await server.peers[-1].connection.ping()
        await waiter

    assert server.loop is not None
    asyncio.run_coroutine_threadsafe(go(), server.loop).result(timeout)


class Link:
    """One connected client on its own server, shared by the tests of this module that only
    need a stream of frames; each test sets the conversion settings it needs."""

    def __init__(self) -> None:
        self.server = CaptureServer().start()
        self.rec = Recorder()
        self.handle = ext.kavlith_ws_sdk_new(self.rec, self.rec.on_frame, self.rec.on_close, 0, 0)

    def open(self) -> None:
        assert ext.kavlith_ws_sdk_open(self.handle, self.server.port, "frames", 7) == 0
        assert len(self.server.wait_for_hellos(1)) == 1

    def count(self) -> int:
        return len(self.rec.frames)

    def send_and_wait(self, payload: bytes, expect_callbacks: int = 1) -> List[Frame]:
        """Sends one payload followed by a barrier frame; returns the frames the payload caused."""
        base = self.count()
        self.server.send(payload)
        self.server.send(frame_bytes(timestamp=BARRIER_TS))
        frames = self.rec.wait_frames(base + expect_callbacks + 1)
        new = frames[base:]
        assert new[-1][3] == BARRIER_TS, "barrier frame did not arrive last"
        return new[:-1]

    def send_frame(self, payload: bytes) -> Frame:
        base = self.count()
        self.server.send(payload)
        frames = self.rec.wait_frames(base + 1)
        assert len(frames) == base + 1
        return frames[base]

    def poll(self) -> Optional[Frame]:
        return ext.kavlith_ws_sdk_get_last_msg(self.handle)

    def release(self) -> None:
        ext.kavlith_ws_sdk_release(self.handle)
        self.server.stop()


BARRIER_TS = 999


@pytest.fixture(scope="module")
def link() -> Iterator[Link]:
    lk = Link()
    try:
        lk.open()
        yield lk
    finally:
        lk.release()


@pytest.fixture
def settings0(link: Link) -> Link:
    apply_settings(0, 0)
    return link


def expected_frame(
    trans: Sequence[float] = TRANS,
    pose: Sequence[float] = POSE,
    contact: int = -1,
    ts: int = 0,
) -> Tuple[List[float], np.ndarray, int, int]:
    t, q = oracle(trans, pose, 0, False)
    return t, q, contact, ts


def assert_frame(got: Frame, expected: Tuple[List[float], np.ndarray, int, int]) -> None:
    trans, quats, contact, ts = got
    exp_t, exp_q, exp_c, exp_ts = expected
    assert trans == exp_t
    assert_quats_close(quats, exp_q, False, 1e-6)
    assert (contact, ts) == (exp_c, exp_ts)


# -- intake -----------------------------------------------------------------------------------

SEVEN_LEFT = [False] * 6 + [True]

ACCEPTED = [
    pytest.param(frame_bytes(trans=TRANS + [9.0]), expected_frame(), id="trans4"),
    pytest.param(frame_bytes(pose=POSE + [5.0, 6.0, 7.0]), expected_frame(), id="pose75"),
    pytest.param(frame_bytes(), expected_frame(), id="no_contact_info"),
    pytest.param(
        frame_bytes(left=[False, True, False, False, False, True], right=[False] * 6),
        expected_frame(contact=5),
        id="contact5",
    ),
    pytest.param(
        frame_bytes(left=[False, True, False, False, False, True], right=[True] + [False] * 5),
        expected_frame(contact=6),
        id="contact6",
    ),
    pytest.param(
        frame_bytes(left=[], right=[False, False, True, False, False, False]),
        expected_frame(contact=8),
        id="contact8",
    ),
    pytest.param(frame_bytes(left=[True]), expected_frame(contact=0), id="contact0"),
    pytest.param(frame_bytes(left=SEVEN_LEFT), expected_frame(contact=6), id="seven_left"),
    pytest.param(frame_bytes(timestamp=123), expected_frame(ts=123), id="ts123"),
    # -5 * 10000 divided back is -5, which the unsigned field holds as 2^64 - 5.
    pytest.param(frame_bytes(timestamp=-5), expected_frame(ts=U64 - 5), id="ts_minus5"),
    # 922337203685478 * 10000 wraps to -2^63 + 4192; divided back: -922337203685477.
    pytest.param(
        frame_bytes(timestamp=922337203685478),
        expected_frame(ts=U64 - 922337203685477),
        id="ts_wraps",
    ),
    pytest.param(unpacked_frame(), expected_frame(contact=7), id="unpacked"),
    pytest.param(frame_bytes() + tag(50, 0) + varint(300), expected_frame(), id="unknown_field"),
]

REJECTED = [
    pytest.param(frame_bytes(trans=TRANS[:2]), id="trans2"),
    pytest.param(frame_bytes(pose=POSE[:71]), id="pose71"),
    pytest.param(capture_info_frame(), id="capture_info"),
    pytest.param(
        bytes(schema.running_info_envelope(30.0, timestamp=5).SerializeToString()),
        id="running_info",
    ),
    pytest.param(b"", id="empty"),
    pytest.param(b"\xff\xff\xff\xff", id="garbage"),
    pytest.param(frame_bytes()[:-10], id="truncated"),
    pytest.param(
        wrap_pose(pose_message_bytes() + length_delimited(6, b"\xff")), id="choice_not_utf8"
    ),
]


@pytest.mark.parametrize("payload, expected", ACCEPTED)
def test_accepted_message_reaches_callback_and_poll(
    settings0: Link, payload: bytes, expected: Any
) -> None:
    new = settings0.send_and_wait(payload, expect_callbacks=1)
    assert len(new) == 1
    assert_frame(new[0], expected)
    # The barrier frame is the latest now; send the case again alone to poll it.
    frame = settings0.send_frame(payload)
    assert settings0.poll() == frame
    assert_frame(frame, expected)


@pytest.mark.parametrize("payload", REJECTED)
def test_rejected_message_calls_nothing_and_keeps_the_frame(
    settings0: Link, payload: bytes
) -> None:
    before = settings0.send_frame(frame_bytes(timestamp=41, left=[True]))
    settings0.server.send(payload)
    pong(settings0.server)
    assert settings0.poll() == before
    assert settings0.send_and_wait(payload, expect_callbacks=0) == []


def test_poll_before_any_frame_is_none_however_many_rejections(make_client, server) -> None:
    c = make_client()
    assert c.open(server.port) == 0
    server.wait_for_hellos(1)
    for payload in (b"", capture_info_frame(), frame_bytes(pose=POSE[:71])):
        server.send(payload)
    pong(server)
    assert c.last() is None
    assert c.rec.frames == []


def test_frame_survives_close_and_reopen(make_client, server) -> None:
    c = make_client()
    assert c.open(server.port) == 0
    server.wait_for_hellos(1)
    server.send(frame_bytes(timestamp=77))
    (first,) = c.rec.wait_frames(1)
    c.close()
    assert c.last() == first
    assert c.open(server.port) == 0
    server.wait_for_hellos(2)
    assert c.last() == first
    server.send(frame_bytes(timestamp=78))
    frames = c.rec.wait_frames(2)
    assert frames[1][3] == 78
    assert c.last() == frames[1]


def test_callback_and_poll_give_identical_values(settings0: Link) -> None:
    rng = np.random.default_rng(5)
    for coordinate_type, global_rotation in ((0, 0), (3, 1), (5, 1)):
        apply_settings(coordinate_type, global_rotation)
        pose = f32(rng.uniform(-2, 2, 72))
        frame = settings0.send_frame(
            frame_bytes(trans=f32(rng.uniform(-3, 3, 3)), pose=pose, timestamp=31, left=[True])
        )
        polled = settings0.poll()
        assert polled == frame
        # The same floats bit for bit, negative zeros included.
        assert [math.copysign(1, v) for v in polled[0]] == [math.copysign(1, v) for v in frame[0]]


# -- settings ---------------------------------------------------------------------------------

# A frame whose translation and root rotation show the convention, and whose joint 3 shows
# whether rotations are accumulated.
SETTINGS_TRANS = f32([1.0, 2.0, 3.0])
SETTINGS_POSE = f32([0.3, -0.6, 0.9] + [0.0] * 6 + [0.5, 0.2, -0.4] + [0.0] * 60)


@pytest.mark.parametrize(
    "requested, effective",
    [(t, t) for t in range(6)] + [(6, 0), (100, 0), (-1, 0), (2**31 - 1, 0), (-(2**31), 0)],
)
def test_coordinate_type_outside_0_to_5_becomes_0(
    link: Link, requested: int, effective: int
) -> None:
    apply_settings(requested, 0)
    trans, quats, _, _ = link.send_frame(frame_bytes(SETTINGS_TRANS, SETTINGS_POSE))
    exp_t, exp_q = oracle(SETTINGS_TRANS, SETTINGS_POSE, effective, False)
    assert trans == exp_t
    assert_quats_close(quats, exp_q, False, 1e-6)


@pytest.mark.parametrize(
    "flag, on",
    [(0, False), (1, True), (-1, True), (2, True), (256, False), (512, False), (257, True)],
)
def test_global_rotation_flag_uses_its_low_byte(link: Link, flag: int, on: bool) -> None:
    apply_settings(0, flag)
    _, quats, _, _ = link.send_frame(frame_bytes(SETTINGS_TRANS, SETTINGS_POSE))
    _, exp_q = oracle(SETTINGS_TRANS, SETTINGS_POSE, 0, on)
    assert_quats_close(quats, exp_q, on, 1e-6)


def test_later_client_creation_changes_earlier_clients_output(make_client, server) -> None:
    first = make_client(0, 0)
    assert first.open(server.port) == 0
    server.wait_for_hellos(1)
    payload = frame_bytes(SETTINGS_TRANS, SETTINGS_POSE)
    server.send(payload)
    (before,) = first.rec.wait_frames(1)

    make_client(4, 1)  # never opened: its creation alone changes the settings
    server.send(payload)
    after = first.rec.wait_frames(2)[1]
    exp_t, exp_q = oracle(SETTINGS_TRANS, SETTINGS_POSE, 4, True)
    assert after[0] == exp_t
    assert_quats_close(after[1], exp_q, True, 1e-6)
    assert after != before
    # Polling converts with the settings of the moment too.
    assert first.last() == after


# -- conversion against an independent oracle ------------------------------------------------


@pytest.mark.parametrize("global_rotation", [0, 1])
@pytest.mark.parametrize("coordinate_type", range(6))
def test_random_poses_match_double_precision_oracle(
    link: Link, coordinate_type: int, global_rotation: int
) -> None:
    apply_settings(coordinate_type, global_rotation)
    rng = np.random.default_rng(1000 * coordinate_type + global_rotation)
    for i in range(15):
        # Angles up to 1.5 pi, so some local quaternions have a negative w.
        dirs = rng.normal(size=(24, 3))
        dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
        pose = f32((dirs * rng.uniform(0, 1.5 * math.pi, (24, 1))).ravel())
        trans = f32(rng.uniform(-5, 5, 3))
        trans_out, quats, _, _ = link.send_frame(frame_bytes(trans, pose, timestamp=i))
        exp_t, exp_q = oracle(trans, pose, coordinate_type, bool(global_rotation))
        assert trans_out == exp_t
        # Single precision, accumulated over up to nine chained products.
        assert_quats_close(quats, exp_q, bool(global_rotation), 2e-5 if global_rotation else 1e-6)


def test_root_half_turn_gives_tiny_negative_w_end_to_end(link: Link) -> None:
    pose = f32([math.pi, 0, 0] + [0.0] * 69)
    apply_settings(0, 0)
    _, local, _, _ = link.send_frame(frame_bytes(pose=pose))
    apply_settings(0, 1)
    _, chained, _, _ = link.send_frame(frame_bytes(pose=pose))
    for quats in (local, chained):
        x, y, z, w = quats[0]
        assert (x, y, z) == (1.0, 0.0, 0.0)
        assert -1e-7 < w < 0.0
    assert all(q == [0.0, 0.0, 0.0, 1.0] for q in local[1:])
    for q in chained[1:]:
        assert q[:3] == [-1.0, 0.0, 0.0]
        assert 0.0 < q[3] < 1e-6


@pytest.mark.parametrize(
    "coordinate_type, trans_signs, quat_signs",
    [(0, (-1, -1, 1), (1, 1, 1, 1)), (1, (1, -1, 1), (1, -1, -1, 1))],
)
def test_negative_zeros_reach_python(
    link: Link, coordinate_type: int, trans_signs: Tuple[int, ...], quat_signs: Tuple[int, ...]
) -> None:
    apply_settings(coordinate_type, 0)
    trans, quats, _, _ = link.send_frame(frame_bytes([0.0] * 3, [0.0] * 72))
    assert tuple(math.copysign(1, v) for v in trans) == trans_signs
    for q in quats:
        assert q == [0.0, 0.0, 0.0, 1.0]
        assert tuple(math.copysign(1, v) for v in q) == quat_signs


# -- Python objects and threads ---------------------------------------------------------------


def test_streamed_frames_leave_no_python_objects_behind(server: CaptureServer) -> None:
    calls = [0]
    user = object()

    def on_frame(u: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        calls[0] += 1

    handle = ext.kavlith_ws_sdk_new(user, on_frame, _noop, 2, 1)
    try:
        assert ext.kavlith_ws_sdk_open(handle, server.port, "leak", 1) == 0
        server.wait_for_hellos(1)
        n = 3000
        payloads = [frame_bytes(timestamp=i, pose=POSE) for i in range(n + 200)]
        # Warm up so that lazily created interpreter state is not counted.
        server.send_many(payloads[:200])
        pong(server)
        gc.collect()
        user_refs = sys.getrefcount(user)
        callable_refs = sys.getrefcount(on_frame)
        tracemalloc.start()
        try:
            before = tracemalloc.take_snapshot()
            server.send_many(payloads[200:])
            pong(server)
            gc.collect()
            after = tracemalloc.take_snapshot()
        finally:
            tracemalloc.stop()
        assert calls[0] == n + 200
        grown = sum(s.size_diff for s in after.compare_to(before, "filename"))
        # A leaked frame (25 lists, 99 floats, a tuple) is about 5 KB: 3000 would be ~15 MB.
        assert grown < 1_000_000, f"{grown} bytes still allocated after {n} frames"
        assert sys.getrefcount(user) == user_refs
        assert sys.getrefcount(on_frame) == callable_refs
    finally:
        ext.kavlith_ws_sdk_release(handle)


def test_poll_from_inside_the_pose_callable_sees_the_same_frame(server: CaptureServer) -> None:
    seen: List[Tuple[Frame, Optional[Frame]]] = []
    handle_box: List[int] = []

    def on_frame(u: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        seen.append(((trans, quats, contact, ts), ext.kavlith_ws_sdk_get_last_msg(handle_box[0])))

    handle = ext.kavlith_ws_sdk_new(None, on_frame, _noop, 1, 1)
    handle_box.append(handle)
    try:
        assert ext.kavlith_ws_sdk_open(handle, server.port, "inside", 1) == 0
        server.wait_for_hellos(1)
        server.send_many([frame_bytes(timestamp=i, left=[True] * (i % 3)) for i in range(50)])
        pong(server)
        assert len(seen) == 50
        for frame, polled in seen:
            assert polled == frame
    finally:
        ext.kavlith_ws_sdk_release(handle)


def indexed_frame(i: int) -> bytes:
    """A frame whose every field encodes i, so a torn copy shows as a mismatch."""
    return frame_bytes(trans=[float(i)] * 3, pose=[0.001 * (i % 1000)] * 72, timestamp=i)


def indexed_quat_x(i: int) -> float:
    """x of joint quaternions of indexed_frame(i): a turn of sqrt(3) a about (1, 1, 1)."""
    a = float(np.float32(0.001 * (i % 1000)))
    return math.sin(math.sqrt(3) * a / 2) / math.sqrt(3)


def test_poll_from_another_thread_while_frames_stream(make_client, server) -> None:
    c = make_client(0, 0)
    assert c.open(server.port) == 0
    server.wait_for_hellos(1)
    n = 3000
    polled: List[Tuple[int, List[float], List[float], List[float]]] = []
    stop = threading.Event()
    errors: List[BaseException] = []

    def poller() -> None:
        try:
            deadline = time.monotonic() + 30
            # Runs until told to stop, but not before it has seen a frame.
            while time.monotonic() < deadline and len(polled) < 50_000:
                if stop.is_set() and polled:
                    break
                m = c.last()
                if m is not None:
                    trans, quats, _, ts = m
                    polled.append((ts, trans, quats[0], quats[23]))
        except Exception as e:  # reported by the main thread
            errors.append(e)

    t = threading.Thread(target=poller)
    t.start()
    try:
        server.send_many([indexed_frame(i) for i in range(1, n + 1)])
        frames = c.rec.wait_frames(n, timeout=30)
    finally:
        stop.set()
        t.join(10)
    assert not errors
    assert len(frames) == n
    assert polled, "the poller never saw a frame"
    last_ts = 0
    for ts, trans, q0, q23 in polled:
        assert 1 <= ts <= n
        assert ts >= last_ts  # frames are published in order
        last_ts = ts
        assert trans == [-float(ts), -float(ts), float(ts)]
        assert abs(q0[0] - indexed_quat_x(ts)) < 1e-5
        assert q23 == q0
    assert c.last()[3] == n


@pytest.mark.parametrize("timestamp", [0, 1, 127, 128, 16383, 16384, 2**32, 2**63 - 1])
def test_hand_written_timestamp_reads_back_through_the_protobuf_runtime(timestamp: int) -> None:
    # The numbered streams and the hand-made frames above rely on these bytes.
    env = schema.ToUnity.FromString(with_timestamp(timestamp, numbered_base()))
    assert env.timestamp == timestamp
    assert list(env.hardware_capture_info.pose.smpl_pose_24) == f32(NUMBERED_POSE)
