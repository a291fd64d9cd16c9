"""Loads the Python module, the C library and a third binary carrying the capture schema into
one process, in the order given, and uses each: the module and the C library each receive
frames from a capture server on 127.0.0.1, the third binary round-trips an envelope through its
own (full) protobuf runtime. Prints one JSON line with what each did; exits 1 when one of them
did not work.

    python side_by_side.py --clib PATH [--third PATH] module clib third

Run in a process of its own: a schema registration that collides aborts the process."""

from __future__ import annotations

import argparse
import ctypes
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import c_library


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--clib", required=True)
    p.add_argument("--third")
    p.add_argument("order", nargs="+", choices=["module", "clib", "third"])
    args = p.parse_args()

    loaded = {}
    for name in args.order:
        if name == "module":
            import kavlith_ws_sdk_ext

            loaded[name] = kavlith_ws_sdk_ext
        elif name == "clib":
            loaded[name] = c_library.load(Path(args.clib))
        else:
            third = ctypes.CDLL(args.third)
            third.third_schema_round_trip.argtypes = [ctypes.c_int64]
            third.third_schema_round_trip.restype = ctypes.c_int64
            loaded[name] = third
        print("loaded", name, flush=True)

    from kavlith_ws_sdk.sim.motion import ProceduralMotion
    from kavlith_ws_sdk.sim.simulator import Simulator

    report = {"order": args.order}
    sim = Simulator(ProceduralMotion("walk", 100.0), port=0).start()
    try:
        if "module" in loaded:
            ext = loaded["module"]
            h = ext.kavlith_ws_sdk_new(None, lambda *a: None, lambda *a: None, 0, 0)
            report["module_open"] = ext.kavlith_ws_sdk_open(h, sim.port, "module", 1)
            frame = None
            for _ in range(500):  # bounded: 5 s
                frame = ext.kavlith_ws_sdk_get_last_msg(h)
                if frame is not None:
                    break
                time.sleep(0.01)
            report["module_frame"] = frame is not None
            ext.kavlith_ws_sdk_release(h)
        if "clib" in loaded:
            lib = loaded["clib"]
            h = lib.kavlith_ws_sdk_new(0, 0)
            report["clib_open"] = lib.kavlith_ws_sdk_open(h, sim.port, b"clib", 4, 2)
            msg = c_library.QuatMsg()
            got = -1
            for _ in range(500):  # bounded: 5 s
                got = lib.kavlith_ws_sdk_get_last_msg(h, ctypes.byref(msg))
                if got == 0:
                    break
                time.sleep(0.01)
            report["clib_frame"] = got == 0 and abs(msg.quat[0][3]) <= 1.0
            lib.kavlith_ws_sdk_release(h)
        if "third" in loaded:
            report["third_round_trip"] = loaded["third"].third_schema_round_trip(1234567)
    finally:
        sim.stop()
    print(json.dumps(report), flush=True)
    worked = [
        report.get("module_open", 0) == 0 and report.get("module_frame", True),
        report.get("clib_open", 0) == 0 and report.get("clib_frame", True),
        report.get("third_round_trip", 1234567) == 1234567,
    ]
    return 0 if all(worked) else 1


if __name__ == "__main__":
    sys.exit(main())
