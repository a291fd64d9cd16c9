"""Records the converted frames to a file, then replays the file through the same code.

    python examples/record_replay.py [PORT] [FILE]

``Recorder`` writes the frames to FILE (.npz, or .mcap) as they arrive, from a thread of its
own, as ``kavlith record`` does, so ``kavlith view FILE`` and ``kavlith export FILE out.bvh``
read it too; ``load`` reads it back. Live frames reach ``show`` from a frame handler while they
are recorded; the replay calls the same ``show`` at the recorded pace.
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

from kavlith_ws_sdk import Client, Convention, Frame, Recorder, load

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9010
path = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(tempfile.gettempdir()) / "take.npz"


def show(source: str, trans: npt.NDArray[np.float32], quat: npt.NDArray[np.float32]) -> None:
    """What an application does with a frame, live or replayed: here, print the pelvis."""
    w = float(quat[0, 3])
    print(f"{source}: root ({trans[0]:+.3f} {trans[1]:+.3f} {trans[2]:+.3f}) pelvis w {w:+.3f}")


# Record 2 s. Closing the client first ends the take at its last frame.
with Client(
    port, name="record-example", convention=Convention.RIGHT_FORWARD_UP, global_rotation=True
) as c:

    @c.on_frame
    def live(frame: Frame) -> None:
        if c.stats.received % 30 == 1:
            show("live", frame.translation, frame.quaternions)

    with Recorder(c, path) as recorder:
        time.sleep(2.0)
        c.close()
print(f"record_replay: recorded {recorder.frames} frames to {path}")

# Replay at the recorded pace.
take = load(path)
if not len(take):
    sys.exit("record_replay: no frames arrived")
frames = take.frames
start = time.monotonic()
for i, frame in enumerate(frames):
    delay = (frame.received_ns - frames.received_ns[0]) / 1e9 - (time.monotonic() - start)
    if delay > 0:
        time.sleep(delay)
    if i % 30 == 0:
        show("replay", frame.translation, frame.quaternions)
print(f"record_replay: replayed {len(take)} frames in {time.monotonic() - start:.1f} s")
