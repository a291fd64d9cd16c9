"""Draws the package's rest skeleton from the front with the Unity humanoid bone each SMPL
joint is sent as by ``kavlith vmc``, and the x axis before and after the mirror, for the
integrations page."""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display while the docs build

import matplotlib.pyplot as plt
import numpy as np

from kavlith_ws_sdk.tools.skeleton import REST_OFFSETS, SMPL_JOINT_NAMES, SMPL_PARENTS
from kavlith_ws_sdk.tools.vmc import UNITY_BONES


def rest_positions() -> np.ndarray:
    """Joint positions of the rest (T) pose, SMPL axes, pelvis at the origin."""
    pos = np.zeros((24, 3))
    for j in range(1, 24):
        pos[j] = pos[SMPL_PARENTS[j]] + REST_OFFSETS[j]
    return pos


def write_vmc_figure(path: Path) -> None:
    pos = rest_positions()
    # Seen from the front: the body faces the viewer (+z towards them), so its left hand (+x in
    # SMPL axes) is on the viewer's right.
    x, y = pos[:, 0], pos[:, 1]
    fig, ax = plt.subplots(figsize=(9.0, 6.4))
    for j in range(1, 24):
        p = SMPL_PARENTS[j]
        ax.plot([x[p], x[j]], [y[p], y[j]], color="#dc1e82", lw=3, zorder=1)
    for j, name in enumerate(SMPL_JOINT_NAMES):
        bone = UNITY_BONES[j]
        sent = bone is not None
        colour = "#1e1e1e" if sent else "#909090"
        ax.scatter([x[j]], [y[j]], s=28, color=colour, zorder=2)
        label = bone if sent else f"{name}: not sent"
        side = 1 if x[j] > 0 else -1
        if j in (13, 14):  # the collars sit close to the spine: a leader line out and down
            ax.annotate(
                label,
                (x[j], y[j]),
                xytext=(0.42 * side, 0.31),
                textcoords="data",
                ha="left" if side > 0 else "right",
                va="center",
                fontsize=8,
                color=colour,
                arrowprops={"arrowstyle": "-", "color": "#a0a0a0", "lw": 0.7},
            )
            continue
        if j >= 16:  # along the outstretched arms: upright labels above each joint
            ax.annotate(
                label,
                (x[j], y[j]),
                xytext=(0, 6),
                textcoords="offset points",
                rotation=90,
                rotation_mode="anchor",
                ha="left",
                va="center",
                fontsize=8,
                color=colour,
            )
            continue
        if j == 15:
            ax.annotate(
                label,
                (x[j], y[j]),
                xytext=(0, 7),
                textcoords="offset points",
                ha="center",
                va="bottom",
                fontsize=8,
                color=colour,
            )
            continue
        right = x[j] > 0.01 or j in (0, 3, 6, 9, 12)  # the spine's labels go right
        ax.annotate(
            label,
            (x[j], y[j]),
            xytext=(8 if right else -8, -3 if j == 6 else 0),
            textcoords="offset points",
            ha="left" if right else "right",
            va="center",
            fontsize=8,
            color=colour,
        )
    # The x axis before (SMPL, towards the body's left) and after (Unity, towards its right).
    base = np.array([0.0, -1.22])
    ax.annotate("", base + [0.25, 0], base, arrowprops={"arrowstyle": "->", "color": "#d62728"})
    ax.text(*(base + [0.27, 0]), "SMPL +x (body's left)", va="center", fontsize=8, color="#d62728")
    ax.annotate("", base - [0.25, 0], base, arrowprops={"arrowstyle": "->", "color": "#1f77b4"})
    ax.text(
        *(base - [0.27, 0]),
        "Unity +x (body's right)",
        va="center",
        ha="right",
        fontsize=8,
        color="#1f77b4",
    )
    ax.annotate("", base + [0, 0.2], base, arrowprops={"arrowstyle": "->", "color": "#2ca02c"})
    ax.text(*(base + [0.01, 0.21]), "+y up in both", fontsize=8, color="#2ca02c")
    ax.set_title(
        "The Unity humanoid bone of each SMPL joint (front view: the body faces you)", fontsize=10
    )
    ax.set_aspect("equal")
    ax.set_xlim(-1.25, 1.25)
    ax.set_ylim(-1.3, 0.95)
    ax.axis("off")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


if __name__ == "__main__":
    write_vmc_figure(Path("vmc-bones.svg"))
