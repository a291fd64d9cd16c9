"""A capture PC elsewhere: ``Client(port, host=...)`` against servers on other loopback
addresses (the only ones tests may reach), and the failures named with the address."""

from __future__ import annotations

import socket
import threading
import time
from typing import Any, Callable, Iterator, List

import pytest
from conftest import factory
from test_client import envelopes, wait_until

from kavlith_ws_sdk import Client, ConnectFailedError, ConnectionLostError, _link
from kavlith_ws_sdk.sim.server import CaptureServer


@pytest.fixture
def make_sdk_client() -> Iterator[Callable[..., Client]]:
    yield from factory(Client, Client.release)


@pytest.mark.parametrize(
    "listen, host, url",
    [
        ("127.0.0.2", "127.0.0.2", "ws://127.0.0.2:{port}"),
        ("::1", "::1", "ws://[::1]:{port}"),
        ("::1", "[::1]", "ws://[::1]:{port}"),
    ],
)
def test_a_client_reaches_a_server_on_the_address_it_is_given(
    make_server: Callable[..., CaptureServer],
    make_sdk_client: Callable[..., Client],
    listen: str,
    host: str,
    url: str,
) -> None:
    server = make_server(host=listen)
    c = make_sdk_client(server.port, host=host, name="far", uid=3)
    c.open()
    assert server.wait_for_hellos(1) == ['{"name":"far","uid":3}']
    assert c.url == url.format(port=server.port) and c.host == listen
    server.send_many(envelopes(5))
    assert wait_until(lambda: c.stats.received == 5)
    assert c.read().timestamp.tolist() == [0, 1, 2, 3, 4]
    assert url.format(port=server.port) in repr(c)


def test_a_refused_host_is_named_in_the_error_and_its_fields(
    make_sdk_client: Callable[..., Client], refused_port: int
) -> None:
    c = make_sdk_client(refused_port, host="127.0.0.2")
    with pytest.raises(ConnectFailedError) as info:
        c.open()
    assert (info.value.host, info.value.port) == ("127.0.0.2", refused_port)
    assert f"could not connect to ws://127.0.0.2:{refused_port}" in str(info.value)


def test_a_lost_connection_names_the_host(
    make_server: Callable[..., CaptureServer], make_sdk_client: Callable[..., Client]
) -> None:
    server = make_server(host="127.0.0.2")
    c = make_sdk_client(server.port, host="127.0.0.2")
    c.open()
    server.wait_for_hellos(1)
    server.close_peer()
    with pytest.raises(ConnectionLostError, match=rf"ws://127\.0\.0\.2:{server.port}"):
        c.read(timeout=10.0)


# The system resolver here would ask a name server beyond this machine, where tests send
# nothing: the resolver's answers are stood in for, on the call the client makes.
@pytest.fixture
def resolver(monkeypatch: pytest.MonkeyPatch) -> Iterator[List[Any]]:
    calls: List[Any] = []
    release = threading.Event()
    real = socket.getaddrinfo

    def getaddrinfo(host: str, port: Any, *args: Any, **kwargs: Any) -> Any:
        calls.append(host)
        if host == "capture-pc.test":  # a name that resolves, to another loopback address
            return real("127.0.0.2", port, *args, **kwargs)
        if host == "hangs.test":
            release.wait(30)  # a resolver that does not answer
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(_link.socket, "getaddrinfo", getaddrinfo)
    yield calls
    release.set()


def test_a_name_resolves_to_the_address_connected_to(
    make_server: Callable[..., CaptureServer],
    make_sdk_client: Callable[..., Client],
    resolver: List[Any],
) -> None:
    server = make_server(host="127.0.0.2")
    c = make_sdk_client(server.port, host="capture-pc.test")
    c.open()
    assert server.wait_for_hellos(1) == ['{"name":"kavlith_ws_sdk","uid":0}']
    assert c.url == f"ws://capture-pc.test:{server.port}"
    assert resolver == ["capture-pc.test"]


@pytest.mark.parametrize(
    "host, reason",
    [
        ("nowhere.test", "nowhere.test does not resolve"),
        ("hangs.test", "resolving hangs.test took longer than 2 s"),
    ],
)
def test_a_host_that_does_not_resolve_fails_within_the_documented_time(
    make_sdk_client: Callable[..., Client], resolver: List[Any], host: str, reason: str
) -> None:
    c = make_sdk_client(9010, host=host)
    started = time.monotonic()
    with pytest.raises(ConnectFailedError) as info:
        c.open()
    # The resolve bound plus a margin for a loaded machine; never the resolver's own.
    assert time.monotonic() - started < _link.RESOLVE_TIMEOUT_S + 2.0
    assert info.value.host == host and reason in str(info.value)
    assert f"could not connect to ws://{host}:9010: {reason}" in str(info.value)
    assert not c.connected


@pytest.mark.parametrize(
    "host, error",
    [
        (b"localhost", TypeError),
        ("", ValueError),
        ("a/b", ValueError),
        ("user@pc", ValueError),
        ("pc:9010", ValueError),
        ("[::1", ValueError),
        ("a\0b", ValueError),
    ],
)
def test_a_malformed_host_is_refused_before_the_native_client_exists(
    host: Any, error: type
) -> None:
    with pytest.raises(error, match="host must be"):
        Client(9010, host=host)


def test_the_default_host_is_localhost() -> None:
    c = Client(9010)
    try:
        assert (c.host, c.url) == ("localhost", "ws://localhost:9010")
    finally:
        c.release()
