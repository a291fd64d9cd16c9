"""The crash dump: a process that created a client and then dies of a fault or an abort leaves
KavlithSDKCrashDump_<pid>.dmp in its current directory and still dies of its signal.

Every crash happens in a child interpreter (``sys.executable -c``) whose current directory is
the test's tmp_path. The dumps are read by independent parsers: the ``minidump`` package and,
where installed, lldb.
"""

from __future__ import annotations

import logging
import os
import platform
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

if sys.platform == "win32":
    pytest.skip(
        "Linux's signal handlers and their dumps (Windows: test_crash_dump_windows.py)",
        allow_module_level=True,
    )
if platform.machine() not in ("x86_64", "AMD64"):
    pytest.skip(
        f"no crash dumps on {platform.machine()}: the writer records x86-64 CPU state only",
        allow_module_level=True,
    )

from minidump.minidumpfile import MinidumpFile  # noqa: E402
from minidump.streams.SystemInfoStream import PLATFORM_ID, PROCESSOR_ARCHITECTURE  # noqa: E402

CHILD_TIMEOUT = 60.0
LINUX_MAPS_STREAM = 0x47670009

# Creates a client (which installs the crash handler) and reports the child's pid first, so the
# test knows which file to expect even though the child dies.
PRELUDE = """\
import ctypes, os, sys, threading, time
import kavlith_ws_sdk_ext as ext

def noop(*args):
    pass

print(os.getpid(), flush=True)
handle = ext.kavlith_ws_sdk_new(None, noop, noop, 0, 0)
"""

NULL_READ = "ctypes.string_at(0)"

# Nested lists make repr recurse in C; with the recursion limit lifted the C stack overflows.
# (Python 3.12 and later stop such recursion with a fixed C-level limit.)
STACK_OVERFLOW = """\
sys.setrecursionlimit(1 << 30)
nested = []
for _ in range(1_000_000):
    nested = [nested]
repr(nested)
"""

# A crash inside a callback, so on the library's own I/O thread: the server closes the
# connection after open has returned, and the exception-close callback faults.
IO_THREAD_CRASH = """\
from kavlith_ws_sdk.sim.server import CaptureServer

def crash_on_close(user):
    {crash}

server = CaptureServer(close_after=2.0).start()
client = ext.kavlith_ws_sdk_new(None, noop, crash_on_close, 0, 0)
assert ext.kavlith_ws_sdk_open(client, server.port, "crash", 0) == 0
time.sleep(30)  # the close comes about a second after open returned and ends the process
"""


def run_child(cwd: Path, body: str, env: dict[str, str] | None = None) -> tuple[int, int, str]:
    """Runs PRELUDE + body in a child interpreter in ``cwd``: (returncode, pid, stderr)."""
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        cwd=cwd,
        env=None if env is None else {**os.environ, **env},
        check=False,
        capture_output=True,
        text=True,
        errors="replace",  # the endpoint's frame log prints raw payload bytes
        timeout=CHILD_TIMEOUT,
    )
    first_line = proc.stdout.splitlines()[0] if proc.stdout else ""
    assert first_line.isdigit(), f"child printed no pid; stderr:\n{proc.stderr}"
    return proc.returncode, int(first_line), proc.stderr


def dump_name(pid: int) -> str:
    return f"KavlithSDKCrashDump_{pid}.dmp"


def parse(path: Path) -> MinidumpFile:
    # The package also tries to read a Windows process environment block and logs an error
    # when there is none; that is not a finding about our file.
    logging.disable(logging.ERROR)
    try:
        return MinidumpFile.parse_bytes(path.read_bytes())
    finally:
        logging.disable(logging.NOTSET)


def raw_stream(path: Path, stream_type: int) -> bytes | None:
    """A stream's bytes, read with the header and directory layout alone."""
    data = path.read_bytes()
    signature, version, count, directory = struct.unpack_from("<IIII", data, 0)
    assert (signature, version & 0xFFFF) == (0x504D444D, 0xA793)
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if kind == stream_type:
            return data[rva : rva + size]
    return None


def crashing_thread(md: MinidumpFile):
    tid = md.exception.exception_records[0].ThreadId
    return next(t for t in md.threads.threads if t.ThreadId == tid)


