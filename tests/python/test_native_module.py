"""The native module belongs to the interpreter that loaded it: built for its version and ABI,
one shared object for both modules, and on Windows linked with this interpreter's DLL alone."""

from __future__ import annotations

import importlib.machinery
import os
import sys
from typing import List

import pytest

import kavlith_ws_sdk_ext
from kavlith_ws_sdk import _core


def test_both_modules_come_from_one_shared_object_tagged_for_this_interpreter() -> None:
    path = kavlith_ws_sdk_ext.__file__
    assert path is not None and _core.__file__ == path
    # The first suffix names this interpreter's version and platform (".cp38-win_amd64.pyd",
    # ".cpython-311-x86_64-linux-gnu.so"); the bare ".pyd"/".so" would fit any version.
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
