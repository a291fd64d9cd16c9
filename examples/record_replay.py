"""Records the converted frames to a file, then replays the file through the same code.

    python examples/record_replay.py [PORT] [FILE]

The file has the layout ``kavlith record`` writes (timestamp, trans, quat, contact_index,
received, capture, coordinate_type, global_rotation: eight arrays), so ``kavlith view FILE``
and ``kavlith export FILE out.bvh`` read it too. Live frames reach ``show`` from a frame
handler while they are recorded; the replay calls the same ``show`` at the recorded pace.
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

from kavlith_ws_sdk import Client, Convention, Frame

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9010
path = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(tempfile.gettempdir()) / "take.npz"
convention = Convention.RIGHT_FORWARD_UP


def show(source: str, trans: npt.NDArray[np.float32], quat: npt.NDArray[np.float32]) -> None:
    """What an application does with a frame, live or replayed: here, print the pelvis."""
    w = float(quat[0, 3])
    print(f"{source}: root ({trans[0]:+.3f} {trans[1]:+.3f} {trans[2]:+.3f}) pelvis w {w:+.3f}")


# Record 2 s. One read() after the time is up collects every frame queued meanwhile.
with Client(port, name="record-example", convention=convention, global_rotation=True) as c:

    @c.on_frame
    def live(frame: Frame) -> None:
        if c.stats.received % 30 == 1:
            show("live", frame.translation, frame.quaternions)

    time.sleep(2.0)
    batch = c.read()
if not batch:
    sys.exit("record_replay: no frames arrived")
np.savez(
    path,
    timestamp=batch.timestamp,
    trans=batch.translation,
    quat=batch.quaternions,
    contact_index=batch.contact_index,
    received=(batch.received_ns - batch.received_ns[0]) / 1e9,
    capture=(batch.capture_ns - batch.received_ns[0]) / 1e9,
    coordinate_type=np.array(convention, dtype=np.int32),
    global_rotation=np.array(True),
)
print(f"record_replay: recorded {len(batch)} frames to {path}")

# Replay at the recorded pace.
with np.load(path) as take:
    start = time.monotonic()
    for i in range(len(take["timestamp"])):
        delay = float(take["received"][i]) - (time.monotonic() - start)
        if delay > 0:
            time.sleep(delay)
        if i % 30 == 0:
            show("replay", take["trans"][i], take["quat"][i])
    print(
        f"record_replay: replayed {len(take['timestamp'])} frames "
        f"in {time.monotonic() - start:.1f} s"
    )
