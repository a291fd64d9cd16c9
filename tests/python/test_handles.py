"""Handles of the raw module: one that names no live client raises instead of crashing, and a
release never frees a client under another thread's call, a frame or a close from the server.

Every case runs in a child process with a time-out, so a regression shows up as that process's
crash (or hang) with the case it was running, not as a dead test run."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from typing import Any

import pytest
from gauges import CHILD_IMPORT


def run_child(script: str, *args: str, timeout: float = 120.0) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", CHILD_IMPORT + textwrap.dedent(script), *args],
        capture_output=True,
        text=True,
        errors="replace",  # the library's log prints raw payload bytes
        timeout=timeout,
        check=False,
    )


def last_json(result: subprocess.CompletedProcess) -> Any:
    assert result.returncode == 0, (result.returncode, result.stdout[-1500:], result.stderr[-1500:])
    return json.loads(result.stdout.strip().splitlines()[-1])


# -- a table of handles that name no live client, against every function ------------------------

BAD_HANDLES = r"""
import json, sys
import kavlith_ws_sdk_ext as ext
from kavlith_ws_sdk.sim.server import free_port

fn = sys.argv[1]
port = free_port()  # if a bad handle got through, open would fail fast instead of connecting

def noop(*args):
    pass

def new():
    return ext.kavlith_ws_sdk_new(None, noop, noop, 0, 0)

released = new()
ext.kavlith_ws_sdk_release(released)
twice = new()
ext.kavlith_ws_sdk_release(twice)
try:
    ext.kavlith_ws_sdk_release(twice)
except ValueError:
    pass
reused = new()
ext.kavlith_ws_sdk_release(reused)
later = [new() for _ in range(4)]  # would take the released clients' memory
live = later[0]

class Index:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        return self.value

cases = {
    "released": released,
    "released twice": twice,
    "released, then new clients": reused,
    "never handed out": 12345678,
    "next to live ones": max(later) + 1000,
    "zero": 0,
    "negative": -1,
    "negative, live in 64-bit two's complement": live - 2**64,
    "live plus 2**64": live + 2**64,
    "beyond 64 bits": 2**70,
    "__index__ of a released one": Index(released),
    "None": None,
    "str of a live one": str(live),
    "float of a live one": float(live),
}
call = {
    "open": lambda h: ext.kavlith_ws_sdk_open(h, port, "n", 0),
    "close": ext.kavlith_ws_sdk_close,
    "get_last_msg": ext.kavlith_ws_sdk_get_last_msg,
    "release": ext.kavlith_ws_sdk_release,
}[fn]
seen = {}
for name, handle in cases.items():
    print("case", name, flush=True)  # the last one printed is the one that crashed
    try:
        seen[name] = ["returned", repr(call(handle))]
    except Exception as exc:
        seen[name] = [type(exc).__name__, str(exc)]
# The live clients were not touched; an integer's __index__ is honoured.
for h in later:
    assert ext.kavlith_ws_sdk_get_last_msg(Index(h)) is None
    ext.kavlith_ws_sdk_release(h)
print(json.dumps(seen))
"""

NOT_AN_INT = {"None", "str of a live one", "float of a live one"}


@pytest.mark.parametrize("fn", ["open", "close", "get_last_msg", "release"])
def test_handles_that_name_no_live_client_raise_and_leave_live_ones_alone(fn: str) -> None:
    seen: dict[str, list[str]] = last_json(run_child(BAD_HANDLES, fn))
    assert len(seen) == 14
    for case, (kind, text) in seen.items():
        if fn == "release" and case == "zero":
            assert (kind, text) == ("returned", "None"), case  # 0 is the null handle: a no-op
        elif case in NOT_AN_INT:
            assert kind == "TypeError", (case, kind, text)
            assert f"kavlith_ws_sdk_{fn}(): the handle must be an int" in text
        else:
            assert kind == "ValueError", (case, kind, text)
            assert f"kavlith_ws_sdk_{fn}()" in text and "is not a live handle" in text


# -- release while other threads use the same client --------------------------------------------

RACES = r"""
import json, os, sys, threading, time
import kavlith_ws_sdk_ext as ext
from gauges import threads
from kavlith_ws_sdk.sim.server import CaptureServer, SilentServer, free_port
from kavlith_ws_sdk.sim.schema import frame_envelope

import asyncio

mode = sys.argv[1]
FRAME = frame_envelope([1, 2, 3], [0.1] * 72, 1).SerializeToString()
lock = threading.Lock()
frames, closes = {}, {}  # per handle: callbacks seen
released_at = {}  # per handle: frames and closes counted when its release returned

