"""``kavlith lsl``: the stream republished as a Lab Streaming Layer outlet."""

from __future__ import annotations

from typing import Any

from ..arguments import add_capture_port, add_stream_options, positive
from ..console import StatusLine, need, sayer, user_errors
from ..options import LslOptions
from ..runner import Run


def register(sub: Any) -> None:
    p = sub.add_parser(
        "lsl",
        help="republish the stream as a Lab Streaming Layer outlet",
        description="Connect to the capture server and republish every frame as one LSL "
        "outlet (type MoCap: root x y z, 24 quaternions x y z w, contact index). Discovery "
        "stays on this machine unless --lab-network is given, but the outlet's data port (TCP "
        "and UDP, from 16572 up) listens on all interfaces either way: liblsl has no setting "
        "that binds it to 127.0.0.1.",
    )
    add_capture_port(p)
    p.add_argument("--name", default="kavlith-lsl", help="name in the hello (default: %(default)s)")
    p.add_argument("--uid", type=int, default=0, help="uid in the hello (default 0)")
    p.add_argument(
        "--stream-name", default="kavlith body", help="LSL stream name (default 'kavlith body')"
    )
    p.add_argument(
        "--rate",
        type=positive("the rate", 100000),
        help="nominal rate in Hz (default: measured over the first second of frames)",
    )
    p.add_argument(
        "--lab-network",
        action="store_true",
        help="let LSL discover peers on the network (liblsl's defaults or your lsl_api.cfg)",
    )
    add_stream_options(p)
    p.set_defaults(main=main, options=LslOptions)


def main(opts: LslOptions) -> int:
    need("lsl", "pylsl")
    from ..lsl_outlet import publish

    with user_errors(), Run(opts.seconds) as run:
        publish(opts, run, sayer("lsl"), StatusLine())
    return 0


__all__ = ["main", "register"]
