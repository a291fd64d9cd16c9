"""Republishes the stream as a Lab Streaming Layer outlet and reads it back with an inlet.

    pip install 'kavlith_ws_sdk[lsl]'
    python examples/lsl.py [PORT]

LSL finds streams by multicast and broadcast on the network by default. This example keeps
every discovery packet on this machine: it gives liblsl the loopback-only configuration of
``kavlith lsl`` before any other LSL call. (``kavlith lsl`` publishes a complete stream with
channel metadata; this is the idea in a few lines.)
"""

import sys
import time

import pylsl  # type: ignore[import-untyped]

from kavlith_ws_sdk import Client
from kavlith_ws_sdk.tools.lsl_outlet import LOOPBACK_CONFIG, MAX_BUFFERED_S

# Before the first outlet or inlet in this process: machine scope, loopback addresses, TTL 0.
pylsl.set_config_content(LOOPBACK_CONFIG)

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9010
source_id = f"lsl-example:{port}"
# 100 channels: root translation x y z, 24 quaternions x y z w, the contact index.
info = pylsl.StreamInfo("kavlith example", "MoCap", 100, 60.0, "float32", source_id)
# For an inlet that stops reading, at most 10 s of samples wait (liblsl's default: 6 minutes).
outlet = pylsl.StreamOutlet(info, max_buffered=MAX_BUFFERED_S)

with Client(port, name="lsl-example") as c:
    found = pylsl.resolve_byprop("source_id", source_id, timeout=5.0)
    if not found:
        sys.exit("lsl: the outlet was not found on this machine")
    inlet = pylsl.StreamInlet(found[0])
    inlet.open_stream(timeout=5.0)
    pushed = pulled = 0
    deadline = time.monotonic() + 3.0
    for frame in c.frames(timeout=2.0):
        sample = [*frame.translation, *frame.quaternions.ravel(), float(frame.contact_index)]
        outlet.push_sample(sample, pylsl.local_clock())
        pushed += 1
        while inlet.pull_sample(timeout=0.0)[0] is not None:
            pulled += 1
        if time.monotonic() > deadline:
            break
    # Whatever is still on its way to the inlet.
    for _ in range(100):
        sample, _stamp = inlet.pull_sample(timeout=0.05)
        if sample is None:
            break
        pulled += 1
    print(f"lsl: pushed {pushed} samples, the inlet received {pulled}")
    inlet.close_stream()  # before the outlet goes, or the inlet reports a broken stream
