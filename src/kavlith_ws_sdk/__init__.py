"""Live SMPL motion-capture frames from the local capture server.

``Client`` connects to the capture server on ``127.0.0.1:port`` and delivers converted body
frames (``Frame``: translation and 24 joint quaternions as read-only ``numpy`` arrays) by
polling (``latest()``), by handler on the I/O thread (``on_frame``) and through a bounded queue
(``frames()``, ``aframes()``), or in batches of numpy arrays (``read()``). The raw native
module ``kavlith_ws_sdk_ext`` stays usable on its own.

The package prints nothing by itself: its loggers (``kavlith_ws_sdk``, and
``kavlith_ws_sdk.wire`` for clients created with ``wire_log=True``) reach only the handlers
the application configures.
"""

import logging as _logging

from kavlith_ws_sdk.client import (
    Client,
    ClosedWhileOpening,
    ConnectError,
    ConnectionRefused,
    ConnectResult,
    Frame,
    FrameBatch,
    Stats,
)

# Without this, Python's last-resort handler would print the package's warnings (a lost
# connection) on standard error of applications that configure no logging.
_logging.getLogger("kavlith_ws_sdk").addHandler(_logging.NullHandler())

__all__ = [
    "Client",
    "ClosedWhileOpening",
    "ConnectError",
    "ConnectResult",
    "ConnectionRefused",
    "Frame",
    "FrameBatch",
    "Stats",
]