async def paced(server, conn):
    for n in range(20000):  # 20 s at most
        for _ in range(20):
            await conn.send(FRAME)
        await asyncio.sleep(0.001)

def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as exc:
        return type(exc).__name__

class Box:
    # The user object: carries its client's handle (set once new has returned), so that the
    # callables count per client.
    pass

def new():
    box = Box()
    h = ext.kavlith_ws_sdk_new(box, on_frame, on_close, 0, 0)
    box.h = h
    return h

def on_frame(box, *frame):
    with lock:
        frames[box.h] = frames.get(box.h, 0) + 1

def on_close(box):
    time.sleep(0.001)  # widens the window in which a release meets a running close callable
    with lock:
        closes[box.h] = closes.get(box.h, 0) + 1

def release(h, results):
    results.append(outcome(ext.kavlith_ws_sdk_release, h))
    with lock:
        released_at[h] = (frames.get(h, 0), closes.get(h, 0))

def both(first, second):
    a, b = threading.Thread(target=first), threading.Thread(target=second)
    a.start(); b.start()
    a.join(30); b.join(30)
    assert not a.is_alive() and not b.is_alive(), "a call did not return"

def open_all(handles, port):
    # Side by side: each successful open waits 800 ms. The user id is the handle, so that the
    # server's connections can be told apart.
    codes = []
    def opener(h):
        codes.append(ext.kavlith_ws_sdk_open(h, port, "n", h))
    ts = [threading.Thread(target=opener, args=(h,)) for h in handles]
    for t in ts: t.start()
    for t in ts: t.join(30)
    assert codes == [0] * len(handles), codes

report = {"opens": [], "closes_called": [], "releases": []}
refs0 = (sys.getrefcount(on_frame), sys.getrefcount(on_close))
server = None
if mode == "open, silent peer":
    peer = SilentServer()
    port = peer.port
elif mode == "open, refused port":
    port = free_port()
else:
    server = CaptureServer(streamer=paced).start()
    port = server.port
threads0 = threads()

if mode == "open, silent peer":
    # The release lands anywhere from before the open starts to after its 800 ms wait.
    for rnd in range(2):
        handles = [new() for _ in range(6)]
        def go(i, h):
            both(lambda: report["opens"].append(outcome(ext.kavlith_ws_sdk_open, h, port, "n", 0)),
                 lambda: (time.sleep((rnd * 6 + i) * 0.075), release(h, report["releases"])))
        ts = [threading.Thread(target=go, args=(i, h)) for i, h in enumerate(handles)]
        for t in ts: t.start()
        for t in ts: t.join(60)
    # Once a release has begun, new calls on the handle raise at once, while it still waits
    # for the open in progress (which has most of its 800 ms left).
    h = new()
    opener = threading.Thread(target=lambda: report["opens"].append(
        outcome(ext.kavlith_ws_sdk_open, h, port, "n", 0)))
    opener.start()
    time.sleep(0.1)
    releaser = threading.Thread(target=release, args=(h, report["releases"]))
    releaser.start()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if outcome(ext.kavlith_ws_sdk_get_last_msg, h) == "ValueError":
            break
        time.sleep(0.001)
    report["call_during_release"] = outcome(ext.kavlith_ws_sdk_close, h)
    report["release_was_waiting"] = releaser.is_alive() and opener.is_alive()
    opener.join(30); releaser.join(30)
    peer.close()
elif mode == "open, refused port":
    for i in range(150):
        h = new()
        both(lambda: report["opens"].append(outcome(ext.kavlith_ws_sdk_open, h, port, "n", 0)),
             lambda: (time.sleep((i % 15) * 0.0002), release(h, report["releases"])))
elif mode == "close, streaming":
    for rnd in range(2):
        handles = [new() for _ in range(6)]
        open_all(handles, port)
        for i, h in enumerate(handles):
            both(lambda: report["closes_called"].append(outcome(ext.kavlith_ws_sdk_close, h)),
                 lambda: (time.sleep(i * 0.002), release(h, report["releases"])))
elif mode == "close from the server, streaming":
    for rnd in range(2):
        handles = [new() for _ in range(6)]
        open_all(handles, port)
        server.wait_for_hellos(6 * (rnd + 1))
        peer_of = {json.loads(p.hello)["uid"]: n for n, p in enumerate(server.peers)}
        for i, h in enumerate(handles):
            # The server closes the client's connection while the client is released.
            both(lambda: server.close_peer(peer=peer_of[h]),
                 lambda: (time.sleep(i * 0.003), release(h, report["releases"])))

