"""A client of the capture server through the extension, with what the command line needs on
top: frame counting, a sliding frame rate, the latest frame and, optionally, every frame."""

from __future__ import annotations

import collections
import threading
import time
from typing import Any, Deque, List, Optional, Tuple

import kavlith_ws_sdk_ext as _ext

#: Results of open, as the extension returns them.
OPEN_OK, OPEN_ALREADY, OPEN_FAILED, OPEN_CLOSED = 0, 1, 2, 3


class ConnectError(RuntimeError):
    """Open did not connect; the message says what happened, for the user."""

    def __init__(self, code: int, port: int) -> None:
        self.code = code
        self.port = port
        super().__init__(open_failure_message(code, port))


def open_failure_message(code: int, port: int) -> str:
    where = f"ws://127.0.0.1:{port}"
    if code == OPEN_FAILED:
        return (
            f"could not connect to {where}: connection refused or failed "
            "(is a capture server or `kavlith sim` running on that port?)"
        )
    if code == OPEN_CLOSED:
        return f"{where} closed the connection while it was opening"
    if code == OPEN_ALREADY:
        return f"already connected to {where}"
    return f"open of {where} returned the unknown result {code}"


Frame = Tuple[List[float], List[List[float]], int, int]


class LiveClient:
    """One extension client. Callbacks arrive on the library's I/O thread; the counters are
    read from the caller's thread under ``lock``.

    Note that the coordinate type and global-rotation flag are process-wide in the library:
    the most recently created client decides them for all clients of the process.
    """

    #: Arrival times kept for the sliding frame rate, seconds.
    RATE_WINDOW = 1.0

    def __init__(
        self,
        name: str = "kavlith",
        coordinate_type: int = 0,
        global_rotation: bool = False,
        keep_frames: bool = False,
    ) -> None:
        self.name = name
        self.coordinate_type = coordinate_type
        self.global_rotation = global_rotation
        self.keep_frames = keep_frames
        self.lock = threading.Lock()
        self.count = 0
        self.latest: Optional[Frame] = None
        self.latest_at: Optional[float] = None  # time.monotonic() of the latest arrival
        self.first_at: Optional[float] = None
        self.frames: List[Frame] = []
        self.arrivals: List[float] = []  # monotonic arrival time of each kept frame
        self.closed_by_peer = threading.Event()
        self._window: Deque[float] = collections.deque()
        self._handle: Optional[int] = _ext.kavlith_ws_sdk_new(
            self, LiveClient._on_frame, LiveClient._on_close, coordinate_type, int(global_rotation)
        )

    # Both run on the library's I/O thread.
    def _on_frame(self, trans: Any, quats: Any, contact: int, timestamp: int) -> None:
        now = time.monotonic()
        with self.lock:
            self.count += 1
            self.latest = (trans, quats, contact, timestamp)
            self.latest_at = now
            if self.first_at is None:
                self.first_at = now
            self._window.append(now)
            while self._window[0] < now - self.RATE_WINDOW:
                self._window.popleft()
            if self.keep_frames:
                self.frames.append(self.latest)
                self.arrivals.append(now)

    def _on_close(self) -> None:
        self.closed_by_peer.set()

    def open(self, port: int, uid: int = 0) -> None:
        """Connects; raises ConnectError when the library reports a failure."""
        assert self._handle is not None
        code = _ext.kavlith_ws_sdk_open(self._handle, port, self.name, uid)
        if code != OPEN_OK:
            raise ConnectError(code, port)

    def close(self) -> None:
        if self._handle is not None:
            _ext.kavlith_ws_sdk_close(self._handle)

    def release(self) -> None:
        if self._handle is not None:
            _ext.kavlith_ws_sdk_release(self._handle)
            self._handle = None

    def __enter__(self) -> "LiveClient":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def rate(self) -> float:
        """Frames per second over the last second (0 when nothing arrived lately)."""
        now = time.monotonic()
        with self.lock:
            recent = [t for t in self._window if t >= now - self.RATE_WINDOW]
            if not recent or self.first_at is None:
                return 0.0
            span = min(self.RATE_WINDOW, now - self.first_at)
            return len(recent) / span if span > 0 else 0.0

    def status(self) -> str:
        """One status line: count, rate, age of the latest frame, root translation, contact."""
        rate = self.rate()
        now = time.monotonic()
        with self.lock:
            count, latest, latest_at = self.count, self.latest, self.latest_at
        if latest is None or latest_at is None:
            return "frames 0  waiting for the first frame"
        trans, _, contact, timestamp = latest
        age_ms = (now - latest_at) * 1000.0
        line = (
            f"frames {count:7d}  rate {rate:6.1f} Hz  age {age_ms:5.0f} ms  "
            f"root ({trans[0]:+7.3f} {trans[1]:+7.3f} {trans[2]:+7.3f})  contact {contact:3d}"
        )
        # The capture server stamps frames with its wall clock in ms; show the delay when the
        # stamp looks like one (another server may count differently).
        lag = time.time() * 1000.0 - timestamp
        if abs(lag) < 60_000:
            line += f"  lag {lag:4.0f} ms"
        return line
