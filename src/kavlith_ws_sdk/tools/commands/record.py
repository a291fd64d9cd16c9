"""``kavlith record``: the converted frames into an .npz or MCAP file."""

from __future__ import annotations

import time
from typing import Any, Optional

from ..arguments import add_capture_port, add_stream_options
from ..console import StatusLine, UserError, need, say, user_errors
from ..options import RecordOptions
from ..recording import check_writable, frames_to_arrays, save_atomically
from ..runner import End, Run
from ..session import Session

#: File formats of ``kavlith record``.
RECORD_FORMATS = ("npz", "mcap")


def register(sub: Any) -> None:
    p = sub.add_parser(
        "record",
        help="record the converted frames to an .npz file",
        description="Record the converted frames to an .npz file",
    )
    p.add_argument("out", metavar="OUT", help="file to write (.npz, or .mcap)")
    p.add_argument(
        "--format",
        choices=RECORD_FORMATS,
        help="npz (default) or mcap; by default taken from OUT's suffix",
    )
    add_capture_port(p)
    add_stream_options(p)
    p.set_defaults(main=main, options=RecordOptions)


def main(opts: RecordOptions) -> int:
    fmt = opts.format or ("mcap" if opts.out.lower().endswith(".mcap") else "npz")
    if fmt == "mcap":
        need("mcap", "mcap")
    try:
        check_writable(opts.out)
    except OSError as exc:
        raise UserError(f"cannot write {opts.out}: {exc}") from None
    status = StatusLine()
    with user_errors(), Run(opts.seconds) as run:
        client = Session.for_options("kavlith-record", opts, keep=True).open_in(run)
        say(f"kavlith record: recording {client.client.url} to {opts.out} (Ctrl-C stops)")
        started = time.monotonic()

        def progress() -> None:
            client.drain()
            status.update(
                f"recording: {client.count:7d} frames  {client.rate():6.1f} Hz  "
                f"{time.monotonic() - started:6.1f} s"
            )

        end = run.every(0.05, progress)
        # Close before saving so no frame arrives while the list is copied; an interrupt from
        # here on must not cost the recording, so it is held back until the file is written.
        with run.interrupts_held():
            if end is not End.CLOSED:
                client.close()
            client.drain()
            progress_final = (
                f"recording: {client.count:7d} frames  {time.monotonic() - started:6.1f} s"
            )
            status.update(progress_final, force=True)
            status.finish()
            arrays = frames_to_arrays(client.batches, opts.coordinate_type, opts.global_rotation)
            frames = arrays["timestamp"]
            try:
                if fmt == "mcap":
                    from ..mcap_format import write_mcap

                    write_mcap(opts.out, arrays, _wall_ns_of_monotonic(client.first_ns))
                else:
                    save_atomically(opts.out, arrays)
            except OSError as exc:
                raise UserError(f"cannot write {opts.out}: {exc}") from None
        say(f"kavlith record: saved {len(frames)} frames to {opts.out}")
        if end is End.CLOSED:
            say(f"kavlith record: the capture server on port {opts.port} closed the connection")
            if len(frames) == 0:
                raise UserError("the connection closed before any frame arrived")
    return 0


def _wall_ns_of_monotonic(monotonic_ns: Optional[int]) -> int:
    """The wall-clock time (ns since the epoch) of a ``time.monotonic_ns()`` stamp, or now."""
    now_wall, now_mono = time.time_ns(), time.monotonic_ns()
    if monotonic_ns is None:
        return now_wall
    return now_wall - (now_mono - monotonic_ns)


__all__ = ["RECORD_FORMATS", "main", "register"]
