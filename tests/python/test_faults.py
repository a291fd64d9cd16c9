"""Faults end to end against real servers on the loopback host: a server killed mid-stream,
messages at and over the size limit, protocol violations from a hand-made server, a ping flood,
thousands of connection cycles, many clients streaming at once, and release under load.

Each case checks that nothing is lost (the last good frame stays published), that the right
result or callback happens exactly once, and that the library stays usable afterwards."""

from __future__ import annotations

import base64
import hashlib
import json
import socket
import struct
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Iterator, List, Optional, Tuple

import kavlith_ws_sdk_ext as ext
import pytest
from conftest import POSE, TRANS, factory, frame_bytes
from gauges import CHILD_IMPORT, handles, rss_kb, threads
from websockets.exceptions import ConnectionClosed

import kavlith_ws_sdk
from kavlith_ws_sdk.sim.server import LOOPBACK, CaptureServer
from kavlith_ws_sdk.sim.schema import frame_envelope
from kavlith_ws_sdk.sim.wire import StreamProcess

MAX_MESSAGE = 32_000_000  # the endpoint's largest accepted message, in bytes

# -- process gauges ------------------------------------------------------------------------------


def gauges() -> Tuple[int, int, int]:
    """Threads, open handles and resident memory (kB) of this process."""
    return threads(), handles(), rss_kb()


def settle(limit: Callable[[Tuple[int, int, int]], bool], timeout: float = 10.0) -> Tuple[int, ...]:
    """Gauges once they meet ``limit`` (connections wind down asynchronously), or at time-out."""
    deadline = time.monotonic() + timeout
    g = gauges()
    while not limit(g) and time.monotonic() < deadline:
        time.sleep(0.1)
        g = gauges()
    return g


# -- a capture server streaming numbered frames, in its own process -----------------------------


@pytest.fixture
def make_streamer() -> Iterator[Callable[..., StreamProcess]]:
    yield from factory(StreamProcess, StreamProcess.stop)


# -- a WebSocket server written by hand, for bytes no real server sends -------------------------

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_frame(opcode: int, payload: bytes, fin: bool = True, mask: Optional[bytes] = None) -> bytes:
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mbit = 0x80 if mask is not None else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack("!Q", n)
    if mask is not None:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


class RawPeer:
    """One accepted connection after a handshake done by hand; reads the client's frames."""

    def __init__(self, sock: socket.socket, rest: bytes) -> None:
        self.sock = sock
        self.buf = rest

    def _need(self, n: int) -> bytes:
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed the TCP connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self) -> Tuple[int, bytes]:
        """The next frame from the client: (opcode, unmasked payload). Client frames are masked."""
        b0, b1 = self._need(2)
        assert b1 & 0x80, "client frame without the mask bit"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._need(8))[0]
        key = self._need(4)
        data = self._need(n)
        return b0 & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(data))

    def read_close_code(self) -> int:
        """Skips frames up to the client's close frame; returns its status code."""
        while True:
            opcode, data = self.read_frame()
            if opcode == 0x8:
                return int(struct.unpack("!H", data[:2])[0]) if len(data) >= 2 else 1005
            if opcode == 0x9:  # never expected: the client sends no pings
                raise AssertionError("client sent a ping")

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        self.sock.close()


