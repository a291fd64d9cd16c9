"""The ``kavlith`` command: a capture simulator, a live watcher, a recorder and a demo.

Every failure the user can cause (a busy port, a bad file, a refused connection) ends with one
``kavlith <command>: error: ...`` line on standard error and a non-zero exit status, never a
traceback. Exit status: 0 success, 1 runtime failure, 2 bad command line.
"""

from __future__ import annotations

import argparse
import inspect
import math
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, List, Optional

from kavlith_ws_sdk import Client, ConnectError, Convention
from kavlith_ws_sdk.sim import DEFAULT_PORT
from kavlith_ws_sdk.sim.motion import MOTIONS, MotionFileError

from .bvh import write_bvh
from .console import StatusLine, UserError, need, say
from .recording import (
    RecordingError,
    check_writable,
    frames_to_arrays,
    read_recording,
    save_atomically,
)
from .session import Session

#: The library's default convention, which the commands share.
DEFAULT_CONVENTION = Convention(inspect.signature(Client).parameters["convention"].default)

#: The packages the simulator needs (the ``sim`` extra), checked before a command starts one.
SIMULATOR_PACKAGES = ("websockets", "google.protobuf")

# -- argument types ---------------------------------------------------------------------------


def _port(allow_zero: bool) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
        low = 0 if allow_zero else 1
        if not low <= value <= 65535:
            raise argparse.ArgumentTypeError(f"port {value} is outside {low}..65535")
        return value

    return parse


def _positive(what: str, maximum: float) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not (math.isfinite(value) and 0 < value <= maximum):
            raise argparse.ArgumentTypeError(
                f"{what} must be greater than 0 and at most {maximum:g}, not {text}"
            )
        return value

    return parse


