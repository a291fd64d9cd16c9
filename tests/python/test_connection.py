"""Open/close protocol, result codes, hello and connection events through the Python module."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kavlith_ws_sdk_ext as ext
from gauges import threads
from kavlith_ws_sdk.sim.schema import frame_envelope

ZERO_POSE = [0.0] * 72


def timed(fn, *args):
    t0 = time.monotonic()
    result = fn(*args)
    return result, time.monotonic() - t0


# -- result codes ---------------------------------------------------------------------------


def test_open_returns_2_quickly_when_nothing_listens(client, refused_port):
    code, elapsed = timed(client.open, refused_port)
    assert code == 2
    assert elapsed < 0.5  # refusal is reported well inside the 800 ms wait


def test_open_returns_0_after_full_wait_then_1_while_connected(client, server):
    code, elapsed = timed(client.open, server.port)
    assert code == 0
    assert elapsed >= 0.8
    code, elapsed = timed(client.open, server.port)
    assert code == 1
    assert elapsed < 0.5
    assert len(server.wait_for_peers(1)) == 1  # the second open made no connection
    time.sleep(0.1)
    assert len(server.peers) == 1


def test_open_returns_3_when_server_closes_during_wait(client, make_server):
    server = make_server(close_after=0.1, close_code=1000)
    code, elapsed = timed(client.open, server.port)
    assert code == 3
    assert elapsed < 0.8
    time.sleep(0.2)
    assert client.rec.closes == []


@pytest.mark.parametrize("port", [0, 65536, 65536 * 3])
def test_port_whose_low_16_bits_are_zero_fails_without_a_thread(client, port):
    before = threads()
    code, elapsed = timed(client.open, port)
    assert code == 2
    assert elapsed < 0.1
    assert threads() == before


def test_port_is_taken_modulo_65536(client, make_server):
    server = make_server()
    assert client.open(server.port + 65536) == 0
    assert server.wait_for_hellos(1)


def test_close_while_not_connected_returns_at_once(client):
    _, elapsed = timed(client.close)
    assert elapsed < 0.1
    client.close()


def test_peer_close_calls_close_callable_once_on_io_thread_and_client_reopens(client, server):
    assert client.open(server.port) == 0
    server.wait_for_hellos(1)
    server.send(frame_envelope([1, 2, 3], ZERO_POSE, 1).SerializeToString())
    client.rec.wait_frames(1)
    server.close_peer(1000)

    closes = client.rec.wait_closes(1)
    assert closes == [next(iter(client.rec.frame_threads))]
    assert closes[0] != threading.get_ident()

    _, elapsed = timed(client.close)  # not connected any more: nothing to do
    assert elapsed < 0.1
    assert client.open(server.port) == 0  # connects anew
    assert len(server.wait_for_hellos(2)) == 2
    time.sleep(0.1)
    assert len(client.rec.closes) == 1


def test_user_close_sends_1000_and_calls_no_callable(client, server):
    assert client.open(server.port) == 0
    server.wait_for_hellos(1)
    _, elapsed = timed(client.close)
    assert elapsed < 0.5  # the closing handshake is not waited for
    conn = server.wait_for_peers(1)[0].connection
    for _ in range(100):
        if conn.protocol.close_rcvd is not None:
            break
        time.sleep(0.05)
    assert conn.protocol.close_rcvd is not None
    assert (conn.protocol.close_rcvd.code, conn.protocol.close_rcvd.reason) == (1000, "")
    # The socket is closed too: the server sees the end without waiting out its time-out.
    assert server.wait_for_close(timeout=3.0) == 1000
    time.sleep(0.1)
    assert client.rec.closes == []
    assert client.open(server.port) == 0  # and the client connects again


def test_release_of_connected_client_returns_without_closing_handshake(client, server):
    assert client.open(server.port) == 0
    server.wait_for_hellos(1)
    _, elapsed = timed(client.release)
    assert elapsed < 1.0
    assert server.wait_for_close() == 1006  # cut off, no close frame


def test_handshake_timeout_after_open_is_reported_as_a_lost_connection(client, silent_server):
    # TCP is accepted, the upgrade is never answered: nothing fails within 800 ms, so open
    # reports success; the 5 s handshake time-out then ends the attempt, which must not vanish.
    assert client.open(silent_server.port) == 0
    closes = client.rec.wait_closes(1, timeout=10.0)
    assert len(closes) == 1
    assert client.open(silent_server.port) == 0  # not connected any more: opens anew
    client.close()


def test_handshake_keys_vary_between_connections(client, server):
    for _ in range(2):
        assert client.open(server.port) == 0
        client.close()
    keys = [p.connection.request.headers["Sec-WebSocket-Key"] for p in server.wait_for_peers(2)]
    assert len(set(keys)) == 2


# -- hello ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, uid, expected",
    [
        ("studio", 0, '{"name":"studio","uid":0}'),
        ("studio", -42, '{"name":"studio","uid":-42}'),
        ("", 7, '{"name":"","uid":7}'),
        ("a", -(2**63), '{"name":"a","uid":-9223372036854775808}'),
        ("a", 2**63 - 1, '{"name":"a","uid":9223372036854775807}'),
        ("Körper ✓", 1, '{"name":"Körper ✓","uid":1}'),
    ],
)
def test_hello_bytes(client, server, name, uid, expected):
    assert client.open(server.port, name, uid) == 0
    assert server.wait_for_hellos(1) == [expected]
    assert len(expected.encode()) == 18 + len(name.encode()) + len(str(uid))


@pytest.mark.parametrize(
    "name", ['say "hi"', "back\\slash", "line\nbreak", "tab\tand\x01ctl\x1f", '\\"', "\x7f"]
)
def test_hello_is_valid_json_for_any_name(client, server, name):
    assert client.open(server.port, name, 5) == 0
    (hello,) = server.wait_for_hellos(1)
    assert json.loads(hello) == {"name": name, "uid": 5}


# -- arguments ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, error",
    [
        ((2**70, "n", 0), OverflowError),  # port
        (("9010", "n", 0), TypeError),
        ((1, "n", 2**63), OverflowError),  # uid
        # Before 3.10 CPython converts a float with a DeprecationWarning (an error under our
        # warning filter) instead of refusing it.
        ((1, "n", 1.5), TypeError if sys.version_info >= (3, 10) else DeprecationWarning),
        ((1, b"n", 0), TypeError),  # name must be str
        ((1, "a\0b", 0), ValueError),
        ((1, "\ud800", 0), UnicodeEncodeError),
    ],
)
def test_open_argument_errors_raise_and_connect_nowhere(client, server, args, error):
    port, name, uid = args
    if port == 1:
        port = server.port
    with pytest.raises(error):
        ext.kavlith_ws_sdk_open(client.handle, port, name, uid)
    time.sleep(0.1)
    assert server.peers == []
    assert client.open(server.port) == 0  # the client is unharmed


@pytest.mark.parametrize(
    "args, error",
    [
        ((None, print, print, "0", 0), TypeError),
        ((None, print, print, 0, 2**80), OverflowError),
        ((None, print, print, 0), TypeError),
    ],
)
def test_new_argument_errors(args, error):
    with pytest.raises(error):
        ext.kavlith_ws_sdk_new(*args)


def test_release_of_handle_0_does_nothing():
    assert ext.kavlith_ws_sdk_release(0) is None


def test_poll_before_any_frame_is_none(client):
    assert client.last() is None


# -- the interpreter lock, callbacks and exit (subprocesses: a hang must not hang the suite) --

RUN = textwrap.dedent(
    """
    import sys, threading, time
    import kavlith_ws_sdk_ext as ext
    from kavlith_ws_sdk.sim.server import CaptureServer
    from kavlith_ws_sdk.sim.schema import frame_envelope

    FRAME = frame_envelope([1, 2, 3], [0.1] * 72, 1).SerializeToString()

    async def flood(server, conn):
        for _ in range(200000):
            await conn.send(FRAME)

    server = CaptureServer(streamer=flood).start()
    """
)


def run_script(body: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", RUN + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        errors="replace",  # the library's log prints raw (masked) payload bytes
        timeout=timeout,
    )


@pytest.mark.parametrize("call", ["close", "release"])
def test_close_and_release_return_while_callbacks_wait_for_the_interpreter_lock(call):
    result = run_script(
        f"""
        seen = threading.Event()
        count = [0]
        def on_frame(user, *frame):
            count[0] += 1
            seen.set()
        h = ext.kavlith_ws_sdk_new(None, on_frame, lambda u: None, 0, 0)
        assert ext.kavlith_ws_sdk_open(h, server.port, "n", 0) == 0
        assert seen.wait(10)
        # Busy Python work keeps the lock contended while frames keep coming.
        x = 0
        for i in range(200000):
            x += i
        ext.kavlith_ws_sdk_{call}(h)
        n = count[0]
        time.sleep(0.2)
        if "{call}" == "close":
            assert count[0] == n, "no callback after close"
            ext.kavlith_ws_sdk_release(h)
        print("OK", n)
        server.stop()
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert "OK" in result.stdout


