"""Type stub of the native extension ``kavlith_ws_sdk_ext``: five functions over the C API.

Frames reach ``pose_callable`` on the client's own I/O thread as (user object, translation,
rotations, contact index, timestamp); ``close_callable`` gets the user object when an open
connection ends from the other side. Both are held by strong references until release.

Handles: an int from ``kavlith_ws_sdk_new``, live until ``kavlith_ws_sdk_release``. Its value is
opaque (not an address) and never reused. Every function raises ``TypeError`` for a handle that
is not an integer and ``ValueError`` for an integer that names no live client: never handed out,
already released, 0 (except for release, where 0 does nothing), negative or too wide. Release
from one thread while another is inside open or close on the same handle waits for that call to
return; calls that start after the release began raise ``ValueError``.
"""

from typing import Any, Callable, List, Optional, Tuple

def kavlith_ws_sdk_new(
    user_object: Any,
    pose_callable: Callable[[Any, List[float], List[List[float]], int, int], object],
    close_callable: Callable[[Any], object],
    coordinate_type: int,
    global_rotation: int,
    /,
) -> int:
    """Creates a client and returns its handle.

    ``pose_callable(user_object, translation, quaternions, contact_index, timestamp)`` gets every
    frame and ``close_callable(user_object)`` a connection that ends from the other side, both on
    the client's I/O thread. ``coordinate_type`` (0..5; any other value converts as 0) and
    ``global_rotation`` (non-zero: rotations relative to the world) apply to every client in the
    process: the most recent creation decides. Also installs the process-wide crash-dump handler.
    """

def kavlith_ws_sdk_release(handle: int, /) -> None:
    """Stops the client's I/O thread without a close frame and frees the client, exactly once;
    ``0`` does nothing. Raises ``RuntimeError`` from inside the client's own callables."""

def kavlith_ws_sdk_open(handle: int, port: int, name: str, uid: int, /) -> int:
    """Connects to ``ws://localhost:port``, sends the hello ``{"name": name, "uid": uid}`` and
    waits up to 800 ms. Returns 0 connected (a success always takes the full 800 ms), 1 already
    connected, 2 connection failed, 3 closed by the server while opening. Raises
    ``RuntimeError`` from inside the client's own callables."""

def kavlith_ws_sdk_close(handle: int, /) -> None:
    """Sends a close frame (1000) and stops the I/O thread; does nothing when not connected.
    Raises ``RuntimeError`` from inside the client's own callables."""

def kavlith_ws_sdk_get_last_msg(
    handle: int, /
) -> Optional[Tuple[List[float], List[List[float]], int, int]]:
    """The latest frame as ``(translation, quaternions, contact_index, timestamp)``, or ``None``
    before the first. Never waits for the network; callable from any thread and from inside
    the callables."""
