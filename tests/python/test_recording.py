"""Takes written as the frames arrive: what a kill, a full disk and a clean end leave, read back
by ``load()`` and by the ``mcap`` package's own streaming reader; and a take exported in the
AMASS layout, served again by the simulator, reaching a new client as the same frames."""

from __future__ import annotations

import itertools
import os
import re
import shutil
import subprocess
import sys
import time
from typing import Any, Iterator, List, Tuple

import numpy as np
import pytest

import kavlith_ws_sdk as kv
from kavlith_ws_sdk import Client, FrameBatch, Recorder, RecordingError, load
from kavlith_ws_sdk.sim.motion import ReplayMotion
from kavlith_ws_sdk.sim.simulator import Simulator

from conftest import random_poses


def start_sim(run: Any, *args: str) -> Tuple[Any, int]:
    sim = run("sim", "--port", "0", *args)
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    return sim, port


def joined(batches: List[FrameBatch]) -> FrameBatch:
    names = FrameBatch.__slots__
    return FrameBatch(*(np.concatenate([getattr(b, n) for b in batches]) for n in names))


def body_messages_streamed(path: Any) -> List[Any]:
    """The /kavlith/body messages of an MCAP file as mcap's StreamReader reads it, up to the
    end of an interrupted file (where it raises EndOfFile)."""
    from mcap.exceptions import EndOfFile
    from mcap.records import Channel, Message
    from mcap.stream_reader import StreamReader

    body, messages = None, []
    with open(path, "rb") as f:
        try:
            for record in StreamReader(f).records:
                if isinstance(record, Channel) and record.topic == "/kavlith/body":
                    body = record.id
                elif isinstance(record, Message) and record.channel_id == body:
                    messages.append(record)
        except EndOfFile:
            pass
    return messages


# -- a kill ------------------------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize("suffix", [".npz", ".mcap"])
def test_a_killed_recording_keeps_every_frame_up_to_a_second_before_the_kill(
    run: Any, tmp_path: Any, suffix: str
) -> None:
    sim, port = start_sim(run, "--rate", "1000")
    out = tmp_path / f"take{suffix}"
    # A second client sees the same frames; it connects first, so it holds the take's start.
    with Client(port, convention=0, queue_size=1 << 20) as witness:
        rec = run("record", str(out), "--port", str(port), "--coordinate-type", "0")
        rec.wait_line(r"recording: +[1-9]\d* frames")
        time.sleep(3.0)
        killed_ns = time.monotonic_ns()
        rec.popen.kill()
        rec.finish()
        time.sleep(0.2)
        seen = witness.read()
    assert rec.popen.returncode != 0

    take = load(out)
    assert not take.complete and take.capture_mapping == "live"
    got = take.frames
    assert len(got) > 1000
    # The take starts somewhere in the witness's frames and runs on from there without a gap.
    key = [(int(t), float(x)) for t, x in zip(seen.timestamp, seen.translation[:, 0])]
    start = key.index((int(got.timestamp[0]), float(got.translation[0, 0])))
    n = len(got)
    np.testing.assert_array_equal(got.translation, seen.translation[start : start + n])
    np.testing.assert_array_equal(got.quaternions, seen.quaternions[start : start + n])
    np.testing.assert_array_equal(got.timestamp, seen.timestamp[start : start + n])
    np.testing.assert_array_equal(got.sequence, np.arange(1, n + 1))
    # Every frame that reached the witness more than a second before the kill is in the file.
    early = int(np.searchsorted(seen.received_ns, killed_ns - 1_000_000_000))
    assert start + n >= early, (start, n, early)

    if suffix == ".mcap":
        streamed = body_messages_streamed(out)
        assert len(streamed) == n
        assert [m.sequence for m in streamed] == list(range(1, n + 1))
    sim.stop_with_ctrl_c()


