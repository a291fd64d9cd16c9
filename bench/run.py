"""End-to-end benchmark of the frame path: our library against what a Python user would write
without it, both measured in the same run on this machine.

Scenarios (figures for our library, for the baseline, and their ratio):

1. Intake + conversion of one frame in C++ (bench_frame, Google Benchmark), against the same
   work in Python (protobuf runtime + numpy/scipy) timed in process.
2. Throughput: bench_sender pushes pre-encoded frames as fast as the connection takes them;
   frames/s delivered to a callable that does nothing and to one that keeps a reference.
3. Latency: bench_sender paces frames at 1000 Hz and stamps each with its send time
   (CLOCK_MONOTONIC, us) in the envelope timestamp; send-to-callback and send-to-poll
   percentiles, with an idle and with a busy main thread.
4. Poll cost: one kavlith_ws_sdk_get_last_msg call while frames stream.
5. Footprint: process CPU per 1000 frames/s over a paced run; resident memory before and
   after a million frames.
6. kavlith_ws_sdk.Client (bench/client_paths.py): read() batches, an on_frame handler,
   send-to-on_frame and send-to-aframes() latency, latest() while streaming and CPU per 1000
   frames/s, against the native client alone (bench_receive: the ceiling and latency floor).

The baseline is an asyncio client on the `websockets` library in a thread of its own that
parses with the `protobuf` runtime and converts with numpy/scipy into the same lists.

Run: scripts/bench.sh (builds build/bench, then runs this file). Writes build/bench/results.json.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import gc
import json
import os
import platform
import queue
import resource
import socket
import subprocess
import sys
import threading
import time
import timeit
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

# numpy's OpenBLAS keeps worker threads spinning after a call; on a 2-core machine they take
# CPU from the threads being measured (seen as blas_thread_server in perf). None of the work
# here needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import kavlith_ws_sdk_ext as ext
import numpy as np
import websockets
from scipy.spatial.transform import Rotation

from kavlith_ws_sdk.sim.schema import ToUnity

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_paths  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMPL_PARENTS = [-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21]
OUT = sys.stdout  # replaced by a copy of fd 1 once the native log is sent to /dev/null


def say(*args: Any) -> None:
    print(*args, file=OUT, flush=True)


# --------------------------------------------------------------------------------------------
# The baseline: what a user writes without the library
# --------------------------------------------------------------------------------------------


def _chain_levels() -> List[Tuple[np.ndarray, np.ndarray]]:
    """Joints grouped by depth in the SMPL tree, so one vectorised product per level chains
    every joint onto its already accumulated parent."""
    depth = [0] * 24
    for j in range(1, 24):
        depth[j] = depth[SMPL_PARENTS[j]] + 1
    levels = []
    for d in range(1, max(depth) + 1):
        idx = np.array([j for j in range(24) if depth[j] == d])
        levels.append((idx, np.array([SMPL_PARENTS[j] for j in idx])))
    return levels


_LEVELS = _chain_levels()


def _quat_mul(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Hamilton product of x, y, z, w quaternions, row by row."""
    ax, ay, az, aw = a[:, 0], a[:, 1], a[:, 2], a[:, 3]
    bx, by, bz, bw = b[:, 0], b[:, 1], b[:, 2], b[:, 3]
    return np.stack(
        [
            aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz,
        ],
        axis=1,
    )


def baseline_convert(data: bytes, global_rotation: bool = False) -> Optional[tuple]:
    """One envelope to (trans, quats, contact_index, timestamp) as lists, convention 0."""
    env = ToUnity.FromString(data)
    if env.WhichOneof("payload") != "hardware_capture_info":
        return None
    cap = env.hardware_capture_info
    if not cap.HasField("pose"):
        return None
    pose = cap.pose
    if len(pose.trans_xyz) < 3 or len(pose.smpl_pose_24) < 72:
        return None
    contact = -1
    for i, flag in enumerate(cap.contact_info.left_foot_contact):
        if flag:
            contact = i
    for i, flag in enumerate(cap.contact_info.right_foot_contact):
        if flag:
            contact = i + 6
    rotvec = np.asarray(pose.smpl_pose_24[:72], dtype=np.float32).reshape(24, 3)
    quats = Rotation.from_rotvec(rotvec).as_quat()
    if global_rotation:
        for idx, parents in _LEVELS:
            g = _quat_mul(quats[parents], quats[idx])
            g[g[:, 3] < 0] *= -1.0
            quats[idx] = g
    t = pose.trans_xyz
    trans = np.array([-t[0], -t[1], t[2]], dtype=np.float32).tolist()
    return trans, quats.astype(np.float32).tolist(), contact, env.timestamp


