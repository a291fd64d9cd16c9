"""``kavlith sim``: a capture simulator on the loopback host."""

from __future__ import annotations

import time
from typing import Any

from kavlith_ws_sdk.sim import DEFAULT_PORT
from kavlith_ws_sdk.sim.motion import MOTIONS, MotionFileError

from ..arguments import port_number, positive
from ..console import SIMULATOR_PACKAGES, UserError, bind_message, need, say
from ..options import SimOptions
from ..runner import End, Run

#: Seconds between two progress lines.
REPORT_INTERVAL = 10.0


def register(sub: Any) -> None:
    p = sub.add_parser(
        "sim",
        help="run a capture simulator on the loopback host",
        description="Serve SMPL frames on ws://127.0.0.1:PORT to any number of clients.",
    )
    p.add_argument(
        "--port",
        type=port_number(True),
        default=DEFAULT_PORT,
        help=f"port on 127.0.0.1 (default {DEFAULT_PORT}; 0 picks a free one)",
    )
    p.add_argument(
        "--rate",
        type=positive("the rate", 10000),
        help="frames per second (default 60, or the replay file's mocap_framerate)",
    )
    group = p.add_mutually_exclusive_group()
    group.add_argument("--motion", choices=MOTIONS, default="walk", help="procedural motion")
    group.add_argument("--replay", metavar="FILE", help="stream an SMPL .npz sequence instead")
    p.add_argument("--loop", action="store_true", help="repeat the replay file forever")
    p.set_defaults(main=main, options=SimOptions)


def main(opts: SimOptions) -> int:
    need("sim", *SIMULATOR_PACKAGES)
    from kavlith_ws_sdk.sim.simulator import Simulator, describe, make_motion

    if opts.loop and opts.replay is None:
        raise UserError("--loop needs --replay FILE")
    try:
        motion = make_motion(opts.motion, opts.rate, opts.replay, opts.loop)
    except MotionFileError as exc:
        raise UserError(str(exc)) from None
    sim = Simulator(motion, opts.port, log=lambda line: say(f"kavlith sim: {line}"))
    with Run() as run:
        try:
            sim.start()
        except OSError as exc:
            raise UserError(bind_message(opts.port, exc)) from None
        run.release(sim.stop)
        say(
            f"kavlith sim: listening on ws://127.0.0.1:{sim.port}, {describe(motion)} at "
            f"{motion.rate:g} Hz (Ctrl-C stops)"
        )
        next_report = time.monotonic() + REPORT_INTERVAL

        def tick() -> None:
            nonlocal next_report
            if sim.finished.is_set():  # a replay without --loop ran out
                run.stop(End.FINISHED)
            elif time.monotonic() >= next_report:
                next_report += REPORT_INTERVAL
                live = [c for c in sim.clients() if c.close_code is None]
                say(f"kavlith sim: {sim.frames_sent} frames sent, {len(live)} client(s) connected")

        if run.every(0.2, tick) is End.INTERRUPT:
            say("kavlith sim: interrupted, stopping")
    say(f"kavlith sim: stopped after {sim.frames_sent} frames")
    return 0


__all__ = ["main", "register"]
