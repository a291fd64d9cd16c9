"""``kavlith export``: a recording converted to BVH, or to the SMPL ecosystem's AMASS layout."""

from __future__ import annotations

import os
from typing import Any, Callable, Dict

import numpy as np

from ..amass import write_amass
from ..bvh import write_bvh
from ..console import UserError, say
from ..options import ExportOptions
from ..recording import check_writable, read_recording

#: Output formats of ``kavlith export`` and the file name suffix each writes.
EXPORT_FORMATS = {"bvh": ".bvh", "amass": ".npz"}

_WRITERS: Dict[str, Callable[[Dict[str, np.ndarray], str], None]] = {
    "bvh": write_bvh,
    "amass": write_amass,
}


def register(sub: Any) -> None:
    p = sub.add_parser(
        "export",
        help="convert a recording to BVH or to AMASS-layout SMPL poses",
        description="Convert a recording made by 'kavlith record' (.npz or .mcap, interrupted "
        "ones included) to a BVH file (SMPL tree, the package's rest skeleton, centimetres, "
        "y up) or to an .npz in the AMASS layout of the SMPL tools (poses N x 72 axis-angle, "
        "parent-relative, SMPL axes; trans; mocap_framerate), which 'kavlith sim --replay' "
        "serves.",
    )
    p.add_argument("recording", metavar="IN", help="recording to read (.npz or .mcap)")
    p.add_argument("out", metavar="OUT", help="file to write (.bvh, or .npz for amass)")
    p.add_argument(
        "--format",
        choices=tuple(EXPORT_FORMATS),
        help="bvh or amass; by default taken from OUT's suffix",
    )
    p.set_defaults(main=main, options=ExportOptions)


def main(opts: ExportOptions) -> int:
    suffix = os.path.splitext(opts.out)[1].lower()
    by_suffix = {s: f for f, s in EXPORT_FORMATS.items()}.get(suffix)
    fmt = opts.format or by_suffix
    if fmt is None:
        raise UserError(
            f"unknown format {suffix or '(no suffix)'} for {opts.out}; "
            f"supported: {', '.join(EXPORT_FORMATS.values())}"
        )
    if suffix != EXPORT_FORMATS[fmt]:
        raise UserError(f"{opts.out}: the {fmt} format writes {EXPORT_FORMATS[fmt]} files")
    rec = read_recording(opts.recording)
    try:
        check_writable(opts.out)
    except OSError as exc:
        raise UserError(f"cannot write {opts.out}: {exc}") from None
    try:
        _WRITERS[fmt](rec, opts.out)
    except OSError as exc:
        raise UserError(f"cannot write {opts.out}: {exc.strerror or exc}") from None
    say(f"kavlith export: wrote {len(rec['trans'])} frames of {opts.recording} to {opts.out}")
    return 0


__all__ = ["EXPORT_FORMATS", "main", "register"]
