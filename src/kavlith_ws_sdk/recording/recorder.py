"""``Recorder``: a client's frames written to a take as they arrive.

A writer thread of the recorder's own takes the client's queued frames in batches
(``Client.read``) and appends them to the file, flushing at least every ``flush_interval``
seconds; the client's I/O thread only queues frames and never waits on the disk. Memory stays
bounded: one batch, the file's buffer and, for MCAP, the chunk being compressed.
"""

from __future__ import annotations

import os
import threading
import time
from typing import Any, Callable, Dict, Optional, Union

from kavlith_ws_sdk._clock import wall_minus_monotonic_ns
from kavlith_ws_sdk._types import FrameBatch
from kavlith_ws_sdk.client import Client
from kavlith_ws_sdk.errors import ConnectionLostError

from .journal import JournalWriter
from .layout import format_of_suffix, journal_path
from .mcap_take import McapExtras, McapTakeWriter

#: Seconds between two flushes: a kill loses at most the frames of the last one.
FLUSH_INTERVAL = 0.5
#: Most frames taken from the queue at once (a batch is the recorder's largest buffer).
MAX_BATCH = 4096
#: How far (ns) a live capture estimate may lie from the final fit and still be mapped again:
#: ample for the first seconds' estimates, far below a step of the capture clock.
FIT_TOLERANCE_NS = 50_000_000


