"""``kavlith recover``: the .npz of an interrupted take, written from its journal."""

from __future__ import annotations

import os
from typing import Any

from kavlith_ws_sdk.recording import RecordingError, recover
from kavlith_ws_sdk.recording.layout import journal_path

from ..console import UserError, say
from ..options import RecoverOptions


def register(sub: Any) -> None:
    p = sub.add_parser(
        "recover",
        help="write the .npz of a take interrupted by a kill or a crash",
        description="Write OUT.npz from OUT.npz.journal, which 'kavlith record' leaves beside "
        "a take it could not finish (killed, crashed, out of power), and remove the journal. "
        "The file is marked incomplete. An MCAP take needs no recovery: every tool reads it as "
        "it is.",
    )
    p.add_argument("out", metavar="OUT", help="the take's file name (take.npz)")
    p.set_defaults(main=main, options=RecoverOptions)


def main(opts: RecoverOptions) -> int:
    if opts.out.lower().endswith(".mcap"):
        raise UserError(f"{opts.out}: an MCAP take needs no recovery; every tool reads it")
    try:
        frames = recover(opts.out)
    except RecordingError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        raise UserError(f"cannot write {opts.out}: {exc.strerror or exc}") from None
    if frames is None:
        state = "is complete" if os.path.exists(opts.out) else "does not exist"
        raise UserError(f"no {journal_path(opts.out)}: nothing to recover ({opts.out} {state})")
    say(f"kavlith recover: wrote {frames} frames of an interrupted take to {opts.out}")
    return 0


__all__ = ["main", "register"]
