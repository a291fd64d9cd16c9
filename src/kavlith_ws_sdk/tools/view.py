"""A live 3D skeleton in the browser (viser), from a connection or from a recording.

Frames are drawn with the package's rest skeleton and forward kinematics after undoing the
coordinate convention, then shown z up (SMPL's y becomes z, as in convention 3). The skeleton,
root trail and ground hang under one ``/world`` node; while "follow" is on that node is moved
so the root stays above the origin, which keeps a walking body in view without taking the
camera away from the user. The ground grid is a patch under the body, moved along in whole
grid sections, so its lines stay put on the ground however far the body walks.

viser listens on all interfaces unless told otherwise; this viewer binds 127.0.0.1 by default.
"""

from __future__ import annotations

import collections
import errno
import time
from typing import Callable, Deque, Dict, Optional

import numpy as np
import viser

from kavlith_ws_sdk import Client

from .conventions import joint_positions
from .options import ViewOptions
from .recording import frame_time
from .runner import Run, Stopper
from .session import Session
from .skeleton import SMPL_PARENTS

BONE_COLOUR = (220, 30, 130)  # not an orange: viser paints its notices orange
JOINT_COLOUR = (30, 30, 30)
CONTACT_COLOUR = (0, 200, 60)
TRAIL_COLOUR = (40, 110, 255)
LEFT_FOOT, RIGHT_FOOT = 10, 11

#: How often the browser view is refreshed (frames arrive faster; only the latest is drawn).
DRAW_INTERVAL = 1.0 / 30.0
#: Root positions kept for the live trail (about 10 s at 60 Hz).
TRAIL_POINTS = 600
#: Side of the ground patch and of its sections (the heavier lines), metres.
GROUND_SIZE = 20.0
GROUND_SECTION = 1.0


class PortInUse(OSError):
    """The HTTP port asked for is taken (viser would silently move to another)."""


def ground_under(root: np.ndarray) -> "tuple[float, float, float]":
    """Where the ground patch goes for a body at ``root``: the nearest section corner, so the
    patch moves in whole sections and its lines do not slide along with the body."""
    x, y = (float(np.round(v / GROUND_SECTION) * GROUND_SECTION) for v in root[:2])
    return (x, y, 0.0)


def contact_text(contact_index: int) -> str:
    if contact_index < 0:
        return "no foot contact"
    side = "left" if contact_index < 6 else "right"
    return f"{side} foot contact (flag {contact_index % 6}, index {contact_index})"


class SkeletonView:
    """The scene and its controls; ``draw`` shows one frame."""

    def __init__(self, host: str = "127.0.0.1", port: int = 8080) -> None:
        self.server = viser.ViserServer(host=host, port=port, verbose=False)
        if port and self.server.get_port() != port:
            self.server.stop()
            raise PortInUse(errno.EADDRINUSE, f"port {port} on {host} is already in use")
        scene = self.server.scene
        scene.set_up_direction("+z")
        # The camera looks at a standing body from its front left, a little from above.
        self.server.initial_camera.position = (1.5, 1.8, 1.3)
        self.server.initial_camera.look_at = (0.0, 0.0, 0.85)
        self.world = scene.add_frame("/world", show_axes=False)
        self.ground = scene.add_grid(
            "/world/ground",
            width=GROUND_SIZE,
            height=GROUND_SIZE,
            plane="xy",
            section_size=GROUND_SECTION,
        )
        self.follow = self.server.gui.add_checkbox("follow the body", initial_value=True)
        self.status = self.server.gui.add_markdown("waiting for frames")
        self.trail: Deque[np.ndarray] = collections.deque(maxlen=TRAIL_POINTS)
        self.drawn = 0

    @property
    def url(self) -> str:
        host = self.server.get_host()
        return f"http://{host}:{self.server.get_port()}/"

    def draw(
        self,
        joints: np.ndarray,
        contact_index: int,
        status: str,
        trail: Optional[np.ndarray] = None,
    ) -> None:
        """Shows one frame: bones, joints, contact feet, the root trail (``trail``, or the
        roots drawn so far) and a status line."""
        scene = self.server.scene
        root = joints[0]
        if trail is None:
            self.trail.append(root.copy())
            trail = np.array(self.trail)
        segments = np.stack([joints[list(SMPL_PARENTS[1:])], joints[1:]], axis=1)
        colours = np.tile(np.array(JOINT_COLOUR, dtype=np.uint8), (24, 1))
        if 0 <= contact_index < 6:
            colours[LEFT_FOOT] = CONTACT_COLOUR
        elif contact_index >= 6:
            colours[RIGHT_FOOT] = CONTACT_COLOUR
        with self.server.atomic():
            self.world.position = (
                (-root[0], -root[1], 0.0) if self.follow.value else (0.0, 0.0, 0.0)
            )
            self.ground.position = ground_under(root)
            scene.add_line_segments("/world/bones", segments, BONE_COLOUR, thickness=0.035)
            scene.add_point_cloud(
                "/world/joints", joints, colours, point_size=0.05, point_shape="circle"
            )
            if len(trail) > 1:
                ground = trail.copy()
                ground[:, 2] = 0.0  # the trail runs on the ground under the root
                scene.add_line_segments(
                    "/world/trail",
                    np.stack([ground[:-1], ground[1:]], axis=1),
                    TRAIL_COLOUR,
                    thickness=0.02,
                )
            self.status.content = f"{status}  \n{contact_text(contact_index)}"
        self.drawn += 1

    def stop(self) -> None:
        self.server.stop()