def _add_stream_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--seconds",
        type=_positive("seconds", 1e9),
        help="stop after this many seconds (default: until Ctrl-C)",
    )
    p.add_argument(
        "--coordinate-type",
        type=int,
        choices=range(6),
        default=int(DEFAULT_CONVENTION),
        metavar="N",
        help=f"coordinate convention 0..5 (default {int(DEFAULT_CONVENTION)}: "
        f"{DEFAULT_CONVENTION.name}, as the library's)",
    )
    p.add_argument(
        "--global-rotation",
        action="store_true",
        help="rotations relative to the world instead of the parent joint",
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kavlith",
        description="Live SMPL motion-capture frames: simulate a capture server, watch or "
        "record its stream through the library, or run the demo.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser(
        "sim",
        help="run a capture simulator on the loopback host",
        description="Serve SMPL frames on ws://127.0.0.1:PORT to any number of clients.",
    )
    p.add_argument(
        "--port",
        type=_port(True),
        default=DEFAULT_PORT,
        help=f"port on 127.0.0.1 (default {DEFAULT_PORT}; 0 picks a free one)",
    )
    p.add_argument(
        "--rate",
        type=_positive("the rate", 10000),
        help="frames per second (default 60, or the replay file's mocap_framerate)",
    )
    group = p.add_mutually_exclusive_group()
    group.add_argument("--motion", choices=MOTIONS, default="walk", help="procedural motion")
    group.add_argument("--replay", metavar="FILE", help="stream an SMPL .npz sequence instead")
    p.add_argument("--loop", action="store_true", help="repeat the replay file forever")

    for name, help_text in (
        ("watch", "show a live status line of the stream"),
        ("record", "record the converted frames to an .npz file"),
    ):
        p = sub.add_parser(name, help=help_text, description=help_text[0].upper() + help_text[1:])
        if name == "record":
            p.add_argument("out", metavar="OUT", help="file to write (.npz, or .mcap)")
            p.add_argument(
                "--format",
                choices=RECORD_FORMATS,
                help="npz (default) or mcap; by default taken from OUT's suffix",
            )
        p.add_argument(
            "--port", type=_port(False), default=DEFAULT_PORT, help=f"default {DEFAULT_PORT}"
        )
        _add_stream_options(p)

    p = sub.add_parser(
        "lsl",
        help="republish the stream as a Lab Streaming Layer outlet",
        description="Connect to the capture server and republish every frame as one LSL "
        "outlet (type MoCap: root x y z, 24 quaternions x y z w, contact index). Discovery "
        "stays on this machine unless --lab-network is given.",
    )
    p.add_argument(
        "--port", type=_port(False), default=DEFAULT_PORT, help=f"default {DEFAULT_PORT}"
    )
    p.add_argument("--name", default="kavlith-lsl", help="name in the hello (default: %(default)s)")
    p.add_argument("--uid", type=int, default=0, help="uid in the hello (default 0)")
    p.add_argument(
        "--stream-name", default="kavlith body", help="LSL stream name (default 'kavlith body')"
    )
    p.add_argument(
        "--rate",
        type=_positive("the rate", 100000),
        help="nominal rate in Hz (default: measured over the first second of frames)",
    )
    p.add_argument(
        "--lab-network",
        action="store_true",
        help="let LSL discover peers on the network (liblsl's defaults or your lsl_api.cfg)",
    )
    _add_stream_options(p)

    p = sub.add_parser(
        "view",
        help="a live 3D skeleton in the browser, or a recording on a timeline",
        description="Serve a 3D view of the skeleton (viser) on http://127.0.0.1:HTTP_PORT/: "
        "live from the capture server, or a recording with play/pause and a timeline slider.",
    )
    p.add_argument("recording", nargs="?", metavar="IN.npz", help="play this recording instead")
    p.add_argument(
        "--port",
        type=_port(False),
        default=DEFAULT_PORT,
        help=f"capture server, default {DEFAULT_PORT}",
    )
    p.add_argument(
        "--http-port",
        type=_port(True),
        default=8080,
        help="port of the view (default 8080; 0 picks a free one)",
    )
    p.add_argument(
        "--host",
        default="127.0.0.1",
        help="address the view listens on (default 127.0.0.1; 0.0.0.0 shares it on the network)",
    )
    _add_stream_options(p)

    p = sub.add_parser(
        "foxglove",
        help="serve the skeleton live to Foxglove (WebSocket), or a recording",
        description="Serve the skeleton to Foxglove on ws://127.0.0.1:WS_PORT: per frame a "
        "foxglove.FrameTransforms (a frame per joint under 'world') and a foxglove.SceneUpdate "
        "(bones and joints), plus counters on /kavlith/stats; live from the capture server, or "
        "a recording in a loop with its own timing.",
    )
    p.add_argument("recording", nargs="?", metavar="IN.npz", help="play this recording instead")
    p.add_argument(
        "--port",
        type=_port(False),
        default=DEFAULT_PORT,
        help=f"capture server, default {DEFAULT_PORT}",
    )
    p.add_argument(
        "--ws-port",
        type=_port(True),
        default=8765,
        help="port of the Foxglove WebSocket server (default 8765; 0 picks a free one)",
    )
    p.add_argument(
        "--host",
        default="127.0.0.1",
        help="address it listens on (default 127.0.0.1; 0.0.0.0 shares it on the network)",
    )
    p.add_argument("--seconds", type=_positive("seconds", 1e9), help="stop after this many seconds")

    p = sub.add_parser(
        "vmc",
        help="send the stream to VMC protocol receivers (Unity, Unreal, Blender, VTuber apps)",
        description="Send every frame as one OSC bundle of the VMC protocol (Unity humanoid "
        "bones, Unity axes) over UDP to OSC_HOST:OSC_PORT.",
    )
    p.add_argument(
        "--port",
        type=_port(False),
        default=DEFAULT_PORT,
        help=f"capture server, default {DEFAULT_PORT}",
    )
    p.add_argument("--osc-host", default="127.0.0.1", help="receiver's address (default 127.0.0.1)")
    p.add_argument(
        "--osc-port", type=_port(False), default=39539, help="receiver's UDP port (default 39539)"
    )
    p.add_argument(
        "--rate",
        type=_positive("the rate", 10000),
        help="send at most this many bundles per second, the latest frame each time "
        "(default: every frame)",
    )
    p.add_argument("--seconds", type=_positive("seconds", 1e9), help="stop after this many seconds")

    p = sub.add_parser(
        "export",
        help="convert a recording to BVH",
        description="Convert an .npz recording made by 'kavlith record' to a BVH file (SMPL "
        "tree, the package's rest skeleton, centimetres, y up).",
    )
    p.add_argument("recording", metavar="IN.npz", help="recording to read")
    p.add_argument("out", metavar="OUT.bvh", help="file to write")

    p = sub.add_parser(
        "demo",
        help="simulator + watcher + recorder, then a picture",
        description="Start a simulator on a free port, watch and record its stream, stop it, "
        "print a summary and draw demo.png.",
    )
    p.add_argument("--seconds", type=_positive("seconds", 3600), default=4.0, help="default 4")
    p.add_argument("--out", default=".", metavar="DIR", help="folder for demo.png and demo.npz")
    return parser