time.sleep(0.3)  # any callable called after its release returned would show now
with lock:
    report["late_callbacks"] = sum(
        (frames.get(h, 0), closes.get(h, 0)) != seen for h, seen in released_at.items())
    report["frames"] = sum(frames.values())
    report["max_closes_per_client"] = max(closes.values(), default=0)
report["released"] = len(released_at)
if server is not None:
    server.stop()
deadline = time.monotonic() + 5
while threads() > threads0 and time.monotonic() < deadline:
    time.sleep(0.01)
report["threads"] = [threads0, threads()]
report["refs"] = [list(refs0), [sys.getrefcount(on_frame), sys.getrefcount(on_close)]]
print(json.dumps(report))
"""


@pytest.mark.parametrize(
    "mode",
    [
        "open, silent peer",
        "open, refused port",
        "close, streaming",
        "close from the server, streaming",
    ],
)
def test_release_racing_calls_frames_and_server_close_returns_and_frees_nothing_in_use(
    mode: str,
) -> None:
    result = run_child(RACES, mode)
    seen = last_json(result)
    # The library reports its own internal failures (a broken promise, a thread it could not
    # join) on stderr; a client freed under a call shows up there if it does not crash.
    assert "failed:" not in result.stderr, result.stderr[-1500:]
    assert set(seen["releases"]) == {None} and seen["released"] == len(seen["releases"])
    assert seen["late_callbacks"] == 0
    assert seen["threads"][1] <= seen["threads"][0], "I/O threads left behind"
    assert seen["refs"][1] == seen["refs"][0], "references to the callables leaked or lost"
    if mode.startswith("open"):
        # Either the open ran first (its own outcome), or the release did (ValueError).
        assert set(seen["opens"]) <= {0, 2, 3, "ValueError"}, seen["opens"]
        assert len(seen["opens"]) == len(seen["releases"])
    if mode == "open, silent peer":
        assert seen["call_during_release"] == "ValueError"
        assert seen["release_was_waiting"] is True
    if mode == "open, refused port":
        assert seen["opens"].count(2) + seen["opens"].count("ValueError") == 150
    if mode == "close, streaming":
        assert set(seen["closes_called"]) <= {None, "ValueError"}
        assert seen["frames"] > 0
    if mode == "close from the server, streaming":
        assert seen["frames"] > 0
        assert seen["max_closes_per_client"] <= 1


# -- two clients whose callables release each other ---------------------------------------------

MUTUAL_RELEASE = r"""
import json, threading, time
import kavlith_ws_sdk_ext as ext
from kavlith_ws_sdk.sim.server import CaptureServer
from kavlith_ws_sdk.sim.schema import frame_envelope

FRAME = frame_envelope([1, 2, 3], [0.1] * 72, 1).SerializeToString()

async def stream(server, conn):
    for _ in range(200):
        await conn.send(FRAME)

servers = [CaptureServer(streamer=stream).start() for _ in range(2)]
meet = threading.Barrier(2, timeout=10)
outcomes = {}
handles = []

def on_frame(me, *frame):
    if me in outcomes:
        return
    outcomes[me] = "waiting"
    meet.wait()  # both callables are running; now each releases the other's client
    try:
        ext.kavlith_ws_sdk_release(handles[1 - me])
        outcomes[me] = "released"
    except RuntimeError as exc:
        outcomes[me] = str(exc)

handles = [ext.kavlith_ws_sdk_new(i, on_frame, lambda me: None, 0, 0) for i in range(2)]
for h, s in zip(handles, servers):
    threading.Thread(target=ext.kavlith_ws_sdk_open, args=(h, s.port, "n", 0)).start()
deadline = time.monotonic() + 30
while time.monotonic() < deadline and (len(outcomes) < 2 or "waiting" in outcomes.values()):
    time.sleep(0.01)
time.sleep(0.2)
left = []
for h in handles:
    try:
        ext.kavlith_ws_sdk_release(h)
        left.append(h)
    except ValueError:
        pass
for s in servers:
    s.stop()
print(json.dumps({"outcomes": [outcomes.get(0), outcomes.get(1)], "left": len(left)}))
"""


def test_callables_releasing_each_others_client_do_not_deadlock() -> None:
    # Each callable waits in its release for the other's I/O thread. The second of the two
    # cannot wait (the released client's callable is the one waiting for it) and raises; the
    # first completes, and the refused client is still live for a later release.
    seen = last_json(run_child(MUTUAL_RELEASE, timeout=60))
    refused = [o for o in seen["outcomes"] if o != "released"]
    assert seen["outcomes"].count("released") == 1, seen
    assert len(refused) == 1 and "two clients releasing each other" in refused[0], seen
    assert seen["left"] == 1