def test_calls_from_own_callback_raise_runtime_error_and_reach_unraisablehook():
    result = run_script(
        """
        errors = []
        def hook(u):
            errors.append((type(u.exc_value).__name__, str(u.exc_value)))
        sys.unraisablehook = hook
        calls = [0]
        handle = [None]
        done = threading.Event()
        def on_frame(user, *frame):
            calls[0] += 1
            if calls[0] == 1:
                ext.kavlith_ws_sdk_close(handle[0])
            elif calls[0] == 2:
                ext.kavlith_ws_sdk_release(handle[0])
            elif calls[0] == 3:
                ext.kavlith_ws_sdk_open(handle[0], server.port, "n", 0)
            elif calls[0] == 4:
                assert ext.kavlith_ws_sdk_get_last_msg(handle[0]) is not None  # allowed
                done.set()
        handle[0] = ext.kavlith_ws_sdk_new(None, on_frame, lambda u: None, 0, 0)
        assert ext.kavlith_ws_sdk_open(handle[0], server.port, "n", 0) == 0
        assert done.wait(10)
        ext.kavlith_ws_sdk_close(handle[0])
        ext.kavlith_ws_sdk_release(handle[0])
        kinds = [e[0] for e in errors]
        assert kinds == ["RuntimeError"] * 3, errors
        assert "kavlith_ws_sdk_close" in errors[0][1]
        print("OK")
        server.stop()
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert "OK" in result.stdout


def test_raising_callable_is_reported_and_called_again():
    result = run_script(
        """
        reported = []
        sys.unraisablehook = lambda u: reported.append(type(u.exc_value).__name__)
        calls = [0]
        enough = threading.Event()
        def on_frame(user, *frame):
            calls[0] += 1
            if calls[0] >= 5:
                enough.set()
            raise KeyError("boom")
        h = ext.kavlith_ws_sdk_new(None, on_frame, lambda u: None, 0, 0)
        assert ext.kavlith_ws_sdk_open(h, server.port, "n", 0) == 0
        assert enough.wait(10)
        ext.kavlith_ws_sdk_close(h)
        ext.kavlith_ws_sdk_release(h)
        assert len(reported) == calls[0] and set(reported) == {"KeyError"}, (calls, reported)
        print("OK")
        server.stop()
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert "OK" in result.stdout


@pytest.mark.parametrize("server_action", ["keep streaming", "close at exit"])
def test_interpreter_exits_cleanly_with_an_open_client(server_action):
    close_at_exit = server_action == "close at exit"
    result = run_script(
        f"""
        import atexit
        got = threading.Event()
        h = ext.kavlith_ws_sdk_new(None, lambda u, *f: got.set(), lambda u: None, 0, 0)
        assert ext.kavlith_ws_sdk_open(h, server.port, "n", 0) == 0
        assert got.wait(10)
        if {close_at_exit}:
            atexit.register(server.stop)
        print("EXITING", flush=True)
        """,
        timeout=30.0,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert "EXITING" in result.stdout


def test_successful_open_logs_connect_and_the_hello_frame_on_stdout():
    result = run_script(
        """
        h = ext.kavlith_ws_sdk_new(None, lambda u, *f: None, lambda u: None, 0, 0)
        print("BEGIN", flush=True)
        assert ext.kavlith_ws_sdk_open(h, server.port, "n", 0) == 0
        print("END", flush=True)
        ext.kavlith_ws_sdk_release(h)
        server.stop()
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    out = result.stdout.split("BEGIN", 1)[1].split("END", 1)[0]
    entry = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(\w+)\] ")
    channels = [m.group(1) for m in map(entry.match, out.splitlines()) if m]
    assert channels.count("connect") == 2
    assert channels.count("frame_header") == 2
    assert channels.count("frame_payload") == 1
    assert "devel" not in channels
