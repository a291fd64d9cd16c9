"""``kavlith record``: the converted frames into an .npz or MCAP file, written as they arrive."""

from __future__ import annotations

import os
import time
from typing import Any

from kavlith_ws_sdk import Recorder
from kavlith_ws_sdk.recording.layout import format_of_suffix, journal_path

from ..arguments import add_capture_port, add_stream_options
from ..console import StatusLine, UserError, need, say, user_errors
from ..options import RecordOptions
from ..recording import check_writable
from ..runner import End, Run
from ..session import Session

#: File formats of ``kavlith record``.
RECORD_FORMATS = ("npz", "mcap")


def register(sub: Any) -> None:
    p = sub.add_parser(
        "record",
        help="record the converted frames to an .npz or MCAP file",
        description="Record the converted frames to an .npz or MCAP file, written as they "
        "arrive: a kill loses at most the last second (load() reads an interrupted take; "
        "'kavlith recover' writes its .npz).",
    )
    p.add_argument("out", metavar="OUT", help="file to write (.npz, or .mcap)")
    p.add_argument(
        "--format",
        choices=RECORD_FORMATS,
        help="npz (default) or mcap; by default taken from OUT's suffix",
    )
    p.add_argument(
        "--body-only",
        action="store_true",
        help="MCAP: only the /kavlith/body channel, without the skeleton in Foxglove's schemas "
        "(about a fifth of the size; Foxglove then draws no skeleton)",
    )
    add_capture_port(p)
    add_stream_options(p)
    p.set_defaults(main=main, options=RecordOptions)


def format_of(opts: RecordOptions) -> str:
    """The take's format: ``--format``, else OUT's suffix, else npz. A suffix that names
    another format than ``--format``, or none of ours, is refused: the file would not be
    what its name says."""
    by_suffix = format_of_suffix(opts.out)
    fmt = opts.format or by_suffix or "npz"
    suffix = os.path.splitext(opts.out)[1]
    if suffix and by_suffix != fmt:
        raise UserError(
            f"{opts.out}: the suffix {suffix} does not match the format {fmt} "
            f"(name it .{fmt}, or give --format {by_suffix or 'npz|mcap'})"
        )
    return fmt


def main(opts: RecordOptions) -> int:
    fmt = format_of(opts)
    if opts.body_only and fmt != "mcap":
        raise UserError(f"{opts.out}: --body-only is for MCAP takes (an .npz holds the body only)")
    if fmt == "mcap":
        need("mcap", "mcap")
    try:
        check_writable(opts.out)
    except OSError as exc:
        raise UserError(f"cannot write {opts.out}: {exc}") from None
    if fmt == "npz" and os.path.exists(journal_path(opts.out)):
        raise UserError(
            f"{journal_path(opts.out)} holds an interrupted take: recover it with "
            f"'kavlith recover {opts.out}' (or remove it) before recording to {opts.out}"
        )
    extras = None
    if fmt == "mcap" and not opts.body_only:
        from ..mcap_format import foxglove_extras

        extras = foxglove_extras(opts.coordinate_type, opts.global_rotation)
    status = StatusLine()
    with user_errors(), Run(opts.seconds) as run:
        session = Session.for_options("kavlith-record", opts, keep=False)
        run.release(session.release)
        recorder = Recorder(
            session.client,
            opts.out,
            fmt,
            mcap_extras=extras,
            on_error=lambda exc: run.stop(End.FINISHED),
            # The frames that came after --seconds, before the loop saw the run end, are not
            # the take's.
            admit=run.admitted,
        )
        try:
            recorder.start()
        except OSError as exc:
            raise UserError(f"cannot write {opts.out}: {exc.strerror or exc}") from None
        try:
            session.open_in(run)
        except BaseException:
            recorder.discard()  # nothing was recorded: no file
            raise
        say(f"kavlith record: recording {session.client.url} to {opts.out} (Ctrl-C stops)")
        started = time.monotonic()

        def line() -> str:
            return f"recording: {recorder.frames:7d} frames  {time.monotonic() - started:6.1f} s"

        def progress() -> None:
            status.update(f"{line()}  {session.rate():6.1f} Hz")

        end = run.every(0.05, progress)
        # An interrupt from here on must not cut the file short: held back until it is done.
        with run.interrupts_held():
            if end is not End.CLOSED:
                session.client.close()  # the last frame; the recorder writes what is queued
            try:
                frames = recorder.close()
            except OSError as exc:
                status.finish()
                raise UserError(_write_error(opts.out, exc, recorder.kept)) from None
            status.update(line(), force=True)
            status.finish()
        say(f"kavlith record: saved {frames} frames to {opts.out}")
        if end is End.CLOSED:
            say(f"kavlith record: the capture server on port {opts.port} closed the connection")
            if frames == 0:
                raise UserError("the connection closed before any frame arrived")
    return 0


def _write_error(out: str, exc: OSError, kept: int) -> str:
    if not kept:
        return f"cannot write {out}: {exc.strerror or exc}; nothing had been recorded yet"
    recover = f"; 'kavlith recover {out}' writes the .npz" if out.lower().endswith(".npz") else ""
    return (
        f"cannot write {out}: {exc.strerror or exc}; recording stopped, the {kept} frames "
        f"written before are kept{recover}"
    )


__all__ = ["RECORD_FORMATS", "format_of", "main", "register"]
