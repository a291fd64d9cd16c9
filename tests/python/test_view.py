"""The browser view: a real headless Chromium shows the skeleton of a live stream, the server
listens on the loopback host only, a recording plays and follows its timeline slider, and the
ground is drawn under a body however far it has walked."""

from __future__ import annotations

import socket
import sys
import threading
import time
from typing import Any, Iterator, List

import numpy as np
import pytest

if sys.platform == "win32":
    pytest.skip(
        "drives Debian's headless Chromium and reads listening sockets from /proc",
        allow_module_level=True,
    )

viser = pytest.importorskip("viser", reason="needs viser, the browser view's server")

# viser's wire format: zstd-packed msgpack (both are viser's own dependencies)
import msgspec  # noqa: E402
import zstandard  # noqa: E402
from websockets.sync.client import connect  # noqa: E402
from websockets.typing import Subprotocol  # noqa: E402

from browser import Browser, chromium_path  # noqa: E402
from gauges import rss_kb_of  # noqa: E402
from netcheck import listening_addresses, unsent_bytes  # noqa: E402
from kavlith_ws_sdk.tools.view import (  # noqa: E402
    BONE_COLOUR,
    RecordingPlayer,
    SkeletonView,
    joint_positions,
)

WIDTH, HEIGHT = 800, 500


def bone_pixels(rgb: np.ndarray) -> np.ndarray:
    """Mask of pixels near the bone colour (shading and edges allowed for)."""
    diff = np.abs(rgb.astype(int) - np.array(BONE_COLOUR)).max(axis=2)
    return diff < 50


@pytest.fixture
def browser() -> Iterator[Browser]:
    if chromium_path() is None:
        pytest.fail("chromium is not installed; scripts/setup.sh installs it")
    b = Browser(WIDTH, HEIGHT)
    yield b
    b.close()