class RawServer:
    """Listens on the loopback host; accepts one connection at a time and upgrades it by hand."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(4)
        self.port = int(self.sock.getsockname()[1])
        self.peer: Optional[RawPeer] = None
        self.ready = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        self.sock.settimeout(10.0)
        conn, _ = self.sock.accept()
        conn.settimeout(10.0)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        key = b""
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
        conn.sendall(
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n"
        )
        self.peer = RawPeer(conn, rest)
        self.ready.set()

    def wait_peer(self) -> RawPeer:
        assert self.ready.wait(10.0), "the client never completed the handshake"
        assert self.peer is not None
        return self.peer

    def close(self) -> None:
        if self.peer is not None:
            self.peer.close()
        self.sock.close()
        self._thread.join(10.0)


@pytest.fixture
def raw_server() -> Iterator[RawServer]:
    s = RawServer()
    yield s
    s.close()


def connect_raw(client: Any, raw_server: RawServer) -> RawPeer:
    """Opens the client towards the hand-made server; returns the peer after the hello."""
    assert client.open(raw_server.port) == 0
    peer = raw_server.wait_peer()
    opcode, hello = peer.read_frame()
    assert opcode == 0x1 and b'"name":"studio"' in hello
    return peer


def assert_good_frame_kept(client: Any, timestamp: int) -> None:
    last = client.last()
    assert last is not None
    assert last[3] == timestamp
    frames = client.rec.frames
    assert frames[-1][3] == timestamp


def assert_usable(client: Any, server: CaptureServer) -> None:
    """A following open connects, and the frames of the new connection arrive."""
    hellos = len(server.hellos)
    assert client.open(server.port) == 0
    server.wait_for_hellos(hellos + 1)
    before = len(client.rec.frames)
    server.send(frame_bytes(timestamp=999_001))
    assert len(client.rec.wait_frames(before + 1)) == before + 1
    assert client.last()[3] == 999_001
    client.close()


# -- the cases ---------------------------------------------------------------------------------


def test_server_killed_mid_stream_reports_the_close_once_and_keeps_the_last_frame(
    server: CaptureServer, make_client: Any, make_streamer: Any
) -> None:
    streamer = make_streamer(rate=500.0)
    c = make_client()
    assert c.open(streamer.port) == 0
    assert len(c.rec.wait_frames(50)) >= 50
    streamer.kill()
    assert len(c.rec.wait_closes(1)) == 1
    last = c.last()
    assert last is not None and last[3] == c.rec.frames[-1][3]
    assert c.rec.frames[-1][3] == len(c.rec.frames) - 1  # nothing lost before the kill
    c.close()  # not connected any more: does nothing
    assert_usable(c, server)
    time.sleep(0.2)
    assert len(c.rec.closes) == 1


def padded_frame(size: int, timestamp: int) -> bytes:
    """A valid frame envelope padded with extra_info to exactly ``size`` bytes."""
    env = frame_envelope(TRANS, POSE, timestamp)
    base = env.ByteSize()
    # extra_info is field 100 (a two-byte tag) with a four-byte length at this size.
    env.extra_info = b"\xa5" * (size - base - 2 - 4)
    data = bytes(env.SerializeToString())
    assert len(data) == size
    return data


@pytest.mark.parametrize(
    "extra, delivered, client_close_code",
    [
        (0, True, None),
        pytest.param(
            1,
            False,
            1009,
            marks=pytest.mark.skipif(
                sys.platform == "win32" and sys.version_info < (3, 10),
                reason="the test's server never learns that the connection ended on CPython "
                "before 3.10 on Windows: the client's 1009 close, FIN and RST arrive (loopback "
                "capture), the proactor transport reads the close frame and the EOF and starts "
                "closing, and the write of the 32 MB message then fails, but its _force_close "
                "returns early once the transport is closing, so connection_lost never comes "
                "(3.10 changed that check)",
            ),
        ),
    ],
    ids=["exactly_the_limit", "one_byte_over"],
)
def test_message_size_limit(
    server: CaptureServer,
    make_client: Any,
    extra: int,
    delivered: bool,
    client_close_code: Optional[int],
) -> None:
    c = make_client()
    assert c.open(server.port) == 0
    server.wait_for_hellos(1)
    server.send(frame_bytes(timestamp=7))
    c.rec.wait_frames(1)
    big = padded_frame(MAX_MESSAGE + extra, 8)
    try:
        server.send(big)
    except ConnectionClosed:
        assert not delivered  # the client closed while the message was still being written
    if delivered:
        assert len(c.rec.wait_frames(2, timeout=30.0)) == 2
        assert_good_frame_kept(c, 8)
        server.send(frame_bytes(timestamp=9))  # still connected: later frames arrive
        assert len(c.rec.wait_frames(3)) == 3
        assert c.rec.closes == []
    else:
        code = server.wait_for_close()
        if sys.platform == "win32":
            # The client's close frame, FIN and RST follow each other within a millisecond, and
            # Windows discards what the server had not read yet when the RST arrives: under load
            # its side then sees the connection lost (1006) before it read the 1009.
            assert code in (client_close_code, 1006), code
        else:
            assert code == client_close_code
        assert len(c.rec.wait_closes(1)) == 1
        assert_good_frame_kept(c, 7)
    c.close()
    assert_usable(c, server)
    time.sleep(0.2)
    assert len(c.rec.closes) == (0 if delivered else 1)


@pytest.mark.parametrize(
    "crafted, code",
    [
        (ws_frame(0x1, b"ok \xff\xfe not utf-8"), 1007),
        (ws_frame(0x3, b"reserved"), 1002),
        (ws_frame(0x2, frame_bytes(timestamp=5), mask=b"\x01\x02\x03\x04"), 1002),
        (ws_frame(0x9, b"half a ping", fin=False), 1002),
    ],
    ids=["invalid_utf8_text", "reserved_opcode", "masked_server_frame", "fragmented_ping"],
)
def test_protocol_violation_closes_with_its_status_once(
    server: CaptureServer, raw_server: RawServer, make_client: Any, crafted: bytes, code: int
) -> None:
    c = make_client()
    peer = connect_raw(c, raw_server)
    peer.send(ws_frame(0x2, frame_bytes(timestamp=41)))
    assert len(c.rec.wait_frames(1)) == 1
    peer.send(crafted)
    assert peer.read_close_code() == code
    peer.send(ws_frame(0x8, struct.pack("!H", code)))  # acknowledge, then end the TCP connection
    peer.close()
    assert len(c.rec.wait_closes(1)) == 1
    assert_good_frame_kept(c, 41)
    assert_usable(c, server)
    time.sleep(0.2)
    assert len(c.rec.closes) == 1


def ping_flood(peer: RawPeer, first: int, count: int) -> int:
    """Sends ``count`` pings numbered from ``first``; returns how many pongs echo them in order."""
    peer.send(b"".join(ws_frame(0x9, struct.pack("!I", i)) for i in range(first, first + count)))
    matched = 0
    for i in range(first, first + count):
        opcode, data = peer.read_frame()
        if opcode == 0xA and data == struct.pack("!I", i):
            matched += 1
    return matched


def test_ping_flood_is_answered_ping_for_ping_in_flat_memory(
    raw_server: RawServer, make_client: Any
) -> None:
    c = make_client()
    peer = connect_raw(c, raw_server)
    assert ping_flood(peer, 0, 1_000) == 1_000  # warms up buffers and allocator
    _, _, rss_before = gauges()
    assert ping_flood(peer, 1_000, 10_000) == 10_000
    _, _, rss_after = gauges()
    assert rss_after - rss_before < 5 * 1024, (rss_before, rss_after)
    # The connection still carries frames and nothing was reported closed.
    peer.send(ws_frame(0x2, frame_bytes(timestamp=77)))
    assert len(c.rec.wait_frames(1)) == 1
    assert_good_frame_kept(c, 77)
    assert c.rec.closes == []
    c.close()
    assert peer.read_close_code() == 1000


def noop_frame(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
    pass


def noop_close(user: Any) -> None:
    pass


def run_cycles(port: int, workers: int, cycles: int, reuse_client: bool) -> List[int]:
    """``workers`` threads, each doing ``cycles`` open/close on one client (``reuse_client``) or
    new/open/release; returns every open's result code."""
    codes: List[int] = []
    lock = threading.Lock()

    def work() -> None:
        mine: List[int] = []
        handle = ext.kavlith_ws_sdk_new(None, noop_frame, noop_close, 0, 0) if reuse_client else 0
        for _ in range(cycles):
            if reuse_client:
                mine.append(ext.kavlith_ws_sdk_open(handle, port, "cycle", 1))
                ext.kavlith_ws_sdk_close(handle)
            else:
                h = ext.kavlith_ws_sdk_new(None, noop_frame, noop_close, 0, 0)
                mine.append(ext.kavlith_ws_sdk_open(h, port, "cycle", 1))
                ext.kavlith_ws_sdk_release(h)
        if reuse_client:
            ext.kavlith_ws_sdk_release(handle)
        with lock:
            codes.extend(mine)

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return codes