class Recorder:
    """Records the frames of ``client`` to ``path`` as they arrive, until ``close()``.

    ``format`` is ``"npz"`` or ``"mcap"`` (by default from the suffix, else npz). An .npz take
    streams into ``path + ".journal"`` and becomes the .npz at ``close()``; an MCAP take is
    written in place, chunk by chunk. After a kill, ``load(path)`` reads every frame flushed
    before it. The recorder takes every frame from the client's queue: read nothing else from
    that queue while it runs (handlers and ``latest()`` are unaffected).

    A write error (a full disk) stops the recording: the file keeps the ``kept`` frames flushed
    before it (and is removed when there were none), ``error`` holds the ``OSError`` (with the
    file's name), ``on_error`` is called with it on the writer thread, and ``close()`` raises it.

    ``admit``, when given, is called on the writer thread with each batch taken and returns the
    part of it to write (a prefix, a slice): the frames it leaves out are not recorded. The
    command line uses it to keep exactly the frames of ``--seconds``.

    Use it as a context manager, or call ``start()`` and ``close()``::

        with Client(port) as client, Recorder(client, "take.mcap"):
            time.sleep(60)
    """

    def __init__(
        self,
        client: Client,
        path: Union[str, "os.PathLike[str]"],
        format: Optional[str] = None,
        *,
        flush_interval: float = FLUSH_INTERVAL,
        mcap_extras: Optional[McapExtras] = None,
        on_error: Optional[Callable[[OSError], object]] = None,
        admit: Optional[Callable[[FrameBatch], FrameBatch]] = None,
    ) -> None:
        self.path = os.fspath(path)
        self.format = format or format_of_suffix(self.path) or "npz"
        if self.format not in ("npz", "mcap"):
            raise ValueError(f"format must be 'npz' or 'mcap', not {self.format!r}")
        if not flush_interval > 0:
            raise ValueError("flush_interval must be > 0")
        try:
            client.read(0)  # takes nothing; raises when the client has no queue
        except ValueError:
            raise ValueError("Recorder reads the client's queue: give it queue_size > 0") from None
        self.client = client
        self.flush_interval = float(flush_interval)
        self.on_error = on_error
        self._admit = admit
        #: The write error that stopped the recording, or ``None``.
        self.error: Optional[OSError] = None
        #: Frames the file keeps after a write error (those flushed before it).
        self.kept = 0
        self._extras = mcap_extras
        self._sink: Optional[Union[JournalWriter, McapTakeWriter]] = None
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._last: Optional["tuple[int, int]"] = None
        self._closed = False

    @property
    def frames(self) -> int:
        """Frames written so far."""
        return self._sink.frames if self._sink is not None else 0

    def start(self) -> "Recorder":
        """Creates the file (an .npz take: its journal) and starts the writer thread. Raises
        ``FileExistsError`` when an interrupted take's journal is in the way."""
        if self._thread is not None:
            raise RuntimeError("this recorder was started already")
        conv = int(self.client.convention)
        glob = bool(self.client.global_rotation)
        offset = wall_minus_monotonic_ns()
        if self.format == "npz":
            if os.path.exists(journal_path(self.path)):
                raise FileExistsError(
                    f"{journal_path(self.path)} holds an interrupted take: recover it "
                    f"(kavlith recover {self.path}) or remove it first"
                )
            self._sink = JournalWriter(self.path, conv, glob, offset)
            # The .npz of an earlier take would shadow this one's journal if this one is
            # interrupted: it is replaced now rather than at the end.
            if os.path.lexists(self.path):
                os.unlink(self.path)
        else:
            self._sink = McapTakeWriter(self.path, conv, glob, offset, self._extras)
        self._thread = threading.Thread(target=self._run, name="kavlith-recorder", daemon=True)
        self._thread.start()
        return self

    def close(self, final_mapping: bool = True) -> int:
        """Writes what is still queued, finishes the file and returns the frame count. Close
        the client first to stop at its last frame. With ``final_mapping``, capture times are
        mapped again with the client's final clock fit (the file says which it holds)."""
        if self._closed:
            return self.frames
        self._stop_writer()
        sink = self._sink
        if sink is None:
            return 0
        if self.error is not None:
            raise self.error
        fit = self._fit() if final_mapping else None
        try:
            sink.finish(fit)
        except OSError as exc:
            self._fail(exc)
            raise self.error from None  # type: ignore[misc]
        return sink.frames

    def _stop_writer(self) -> None:
        # The writer thread writes what is queued, then ends; nothing is written after this.
        self._closed = True
        self._stop.set()
        if self._thread is not None:
            self._thread.join()

    def discard(self) -> None:
        """Stops without finishing: removes the file (and journal) of a take not wanted."""
        self._stop_writer()
        sink = self._sink
        if sink is None:
            return
        sink.abandon()
        self._remove_files()

    def __enter__(self) -> "Recorder":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _fit(self) -> Optional[Dict[str, Any]]:
        """The client's final mapping from capture timestamps to this machine's clock, as a
        line through the last frame with the final rate."""
        if self._last is None:
            return None
        drift = self.client.stats.clock_drift_ppm
        return {
            "at_timestamp": self._last[0],
            "capture_ns": self._last[1],
            "ns_per_ms": 1e6 / (1.0 + (drift or 0.0) * 1e-6),
            "tolerance_ns": FIT_TOLERANCE_NS,
        }

    def _run(self) -> None:
        sink = self._sink
        assert sink is not None
        last_flush = time.monotonic()
        try:
            while True:
                stopping = self._stop.is_set()
                batch = self._take(None if stopping else self.flush_interval / 4)
                taken = bool(batch)
                if batch and self._admit is not None:
                    batch = self._admit(batch)
                if batch:
                    sink.write(batch)
                    self._last = (int(batch.timestamp[-1]), int(batch.capture_ns[-1]))
                now = time.monotonic()
                if now - last_flush >= self.flush_interval or (stopping and not taken):
                    sink.flush()
                    last_flush = now
                if stopping and not taken:
                    return
                if not taken:
                    # read() returns at once on a closed client: no busy loop until close().
                    self._stop.wait(self.flush_interval / 4)
        except OSError as exc:
            self._fail(exc)
            if self.on_error is not None:
                self.on_error(self.error)  # type: ignore[arg-type]

    def _take(self, timeout: Optional[float]) -> FrameBatch:
        try:
            return self.client.read(MAX_BATCH, timeout=timeout)
        except ConnectionLostError:
            return self.client.read(MAX_BATCH)

    def _fail(self, exc: OSError) -> None:
        """Keeps the file readable and the error, named for the take. A file that got no
        frame before the failure is removed: there is nothing in it to keep."""
        sink = self._sink
        assert sink is not None
        sink.abandon()
        self.kept = sink.flushed
        if not sink.flushed:
            self._remove_files()
        self.error = OSError(exc.errno, exc.strerror or str(exc), self.path)

    def _remove_files(self) -> None:
        names = [self.path, journal_path(self.path)] if self.format == "npz" else [self.path]
        for name in names:
            try:
                os.unlink(name)
            except OSError:
                pass


__all__ = ["FIT_TOLERANCE_NS", "FLUSH_INTERVAL", "MAX_BATCH", "Recorder"]
