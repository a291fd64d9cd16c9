"""``kavlith export``: a recording converted to BVH."""

from __future__ import annotations

import os
from typing import Any

from ..bvh import write_bvh
from ..console import UserError, say
from ..options import ExportOptions
from ..recording import check_writable, read_recording

#: Output formats of ``kavlith export`` by file name suffix.
EXPORT_FORMATS = (".bvh",)


def register(sub: Any) -> None:
    p = sub.add_parser(
        "export",
        help="convert a recording to BVH",
        description="Convert an .npz recording made by 'kavlith record' to a BVH file (SMPL "
        "tree, the package's rest skeleton, centimetres, y up).",
    )
    p.add_argument("recording", metavar="IN.npz", help="recording to read")
    p.add_argument("out", metavar="OUT.bvh", help="file to write")
    p.set_defaults(main=main, options=ExportOptions)


def main(opts: ExportOptions) -> int:
    suffix = os.path.splitext(opts.out)[1].lower()
    if suffix not in EXPORT_FORMATS:
        raise UserError(
            f"unknown format {suffix or '(no suffix)'} for {opts.out}; "
            f"supported: {', '.join(EXPORT_FORMATS)}"
        )
    rec = read_recording(opts.recording)
    try:
        check_writable(opts.out)
    except OSError as exc:
        raise UserError(f"cannot write {opts.out}: {exc}") from None
    try:
        write_bvh(rec, opts.out)
    except OSError as exc:
        raise UserError(f"cannot write {opts.out}: {exc.strerror or exc}") from None
    say(f"kavlith export: wrote {len(rec['trans'])} frames of {opts.recording} to {opts.out}")
    return 0


__all__ = ["EXPORT_FORMATS", "main", "register"]
