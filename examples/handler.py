"""Handlers on the client's I/O thread, connection events and automatic reconnect.

    python examples/handler.py [PORT]

Frame handlers run on the library's own thread, once per frame, before the next frame is
taken: keep them short, never block in them, and never call open, close or release of the same
client from inside them (that raises RuntimeError). An exception a handler raises is printed
(through ``sys.unraisablehook``) and the next frame calls the handler again.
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

c = Client(port, name="handler-example", auto_reconnect=True)


@c.on_connect
def connected() -> None:
    # On the thread that opened: here the main thread, later the reconnect thread.
    print("connected to", c.url)


@c.on_frame
def count(frame: Frame) -> None:
    # On the I/O thread: no blocking work, and never c.open/close/release from here.
    contacts.add(frame.contact_index)
    if c.stats.received >= 200:
        enough.set()
        c.remove_handler(count)  # allowed here: the I/O thread runs no Python from now on


@c.on_disconnect
def lost() -> None:
    print("connection lost; reconnecting with backoff until close()")


with c:  # opens (and calls connected()); closes and releases on the way out
    enough.wait(timeout=5.0)
    print("handler:", c.stats.received, "frames received; connected:", c.connected)
    print("contact indices seen:", sorted(contacts))