def run_live(
    view: SkeletonView,
    client: Client,
    coordinate_type: int,
    global_rotation: bool,
    stop: Stopper,
) -> None:
    """Draws the client's latest frame about 30 times a second until ``stop`` is set."""
    last = None
    while not stop.wait(DRAW_INTERVAL):
        frame = client.latest()
        if frame is None or frame is last:
            continue
        last = frame
        stats = client.stats
        joints = joint_positions(
            frame.translation, frame.quaternions, coordinate_type, global_rotation
        )
        view.draw(
            joints,
            frame.contact_index,
            f"live: {stats.received} frames, {stats.rate_hz:.1f} Hz",
        )


class RecordingPlayer:
    """Plays a recording with a play/pause checkbox and a timeline slider.

    ``tick`` advances by the time since the previous tick while playing; a slider the user
    moved wins over playback (playing then continues from there)."""

    def __init__(self, view: SkeletonView, rec: Dict[str, np.ndarray]) -> None:
        self.view = view
        self.n = len(rec["trans"])
        ctype, glob = int(rec["coordinate_type"]), bool(rec["global_rotation"])
        self.joints = np.array(
            [joint_positions(rec["trans"][k], rec["quat"][k], ctype, glob) for k in range(self.n)]
        )
        self.contact = rec["contact_index"].astype(int)
        self.step = frame_time(rec)
        gui = view.server.gui
        self.playing = gui.add_checkbox("play", initial_value=True)
        self.slider = gui.add_slider(
            "frame", min=0, max=max(self.n - 1, 1), step=1, initial_value=0
        )
        self.position = 0.0  # in frames
        self.shown = -1
        self._on_slider = 0
        self._clock: Optional[float] = None

    def tick(self, now: float) -> None:
        dt = 0.0 if self._clock is None else now - self._clock
        self._clock = now
        if self.slider.value != self._on_slider:
            self.position = float(self.slider.value)
        elif self.playing.value and self.n > 1:
            self.position = (self.position + dt / self.step) % self.n
        k = min(int(self.position), self.n - 1)
        if k != self.shown:
            self.shown = k
            self.view.draw(
                self.joints[k],
                int(self.contact[k]),
                f"frame {k + 1} of {self.n}, {k * self.step:.2f} s",
                trail=self.joints[:, 0, :],
            )
        if self.slider.value != k:
            # viser declares the setter apart from the getter, which mypy reads as read-only.
            self.slider.value = k  # type: ignore[misc]
        self._on_slider = k

    def run(self, stop: Stopper) -> None:
        """Ticks about 30 times a second until ``stop`` is set."""
        self.tick(time.monotonic())
        while not stop.wait(DRAW_INTERVAL):
            self.tick(time.monotonic())


def serve(
    opts: ViewOptions,
    rec: Optional[Dict[str, np.ndarray]],
    run: Run,
    say: Callable[[str], None],
) -> int:
    """Serves the view of the capture server (or of ``rec``, the recording ``opts.recording``)
    until the run is over; returns the number of frames drawn. Raises ``OSError`` when the HTTP
    port cannot be had and ``ConnectError`` when the capture server cannot be reached."""
    view = SkeletonView(opts.http_host, opts.http_port)
    run.release(view.stop)
    if rec is None:
        client = (
            Session(
                "kavlith-view",
                opts.coordinate_type,
                opts.global_rotation,
                opts.port,
                host=opts.host,
                auto_reconnect=True,
                queue_size=0,  # only the latest frame is drawn
            )
            .open_in(run)
            .client
        )
        say(f"live from {client.url} at {view.url} (Ctrl-C stops)")
        run.follow(lambda: run_live(view, client, opts.coordinate_type, opts.global_rotation, run))
    else:
        say(f"{opts.recording} ({len(rec['trans'])} frames) at {view.url} (Ctrl-C stops)")
        player = RecordingPlayer(view, rec)
        run.follow(lambda: player.run(run))
    say(f"stopped after drawing {view.drawn} frames")
    return view.drawn


__all__ = [
    "PortInUse",
    "RecordingPlayer",
    "SkeletonView",
    "ground_under",
    "joint_positions",
    "run_live",
    "serve",
]
