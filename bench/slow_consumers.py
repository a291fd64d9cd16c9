"""The browser view and the LSL outlet with a consumer that stops reading: resident memory.

    python3 bench/slow_consumers.py view              # 25 s, simulator at 1,000 Hz
    python3 bench/slow_consumers.py lsl --stuck stopped --seconds 30
    python3 bench/slow_consumers.py lsl --stuck unpulled

A ``kavlith sim`` child streams the walk motion and a ``kavlith view`` or ``kavlith lsl`` child
forwards it. Once the command is up, a stuck consumer attaches:

- view: a WebSocket client that completes the handshake with a 4 KiB receive buffer, then never
  reads its socket again;
- lsl, ``--stuck stopped``: an inlet in a child process that opens the stream and is then
  stopped (SIGSTOP), so its socket is not read at all, as a frozen recorder's;
- lsl, ``--stuck unpulled``: an inlet that opens the stream and never pulls (liblsl's receiver
  thread still reads the socket into the inlet's own buffer).
- ``--stuck none``: no stuck consumer, for the figures to compare with.

A second consumer reads all along (the view's status updates, the outlet's samples), and this
process samples the command's resident memory every second. It prints the memory 5 s after the
stuck consumer attached and at the end, the growth per second in between, and what the reading
consumer got per second. Everything runs on 127.0.0.1; LSL discovery stays on this machine.
Figures, not a verdict: compare runs on the same machine.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import List, Optional, Tuple

from kavlith_ws_sdk.tools import lsl_outlet

#: Seconds after the stuck consumer attached before the reference sample.
WARM_UP_S = 5.0

INLET_CHILD = """
import sys, time, pylsl
pylsl.set_config_content(sys.argv[2])
found = pylsl.resolve_byprop("source_id", sys.argv[1], minimum=1, timeout=20)
inlet = pylsl.StreamInlet(found[0], max_buflen=int(sys.argv[3]))
inlet.open_stream(timeout=20)
print("open", flush=True)
time.sleep(3600)
"""


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Child:
    """A ``kavlith`` command whose stdout lines are collected by a reader thread."""

    def __init__(self, args: List[str], env: dict) -> None:
        self.popen = subprocess.Popen(
            [sys.executable, "-m", "kavlith_ws_sdk", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            env=env,
        )
        self.lines: List[str] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.popen.stdout is not None
        for line in self.popen.stdout:
            self.lines.append(line)

    def wait_line(self, pattern: str, timeout: float = 30.0) -> "re.Match[str]":
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.lines):
                m = re.search(pattern, line)
                if m:
                    return m
            time.sleep(0.05)
        raise RuntimeError(f"no line matching {pattern!r}: {''.join(self.lines)}")

    def stop(self) -> None:
        self.popen.send_signal(signal.SIGINT)
        try:
            self.popen.wait(15)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(5)


def stuck_websocket(port: int, subprotocol: str) -> socket.socket:
    """A WebSocket client that completes the upgrade, then never reads again."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(
        (
            "GET / HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            f"Sec-WebSocket-Protocol: {subprotocol}\r\n\r\n"
        ).encode()
    )
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise RuntimeError("the server closed the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.decode(errors="replace"))
    return s


def view_reader(port: int, counts: List[int], stop: threading.Event) -> None:
    """Counts the status updates (one per drawn frame) the view sends, per second."""
    import msgspec
    import viser
    import zstandard
    from websockets.sync.client import connect
    from websockets.typing import Subprotocol

    dec = zstandard.ZstdDecompressor()
    with connect(
        f"ws://127.0.0.1:{port}",
        subprotocols=[Subprotocol(f"viser-v{viser.__version__}")],
        max_size=None,
    ) as ws:
        second = time.monotonic() + 1.0
        n = 0
        while not stop.is_set():
            try:
                raw = ws.recv(timeout=0.2)
            except TimeoutError:
                raw = b""
            assert isinstance(raw, bytes)  # viser sends binary messages only
            if raw:
                size, packed = (int.from_bytes(raw[k : k + 8], "little") for k in (0, 8))
                body = msgspec.msgpack.decode(
                    dec.decompress(raw[16 : 16 + packed], max_output_size=size)
                )
                n += sum(
                    "live:" in str(m.get("updates", {}).get("_markdown", ""))
                    for m in body["messages"]
                )
            if time.monotonic() >= second:
                counts.append(n)
                n = 0
                second += 1.0


def lsl_reader(sid: str, counts: List[int], stop: threading.Event) -> None:
    import pylsl

    found = pylsl.resolve_byprop("source_id", sid, minimum=1, timeout=20)
    inlet = pylsl.StreamInlet(found[0], max_buflen=30)
    inlet.open_stream(timeout=20)
    second = time.monotonic() + 1.0
    n = 0
    while not stop.is_set():
        _, stamps = inlet.pull_chunk(timeout=0.2, max_samples=4096)
        n += len(stamps)
        if time.monotonic() >= second:
            counts.append(n)
            n = 0
            second += 1.0
    inlet.close_stream()


def measure(kind: str, stuck: str, seconds: float, rate: float) -> None:
    with tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False) as cfg:
        cfg.write(lsl_outlet.LOOPBACK_CONFIG)
    env = {**os.environ, "LSLAPICFG": cfg.name}
    lsl_outlet.configure(lab_network=False)
    sim = Child(["sim", "--port", "0", "--rate", f"{rate:g}"], env)
    port = int(sim.wait_line(r"listening on ws://127\.0\.0\.1:(\d+)").group(1))
    held: List[object] = []
    inlet: Optional[subprocess.Popen[str]] = None
    counts: List[int] = []
    stop = threading.Event()
    if kind == "view":
        cmd = Child(["view", "--port", str(port), "--http-port", "0"], env)
        http = int(cmd.wait_line(r"at http://127\.0\.0\.1:(\d+)/").group(1))
        import viser

        reader = threading.Thread(target=view_reader, args=(http, counts, stop))
        reader.start()
        if stuck != "none":
            held.append(stuck_websocket(http, f"viser-v{viser.__version__}"))
    else:
        cmd = Child(["lsl", "--port", str(port)], env)
        cmd.wait_line(r"outlet 'kavlith body'")
        sid = lsl_outlet.source_id(port, "kavlith-lsl", 0)
        reader = threading.Thread(target=lsl_reader, args=(sid, counts, stop))
        reader.start()
        inlet = subprocess.Popen(
            [sys.executable, "-c", INLET_CHILD, sid, lsl_outlet.LOOPBACK_CONFIG, "360"],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert inlet.stdout is not None
        if inlet.stdout.readline().strip() != "open":
            raise RuntimeError("the stuck inlet did not open")
        if stuck == "stopped":
            os.kill(inlet.pid, signal.SIGSTOP)
        elif stuck == "none":
            inlet.kill()
            inlet.wait(5)
            inlet = None
    samples: List[Tuple[float, int]] = []
    start = time.monotonic()
    try:
        while time.monotonic() - start < seconds:
            samples.append((time.monotonic() - start, rss_kb(cmd.popen.pid)))
            time.sleep(1.0)
        for s in held:
            assert isinstance(s, socket.socket)
            local = s.getsockname()[1]
            queues = subprocess.run(
                ["ss", "-tnH", f"( sport = :{local} or dport = :{local} )"],
                capture_output=True,
                text=True,
                check=False,
            ).stdout
            print("  the stuck connection (state, Recv-Q, Send-Q):")
            for row in queues.splitlines():
                print("   ", " ".join(row.split()[:3]))
    finally:
        stop.set()
        reader.join(10)
        if inlet is not None:
            if stuck == "stopped":
                os.kill(inlet.pid, signal.SIGCONT)
            inlet.kill()
            inlet.wait(5)
        cmd.stop()
        sim.stop()
        os.unlink(cfg.name)
    ref = next((s for s in samples if s[0] >= WARM_UP_S), samples[0])
    end = samples[-1]
    growth = (end[1] - ref[1]) / max(end[0] - ref[0], 1e-9)
    what = f"{kind} ({stuck} consumer)"
    print(f"{what}: simulator at {rate:g} Hz, {seconds:g} s")
    mib = [kb / 1024 for _, kb in (ref, end)]
    print(f"  RSS at {ref[0]:.0f} s: {mib[0]:.1f} MiB, at {end[0]:.0f} s: {mib[1]:.1f} MiB")
    print(f"  growth after {WARM_UP_S:g} s: {growth:.1f} KiB/s")
    if len(samples) > 11:
        late = samples[-11]
        late_growth = (end[1] - late[1]) / (end[0] - late[0])
        print(f"  growth over the last 10 s: {late_growth:.1f} KiB/s")
    print(f"  RSS per second (MiB): {' '.join(f'{kb / 1024:.0f}' for _, kb in samples)}")
    per = counts[1:-1] or counts
    print(
        f"  the reading consumer, per second: min {min(per, default=0)}, "
        f"median {sorted(per)[len(per) // 2] if per else 0}, max {max(per, default=0)}"
    )
    for line in cmd.lines[-3:]:
        print("  command:", line.rstrip())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("kind", choices=["view", "lsl"])
    ap.add_argument("--stuck", choices=["stopped", "unpulled", "none"], default="stopped")
    ap.add_argument("--seconds", type=float, default=25.0)
    ap.add_argument("--rate", type=float, default=1000.0)
    a = ap.parse_args()
    measure(a.kind, a.stuck, a.seconds, a.rate)


if __name__ == "__main__":
    main()
