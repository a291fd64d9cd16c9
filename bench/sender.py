"""Control of bench_sender, the native loopback sender: a child process that accepts one
client, then on ``go`` floods or paces pre-encoded frames and reports its own figures; and a
bare-socket client that reads its bytes without converting them."""

from __future__ import annotations

import base64
import json
import os
import queue
import socket
import subprocess
import threading
import time
from typing import Any, Dict, Optional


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
