"""A live Foxglove WebSocket server showing the skeleton, from a connection to the capture
server or from a recording played with its own timing, over and over.

The server is foxglove-sdk's (subprotocol ``foxglove.sdk.v1``), bound to 127.0.0.1 unless told
otherwise, on a context of its own. It advertises three JSON channels: ``/kavlith/transforms``
(``foxglove.FrameTransforms``) and ``/kavlith/skeleton`` (``foxglove.SceneUpdate``), built as
for MCAP files (``foxglove_messages``), and ``/kavlith/stats`` with the counters twice a
second. A frame is turned into messages only while some client subscribes to them.

Message times are wall-clock nanoseconds: a live frame's capture time (``Frame.capture_ns``
on the wall clock), or the moment a recorded frame is played.
"""

from __future__ import annotations

import os
import re
import threading
import time
from typing import Any, Callable, Dict, Optional, Set

import foxglove
import numpy as np
from foxglove import Channel, Context, Schema
from foxglove.websocket import ChannelView, ServerListener
from foxglove.websocket import Client as FoxgloveClient

from kavlith_ws_sdk import Client, FrameBatch
from kavlith_ws_sdk._clock import wall_minus_monotonic_ns

from . import foxglove_messages as fm
from .options import FoxgloveOptions
from .recording import frame_time, frame_times
from .runner import Run, Stopper
from .session import Session

#: Foxglove's own default port for a WebSocket data source.
DEFAULT_WS_PORT = 8765
STATS_TOPIC = "/kavlith/stats"
#: Seconds between two stats messages (and status lines on a terminal at most this often).
STATS_INTERVAL = 0.5
#: The convention the live client asks for: the ``world`` frame's axes, so that ``body_poses``
#: passes its frames unchanged.
LIVE_CONVENTION = 3

STATS_SCHEMA: Dict[str, Any] = {
    "title": "kavlith.Stats",
    "description": "Counters of the skeleton stream, twice a second",
    "type": "object",
    "properties": {
        "source": {"type": "string", "description": "capture server URL or recording file"},
        "published": {"type": "integer", "description": "frames published so far"},
        "received": {"type": "integer", "description": "frames the client received (live)"},
        "dropped": {"type": "integer", "description": "frames the client's queue dropped"},
        "rate_hz": {"type": "number", "description": "frames per second over the last second"},
        "latest_age_ms": {"type": "number", "description": "since the latest frame arrived"},
        "latest_lag_ms": {"type": "number", "description": "arrival behind capture timestamp"},
        "contact_index": {"type": "integer", "description": "-1 none, left 0..5, right 6..11"},
        "frame": {"type": "integer", "description": "recording: index of the frame shown"},
        "frames": {"type": "integer", "description": "recording: its number of frames"},
    },
}


