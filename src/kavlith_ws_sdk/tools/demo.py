"""The demo: a simulator on a free loopback port, a watcher and a recorder on its stream through
the library, a summary, and a picture of what arrived (``demo.png``).

Both clients use coordinate convention 3 (``Convention.RIGHT_FORWARD_UP``, the library's
default) with global rotation on. Convention 3 maps translations and quaternions by the same
proper rotation (x negated, y and z exchanged), so the frames describe a rigid body in a
right-handed, z-up frame, which is what matplotlib's 3D axes draw; with global rotation on
each quaternion already is the joint's world rotation, so the forward kinematics only adds up
rotated bone offsets.
"""

from __future__ import annotations

import json
import os
import time
from typing import Any, Callable, Dict, List, Optional

import numpy as np

from kavlith_ws_sdk import ConnectError, Convention
from kavlith_ws_sdk.sim.motion import ProceduralMotion
from kavlith_ws_sdk.sim.simulator import Simulator

from .console import StatusLine, UserError
from .options import DemoOptions
from .recording import frames_to_arrays, save_atomically, write_atomically
from .runner import Deadline, End, Run
from .session import Session
from .skeleton import SMPL_PARENTS, forward_kinematics

DEMO_RATE = 60.0
CONVENTION = Convention.RIGHT_FORWARD_UP
GLOBAL_ROTATION = True
#: Stick figures drawn in the picture.
FIGURES = 5
#: How long the summary waits, after the simulator pauses, for its counts and the clients' to agree.
SETTLE_S = 10.0


class DemoError(UserError, RuntimeError):
    """The demo cannot run; the message says why, for the user."""


def _pyplot() -> Any:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise DemoError(
            "the demo draws its picture with matplotlib, which is not installed: "
            "pip install matplotlib (or pip install 'kavlith_ws_sdk[demo]')"
        ) from None
    return plt


def _client_name(hello: Any) -> str:
    try:
        return str(json.loads(hello)["name"])
    except (ValueError, TypeError, KeyError):
        return ""


def run_demo(opts: DemoOptions, say: Callable[[str], None]) -> int:
    out_dir = opts.out
    plt = _pyplot()
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as exc:
        raise DemoError(f"cannot create {out_dir}: {exc.strerror or exc}") from None
    if not os.access(out_dir, os.W_OK):
        raise DemoError(f"folder {out_dir} is not writable")

    sim = Simulator(ProceduralMotion("walk", DEMO_RATE), port=0, log=lambda s: say(f"  sim: {s}"))
    with Run(opts.seconds) as run:
        try:
            sim.start()
        except OSError as exc:
            raise DemoError(f"cannot start the simulator: {exc}") from None
        run.release(sim.stop)
        watcher = Session("kavlith-demo-watch", CONVENTION, GLOBAL_ROTATION, sim.port, False)
        recorder = Session("kavlith-demo-record", CONVENTION, GLOBAL_ROTATION, sim.port, True)
        clients = {"kavlith-demo-watch": watcher, "kavlith-demo-record": recorder}
        for c in clients.values():
            run.release(c.release)
            run.end_on_close(c.client)
        say(
            f"kavlith demo: simulator on ws://127.0.0.1:{sim.port}, walk motion at {DEMO_RATE:g} Hz"
        )
        try:
            for c in clients.values():
                c.open()
        except ConnectError as exc:
            raise DemoError(str(exc)) from None
        say(f"kavlith demo: watching and recording for {opts.seconds:g} s")
        status = StatusLine()

        def tick() -> None:
            status.update("  watch: " + watcher.status())
            recorder.drain()

        end = run.every(0.05, tick)
        if end is End.INTERRUPT:
            raise KeyboardInterrupt  # Ctrl-C stops the demo without a summary
        if end is End.CLOSED:
            raise DemoError("the simulator closed a connection unexpectedly")
        status.update("  watch: " + watcher.status(), force=True)
        status.finish()

        # Stop the frame clock first and let what is in flight arrive, so that the counts
        # below compare what was sent with what was received.
        sim.pause()
        # Both sides' counts are read together, so that the summary compares one moment. The
        # wait ends as soon as they agree; the bound is for a machine so loaded that the
        # simulator's sends take seconds to return.
        settled = Deadline(SETTLE_S)
        while True:
            sent = {_client_name(s.hello): s for s in sim.clients()}
            received = {name: c.count for name, c in clients.items()}
            # A frame still queued in the simulator when it paused is sent after it, and the
            # simulator counts a frame once its send returns, which can be after the client has
            # it: wait until both sides agree.
            if settled.expired or all(
                name in sent and sent[name].queued == 0 and received[name] == sent[name].frames_sent
                for name in clients
            ):
                break
            time.sleep(0.02)
        for c in clients.values():
            c.close()

    say("kavlith demo: summary")
    problems = 0
    for name in clients:
        s = sent.get(name)
        if s is None:
            say(f"  {name}: the simulator never saw this client's hello")
            problems += 1
            continue
        lost = s.frames_sent - received[name] + s.dropped
        problems += lost > 0
        say(
            f"  {name}: {received[name]} of {s.frames_sent} frames received"
            f" ({lost} dropped), {s.others_sent} running_info envelopes ignored by design"
        )
    arrays = frames_to_arrays(recorder.batches, CONVENTION, GLOBAL_ROTATION)
    frames, arrivals = arrays["timestamp"], arrays["received"]
    if len(frames) < 2:
        raise DemoError(f"only {len(frames)} frames arrived; nothing to draw")
    rate = (len(frames) - 1) / (arrivals[-1] - arrivals[0])
    say(f"  rate: {rate:.1f} Hz received (simulator clock {DEMO_RATE:g} Hz)")

    npz = os.path.abspath(os.path.join(out_dir, "demo.npz"))
    png = os.path.abspath(os.path.join(out_dir, "demo.png"))
    try:
        save_atomically(npz, arrays)
        draw(arrays, png, plt)
    except OSError as exc:
        raise DemoError(f"cannot write to {out_dir}: {exc.strerror or exc}") from None
    say(
        f"kavlith demo: wrote {npz} ({len(frames)} frames) and {png} ({os.path.getsize(png)} bytes)"
    )
    return 1 if problems else 0