# -- helpers ----------------------------------------------------------------------------------


def _terminate_as_interrupt() -> None:
    """SIGTERM ends the command the way Ctrl-C does, so recordings are saved either way."""

    def handler(signum: int, frame: Any) -> None:
        raise KeyboardInterrupt

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, handler)
        # A shell starts background commands with SIGINT ignored; this command stops on it.
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _follow(client: Any, seconds: Optional[float], tick: Callable[[], None]) -> str:
    """Calls ``tick`` every few hundredths of a second until the time is up ('time'), the peer
    closed the connection ('closed') or Ctrl-C ('interrupt')."""
    end = None if seconds is None else time.monotonic() + seconds
    try:
        while True:
            if client.closed_by_peer.wait(0.05):
                return "closed"
            tick()
            if end is not None and time.monotonic() >= end:
                return "time"
    except KeyboardInterrupt:
        return "interrupt"


# -- commands ---------------------------------------------------------------------------------


def cmd_sim(args: argparse.Namespace) -> int:
    need("sim", *SIMULATOR_PACKAGES)
    from kavlith_ws_sdk.sim.simulator import Simulator, describe, make_motion

    if args.loop and args.replay is None:
        raise UserError("--loop needs --replay FILE")
    try:
        motion = make_motion(args.motion, args.rate, args.replay, args.loop)
    except MotionFileError as exc:
        raise UserError(str(exc)) from None
    sim = Simulator(motion, args.port, log=lambda line: say(f"kavlith sim: {line}"))
    _terminate_as_interrupt()
    try:
        sim.start()
    except OSError as exc:
        raise UserError(_bind_message(args.port, exc)) from None
    say(
        f"kavlith sim: listening on ws://127.0.0.1:{sim.port}, {describe(motion)} at "
        f"{motion.rate:g} Hz (Ctrl-C stops)"
    )
    next_report = time.monotonic() + 10.0
    try:
        while not sim.finished.wait(0.2):
            if time.monotonic() >= next_report:
                next_report += 10.0
                live = [c for c in sim.clients() if c.close_code is None]
                say(f"kavlith sim: {sim.frames_sent} frames sent, {len(live)} client(s) connected")
    except KeyboardInterrupt:
        say("kavlith sim: interrupted, stopping")
    finally:
        sim.stop()
    say(f"kavlith sim: stopped after {sim.frames_sent} frames")
    return 0


def _bind_message(port: int, exc: OSError, host: str = "127.0.0.1") -> str:
    import errno

    if exc.errno == errno.EADDRINUSE:
        return f"port {port} on {host} is already in use (try another port, or 0)"
    if exc.errno == errno.EACCES:
        return f"no permission to listen on port {port} (try a port above 1023)"
    return f"cannot listen on {host}:{port}: {exc.strerror or exc}"


