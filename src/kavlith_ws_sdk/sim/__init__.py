"""The capture simulator: the protocol's message classes (``schema``), a loopback WebSocket
server that speaks the capture protocol (``server``), the frame clock that streams a motion to
every client (``simulator``), the motions themselves (``motion``), the faults it can be told to
commit (``misbehaviour``) and its record of what it did (``truth``).

It needs the ``sim`` extra (``websockets`` and ``protobuf``); the library does not import it.
The names below need neither, so that the command line can read its options without them.
"""

from .misbehaviour import Misbehaviour
from .truth import CaptureCounts, CapturedFrame, Fate

#: The port the capture app serves on: the simulator's default, and the command's.
DEFAULT_PORT = 9010
#: The address the simulator listens on unless told otherwise.
LOOPBACK = "127.0.0.1"

__all__ = ["DEFAULT_PORT", "LOOPBACK", "CaptureCounts", "CapturedFrame", "Fate", "Misbehaviour"]
