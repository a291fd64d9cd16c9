"""The soak's capture server, run as a child process: numbered frames on a fixed port, so that
it can be killed and started again where the clients reconnect. It is the numbered stream of
``kavlith_ws_sdk.sim.wire``, each incarnation numbering its frames from its own epoch.

Each connection gets frames whose envelope timestamp is ``E * EPOCH + n`` (n = 0, 1, 2, ... for
that connection, E the incarnation), so a receiver can tell the server incarnation and the
place of each frame in its connection apart."""

from __future__ import annotations

from kavlith_ws_sdk.sim.wire import StreamProcess

#: Timestamps of one server incarnation: EPOCH apart, far more than any run sends.
EPOCH = 1_000_000_000


class ServerProcess(StreamProcess):
    """One incarnation of the server; ``kill()`` ends it the hard way (SIGKILL)."""

    def __init__(self, port: int, epoch: int, rate: float) -> None:
        super().__init__(rate, port=port, first=epoch * EPOCH)