def draw(rec: Dict[str, np.ndarray], path: str, plt: Optional[Any] = None) -> None:
    """Draws stick figures at a few moments, the root trajectory and the contact timeline of a
    recording made with convention 3 and global rotation on; writes a PNG atomically."""
    plt = plt or _pyplot()
    trans, quat, contact = rec["trans"], rec["quat"], rec["contact_index"]
    t = rec["received"]
    n = len(trans)
    picks = np.linspace(0, n - 1, min(FIGURES, n)).astype(int)
    colours = plt.get_cmap("viridis")(np.linspace(0.1, 0.9, len(picks)))

    fig = plt.figure(figsize=(12, 8), dpi=100)
    grid = fig.add_gridspec(2, 2, height_ratios=[3, 2])
    ax = fig.add_subplot(grid[0, :], projection="3d")
    ground: List[np.ndarray] = []
    for i, colour in zip(picks, colours):
        pos = forward_kinematics(trans[i], quat[i], bool(rec["global_rotation"]))
        ground.append(pos)
        for j in range(1, 24):
            p = SMPL_PARENTS[j]
            ax.plot(*zip(pos[p], pos[j]), color=colour, linewidth=2)
        ax.scatter(*pos.T, color=colour, s=6)
        ax.text(*(pos[15] + [0, 0, 0.15]), f"{t[i]:.1f} s", color=colour, fontsize=8)
    ax.plot(trans[:, 0], trans[:, 1], np.zeros(n), color="grey", linewidth=1)
    # Equal scale on all three axes, boxed tightly around the figures.
    allpos = np.concatenate(ground)
    low, high = allpos.min(0) - 0.2, allpos.max(0) + 0.2
    low[2] = 0.0
    ax.set_xlim(low[0], high[0])
    ax.set_ylim(low[1], high[1])
    ax.set_zlim(low[2], high[2])
    ax.set_box_aspect(tuple(high - low))
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_zlabel("z, up (m)")
    ax.view_init(elev=12, azim=-35)
    ax.locator_params(axis="x", nbins=3)
    ax.set_title(f"received skeleton at {len(picks)} moments (convention 3, z up)")

    ax = fig.add_subplot(grid[1, 0])
    ax.plot(trans[:, 1], trans[:, 0], color="tab:blue")
    ax.plot(trans[picks, 1], trans[picks, 0], "o", color="tab:orange")
    ax.set_xlabel("y, forward (m)")
    ax.set_ylabel("x (m)")
    ax.set_title("root trajectory, seen from above")
    ax.grid(True, alpha=0.3)

    ax = fig.add_subplot(grid[1, 1])
    ax.step(t, contact, where="post", color="tab:green")
    ax.set_yticks([-1, 0, 1, 2, 6, 7, 8])
    ax.set_yticklabels(["none", "L heel", "L ball", "L toe", "R heel", "R ball", "R toe"])
    ax.set_xlabel("time (s)")
    ax.set_title("contact index")
    ax.grid(True, alpha=0.3)

    fig.suptitle(f"kavlith demo: {n} frames received through kavlith_ws_sdk")
    fig.tight_layout()
    try:
        write_atomically(path, lambda f: fig.savefig(f, format="png"))
    finally:
        plt.close(fig)