def test_live_view_draws_the_walking_skeleton_and_listens_on_loopback_only(
    run: Any, browser: Browser, tmp_path: Any
) -> None:
    sim = run("sim", "--port", "0", "--rate", "60")
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    view = run("view", "--port", str(port), "--http-port", "0", "--seconds", "120")
    url = view.wait_line(r"at (http://127\.0\.0\.1:(\d+)/) \(Ctrl-C stops\)", timeout=30)
    http_port = int(url.group(2))

    listening = listening_addresses(view.popen.pid)
    assert ("127.0.0.1", http_port) in listening
    assert {addr for addr, _ in listening} == {"127.0.0.1"}, listening

    browser.open(url.group(1))

    def body_in_the_middle(rgb: np.ndarray) -> bool:
        return bool(bone_pixels(rgb)[:, WIDTH // 3 : 2 * WIDTH // 3].sum() > 300)

    png, rgb = browser.wait_for(body_in_the_middle, timeout=90)
    (tmp_path / "view.png").write_bytes(png)
    mask = bone_pixels(rgb)
    middle = mask[:, WIDTH // 3 : 2 * WIDTH // 3].sum()
    assert middle > 300, f"no skeleton drawn; screenshot in {tmp_path / 'view.png'}"
    # The followed body stays in the middle: nothing bone-coloured near the left edge (above
    # the axes gizmo in the bottom-left corner, whose red axis blends into nearby colours).
    assert mask[: int(0.8 * len(mask)), : WIDTH // 8].sum() == 0
    # It is a figure taller than wide, not a stray stroke.
    rows, cols = np.nonzero(mask[:, WIDTH // 4 : 3 * WIDTH // 4])
    assert np.ptp(rows) > 100 and np.ptp(rows) > np.ptp(cols)

    view.stop_with_ctrl_c()
    assert "stopped after drawing" in view.stdout
    sim.stop_with_ctrl_c()


def test_a_recording_plays_and_follows_the_timeline_slider(
    record_take: Any, random_poses: Any
) -> None:
    poses, trans = random_poses(30)
    rec = record_take(poses, trans, 3, True)
    view = SkeletonView("127.0.0.1", 0)
    try:
        player = RecordingPlayer(view, rec)
        status: List[str] = []
        player.tick(100.0)
        status.append(view.status.content)
        step = player.step  # about 0.01 s: the simulator's 100 Hz
        player.tick(100.0 + 10.5 * step)
        status.append(view.status.content)
        player.playing.value = False
        player.tick(101.0)  # paused: stays
        status.append(view.status.content)
        player.slider.value = 25  # the user drags the slider
        player.tick(101.1)
        status.append(view.status.content)
        player.playing.value = True
        player.tick(101.1 + 7.5 * step)  # plays on from there and wraps around the end
        status.append(view.status.content)
    finally:
        view.stop()
    firsts = [s.split(",")[0] for s in status]
    assert firsts == [
        "frame 1 of 30",
        "frame 11 of 30",
        "frame 11 of 30",
        "frame 26 of 30",
        "frame 3 of 30",
    ]
    assert player.slider.value == 2


def test_view_reports_a_port_in_use(run: Any) -> None:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        taken = s.getsockname()[1]
        view = run("view", "--http-port", str(taken), "--seconds", "5")
        assert view.finish(60) == 1
    assert f"kavlith view: error: port {taken} on 127.0.0.1 is already in use" in view.stderr
    assert "Traceback" not in view.stderr


def grid_pixels(rgb: np.ndarray) -> np.ndarray:
    """Mask of the ground grid's grey lines (viser draws them in greys between 140 and 200)."""
    r, g, b = (rgb[..., c].astype(int) for c in range(3))
    grey = (abs(r - g) < 10) & (abs(g - b) < 10)
    return grey & (r > 110) & (r < 225)


def test_the_ground_is_drawn_under_a_body_far_from_the_origin(
    browser: Browser, tmp_path: Any
) -> None:
    standing = np.tile(np.array([0, 0, 0, 1], np.float32), (24, 1))
    far = np.array([-43.2, 0.9, 61.7], np.float32)  # SMPL axes: 75 m from where it started
    joints = joint_positions(far, standing, 4, False)
    view = SkeletonView("127.0.0.1", 0)
    try:
        view.draw(joints, -1, "far away", trail=joints[None, 0])
        # The patch sits under the body, on whole sections.
        gx, gy, gz = view.ground.position
        assert abs(gx - joints[0, 0]) <= 0.5 and abs(gy - joints[0, 1]) <= 0.5 and gz == 0.0
        assert gx == round(gx) and gy == round(gy)
        browser.open(view.url)

        def body_and_ground(rgb: np.ndarray) -> bool:
            lower = rgb[int(0.6 * HEIGHT) : int(0.95 * HEIGHT), WIDTH // 4 : 3 * WIDTH // 4]
            return bool(bone_pixels(rgb).sum() > 300 and grid_pixels(lower).sum() > 500)

        png, rgb = browser.wait_for(body_and_ground, timeout=90)
        (tmp_path / "far.png").write_bytes(png)
    finally:
        view.stop()
    lower = rgb[int(0.6 * HEIGHT) : int(0.95 * HEIGHT), WIDTH // 4 : 3 * WIDTH // 4]
    assert bone_pixels(rgb).sum() > 300, f"no body drawn; screenshot in {tmp_path / 'far.png'}"
    assert grid_pixels(lower).sum() > 500, f"no ground; screenshot in {tmp_path / 'far.png'}"


def stuck_browser(port: int) -> socket.socket:
    """A WebSocket client of the view that completes the upgrade with a 4 KiB receive buffer
    and then never reads its socket again, as a frozen browser tab."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(
        (
            f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Sec-WebSocket-Protocol: viser-v{viser.__version__}\r\n\r\n"
        ).encode()
    )
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 4096:  # the response head, byte by byte
        chunk = s.recv(1)
        assert chunk, "the view closed the upgrade"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def count_drawn_frames(port: int, per_second: List[int], stop: threading.Event) -> None:
    """Reads the view's messages as a browser does and counts, per second, the status updates
    of drawn live frames (one per frame drawn)."""
    unpack = zstandard.ZstdDecompressor()
    with connect(
        f"ws://127.0.0.1:{port}",
        subprotocols=[Subprotocol(f"viser-v{viser.__version__}")],
        max_size=None,
    ) as ws:
        second, n = time.monotonic() + 1.0, 0
        while not stop.is_set():
            try:
                raw = ws.recv(timeout=0.2)
            except TimeoutError:
                raw = b""
            assert isinstance(raw, bytes)  # viser sends binary messages only
            if raw:
                # 8 bytes unpacked size, 8 bytes packed size, then the zstd-packed msgpack
                size, packed = (int.from_bytes(raw[k : k + 8], "little") for k in (0, 8))
                body = msgspec.msgpack.decode(
                    unpack.decompress(raw[16 : 16 + packed], max_output_size=size)
                )
                n += sum(
                    str(m.get("updates", {}).get("_markdown", "")).startswith("live:")
                    for m in body["messages"]
                )
            if time.monotonic() >= second:
                per_second.append(n)
                second, n = second + 1.0, 0


@pytest.mark.slow
def test_a_browser_that_stops_reading_costs_the_view_bounded_memory(run: Any) -> None:
    # viser keeps one copy of the scene's latest state, replacing each node's update with the
    # next; a client that stops reading holds one message in its connection's write buffer
    # and gets the newest state when it reads again. Queued per client instead, the drawn
    # frames (the trail alone is up to 14 KB each, 30 a second) would grow the view by
    # hundreds of KiB a second.
    sim = run("sim", "--port", "0", "--rate", "100")
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    view = run("view", "--port", str(port), "--http-port", "0", "--seconds", "90")
    http = int(view.wait_line(r"at http://127\.0\.0\.1:(\d+)/", timeout=30).group(1))
    per_second: List[int] = []
    stop = threading.Event()
    reader = threading.Thread(target=count_drawn_frames, args=(http, per_second, stop))
    reader.start()
    rss: List[int] = []
    window = 14
    try:
        with stuck_browser(http) as stuck:
            for _ in range(window):  # bounded: one second each
                time.sleep(1.0)
                rss.append(rss_kb_of(view.popen.pid))
            # Still connected, with what the view sent it waiting unread.
            waiting = unsent_bytes(view.popen.pid, stuck.getsockname()[1])
    finally:
        stop.set()
        reader.join(10)
    view.stop_with_ctrl_c()
    sim.stop_with_ctrl_c()

    assert waiting > 64 * 1024
    # From the third second on, the view grew by less than 3 MiB.
    assert max(rss[2:]) - rss[2] < 3 * 1024, rss
    # The reading client got drawn frames every second, at least a third of the 30 a second
    # the view draws (the first second, while it connected, aside).
    assert min(per_second[1:window]) > 0, per_second
    assert sum(per_second[1:window]) > 10 * (window - 1), per_second
