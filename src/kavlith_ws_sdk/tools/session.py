"""What the command line follows of one ``Client``: the frames taken from its queue in batches
(kept for a recording, or only counted), the first and latest arrival, and the one-line status
the watcher shows. Whether the server closed the connection is the command's ``Run``'s to know.

Every command that follows a live stream opens its client the same way (``Session.open_in``)
and takes its frames the same way: ``Session.incoming`` yields what the queue holds until the
run is over, cut at the end of the run's time, so an integration is only a function of each
batch (``Session.follow`` runs the run's loop over them).
"""

from __future__ import annotations

from typing import Callable, Iterator, List, Optional

from kavlith_ws_sdk import Client, ConnectionLostError, Convention, FrameBatch, Stats

from .options import StreamOptions
from .runner import End, Run, Stopper, admitted

#: Frames a session's client queues between two drains (20 per second): room for more than a
#: million frames per second.
QUEUE_SIZE = 1 << 16
#: Seconds a read waits for frames: how often a consumer gets an (empty) batch to tick on
#: while none come, and how late it sees the run end.
READ_WAIT = 0.1


def batches(client: Client, stop: Stopper, wait: float = READ_WAIT) -> Iterator[FrameBatch]:
    """The client's queued frames, batch after batch, until ``stop`` is set or the stream is
    over (closed, or ended by the server with no reconnect pending). A batch holds what came
    within ``wait`` seconds, maybe nothing, so that the consumer can tick between frames."""
    while not stop.is_set():
        try:
            batch = client.read(timeout=wait)
        except ConnectionLostError:
            return
        if not batch and not (client.connected or client.reconnecting):
            return  # closed: a read returns at once now, and nothing more will come
        yield admitted(stop, batch)


