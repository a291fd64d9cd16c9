"""What an asyncio program awaits in its own loop: the connection lost (``wait_disconnected``)
and made again (``wait_connected``), woken from the client's own threads."""

from __future__ import annotations

import asyncio
from typing import Callable, Iterator, List

import pytest
from conftest import EVENT_LOOPS, LoopTicker, factory, run_on_loop

from kavlith_ws_sdk import Client
from kavlith_ws_sdk.sim.server import CaptureServer


@pytest.fixture
def make_sdk_client() -> Iterator[Callable[..., Client]]:
    yield from factory(Client, Client.release)


@pytest.mark.parametrize("loop_kind", list(EVENT_LOOPS))
def test_a_loop_awaits_the_loss_and_the_reconnect_while_it_keeps_running(
    make_server: Callable[..., CaptureServer],
    make_sdk_client: Callable[..., Client],
    loop_kind: str,
) -> None:
    first = make_server()
    port = first.port
    c = make_sdk_client(port, auto_reconnect=True, reconnect_delay=0.05, reconnect_max_delay=0.2)

    async def main() -> List[str]:
        seen: List[str] = []
        loop = asyncio.get_running_loop()
        await c.__aenter__()
        ticker = LoopTicker()
        await asyncio.wait_for(c.wait_connected(), 1.0)  # connected already: at once
        lost = asyncio.ensure_future(c.wait_disconnected())
        await asyncio.sleep(0.1)
        assert not lost.done()
        await loop.run_in_executor(None, first.stop)
        await asyncio.wait_for(lost, 10.0)
        seen.append(f"lost, reconnecting={c.reconnecting}")
        before = ticker.ticks
        back = asyncio.ensure_future(c.wait_connected())
        await loop.run_in_executor(None, lambda: make_server(port=port))
        await asyncio.wait_for(back, 10.0)
        seen.append(f"back, connected={c.connected}")
        assert ticker.ticks > before  # the loop ran while it waited
        ticker.stop()
        await c.__aexit__(None, None, None)
        return seen

    assert run_on_loop(loop_kind, main()) == [
        "lost, reconnecting=True",
        "back, connected=True",
    ]


def test_close_ends_a_wait_for_the_loss_and_release_ends_a_wait_for_a_connection(
    server: CaptureServer, make_sdk_client: Callable[..., Client], refused_port: int
) -> None:
    c = make_sdk_client(server.port)
    c.open()
    idle = make_sdk_client(refused_port)

    async def main() -> None:
        loop = asyncio.get_running_loop()
        lost = asyncio.ensure_future(c.wait_disconnected())
        never = asyncio.ensure_future(idle.wait_connected())
        await asyncio.sleep(0.05)
        await loop.run_in_executor(None, c.close)
        await asyncio.wait_for(lost, 5.0)
        await asyncio.wait_for(c.wait_disconnected(), 1.0)  # not connected: at once
        await loop.run_in_executor(None, idle.release)
        with pytest.raises(RuntimeError, match="released"):
            await asyncio.wait_for(never, 5.0)

    asyncio.run(main())


def test_a_cancelled_wait_leaves_nothing_registered(
    server: CaptureServer, make_sdk_client: Callable[..., Client]
) -> None:
    c = make_sdk_client(server.port)
    c.open()

    async def main() -> None:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.wait_disconnected(), 0.05)

    asyncio.run(main())
    assert c._state_waiters == []
    c.close()  # and a later change wakes no closed loop