def check_dump(path: Path, pid: int, signo: int, *, on_main_thread: bool) -> MinidumpFile:
    """What every dump must show to a reader: system, exception, crashing thread, modules."""
    md = parse(path)
    assert md.sysinfo.ProcessorArchitecture == PROCESSOR_ARCHITECTURE.AMD64
    assert md.sysinfo.PlatformId == PLATFORM_ID.VER_PLATFORM_CRASHPAD_LINUX
    assert md.misc_info.ProcessId == pid

    (record,) = md.exception.exception_records
    assert record.ExceptionRecord.ExceptionCode_raw == signo
    assert (record.ThreadId == pid) == on_main_thread  # the main thread's id is the pid
    thread_ids = [t.ThreadId for t in md.threads.threads]
    assert thread_ids[0] == record.ThreadId
    assert pid in thread_ids and len(set(thread_ids)) == len(thread_ids)

    thread = crashing_thread(md)
    stack = thread.Stack
    assert stack.DataSize > 0
    assert stack.StartOfMemoryRange <= thread.ContextObject.Rsp
    assert thread.ContextObject.Rsp < stack.StartOfMemoryRange + stack.DataSize
    assert thread.ContextObject.Rip != 0
    # The stack bytes are in the file where the descriptor says, also through the memory list.
    reader = md.get_reader()
    assert (
        reader.read(stack.StartOfMemoryRange, 16) == path.read_bytes()[stack.Rva : stack.Rva + 16]
    )

    names = [os.path.basename(m.name) for m in md.modules.modules]
    assert any(n.startswith(("libpython", "python")) for n in names), names
    assert any(n.startswith("kavlith_ws_sdk_ext") for n in names), names
    maps = raw_stream(path, LINUX_MAPS_STREAM)
    assert maps is not None and b"[stack]" in maps
    return md


def lldb_backtrace(path: Path) -> str:
    proc = subprocess.run(
        ["lldb", "--no-lldbinit", "--batch", "--core", str(path), "-o", "thread backtrace"],
        check=False,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
    )
    return proc.stdout


needs_lldb = pytest.mark.skipif(shutil.which("lldb") is None, reason="lldb is not installed")


# (body, signal, crash on the main thread, patterns lldb's backtrace must match: the crashing
# function and one caller further up, which shows the stack was unwound from the dump)
CRASHES = {
    "null_read_main_thread": (NULL_READ, signal.SIGSEGV, True, [r"`string_at\b", r"`ffi_call\b"]),
    "abort": ("os.abort()", signal.SIGABRT, True, [r"libc\.so\.6`(__GI_)?abort\b", r"`os_abort\b"]),
    "null_read_plain_thread": (
        "t = threading.Thread(target=ctypes.string_at, args=(0,))\nt.start()\nt.join()\n",
        signal.SIGSEGV,
        False,
        # CPython's thread entry point: t_bootstrap up to 3.9, thread_run from 3.10.
        [r"`string_at\b", r"`(thread_run|t_bootstrap)\b"],
    ),
    "null_read_io_thread": (
        IO_THREAD_CRASH.format(crash=NULL_READ),
        signal.SIGSEGV,
        False,
        [r"`string_at\b", r" kavlith_ws_sdk_ext\.(cpython|abi3)"],
    ),
}


@pytest.mark.parametrize("case", list(CRASHES), ids=list(CRASHES))
def test_crash_leaves_one_readable_dump_and_dies_of_its_signal(tmp_path: Path, case: str) -> None:
    body, signo, on_main, _ = CRASHES[case]
    returncode, pid, stderr = run_child(tmp_path, body)
    assert returncode == -signo, stderr
    assert [p.name for p in tmp_path.iterdir()] == [dump_name(pid)]
    md = check_dump(tmp_path / dump_name(pid), pid, signo, on_main_thread=on_main)
    if signo == signal.SIGSEGV:
        assert md.exception.exception_records[0].ExceptionRecord.ExceptionAddress == 0


@needs_lldb
@pytest.mark.parametrize("case", list(CRASHES), ids=list(CRASHES))
def test_lldb_backtrace_names_the_crashing_functions(tmp_path: Path, case: str) -> None:
    body, signo, _, patterns = CRASHES[case]
    returncode, pid, stderr = run_child(tmp_path, body)
    assert returncode == -signo, stderr
    bt = lldb_backtrace(tmp_path / dump_name(pid))
    assert f"stop reason = signal {signal.Signals(signo).name}" in bt, bt
    frames = [line for line in bt.splitlines() if "frame #" in line]
    for pattern in patterns:
        assert any(re.search(pattern, f) for f in frames), (pattern, bt)


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="C recursion is capped from Python 3.12")
@pytest.mark.parametrize(
    "body, on_main",
    [(STACK_OVERFLOW, True), (IO_THREAD_CRASH.format(crash="exec(STACK_OVERFLOW)"), False)],
    ids=["main_thread", "io_thread"],
)
def test_stack_overflow_is_dumped_from_the_alternate_stack(
    tmp_path: Path, body: str, on_main: bool
) -> None:
    # Without an alternate signal stack the handler cannot run on an exhausted stack and the
    # kernel kills the process without a dump.
    body = f"STACK_OVERFLOW = {STACK_OVERFLOW!r}\n" + body
    returncode, pid, stderr = run_child(tmp_path, body)
    assert returncode == -signal.SIGSEGV, stderr
    md = parse(tmp_path / dump_name(pid))
    (record,) = md.exception.exception_records
    assert record.ExceptionRecord.ExceptionCode_raw == signal.SIGSEGV
    assert (record.ThreadId == pid) == on_main
    thread = crashing_thread(md)
    # The stack pointer may sit just below the stack's lowest page; the capture starts there.
    assert thread.Stack.DataSize > 0
    assert thread.Stack.StartOfMemoryRange - thread.ContextObject.Rsp < 64 * 1024


