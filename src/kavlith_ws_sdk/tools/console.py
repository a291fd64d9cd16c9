"""What the command's subcommands share on the console: the one-line error, printed lines, the
status line, and the check for an optional dependency before a command starts."""

from __future__ import annotations

import importlib
import sys
import threading
import time
from typing import Any, Optional

#: Seconds between status lines when standard output is not a terminal.
PLAIN_INTERVAL = 1.0
#: Seconds between redraws of the status line on a terminal.
TTY_INTERVAL = 0.1


class UserError(Exception):
    """A failure to report as one line, without a traceback."""


def say(line: str) -> None:
    print(line, flush=True)


class StatusLine:
    """A status line: redrawn in place on a terminal, one line per interval otherwise."""

    def __init__(self, stream: Any = None) -> None:
        self.stream = stream or sys.stdout
        self.tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self.interval = TTY_INTERVAL if self.tty else PLAIN_INTERVAL
        self._last = 0.0
        self._drawn = False

    def update(self, line: str, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self._last < self.interval:
            return
        self._last = now
        if self.tty:
            self.stream.write("\r" + line + "\x1b[K")
            self._drawn = True
        else:
            self.stream.write(line + "\n")
        self.stream.flush()

    def finish(self) -> None:
        if self._drawn:
            self.stream.write("\n")
            self.stream.flush()
            self._drawn = False


class StopAfter:
    """``event`` is set ``seconds`` after entering (never for ``None``); leaving the block
    cancels the timer. The loops of a command wait on the event, so Ctrl-C and the time limit
    end them the same way."""

    def __init__(self, seconds: Optional[float]) -> None:
        self.event = threading.Event()
        self._timer = threading.Timer(seconds or 0.0, self.event.set)
        self._timer.daemon = True
        self._seconds = seconds

    def __enter__(self) -> threading.Event:
        if self._seconds is not None:
            self._timer.start()
        return self.event

    def __exit__(self, *exc: object) -> None:
        self._timer.cancel()


def need(extra: str, *modules: str) -> None:
    """Imports a command's optional dependencies up front, so a missing one is one line naming
    the install instead of a traceback from deep inside the command."""
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError:
            raise UserError(
                f"this command needs the {module} package: pip install 'kavlith_ws_sdk[{extra}]'"
            ) from None
        except Exception as exc:  # e.g. pylsl without a liblsl for this platform
            raise UserError(f"the {module} package does not load here: {exc}") from None
