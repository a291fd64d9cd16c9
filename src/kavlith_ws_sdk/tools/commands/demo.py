"""``kavlith demo``: a simulator, a watcher and a recorder, then a picture."""

from __future__ import annotations

from typing import Any

from ..arguments import positive
from ..console import SIMULATOR_PACKAGES, need, say
from ..options import DemoOptions


def register(sub: Any) -> None:
    p = sub.add_parser(
        "demo",
        help="simulator + watcher + recorder, then a picture",
        description="Start a simulator on a free port, watch and record its stream, stop it, "
        "print a summary and draw demo.png.",
    )
    p.add_argument("--seconds", type=positive("seconds", 3600), default=4.0, help="default 4")
    p.add_argument("--out", default=".", metavar="DIR", help="folder for demo.png and demo.npz")
    p.set_defaults(main=main, options=DemoOptions)


def main(opts: DemoOptions) -> int:
    need("sim", *SIMULATOR_PACKAGES)
    from ..demo import run_demo

    return run_demo(opts, say)


__all__ = ["main", "register"]
