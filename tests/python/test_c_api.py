"""The C library through ctypes, as a host program uses it: handles that name no live client
(NULL, released, released twice, foreign pointers, numbers never handed out) are refused by
every function with its documented result, and NULL callbacks mean "no callback".

Each case runs in a child process with a time-out: before the checks, a stale handle was a use
after free that crashed the process, and a NULL callback crashed it at the next frame."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from typing import Any

import pytest
from c_library import HERE, INVALID_ARGUMENT, library_path

CLIB = library_path()
pytestmark = pytest.mark.skipif(
    CLIB is None, reason="needs the C library from the C++ build (scripts/test.sh builds it)"
)

PRELUDE = """\
import ctypes, json, sys, time
sys.path.insert(0, sys.argv[1])
import c_library
from c_library import CLOSE_CB, POSE_CB, QuatMsg
lib = c_library.load(sys.argv[2])
"""


def run_child(body: str, *args: str) -> tuple[Any, str]:
    """Runs PRELUDE + body with the C library; returns its last JSON line and its stderr."""
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), str(HERE), str(CLIB), *args],
        capture_output=True,
        text=True,
        errors="replace",  # the library's log prints raw payload bytes
        timeout=120,
        check=False,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-1500:], proc.stderr[-1500:])
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


BAD_HANDLES = """\
from kavlith_ws_sdk.sim.server import free_port

fn = sys.argv[3]
port = free_port()  # if a bad handle got through, open would fail fast instead of connecting
released = lib.kavlith_ws_sdk_new(0, 0)
lib.kavlith_ws_sdk_release(released)
twice = lib.kavlith_ws_sdk_new(0, 0)
lib.kavlith_ws_sdk_release(twice)
lib.kavlith_ws_sdk_release(twice)
reused = lib.kavlith_ws_sdk_new(0, 0)
lib.kavlith_ws_sdk_release(reused)
later = [lib.kavlith_ws_sdk_new(0, 0) for _ in range(4)]  # would take the released memory
foreign = (ctypes.c_char * 4096).from_buffer_copy(b"\\x5a" * 4096)  # something else's address

cases = {
    "NULL": None,
    "released": released,
    "released twice": twice,
    "released, then new clients": reused,
    "foreign pointer": ctypes.addressof(foreign),
    "never handed out": 0x12345678,
    "next to a live one": later[0] + 1000,
}
noop_pose = POSE_CB(lambda msg, user: None)
noop_close = CLOSE_CB(lambda user: None)
msg = QuatMsg()
ctypes.memset(ctypes.byref(msg), 0x5C, ctypes.sizeof(msg))
untouched = bytes(msg)
call = {
    "open": lambda h: lib.kavlith_ws_sdk_open(h, port, b"n", 1, 0),
    "close": lib.kavlith_ws_sdk_close,
    "get_last_msg": lambda h: lib.kavlith_ws_sdk_get_last_msg(h, ctypes.byref(msg)),
    "set_pose_msg_callback": lambda h: lib.kavlith_ws_sdk_set_pose_msg_callback(h, None,
                                                                               noop_pose),
    "set_exception_close_callback": lambda h: lib.kavlith_ws_sdk_set_exception_close_callback(
        h, None, noop_close),
    "release": lib.kavlith_ws_sdk_release,
}[fn]
seen = {}
for name, handle in cases.items():
    print("case", name, flush=True)  # the last one printed is the one that crashed
    seen[name] = call(handle)
ok = (bytes(msg) == untouched and bytes(foreign) == b"\\x5a" * 4096
      and all(lib.kavlith_ws_sdk_get_last_msg(h, ctypes.byref(QuatMsg())) == -1 for h in later))
for h in later:
    lib.kavlith_ws_sdk_release(h)
print(json.dumps({"seen": seen, "live_clients_and_memory_untouched": ok}))
"""

# What each function returns for a handle that names no live client.
REFUSED = {
    "open": INVALID_ARGUMENT,
    "close": None,
    "get_last_msg": INVALID_ARGUMENT,
    "set_pose_msg_callback": None,
    "set_exception_close_callback": None,
    "release": None,
}


@pytest.mark.parametrize("fn", list(REFUSED))
def test_handles_that_name_no_live_client_are_refused_with_the_documented_result(fn: str) -> None:
    result, stderr = run_child(BAD_HANDLES, fn)
    assert result["live_clients_and_memory_untouched"] is True
    assert len(result["seen"]) == 7
    for case, value in result["seen"].items():
        assert value == REFUSED[fn], (case, value)
    # Each refusal is reported once. NULL to release is the documented no-op instead, and the
    # set-up's second release of "released twice" adds one line of its own.
    assert stderr.count(f"kavlith_ws_sdk_{fn}: ") == 7, stderr[-2000:]
    assert "is not a live handle" in stderr


NULL_CALLBACKS = """\
from kavlith_ws_sdk.sim.schema import frame_envelope
from kavlith_ws_sdk.sim.server import CaptureServer

FRAME = frame_envelope([1, 2, 3], [0.1] * 72, 7).SerializeToString()

async def stream(server, conn):
    for _ in range(20):
        await conn.send(FRAME)

how = sys.argv[3]
calls = []
pose = POSE_CB(lambda msg, user: calls.append("frame"))
close = CLOSE_CB(lambda user: calls.append("close"))
# The server closes each connection 1.5 s after accepting it, once open has returned.
server = CaptureServer(close_after=1.5, streamer=stream).start()
h = lib.kavlith_ws_sdk_new(0, 0)
if how == "set, then NULL":
    lib.kavlith_ws_sdk_set_pose_msg_callback(h, None, pose)
    lib.kavlith_ws_sdk_set_exception_close_callback(h, None, close)
    lib.kavlith_ws_sdk_set_pose_msg_callback(h, None, POSE_CB())
    lib.kavlith_ws_sdk_set_exception_close_callback(h, None, CLOSE_CB())
opened = lib.kavlith_ws_sdk_open(h, server.port, b"n", 1, 0)
time.sleep(2.0)  # the frames and the server's close have come and gone
msg = QuatMsg()
polled = lib.kavlith_ws_sdk_get_last_msg(h, ctypes.byref(msg))
reopened = lib.kavlith_ws_sdk_open(h, server.port, b"n", 1, 0)
lib.kavlith_ws_sdk_release(h)
server.stop()
print(json.dumps({"open": [opened, reopened], "polled": [polled, msg.timestamp],
                  "calls": calls}))
"""


@pytest.mark.parametrize("how", ["never set", "set, then NULL"])
def test_null_callbacks_mean_no_callback(how: str) -> None:
    result, _ = run_child(NULL_CALLBACKS, how)
    assert result == {"open": [0, 0], "polled": [0, 7], "calls": []}
