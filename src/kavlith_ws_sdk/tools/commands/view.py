"""``kavlith view``: a live 3D skeleton in the browser, or a recording on a timeline."""

from __future__ import annotations

from typing import Any

from kavlith_ws_sdk import ConnectError

from ..arguments import CAPTURE_SERVER_PORT, add_capture_port, add_stream_options, port_number
from ..console import UserError, bind_message, need, sayer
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
    p.add_argument("recording", nargs="?", metavar="IN.npz", help="play this recording instead")
    add_capture_port(p, CAPTURE_SERVER_PORT)
    p.add_argument(
        "--http-port",
        type=port_number(True),
        default=8080,
        help="port of the view (default 8080; 0 picks a free one)",
    )
    p.add_argument(
        "--host",
        default="127.0.0.1",
        help="address the view listens on (default 127.0.0.1; 0.0.0.0 shares it on the network)",
    )
    add_stream_options(p)
    p.set_defaults(main=main, options=ViewOptions)


def main(opts: ViewOptions) -> int:
    need("view", "viser")
    from ..view import serve

    rec = read_recording(opts.recording) if opts.recording else None
    try:
        with Run(opts.seconds) as run:
            serve(opts, rec, run, sayer("view"))
    except ConnectError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        raise UserError(bind_message(opts.http_port, exc, opts.host)) from None
    return 0


__all__ = ["main", "register"]
