"""The ``kavlith`` command end to end: each subcommand runs in its own process against real
loopback peers (the simulator, the library's client, a plain websockets client)."""

from __future__ import annotations

import dataclasses
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, Optional

import numpy as np
import pytest
from websockets.sync.client import connect

from kavlith_ws_sdk import Stats
from kavlith_ws_sdk.sim import schema
from kavlith_ws_sdk.sim.server import LOOPBACK
from kavlith_ws_sdk.tools.session import timing_status

from conftest import CLI, MONOTONIC_TICK_S, Proc, needs_module, wall_minus_monotonic_s


def start_sim(run: Any, *args: str) -> "tuple[Proc, int]":
    sim = run("sim", "--port", "0", *args)
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    return sim, port


def write_replay(path: Any, n: int, rate: float, seed: int = 7, width: int = 156) -> Any:
    """An SMPL sequence like the public data sets: poses N x 156 (body first), trans N x 3."""
    rng = np.random.default_rng(seed)
    axes = rng.normal(size=(n, width // 3, 3))
    axes /= np.linalg.norm(axes, axis=2, keepdims=True)
    angles = rng.uniform(0.0, np.pi, size=(n, width // 3, 1))
    poses = (axes * angles).reshape(n, width)
    poses[0, :3] = 0.0  # a zero rotation vector among them
    trans = rng.uniform(-2.0, 2.0, size=(n, 3))
    np.savez(path, poses=poses, trans=trans, mocap_framerate=np.array(rate), betas=np.zeros(16))
    return poses, trans


def expected_frames(poses: np.ndarray, trans: np.ndarray) -> "tuple[np.ndarray, np.ndarray]":
    """Convention 0 without global rotation: translation (-x, -y, z), each quaternion from its
    rotation vector in single precision."""
    r = poses[:, :72].astype(np.float32).reshape(-1, 24, 3)
    angle = np.sqrt((r * r).sum(axis=2, dtype=np.float32))
    axis = np.divide(r, angle[..., None], out=r.copy(), where=angle[..., None] > 0)
    half = (angle * np.float32(0.5)).astype(np.float32)
    quat = np.concatenate([axis * np.sin(half)[..., None], np.cos(half)[..., None]], axis=2)
    t = trans.astype(np.float32) * np.array([-1, -1, 1], dtype=np.float32)
    return t, quat.astype(np.float32)


def receive(port: int, seconds: float, name: str) -> "list[tuple[float, bytes]]":
    """Greets the server like the library does and collects messages for ``seconds``."""
    got: "list[tuple[float, bytes]]" = []
    with connect(f"ws://{LOOPBACK}:{port}", compression=None, open_timeout=5) as ws:
        ws.send(f'{{"name":"{name}","uid":7}}')
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                msg = ws.recv(timeout=max(0.0, end - time.monotonic()))
            except TimeoutError:
                break
            got.append((time.monotonic(), msg if isinstance(msg, bytes) else msg.encode()))
    return got


# -- sim ---------------------------------------------------------------------------------------


def test_sim_streams_walk_frames_at_the_rate_with_running_info_and_logs_hellos(run: Any) -> None:
    sim, port = start_sim(run, "--rate", "50")
    results: "dict[str, list[tuple[float, bytes]]]" = {}
    threads = [
        threading.Thread(target=lambda n=n: results.__setitem__(n, receive(port, 3.0, n)))
        for n in ("viewer-a", "viewer-b")
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    sim.wait_line(r'hello: \{"name":"viewer-a","uid":7\}')
    sim.wait_line(r'hello: \{"name":"viewer-b","uid":7\}')

    frames: "dict[str, list[bytes]]" = {}
    for name, msgs in results.items():
        envs = [(at, schema.ToUnity.FromString(raw), raw) for at, raw in msgs]
        kinds = [e.WhichOneof("payload") for _, e, _ in envs]
        assert set(kinds) == {"hardware_capture_info", "running_info"}, name
        assert 2 <= kinds.count("running_info") <= 4, name  # about one a second
        fr = [(at, e) for at, e, _ in envs if e.HasField("hardware_capture_info")]
        frames[name] = [raw for _, e, raw in envs if e.HasField("hardware_capture_info")]
        rate = (len(fr) - 1) / (fr[-1][0] - fr[0][0])
        assert 40 < rate < 60, name
        now_ms = time.time() * 1000
        assert all(abs(now_ms - e.timestamp) < 30_000 for _, e in fr)
        assert [e.timestamp for _, e in fr] == sorted(e.timestamp for _, e in fr)

        trans = np.array([e.hardware_capture_info.pose.trans_xyz for _, e in fr])
        poses = np.array([e.hardware_capture_info.pose.smpl_pose_24 for _, e in fr])
        assert trans.shape[1] == 3 and poses.shape[1] == 72
        assert np.all(np.diff(trans[:, 2]) > 0)  # walking forward along +z
        assert 0.8 < trans[:, 1].min() and trans[:, 1].max() < 1.0  # pelvis height
        moving = np.ptp(poses, axis=0).reshape(24, 3).max(axis=1)
        assert (moving[[1, 2, 4, 5, 16, 17]] > 0.2).all()  # hips, knees and shoulders swing
        contacts = [e.hardware_capture_info.contact_info for _, e in fr]
        left = [any(c.left_foot_contact) for c in contacts]
        right = [any(c.right_foot_contact) for c in contacts]
        assert any(left) and any(right)
        assert any(a and not b for a, b in zip(left, right))  # single support, each foot
        assert any(b and not a for a, b in zip(left, right))

    # Both clients received the same frames, without gaps, over the time they shared.
    a, b = frames["viewer-a"], frames["viewer-b"]
    first = a.index(b[0]) if b[0] in a else None
    if first is None:
        a, b = b, a
        first = a.index(b[0])
    shared = min(len(a) - first, len(b))
    assert shared > 50
    assert a[first : first + shared] == b[:shared]

    if sim.stop_with_ctrl_c():
        assert "stopped after" in sim.stdout
    assert "Traceback" not in sim.stderr


def test_sim_names_its_misbehaviours_and_commits_them(run: Any) -> None:
    # Every fault on; those that come later (the step and the pause at 3 s, the first swap and
    # duplicate at frame 999) or are too small to see (20 ppm, 0.5 ms) stay out of the second
    # received here, which shows the drops and the offset.
    wall_minus_mono = wall_minus_monotonic_s()
    sim, port = start_sim(
        run,
        *("--rate", "100", "--clock-offset-ms", "500", "--drift-ppm", "20"),
        *("--step-ms", "-3600000", "--jitter-ms", "0.5", "--drop-every", "3"),
        *("--duplicate-every", "1000", "--reorder-every", "1000", "--pause-s", "1"),
    )
    assert (
        sim.wait_line(r"listening on .*")
        .group(0)
        .endswith(
            "at 100 Hz, misbehaving: clock +500 ms, drift +20 ppm, clock step -3600000 ms after "
            "3 s, send jitter up to 0.5 ms, drops every 3rd frame, duplicates every 1000th frame, "
            "swaps every 1000th frame with the next, pauses 1 s after 3 s (Ctrl-C stops)"
        )
    )
    msgs = receive(port, 1.0, "viewer")
    frames = [(at, schema.ToUnity.FromString(raw)) for at, raw in msgs]
    frames = [(at, e) for at, e in frames if e.HasField("hardware_capture_info")]
    assert len(frames) > 40
    # Every third frame missing: the stamps step by one period and two periods in turn.
    steps = [b.timestamp - a.timestamp for (_, a), (_, b) in zip(frames, frames[1:])]
    periods = [round(d / 10) for d in steps]
    assert all(abs(d - 10 * p) <= 1 for d, p in zip(steps, periods)), steps
    assert all({p, q} == {1, 2} for p, q in zip(periods, periods[1:])), steps
    # Stamped 500 ms ahead of the wall clock at which they arrive, less the delivery, which the
    # quickest frame shows least of.
    ahead = [e.timestamp - (at + wall_minus_mono) * 1000 for at, e in frames]
    # The simulator read the wall clock somewhere in between: whatever the wall clock moved
    # against the monotonic one meanwhile (a CI machine's can move tens of ms) widens the bounds.
    moved_ms = abs(wall_minus_monotonic_s() - wall_minus_mono) * 1000
    # (An arrival read from a coarse monotonic clock can be up to a tick early.)
    assert 450 - moved_ms < max(ahead) < 502 + MONOTONIC_TICK_S * 1e3 + moved_ms, ahead

    if sim.stop_with_ctrl_c():
        assert "stopped after" in sim.stdout
    assert "Traceback" not in sim.stderr


def test_replay_reproduces_the_file_through_the_library(
    run: Any, tmp_path: Any, make_client: Any
) -> None:
    poses, trans = write_replay(tmp_path / "take.npz", n=40, rate=20.0)  # outlasts the 800 ms open
    sim, port = start_sim(run, "--replay", str(tmp_path / "take.npz"))
    client = make_client(coordinate_type=0, global_rotation=0)
    assert client.open(port) == 0
    got = client.rec.wait_frames(40, timeout=10)
    assert sim.finish() == 0  # a replay without --loop ends by itself
    assert "replay finished after 40 frames" in sim.stdout
    client.close()

    assert len(got) == 40
    want_t, want_q = expected_frames(poses, trans)
    got_t = np.array([f[0] for f in got], dtype=np.float32)
    got_q = np.array([f[1] for f in got], dtype=np.float32)
    np.testing.assert_array_equal(got_t, want_t)
    np.testing.assert_allclose(got_q, want_q, rtol=0, atol=2e-7)
    assert [f[2] for f in got] == [-1] * 40


def test_replay_loop_repeats_the_file(run: Any, tmp_path: Any, make_client: Any) -> None:
    poses, trans = write_replay(tmp_path / "short.npz", n=5, rate=100.0)
    sim, port = start_sim(run, "--replay", str(tmp_path / "short.npz"), "--loop")
    client = make_client()
    assert client.open(port) == 0
    got = client.rec.wait_frames(20, timeout=10)
    client.close()
    want_t, _ = expected_frames(poses, trans)
    rows = [tuple(f[0]) for f in got[:20]]
    start = [tuple(t) for t in want_t.tolist()].index(rows[0])
    assert rows == [tuple(want_t[(start + i) % 5].tolist()) for i in range(20)]
    sim.stop_with_ctrl_c()


# -- record ------------------------------------------------------------------------------------


def test_record_saves_exactly_what_was_streamed(run: Any, tmp_path: Any) -> None:
    poses, trans = write_replay(tmp_path / "take.npz", n=60, rate=40.0)  # outlasts the 800 ms open
    sim, port = start_sim(run, "--replay", str(tmp_path / "take.npz"))
    before = time.time() * 1000
    rec = run(
        "record",
        str(tmp_path / "out.npz"),
        "--port",
        str(port),
        "--seconds",
        "30",
        "--coordinate-type",
        "0",
    )
    assert rec.finish(30) == 0, rec.stderr  # ends when the replay's server closes
    assert sim.finish() == 0
    assert "saved 60 frames" in rec.stdout

    with np.load(tmp_path / "out.npz") as data:
        want_t, want_q = expected_frames(poses, trans)
        np.testing.assert_array_equal(data["trans"], want_t)
        np.testing.assert_allclose(data["quat"], want_q, rtol=0, atol=2e-7)
        assert data["contact_index"].tolist() == [-1] * 60
        ts = data["timestamp"].astype(np.int64)
        assert np.all(np.diff(ts) >= 0) and before - 1000 <= ts[0] <= time.time() * 1000
        assert int(data["coordinate_type"]) == 0 and not bool(data["global_rotation"])
        # The capture times, on the arrivals' clock: never after their arrival, and as far
        # apart as the capture timestamps say (frames 25 ms apart; a few ms for the delays the
        # mapping has not yet seen the least of).
        received, capture = data["received"], data["capture"]
        assert capture.shape == received.shape == (60,)
        assert np.all(capture <= received + 1e-9)
        slack = 0.010 + MONOTONIC_TICK_S
        np.testing.assert_allclose(capture - capture[0], (ts - ts[0]) / 1e3, rtol=0, atol=slack)
        # A clean end mapped them all again with the final fit: on one line, the first
        # seconds' as well placed as the rest (the live estimates scatter by milliseconds).
        assert str(data["capture_mapping"]) == "final" and bool(data["complete"])
        slope = (capture[-1] - capture[0]) / ((ts[-1] - ts[0]) / 1e3)
        line = capture[0] + slope * (ts - ts[0]) / 1e3
        np.testing.assert_allclose(capture, line, rtol=0, atol=2e-9)
        assert data["sequence"].tolist() == list(range(1, 61))
    assert sorted(os.listdir(tmp_path)) == ["out.npz", "take.npz"]  # no temporary left


def test_record_as_mcap_saves_every_frame_with_its_times(run: Any, tmp_path: Any) -> None:
    from mcap.reader import make_reader

    poses, trans = write_replay(tmp_path / "take.npz", n=60, rate=40.0)
    sim, port = start_sim(run, "--replay", str(tmp_path / "take.npz"))
    before_ns = time.time_ns()
    rec = run(
        "record",
        str(tmp_path / "out.mcap"),
        "--port",
        str(port),
        "--seconds",
        "30",
        "--coordinate-type",
        "0",
    )
    assert rec.finish(30) == 0, rec.stderr
    assert sim.finish() == 0
    after_ns = time.time_ns()
    assert "saved 60 frames" in rec.stdout

    with open(tmp_path / "out.mcap", "rb") as f:
        messages = [m for _, _, m in make_reader(f).iter_messages(topics=["/kavlith/body"])]
    bodies = [json.loads(m.data) for m in messages]
    want_t, want_q = expected_frames(poses, trans)
    np.testing.assert_array_equal(np.array([b["translation"] for b in bodies], np.float32), want_t)
    np.testing.assert_allclose(
        np.array([b["quaternions"] for b in bodies], np.float32), want_q, rtol=0, atol=2e-7
    )
    log_times = [m.log_time for m in messages]
    assert before_ns <= log_times[0] and log_times[-1] <= after_ns
    assert log_times == sorted(log_times)
    # The capture clock is the simulator's wall clock in ms: each frame arrived after it left.
    lags = [(m.log_time - m.publish_time) / 1e6 for m in messages]
    # Arrivals are on time.monotonic's clock, which on Windows before Python 3.13 ticks every
    # 15.6 ms: an arrival can read up to a tick early there.
    early_ms = 5 + MONOTONIC_TICK_S * 1e3
    assert all(-early_ms <= lag < 5000 for lag in lags), lags
    assert sorted(os.listdir(tmp_path)) == ["out.mcap", "take.npz"]
    # What the file holds, read back as one take: the final capture times, sequence 1..60.
    from kavlith_ws_sdk import load

    take = load(tmp_path / "out.mcap")
    assert take.complete and take.capture_mapping == "final" and len(take) == 60
    np.testing.assert_array_equal(take.frames.translation, want_t)
    np.testing.assert_array_equal(take.frames.sequence, np.arange(1, 61))
    live = np.array([m.publish_time for m in messages])
    assert np.abs(take.frames.capture_ns - live).max() < 50_000_000


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals to a child process")
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_record_keeps_everything_on_interrupt(run: Any, tmp_path: Any, sig: int) -> None:
    sim, port = start_sim(run, "--rate", "100")
    rec = run("record", str(tmp_path / "walk.npz"), "--port", str(port), "--coordinate-type", "0")
    rec.wait_line(r"recording: +[1-9]\d* frames")
    rec.popen.send_signal(sig)
    assert rec.finish() == 0
    saved = int(rec.wait_line(r"saved (\d+) frames").group(1))
    with np.load(tmp_path / "walk.npz") as data:
        assert len(data["trans"]) == saved > 0
        assert data["quat"].shape == (saved, 24, 4)
        np.testing.assert_allclose(np.linalg.norm(data["quat"], axis=2), 1.0, atol=1e-5)
        assert np.all(np.diff(data["trans"][:, 2]) > 0)  # convention 0 keeps z: forward
        assert set(data["contact_index"].tolist()) <= {0, 1, 2, 6, 7, 8}
    sim.stop_with_ctrl_c()


# -- watch -------------------------------------------------------------------------------------


def test_watch_shows_the_stream_and_exits_0_when_time_is_up(run: Any) -> None:
    sim, port = start_sim(run, "--rate", "50")
    watch = run("watch", "--port", str(port), "--seconds", "2.5")  # the default convention: 3
    assert watch.finish(20) == 0, watch.stderr
    status = re.findall(
        r"frames +(\d+) +rate +([\d.]+) Hz +age +\d+ ms +root \(([^)]*)\)", watch.stdout
    )
    assert len(status) >= 2  # periodic lines when stdout is not a terminal
    counts = [int(c) for c, _, _ in status]
    assert counts == sorted(counts) and counts[-1] > 50
    assert 35 < float(status[-1][1]) < 65
    height = float(status[-1][2].split()[2])  # convention 3: z is the SMPL height
    assert 0.8 < height < 1.0
    timing = re.findall(
        r"latency ([\d.]+)/([\d.]+) ms over ([\d.]+) s +jitter ([\d.]+) ms +"
        r"drift (settling|[+-]\d+ ±\d+ ppm) +offset ([+-][\d.]+ ms) +"
        r"missing (\d+) dup (\d+) reordered (\d+)",
        watch.stdout,
    )
    assert len(timing) == len(status)
    p50, p99, window, jitter, drift, _, missing, dup, reordered = timing[-1]
    assert 0.0 <= float(p50) <= float(p99) < 1000.0 and float(jitter) < 1000.0
    assert window == "10"  # the client's default latency window
    assert drift == "settling"  # 2.5 s of stream: too few to say anything about the drift
    assert (missing, dup, reordered) == ("0", "0", "0")  # a steady simulator on loopback
    # Quiet underneath: only the command's own lines (no WebSocket library log, nothing on
    # standard error).
    assert watch.stderr == ""
    own = re.compile(r"kavlith watch: |frames +\d+ ")
    assert [line for line in watch.stdout.splitlines() if not own.match(line)] == []
    sim.wait_line(r'hello: \{"name":"kavlith-watch","uid":0\}')
    sim.stop_with_ctrl_c()


@pytest.mark.parametrize(
    "timing, shown",
    [
        # No drift yet: nothing to say, so no number.
        ({}, "drift settling  offset -  "),
        (
            {
                "clock_drift_ppm": 12.4,
                "clock_drift_uncertainty_ppm": 39.6,
                "clock_offset_s": -0.2481,
            },
            "drift +12 ±40 ppm  offset -248.1 ms  ",
        ),
        (
            {"latency_p50_s": 0.0004, "latency_p99_s": 0.0021, "latency_window_s": 2.5},
            "latency 0.4/2.1 ms over 2.5 s  ",
        ),
    ],
)
def test_watch_shows_the_drift_with_its_interval_the_offset_and_the_latency_window(
    timing: Dict[str, float], shown: str
) -> None:
    stats = Stats(received=10, dropped=0, queued=0, rate_hz=60.0, window_s=1.0, latest_age_s=0.0)
    assert shown in timing_status(dataclasses.replace(stats, **timing))


@pytest.mark.parametrize(
    "close_after, message",
    [
        (None, "connection refused or failed"),  # nothing listens
        (0.1, "closed the connection while it was opening"),  # open returns 3
        (1.5, "closed the connection after"),  # the close callback, later
    ],
)
def test_watch_reports_connection_failures_and_exits_nonzero(
    run: Any, make_server: Any, refused_port: int, close_after: Optional[float], message: str
) -> None:
    port = refused_port if close_after is None else make_server(close_after=close_after).port
    watch = run("watch", "--port", str(port), "--seconds", "10")
    assert watch.finish(20) == 1
    assert message in watch.stderr
    assert "Traceback" not in watch.stderr


# -- demo --------------------------------------------------------------------------------------


def test_demo_runs_without_a_capture_application_and_draws_a_picture(
    run: Any, tmp_path: Any
) -> None:
    demo = run("demo", "--seconds", "2", "--out", str(tmp_path / "out"))
    assert demo.finish(60) == 0, demo.stdout + demo.stderr
    png = tmp_path / "out" / "demo.png"
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(data) > 30_000  # figures, a trajectory and a timeline, not a blank canvas
    assert re.search(r"kavlith-demo-record: (\d+) of \1 frames received \(0 dropped\)", demo.stdout)
    with np.load(tmp_path / "out" / "demo.npz") as rec:
        assert len(rec["trans"]) > 60 and int(rec["coordinate_type"]) == 3


# -- bad input ---------------------------------------------------------------------------------


NEEDS_FOXGLOVE = needs_module("foxglove", "the foxglove extra (foxglove-sdk needs Python 3.10)")


@pytest.fixture
def busy_port() -> Iterator[int]:
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        s.listen(1)
        yield s.getsockname()[1]


def write_other_mcap(path: Any) -> None:
    """A complete MCAP file of another program's channel."""
    from mcap.writer import Writer

    with open(path, "wb") as f:
        writer = Writer(f)
        writer.start()
        schema_id = writer.register_schema("Pose", "jsonschema", b"{}")
        channel = writer.register_channel("/robot/pose", "json", schema_id)
        writer.add_message(channel, log_time=1, data=b"{}", publish_time=1)
        writer.finish()


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["sim", "--rate", "0"], 2, "greater than 0"),
        (["sim", "--rate", "-5"], 2, "greater than 0"),
        (["sim", "--port", "{busy}"], 1, "already in use"),
        (["sim", "--replay", "missing.npz"], 1, "no such file"),
        (["sim", "--replay", "noposes.npz"], 1, "no 'poses' array"),
        (["sim", "--replay", "text.npz"], 1, "not an .npz file"),
        (["sim", "--replay", "."], 1, "is a directory"),
        (["sim", "--loop"], 1, "--loop needs --replay"),
        (["sim", "--reorder-every", "1"], 2, "N must be 0 (never) or from 2 to"),
        (["sim", "--drop-every", "-3"], 2, "N must be 0 (never) or from 1 to"),
        (["sim", "--duplicate-every", "2.5"], 2, "'2.5' is not a whole number"),
        (["sim", "--jitter-ms", "-5"], 2, "the jitter in ms must be from 0 to 10000, not -5"),
        (["sim", "--drift-ppm", "nan"], 2, "the drift in ppm must be from -500000 to 500000"),
        (["sim", "--pause-s", "x"], 2, "'x' is not a number"),
        (["watch", "--port", "0"], 2, "outside 1..65535"),
        (["watch", "--port", "x"], 2, "not a port number"),
        (["record", "nowhere/out.npz"], 1, "does not exist"),
        (["record", "out.npz", "--seconds", "0"], 2, "greater than 0"),
        (["record", "out.mcap", "--format", "csv"], 2, "invalid choice: 'csv'"),
        (["demo", "--out", "text.npz"], 1, "text.npz"),
        (["export", "missing.npz", "out.bvh"], 1, "missing.npz: no such file"),
        (["export", "text.npz", "out.bvh"], 1, "text.npz is not a recording"),
        (["export", "noposes.npz", "out.bvh"], 1, "not a kavlith recording: no quat"),
        (["export", "badshape.npz", "out.bvh"], 1, "'quat' has shape (3, 24, 3)"),
        (["export", "badshape.npz", "out.fbx"], 1, "unknown format .fbx"),
        (["export", "good.npz", "nowhere/out.bvh"], 1, "does not exist"),
        (["export", "good.npz", "out.bvh", "--format", "amass"], 1, "amass format writes .npz"),
        (["export", "header.mcap", "out.bvh"], 1, "header.mcap: truncated or damaged MCAP"),
        (["export", "other.mcap", "out.bvh"], 1, "other.mcap: no /kavlith/body channel"),
        (["export", "noposes.npz", "out.npz"], 1, "noposes.npz is not a kavlith recording"),
        (["record", "out.csv"], 1, "out.csv: the suffix .csv does not match the format npz"),
        (["record", "out.npz", "--format", "mcap"], 1, "out.npz: the suffix .npz does not match"),
        (["record", "out.mcap", "--format", "npz"], 1, "out.mcap: the suffix .mcap does not"),
        (["recover", "out.npz"], 1, "no out.npz.journal: nothing to recover"),
        (["record", "out.npz", "--body-only"], 1, "--body-only is for MCAP takes"),
        # Nothing recorded: neither the take nor its journal is left behind.
        (["record", "out.npz", "--port", "{free}"], 1, "connection refused or failed"),
        (["record", "out.mcap", "--port", "{free}"], 1, "connection refused or failed"),
        pytest.param(
            ["lsl", "--port", "{free}", "--seconds", "5"],
            1,
            "connection refused or failed",
            marks=needs_module(
                "pylsl", "the lsl extra (pylsl needs Python 3.10; no liblsl on Windows)"
            ),
        ),
        pytest.param(
            ["view", "--port", "{free}", "--http-port", "0"],
            1,
            "connection refused or failed",
            marks=needs_module("viser", "the view extra"),
        ),
        pytest.param(
            ["view", "text.npz", "--http-port", "0"],
            1,
            "text.npz is not a recording",
            marks=needs_module("viser", "the view extra"),
        ),
        pytest.param(
            ["foxglove", "--ws-port", "{busy}", "--seconds", "5"],
            1,
            "kavlith foxglove: error: port {busy} on 127.0.0.1 is already in use",
            marks=NEEDS_FOXGLOVE,
        ),
        pytest.param(
            ["foxglove", "--port", "{free}", "--ws-port", "0"],
            1,
            "connection refused or failed",
            marks=NEEDS_FOXGLOVE,
        ),
        pytest.param(
            ["foxglove", "text.npz"], 1, "text.npz is not a recording", marks=NEEDS_FOXGLOVE
        ),
        (["vmc", "--port", "{free}", "--seconds", "5"], 1, "connection refused or failed"),
        (["vmc", "--osc-port", "0"], 2, "outside 1..65535"),
        (["vmc", "--rate", "0"], 2, "greater than 0"),
    ],
)
def test_bad_input_gets_one_clear_line_and_a_nonzero_exit(
    run: Any,
    tmp_path: Any,
    busy_port: int,
    refused_port: int,
    args: List[str],
    code: int,
    message: str,
) -> None:
    np.savez(tmp_path / "noposes.npz", trans=np.zeros((3, 3)), mocap_framerate=30.0)
    (tmp_path / "text.npz").write_text("not an archive\n")
    good = {
        "timestamp": np.arange(3, dtype=np.uint64),
        "trans": np.zeros((3, 3), np.float32),
        "quat": np.tile(np.array([0, 0, 0, 1], np.float32), (3, 24, 1)),
        "contact_index": np.full(3, -1, np.int8),
        "coordinate_type": np.array(0),
        "global_rotation": np.array(False),
    }
    np.savez(tmp_path / "good.npz", **good)
    np.savez(tmp_path / "badshape.npz", **{**good, "quat": np.zeros((3, 24, 3), np.float32)})
    (tmp_path / "header.mcap").write_bytes(b"\x89MCAP0\r\n\x01\x20")  # cut in its header
    write_other_mcap(tmp_path / "other.mcap")
    p = run(
        *[a.replace("{busy}", str(busy_port)).replace("{free}", str(refused_port)) for a in args]
    )
    assert p.finish(30) == code
    assert message.replace("{busy}", str(busy_port)) in p.stderr
    assert "Traceback" not in p.stderr + p.stdout
    # Nothing, not even a temporary, was left under the name of the file to write.
    assert not [f for f in os.listdir(tmp_path) if f.startswith(("out.", ".out."))]


@pytest.mark.parametrize(
    "args, module, extra",
    [
        (["lsl"], "pylsl", "lsl"),
        (["view"], "viser", "view"),
        (["record", "take.mcap", "--seconds", "1"], "mcap", "mcap"),
        (["sim", "--port", "0"], "websockets", "sim"),
        (["sim", "--port", "0"], "google.protobuf", "sim"),
        (["demo", "--out", "out"], "websockets", "sim"),
        pytest.param(["foxglove"], "foxglove", "foxglove", marks=NEEDS_FOXGLOVE),
        (["vmc"], "pythonosc", "vmc"),
    ],
)
def test_a_missing_extra_names_the_install(
    tmp_path: Any, args: List[str], module: str, extra: str
) -> None:
    # A None entry in sys.modules makes the import fail exactly as an absent package does.
    code = (
        f"import sys; sys.modules[{module!r}] = None; from kavlith_ws_sdk.tools.cli import main; "
        f"sys.exit(main({args!r}))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [
        f"kavlith {args[0]}: error: this command needs the {module} package: "
        f"pip install 'kavlith_ws_sdk[{extra}]'"
    ]
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(sys.version_info >= (3, 10), reason="foxglove-sdk installs from 3.10 on")
def test_foxglove_on_an_older_python_says_which_python_it_needs(tmp_path: Any) -> None:
    done = subprocess.run(
        CLI + ["foxglove", "--seconds", "1"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [
        "kavlith foxglove: error: this command needs Python 3.10 or newer (foxglove-sdk)"
    ]


@pytest.mark.parametrize(
    "imported, absent",
    [
        # The library needs numpy only: neither the simulator's packages nor any tool.
        (
            "kavlith_ws_sdk",
            "websockets google google.protobuf kavlith_ws_sdk.sim kavlith_ws_sdk.tools",
        ),
        # The command loads an extra only for the subcommand that needs it.
        (
            "kavlith_ws_sdk.tools.cli",
            "websockets google pylsl viser mcap bvhio matplotlib foxglove pythonosc",
        ),
        ("kavlith_ws_sdk.__main__", "kavlith_ws_sdk.tools websockets google"),
    ],
)
def test_importing_loads_no_optional_package(imported: str, absent: str) -> None:
    code = (
        f"import sys, {imported}; print(sorted(m for m in {absent.split()!r} if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
