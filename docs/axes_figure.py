"""Draws the six coordinate conventions against the body, for the conventions page.

Each panel shows the SMPL frame the capture application uses (y up, the body facing +z) with a
stick figure, and where the converted axes point in it: solid arrows for the translation's
x', y', z', dashed for the axes the quaternions' vector parts are expressed in. A convention
maps a translation t to T t, so the converted axis i points along row i of T.
"""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display while the docs build

import matplotlib.pyplot as plt
import numpy as np

from kavlith_ws_sdk import Convention

# Rows of the translation map T and of the quaternion-vector map Q, per convention; the same
# tables as the conversion's (the conventions page lists them).
TRANSLATION = [
    [(-1, 0, 0), (0, -1, 0), (0, 0, 1)],
    [(1, 0, 0), (0, -1, 0), (0, 0, 1)],
    [(-1, 0, 0), (0, 0, -1), (0, -1, 0)],
    [(-1, 0, 0), (0, 0, 1), (0, 1, 0)],
    [(-1, 0, 0), (0, 1, 0), (0, 0, -1)],
    [(-1, 0, 0), (0, 0, 1), (0, -1, 0)],
]
QUATERNION = [
    [(1, 0, 0), (0, 1, 0), (0, 0, 1)],
    [(1, 0, 0), (0, -1, 0), (0, 0, -1)],
    [(1, 0, 0), (0, 0, -1), (0, 1, 0)],
    [(-1, 0, 0), (0, 0, 1), (0, 1, 0)],
    [(-1, 0, 0), (0, 1, 0), (0, 0, -1)],
    [(-1, 0, 0), (0, 0, -1), (0, -1, 0)],
]
COLOURS = ("#d62728", "#2ca02c", "#1f77b4")  # x' red, y' green, z' blue

# A rough body in SMPL axes (metres, pelvis at the origin), as line strips.
BODY = [
    [(0.0, 0.0, 0.0), (0.0, 0.45, 0.0), (0.0, 0.65, 0.0)],  # spine, head
    [(-0.35, 0.4, 0.0), (0.0, 0.4, 0.0), (0.35, 0.4, 0.0)],  # arms
    [(-0.1, 0.0, 0.0), (-0.1, -0.85, 0.0), (-0.1, -0.85, 0.15)],  # right leg and foot
    [(0.1, 0.0, 0.0), (0.1, -0.85, 0.0), (0.1, -0.85, 0.15)],  # left leg and foot
    [(0.0, 0.6, 0.0), (0.0, 0.6, 0.18)],  # nose: the body faces +z
]


def _to_plot(v: np.ndarray) -> np.ndarray:
    """SMPL (x, y, z) to plot axes with y drawn upwards: plot x = z, plot y = x, plot z = y."""
    return np.array([v[2], v[0], v[1]])


def _panel(ax, convention: int) -> None:  # type: ignore[no-untyped-def]
    for strip in BODY:
        pts = np.array([_to_plot(np.array(p)) for p in strip])
        ax.plot(pts[:, 0], pts[:, 1], pts[:, 2], color="0.55", linewidth=2.5)
    origin = _to_plot(np.array([0.0, 0.0, 0.0]))
    for rows, style, scale in ((TRANSLATION, "-", 0.75), (QUATERNION, "--", 0.55)):
        for i, row in enumerate(rows[convention]):
            tip = _to_plot(np.array(row, dtype=float)) * scale
            ax.plot(*zip(origin, tip), linestyle=style, color=COLOURS[i], linewidth=2)
            if style == "-":
                ax.text(
                    *(tip * 1.18),
                    "xyz"[i] + "'",
                    color=COLOURS[i],
                    fontsize=13,
                    fontweight="bold",
                    ha="center",
                    va="center",
                )
    ax.set_title(f"{convention}: {Convention(convention).name}", fontsize=10, y=0.92)
    for setter in (ax.set_xlim, ax.set_ylim, ax.set_zlim):
        setter(-0.75, 0.75)
    ax.set_box_aspect((1, 1, 1), zoom=1.35)
    ax.set_axis_off()  # the body and the arrows are the picture; panes and ticks add nothing
    ax.view_init(elev=18, azim=-60)


def write_axes_figure(path: Path) -> None:
    fig = plt.figure(figsize=(9.0, 7.2))
    for convention in range(6):
        _panel(fig.add_subplot(2, 3, convention + 1, projection="3d"), convention)
    fig.subplots_adjust(left=0.0, right=1.0, top=0.95, bottom=0.0, wspace=0.0, hspace=0.15)
    # A fixed hash salt keeps the SVG's element ids, and so the built page, reproducible.
    with matplotlib.rc_context({"svg.hashsalt": "kavlith"}):
        fig.savefig(path, format="svg")
    plt.close(fig)