@pytest.mark.slow
@pytest.mark.lane  # the Windows lane runs it too: about a minute for both cases under Wine
@pytest.mark.parametrize("reuse_client", [True, False], ids=["open_close", "new_open_release"])
def test_a_thousand_cycles_leave_no_threads_fds_or_memory_behind(
    make_streamer: Any, reuse_client: bool
) -> None:
    # 40 threads x 25 cycles: a successful open waits 800 ms by design, so the thousand cycles
    # run side by side (about 25 s) against one server that streams to every connection.
    streamer = make_streamer(rate=100.0)
    warm = run_cycles(streamer.port, 40, 2, reuse_client)  # threads, arenas and caches settle
    assert warm == [0] * 80
    threads0, fds0, rss0 = settle(lambda g: False, timeout=1.0)
    deferred0 = kavlith_ws_sdk.deferred_releases()
    codes = run_cycles(streamer.port, 40, 25, reuse_client)
    assert codes == [0] * 1000
    # Every teardown ended within its bound: none was left to finish on a thread of its own.
    assert kavlith_ws_sdk.deferred_releases() == deferred0
    threads1, fds1, rss1 = settle(lambda g: g[0] <= threads0 and g[1] <= fds0 + 2)
    assert threads1 <= threads0, "I/O threads left behind"
    assert fds1 <= fds0 + 2, "sockets left behind"
    assert rss1 - rss0 < 8 * 1024, (rss0, rss1)  # measured: under 1 MB for 1,000 cycles


