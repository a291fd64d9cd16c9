"""Client on its native frame path: per-client conversion, the ring behind read()/frames()/
aframes(), wake-ups on close and release, native stats, quietness and the wire logger."""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
from typing import Any, Callable, Iterator, List

import kavlith_ws_sdk_ext as ext
import numpy as np
import pytest
from conftest import EVENT_LOOPS, factory, run_on_loop
from test_client import envelopes, wait_until
from test_frames import assert_quats_close, oracle

from kavlith_ws_sdk import Client, FrameBatch
from kavlith_ws_sdk.sim.server import CaptureServer
from kavlith_ws_sdk.sim.schema import frame_envelope


@pytest.fixture
def clients() -> Iterator[Callable[..., Client]]:
    yield from factory(Client, Client.release)


def connected(make: Callable[..., Client], server: CaptureServer, **kwargs: Any) -> Client:
    before = len(server.hellos)
    c = make(server.port, **kwargs)
    c.open()
    assert len(server.wait_for_hellos(before + 1)) == before + 1
    return c


def _noop(*args: Any) -> None:
    pass


def test_clients_with_other_conventions_each_match_the_oracle(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    settings = [(0, False), (4, True), (6, True)]
    pair = [clients(server.port, convention=ct, global_rotation=gr) for ct, gr in settings]
    for i, c in enumerate(pair):
        c.open()
        assert len(server.wait_for_hellos(i + 1)) == i + 1
    # A raw-module client created now changes the raw module's process-wide settings only.
    raw = ext.kavlith_ws_sdk_new(None, _noop, _noop, 2, 1)
    try:
        rng = np.random.default_rng(7)
        poses = [
            (rng.uniform(-2, 2, 3).tolist(), rng.uniform(-3, 3, 72).tolist()) for _ in range(5)
        ]
        payloads = [
            frame_envelope(t, p, timestamp=i).SerializeToString() for i, (t, p) in enumerate(poses)
        ]
        for peer in range(len(settings)):
            server.send_many(payloads, peer=peer)
        for c, (ct, gr) in zip(pair, settings):
            assert wait_until(lambda c=c: c.stats.received == 5)
            batch = c.read()
            assert batch.sequence.tolist() == [1, 2, 3, 4, 5]
            for k, (trans, pose) in enumerate(poses):
                want_t, want_q = oracle(trans, pose, ct, gr)
                np.testing.assert_allclose(batch.translation[k], want_t, rtol=1e-6)
                assert_quats_close(batch.quaternions[k], want_q, gr, 2e-5)
    finally:
        ext.kavlith_ws_sdk_release(raw)


def test_burst_larger_than_the_ring_keeps_the_newest_and_counts_every_drop(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    c = connected(clients, server, queue_size=8)
    server.send_many(envelopes(50))
    assert wait_until(lambda: c.stats.received == 50)
    assert (c.stats.dropped, c.stats.queued) == (42, 8)
    first = c.read(max_frames=3)
    rest = c.read()
    assert first.sequence.tolist() == [43, 44, 45]
    assert rest.sequence.tolist() == [46, 47, 48, 49, 50]
    assert rest.timestamp.tolist() == [45, 46, 47, 48, 49]
    assert (c.stats.dropped, c.stats.queued) == (42, 0)
    # The batch holds the same values as the frames built one at a time.
    latest = c.latest()
    assert latest is not None
    assert rest.quaternions[-1].tobytes() == latest.quaternions.tobytes()
    assert rest.translation[-1].tobytes() == latest.translation.tobytes()
    assert rest.received_ns[-1] == latest.received_ns
    assert rest.contact_index[-1] == latest.contact_index
    empty = c.read()
    assert isinstance(empty, FrameBatch)
    fields = ("translation", "quaternions", "contact_index", "timestamp", "received_ns", "sequence")
    shapes = [getattr(empty, f).shape for f in fields]
    assert shapes == [(0, 3), (0, 24, 4), (0,), (0,), (0,), (0,)]
    dtypes = [getattr(rest, f).dtype for f in fields]
    assert dtypes == [np.float32, np.float32, np.int8, np.uint64, np.int64, np.uint64]


def test_read_with_timeout_returns_when_a_frame_arrives(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    c = connected(clients, server)
    assert c.read(timeout=0.05).sequence.size == 0
    sender = threading.Timer(0.2, server.send, args=(envelopes(1)[0],))
    sender.start()
    batch = c.read(timeout=30.0)
    sender.join()
    assert batch.sequence.tolist() == [1]


def _wait_in_thread(c: Client, how: str) -> List[Any]:
    if how == "read":
        return list(c.read(timeout=60.0).sequence)
    if how == "frames":
        return list(c.frames(timeout=60.0))

    async def consume() -> List[Any]:
        return [f async for f in c.aframes(timeout=60.0)]

    return asyncio.run(consume())


@pytest.mark.parametrize("end", ["close", "release"])
@pytest.mark.parametrize("how", ["read", "frames", "aframes"])
def test_a_reader_blocked_in_another_thread_is_woken_by_close_or_release(
    server: CaptureServer, clients: Callable[..., Client], how: str, end: str
) -> None:
    c = connected(clients, server)
    got: List[List[Any]] = []
    t = threading.Thread(target=lambda: got.append(_wait_in_thread(c, how)))
    t.start()
    time.sleep(0.2)  # the reader is waiting by now (if not, it ends at once after the close)
    getattr(c, end)()
    t.join(10.0)
    assert not t.is_alive() and got == [[]]


@pytest.mark.parametrize("how", ["frames"] + [f"aframes-{kind}" for kind in EVENT_LOOPS])
def test_iterators_wake_for_each_frame(
    server: CaptureServer, clients: Callable[..., Client], how: str
) -> None:
    c = connected(clients, server)
    payloads = envelopes(5)
    seen: List[int] = []
    done = threading.Event()

    def consume() -> None:
        if how == "frames":
            for f in c.frames(timeout=10.0):
                seen.append(f.timestamp)
                if len(seen) == 5:
                    break
        else:

            async def go() -> None:
                async for f in c.aframes(timeout=10.0):
                    seen.append(f.timestamp)
                    if len(seen) == 5:
                        break

            run_on_loop(how.split("-")[1], go())
        done.set()

    t = threading.Thread(target=consume)
    t.start()
    # One frame at a time, each only after the previous one was taken: every frame needs its
    # own wake-up.
    for i, p in enumerate(payloads):
        server.send(p)
        assert wait_until(lambda i=i: len(seen) == i + 1)
    assert done.wait(10.0)
    t.join(10.0)
    assert seen == [0, 1, 2, 3, 4]


def test_frames_queued_before_close_and_release_stay_readable(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    c = connected(clients, server)
    server.send_many(envelopes(6))
    assert wait_until(lambda: c.stats.queued == 6)
    c.close()
    assert c.read(max_frames=2).sequence.tolist() == [1, 2]
    c.release()
    assert [f.timestamp for f in c.frames()] == [2, 3, 4, 5]


def test_stats_report_the_lag_of_wall_clock_timestamps_only(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    c = connected(clients, server)
    server.send(envelopes(1)[0])  # timestamp 0
    assert wait_until(lambda: c.stats.received == 1)
    assert c.stats.latest_lag_s is None
    stamped = int(time.time() * 1000) - 500  # the way the simulator stamps frames, 0.5 s ago
    server.send(frame_envelope([0, 0, 0], [0.0] * 72, timestamp=stamped).SerializeToString())
    assert wait_until(lambda: c.stats.received == 2)
    lag = c.stats.latest_lag_s
    assert lag is not None and 0.499 <= lag < 60


def test_wire_logger_gets_connection_events_only_when_enabled(
    server: CaptureServer, clients: Callable[..., Client], caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, logger="kavlith_ws_sdk.wire")
    quiet = connected(clients, server)
    quiet.close()
    assert [r for r in caplog.records if r.name == "kavlith_ws_sdk.wire"] == []

    loud = connected(clients, server, wire_log=True)
    server.send_many(envelopes(40))
    assert wait_until(lambda: loud.stats.received == 40)
    loud.close()
    lines = [r.getMessage() for r in caplog.records if r.name == "kavlith_ws_sdk.wire"]
    assert any(line.startswith("[connect]") for line in lines), lines
    assert not any("[frame_" in line or "[message_" in line for line in lines), lines
    assert len(lines) < 20
    # The close's own end of the connection (its aborted read, the socket closed under it) is
    # not reported as an error or a lost connection, and the log stays on for the next open.
    assert not any("error" in line.lower() or "[disconnect]" in line for line in lines), lines
    connects = sum(line.startswith("[connect]") for line in lines)
    loud.open()

    def connects_now() -> int:
        return sum(
            r.getMessage().startswith("[connect]")
            for r in caplog.records
            if r.name == "kavlith_ws_sdk.wire"
        )

    assert wait_until(lambda: connects_now() > connects)
    loud.close()


def test_a_streaming_client_prints_nothing(server: CaptureServer) -> None:
    script = textwrap.dedent(
        f"""
        from kavlith_ws_sdk import Client
        c = Client({server.port}, convention=1)
        c.on_frame(lambda f: None)
        c.open()
        assert len(list(c.frames(timeout=5.0))) == 30
        c.close()
        c.open()
        # left open and streaming: interpreter exit ends it
        """
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        assert len(server.wait_for_hellos(1, timeout=20.0)) == 1
        server.send_many(envelopes(30))
        assert len(server.wait_for_hellos(2, timeout=20.0)) == 2
        server.send_many(envelopes(30))
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out, err) == (0, b"", b"")


def _rss_bytes() -> int:
    if sys.platform == "win32":
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):  # PROCESS_MEMORY_COUNTERS
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
                (name, ctypes.c_size_t)
                for name in (
                    "PeakWorkingSetSize",
                    "WorkingSetSize",
                    "QuotaPeakPagedPoolUsage",
                    "QuotaPagedPoolUsage",
                    "QuotaPeakNonPagedPoolUsage",
                    "QuotaNonPagedPoolUsage",
                    "PagefileUsage",
                    "PeakPagefileUsage",
                )
            ]

        current = ctypes.windll.kernel32.GetCurrentProcess
        current.restype = wintypes.HANDLE
        info = ctypes.windll.psapi.GetProcessMemoryInfo
        info.argtypes = [wintypes.HANDLE, ctypes.POINTER(Counters), wintypes.DWORD]
        counters = Counters(cb=ctypes.sizeof(Counters))
        assert info(current(), ctypes.byref(counters), counters.cb)
        return int(counters.WorkingSetSize)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.slow
def test_a_million_frames_read_in_batches_leave_no_objects_or_memory_behind(
    server: CaptureServer, clients: Callable[..., Client]
) -> None:
    total, chunk = 1_000_000, 50_000
    c = connected(clients, server, queue_size=65536)
    payload = envelopes(1)[0]
    taken = 0
    stop = threading.Event()

    def reader() -> None:
        nonlocal taken
        while not stop.is_set():
            taken += c.read(timeout=0.2).sequence.size

    t = threading.Thread(target=reader)
    t.start()
    try:
        marks: List[int] = []
        for i in range(total // chunk):
            server.send_many([payload] * chunk)
            if i == 1:  # warmed up: arrays, allocator arenas and the server's buffers exist
                assert wait_until(lambda: c.stats.received == 2 * chunk, timeout=60.0)
                gc.collect()
                marks = [len(gc.get_objects()), _rss_bytes()]
        assert wait_until(lambda: c.stats.received == total, timeout=60.0)
    finally:
        stop.set()
        t.join(10.0)
    taken += c.read().sequence.size
    assert taken + c.stats.dropped == total
    gc.collect()
    assert len(gc.get_objects()) - marks[0] < 1000
    assert _rss_bytes() - marks[1] < 16 * 1024 * 1024
