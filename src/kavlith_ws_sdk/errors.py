"""The exceptions of ``kavlith_ws_sdk`` and the one table of what a failed open means.

Every connection failure is a ``ConnectionError`` (and so an ``OSError``), so that
``except ConnectionError:`` catches it next to the standard library's own. ``ConnectError``
and its two subclasses come from ``Client.open()``; ``ConnectionLostError`` from the calls
that wait for frames when the server ends the connection.
"""

from __future__ import annotations

import enum
import warnings
from typing import TYPE_CHECKING, Any, Dict


class ConnectResult(enum.IntEnum):
    """Result codes of the native open."""

    #: No failure and no close was reported within the 800 ms open wait.
    CONNECTED = 0
    #: The client was already connected; nothing was done.
    ALREADY_CONNECTED = 1
    #: The connection could not be made (nothing listens on the port, port 0, or the
    #: WebSocket handshake failed within the open wait).
    FAILED = 2
    #: The server accepted the connection and closed it again within the open wait.
    CLOSED_WHILE_OPENING = 3


def server_url(port: int) -> str:
    """The address the native client connects to: the name ``localhost``, which the system
    resolves (to 127.0.0.1, ::1 or both; each address is tried in turn)."""
    return f"ws://localhost:{port}"


# What a failed open means, for people: ``str()`` of the exception, and the command line's
# one-line errors.
_OPEN_FAILURES: Dict[ConnectResult, str] = {
    ConnectResult.FAILED: (
        "could not connect to {url}: connection refused or failed "
        "(is a capture server or `kavlith sim` running on that port?)"
    ),
    ConnectResult.CLOSED_WHILE_OPENING: "{url} closed the connection while it was opening",
}


class ConnectError(ConnectionError):
    """``Client.open`` could not connect. ``code`` is the native result code
    (``ConnectResult``), ``port`` the port it tried."""

    def __init__(self, code: ConnectResult, port: int) -> None:
        self.code = ConnectResult(code)
        self.port = port
        template = _OPEN_FAILURES.get(self.code, "open of {url} failed with code {code}")
        super().__init__(template.format(url=server_url(port), code=int(code)))

    # Rebuilt from its fields when unpickled (in another process, say), not from the message.
    def __reduce__(self) -> Any:
        return type(self), (self.code, self.port)


class ConnectFailedError(ConnectError):
    """Code 2: the connection could not be made. Usually nothing listens on the port; a port
    that is not a WebSocket server (the handshake fails) gives the same code, since the native
    client reports both alike."""


class ClosedWhileOpeningError(ConnectError):
    """Code 3: the server accepted the connection and closed it within the open wait."""


class ConnectionLostError(ConnectionError):
    """The connection ended from the other side (the server closed it, or it broke) and no
    reconnect is pending: raised by ``read(timeout=...)``, ``frames()`` and ``aframes()``
    once the frames queued before the end are taken. ``port`` is the client's port."""

    def __init__(self, port: int) -> None:
        self.port = port
        super().__init__(f"the connection to {server_url(port)} was closed by the server or broke")

    def __reduce__(self) -> Any:
        return type(self), (self.port,)


def connect_error(code: ConnectResult, port: int) -> ConnectError:
    """The exception for a failed open's result code."""
    if code == ConnectResult.FAILED:
        return ConnectFailedError(code, port)
    if code == ConnectResult.CLOSED_WHILE_OPENING:
        return ClosedWhileOpeningError(code, port)
    return ConnectError(code, port)


#: Names of 0.1, still importable with a DeprecationWarning until 0.3.
DEPRECATED_NAMES = {
    "ConnectionRefused": "ConnectFailedError",
    "ClosedWhileOpening": "ClosedWhileOpeningError",
}


def deprecated_name(module: str, name: str) -> Any:
    """The class an old name stands for, with a DeprecationWarning; AttributeError otherwise."""
    new = DEPRECATED_NAMES.get(name)
    if new is None:
        raise AttributeError(f"module {module!r} has no attribute {name!r}")
    warnings.warn(
        f"{module}.{name} is deprecated and goes in 0.3; use {new}",
        DeprecationWarning,
        stacklevel=3,
    )
    return globals()[new]


# Hidden from type checkers, which then flag the old names as missing.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> Any:
        return deprecated_name(__name__, name)


__all__ = [
    "ClosedWhileOpeningError",
    "ConnectError",
    "ConnectFailedError",
    "ConnectResult",
    "ConnectionLostError",
]
