"""The C library's clients with their own settings against the Python ``Client``: the same
frames, sent to both, come out of ``kavlith_ws_sdk_read`` exactly as out of ``Client.read()``
(every field, every bit), and the statistics agree with ``Client.stats``: exactly where they
count, within the clocks' noise where each client estimates for itself."""

from __future__ import annotations

import ctypes
import math
import time
from typing import Any, Callable, Iterator, List, Tuple

import numpy as np
import pytest
from c_library import Frame, Options, Stats, library_path, load
from conftest import POSE, TRANS, CaptureServer, f32, frame_bytes

from kavlith_ws_sdk import Client, Convention, FrameBatch

CLIB = library_path()
pytestmark = pytest.mark.skipif(
    CLIB is None, reason="needs the C library from the C++ build (scripts/test.sh builds it)"
)

OK = 0


@pytest.fixture(scope="module")
def lib() -> Any:
    assert CLIB is not None
    return load(CLIB)


@pytest.fixture
def c_client(lib: Any) -> Iterator[Callable[..., int]]:
    """Creates C clients with the given settings; releases them at teardown."""
    made: List[int] = []

    def create(convention: int, global_rotation: bool, queue_size: int) -> int:
        options = Options()
        lib.kavlith_ws_sdk_options_init(ctypes.byref(options))
        options.coordinate_type = convention
        options.global_rotation = int(global_rotation)
        options.queue_size = queue_size
        options.host = b"127.0.0.1"
        handle = ctypes.c_void_p()
        assert lib.kavlith_ws_sdk_create(ctypes.byref(options), ctypes.byref(handle)) == OK
        assert handle.value is not None
        made.append(handle.value)
        return handle.value

    yield create
    for handle in made:
        lib.kavlith_ws_sdk_release(handle)


def c_read_all(lib: Any, handle: int, capacity: int) -> List[Frame]:
    frames = (Frame * capacity)()
    count = ctypes.c_size_t()
    rc = lib.kavlith_ws_sdk_read(
        handle, frames, ctypes.sizeof(Frame), capacity, 0, 0, ctypes.byref(count)
    )
    assert rc == OK
    return list(frames[: count.value])


def c_stats(lib: Any, handle: int) -> Stats:
    stats = Stats()
    stats.size = ctypes.sizeof(Stats)
    assert lib.kavlith_ws_sdk_get_stats(handle, ctypes.byref(stats)) == OK
    return stats


def pose_at(i: int) -> Tuple[List[float], List[float]]:
    """A frame that differs from its neighbours in every value."""
    trans = f32([t + 0.001 * i for t in TRANS])
    pose = f32([p * (1.0 + 0.01 * (i % 7)) - 0.002 * i for p in POSE])
    return trans, pose


@pytest.mark.parametrize(
    ("convention", "global_rotation"), [(0, False), (2, True), (3, False), (5, True), (6, True)]
)
def test_read_gives_the_frames_client_read_gives_and_the_same_statistics(
    lib: Any,
    c_client: Callable[..., int],
    make_server: Callable[..., CaptureServer],
    convention: int,
    global_rotation: bool,
) -> None:
    server = make_server()
    handle = c_client(convention, global_rotation, 512)
    assert lib.kavlith_ws_sdk_open(handle, server.port, b"c", 1, 1) == OK
    with Client(
        server.port,
        convention=Convention(convention),
        global_rotation=global_rotation,
        queue_size=512,
    ) as client:
        peers = server.wait_for_peers(2)
        assert len(peers) == 2
        # 200 frames at 100 Hz by their stamps, one missing (frame 120) and the rest sent as
        # they fall due, with contact flags in a few.
        start_ms = int(time.time() * 1000)
        payloads = []
        for i in range(200):
            if i == 120:
                continue
            trans, pose = pose_at(i)
            left = [i % 3 == 0] * 2 if i % 5 == 0 else None
            payloads.append(frame_bytes(trans, pose, start_ms + 10 * i, left=left))
        for k in range(0, len(payloads), 10):
            for peer in (0, 1):
                server.send_many(payloads[k : k + 10], peer=peer)
            time.sleep(0.1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (
            c_stats(lib, handle).received < len(payloads) or client.stats.received < len(payloads)
        ):
            time.sleep(0.01)
        frames = c_read_all(lib, handle, 512)
        batch: FrameBatch = client.read()
        py_stats = client.stats

    assert len(frames) == len(batch) == len(payloads)
    assert np.array_equal(
        np.array([f.trans[:] for f in frames], dtype=np.float32), batch.translation
    )
    quats = np.array([[list(q) for q in f.quat] for f in frames], dtype=np.float32)
    assert quats.tobytes() == batch.quaternions.tobytes()  # to the last bit, signs of zero too
    assert [f.timestamp for f in frames] == batch.timestamp.tolist()
    assert [f.contact_index for f in frames] == batch.contact_index.tolist()
    assert [f.sequence for f in frames] == batch.sequence.tolist() == list(range(1, 200))
    # Each client took its own arrival times, on the same clock: a few ms apart at most.
    received = np.array([f.received_ns for f in frames], dtype=np.int64)
    assert np.all(np.abs(received - batch.received_ns) < 200e6)

    s = c_stats(lib, handle)
    assert s.received == py_stats.received == len(payloads)
    assert s.dropped == py_stats.dropped == 0
    assert s.missing_frames == py_stats.missing_frames == 1
    assert s.duplicates == py_stats.duplicates == 0
    assert s.reordered == py_stats.reordered == 0
    assert py_stats.nominal_rate_hz is not None
    assert math.isclose(s.nominal_rate_hz, py_stats.nominal_rate_hz, rel_tol=0.01)
    assert s.latency_window_s == py_stats.latency_window_s
    for name in ("clock_offset_s", "latency_p50_s", "jitter_s"):
        ours, theirs = getattr(s, name), getattr(py_stats, name)
        assert theirs is not None and not math.isnan(ours), name
        # Two estimates from the same frames, arriving a hair apart: within 50 ms of each other
        # on a loaded machine.
        assert abs(ours - theirs) < 0.05, (name, ours, theirs)


def test_version_and_the_struct_sizes_the_header_states(lib: Any) -> None:
    from kavlith_ws_sdk import __version__

    major, minor, patch = (int(p) for p in __version__.split("."))
    assert lib.kavlith_ws_sdk_version() == major * 10000 + minor * 100 + patch
    assert lib.kavlith_ws_sdk_version_str().decode() == __version__
    options = Options()
    lib.kavlith_ws_sdk_options_init(ctypes.byref(options))
    assert options.size == ctypes.sizeof(Options)
    assert (options.coordinate_type, options.queue_size, options.host) == (0, 256, None)
    assert options.latency_window_s == 10.0
