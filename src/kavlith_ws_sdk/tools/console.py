"""What the command's subcommands share on the console: the one-line error, printed lines, the
status line, and the check for an optional dependency before a command starts."""

from __future__ import annotations

import contextlib
import errno
import importlib
import sys
import time
from typing import Any, Callable, Iterator, Optional

from kavlith_ws_sdk import ConnectError

#: The packages the simulator needs (the ``sim`` extra), checked before a command starts one.
SIMULATOR_PACKAGES = ("websockets", "google.protobuf")

#: Seconds between status lines when standard output is not a terminal.
PLAIN_INTERVAL = 1.0
#: Seconds between redraws of the status line on a terminal.
TTY_INTERVAL = 0.1


class UserError(Exception):
    """A failure to report as one line, without a traceback."""


def say(line: str) -> None:
    print(line, flush=True)


def sayer(command: str) -> Callable[[str], None]:
    """``say`` with each line led by ``kavlith <command>:``."""
    return lambda line: say(f"kavlith {command}: {line}")


def bind_message(port: int, exc: OSError, host: str = "127.0.0.1") -> str:
    """Why listening on ``host``:``port`` failed, for the user."""
    if exc.errno == errno.EADDRINUSE:
        return f"port {port} on {host} is already in use (try another port, or 0)"
    if exc.errno == errno.EACCES:
        return f"no permission to listen on port {port} (try a port above 1023)"
    return f"cannot listen on {host}:{port}: {exc.strerror or exc}"


@contextlib.contextmanager
def user_errors(on_os_error: Optional[Callable[[OSError], str]] = None) -> Iterator[None]:
    """Reports a connection to the capture server that failed (``ConnectError``) and, with
    ``on_os_error`` to word it, any other ``OSError`` (a port that cannot be had) as a
    ``UserError``."""
    try:
        yield
    except ConnectError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        if on_os_error is None:
            raise
        raise UserError(on_os_error(exc)) from None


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