def cmd_watch(args: argparse.Namespace) -> int:
    status = StatusLine()
    with Session(
        "kavlith-watch", args.coordinate_type, args.global_rotation, args.port, keep=False
    ) as client:
        _terminate_as_interrupt()
        try:
            client.open()
        except ConnectError as exc:
            raise UserError(str(exc)) from None
        say(f"kavlith watch: connected to {client.client.url} (Ctrl-C stops)")
        started = time.monotonic()
        reason = _follow(client, args.seconds, lambda: status.update(client.status()))
        status.update(client.status(), force=True)
        status.finish()
        if reason != "closed":
            client.close()
        client.drain()
        say(f"kavlith watch: {client.count} frames in {time.monotonic() - started:.1f} s")
        span = client.span_s()
        if span is not None and span > 0:
            say(f"kavlith watch: mean rate {(client.count - 1) / span:.1f} Hz")
        if reason == "closed":
            raise UserError(
                f"the capture server on port {args.port} closed the connection "
                f"after {client.count} frames"
            )
    return 0


#: File formats of ``kavlith record``.
RECORD_FORMATS = ("npz", "mcap")


def cmd_record(args: argparse.Namespace) -> int:
    fmt = args.format or ("mcap" if args.out.lower().endswith(".mcap") else "npz")
    if fmt == "mcap":
        need("mcap", "mcap")
    try:
        check_writable(args.out)
    except OSError as exc:
        raise UserError(f"cannot write {args.out}: {exc}") from None
    status = StatusLine()
    client = Session(
        "kavlith-record", args.coordinate_type, args.global_rotation, args.port, keep=True
    )
    try:
        _terminate_as_interrupt()
        try:
            client.open()
        except ConnectError as exc:
            raise UserError(str(exc)) from None
        say(f"kavlith record: recording {client.client.url} to {args.out} (Ctrl-C stops)")
        started = time.monotonic()

        def progress() -> None:
            client.drain()
            status.update(
                f"recording: {client.count:7d} frames  {client.rate():6.1f} Hz  "
                f"{time.monotonic() - started:6.1f} s"
            )

        reason = _follow(client, args.seconds, progress)
        # Close before saving so no frame arrives while the list is copied; an interrupt from
        # here on must not cost the recording, so it is held back until the file is written.
        with _interrupts_deferred():
            if reason != "closed":
                client.close()
            client.drain()
            progress_final = (
                f"recording: {client.count:7d} frames  {time.monotonic() - started:6.1f} s"
            )
            status.update(progress_final, force=True)
            status.finish()
            arrays = frames_to_arrays(client.batches, args.coordinate_type, args.global_rotation)
            frames = arrays["timestamp"]
            try:
                if fmt == "mcap":
                    from .mcap_format import write_mcap

                    write_mcap(args.out, arrays, _wall_ns_of_monotonic(client.first_ns))
                else:
                    save_atomically(args.out, arrays)
            except OSError as exc:
                raise UserError(f"cannot write {args.out}: {exc}") from None
        say(f"kavlith record: saved {len(frames)} frames to {args.out}")
        if reason == "closed":
            say(f"kavlith record: the capture server on port {args.port} closed the connection")
            if len(frames) == 0:
                raise UserError("the connection closed before any frame arrived")
    finally:
        client.release()
    return 0


def _wall_ns_of_monotonic(monotonic_ns: Optional[int]) -> int:
    """The wall-clock time (ns since the epoch) of a ``time.monotonic_ns()`` stamp, or now."""
    now_wall, now_mono = time.time_ns(), time.monotonic_ns()
    if monotonic_ns is None:
        return now_wall
    return now_wall - (now_mono - monotonic_ns)


class _interrupts_deferred:
    """Ignores SIGINT and SIGTERM during the block (main thread only): a second Ctrl-C while
    the recording is written must not cut the file short; the command ends right after."""

    def __enter__(self) -> "_interrupts_deferred":
        self.pending = False
        self.saved: List[Any] = []
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                self.saved.append((sig, signal.signal(sig, self._hold)))
        return self

    def _hold(self, signum: int, frame: Any) -> None:
        self.pending = True

    def __exit__(self, *exc: object) -> None:
        for sig, handler in self.saved:
            signal.signal(sig, handler)


