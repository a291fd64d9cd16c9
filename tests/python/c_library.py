"""libkavlith_ws_sdk, the C API as a shared library, for tests that load it with ctypes.

It comes from the C++ build that scripts/test.sh makes before the Python suite (build/cpp; on
Windows the cross build's bin folder), or from where KAVLITH_C_LIBRARY points. The third binary
of the side-by-side test (a host's own copy of the capture schema, built with the C++ tests)
likewise, or from KAVLITH_THIRD_SCHEMA. Tests that need one skip when it is not there.

``load`` is also what the child scripts use (they put this folder on ``sys.path``)."""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent

#: Returned by open and get_last_msg for a handle that names no live client (the header's
#: KAVLITH_WS_SDK_INVALID_ARGUMENT).
INVALID_ARGUMENT = -2


def _found(env: str, default: Path) -> Path | None:
    given = os.environ.get(env)
    path = Path(given) if given else default
    return path if path.exists() else None


def library_path() -> Path | None:
    if sys.platform == "win32":
        return _found("KAVLITH_C_LIBRARY", ROOT / "build/windows/build/bin/kavlith_ws_sdk.dll")
    return _found("KAVLITH_C_LIBRARY", ROOT / "build/cpp/sdk/libkavlith_ws_sdk.so.0")


def third_schema_path() -> Path | None:
    return _found("KAVLITH_THIRD_SCHEMA", ROOT / "build/cpp/tests/cpp/libthird_schema.so")


class QuatMsg(ctypes.Structure):
    _fields_ = [
        ("trans", ctypes.c_float * 3),
        ("quat", (ctypes.c_float * 4) * 24),
        ("contact_index", ctypes.c_int8),
        ("timestamp", ctypes.c_uint64),
    ]


class Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("coordinate_type", ctypes.c_int32),
        ("global_rotation", ctypes.c_uint8),
        ("queue_size", ctypes.c_size_t),
        ("host", ctypes.c_char_p),
        ("latency_window_s", ctypes.c_double),
    ]


class Frame(ctypes.Structure):
    _fields_ = [
        *QuatMsg._fields_,
        ("received_ns", ctypes.c_int64),
        ("capture_ns", ctypes.c_int64),
        ("sequence", ctypes.c_uint64),
    ]


class Stats(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("received", ctypes.c_uint64),
        ("dropped", ctypes.c_uint64),
        ("queued", ctypes.c_uint64),
        ("rate_hz", ctypes.c_double),
        ("latest_age_s", ctypes.c_double),
        ("clock_offset_s", ctypes.c_double),
        ("clock_drift_ppm", ctypes.c_double),
        ("clock_drift_uncertainty_ppm", ctypes.c_double),
        ("clock_drift_settled", ctypes.c_uint8),
        ("clock_steps", ctypes.c_uint64),
        ("latency_p50_s", ctypes.c_double),
        ("latency_p99_s", ctypes.c_double),
        ("latency_samples", ctypes.c_uint64),
        ("latency_window_s", ctypes.c_double),
        ("jitter_s", ctypes.c_double),
        ("nominal_rate_hz", ctypes.c_double),
        ("missing_frames", ctypes.c_uint64),
        ("duplicates", ctypes.c_uint64),
        ("reordered", ctypes.c_uint64),
    ]


POSE_CB = ctypes.CFUNCTYPE(None, ctypes.POINTER(QuatMsg), ctypes.c_void_p)
CLOSE_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def load(path: Path) -> ctypes.CDLL:
    """The library with every function's prototype declared."""
    lib = ctypes.CDLL(str(path))
    h = ctypes.c_void_p
    lib.kavlith_ws_sdk_new.argtypes = [ctypes.c_int32, ctypes.c_uint8]
    lib.kavlith_ws_sdk_new.restype = h
    lib.kavlith_ws_sdk_release.argtypes = [h]
    lib.kavlith_ws_sdk_release.restype = None
    lib.kavlith_ws_sdk_open.argtypes = [
        h,
        ctypes.c_uint16,
        ctypes.c_char_p,
        ctypes.c_size_t,
        ctypes.c_int64,
    ]
    lib.kavlith_ws_sdk_open.restype = ctypes.c_int32
    lib.kavlith_ws_sdk_close.argtypes = [h]
    lib.kavlith_ws_sdk_close.restype = None
    lib.kavlith_ws_sdk_get_last_msg.argtypes = [h, ctypes.POINTER(QuatMsg)]
    lib.kavlith_ws_sdk_get_last_msg.restype = ctypes.c_int32
    lib.kavlith_ws_sdk_set_pose_msg_callback.argtypes = [h, ctypes.c_void_p, POSE_CB]
    lib.kavlith_ws_sdk_set_pose_msg_callback.restype = None
    lib.kavlith_ws_sdk_set_exception_close_callback.argtypes = [h, ctypes.c_void_p, CLOSE_CB]
    lib.kavlith_ws_sdk_set_exception_close_callback.restype = None
    # The functions beside the seven first ones.
    lib.kavlith_ws_sdk_version.argtypes = []
    lib.kavlith_ws_sdk_version.restype = ctypes.c_int32
    lib.kavlith_ws_sdk_version_str.argtypes = []
    lib.kavlith_ws_sdk_version_str.restype = ctypes.c_char_p
    lib.kavlith_ws_sdk_options_init.argtypes = [ctypes.POINTER(Options)]
    lib.kavlith_ws_sdk_options_init.restype = None
    lib.kavlith_ws_sdk_create.argtypes = [ctypes.POINTER(Options), ctypes.POINTER(h)]
    lib.kavlith_ws_sdk_create.restype = ctypes.c_int32
    lib.kavlith_ws_sdk_read.argtypes = [
        h,
        ctypes.POINTER(Frame),
        ctypes.c_size_t,
        ctypes.c_size_t,
        ctypes.c_size_t,
        ctypes.c_int32,
        ctypes.POINTER(ctypes.c_size_t),
    ]
    lib.kavlith_ws_sdk_read.restype = ctypes.c_int32
    lib.kavlith_ws_sdk_get_stats.argtypes = [h, ctypes.POINTER(Stats)]
    lib.kavlith_ws_sdk_get_stats.restype = ctypes.c_int32
    lib.kavlith_ws_sdk_now_ns.argtypes = []
    lib.kavlith_ws_sdk_now_ns.restype = ctypes.c_int64
    return lib
