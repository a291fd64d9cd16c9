"""The Lab Streaming Layer outlet, received by a real LSL inlet on this machine.

Every test here keeps LSL discovery on this machine: the in-process tests configure liblsl
before its first use, and the command runs with its default (machine-only) scope plus an
LSLAPICFG file with the same settings."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, Set, Tuple

import numpy as np
import pytest

if sys.version_info < (3, 10):  # pylsl 1.18.6, the first with a bundled liblsl, needs 3.10
    pytest.skip("pylsl needs Python 3.10 or newer", allow_module_level=True)
if sys.platform == "win32":
    pytest.skip("pylsl's Windows wheel carries no liblsl", allow_module_level=True)

try:
    import pylsl
except (ImportError, RuntimeError) as exc:  # RuntimeError: the package without its liblsl
    pytest.skip(f"needs pylsl with its liblsl: {exc}", allow_module_level=True)

from conftest import numbered  # noqa: E402
from gauges import rss_kb_of  # noqa: E402
from netcheck import listening_addresses, udp_bound_addresses, unsent_bytes  # noqa: E402

from kavlith_ws_sdk import Client, Frame  # noqa: E402
from kavlith_ws_sdk.sim.misbehaviour import Misbehaviour  # noqa: E402
from kavlith_ws_sdk.sim.motion import ProceduralMotion  # noqa: E402
from kavlith_ws_sdk.sim.simulator import Simulator  # noqa: E402
from kavlith_ws_sdk.tools import lsl_outlet  # noqa: E402
from kavlith_ws_sdk.tools.skeleton import SMPL_JOINT_NAMES  # noqa: E402

lsl_outlet.configure(lab_network=False)  # before pylsl is used anywhere in this process


@pytest.fixture
def walk() -> Iterator[Simulator]:
    sim = Simulator(ProceduralMotion("walk", 100.0), port=0).start()
    yield sim
    sim.stop()


def resolve(sid: str, timeout: float = 10.0) -> pylsl.StreamInlet:
    found = pylsl.resolve_byprop("source_id", sid, minimum=1, timeout=timeout)
    assert found, f"no LSL stream with source_id {sid} on this machine"
    return pylsl.StreamInlet(found[0], max_buflen=30)


def channel_table(info: pylsl.StreamInfo) -> List[Dict[str, str]]:
    rows = []
    ch = info.desc().child("channels").child("channel")
    while not ch.empty():
        rows.append({k: ch.child_value(k) for k in ("label", "type", "unit", "joint")})
        ch = ch.next_sibling("channel")
    return rows


def multicast_groups() -> Set[Tuple[str, str]]:
    """(device, group) of every multicast group joined on a device other than loopback, from
    /proc (IPv4 and IPv6). liblsl with its network defaults joins its discovery groups on
    every interface; kept on this machine it joins none."""
    groups = set()
    device = ""
    with open("/proc/net/igmp") as f:
        for line in f.readlines()[1:]:
            if not line.startswith("\t"):
                device = line.split()[1]
            elif device != "lo":
                groups.add((device, line.split()[0]))
    if os.path.exists("/proc/net/igmp6"):
        with open("/proc/net/igmp6") as f:
            for line in f:
                cols = line.split()
                if cols[1] != "lo":
                    groups.add((cols[1], cols[2]))
    return groups


def test_inlet_receives_every_frame_bit_for_bit_with_its_metadata(walk: Simulator) -> None:
    sent: List[Frame] = []
    groups_before = multicast_groups()
    with Client(walk.port, name="lab", uid=4, convention=3, global_rotation=True) as c:
        sid = lsl_outlet.source_id(walk.port, "lab", 4)
        pub = lsl_outlet.Republisher(c, "body", sid, 3, True)

        @c.on_frame
        def keep(frame: Frame) -> None:
            sent.append(frame)

        stop = threading.Event()
        assert pub.start(stop)
        pumping = threading.Thread(target=pub.pump, args=(stop,))
        pumping.start()
        try:
            inlet = resolve(sid)
            info = inlet.info(timeout=10.0)
            inlet.open_stream(timeout=10.0)
            samples = []
            for _ in range(400):  # bounded: 300 samples take 3 s at 100 Hz
                sample, stamp = inlet.pull_sample(timeout=5.0)
                assert sample is not None
                samples.append((np.array(sample, dtype=np.float32), stamp))
                if len(samples) == 300:
                    break
            # Outlet, resolver and inlet all up: discovery joined no group off this machine.
            assert multicast_groups() <= groups_before
        finally:
            stop.set()
            pumping.join(10)
            pub.close()

    assert info.type() == "MoCap" and info.name() == "body" and info.source_id() == sid
    assert info.channel_count() == 100 and info.channel_format() == pylsl.cf_float32
    # Measured over the first second from the simulator's send times, which a loaded machine
    # delays now and then; the exact figure for steady stamps is pinned below.
    assert info.nominal_srate() == pytest.approx(100.0, rel=0.03)
    rows = channel_table(info)
    assert [r["label"] for r in rows] == lsl_outlet.channel_labels()
    assert [r["type"] for r in rows[:3]] == ["PositionX", "PositionY", "PositionZ"]
    assert {r["unit"] for r in rows[:3]} == {"meters"}
    assert [r["type"] for r in rows[3:7]] == [f"Orientation{c}" for c in "XYZW"]
    assert [r["joint"] for r in rows[3:99:4]] == list(SMPL_JOINT_NAMES)
    assert rows[99]["label"] == "contact_index"
    desc = info.desc()
    assert desc.child_value("rotation_mode") == "world"
    assert desc.child_value("convention").startswith("3: ")
    assert desc.child_value("quaternion_order") == "x y z w"
    assert desc.child_value("timestamps") == lsl_outlet.TIMESTAMPS
    compensated = float(desc.child("clock_mapping").child_value("compensated_latency_s"))
    assert 0.0 <= compensated < 0.5

    assert len(samples) == 300
    stamps = [s for _, s in samples]
    # Each stamp is its frame's capture time on the LSL clock; consecutive frames kept their
    # order and none was skipped.
    order = [pub.lsl_time(f) for f in sent]
    first = order.index(stamps[0])
    assert order[first : first + 300] == stamps
    contacts = set()
    for (values, stamp), frame in zip(samples, sent[first:]):
        want = lsl_outlet.sample_of(frame)
        assert values.view(np.uint32).tolist() == want.view(np.uint32).tolist()
        np.testing.assert_array_equal(values[3:99].reshape(24, 4), frame.quaternions)
        contacts.add(int(values[99]))
    # The walk puts down each foot in turn: contact indices of both feet arrived.
    assert any(0 <= c < 6 for c in contacts) and any(6 <= c < 12 for c in contacts)


def test_inlet_stamps_are_the_true_capture_times_not_the_jittered_arrivals() -> None:
    # Frame k carries k as its root x, so each sample names the simulator's record of it; the
    # simulator sends each frame a random 0..8 ms after capturing it.
    n = 500
    sim = Simulator(
        numbered(n, 100.0), port=0, misbehaviour=Misbehaviour(jitter_ms=8.0, seed=5)
    ).start()
    try:
        with Client(sim.port, name="timed", uid=1, queue_size=n) as c:
            sid = lsl_outlet.source_id(sim.port, "timed", 1)
            pub = lsl_outlet.Republisher(c, "body", sid, 3, False, nominal_rate=100.0)
            stop = threading.Event()
            assert pub.start(stop)
            pumping = threading.Thread(target=pub.pump, args=(stop,))
            pumping.start()
            try:
                inlet = resolve(sid)
                inlet.open_stream(timeout=10.0)
                samples = []
                for _ in range(n):  # bounded: at most the replay's frames
                    sample, stamp = inlet.pull_sample(timeout=5.0)
                    if sample is None:
                        break
                    samples.append((int(abs(sample[0])), stamp))
            finally:
                stop.set()
                pumping.join(10)
                pub.close()
        captured = {r.index: r for r in sim.captured()}
    finally:
        sim.stop()

    assert len(samples) >= 300
    lsl_minus_mono = pylsl.local_clock() - time.monotonic()  # 0 on Linux: one clock
    # After the first second, which the mapping needs to find its least-delayed frames.
    late = [(k, stamp) for k, stamp in samples if k >= 100]
    true_s = np.array([captured[k].capture_ns / 1e9 + lsl_minus_mono for k, _ in late])
    sent_s = np.array([captured[k].sent_ns / 1e9 + lsl_minus_mono for k, _ in late])
    stamps = np.array([stamp for _, stamp in late])
    assert np.abs(stamps - true_s).max() < 0.002
    # Stamping the arrival (or even the send) would have been off by the jitter.
    assert np.percentile(sent_s - true_s, 90) > 0.005


def test_lsl_command_publishes_a_stream_an_inlet_finds(run: Any, tmp_path: Any) -> None:
    cfg = tmp_path / "lsl_api.cfg"
    cfg.write_text(lsl_outlet.LOOPBACK_CONFIG)
    env = {**os.environ, "LSLAPICFG": str(cfg)}
    sim = run("sim", "--port", "0", "--rate", "50", env=env)
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    lsl = run("lsl", "--port", str(port), "--seconds", "8", "--rate", "50", env=env)
    lsl.wait_line(r"outlet 'kavlith body' type MoCap, 100 channels, 50 Hz")
    inlet = resolve(lsl_outlet.source_id(port, "kavlith-lsl", 0))
    assert inlet.info(timeout=10.0).nominal_srate() == 50.0
    chunk: List[Any] = []
    for _ in range(100):  # bounded: 50 samples take 1 s at 50 Hz
        sample, _ = inlet.pull_sample(timeout=5.0)
        assert sample is not None
        chunk.append(sample)
        if len(chunk) == 50:
            break
    values = np.array(chunk, dtype=np.float32)
    np.testing.assert_allclose(np.linalg.norm(values[:, 3:99].reshape(-1, 24, 4), axis=2), 1, 1e-5)
    assert set(values[:, 99].astype(int).tolist()) <= {-1, 0, 1, 2, 6, 7, 8}
    inlet.close_stream()
    assert lsl.finish(30) == 0, lsl.stderr
    assert "pushed" in lsl.stdout
    sim.stop_with_ctrl_c()


def test_lsl_command_exposes_its_data_port_alone_and_says_so(run: Any, tmp_path: Any) -> None:
    # liblsl binds an outlet's data sockets on every interface and has no setting against it:
    # the command keeps discovery on this machine and reports the data port it cannot hide.
    # What reaches beyond loopback must be exactly that port, TCP and UDP, and nothing else.
    cfg = tmp_path / "lsl_api.cfg"
    cfg.write_text(lsl_outlet.LOOPBACK_CONFIG)
    env = {**os.environ, "LSLAPICFG": str(cfg)}
    sim = run("sim", "--port", "0", "--rate", "50", env=env)
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    lsl = run("lsl", "--port", str(port), "--seconds", "4", "--rate", "50", env=env)
    line = lsl.wait_line(r"discoverable on this machine only; data port (\d+) \(TCP; UDP (\d+)\)")
    tcp, udp = int(line.group(1)), int(line.group(2))
    lsl.wait_line(r"block it in a firewall")
    pid = lsl.popen.pid
    listening = listening_addresses(pid)
    bound = udp_bound_addresses(pid)
    assert lsl.finish(30) == 0, lsl.stderr
    sim.stop_with_ctrl_c()

    def beyond_loopback(sockets: Set[Tuple[str, int]]) -> Set[Tuple[str, int]]:
        return {(a, p) for a, p in sockets if not a.startswith("127.") and a != "::1"}

    assert beyond_loopback(listening) == {("0.0.0.0", tcp)}, listening
    assert beyond_loopback(bound) == {("0.0.0.0", udp)}, bound


def test_lsl_help_says_the_data_port_is_exposed(run: Any) -> None:
    help_text = run("lsl", "--help")
    assert help_text.finish(30) == 0
    text = " ".join(help_text.stdout.split())
    assert "data port (TCP and UDP, from 16572 up) listens on all interfaces" in text


#: An inlet in a child process: it resolves and opens the stream (discovery on this machine
#: only, a 4 KiB socket receive buffer), says "open" and waits to be stopped.
STUCK_INLET = """
import sys, time, pylsl
pylsl.set_config_content(sys.argv[2])
found = pylsl.resolve_byprop("source_id", sys.argv[1], minimum=1, timeout=20)
inlet = pylsl.StreamInlet(found[0])
inlet.open_stream(timeout=20)
print("open", flush=True)
time.sleep(120)
"""


@pytest.mark.slow
def test_an_inlet_that_stops_reading_costs_the_command_bounded_memory(
    run: Any, tmp_path: Any
) -> None:
    # The command is told a nominal rate of 100 Hz while the simulator sends 2,000 frames a
    # second: the outlet's buffer for one inlet, lsl_outlet.MAX_BUFFERED_S at the nominal
    # rate (1,000 samples, about half a MiB), is full within a second of the stopped inlet's
    # socket filling up. liblsl's default of 360 s (36,000 samples) would grow the command by
    # about 1 MiB a second for the rest of the run.
    cfg = tmp_path / "lsl_api.cfg"
    cfg.write_text(lsl_outlet.LOOPBACK_CONFIG)
    env = {**os.environ, "LSLAPICFG": str(cfg)}
    rate, window = 2000, 14
    sim = run("sim", "--port", "0", "--rate", str(rate), env=env)
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    lsl = run("lsl", "--port", str(port), "--rate", "100", "--seconds", "90", env=env)
    lsl.wait_line(r"outlet 'kavlith body'")
    sid = lsl_outlet.source_id(port, "kavlith-lsl", 0)
    reader = resolve(sid)
    reader.open_stream(timeout=10.0)
    small_socket = lsl_outlet.LOOPBACK_CONFIG + "[tuning]\nReceiveSocketBufferSize = 4096\n"
    stuck = subprocess.Popen(
        [sys.executable, "-c", STUCK_INLET, sid, small_socket], stdout=subprocess.PIPE, text=True
    )
    rss: List[int] = []
    per_second: List[int] = []
    newest = -1.0
    try:
        assert stuck.stdout is not None and stuck.stdout.readline().strip() == "open"
        os.kill(stuck.pid, signal.SIGSTOP)
        for _ in range(window):  # bounded: one second each
            got = 0
            second = time.monotonic() + 1.0
            while time.monotonic() < second:
                _, stamps = reader.pull_chunk(timeout=0.2, max_samples=8192)
                got += len(stamps)
                newest = stamps[-1] if stamps else newest
            per_second.append(got)
            rss.append(rss_kb_of(lsl.popen.pid))
        newest_lag = pylsl.local_clock() - newest
        # The stopped inlet is still connected, its data waiting in the command's socket.
        waiting = unsent_bytes(lsl.popen.pid)
    finally:
        stuck.kill()
        stuck.wait(10)
        if stuck.stdout is not None:
            stuck.stdout.close()
    reader.close_stream()
    lsl.stop_with_ctrl_c()
    sim.stop_with_ctrl_c()

    assert waiting > 64 * 1024
    # From the third second on (the sockets' buffers fill first), the command grew by less
    # than 3 MiB (with liblsl's default buffer: about 8 MiB by the end).
    assert max(rss[2:]) - rss[2] < 3 * 1024, rss
    # The reading inlet was served all along: samples every second, at least half the
    # simulator's rate over the run, and the newest of them current at the end.
    assert min(per_second) > 0, per_second
    assert sum(per_second) > 0.5 * rate * window, per_second
    assert newest_lag < 1.0


def frames_stamped(stamps_ms: List[int]) -> List[Frame]:
    q = np.tile(np.array([0, 0, 0, 1], np.float32), (24, 1))
    return [Frame(np.zeros(3, np.float32), q, -1, ts, 0, 0) for ts in stamps_ms]


@pytest.mark.parametrize(
    "stamps_ms, rate",
    [
        ([int(k * 1000 / 60) for k in range(61)], 60.0),  # whole milliseconds: 16, 17, 17, ...
        ([k * 10 for k in range(101)], 100.0),
        # 100 Hz whose last two frames were sent 40 ms late (first-to-last span: 96 Hz)
        ([k * 10 + (40 if k >= 99 else 0) for k in range(101)], 100.0),
        ([int(k * 1000 / 59.0) for k in range(60)], 59.0),
        # not a whole rate: as close as a second of whole milliseconds tells
        ([int(k * 1000 / 45.5) for k in range(46)], pytest.approx(45.5, abs=0.1)),
        ([1000], 0.0),  # one frame: no rate (LSL's irregular)
    ],
)
def test_nominal_rate_from_the_capture_timestamps(stamps_ms: List[int], rate: Any) -> None:
    assert lsl_outlet.measured_rate(frames_stamped(stamps_ms)) == rate
