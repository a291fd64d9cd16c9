"""``kavlith vmc``: the stream sent to VMC protocol receivers as OSC over UDP."""

from __future__ import annotations

from typing import Any

from ..arguments import CAPTURE_SERVER_PORT, add_capture_port, add_seconds, port_number, positive
from ..console import StatusLine, need, sayer, user_errors
from ..options import VmcOptions
from ..runner import Run


def register(sub: Any) -> None:
    p = sub.add_parser(
        "vmc",
        help="send the stream to VMC protocol receivers (Unity, Unreal, Blender, VTuber apps)",
        description="Send every frame as one OSC bundle of the VMC protocol (Unity humanoid "
        "bones, Unity axes) over UDP to OSC_HOST:OSC_PORT.",
    )
    add_capture_port(p, CAPTURE_SERVER_PORT)
    p.add_argument("--osc-host", default="127.0.0.1", help="receiver's address (default 127.0.0.1)")
    p.add_argument(
        "--osc-port",
        type=port_number(False),
        default=39539,
        help="receiver's UDP port (default 39539)",
    )
    p.add_argument(
        "--rate",
        type=positive("the rate", 10000),
        help="send at most this many bundles per second, the latest frame each time "
        "(default: every frame)",
    )
    add_seconds(p)
    p.set_defaults(main=main, options=VmcOptions)


def main(opts: VmcOptions) -> int:
    need("vmc", "pythonosc")
    from ..vmc import send_live

    def unreachable(exc: OSError) -> str:
        return f"cannot send to {opts.osc_host}:{opts.osc_port}: {exc.strerror or exc}"

    with user_errors(unreachable), Run(opts.seconds) as run:
        send_live(opts, run, sayer("vmc"), StatusLine())
    return 0


__all__ = ["main", "register"]