def cmd_lsl(args: argparse.Namespace) -> int:
    need("lsl", "pylsl")
    from .lsl_outlet import NoFrames, publish

    _terminate_as_interrupt()
    try:
        publish(
            args.port,
            args.name,
            args.uid,
            args.stream_name,
            args.rate,
            args.coordinate_type,
            args.global_rotation,
            args.seconds,
            args.lab_network,
            lambda line: say(f"kavlith lsl: {line}"),
            StatusLine(),
        )
    except (ConnectError, NoFrames) as exc:
        raise UserError(str(exc)) from None
    return 0


def _read_recording(path: str) -> "dict[str, Any]":
    try:
        return read_recording(path)
    except RecordingError as exc:
        raise UserError(str(exc)) from None


#: Output formats of ``kavlith export`` by file name suffix.
EXPORT_FORMATS = (".bvh",)


def cmd_view(args: argparse.Namespace) -> int:
    need("view", "viser")
    from .view import serve

    rec = _read_recording(args.recording) if args.recording else None
    _terminate_as_interrupt()
    try:
        serve(
            args.port,
            args.host,
            args.http_port,
            rec,
            args.recording,
            args.coordinate_type,
            args.global_rotation,
            args.seconds,
            lambda line: say(f"kavlith view: {line}"),
        )
    except ConnectError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        raise UserError(_bind_message(args.http_port, exc, args.host)) from None
    return 0


def cmd_foxglove(args: argparse.Namespace) -> int:
    if sys.version_info < (3, 10):
        raise UserError("this command needs Python 3.10 or newer (foxglove-sdk)")
    need("foxglove", "foxglove")
    from .foxglove_live import serve as serve_foxglove

    rec = _read_recording(args.recording) if args.recording else None
    _terminate_as_interrupt()
    try:
        serve_foxglove(
            args.port,
            args.host,
            args.ws_port,
            rec,
            args.recording,
            args.seconds,
            lambda line: say(f"kavlith foxglove: {line}"),
            StatusLine(),
        )
    except ConnectError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        raise UserError(_bind_message(args.ws_port, exc, args.host)) from None
    return 0


def cmd_vmc(args: argparse.Namespace) -> int:
    need("vmc", "pythonosc")
    from .vmc import send_live

    _terminate_as_interrupt()
    try:
        send_live(
            args.port,
            args.osc_host,
            args.osc_port,
            args.rate,
            args.seconds,
            lambda line: say(f"kavlith vmc: {line}"),
            StatusLine(),
        )
    except ConnectError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        raise UserError(
            f"cannot send to {args.osc_host}:{args.osc_port}: {exc.strerror or exc}"
        ) from None
    return 0


def cmd_export(args: argparse.Namespace) -> int:
    suffix = os.path.splitext(args.out)[1].lower()
    if suffix not in EXPORT_FORMATS:
        raise UserError(
            f"unknown format {suffix or '(no suffix)'} for {args.out}; "
            f"supported: {', '.join(EXPORT_FORMATS)}"
        )
    rec = _read_recording(args.recording)
    try:
        check_writable(args.out)
    except OSError as exc:
        raise UserError(f"cannot write {args.out}: {exc}") from None
    try:
        write_bvh(rec, args.out)
    except OSError as exc:
        raise UserError(f"cannot write {args.out}: {exc.strerror or exc}") from None
    say(f"kavlith export: wrote {len(rec['trans'])} frames of {args.recording} to {args.out}")
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    need("sim", *SIMULATOR_PACKAGES)
    from .demo import DemoError, run_demo

    try:
        return run_demo(args.seconds, args.out, say)
    except DemoError as exc:
        raise UserError(str(exc)) from None


COMMANDS = {
    "sim": cmd_sim,
    "watch": cmd_watch,
    "record": cmd_record,
    "lsl": cmd_lsl,
    "view": cmd_view,
    "foxglove": cmd_foxglove,
    "vmc": cmd_vmc,
    "export": cmd_export,
    "demo": cmd_demo,
}


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return COMMANDS[args.command](args)
    except UserError as exc:
        print(f"kavlith {args.command}: error: {exc}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        # Ctrl-C before a command had set up its own handling: nothing to save.
        print(f"kavlith {args.command}: interrupted", file=sys.stderr, flush=True)
        return 130


if __name__ == "__main__":
    sys.exit(main())