@pytest.mark.parametrize("suffix", [".npz", ".mcap"])
def test_a_take_copied_while_it_runs_reads_as_the_start_of_the_finished_take(
    tmp_path: Any, sim_port: int, suffix: str
) -> None:
    # What is on disk at any moment of a take is what a kill would leave: a copy taken while
    # it runs must read as an interrupted take holding the finished take's first frames.
    live, copy = tmp_path / "live", tmp_path / "copy"
    live.mkdir()
    copy.mkdir()
    on_disk = f"take{suffix}.journal" if suffix == ".npz" else f"take{suffix}"
    with Client(sim_port, convention=4, global_rotation=True) as client:
        with Recorder(client, live / f"take{suffix}") as recorder:
            while recorder.frames < 90:  # 1.5 s of the simulator's 60 Hz
                time.sleep(0.05)
            shutil.copy(live / on_disk, copy / on_disk)
            client.close()
    finished, interrupted = load(live / f"take{suffix}"), load(copy / f"take{suffix}")

    assert finished.complete and not interrupted.complete
    assert (interrupted.convention, interrupted.global_rotation) == (4, True)
    assert interrupted.capture_mapping == "live"
    n = len(interrupted)
    assert 30 <= n < len(finished)  # flushed at least twice a second
    for name in ("translation", "quaternions", "contact_index", "timestamp", "sequence"):
        np.testing.assert_array_equal(
            getattr(interrupted.frames, name), getattr(finished.frames, name)[:n], err_msg=name
        )
    np.testing.assert_array_equal(interrupted.frames.received_ns, finished.frames.received_ns[:n])
    if suffix == ".mcap":
        streamed = body_messages_streamed(copy / on_disk)
        assert [m.sequence for m in streamed] == list(range(1, n + 1))


def test_an_interrupted_npz_take_is_recovered_by_one_command(
    run: Any, tmp_path: Any, sim_port: int
) -> None:
    out = tmp_path / "take.npz"
    journal = tmp_path / "take.npz.journal"
    with Client(sim_port, convention=2) as client:
        with Recorder(client, tmp_path / "live.npz") as recorder:
            while recorder.frames < 30:
                time.sleep(0.05)
            # What a kill would leave, once the writer has flushed frames to it (it does at
            # least twice a second; on a busy machine the first flush can come after the copy).
            deadline = time.monotonic() + 10.0
            while True:
                shutil.copy(tmp_path / "live.npz.journal", journal)
                if len(load(out)) >= 1 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
    interrupted = load(out)
    assert not out.exists() and len(interrupted) >= 1

    # Recording over it is refused until it is recovered.
    again = run("record", str(out), "--port", str(sim_port), "--seconds", "1")
    assert again.finish() == 1
    assert "take.npz.journal holds an interrupted take" in again.stderr

    p = run("recover", str(out))
    assert p.finish() == 0, p.stderr
    assert f"wrote {len(interrupted)} frames of an interrupted take" in p.stdout
    recovered = load(out)
    assert not journal.exists()
    assert not recovered.complete and recovered.capture_mapping == "live"
    for name in FrameBatch.__slots__:
        np.testing.assert_array_equal(
            getattr(recovered.frames, name), getattr(interrupted.frames, name), err_msg=name
        )


# -- a full disk -------------------------------------------------------------------------------


@pytest.fixture
def tiny_disk(tmp_path: Any) -> Iterator[Any]:
    """A 1 MB tmpfs under the test's folder, unmounted afterwards."""
    if sys.platform != "linux" or os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root on Linux")
    where = tmp_path / "tiny"
    where.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(where)],
        capture_output=True,
        text=True,
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=True)


