"""Polls the latest frame a few times a second, the way a render or game loop would.

    python examples/poll.py [PORT]     (start a capture server first: kavlith sim)

``latest()`` never waits for the network: it returns the most recent frame (or None before
the first), so a loop running at its own rate simply samples the stream. A program that only
polls needs no queue: ``queue_size=0`` turns it off (with it on, ``stats.dropped`` counts the
frames nobody read).
"""

import sys
import time

from kavlith_ws_sdk import Client

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9010

try:
    # Opens; closes and releases on the way out.
    with Client(port, name="poll-example", queue_size=0) as c:
        for _ in range(20):  # 2 s at 10 polls a second
            time.sleep(0.1)
            frame = c.latest()
            if frame is None:
                continue
            # translation: float32 (3,); quaternions: float32 (24, 4), x y z w per joint
            root = frame.translation
            print(f"t={frame.timestamp} root=({root[0]:+.3f} {root[1]:+.3f} {root[2]:+.3f})")
        print("poll:", c.stats.received, "frames received;", c.stats)
except ConnectionError as exc:  # ConnectFailedError (nothing listens) or ClosedWhileOpeningError
    print("no capture server:", exc)
    sys.exit(1)
