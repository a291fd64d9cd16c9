"""The crash dump from a Windows CPython: a process that created a client and then faults leaves
KavlithSDKCrashDump_<pid>.dmp in its current directory and ends with the exception's code.

Every crash happens in a child interpreter (``sys.executable -c``) whose current directory is
the test's tmp_path. ctypes catches access violations on Windows, so the faults come from
``faulthandler._read_null()``, a plain read of address 0 in C (faulthandler itself stays off).
The dumps are read with the ``minidump`` package.
"""

from __future__ import annotations

import logging
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Tuple

import pytest

if sys.platform != "win32":
    pytest.skip("Windows' unhandled-exception filter and its minidumps", allow_module_level=True)

from minidump.constants import MINIDUMP_STREAM_TYPE  # noqa: E402
from minidump.minidumpfile import MinidumpFile  # noqa: E402
from minidump.streams.SystemInfoStream import PLATFORM_ID, PROCESSOR_ARCHITECTURE  # noqa: E402

CHILD_TIMEOUT = 120.0
ACCESS_VIOLATION = 0xC0000005
# SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX: where no filter of ours handles a fault, the
# system's last resort must not start a debugger or show a dialog, which would wait for nobody.
NO_FAULT_DIALOG = 0x0003

# Creates a client (which installs the filter) and reports the process id and the main thread's
# id first, so the test knows which file to expect and which thread faulted.
PRELUDE = """\
import ctypes, faulthandler, os, sys, threading, time
import kavlith_ws_sdk_ext as ext

ctypes.windll.kernel32.SetErrorMode(NO_FAULT_DIALOG)

def noop(*args):
    pass

print(os.getpid(), threading.get_native_id(), flush=True)
handle = ext.kavlith_ws_sdk_new(None, noop, noop, 0, 0)
"""

# A fault inside a callback, so on the library's own I/O thread: the server closes the
# connection after open has returned, and the exception-close callback faults.
IO_THREAD_CRASH = """\
from kavlith_ws_sdk.sim.server import CaptureServer

def crash_on_close(user):
    faulthandler._read_null()

server = CaptureServer(close_after=2.0).start()
client = ext.kavlith_ws_sdk_new(None, noop, crash_on_close, 0, 0)
assert ext.kavlith_ws_sdk_open(client, server.port, "crash", 0) == 0
time.sleep(60)  # the close comes about a second after open returned and ends the process
"""

# (body, the fault is on the main thread)
CRASHES = {
    "main_thread": ("faulthandler._read_null()", True),
    "plain_thread": (
        "t = threading.Thread(target=faulthandler._read_null)\nt.start()\nt.join()\n",
        False,
    ),
    "io_thread": (IO_THREAD_CRASH, False),
}


def run_child(cwd: Path, body: str) -> Tuple[int, int, int, str]:
    """Runs PRELUDE + body in ``cwd``: (exit code, pid, main thread id, stderr)."""
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            f"NO_FAULT_DIALOG = {NO_FAULT_DIALOG}\n" + PRELUDE + textwrap.dedent(body),
        ],
        cwd=cwd,
        check=False,
        capture_output=True,
        text=True,
        errors="replace",
        timeout=CHILD_TIMEOUT,
    )
    first = proc.stdout.splitlines()[0].split() if proc.stdout else []
    assert len(first) == 2 and all(f.isdigit() for f in first), f"stderr:\n{proc.stderr}"
    return proc.returncode, int(first[0]), int(first[1]), proc.stderr


def parse(path: Path) -> MinidumpFile:
    data = bytearray(path.read_bytes())
    signature, version, count, directory = struct.unpack_from("<IIII", data, 0)
    assert (signature, version & 0xFFFF) == (0x504D444D, 0xA793)
    # Wine's DbgHelp adds a private stream (0xFFF0) that the reader does not know and refuses:
    # it is marked unused (type 0) in the directory, the rest is read as written.
    known = {t.value for t in MINIDUMP_STREAM_TYPE}
    for i in range(count):
        (kind,) = struct.unpack_from("<I", data, directory + 12 * i)
        if kind not in known:
            struct.pack_into("<I", data, directory + 12 * i, 0)
    logging.disable(logging.ERROR)  # the package logs what it cannot find, which is no finding
    try:
        return MinidumpFile.parse_bytes(bytes(data))
    finally:
        logging.disable(logging.NOTSET)


@pytest.mark.parametrize("case", list(CRASHES), ids=list(CRASHES))
def test_fault_leaves_one_readable_dump_and_ends_with_the_exception_code(
    tmp_path: Path, case: str
) -> None:
    body, on_main = CRASHES[case]
    returncode, pid, main_tid, stderr = run_child(tmp_path, body)
    assert returncode & 0xFFFFFFFF == ACCESS_VIOLATION, stderr
    name = f"KavlithSDKCrashDump_{pid}.dmp"
    assert [p.name for p in tmp_path.iterdir()] == [name]

    md = parse(tmp_path / name)
    assert md.sysinfo.ProcessorArchitecture == PROCESSOR_ARCHITECTURE.AMD64
    assert md.sysinfo.PlatformId == PLATFORM_ID.VER_PLATFORM_WIN32_NT
    (record,) = md.exception.exception_records
    exc = record.ExceptionRecord
    assert exc.ExceptionCode_raw == ACCESS_VIOLATION
    # An access violation's parameters: 0 for a read, then the address read.
    assert list(exc.ExceptionInformation[:2]) == [0, 0]
    assert (record.ThreadId == main_tid) == on_main
    thread_ids = [t.ThreadId for t in md.threads.threads]
    assert record.ThreadId in thread_ids and main_tid in thread_ids
    assert len(set(thread_ids)) == len(thread_ids)

    names = [os.path.basename(m.name.replace("\\", "/")).lower() for m in md.modules.modules]
    major, minor = sys.version_info[:2]
    assert "python.exe" in names, names
    assert f"python{major}{minor}.dll" in names, names
    # From 3.11 on the stable-ABI build serves, with no version in its name.
    module = (
        "kavlith_ws_sdk_ext.pyd"
        if minor >= 11
        else f"kavlith_ws_sdk_ext.cp{major}{minor}-win_amd64.pyd"
    )
    assert module in names, names


def test_importing_the_module_installs_no_filter(tmp_path: Path) -> None:
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            "import ctypes, faulthandler, kavlith_ws_sdk_ext\n"
            f"ctypes.windll.kernel32.SetErrorMode({NO_FAULT_DIALOG})\n"
            "faulthandler._read_null()",
        ],
        cwd=tmp_path,
        check=False,
        capture_output=True,
        timeout=CHILD_TIMEOUT,
    )
    assert proc.returncode & 0xFFFFFFFF == ACCESS_VIOLATION
    assert list(tmp_path.iterdir()) == []