class BaselineClient:
    """An asyncio `websockets` client on its own thread: hello, then every message through
    baseline_convert to on_frame(trans, quats, contact, timestamp); `latest` holds the last."""

    def __init__(
        self,
        port: int,
        count: int,
        on_frame: Optional[Callable[..., Any]] = None,
        keep_latest: bool = False,
    ) -> None:
        self.port = port
        self.count = count
        self.on_frame = on_frame
        self.keep_latest = keep_latest
        self.lock = threading.Lock()
        self.latest: Optional[tuple] = None
        self.connected = threading.Event()
        self.finished = threading.Event()
        self.end_ns = 0
        self.received = 0
        self.error: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self) -> "BaselineClient":
        self.thread.start()
        if not self.connected.wait(10):
            raise RuntimeError(f"baseline client did not connect: {self.error!r}")
        return self

    def latest_frame(self) -> Optional[tuple]:
        with self.lock:
            return self.latest

    def _run(self) -> None:
        try:
            asyncio.run(self._main())
        except BaseException as exc:  # reported by the caller
            self.error = exc
        finally:
            self.connected.set()
            self.finished.set()

    async def _main(self) -> None:
        url = f"ws://127.0.0.1:{self.port}"
        async with websockets.connect(url, compression=None, max_size=None) as ws:
            await ws.send(json.dumps({"name": "bench-baseline", "uid": 0}))
            self.connected.set()
            on_frame, keep, lock = self.on_frame, self.keep_latest, self.lock
            for _ in range(self.count):
                frame = baseline_convert(await ws.recv())
                if frame is None:
                    continue
                if keep:
                    with lock:
                        self.latest = frame
                if on_frame is not None:
                    on_frame(*frame)
                self.received += 1
            self.end_ns = time.monotonic_ns()


# --------------------------------------------------------------------------------------------
# Our library
# --------------------------------------------------------------------------------------------


class OursClient:
    """The raw extension: one client with the given frame callable, opened on the port."""

    def __init__(self, port: int, on_frame: Callable[..., Any], global_rotation: int = 0) -> None:
        self.handle = ext.kavlith_ws_sdk_new(None, on_frame, lambda user: None, 0, global_rotation)
        code = ext.kavlith_ws_sdk_open(self.handle, port, "bench", 0)
        if code != 0:
            ext.kavlith_ws_sdk_release(self.handle)
            raise RuntimeError(f"open returned {code}")

    def latest(self) -> Optional[tuple]:
        return ext.kavlith_ws_sdk_get_last_msg(self.handle)

    def close(self) -> None:
        ext.kavlith_ws_sdk_close(self.handle)
        ext.kavlith_ws_sdk_release(self.handle)


# --------------------------------------------------------------------------------------------
# The native sender
# --------------------------------------------------------------------------------------------


