"""``kavlith foxglove``: the skeleton served live to Foxglove, or a recording in a loop."""

from __future__ import annotations

import sys
from typing import Any

from ..arguments import add_seconds, add_serving_options
from ..console import StatusLine, UserError, bind_message, need, sayer, user_errors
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
    add_serving_options(p, "--ws-port", 8765, "the Foxglove WebSocket server", "it")
    add_seconds(p)
    p.set_defaults(main=main, options=FoxgloveOptions)


def main(opts: FoxgloveOptions) -> int:
    if sys.version_info < (3, 10):
        raise UserError("this command needs Python 3.10 or newer (foxglove-sdk)")
    need("foxglove", "foxglove")
    from ..foxglove_live import serve

    rec = read_recording(opts.recording) if opts.recording else None
    with user_errors(lambda exc: bind_message(opts.ws_port, exc, opts.ws_host)):
        with Run(opts.seconds) as run:
            serve(opts, rec, run, sayer("foxglove"), StatusLine())
    return 0


__all__ = ["main", "register"]