def test_sixteen_clients_at_a_thousand_frames_per_second_get_every_frame_in_order(
    make_streamer: Any,
) -> None:
    clients, frames = 16, 10_000
    streamer = make_streamer(clients=clients, frames=frames, rate=1000.0)
    received: List[List[int]] = [[] for _ in range(clients)]
    done = threading.Semaphore(0)

    def on_frame(seen: List[int], trans: Any, quats: Any, contact: int, ts: int) -> None:
        seen.append(ts)
        if len(seen) == frames:
            done.release()

    handles = [ext.kavlith_ws_sdk_new(r, on_frame, noop_close, 0, 0) for r in received]
    try:
        codes: List[int] = []
        openers = [
            threading.Thread(
                target=lambda h=h: codes.append(ext.kavlith_ws_sdk_open(h, streamer.port, "n", 1))
            )
            for h in handles
        ]
        for t in openers:
            t.start()
        for t in openers:
            t.join(30)
        assert codes == [0] * clients
        deadline = time.monotonic() + 120
        finished = 0
        while finished < clients and done.acquire(timeout=max(0.0, deadline - time.monotonic())):
            finished += 1
        time.sleep(0.2)  # anything past the last frame would be a duplicate
        for i, seen in enumerate(received):
            assert seen == list(range(frames)), f"client {i}: {len(seen)} frames"
            assert ext.kavlith_ws_sdk_get_last_msg(handles[i])[3] == frames - 1
    finally:
        for h in handles:
            ext.kavlith_ws_sdk_release(h)


# Run in a child process with a time-out, so a release that hangs fails the test instead of the
# suite. Reports what it saw as JSON on its last line.
RELEASE_UNDER_LOAD = r"""
import json, os, sys, threading, time
import kavlith_ws_sdk_ext as ext
from gauges import threads

port, hold_gil = int(sys.argv[1]), sys.argv[2] == "1"
count = [0]

def on_frame(user, trans, quats, contact, ts):
    count[0] += 1

def on_close(user):
    pass

threads0 = threads()
refs0 = (sys.getrefcount(on_frame), sys.getrefcount(on_close))
h = ext.kavlith_ws_sdk_new(None, on_frame, on_close, 0, 0)
assert ext.kavlith_ws_sdk_open(h, port, "n", 1) == 0
deadline = time.monotonic() + 10
while count[0] < 100 and time.monotonic() < deadline:
    time.sleep(0.01)
frames_before = count[0]
blocked = None
if hold_gil:
    # Keep the interpreter lock: the I/O thread's next callback waits for it. A wait already
    # begun keeps the old interval (5 ms) and would still ask for the lock back: one short sleep
    # lets it through, and every later wait asks only after 30 s (seen under qemu, where the
    # callback ran within the 0.3 s below).
    sys.setswitchinterval(30.0)
    time.sleep(0.05)
    start = count[0]
    end = time.perf_counter() + 0.3
    while time.perf_counter() < end:
        pass
    blocked = count[0] == start
t0 = time.monotonic()
ext.kavlith_ws_sdk_release(h)  # called with the I/O thread waiting for the lock
release_s = time.monotonic() - t0
sys.setswitchinterval(0.005)
after = count[0]
time.sleep(0.3)
print(json.dumps({
    "frames_before": frames_before, "blocked": blocked, "release_s": release_s,
    "callbacks_after_release": count[0] - after,
    "threads_before": threads0, "threads_after": threads(),
    "refs_before": refs0, "refs_after": (sys.getrefcount(on_frame), sys.getrefcount(on_close)),
}))
"""


@pytest.mark.parametrize("hold_gil", [False, True], ids=["streaming", "callback_waits_for_gil"])
def test_release_under_load_returns_and_leaves_nothing(make_streamer: Any, hold_gil: bool) -> None:
    streamer = make_streamer(rate=1000.0)
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            CHILD_IMPORT + RELEASE_UNDER_LOAD,
            str(streamer.port),
            "1" if hold_gil else "0",
        ],
        capture_output=True,
        text=True,
        errors="replace",  # the library logs the bytes of the frames it sends
        timeout=60,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["frames_before"] >= 100
    if hold_gil:
        assert seen["blocked"] is True
    assert seen["callbacks_after_release"] == 0
    assert seen["threads_after"] == seen["threads_before"]
    assert seen["refs_after"] == seen["refs_before"]
