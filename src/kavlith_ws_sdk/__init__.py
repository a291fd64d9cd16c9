"""Live SMPL motion-capture frames from a capture server.

``Client`` connects to the capture server on ``ws://localhost:port`` (or another host) and delivers
converted body frames (``Frame``: translation and 24 joint quaternions as read-only ``numpy``
arrays) by polling (``latest()``), by handler on the I/O thread (``on_frame``) and through a bounded
queue (``frames()``, ``aframes()``), or in batches of numpy arrays (``read()``). ``Recorder``
writes a client's frames to an .npz or MCAP take as they arrive, and ``load()`` reads a take back
(interrupted ones included). The raw native
module ``kavlith_ws_sdk_ext`` stays usable on its own.

The package prints nothing by itself but the exceptions its users' handlers raise, which go to
``sys.unraisablehook`` (printed on standard error by default). Its loggers
(``kavlith_ws_sdk``, and ``kavlith_ws_sdk.wire`` for clients created with ``wire_log=True``)
reach only the handlers the application configures.
"""

import logging as _logging
from typing import TYPE_CHECKING, Any

from kavlith_ws_sdk._types import Convention, ConventionNumber, Frame, FrameBatch, Stats
from kavlith_ws_sdk._version import __version__
from kavlith_ws_sdk.client import Client, deferred_releases
from kavlith_ws_sdk.errors import (
    ClosedWhileOpeningError,
    ConnectError,
    ConnectFailedError,
    ConnectionLostError,
    ConnectResult,
    deprecated_name,
)
from kavlith_ws_sdk.recording import Recorder, Recording, RecordingError, load

# Without this, Python's last-resort handler would print the package's warnings (a lost
# connection) on standard error of applications that configure no logging.
_logging.getLogger("kavlith_ws_sdk").addHandler(_logging.NullHandler())

# The names of 0.1 that 0.2 renamed, with a DeprecationWarning; hidden from type checkers.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> Any:
        return deprecated_name(__name__, name)


__all__ = [
    "Client",
    "ClosedWhileOpeningError",
    "ConnectError",
    "ConnectFailedError",
    "ConnectResult",
    "ConnectionLostError",
    "Convention",
    "ConventionNumber",
    "Frame",
    "FrameBatch",
    "Recorder",
    "Recording",
    "RecordingError",
    "Stats",
    "__version__",
    "deferred_releases",
    "load",
]
