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
) -> int: ...
def kavlith_ws_sdk_release(handle: int, /) -> None: ...
def kavlith_ws_sdk_open(handle: int, port: int, name: str, uid: int, /) -> int: ...
def kavlith_ws_sdk_close(handle: int, /) -> None: ...
def kavlith_ws_sdk_get_last_msg(
    handle: int, /
) -> Optional[Tuple[List[float], List[List[float]], int, int]]: ...