@pytest.mark.slow
@pytest.mark.parametrize("suffix", [".npz", ".mcap"])
@pytest.mark.parametrize("room", ["1 MB", "2 KB"])
def test_a_full_disk_stops_the_recording_with_one_line_and_keeps_what_was_written(
    run: Any, tiny_disk: Any, suffix: str, room: str
) -> None:
    if room == "2 KB":  # room for the file's header, not for its first frames
        free = os.statvfs(tiny_disk).f_bavail * os.statvfs(tiny_disk).f_frsize
        (tiny_disk / "filler").write_bytes(b"\0" * (free - 2048))
    sim, port = start_sim(run, "--rate", "1000")
    out = tiny_disk / f"take{suffix}"
    rec = run("record", str(out), "--port", str(port), "--seconds", "60")
    assert rec.finish(60) == 1
    lines = rec.stderr.strip().splitlines()
    assert len(lines) == 1, rec.stderr
    assert lines[0].startswith(f"kavlith record: error: cannot write {out}: No space left")
    assert "Traceback" not in rec.stdout + rec.stderr
    if room == "2 KB":
        # Nothing to keep (the header may not fit either), and no file that load() could
        # not open.
        assert sorted(os.listdir(tiny_disk)) == ["filler"]
    else:
        take = load(out)
        kept = int(re.search(r"the (\d+) frames written before are kept", lines[0]).group(1))
        assert not take.complete and len(take) == kept > 100
        np.testing.assert_array_equal(take.frames.sequence, np.arange(1, kept + 1))
    sim.stop_with_ctrl_c()


# -- the AMASS layout --------------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize(
    "convention, global_rotation, suffix, served",
    [
        (0, False, ".npz", "amass"),
        (0, True, ".mcap", "amass"),
        (5, False, ".mcap", "amass"),
        (5, True, ".npz", "amass"),
        (2, True, ".mcap", "take"),  # sim --replay reads the take itself
        (6, True, ".npz", "amass"),  # SMPL's own axes
    ],
)
def test_a_take_exported_as_amass_and_replayed_reaches_a_client_as_the_same_frames(
    run: Any,
    tmp_path: Any,
    convention: int,
    global_rotation: bool,
    suffix: str,
    served: str,
) -> None:
    # Rotations up to 0.9 pi: at pi a rotation's quaternion has two signs equally near.
    poses, trans = random_poses(40, seed=convention + 2 * global_rotation)
    poses *= 0.9
    sim = Simulator(ReplayMotion(poses, trans, 100.0, loop=False), port=0).start()
    take = tmp_path / f"take{suffix}"
    try:
        with Client(sim.port, convention=convention, global_rotation=global_rotation) as c:
            with Recorder(c, take) as recorder:
                deadline = time.monotonic() + 10
                while recorder.frames < 40 and time.monotonic() < deadline:
                    time.sleep(0.02)
    finally:
        sim.stop()
    recorded = load(take).frames
    assert len(recorded) == 40

    export = run("export", str(take), str(tmp_path / "amass.npz"), "--format", "amass")
    assert export.finish() == 0, export.stderr
    with np.load(tmp_path / "amass.npz") as amass:
        assert amass["poses"].shape == (40, 72) and amass["trans"].shape == (40, 3)
        assert 90 < float(amass["mocap_framerate"]) < 110

    # 25 Hz: the replay outlasts the client's 800 ms open.
    source = tmp_path / "amass.npz" if served == "amass" else take
    replay, port = start_sim(run, "--replay", str(source), "--rate", "25")
    with Client(port, convention=convention, global_rotation=global_rotation) as c:
        got = list(itertools.islice(c.frames(timeout=10.0), 40))
    assert replay.finish() == 0
    assert len(got) == 40
    np.testing.assert_allclose(
        np.stack([f.translation for f in got]), recorded.translation, rtol=0, atol=1e-5
    )
    np.testing.assert_allclose(
        np.stack([f.quaternions for f in got]), recorded.quaternions, rtol=0, atol=1e-5
    )


# -- bad input ---------------------------------------------------------------------------------


def write_bad(tmp_path: Any, name: str) -> str:
    path = tmp_path / name
    if name == "text.npz":
        path.write_text("frame,x,y\n1,2,3\n")
    elif name == "header.mcap":
        path.write_bytes(b"\x89MCAP0\r\n\x01\x20\x00")
    elif name == "amass.npz":
        np.savez(path, poses=np.zeros((3, 72)), trans=np.zeros((3, 3)), mocap_framerate=60.0)
    elif name == "cut.npz":
        np.savez(path, trans=np.zeros((3, 3)))
        path.write_bytes(path.read_bytes()[:40])
    elif name == "started.mcap":  # a take killed before its first chunk
        from mcap.writer import Writer

        with open(path, "wb") as f:
            Writer(f).start()
    elif name == "take.npz.journal":
        path.write_bytes(b"KAVLITH-JOURNAL\n\x50")
        return str(tmp_path / "take.npz")
    return str(path)