def test_unwritable_directory_leaves_nothing_and_still_dies_of_the_signal(tmp_path: Path) -> None:
    # Removing the current directory makes every create in it fail, for root as well.
    body = """\
    gone = os.path.join(os.getcwd(), "gone")
    os.mkdir(gone)
    os.chdir(gone)
    os.rmdir(gone)
    ctypes.string_at(0)
    """
    returncode, _, stderr = run_child(tmp_path, body)
    assert returncode == -signal.SIGSEGV, stderr
    assert list(tmp_path.iterdir()) == []


def test_two_crashed_processes_leave_two_files(tmp_path: Path) -> None:
    pids: list[int] = []
    for _ in range(2):
        returncode, pid, stderr = run_child(tmp_path, "os.abort()")
        assert returncode == -signal.SIGABRT, stderr
        pids.append(pid)
    assert pids[0] != pids[1]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(dump_name(p) for p in pids)
    for pid in pids:
        assert parse(tmp_path / dump_name(pid)).misc_info.ProcessId == pid


def test_existing_file_of_the_same_pid_is_replaced(tmp_path: Path) -> None:
    # A reused pid: the older file of that name is truncated and rewritten, not appended to.
    body = """\
    with open("KavlithSDKCrashDump_%d.dmp" % os.getpid(), "wb") as old:
        old.write(b"\\xff" * (8 << 20))
    os.abort()
    """
    returncode, pid, stderr = run_child(tmp_path, body)
    assert returncode == -signal.SIGABRT, stderr
    path = tmp_path / dump_name(pid)
    assert path.stat().st_size < 8 << 20
    assert path.read_bytes()[:4] == b"MDMP"
    assert parse(path).misc_info.ProcessId == pid


# faulthandler stands for a host's own crash handler: a C-level handler that prints its report
# and then hands the signal to the handler it displaced. Before the first client it is the
# handler ours displaces; between two clients it displaces ours (and later chains back to it),
# and the second creation puts ours in front again.
FAULTHANDLER_ORDER = {
    # PYTHONFAULTHANDLER enables it at start-up, before the prelude creates the first client.
    "before_the_first_client": ("ctypes.string_at(0)", {"PYTHONFAULTHANDLER": "1"}),
    "between_two_clients": (
        """\
        import faulthandler
        faulthandler.enable()
        ext.kavlith_ws_sdk_new(None, noop, noop, 0, 0)
        ctypes.string_at(0)
        """,
        None,
    ),
}


@pytest.mark.parametrize("order", list(FAULTHANDLER_ORDER), ids=list(FAULTHANDLER_ORDER))
def test_a_hosts_handler_runs_once_after_the_dump(tmp_path: Path, order: str) -> None:
    body, env = FAULTHANDLER_ORDER[order]
    returncode, pid, stderr = run_child(tmp_path, body, env)
    assert returncode == -signal.SIGSEGV, stderr
    assert stderr.count("Fatal Python error: Segmentation fault") == 1, stderr
    check_dump(tmp_path / dump_name(pid), pid, signal.SIGSEGV, on_main_thread=True)


def test_importing_the_module_installs_no_handler(tmp_path: Path) -> None:
    # Importing the module alone installs nothing: the handler comes with the first client.
    proc = subprocess.run(
        [sys.executable, "-c", "import ctypes, kavlith_ws_sdk_ext\nctypes.string_at(0)"],
        cwd=tmp_path,
        check=False,
        capture_output=True,
        timeout=CHILD_TIMEOUT,
    )
    assert proc.returncode == -signal.SIGSEGV
    assert list(tmp_path.iterdir()) == []