class _Subscribers(ServerListener):
    """Which clients subscribe to which channel (foxglove-sdk calls these from its threads)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._by_channel: Dict[int, Set[int]] = {}

    def on_subscribe(self, client: FoxgloveClient, channel: ChannelView) -> None:
        with self._lock:
            self._by_channel.setdefault(channel.id, set()).add(client.id)

    def on_unsubscribe(self, client: FoxgloveClient, channel: ChannelView) -> None:
        with self._lock:
            self._by_channel.get(channel.id, set()).discard(client.id)

    def clients(self) -> int:
        with self._lock:
            return len(set().union(*self._by_channel.values()))


def _bind_error(exc: RuntimeError) -> OSError:
    """foxglove-sdk reports a failed bind as a RuntimeError naming the OS error; the command
    reports it as any other taken port."""
    found = re.search(r"os error (\d+)", str(exc))
    if found is None:
        return OSError(str(exc))
    code = int(found.group(1))
    return OSError(code, os.strerror(code))


class SkeletonServer:
    """The server and its three channels; ``publish`` sends one frame of ``BodyPoses``."""

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_WS_PORT) -> None:
        self.context = Context()
        self.subscribers = _Subscribers()
        try:
            self.server = foxglove.start_server(
                name="kavlith",
                host=host,
                port=port,
                context=self.context,
                server_listener=self.subscribers,
            )
        except RuntimeError as exc:
            raise _bind_error(exc) from None
        self.host = host
        self.transforms = self._channel(
            fm.TRANSFORMS_TOPIC, fm.FRAME_TRANSFORMS, fm.FRAME_TRANSFORMS_SCHEMA
        )
        self.skeleton = self._channel(fm.SKELETON_TOPIC, fm.SCENE_UPDATE, fm.SCENE_UPDATE_SCHEMA)
        self.stats = self._channel(STATS_TOPIC, STATS_SCHEMA["title"], STATS_SCHEMA)
        self.published = 0

    def _channel(self, topic: str, name: str, schema: Dict[str, Any]) -> Channel:
        return Channel(
            topic,
            schema=Schema(name=name, encoding="jsonschema", data=fm.schema_bytes(schema)),
            message_encoding="json",
            context=self.context,
            metadata={"world_frame": fm.WORLD_FRAME},
        )

    @property
    def port(self) -> int:
        return self.server.port

    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}"

    def watched(self) -> bool:
        """Whether a client subscribes to the skeleton (otherwise frames are only counted)."""
        return self.transforms.has_sinks() or self.skeleton.has_sinks()

    def publish(self, poses: fm.BodyPoses, k: int, contact_index: int, time_ns: int) -> None:
        if self.transforms.has_sinks():
            self.transforms.log(
                fm.frame_transforms(poses.root[k], poses.local[k], time_ns), log_time=time_ns
            )
        if self.skeleton.has_sinks():
            self.skeleton.log(
                fm.scene_update(poses.joints[k], contact_index, time_ns), log_time=time_ns
            )
        self.published += 1

    def publish_stats(self, stats: Dict[str, Any]) -> None:
        self.stats.log(stats, log_time=time.time_ns())

    def stop(self) -> None:
        self.server.stop()


class _Ticker:
    """Stats message and status line, at most every ``STATS_INTERVAL`` seconds."""

    def __init__(self, server: SkeletonServer, status: Any, stats: Callable[[], Dict[str, Any]]):
        self.server, self.status, self.stats = server, status, stats
        self._next = 0.0

    def __call__(self, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now < self._next:
            return
        self._next = now + STATS_INTERVAL
        stats = self.stats()
        self.server.publish_stats(stats)
        clients = self.server.subscribers.clients()
        line = f"foxglove: {stats['published']:8d} frames  {clients} client(s)"
        if "rate_hz" in stats:
            line += f"  {stats['rate_hz']:6.1f} Hz"
        if "frame" in stats:
            line += f"  frame {stats['frame'] + 1} of {stats['frames']}"
        self.status.update(line, force=force)


class LivePublisher:
    """Publishes batches of live frames, converted with ``LIVE_CONVENTION`` and parent-relative
    rotations, each at its capture time on the wall clock; frames nobody subscribes to are only
    counted."""

    def __init__(self, server: SkeletonServer) -> None:
        self.server = server
        self._wall_minus_monotonic_ns = wall_minus_monotonic_ns()

    def __call__(self, batch: FrameBatch) -> None:
        count = len(batch)
        if count and self.server.watched():
            poses = fm.body_poses(batch.translation, batch.quaternions, LIVE_CONVENTION, False)
            contacts = batch.contact_index.tolist()
            captured = (batch.capture_ns + self._wall_minus_monotonic_ns).tolist()
            for k in range(count):
                self.server.publish(poses, k, contacts[k], captured[k])
        else:
            self.server.published += count


class RecordingPlayer:
    """Plays a recording in a loop with its own timing (``frame_times``); after the last frame
    the first follows one frame time later."""

    def __init__(self, server: SkeletonServer, rec: Dict[str, np.ndarray]) -> None:
        self.server = server
        self.poses = fm.body_poses(
            rec["trans"], rec["quat"], int(rec["coordinate_type"]), bool(rec["global_rotation"])
        )
        self.contacts = rec["contact_index"].astype(int).tolist()
        self.times = frame_times(rec).tolist()
        self.period = self.times[-1] + frame_time(rec)
        self.n = len(self.times)
        self.shown = -1

    def run(self, stop: Stopper, tick: Callable[[], None]) -> None:
        loop_start = time.monotonic()
        k = 0
        while not stop.is_set():
            wait = loop_start + self.times[k] - time.monotonic()
            if wait > 0:
                tick()
                stop.wait(min(wait, STATS_INTERVAL))
                continue
            self.server.publish(self.poses, k, self.contacts[k], time.time_ns())
            self.shown = k
            k += 1
            if k == self.n:
                k = 0
                loop_start += self.period


def serve(
    opts: FoxgloveOptions,
    rec: Optional[Dict[str, np.ndarray]],
    run: Run,
    say: Callable[[str], None],
    status: Any,
) -> int:
    """Serves the skeleton of the capture server (or of ``rec``, the recording
    ``opts.recording``) on ``opts.ws_host``:``opts.ws_port`` until the run is over; returns the
    frames published. Raises ``OSError`` when the port cannot be had and ``ConnectError`` when
    the capture server cannot be reached."""
    server = SkeletonServer(opts.ws_host, opts.ws_port)
    run.release(server.stop)
    session: Optional[Session] = None
    client: Optional[Client] = None
    if rec is None:
        session = Session(
            "kavlith-foxglove",
            LIVE_CONVENTION,
            False,
            opts.port,
            host=opts.host,
            auto_reconnect=True,
            queue_size=4096,
        ).open_in(run)
        client = session.client
        source = client.url
        what = f"live from {source}"
    else:
        source = str(opts.recording)
        what = f"{opts.recording} ({len(rec['trans'])} frames, in a loop)"
    say(f"{what} on {server.url} (Foxglove: open a Foxglove WebSocket connection; Ctrl-C stops)")
    player = RecordingPlayer(server, rec) if rec is not None else None

    def stats() -> Dict[str, Any]:
        out: Dict[str, Any] = {"source": source, "published": server.published}
        if client is not None:
            s = client.stats
            out.update(received=s.received, dropped=s.dropped, rate_hz=s.rate_hz)
            if s.latest_age_s is not None:
                out["latest_age_ms"] = s.latest_age_s * 1e3
            if s.latest_lag_s is not None:
                out["latest_lag_ms"] = s.latest_lag_s * 1e3
            latest = client.latest()
            if latest is not None:
                out["contact_index"] = latest.contact_index
        elif player is not None and player.shown >= 0:
            out.update(frame=player.shown, frames=player.n)
            out["contact_index"] = player.contacts[player.shown]
        return out

    ticker = _Ticker(server, status, stats)
    if session is not None:
        session.follow(LivePublisher(server), ticker)
    else:
        assert player is not None
        playing = player
        run.follow(lambda: playing.run(run, ticker))
    ticker(force=True)
    status.finish()
    say(f"stopped after {server.published} frames")
    return server.published


__all__ = [
    "DEFAULT_WS_PORT",
    "LIVE_CONVENTION",
    "LivePublisher",
    "RecordingPlayer",
    "STATS_TOPIC",
    "SkeletonServer",
    "serve",
]