@pytest.mark.parametrize(
    "name, message",
    [
        ("text.npz", "is not a recording (neither an .npz nor an MCAP file)"),
        ("header.mcap", "truncated or damaged MCAP header"),
        ("amass.npz", "is not a kavlith recording: no quat"),
        ("cut.npz", "is not a readable recording"),
        ("started.mcap", "interrupted before its first frames were written"),
        ("take.npz.journal", "truncated journal header"),
        ("missing.mcap", "no such file"),
    ],
)
def test_load_refuses_what_is_no_take_with_an_error_naming_the_file(
    tmp_path: Any, name: str, message: str
) -> None:
    path = write_bad(tmp_path, name)
    with pytest.raises(RecordingError) as caught:
        load(path)
    assert str(caught.value).startswith(str(tmp_path / name)), caught.value
    assert message in str(caught.value)


def test_the_package_exports_the_recording_api() -> None:
    assert kv.load is load and kv.Recorder is Recorder and issubclass(RecordingError, ValueError)


@pytest.mark.parametrize(
    "kwargs, queue_size, message",
    [
        ({"format": "csv"}, 16, "format must be 'npz' or 'mcap'"),
        ({"flush_interval": 0}, 16, "flush_interval must be > 0"),
        ({}, 0, "give it queue_size > 0"),
    ],
)
def test_a_recorder_refuses_what_it_cannot_record_before_creating_a_file(
    tmp_path: Any, kwargs: Any, queue_size: int, message: str
) -> None:
    client = Client(9, queue_size=queue_size)
    try:
        with pytest.raises(ValueError, match=re.escape(message)):
            Recorder(client, tmp_path / "take.npz", **kwargs)
    finally:
        client.release()
    assert os.listdir(tmp_path) == []


def test_a_long_mcap_take_reads_back_every_frame_exactly(tmp_path: Any) -> None:
    # More frames than load() decodes at once, so the blocks must join in order.
    from kavlith_ws_sdk.tools.mcap_format import write_mcap

    n = 5000
    rng = np.random.default_rng(5)
    quat = rng.normal(size=(n, 24, 4)).astype(np.float32)
    quat /= np.linalg.norm(quat, axis=2, keepdims=True)
    rec = {
        "timestamp": np.arange(n, dtype=np.uint64) + 10**12,
        "trans": rng.uniform(-3, 3, size=(n, 3)).astype(np.float32),
        "quat": quat,
        "contact_index": rng.integers(-1, 12, size=n).astype(np.int8),
        "received": np.arange(n) / 1000.0 + 0.004,
        "capture": np.arange(n) / 1000.0,
        "sequence": np.arange(1, n + 1, dtype=np.uint64) * 2,  # every other frame dropped
        "coordinate_type": np.array(1, dtype=np.int32),
        "global_rotation": np.array(True),
    }
    start = time.time_ns()
    write_mcap(str(tmp_path / "long.mcap"), rec, start)
    take = load(tmp_path / "long.mcap")
    assert take.complete and (take.convention, take.global_rotation) == (1, True)
    np.testing.assert_array_equal(take.frames.translation, rec["trans"])
    np.testing.assert_array_equal(take.frames.quaternions, rec["quat"])
    np.testing.assert_array_equal(take.frames.contact_index, rec["contact_index"])
    np.testing.assert_array_equal(take.frames.timestamp, rec["timestamp"])
    np.testing.assert_array_equal(take.frames.sequence, rec["sequence"])
    np.testing.assert_array_equal(
        take.frames.received_ns, start + np.rint(rec["received"] * 1e9).astype(np.int64)
    )
