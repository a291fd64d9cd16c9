"""``kavlith foxglove``: the skeleton served live to Foxglove, or a recording in a loop."""

from __future__ import annotations

import sys
from typing import Any

from kavlith_ws_sdk import ConnectError

from ..arguments import CAPTURE_SERVER_PORT, add_capture_port, add_seconds, port_number
from ..console import StatusLine, UserError, bind_message, need, sayer
from ..options import FoxgloveOptions
from ..recording import read_recording
from ..runner import Run


def register(sub: Any) -> None:
    p = sub.add_parser(
        "foxglove",
        help="serve the skeleton live to Foxglove (WebSocket), or a recording",
        description="Serve the skeleton to Foxglove on ws://127.0.0.1:WS_PORT: per frame a "
        "foxglove.FrameTransforms (a frame per joint under 'world') and a foxglove.SceneUpdate "
        "(bones and joints), plus counters on /kavlith/stats; live from the capture server, or "
        "a recording in a loop with its own timing.",
    )
    p.add_argument("recording", nargs="?", metavar="IN.npz", help="play this recording instead")
    add_capture_port(p, CAPTURE_SERVER_PORT)
    p.add_argument(
        "--ws-port",
        type=port_number(True),
        default=8765,
        help="port of the Foxglove WebSocket server (default 8765; 0 picks a free one)",
    )
    p.add_argument(
        "--host",
        default="127.0.0.1",
        help="address it listens on (default 127.0.0.1; 0.0.0.0 shares it on the network)",
    )
    add_seconds(p)
    p.set_defaults(main=main, options=FoxgloveOptions)


def main(opts: FoxgloveOptions) -> int:
    if sys.version_info < (3, 10):
        raise UserError("this command needs Python 3.10 or newer (foxglove-sdk)")
    need("foxglove", "foxglove")
    from ..foxglove_live import serve

    rec = read_recording(opts.recording) if opts.recording else None
    try:
        with Run(opts.seconds) as run:
            serve(opts, rec, run, sayer("foxglove"), StatusLine())
    except ConnectError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        raise UserError(bind_message(opts.ws_port, exc, opts.host)) from None
    return 0


__all__ = ["main", "register"]
