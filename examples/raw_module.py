"""The raw native module: integer handles, result codes, plain lists, callables on the I/O
thread. The package's Client is built for most uses; this is the layer below it.

    python examples/raw_module.py [PORT]
"""

from __future__ import annotations

import sys
import time

import kavlith_ws_sdk_ext as ext

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9010


class Session:
    def __init__(self) -> None:
        self.frames = 0


def on_pose(
    session: Session, trans: list[float], quats: list[list[float]], contact: int, ts: int
) -> None:
    # Called on the library's I/O thread for every frame; keep it short.
    session.frames += 1


def on_close(session: Session) -> None:
    print("the capture server closed the connection")


session = Session()
handle = ext.kavlith_ws_sdk_new(session, on_pose, on_close, 0, 0)  # convention 0, local rotations
try:
    code = ext.kavlith_ws_sdk_open(handle, port, "raw-example", 0)
    print("open:", code)  # 0 connected, 2 nothing listens, 3 closed while opening
    if code != 0:
        sys.exit(code)
    time.sleep(1.0)
    last = ext.kavlith_ws_sdk_get_last_msg(handle)
    if last is not None:
        trans, quats, contact, ts = last
        print(f"latest at {ts}: root {trans}, pelvis {quats[0]}")
    ext.kavlith_ws_sdk_close(handle)
    print("raw_module:", session.frames, "frames received")
finally:
    ext.kavlith_ws_sdk_release(handle)