class Sender:
    """bench_sender as a child process: one client, then flood or paced frames on `go`."""

    def __init__(self, exe: str, *args: str) -> None:
        self.proc = subprocess.Popen(
            [exe, "--wait-go", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.lines: "queue.Queue[str]" = queue.Queue()
        first = self.proc.stdout.readline() if self.proc.stdout else ""
        if not first.startswith("port "):
            self.stop()
            raise RuntimeError(f"bench_sender did not start: {first!r}")
        self.port = int(first.split()[1])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.done = threading.Event()
        self.stats: Dict[str, Any] = {}

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.stats = json.loads(line)
                self.done.set()

    def go(self) -> int:
        """Starts the stream; returns the monotonic time in us just before."""
        t = time.monotonic_ns() // 1000
        assert self.proc.stdin is not None
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        return t

    def wait_done(self, timeout: float) -> Dict[str, Any]:
        if not self.done.wait(timeout):
            raise RuntimeError("bench_sender did not finish in time")
        return self.stats

    def stop(self) -> None:
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # our own child, by its handle
            self.proc.wait()

    def __enter__(self) -> "Sender":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def busy_until(event: threading.Event) -> int:
    """Pure-Python CPU work on the calling thread until the event is set."""
    n = 0
    while not event.is_set():
        x = 0
        for i in range(2000):
            x += i * i
        n += 1
    return n


def percentiles(values_us: Sequence[int]) -> Dict[str, float]:
    a = np.asarray(values_us, dtype=np.float64)
    p50, p99, p999 = np.percentile(a, [50, 99, 99.9])
    return {
        "n": int(a.size),
        "p50": float(p50),
        "p99": float(p99),
        "p999": float(p999),
        "max": float(a.max()),
    }


# --------------------------------------------------------------------------------------------
# Scenario 1: intake + conversion of one frame
# --------------------------------------------------------------------------------------------


def scenario_frame(bench_dir: str, quick: bool) -> Dict[str, Any]:
    exe = os.path.join(bench_dir, "bench", "bench_frame")
    args = [
        exe,
        "--benchmark_format=json",
        "--benchmark_min_time=0.2",
        f"--benchmark_repetitions={3 if quick else 5}",
        "--benchmark_report_aggregates_only=true",
    ]
    report = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    medians = {
        b["run_name"]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"
    }
    ours = {
        name: b["cpu_time"] / 1000.0 if b["time_unit"] == "ns" else b["cpu_time"]
        for name, b in medians.items()
    }
    # The same work in Python: parse with the protobuf runtime, rotvec -> quaternion (and the
    # chain), lists out.
    data = sample_envelope(bench_dir)
    base = {}
    for g in (False, True):
        number = 2000
        best = min(timeit.repeat(lambda g=g: baseline_convert(data, g), number=number, repeat=5))
        base[g] = best / number * 1e6
    return {
        "ours_us": {
            "global_off": ours["BM_DecodeAndConvert/global:0"],
            "global_on": ours["BM_DecodeAndConvert/global:1"],
            "decode": ours.get("BM_Decode"),
            "convert_off": ours.get("BM_Convert/global:0"),
            "convert_on": ours.get("BM_Convert/global:1"),
        },
        "baseline_us": {"global_off": base[False], "global_on": base[True]},
    }


_ENVELOPE: Optional[bytes] = None


def sample_envelope(bench_dir: str) -> bytes:
    """The sender's envelope, read off the wire once through a raw socket."""
    global _ENVELOPE
    if _ENVELOPE is None:
        with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", "1") as s:
            sock = raw_ws_connect(s.port)
            s.go()
            head = recv_exact(sock, 2)
            n = head[1] & 0x7F
            if n == 126:
                n = int.from_bytes(recv_exact(sock, 2), "big")
            _ENVELOPE = recv_exact(sock, n)
            sock.close()
    return _ENVELOPE


def sender_exe(bench_dir: str) -> str:
    return os.path.join(bench_dir, "bench", "bench_sender")


def recv_exact(sock: socket.socket, n: int) -> bytes:
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk
    return bytes(buf)


def raw_ws_connect(port: int) -> socket.socket:
    """A bare-socket WebSocket client: upgrade, one masked hello, nothing else."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (
            f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    resp = b""
    while b"\r\n\r\n" not in resp:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("no handshake answer")
        resp += chunk
    hello = b'{"name":"discard","uid":0}'
    mask = os.urandom(4)
    sock.sendall(
        bytes([0x81, 0x80 | len(hello)])
        + mask
        + bytes(b ^ mask[i % 4] for i, b in enumerate(hello))
    )
    return sock


# --------------------------------------------------------------------------------------------
# Sender check and scenario 2: throughput
# --------------------------------------------------------------------------------------------


def sender_alone(bench_dir: str, count: int) -> Dict[str, Any]:
    """The sender against a client that only reads and discards the bytes."""
    with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", str(count)) as s:
        sock = raw_ws_connect(s.port)
        frame_bytes = 4 + len(sample_envelope(bench_dir))
        total = frame_bytes * count
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        t0 = s.go()
        got = 0
        while got < total:
            r = sock.recv_into(view)
            if r == 0:
                break
            got += r
        t1 = time.monotonic_ns() // 1000
        stats = s.wait_done(30)
        sock.close()
    return {
        "frames_per_s": count / ((t1 - t0) / 1e6),
        "sender_cpu_share": stats["cpu_share"],
        "complete": got == total,
    }


def ours_throughput(bench_dir: str, count: int, keep: bool, memory: bool) -> Dict[str, Any]:
    class Holder:
        last: Any = None

    holder = Holder()

    def noop(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        pass

    def keep_ref(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        holder.last = (trans, quats, contact, ts)

    # The last frame carries a distinct timestamp: the poller below sees the end of the stream
    # without the callable having to count.
    with Sender(
        sender_exe(bench_dir), "--mode", "flood", "--count", str(count), "--last-timestamp", "1"
    ) as s:
        c = OursClient(s.port, keep_ref if keep else noop)
        try:
            gc.collect()
            rss0, objs0 = rss_bytes(), len(gc.get_objects())
            rss_peak = rss0
            samples: List[Tuple[float, int]] = []  # (seconds since go, RSS)
            t0 = s.go()
            deadline = time.monotonic() + 120
            end_us = 0
            while time.monotonic() < deadline:
                time.sleep(0.001)
                last = c.latest()
                if last is not None and last[3] == 1:
                    end_us = time.monotonic_ns() // 1000
                    break
                if memory:
                    rss = rss_bytes()
                    rss_peak = max(rss_peak, rss)
                    samples.append((time.monotonic_ns() / 1000 - t0, rss))
            stats = s.wait_done(30)
            gc.collect()
            rss1, objs1 = rss_bytes(), len(gc.get_objects())
        finally:
            c.close()
    if not end_us:
        raise RuntimeError("our client did not see the last frame")
    out = {"frames_per_s": count / ((end_us - t0) / 1e6), "sender_cpu_share": stats["cpu_share"]}
    if memory:
        # The first tenth of the stream warms the allocators up (one-off); growth is judged
        # from there to the end.
        tenth = (end_us - t0) / 10
        warm = next((r for t, r in samples if t >= tenth), rss0)
        out.update(
            {
                "frames": count,
                "rss_before_mib": rss0 / 2**20,
                "rss_after_mib": rss1 / 2**20,
                "rss_after_first_tenth_mib": warm / 2**20,
                "rss_peak_mib": rss_peak / 2**20,
                "objects_before": objs0,
                "objects_after": objs1,
            }
        )
    return out


def baseline_throughput(bench_dir: str, count: int, keep: bool) -> Dict[str, Any]:
    class Holder:
        last: Any = None

    holder = Holder()

    def noop(trans: Any, quats: Any, contact: int, ts: int) -> None:
        pass

    def keep_ref(trans: Any, quats: Any, contact: int, ts: int) -> None:
        holder.last = (trans, quats, contact, ts)

    with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", str(count)) as s:
        c = BaselineClient(s.port, count, keep_ref if keep else noop).start()
        t0 = s.go()
        c.finished.wait(300)
        stats = s.wait_done(30)
        if c.error or c.received != count:
            raise RuntimeError(f"baseline: {c.received} of {count} frames, {c.error!r}")
    return {
        "frames_per_s": count / ((c.end_ns // 1000 - t0) / 1e6),
        "sender_cpu_share": stats["cpu_share"],
    }


def busy_main_throughput(bench_dir: str, who: str, count: int) -> Dict[str, Any]:
    """Frames/s to a counting callable while the main thread runs pure-Python work: every
    frame then has to win the interpreter lock from a thread that only gives it up when asked
    (after the switch interval)."""
    seen = [0]
    end_ns = [0]
    finished = threading.Event()

    def tick() -> None:
        seen[0] += 1
        if seen[0] == count:
            end_ns[0] = time.monotonic_ns()
            finished.set()

    with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", str(count)) as s:
        if who == "ours":
            c: Any = OursClient(s.port, lambda user, t, q, ci, ts: tick())
        else:
            c = BaselineClient(s.port, count, lambda t, q, ci, ts: tick()).start()
        try:
            t0 = s.go()
            busy_until(finished)  # ends when the last frame is in
            finished.wait(120)
        finally:
            if who == "ours":
                c.close()
            else:
                c.finished.wait(30)
    if not end_ns[0]:
        raise RuntimeError(f"{who}: {seen[0]} of {count} frames with a busy main thread")
    return {"frames_per_s": count / ((end_ns[0] // 1000 - t0) / 1e6)}


# --------------------------------------------------------------------------------------------
# Scenario 3 (and 5, CPU): latency at 1000 Hz
# --------------------------------------------------------------------------------------------


# (key, mode, busy, poll sleep in s or None to spin, switch interval in s or None to keep)
LATENCY_VARIANTS = [
    ("callback_idle", "callback", False, None, None),
    ("callback_busy", "callback", True, None, None),
    ("callback_busy_si500", "callback", True, None, 0.0005),
    ("poll_sleep", "poll", False, 0.0001, None),
    ("poll_sleep_busy", "poll", True, 0.0001, None),
    ("poll_spin", "poll", False, None, None),
]


def latency_run(
    bench_dir: str,
    who: str,
    mode: str,
    busy: bool,
    count: int,
    rate: float,
    poll_sleep: Optional[float] = None,
    switch_interval: Optional[float] = None,
) -> Dict[str, Any]:
    """who: ours | baseline; mode: callback | poll; busy: CPU work on the main thread (callback)
    or on a second Python thread (poll, whose loop is the main thread); poll_sleep: pause
    between polls (None: spin); switch_interval: sys.setswitchinterval for the run."""
    old_interval = sys.getswitchinterval()
    if switch_interval is not None:
        sys.setswitchinterval(switch_interval)
    try:
        return _latency_run(bench_dir, who, mode, busy, count, rate, poll_sleep)
    finally:
        sys.setswitchinterval(old_interval)


def _latency_run(
    bench_dir: str,
    who: str,
    mode: str,
    busy: bool,
    count: int,
    rate: float,
    poll_sleep: Optional[float],
) -> Dict[str, Any]:
    lat: List[int] = []
    now_us = time.monotonic_ns

    def on_frame_ours(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        lat.append(now_us() // 1000 - ts)

    def on_frame_base(trans: Any, quats: Any, contact: int, ts: int) -> None:
        lat.append(now_us() // 1000 - ts)

    def noop_ours(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        pass

    with Sender(
        sender_exe(bench_dir), "--mode", "paced", "--rate", str(rate), "--count", str(count)
    ) as s:
        if who == "ours":
            c: Any = OursClient(s.port, on_frame_ours if mode == "callback" else noop_ours)
            poll = c.latest
        else:
            c = BaselineClient(
                s.port,
                count,
                on_frame_base if mode == "callback" else None,
                keep_latest=mode == "poll",
            ).start()
            poll = c.latest_frame
        try:
            helper: Optional[threading.Thread] = None
            if busy and mode == "poll":
                helper = threading.Thread(target=busy_until, args=(s.done,), daemon=True)
                helper.start()
            cpu0, wall0 = cpu_seconds(), time.monotonic()
            s.go()
            if mode == "callback":
                if busy:
                    busy_until(s.done)
                s.wait_done(count / rate + 60)
            else:
                last_ts = None
                done = s.done
                while not done.is_set():
                    f = poll()
                    if f is not None and f[3] != last_ts:
                        lat.append(now_us() // 1000 - f[3])
                        last_ts = f[3]
                    if poll_sleep is not None:
                        time.sleep(poll_sleep)
                s.wait_done(60)
            # Frames still in flight (a busy main thread lets them queue up): wait for them,
            # bounded, so the late ones are counted, not lost.
            deadline = time.monotonic() + 30
            while mode == "callback" and len(lat) < count and time.monotonic() < deadline:
                time.sleep(0.01)
            cpu1, wall1 = cpu_seconds(), time.monotonic()
            if helper is not None:
                helper.join(10)
        finally:
            if who == "ours":
                c.close()
            else:
                c.finished.wait(30)
    stats = s.stats
    out = percentiles(lat) if lat else {"n": 0}
    out.update(
        {
            "cpu_core_share": (cpu1 - cpu0) / (wall1 - wall0),
            "seconds": wall1 - wall0,
            "sender_late_max_us": stats.get("late_max_us"),
            "sender_late_p99_us": stats.get("late_p99_us"),
            "frames_sent": count,
        }
    )
    return out


# --------------------------------------------------------------------------------------------
# Scenario 4: poll cost while frames stream
# --------------------------------------------------------------------------------------------


def poll_cost(bench_dir: str, who: str, seconds: float, rate: float) -> Dict[str, Any]:
    count = int(seconds * rate)
    with Sender(
        sender_exe(bench_dir), "--mode", "paced", "--rate", str(rate), "--count", str(count)
    ) as s:
        if who == "ours":
            c: Any = OursClient(s.port, lambda *a: None)
            poll = c.latest
        else:
            c = BaselineClient(s.port, count, None, keep_latest=True).start()
            poll = c.latest_frame
        try:
            s.go()
            time.sleep(0.05)
            per_call = []
            calls = 2000
            while not s.done.is_set():
                t0 = time.perf_counter_ns()
                for _ in range(calls):
                    poll()
                per_call.append((time.perf_counter_ns() - t0) / calls / 1000)
            sample = poll()
        finally:
            if who == "ours":
                c.close()
            else:
                c.finished.wait(30)
    return {
        "us_per_call_median": float(np.median(per_call)),
        "us_per_call_min": float(np.min(per_call)),
        "chunks": len(per_call),
        "got_frame": sample is not None,
    }


# --------------------------------------------------------------------------------------------
# Output equivalence of the baseline
# --------------------------------------------------------------------------------------------


def check_equivalence(bench_dir: str) -> Dict[str, float]:
    """Our converted frame and the baseline's for the same envelope: largest difference per
    mode (quaternions compared up to sign)."""
    data = sample_envelope(bench_dir)
    out = {}
    for g in (0, 1):
        with Sender(sender_exe(bench_dir), "--mode", "flood", "--count", "1") as s:
            c = OursClient(s.port, lambda *a: None, global_rotation=g)
            try:
                s.go()
                deadline = time.monotonic() + 10
                ours = None
                while ours is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                    ours = c.latest()
            finally:
                c.close()
        if ours is None:
            raise RuntimeError("no frame for the equivalence check")
        base = baseline_convert(data, bool(g))
        assert base is not None
        qo, qb = np.array(ours[1]), np.array(base[1])
        dq = np.minimum(np.abs(qo - qb).max(axis=1), np.abs(qo + qb).max(axis=1)).max()
        dt = np.abs(np.array(ours[0]) - np.array(base[0])).max()
        if ours[2] != base[2] or ours[3] != base[3]:
            raise RuntimeError(f"contact/timestamp differ: {ours[2:]} vs {base[2:]}")
        out[f"global_{'on' if g else 'off'}_max_abs_diff"] = float(max(dq, dt))
    return out


# --------------------------------------------------------------------------------------------
# Scenario 6: the Client against the native ceiling
# --------------------------------------------------------------------------------------------


def scenario_client(bench_dir: str, flood: int, paced: int, rate: float) -> Dict[str, Any]:
    exe = sender_exe(bench_dir)

    def flood_sender(last: bool = False) -> Sender:
        extra = ["--last-timestamp", "1"] if last else []
        return Sender(exe, "--mode", "flood", "--count", str(flood), *extra)

    def paced_sender(count: int = paced) -> Sender:
        return Sender(exe, "--mode", "paced", "--rate", str(rate), "--count", str(count))

    out: Dict[str, Any] = {}
    with flood_sender() as s:
        out["native_fps"] = client_paths.native_receive(bench_dir, s, flood, False)["frames_per_s"]
    with paced_sender() as s:
        out["native_latency"] = client_paths.native_receive(bench_dir, s, paced, True)
    # A consumer loop at 1 kHz takes about a millisecond of frames per read(); a tight loop
    # drains the ring as it fills and takes a few frames per call.
    with flood_sender() as s:
        out["read"] = client_paths.read_throughput(s, flood, 0.001)
    with flood_sender() as s:
        out["read_tight"] = client_paths.read_throughput(s, flood, 0.0)
    with flood_sender(last=True) as s:
        out["handler"] = client_paths.handler_throughput(s, flood)
    for how in ("on_frame", "aframes"):
        with paced_sender() as s:
            cpu0, wall0 = cpu_seconds(), time.monotonic()
            lat = client_paths.latency(s, paced, how)
            share = (cpu_seconds() - cpu0) / (time.monotonic() - wall0)
        res = percentiles(lat) if lat else {"n": 0}
        res["cpu_core_share"] = share
        out[f"latency_{how}"] = res
    with paced_sender(int(rate * 3)) as s:
        out["latest"] = client_paths.latest_cost(s)
    return out


# --------------------------------------------------------------------------------------------
# Report
# --------------------------------------------------------------------------------------------


def fmt(v: Optional[float], unit: str) -> str:
    if v is None:
        return "-"
    if unit == "fps":
        return f"{v:,.0f}/s"
    if unit == "%":
        return f"{v:.1f} %"
    if unit == "MiB":
        return f"{v:.1f} MiB"
    if v >= 1000 and unit == "us":
        return f"{v / 1000:.2f} ms"
    return f"{v:.2f} µs" if unit == "us" else f"{v:.2f} {unit}"


def build_rows(r: Dict[str, Any]) -> List[Dict[str, Any]]:
    rows: List[Dict[str, Any]] = []

    def row(
        scenario: str,
        metric: str,
        ours: Optional[float],
        base: Optional[float],
        unit: str,
        higher_better: bool = False,
        target: str = "",
        ok: Optional[bool] = None,
    ) -> None:
        ratio = None
        if ours and base:
            ratio = ours / base if higher_better else base / ours
        rows.append(
            {
                "scenario": scenario,
                "metric": metric,
                "ours": ours,
                "baseline": base,
                "unit": unit,
                "advantage": ratio,
                "target": target,
                "met": ok,
            }
        )

    f = r["frame"]
    for key, label in (("global_off", "global rotation off"), ("global_on", "global rotation on")):
        o = f["ours_us"][key]
        row(
            "1 intake+conversion",
            f"per frame, {label}",
            o,
            f["baseline_us"][key],
            "us",
            target="<= 2 µs",
            ok=o <= 2.0,
        )
    t = r["throughput"]
    for key, label in (("noop", "callable does nothing"), ("keep", "callable keeps a reference")):
        o, b = t["ours"][key]["frames_per_s"], t["baseline"][key]["frames_per_s"]
        row(
            "2 throughput",
            label,
            o,
            b,
            "fps",
            higher_better=True,
            target=">= 100k/s, >= 10x",
            ok=o >= 100000 and o >= 10 * b,
        )
    row(
        "2 throughput",
        "counting callable, main thread busy in Python",
        t["ours"]["busy_main"]["frames_per_s"],
        t["baseline"]["busy_main"]["frames_per_s"],
        "fps",
        higher_better=True,
    )
    lat = r["latency"]
    for key, label in (
        ("callback_idle", "send→callback, idle main"),
        ("callback_busy", "send→callback, busy main"),
        ("callback_busy_si500", "send→callback, busy main, switch interval 0.5 ms"),
        ("poll_sleep", "send→latest(), poll every 100 µs"),
        ("poll_sleep_busy", "send→latest(), poll every 100 µs + busy thread"),
        ("poll_spin", "send→latest(), poll in a tight loop"),
    ):
        o, b = lat["ours"][key], lat["baseline"][key]
        for p in ("p50", "p99", "p999"):
            target, ok = "", None
            if key == "callback_idle" and p == "p99":
                target, ok = "<= 250 µs", o.get(p, 1e9) <= 250
            row(
                "3 latency @1000 Hz",
                f"{label} {p.replace('p999', 'p99.9')}",
                o.get(p),
                b.get(p),
                "us",
                target=target,
                ok=ok,
            )
    pc = r["poll_cost"]
    o = pc["ours"]["us_per_call_median"]
    row(
        "4 poll",
        "one latest() call while streaming",
        o,
        pc["baseline"]["us_per_call_median"],
        "us",
        target="<= 5 µs",
        ok=o <= 5,
    )
    fp = r["footprint"]
    row(
        "5 footprint",
        "process CPU per 1000 frames/s (share of a core)",
        fp["ours_cpu_per_1000fps"] * 100,
        fp["baseline_cpu_per_1000fps"] * 100,
        "%",
    )
    m = fp["memory"]
    grow = m["rss_after_mib"] - m["rss_after_first_tenth_mib"]
    row("5 footprint", f"RSS before {m['frames']:,} frames", m["rss_before_mib"], None, "MiB")
    row(
        "5 footprint",
        "RSS after the first tenth of them",
        m["rss_after_first_tenth_mib"],
        None,
        "MiB",
    )
    row(
        "5 footprint",
        f"RSS after all (since the first tenth {grow:+.2f} MiB = "
        f"{grow * 2**20 / (0.9 * m['frames']):.2f} B/frame; Python objects "
        f"{m['objects_after'] - m['objects_before']:+d})",
        m["rss_after_mib"],
        None,
        "MiB",
        # The smallest leak, one 16-byte block per frame, would add 14 MiB over 900,000 frames;
        # less than a byte per frame is allocator and page-cache noise, not a per-frame leak.
        target="no growth (< 1 B/frame)",
        ok=grow * 2**20 < 0.9 * m["frames"],
    )
    c = r.get("client")
    if c:
        ceiling, floor_p99 = c["native_fps"], c["native_latency"]["p99"]
        raw_noop = t["ours"]["noop"]["frames_per_s"]
        base_noop = t["baseline"]["noop"]["frames_per_s"]
        row("6 Client", "native client alone (ceiling)", ceiling, base_noop, "fps", True)
        rt = c["read_tight"]
        row(
            "6 Client",
            f"read() in a tight loop ({rt['frames_per_s'] / ceiling:.0%} of the ceiling; "
            f"{rt['frames_per_read']:.0f} frames per read)",
            rt["frames_per_s"],
            base_noop,
            "fps",
            True,
        )
        o = c["read"]["frames_per_s"]
        row(
            "6 Client",
            f"read() every 1 ms ({o / ceiling:.0%} of the ceiling; "
            f"{c['read']['frames_per_read']:.0f} frames per read, {c['read']['dropped']} dropped)",
            o,
            base_noop,
            "fps",
            True,
            target=">= 60% of ceiling, >= 15x",
            ok=o >= 0.6 * ceiling and o >= 15 * base_noop,
        )
        o = c["handler"]["frames_per_s"]
        row(
            "6 Client",
            f"no-op on_frame handler (raw module no-op: {raw_noop:,.0f}/s)",
            o,
            base_noop,
            "fps",
            True,
            target=">= raw module no-op",
            ok=o >= raw_noop,
        )
        row("6 Client", "native latency floor p99", floor_p99, None, "us")
        for how, label in (("on_frame", "send→on_frame"), ("aframes", "send→aframes()")):
            res = c[f"latency_{how}"]
            row(
                "6 Client",
                f"{label} p99 (p50 {res.get('p50', 0):.0f} µs)",
                res.get("p99"),
                lat["baseline"]["callback_idle"].get("p99"),
                "us",
                target="<= 1.5x native floor",
                ok=res.get("p99", 1e9) <= 1.5 * floor_p99,
            )
        o = c["latest"]["us_per_call_median"]
        row(
            "6 Client",
            "one latest() call while streaming (median)",
            o,
            pc["baseline"]["us_per_call_median"],
            "us",
            target="<= 1.5 µs",
            ok=o <= 1.5,
        )
        o = c["latency_on_frame"]["cpu_core_share"] / (r["rate"] / 1000) * 100
        raw_cpu = fp["ours_cpu_per_1000fps"] * 100
        row(
            "6 Client",
            f"process CPU per 1000 frames/s, on_frame (raw module {raw_cpu:.1f} %)",
            o,
            fp["baseline_cpu_per_1000fps"] * 100,
            "%",
            target="<= raw module",
            ok=o <= raw_cpu,
        )
    return rows


def print_table(rows: List[Dict[str, Any]]) -> None:
    head = ["scenario", "metric", "ours", "baseline", "advantage", "target"]
    lines = []
    for x in rows:
        adv = f"{x['advantage']:.1f}x" if x["advantage"] else "-"
        tgt = x["target"]
        if x["met"] is not None:
            tgt += " ok" if x["met"] else " MISSED"
        lines.append(
            [
                x["scenario"],
                x["metric"],
                fmt(x["ours"], x["unit"]),
                fmt(x["baseline"], x["unit"]),
                adv,
                tgt,
            ]
        )
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
    say("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    say("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        say("| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |")


def machine_info() -> Dict[str, Any]:
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "load_before": os.getloadavg(),
        "python": platform.python_version(),
        "websockets": websockets.__version__,
        "numpy": np.__version__,
        "switch_interval_s": sys.getswitchinterval(),
    }


def main(argv: Optional[List[str]] = None) -> int:
    global OUT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--json", default=None, help="default: <build-dir>/results.json")
    parser.add_argument("--quick", action="store_true", help="smaller counts, for a smoke run")
    parser.add_argument("--rate", type=float, default=1000.0)
    args = parser.parse_args(argv)
    bd = args.build_dir
    q = args.quick
    mem_frames = 100_000 if q else 1_000_000
    tp_frames = 50_000 if q else 200_000
    base_frames = 20_000 if q else 100_000
    lat_frames = 2_000 if q else 10_000
    busy_frames = 2_000 if q else 5_000

    # The endpoint's access log writes a few lines per connection to fd 1: keep them out of
    # the table by sending fd 1 to /dev/null and printing on a copy of it.
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    OUT = open(saved, "w", buffering=1)
    # Its error log (fd 2) notes, for instance, frames that still arrive while a client closes
    # mid-stream: kept in a file beside the results.
    os.makedirs(bd, exist_ok=True)
    native_log = os.open(
        os.path.join(bd, "native.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644
    )
    sys.stderr.flush()
    saved_err = os.dup(2)
    os.dup2(native_log, 2)
    sys.stderr = open(saved_err, "w", buffering=1)

    results: Dict[str, Any] = {"machine": machine_info()}
    say(
        f"machine: {results['machine']['cpu']}, {results['machine']['cores']} cores, "
        f"load {results['machine']['load_before'][0]:.2f}, Python {platform.python_version()}"
    )
    say("checking that the baseline's output matches ours ...")
    results["equivalence"] = check_equivalence(bd)
    say("  " + ", ".join(f"{k} {v:.1e}" for k, v in results["equivalence"].items()))
    say("1: intake + conversion of one frame ...")
    results["frame"] = scenario_frame(bd, q)
    say("sender alone against a discarding reader ...")
    results["sender_alone"] = sender_alone(bd, mem_frames)
    say(
        f"  {results['sender_alone']['frames_per_s']:,.0f} frames/s, sender CPU "
        f"{results['sender_alone']['sender_cpu_share'] * 100:.0f} % of a core"
    )
    say("2: throughput (and memory over the no-op run) ...")
    ours_noop = ours_throughput(bd, mem_frames, keep=False, memory=True)
    results["throughput"] = {
        "ours": {"noop": ours_noop, "keep": ours_throughput(bd, tp_frames, True, False)},
        "baseline": {
            "noop": baseline_throughput(bd, base_frames, False),
            "keep": baseline_throughput(bd, base_frames, True),
        },
    }
    for who in ("ours", "baseline"):
        results["throughput"][who]["busy_main"] = busy_main_throughput(bd, who, busy_frames)
    say("3: latency at {:.0f} Hz, {} frames per run ...".format(args.rate, lat_frames))
    results["latency"] = {"ours": {}, "baseline": {}}
    for who in ("ours", "baseline"):
        for key, mode, busy, poll_sleep, interval in LATENCY_VARIANTS:
            res = latency_run(bd, who, mode, busy, lat_frames, args.rate, poll_sleep, interval)
            results["latency"][who][key] = res
            say(
                f"  {who:8s} {key:20s} n={res['n']} p50={res.get('p50', 0):.0f} "
                f"p99={res.get('p99', 0):.0f} p99.9={res.get('p999', 0):.0f} us, "
                f"CPU {res['cpu_core_share'] * 100:.1f} %; sender wake-up late p99 "
                f"{res.get('sender_late_p99_us')} max {res.get('sender_late_max_us')} us"
            )
    say("4: poll cost while streaming ...")
    results["poll_cost"] = {
        w: poll_cost(bd, w, 1.5 if q else 3.0, args.rate) for w in ("ours", "baseline")
    }
    lo, lb = (
        results["latency"]["ours"]["callback_idle"],
        results["latency"]["baseline"]["callback_idle"],
    )
    results["footprint"] = {
        "ours_cpu_per_1000fps": lo["cpu_core_share"] / (args.rate / 1000),
        "baseline_cpu_per_1000fps": lb["cpu_core_share"] / (args.rate / 1000),
        "memory": {
            k: ours_noop[k]
            for k in (
                "frames",
                "rss_before_mib",
                "rss_after_mib",
                "rss_after_first_tenth_mib",
                "rss_peak_mib",
                "objects_before",
                "objects_after",
            )
        },
    }
    say("6: kavlith_ws_sdk.Client against the native client alone ...")
    results["rate"] = args.rate
    results["client"] = scenario_client(bd, tp_frames, lat_frames, args.rate)
    results["machine"]["load_after"] = os.getloadavg()
    rows = build_rows(results)
    results["table"] = rows
    say("")
    print_table(rows)
    out = args.json or os.path.join(bd, "results.json")
    with open(out, "w") as f:
        json.dump(results, f, indent=1)
    sa = results["sender_alone"]
    say(
        f"\nsender check: alone against a discarding reader {sa['frames_per_s']:,.0f} frames/s at "
        f"{sa['sender_cpu_share'] * 100:.0f} % of a core; during our flood runs it used "
        f"{results['throughput']['ours']['noop']['sender_cpu_share'] * 100:.1f} % of a core "
        "(it waits on the socket: the client is the bottleneck)"
    )
    say(
        f"load average before {results['machine']['load_before'][0]:.2f}, after "
        f"{results['machine']['load_after'][0]:.2f}; JSON: {out}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
