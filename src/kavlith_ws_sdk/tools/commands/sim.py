"""``kavlith sim``: a capture simulator on the loopback host."""

from __future__ import annotations

import time
from typing import Any, Optional

import numpy as np

from kavlith_ws_sdk.sim import DEFAULT_PORT, LOOPBACK, Misbehaviour
from kavlith_ws_sdk.sim.misbehaviour import DEFAULT_AFTER_S, FAULTS, MAX_DRIFT_PPM, MAX_SHIFT_MS
from kavlith_ws_sdk.sim.motion import MOTIONS, MotionFileError, ReplayMotion

from ..amass import amass_arrays
from ..arguments import every_nth, number, port_number, positive
from ..console import SIMULATOR_PACKAGES, UserError, bind_message, need, say
from ..options import SimOptions
from ..recording import RecordingError, read_recording
from ..runner import End, Run

#: Seconds between two progress lines.
REPORT_INTERVAL = 10.0


def register(sub: Any) -> None:
    p = sub.add_parser(
        "sim",
        help="run a capture simulator (on the loopback host by default)",
        description="Serve SMPL frames on ws://HOST:PORT (127.0.0.1 by default) to any number "
        "of clients. The stream is neither encrypted nor authenticated: serve it beyond this "
        "machine on a trusted network only.",
    )
    p.add_argument(
        "--host",
        default=LOOPBACK,
        help=f"address to listen on (default {LOOPBACK}; another loopback address such as "
        "127.0.0.2 or ::1, or 0.0.0.0 for every interface)",
    )
    p.add_argument(
        "--port",
        type=port_number(True),
        default=DEFAULT_PORT,
        help=f"port (default {DEFAULT_PORT}; 0 picks a free one)",
    )
    p.add_argument(
        "--rate",
        type=positive("the rate", 10000),
        help="frames per second (default 60, or the replay file's mocap_framerate)",
    )
    group = p.add_mutually_exclusive_group()
    group.add_argument("--motion", choices=MOTIONS, default="walk", help="procedural motion")
    group.add_argument(
        "--replay",
        metavar="FILE",
        help="stream an SMPL .npz sequence (AMASS layout) or a kavlith take instead",
    )
    p.add_argument("--loop", action="store_true", help="repeat the replay file forever")
    add_misbehaviours(p)
    p.set_defaults(main=main, options=SimOptions)


def add_misbehaviours(p: Any) -> None:
    """The faults a client's timing estimates are tested against; each is off by default."""
    g = p.add_argument_group(
        "misbehaviour",
        "Deliberate, reproducible faults of the capture clock and of the sends, to test a "
        f"client's timing. The step and the pause happen {DEFAULT_AFTER_S:g} s into the stream.",
    )
    shift = number("a clock shift in ms", -MAX_SHIFT_MS, MAX_SHIFT_MS)
    g.add_argument(
        "--clock-offset-ms",
        type=shift,
        default=0.0,
        metavar="MS",
        help="the capture clock reads MS ahead of the wall clock (negative: behind)",
    )
    g.add_argument(
        "--drift-ppm",
        type=number("the drift in ppm", -MAX_DRIFT_PPM, MAX_DRIFT_PPM),
        default=0.0,
        metavar="PPM",
        help="the capture clock runs fast by PPM parts per million (negative: slow)",
    )
    g.add_argument(
        "--step-ms",
        type=shift,
        default=0.0,
        metavar="MS",
        help="the capture clock steps once by MS (negative: back)",
    )
    g.add_argument(
        "--jitter-ms",
        type=number("the jitter in ms", 0.0, 10_000.0),
        default=0.0,
        metavar="MS",
        help="send each frame a random 0..MS ms after its capture, in order (stamps unchanged)",
    )
    g.add_argument(
        "--drop-every",
        type=every_nth("N", 1),
        default=0,
        metavar="N",
        help="never send every Nth frame",
    )
    g.add_argument(
        "--duplicate-every",
        type=every_nth("N", 1),
        default=0,
        metavar="N",
        help="send every Nth frame twice",
    )
    g.add_argument(
        "--reorder-every",
        type=every_nth("N", 2),
        default=0,
        metavar="N",
        help="send every Nth frame after the next one (N at least 2)",
    )
    g.add_argument(
        "--pause-s",
        type=number("the pause in seconds", 0.0, 86_400.0),
        default=0.0,
        metavar="S",
        help="stop capturing once for S seconds",
    )


def misbehaviour_of(opts: SimOptions) -> Misbehaviour:
    """The faults the command line switched on (each flag is the field of its name)."""
    return Misbehaviour(**{name: getattr(opts, name) for name in FAULTS})


def take_motion(opts: SimOptions) -> Optional[ReplayMotion]:
    """A take of ``kavlith record`` (.npz or MCAP) as the replay, its poses as ``kavlith
    export --format amass`` writes them; ``None`` when the replay file is no take (an SMPL
    sequence, read by the simulator itself)."""
    if opts.replay is None:
        return None
    try:
        rec = read_recording(opts.replay)
    except RecordingError:
        return None
    arrays = amass_arrays(rec)
    rate = opts.rate or float(arrays["mocap_framerate"])
    poses = np.ascontiguousarray(arrays["poses"], dtype=np.float32)
    trans = np.ascontiguousarray(arrays["trans"], dtype=np.float32)
    return ReplayMotion(poses, trans, rate, opts.loop)


def main(opts: SimOptions) -> int:
    need("sim", *SIMULATOR_PACKAGES)
    from kavlith_ws_sdk.sim.simulator import Simulator, describe, make_motion

    if opts.loop and opts.replay is None:
        raise UserError("--loop needs --replay FILE")
    try:
        motion = take_motion(opts) or make_motion(opts.motion, opts.rate, opts.replay, opts.loop)
    except MotionFileError as exc:
        raise UserError(str(exc)) from None
    misbehaviour = misbehaviour_of(opts)
    # history=0: nothing in this process reads the per-frame records.
    sim = Simulator(
        motion,
        opts.port,
        log=lambda line: say(f"kavlith sim: {line}"),
        misbehaviour=misbehaviour,
        history=0,
        host=opts.host,
    )
    with Run() as run:
        try:
            sim.start()
        except OSError as exc:
            raise UserError(bind_message(opts.port, exc, opts.host)) from None
        run.release(sim.stop)
        faults = f", misbehaving: {misbehaviour.describe()}" if misbehaviour.active else ""
        say(
            f"kavlith sim: listening on {sim.url}, {describe(motion)} at "
            f"{motion.rate:g} Hz{faults} (Ctrl-C stops)"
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
