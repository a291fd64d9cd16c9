"""Type stub of the native extension ``kavlith_ws_sdk_ext``: five functions over the C API.

Frames reach ``pose_callable`` on the client's own I/O thread as (user object, translation,
rotations, contact index, timestamp); ``close_callable`` gets the user object when an open
connection ends from the other side. Both are held by strong references until release.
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
