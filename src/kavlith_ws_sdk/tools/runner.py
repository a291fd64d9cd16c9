"""How every command runs: until its time is up, Ctrl-C (or SIGTERM), the capture server closing
the connection, or its own loop ending; then what it holds is released, whatever ended it.

A command enters a ``Run``, registers what to release as it creates it, and hands its loop to
``follow`` (or a tick to ``every``). ``--seconds N`` means N seconds of frames: the clock starts
at the first frame's arrival (``time_frames``), so frames queued while the connection was
opening add nothing, and ``admitted`` keeps the frames that arrived within those N seconds, not
the ones that came after, before the loop noticed the end. The loop watches the run as it would a
``threading.Event``: ``is_set()`` and ``wait(timeout)`` also report the deadline, so one object
stops every kind of loop the same way.
"""

from __future__ import annotations

import contextlib
import enum
import signal
import threading
from typing import Any, Callable, Iterator, List, Optional, Protocol, Tuple

import numpy as np

from kavlith_ws_sdk import Client, Frame, FrameBatch
from kavlith_ws_sdk._deadline import Deadline


class End(enum.Enum):
    """Why a run ended."""

    #: ``--seconds`` were up.
    TIME = "time"
    #: The capture server closed a connection the run follows (``end_on_close``).
    CLOSED = "closed"
    #: Ctrl-C or SIGTERM.
    INTERRUPT = "interrupt"
    #: The loop ended by itself (the stream or the replay was over).
    FINISHED = "finished"


class Stopper(Protocol):
    """What a command's loop watches: a ``Run``, or a plain ``threading.Event``."""

    def is_set(self) -> bool: ...

    def wait(self, timeout: Optional[float] = None) -> bool: ...


def _interrupt(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def _ignore(signum: int, frame: Any) -> None:
    pass


class Run:
    """One run of a command, as a context manager.

    Entering it makes SIGTERM end the command as Ctrl-C does (so a recording is saved either
    way) and restores Ctrl-C, which a shell starts background commands without; leaving it
    calls what was registered with ``release``, last first, and puts the signal handlers back.
    Signals are handled on the main thread only; elsewhere the run still ends by time and
    close. An exception (Ctrl-C outside ``follow`` included) passes through after the release.
    """

    def __init__(self, seconds: Optional[float] = None) -> None:
        self._seconds = seconds
        # No time limit until the loop starts: opening a connection does not count.
        self.deadline = Deadline(None)
        # The first frame's arrival (time.monotonic_ns()) once a timed client has one.
        self._first_frame_ns: Optional[int] = None
        self._stopped = threading.Event()
        self._end: Optional[End] = None
        self._lock = threading.Lock()
        self._releases = contextlib.ExitStack()
        self._saved: List[Tuple[int, Any]] = []

    def __enter__(self) -> "Run":
        self._set_handlers(_interrupt, signal.default_int_handler)
        return self

    def __exit__(self, *exc: object) -> None:
        try:
            self._releases.close()
        finally:
            self._restore_handlers()

    def release(self, fn: Callable[[], object]) -> None:
        """Calls ``fn`` when the run is left, before what was registered earlier."""
        self._releases.callback(fn)

    def end_on_close(self, client: Client) -> None:
        """Ends the run when the capture server closes ``client``'s connection."""
        client.on_disconnect(lambda: self.stop(End.CLOSED))

    def time_frames(self, client: Client) -> None:
        """Counts ``--seconds`` from ``client``'s first frame (call before opening it): the run
        then holds exactly the frames that arrived within that many seconds of the first.
        Until a frame comes the clock runs from the start of the loop, so a silent server
        still ends the run in time."""

        def first(frame: Frame) -> None:
            # I/O thread, once: no Python runs per frame after this one.
            client.remove_handler(first)
            with self._lock:
                if self._first_frame_ns is None:
                    self._first_frame_ns = frame.received_ns
                    if self._seconds is not None:
                        self.deadline = Deadline(self._seconds, frame.received_ns / 1e9)

        client.on_frame(first)

    def admitted(self, batch: FrameBatch) -> FrameBatch:
        """The frames of ``batch`` that arrived within the run's ``--seconds`` (all of them
        without a time limit): those that came after, before the loop saw the run end, are not
        the run's."""
        end = self.deadline.end_ns
        if end is None or not batch or int(batch.received_ns[-1]) < end:
            return batch
        # Arrival order: the frames within the run's time are a prefix of the batch.
        return batch[: int(np.searchsorted(batch.received_ns, end))]

    def stop(self, why: End) -> None:
        """Ends the run (any thread); the first reason given is the one kept."""
        with self._lock:
            if self._end is None:
                self._end = why
        self._stopped.set()

    def is_set(self) -> bool:
        """Whether the run is over: stopped, or its time is up."""
        if self.deadline.expired:
            self.stop(End.TIME)
        return self._stopped.is_set()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits up to ``timeout`` seconds (``None``: no limit) or until the run is over;
        returns ``is_set()``."""
        left = self.deadline.remaining()
        if left is not None:
            timeout = left if timeout is None else min(timeout, left)
        self._stopped.wait(timeout)
        return self.is_set()

    @property
    def end(self) -> End:
        """Why the run ended; ``FINISHED`` when its loop returned without a reason."""
        return self._end or End.FINISHED

    def follow(self, loop: Callable[[], object]) -> End:
        """Starts the clock of ``--seconds`` (unless a timed client's first frame did) and runs
        ``loop``, which returns once the run is over (it watches this object) or by itself;
        Ctrl-C ends it too. Returns why."""
        with self._lock:
            if self._first_frame_ns is None:  # else the first frame started it already
                self.deadline = Deadline(self._seconds)
        try:
            loop()
        except KeyboardInterrupt:
            self.stop(End.INTERRUPT)
        return self.end

    def every(self, interval: float, tick: Callable[[], object]) -> End:
        """``follow`` with a loop that calls ``tick`` every ``interval`` seconds."""

        def loop() -> None:
            while not self.wait(interval):
                tick()

        return self.follow(loop)

    @contextlib.contextmanager
    def interrupts_held(self) -> Iterator[None]:
        """Ignores Ctrl-C and SIGTERM during the block (main thread only): a second Ctrl-C
        while a recording is written must not cut the file short; the command ends after."""
        mark = len(self._saved)
        self._set_handlers(_ignore, _ignore)
        try:
            yield
        finally:
            self._restore_handlers(mark)

    def _set_handlers(self, on_term: Any, on_int: Any) -> None:
        if threading.current_thread() is not threading.main_thread():
            return
        for sig, handler in ((signal.SIGTERM, on_term), (signal.SIGINT, on_int)):
            self._saved.append((sig, signal.signal(sig, handler)))

    def _restore_handlers(self, mark: int = 0) -> None:
        """Puts back the handlers that were in force before the ones set since ``mark``."""
        while len(self._saved) > mark:
            sig, handler = self._saved.pop()
            signal.signal(sig, handler)


def admitted(stop: Optional[Stopper], batch: FrameBatch) -> FrameBatch:
    """``Run.admitted`` for any stopper: a plain event (or none) sets no time limit on frames."""
    return stop.admitted(batch) if isinstance(stop, Run) else batch


__all__ = ["Deadline", "End", "Run", "Stopper", "admitted"]
