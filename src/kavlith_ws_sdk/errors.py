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


def server_url(port: int, host: str = "localhost") -> str:
    """The address a client connects to; by default the name ``localhost``, which the native
    client resolves (to 127.0.0.1, ::1 or both; each address is tried in turn). An IPv6
    address is bracketed."""
    return f"ws://[{host}]:{port}" if ":" in host else f"ws://{host}:{port}"


# What a failed open means, for people: ``str()`` of the exception, and the command line's
# one-line errors.
_OPEN_FAILURES: Dict[ConnectResult, str] = {
    ConnectResult.FAILED: (
        "could not connect to {url}: {why} "
        "(is a capture server or `kavlith sim` running on that host and port?)"
    ),
    ConnectResult.CLOSED_WHILE_OPENING: "{url} closed the connection while it was opening",
}


class ConnectError(ConnectionError):
    """``Client.open`` could not connect. ``code`` is the native result code
    (``ConnectResult``), ``port`` and ``host`` where it tried, ``reason`` why, when known
    before the native client was reached (a host name that did not resolve), else ``""``."""

    def __init__(
        self, code: ConnectResult, port: int, host: str = "localhost", reason: str = ""
    ) -> None:
        self.code = ConnectResult(code)
        self.port = port
        self.host = host
        self.reason = reason
        template = _OPEN_FAILURES.get(self.code, "open of {url} failed with code {code}")
        why = reason or "connection refused or failed"
        super().__init__(template.format(url=server_url(port, host), code=int(code), why=why))

    # Rebuilt from its fields when unpickled (in another process, say), not from the message.
    def __reduce__(self) -> Any:
        return type(self), (self.code, self.port, self.host, self.reason)


class ConnectFailedError(ConnectError):
    """Code 2: the connection could not be made. Usually nothing listens on the port; a port
    that is not a WebSocket server (the handshake fails) gives the same code, since the native
    client reports both alike."""


class ClosedWhileOpeningError(ConnectError):
    """Code 3: the server accepted the connection and closed it within the open wait."""


class ConnectionLostError(ConnectionError):
    """The connection ended from the other side (the server closed it, or it broke) and no
    reconnect is pending: raised by ``read(timeout=...)``, ``frames()`` and ``aframes()``
    once the frames queued before the end are taken. ``port`` and ``host`` are the client's."""

    def __init__(self, port: int, host: str = "localhost") -> None:
        self.port = port
        self.host = host
        super().__init__(
            f"the connection to {server_url(port, host)} was closed by the server or broke"
        )

    def __reduce__(self) -> Any:
        return type(self), (self.port, self.host)


def connect_error(
    code: ConnectResult, port: int, host: str = "localhost", reason: str = ""
) -> ConnectError:
    """The exception for a failed open's result code."""
    if code == ConnectResult.FAILED:
        return ConnectFailedError(code, port, host, reason)
    if code == ConnectResult.CLOSED_WHILE_OPENING:
        return ClosedWhileOpeningError(code, port, host, reason)
    return ConnectError(code, port, host, reason)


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
