"""``kavlith watch``: a live status line of the stream."""

from __future__ import annotations

from typing import Any

from ..arguments import add_capture_port, add_stream_options
from ..console import StatusLine, UserError, say, user_errors
from ..options import WatchOptions
from ..runner import End, Run
from ..session import Session


def register(sub: Any) -> None:
    p = sub.add_parser(
        "watch",
        help="show a live status line of the stream",
        description="Show a live status line of the stream; with --seconds N, N seconds of "
        "frames counted from the first frame's arrival.",
    )
    add_capture_port(p)
    add_stream_options(p)
    p.set_defaults(main=main, options=WatchOptions)


def main(opts: WatchOptions) -> int:
    status = StatusLine()
    with user_errors(), Run(opts.seconds) as run:
        client = Session.for_options("kavlith-watch", opts, keep=False).open_in(run)
        say(f"kavlith watch: connected to {client.client.url} (Ctrl-C stops)")
        end = run.every(0.05, lambda: status.update(client.status()))
        status.update(client.status(), force=True)
        status.finish()
        if end is not End.CLOSED:
            client.close()
        client.drain()
        say(f"kavlith watch: {client.summary()}")
        if end is End.CLOSED:
            raise UserError(
                f"the capture server at {client.client.url} closed the connection "
                f"after {client.taken} frames"
            )
    return 0


__all__ = ["main", "register"]
