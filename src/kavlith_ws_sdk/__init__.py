"""Live SMPL motion-capture frames from the local capture server.

``Client`` connects to the capture server on ``127.0.0.1:port`` and delivers converted body
frames (``Frame``: translation and 24 joint quaternions as read-only ``numpy`` arrays) by
polling (``latest()``), by handler on the I/O thread (``on_frame``) and through a bounded queue
(``frames()``, ``aframes()``), or in batches of numpy arrays (``read()``). The native extension ``kavlith_ws_sdk_ext`` underneath stays
usable on its own.
"""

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
