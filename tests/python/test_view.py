"""The browser view: a real headless Chromium shows the skeleton of a live stream, the server
listens on the loopback host only, a recording plays and follows its timeline slider, and the
ground is drawn under a body however far it has walked."""

from __future__ import annotations

import socket
import sys
from typing import Any, Iterator, List

import numpy as np
import pytest

if sys.platform == "win32":
    pytest.skip(
        "drives Debian's headless Chromium and reads listening sockets from /proc",
        allow_module_level=True,
    )

pytest.importorskip("viser", reason="needs viser, the browser view's server")

from browser import Browser, chromium_path  # noqa: E402
from netcheck import listening_addresses  # noqa: E402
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
