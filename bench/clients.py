"""The two client kinds a scenario measures, behind one small interface: ``open_client(kind,
port, count, on_frame, keep_latest)`` gives an object with ``latest()`` and ``close()``.

``on_frame`` has the raw module's signature, (user, trans, quats, contact_index, timestamp), for
both kinds, so a scenario writes its frame callable once."""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional

import kavlith_ws_sdk_ext as ext

from .baseline import BaselineClient

FrameCallable = Callable[[Any, Any, Any, int, int], None]

#: The kinds, in the order the report shows them.
KINDS = ("ours", "baseline")


def _ignore(user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
    pass


class OursClient:
    """The raw extension: one client with the given frame callable, opened on the port."""

    def __init__(self, port: int, on_frame: Callable[..., Any], global_rotation: int = 0) -> None:
        self.handle = ext.kavlith_ws_sdk_new(None, on_frame, lambda user: None, 0, global_rotation)
        code = ext.kavlith_ws_sdk_open(self.handle, port, "bench", 0)
        if code != 0:
            ext.kavlith_ws_sdk_release(self.handle)
            raise RuntimeError(f"open returned {code}")

    def latest(self) -> Optional[tuple]:
        return ext.kavlith_ws_sdk_get_last_msg(self.handle)

    def close(self) -> None:
        """Closes and releases the client."""
        ext.kavlith_ws_sdk_close(self.handle)
        ext.kavlith_ws_sdk_release(self.handle)


def _open_ours(
    port: int, count: int, on_frame: Optional[FrameCallable], keep_latest: bool
) -> OursClient:
    # The native client always keeps the latest frame; it needs a callable even to ignore one.
    return OursClient(port, on_frame or _ignore)


def _open_baseline(
    port: int, count: int, on_frame: Optional[FrameCallable], keep_latest: bool
) -> BaselineClient:
    return BaselineClient(port, count, on_frame, keep_latest).start()


_OPENERS: Dict[str, Callable[..., Any]] = {"ours": _open_ours, "baseline": _open_baseline}


def open_client(
    kind: str,
    port: int,
    count: int,
    on_frame: Optional[FrameCallable] = None,
    keep_latest: bool = False,
) -> Any:
    """A connected client of ``kind`` (see ``KINDS``) that takes ``count`` frames on ``port``:
    ``latest()`` is the last frame (the baseline keeps it only with ``keep_latest``),
    ``close()`` ends it."""
    return _OPENERS[kind](port, count, on_frame, keep_latest)