class Session:
    """One ``Client`` and what was taken from it; ``drain()`` runs on the caller's thread."""

    def __init__(
        self,
        name: str,
        convention: int,
        global_rotation: bool,
        port: int,
        keep: bool = False,
        host: str = "localhost",
        *,
        uid: int = 0,
        auto_reconnect: bool = False,
        queue_size: int = QUEUE_SIZE,
    ) -> None:
        self.client = Client(
            port,
            host=host,
            name=name,
            uid=uid,
            convention=Convention(convention),
            global_rotation=global_rotation,
            auto_reconnect=auto_reconnect,
            queue_size=queue_size,
        )
        self.keep = keep
        self.auto_reconnect = auto_reconnect
        self.queue_size = queue_size
        self.batches: List[FrameBatch] = []
        self.first_ns: Optional[int] = None
        self.last_ns: Optional[int] = None
        #: Frames taken within the run's time (all of them without one).
        self.taken = 0
        self._run: Optional[Run] = None

    @classmethod
    def for_options(cls, name: str, opts: StreamOptions, keep: bool) -> "Session":
        """The session of a command that follows the stream with ``opts``."""
        return cls(name, opts.coordinate_type, opts.global_rotation, opts.port, keep, opts.host)

    def open(self) -> None:
        self.client.open()

    def open_in(self, run: Run) -> "Session":
        """Opens the client for a command's run, which releases it, which the capture server
        ends by closing the connection (unless the client reconnects: then the run outlives a
        restart of the capture application) and whose ``--seconds`` count from the first frame
        (the frames after them are not taken); returns the session."""
        run.release(self.release)
        if not self.auto_reconnect:
            run.end_on_close(self.client)
        run.time_frames(self.client)
        self._run = run
        self.open()
        return self

    def close(self) -> None:
        self.client.close()
        self.drain()

    def release(self) -> None:
        self.client.release()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def drain(self) -> None:
        """Takes what the client queued (nothing without a queue)."""
        if self.queue_size:
            self._take(admitted(self._run, self.client.read()))

    def incoming(self) -> Iterator[FrameBatch]:
        """Takes the frames batch after batch as they come, until the run is over (see
        ``batches``); call ``open_in`` first."""
        for batch in batches(self.client, self._opened_in()):
            self._take(batch)
            yield batch

    def follow(
        self, each: Callable[[FrameBatch], object], tick: Callable[[], object] = lambda: None
    ) -> End:
        """The run's loop over ``incoming``: calls ``each`` with every batch, an empty one at
        least every ``READ_WAIT`` seconds, then ``tick`` (a status line's turn), until the run
        is over; returns why it ended."""
        run = self._opened_in()

        def loop() -> None:
            for batch in self.incoming():
                each(batch)
                tick()
            if not (self.client.connected or self.client.reconnecting):
                # The stream is over: the read can see it before the disconnect handler has
                # told the run, which keeps the first reason it is given.
                run.stop(End.CLOSED)

        return run.follow(loop)

    def _opened_in(self) -> Run:
        if self._run is None:
            raise RuntimeError("the session follows a run: call open_in(run) first")
        return self._run

    def _take(self, batch: FrameBatch) -> None:
        if not batch:
            return
        if self.first_ns is None:
            self.first_ns = int(batch.received_ns[0])
        self.last_ns = int(batch.received_ns[-1])
        self.taken += len(batch)
        if self.keep:
            self.batches.append(batch)

    @property
    def count(self) -> int:
        return self.client.stats.received

    def rate(self) -> float:
        """Frames per second over the last second."""
        return self.client.stats.rate_hz

    def span_s(self) -> Optional[float]:
        """Seconds from the first taken frame's arrival to the last's, ``None`` before two."""
        if self.first_ns is None or self.last_ns is None or self.taken < 2:
            return None
        return (self.last_ns - self.first_ns) / 1e9

    def summary(self) -> str:
        """The frames taken, the time they span and their mean rate: intervals over span, so
        that N frames at a steady R Hz read R Hz, not R times N / (N - 1)."""
        span = self.span_s()
        if span is None or span <= 0:
            return f"{self.taken} frames"
        return (
            f"{self.taken} frames over {span:.2f} s (first to last arrival), "
            f"mean rate {(self.taken - 1) / span:.1f} Hz"
        )

    def status(self) -> str:
        """One status line: count, rate, age of the latest frame, root translation, contact,
        the lag (wall clock minus the frame's stamp: negative when the capture clock is ahead),
        then ``timing_status``; "-" where not known."""
        self.drain()
        stats = self.client.stats
        latest = self.client.latest()
        if latest is None or stats.latest_age_s is None:
            return "frames 0  waiting for the first frame"
        trans = latest.translation
        line = (
            f"frames {stats.received:7d}  rate {stats.rate_hz:6.1f} Hz  "
            f"age {stats.latest_age_s * 1000.0:5.0f} ms  "
            f"root ({trans[0]:+7.3f} {trans[1]:+7.3f} {trans[2]:+7.3f})  "
            f"contact {latest.contact_index:3d}"
        )
        # Only when the frame's stamp reads as a wall clock (the capture server's does).
        if stats.latest_lag_s is not None:
            line += f"  lag {stats.latest_lag_s * 1000.0:4.0f} ms"
        return line + "  " + timing_status(stats)


def timing_status(stats: Stats) -> str:
    """The timing part of a status line: latency median/99th percentile and the window they
    cover, jitter, the drift with its 95 % interval ("settling" until it has one), the clock
    offset and the gaps in the capture sequence."""

    def ms(seconds: Optional[float]) -> str:
        return "-" if seconds is None else f"{seconds * 1000.0:.1f}"

    if stats.clock_drift_ppm is None or stats.clock_drift_uncertainty_ppm is None:
        drift = "settling"
    else:
        drift = f"{stats.clock_drift_ppm:+.0f} ±{stats.clock_drift_uncertainty_ppm:.0f} ppm"
    offset = "-" if stats.clock_offset_s is None else f"{stats.clock_offset_s * 1000.0:+.1f} ms"
    steps = f" ({stats.clock_steps} steps)" if stats.clock_steps else ""
    return (
        f"latency {ms(stats.latency_p50_s)}/{ms(stats.latency_p99_s)} ms "
        f"over {stats.latency_window_s:g} s  "
        f"jitter {ms(stats.jitter_s)} ms  drift {drift}  offset {offset}{steps}  "
        f"missing {stats.missing_frames} dup {stats.duplicates} reordered {stats.reordered}"
    )


__all__ = ["QUEUE_SIZE", "READ_WAIT", "Session", "batches", "timing_status"]
