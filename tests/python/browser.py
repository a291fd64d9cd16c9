"""Debian's Chromium, headless, driven over its DevTools protocol on the loopback host.

``chromium --screenshot`` shoots as soon as the page has loaded, before a page that draws what
a WebSocket brings (the 3D view) has anything to show; here the test takes screenshots until
the page shows what it waits for, within a time limit. The browser is kept off the network:
every host name but 127.0.0.1 fails to resolve, other traffic goes to a dead local proxy, and
background services (updates, sync, metrics) are off.
"""

from __future__ import annotations

import base64
import io
import itertools
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Dict, List, Optional

import numpy as np
from PIL import Image
from websockets.sync.client import ClientConnection, connect

LOCAL_ONLY_FLAGS = [
    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
    "--proxy-server=127.0.0.1:9",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--no-first-run",
    "--no-default-browser-check",
    "--metrics-recording-only",
]


def chromium_path() -> Optional[str]:
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    """One headless Chromium with one page; ``close`` ends it by its PID."""

    def __init__(self, width: int, height: int) -> None:
        exe = chromium_path()
        assert exe is not None, "chromium is not installed (scripts/setup.sh installs it)"
        self.profile = tempfile.mkdtemp(prefix="kavlith-chromium-")
        args = [
            exe,
            "--headless",
            "--enable-unsafe-swiftshader",  # WebGL without a GPU
            f"--window-size={width},{height}",
            f"--user-data-dir={self.profile}",
            "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0",
            *LOCAL_ONLY_FLAGS,
            "about:blank",
        ]
        if os.geteuid() == 0:
            args.insert(2, "--no-sandbox")  # Chromium refuses to start as root otherwise
        self.proc = subprocess.Popen(
            args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace"
        )
        self.log: List[str] = []
        found = threading.Event()
        endpoint: List[str] = []

        def read() -> None:
            assert self.proc.stderr is not None
            for line in self.proc.stderr:
                self.log.append(line)
                m = re.search(r"DevTools listening on (ws://\S+)", line)
                if m and not endpoint:
                    endpoint.append(m.group(1))
                    found.set()

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        if not found.wait(60):
            self.close()
            raise AssertionError("chromium did not start:\n" + "".join(self.log[-20:]))
        assert endpoint[0].startswith("ws://127.0.0.1:")
        self.ws: ClientConnection = connect(endpoint[0], max_size=None, open_timeout=10)
        self._ids = itertools.count(1)
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)[
            "sessionId"
        ]

    def call(self, method: str, session: bool = False, **params: Any) -> Dict[str, Any]:
        """Sends one command and waits (at most 30 s) for its answer; events are skipped."""
        msg_id = next(self._ids)
        msg: Dict[str, Any] = {"id": msg_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        self.ws.send(json.dumps(msg))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            reply = json.loads(self.ws.recv(timeout=max(0.1, deadline - time.monotonic())))
            if reply.get("id") == msg_id:
                if "error" in reply:
                    raise AssertionError(f"{method}: {reply['error']}")
                return reply.get("result", {})
        raise AssertionError(f"{method}: no answer within 30 s")

    def open(self, url: str) -> None:
        self.call("Page.navigate", session=True, url=url)

    def screenshot(self) -> bytes:
        return base64.b64decode(self.call("Page.captureScreenshot", session=True)["data"])

    def wait_for(
        self, shows: Callable[[np.ndarray], bool], timeout: float = 60.0
    ) -> "tuple[bytes, np.ndarray]":
        """Screenshots (PNG bytes, RGB array) until ``shows(rgb)`` holds; the last one either
        way, so a failing test can keep what the browser showed."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                png = self.screenshot()
            except AssertionError as exc:
                # While a navigation commits the page is briefly not there to shoot.
                if "Not attached" not in str(exc) or time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)
                continue
            rgb = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))
            if shows(rgb) or time.monotonic() >= deadline:
                return png, rgb
            time.sleep(0.5)

    def close(self) -> None:
        ws = getattr(self, "ws", None)
        if ws is not None:
            ws.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._reader.join(5)
        if self.proc.stderr is not None:
            self.proc.stderr.close()
        shutil.rmtree(self.profile, ignore_errors=True)
