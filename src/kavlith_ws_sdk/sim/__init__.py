"""The capture simulator: the protocol's message classes (``schema``), a loopback WebSocket
server that speaks the capture protocol (``server``), the frame clock that streams a motion to
every client (``simulator``) and the motions themselves (``motion``).

It needs the ``sim`` extra (``websockets`` and ``protobuf``); the library does not import it.
"""

#: The port the capture app serves on: the simulator's default, and the command's.
DEFAULT_PORT = 9010
