"""Handlers on the client's I/O thread, the connection state and automatic reconnect.

    python examples/handler.py [PORT]

Handlers run on the library's own thread, once per frame, before the next frame is taken:
keep them short, never block in them, and never call open, close or release of the same
client from inside them (that raises RuntimeError).
"""

from __future__ import annotations

import logging
import sys
import threading

from kavlith_ws_sdk import Client, Frame

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9010
logging.basicConfig(level=logging.INFO)  # the "kavlith_ws_sdk" logger reports each reconnect
enough = threading.Event()
contacts: set[int] = set()

with Client(port, name="handler-example", auto_reconnect=True) as c:

    @c.on_frame
    def count(frame: Frame) -> None:
        # On the I/O thread: no blocking work, and never c.open/close/release from here.
        contacts.add(frame.contact_index)
        if c.stats.received >= 200:
            enough.set()

    @c.on_disconnect
    def lost() -> None:
        print("connection lost; reconnecting with backoff until close()")

    enough.wait(timeout=5.0)
    print("handler:", c.stats.received, "frames received; connected:", c.connected)
    print("contact indices seen:", sorted(contacts))
