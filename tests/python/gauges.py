"""What this process holds: its threads, its open handles (file descriptors on Linux, kernel
handles on Windows) and its resident memory. The tests check that clients leave none behind.

On Windows they come from the Windows API, not /proc: under Wine, /proc/self describes the
emulator's process, which lists one thread whatever the program runs and whose descriptors swing
by dozens as Wine caches and drops them."""

from __future__ import annotations

import os
import sys

#: Put first in a child script's source so that it can ``import gauges`` (a child started with
#: ``-c`` does not have the tests' folder on its path, and Windows' embeddable CPython ignores
#: PYTHONPATH).
CHILD_IMPORT = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"

if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _ntdll = ctypes.WinDLL("ntdll")
    _psapi = ctypes.WinDLL("psapi")

    class _ThreadEntry(ctypes.Structure):  # THREADENTRY32
        _fields_ = [
            ("dwSize", wintypes.DWORD),
            ("cntUsage", wintypes.DWORD),
            ("th32ThreadID", wintypes.DWORD),
            ("th32OwnerProcessID", wintypes.DWORD),
            ("tpBasePri", wintypes.LONG),
            ("tpDeltaPri", wintypes.LONG),
            ("dwFlags", wintypes.DWORD),
        ]

    class _HandleEntry(ctypes.Structure):  # SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX
        _fields_ = [
            ("Object", ctypes.c_void_p),
            ("UniqueProcessId", ctypes.c_size_t),
            ("HandleValue", ctypes.c_size_t),
            ("GrantedAccess", wintypes.ULONG),
            ("CreatorBackTraceIndex", wintypes.USHORT),
            ("ObjectTypeIndex", wintypes.USHORT),
            ("HandleAttributes", wintypes.ULONG),
            ("Reserved", wintypes.ULONG),
        ]

    class _MemoryCounters(ctypes.Structure):  # PROCESS_MEMORY_COUNTERS
        _fields_ = [
            ("cb", wintypes.DWORD),
            ("PageFaultCount", wintypes.DWORD),
            ("PeakWorkingSetSize", ctypes.c_size_t),
            ("WorkingSetSize", ctypes.c_size_t),
            ("QuotaPeakPagedPoolUsage", ctypes.c_size_t),
            ("QuotaPagedPoolUsage", ctypes.c_size_t),
            ("QuotaPeakNonPagedPoolUsage", ctypes.c_size_t),
            ("QuotaNonPagedPoolUsage", ctypes.c_size_t),
            ("PagefileUsage", ctypes.c_size_t),
            ("PeakPagefileUsage", ctypes.c_size_t),
        ]

    _TH32CS_SNAPTHREAD = 0x4
    _SYSTEM_EXTENDED_HANDLE_INFORMATION = 64
    _STATUS_INFO_LENGTH_MISMATCH = 0xC0000004

    _kernel32.CreateToolhelp32Snapshot.argtypes = [wintypes.DWORD, wintypes.DWORD]
    _kernel32.CreateToolhelp32Snapshot.restype = wintypes.HANDLE
    _kernel32.Thread32First.argtypes = [wintypes.HANDLE, ctypes.POINTER(_ThreadEntry)]
    _kernel32.Thread32Next.argtypes = [wintypes.HANDLE, ctypes.POINTER(_ThreadEntry)]
    _kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    _kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    _ntdll.NtQuerySystemInformation.argtypes = [
        wintypes.ULONG,
        ctypes.c_void_p,
        wintypes.ULONG,
        ctypes.POINTER(wintypes.ULONG),
    ]
    _ntdll.NtQuerySystemInformation.restype = wintypes.LONG
    _psapi.GetProcessMemoryInfo.argtypes = [
        wintypes.HANDLE,
        ctypes.POINTER(_MemoryCounters),
        wintypes.DWORD,
    ]

    def threads() -> int:
        """Threads of this process."""
        snapshot = _kernel32.CreateToolhelp32Snapshot(_TH32CS_SNAPTHREAD, 0)
        if snapshot in (None, wintypes.HANDLE(-1).value):
            raise ctypes.WinError(ctypes.get_last_error())
        try:
            entry = _ThreadEntry(dwSize=ctypes.sizeof(_ThreadEntry))
            pid, count = os.getpid(), 0
            more = _kernel32.Thread32First(snapshot, ctypes.byref(entry))
            while more:
                count += entry.th32OwnerProcessID == pid
                more = _kernel32.Thread32Next(snapshot, ctypes.byref(entry))
            return count
        finally:
            _kernel32.CloseHandle(snapshot)

    def handles() -> int:
        """Kernel handles this process holds (sockets, events, threads, files)."""
        size = 1 << 18
        for _ in range(16):  # the table grows while it is read: a few retries with more room
            buffer = ctypes.create_string_buffer(size)
            needed = wintypes.ULONG()
            status = _ntdll.NtQuerySystemInformation(
                _SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer, size, ctypes.byref(needed)
            )
            if status & 0xFFFFFFFF == _STATUS_INFO_LENGTH_MISMATCH:
                size = max(size * 2, needed.value + 4096)
                continue
            if status != 0:
                raise OSError(f"NtQuerySystemInformation failed: 0x{status & 0xFFFFFFFF:08X}")
            # The table: a count and a reserved word, then the entries.
            count = ctypes.c_size_t.from_buffer(buffer).value
            entries = (_HandleEntry * count).from_buffer(buffer, 2 * ctypes.sizeof(ctypes.c_size_t))
            pid = os.getpid()
            return sum(1 for e in entries if e.UniqueProcessId == pid)
        raise OSError("the system's handle table kept outgrowing the buffer")

    def rss_kb() -> int:
        """Resident memory (the working set) in kB."""
        counters = _MemoryCounters(cb=ctypes.sizeof(_MemoryCounters))
        if not _psapi.GetProcessMemoryInfo(
            _kernel32.GetCurrentProcess(), ctypes.byref(counters), counters.cb
        ):
            raise ctypes.WinError(ctypes.get_last_error())
        return counters.WorkingSetSize // 1024

else:

    def threads() -> int:
        """Threads of this process."""
        return len(os.listdir("/proc/self/task"))

    def handles() -> int:
        """File descriptors this process holds open."""
        return len(os.listdir("/proc/self/fd"))

    def rss_kb() -> int:
        """Resident memory in kB."""
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise OSError("no VmRSS in /proc/self/status")


def rss_kb_of(pid: int) -> int:
    """Resident memory of process ``pid`` in kB, from /proc (Linux only)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise OSError(f"no VmRSS in /proc/{pid}/status")
