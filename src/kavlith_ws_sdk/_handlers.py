"""A client's handlers, and where their exceptions go.

An exception raised by a user's handler is reported where Python reports exceptions that have
no caller to go to, ``sys.unraisablehook`` (printed on standard error by default, as the raw
module's callables and ``threading.excepthook`` do), and also to the logger
``kavlith_ws_sdk``; the next handler still runs.
"""

from __future__ import annotations

import logging
import sys
import threading
import traceback
from types import TracebackType
from typing import Any, Callable, Optional, Tuple, Type

log = logging.getLogger("kavlith_ws_sdk")

#: The events handlers are registered for.
EVENTS = ("frame", "connect", "disconnect")


class UnraisableArgs:
    """The attributes of ``sys.unraisablehook``'s argument (its own type cannot be built from
    Python)."""

    def __init__(
        self,
        exc_type: Type[BaseException],
        exc_value: Optional[BaseException],
        exc_traceback: Optional[TracebackType],
        err_msg: Optional[str],
        obj: object,
    ) -> None:
        self.exc_type = exc_type
        self.exc_value = exc_value
        self.exc_traceback = exc_traceback
        self.err_msg = err_msg
        self.object = obj


def _print_unraisable(args: UnraisableArgs) -> None:
    """What the default ``sys.unraisablehook`` prints, which accepts only its own type."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        what = repr(args.object)
    except Exception:
        what = "<object repr() failed>"
    lines = [f"{args.err_msg or 'Exception ignored in'}: {what}\n"]
    lines += traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback)
    try:
        stream.write("".join(lines))
        stream.flush()
    except Exception:
        pass  # a closed or broken standard error: nowhere left to report to


def report_handler_error(event: str, fn: object, client: object) -> None:
    """Reports the exception being handled, which ``fn``, a handler of ``event``, raised."""
    exc_type, exc, tb = sys.exc_info()
    if exc_type is None or exc is None:
        return
    try:
        log.error("%s handler %r of %r raised", event, fn, client, exc_info=(exc_type, exc, tb))
        args = UnraisableArgs(
            exc_type, exc, tb, f"Exception ignored in {event} handler of {client!r}", fn
        )
        hook = sys.unraisablehook
        if hook is sys.__unraisablehook__:
            _print_unraisable(args)
        else:
            try:
                hook(args)
            except Exception:
                _print_unraisable(args)
    finally:
        # The traceback holds the handler's frames: drop it before the next frame arrives.
        del exc, tb


class Handlers:
    """The handlers of one client, per event. Each event's handlers are a tuple that is
    replaced, never changed, so the I/O thread iterates it without a lock."""

    __slots__ = ("frame", "connect", "disconnect", "_frame_hook", "_lock")

    def __init__(self, frame_hook: Callable[[bool], None]) -> None:
        self.frame: Tuple[Callable[[Any], object], ...] = ()
        self.connect: Tuple[Callable[[], object], ...] = ()
        self.disconnect: Tuple[Callable[[], object], ...] = ()
        # Told whether any frame handler is left: without one the I/O thread runs no Python.
        self._frame_hook = frame_hook
        # Serialises registrations, and the hook with them: an add and a remove at once must
        # neither lose a handler nor leave the hook off while one is registered.
        self._lock = threading.Lock()

    def add(self, event: str, fn: Callable[..., object]) -> None:
        if not callable(fn):
            raise TypeError(f"a {event} handler must be callable, not {type(fn).__name__}")
        with self._lock:
            setattr(self, event, getattr(self, event) + (fn,))
            if event == "frame":
                self._frame_hook(True)

    def remove(self, fn: Callable[..., object]) -> None:
        """Removes every registration of ``fn``; ValueError when it has none."""
        with self._lock:
            found = False
            for event in EVENTS:
                kept = tuple(h for h in getattr(self, event) if h != fn)
                found = found or len(kept) != len(getattr(self, event))
                setattr(self, event, kept)
            if not self.frame:
                self._frame_hook(False)
        if not found:
            raise ValueError(f"{fn!r} is not a registered handler")

    def call(self, event: str, client: object) -> None:
        """Calls the handlers of a connection event (no arguments), reporting their failures."""
        for fn in getattr(self, event):
            try:
                fn()
            except Exception:
                report_handler_error(event, fn, client)


__all__ = ["EVENTS", "Handlers", "UnraisableArgs", "log", "report_handler_error"]
