"""The native module belongs to the interpreter that loaded it: built for its version and ABI,
one shared object for both modules, and on Windows linked with this interpreter's DLL alone.
Its bindings document themselves, name their results, and let the collector free a stream."""

from __future__ import annotations

import gc
import importlib.machinery
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from typing import Any, List

import pytest
from conftest import frame_bytes, unraisable_reports

import kavlith_ws_sdk_ext
from kavlith_ws_sdk import _core
from kavlith_ws_sdk.sim.server import CaptureServer


def test_both_modules_come_from_one_shared_object_built_for_this_interpreter() -> None:
    path = kavlith_ws_sdk_ext.__file__
    assert path is not None and _core.__file__ == path
    if sys.version_info >= (3, 11):
        # The stable-ABI build serves 3.11 and later: ".abi3.so", or the bare ".pyd" on Windows.
        assert path.endswith(".pyd" if sys.platform == "win32" else ".abi3.so"), path
    else:
        # One build per version: the first suffix names it (".cp38-win_amd64.pyd",
        # ".cpython-39-x86_64-linux-gnu.so").
        assert path.endswith(importlib.machinery.EXTENSION_SUFFIXES[0]), path


def _loaded_modules() -> List[str]:
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    psapi = ctypes.WinDLL("psapi", use_last_error=True)
    kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    psapi.EnumProcessModules.argtypes = [
        wintypes.HANDLE,
        ctypes.POINTER(wintypes.HMODULE),
        wintypes.DWORD,
        ctypes.POINTER(wintypes.DWORD),
    ]
    psapi.GetModuleBaseNameW.argtypes = [
        wintypes.HANDLE,
        wintypes.HMODULE,
        wintypes.LPWSTR,
        wintypes.DWORD,
    ]
    process = kernel32.GetCurrentProcess()
    modules = (wintypes.HMODULE * 1024)()
    needed = wintypes.DWORD()
    assert psapi.EnumProcessModules(process, modules, ctypes.sizeof(modules), ctypes.byref(needed))
    names = []
    for m in modules[: needed.value // ctypes.sizeof(wintypes.HMODULE)]:
        buf = ctypes.create_unicode_buffer(260)
        psapi.GetModuleBaseNameW(process, m, buf, len(buf))
        names.append(buf.value.lower())
    return names


@pytest.mark.skipif(sys.platform != "win32", reason="Windows DLLs")
def test_the_module_brings_no_other_python_dll_into_the_process() -> None:
    # A module linked against another version's python3X.dll would load that DLL beside this
    # interpreter's own and run with two interpreters' runtimes.
    names = _loaded_modules()
    ours = os.path.basename(kavlith_ws_sdk_ext.__file__ or "").lower()
    assert ours in names
    pythons = {n for n in names if n.startswith("python3") and n.endswith(".dll")}
    major, minor = sys.version_info[:2]
    # python3.dll is the stable ABI's forwarder, loaded by other extensions; it is no runtime.
    assert pythons - {"python3.dll"} == {f"python{major}{minor}.dll"}, sorted(pythons)


# -- the bindings' own contract ---------------------------------------------------------------

NATIVE_CALLABLES = [
    *(getattr(kavlith_ws_sdk_ext, name) for name in kavlith_ws_sdk_ext.__dict__ if name[0] != "_"),
    _core.Stream,
    *(getattr(_core.Stream, name) for name in _core.Stream.__dict__ if name[0] != "_"),
    _core.Waker,
    *(getattr(_core.Waker, name) for name in _core.Waker.__dict__ if name[0] != "_"),
    _core.on_io_thread,
    _core.set_frame_type,
    _core.shutdown,
]


@pytest.mark.parametrize("fn", NATIVE_CALLABLES, ids=lambda fn: fn.__qualname__)
def test_every_native_function_has_a_signature_and_a_docstring(fn: Any) -> None:
    # Before 3.10 a type made with PyType_FromSpec drops its docstring's signature line.
    if not (isinstance(fn, type) and sys.version_info < (3, 10)):
        inspect.signature(fn)  # raises without a signature line in the docstring
    doc = inspect.getdoc(fn)
    assert doc and len(doc) > 20, doc


def make_stream(owner: Any, on_frame: Any, queue_size: int = 16) -> Any:
    return _core.Stream(owner, on_frame, lambda owner: None, None, 0, False, queue_size, 10**9)


def test_stats_unpack_as_the_seven_tuple_and_name_every_field(server: CaptureServer) -> None:
    stream = make_stream(None, lambda owner, frame: None)
    try:
        assert stream.stats().latest_age_ns is None  # before the first frame
        assert stream.open(server.port, b"stats", 0) == 0
        server.wait_for_hellos(1)
        before_ns = time.time_ns()
        for ts in (before_ns // 1_000_000, before_ns // 1_000_000 + 1):
            server.send(frame_bytes(timestamp=ts))
        assert stream.wait(stream.epoch(), 5.0) == _core.WAIT_FRAMES
        deadline = time.monotonic() + 5.0
        while stream.stats().received < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        stats = stream.stats()
        received, dropped, queued, rate_hz, window_s, latest_ns, lag_ns = stats
        assert len(stats) == 7 and isinstance(stats, tuple)
        assert (received, dropped, queued, window_s) == (2, 0, 2, 1.0)
        assert (stats.received, stats.queued, stats[2]) == (received, queued, queued)
        assert rate_hz > 0 and stats.rate_hz == rate_hz
        assert latest_ns == stats.latest_received_ns <= time.monotonic_ns()
        # Stamped with this machine's wall clock in ms: a lag from 0 to a few seconds.
        assert lag_ns == stats.latest_lag_ns and -1_000_000 <= lag_ns < 5 * 10**9
        assert 0 <= stats.latest_age_ns < 5 * 10**9
    finally:
        stream.release()


def test_wait_results_are_named_by_what_ended_the_wait(server: CaptureServer) -> None:
    stream = make_stream(None, lambda owner, frame: None)
    try:
        assert stream.wait(stream.epoch(), 0.05) == _core.WAIT_TIMED_OUT == 2
        epoch = stream.epoch()
        stream.interrupt()
        assert stream.wait(epoch, 5.0) == _core.WAIT_INTERRUPTED == 1
        assert stream.open(server.port, b"wait", 0) == 0
        server.wait_for_hellos(1)
        server.send(frame_bytes(timestamp=5))
        assert stream.wait(stream.epoch(), 5.0) == _core.WAIT_FRAMES == 0
    finally:
        stream.release()


class Owner:
    """Holds its stream, which holds the owner's bound method and the owner itself: a cycle."""

    def __init__(self) -> None:
        self.frames = 0
        self.stream = make_stream(self, Owner.on_frame)

    def on_frame(self, frame: Any) -> None:
        self.frames += 1


def test_a_reference_cycle_through_a_stream_is_collected_and_ends_its_connection(
    server: CaptureServer,
) -> None:
    owner = Owner()
    assert gc.is_tracked(owner.stream)
    owner.stream.enable_frame_hook(True)
    assert owner.stream.open(server.port, b"cycle", 0) == 0
    server.wait_for_hellos(1)
    server.send(frame_bytes(timestamp=1))
    assert owner.stream.wait(owner.stream.epoch(), 5.0) == _core.WAIT_FRAMES
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None
    # The stream went with it: its I/O thread stopped and the connection ended.
    assert server.wait_for_close(10.0) is not None


def test_no_callback_runs_once_the_collector_has_cleared_the_owner(server: CaptureServer) -> None:
    # Frames keep coming while the cycle is collected. The collector clears the owner's
    # attributes, which drops the stream; the stream then gives the lock up while its I/O thread
    # stops, and a frame callback waiting for the lock would meet an owner with no attributes.
    payload = frame_bytes(timestamp=1)
    with unraisable_reports() as reports:
        for round_ in range(1, 4):
            owner = Owner()
            owner.stream.enable_frame_hook(True)
            assert owner.stream.open(server.port, b"cycle", 0) == 0
            server.wait_for_hellos(round_)
            stop = threading.Event()

            def flood() -> None:
                try:
                    while not stop.is_set():
                        server.send_many([payload] * 50)
                except Exception:  # the connection ended under the flood: what this test does
                    pass

            sender = threading.Thread(target=flood)
            sender.start()
            try:
                deadline = time.monotonic() + 10.0
                while owner.frames < 200 and time.monotonic() < deadline:
                    time.sleep(0.01)
                assert owner.frames >= 200
                gone = weakref.ref(owner)
                del owner
                gc.collect()
                assert gone() is None
            finally:
                stop.set()
                sender.join(30.0)
            assert not sender.is_alive()
            assert server.wait_for_close(10.0) is not None
    assert [(r.exc_type, str(r.exc_value)) for r in reports] == []


def test_a_stream_whose_last_reference_goes_in_its_own_close_callback_ends_cleanly() -> None:
    # Collected on its own I/O thread, the stream is freed while that thread still finishes the
    # close: it writes the close's log line after the close callback. That line must not reach
    # the freed object (it did). It runs in a child process whose allocator fills freed memory
    # (PYTHONMALLOC=debug), so that a use after the free crashes, and a crash fails this test only.
    script = textwrap.dedent(
        """
        import time
        from kavlith_ws_sdk import _core
        from kavlith_ws_sdk.sim.server import CaptureServer

        server = CaptureServer().start()
        closed = []
        lines = []
        for round_ in range(1, 6):
            holder = []

            def on_close(owner, holder=holder):
                holder.clear()  # the stream's last reference
                closed.append(round_)

            holder.append(
                _core.Stream(None, lambda owner, frame: None, on_close,
                             lambda is_error, line: lines.append(line), 0, False, 16, 10**9)
            )
            assert holder[0].open(server.port, b"own-close", 0) == 0
            server.wait_for_hellos(round_)
            server.close_peer(1000)
            deadline = time.monotonic() + 10.0
            while len(closed) < round_ and time.monotonic() < deadline:
                time.sleep(0.01)
            assert not holder, round_
        time.sleep(0.2)  # the last stream's thread ends
        server.stop()
        print("closed", len(closed))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        env={**os.environ, "PYTHONMALLOC": "debug"},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stdout.strip()) == (0, "closed 5"), done.stderr
