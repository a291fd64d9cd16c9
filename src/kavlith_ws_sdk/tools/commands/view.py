"""``kavlith view``: a live 3D skeleton in the browser, or a recording on a timeline."""

from __future__ import annotations

from typing import Any

from ..arguments import add_serving_options, add_stream_options
from ..console import bind_message, need, sayer, user_errors
from ..options import ViewOptions
from ..recording import read_recording
from ..runner import Run


def register(sub: Any) -> None:
    p = sub.add_parser(
        "view",
        help="a live 3D skeleton in the browser, or a recording on a timeline",
        description="Serve a 3D view of the skeleton (viser) on http://127.0.0.1:HTTP_PORT/: "
        "live from the capture server, or a recording with play/pause and a timeline slider.",
    )
    add_serving_options(p, "--http-port", 8080, "the view", "the view")
    add_stream_options(p)
    p.set_defaults(main=main, options=ViewOptions)


def main(opts: ViewOptions) -> int:
    need("view", "viser")
    from ..view import serve

    rec = read_recording(opts.recording) if opts.recording else None
    with user_errors(lambda exc: bind_message(opts.http_port, exc, opts.http_host)):
        with Run(opts.seconds) as run:
            serve(opts, rec, run, sayer("view"))
    return 0


__all__ = ["main", "register"]
