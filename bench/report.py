"""The report: the table of figures (ours, baseline, advantage, target) printed on the
console, the machine it ran on, and the console itself, kept apart from the native client's
log lines."""

from __future__ import annotations

import os
import platform
import sys
from typing import Any, Dict, List, Optional

import numpy as np
import websockets

Rows = List[Dict[str, Any]]

OUT = sys.stdout  # replaced by a copy of fd 1 once the native log is sent to /dev/null


def say(*args: Any) -> None:
    print(*args, file=OUT, flush=True)


def keep_native_logs_apart(bench_dir: str) -> None:
    """The endpoint's access log writes a few lines per connection to fd 1: they are kept out
    of the table by sending fd 1 to /dev/null and printing on a copy of it. Its error log
    (fd 2) notes, for instance, frames that still arrive while a client closes mid-stream: it
    goes to native.log in ``bench_dir``."""
    global OUT
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    OUT = open(saved, "w", buffering=1)
    os.makedirs(bench_dir, exist_ok=True)
    native_log = os.open(
        os.path.join(bench_dir, "native.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644
    )
    sys.stderr.flush()
    saved_err = os.dup(2)
    os.dup2(native_log, 2)
    sys.stderr = open(saved_err, "w", buffering=1)


def fmt(v: Optional[float], unit: str) -> str:
    if v is None:
        return "-"
    if unit == "fps":
        return f"{v:,.0f}/s"
    if unit == "%":
        return f"{v:.1f} %"
    if unit == "MiB":
        return f"{v:.1f} MiB"
    if v >= 1000 and unit == "us":
        return f"{v / 1000:.2f} ms"
    return f"{v:.2f} µs" if unit == "us" else f"{v:.2f} {unit}"


def row(
    scenario: str,
    metric: str,
    ours: Optional[float],
    base: Optional[float],
    unit: str,
    higher_better: bool = False,
    target: str = "",
    ok: Optional[bool] = None,
) -> Dict[str, Any]:
    """One line of the table; the advantage is ours over the baseline (higher is better)."""
    ratio = None
    if ours and base:
        ratio = ours / base if higher_better else base / ours
    return {
        "scenario": scenario,
        "metric": metric,
        "ours": ours,
        "baseline": base,
        "unit": unit,
        "advantage": ratio,
        "target": target,
        "met": ok,
    }


def frame_rows(r: Dict[str, Any]) -> Rows:
    f = r["frame"]
    out = []
    for key, label in (("global_off", "global rotation off"), ("global_on", "global rotation on")):
        o = f["ours_us"][key]
        out.append(
            row(
                "1 intake+conversion",
                f"per frame, {label}",
                o,
                f["baseline_us"][key],
                "us",
                target="<= 2 µs",
                ok=o <= 2.0,
            )
        )
    return out


def throughput_rows(r: Dict[str, Any]) -> Rows:
    t = r["throughput"]
    out = []
    for key, label in (("noop", "callable does nothing"), ("keep", "callable keeps a reference")):
        o, b = t["ours"][key]["frames_per_s"], t["baseline"][key]["frames_per_s"]
        out.append(
            row(
                "2 throughput",
                label,
                o,
                b,
                "fps",
                higher_better=True,
                target=">= 100k/s, >= 10x",
                ok=o >= 100000 and o >= 10 * b,
            )
        )
    out.append(
        row(
            "2 throughput",
            "counting callable, main thread busy in Python",
            t["ours"]["busy_main"]["frames_per_s"],
            t["baseline"]["busy_main"]["frames_per_s"],
            "fps",
            higher_better=True,
        )
    )
    return out


LATENCY_LABELS = (
    ("callback_idle", "send→callback, idle main"),
    ("callback_busy", "send→callback, busy main"),
    ("callback_busy_si500", "send→callback, busy main, switch interval 0.5 ms"),
    ("poll_sleep", "send→latest(), poll every 100 µs"),
    ("poll_sleep_busy", "send→latest(), poll every 100 µs + busy thread"),
    ("poll_spin", "send→latest(), poll in a tight loop"),
)


def latency_rows(r: Dict[str, Any]) -> Rows:
    lat = r["latency"]
    out = []
    for key, label in LATENCY_LABELS:
        o, b = lat["ours"][key], lat["baseline"][key]
        for p in ("p50", "p99", "p999"):
            target, ok = "", None
            if key == "callback_idle" and p == "p99":
                target, ok = "<= 250 µs", o.get(p, 1e9) <= 250
            label_p = f"{label} {p.replace('p999', 'p99.9')}"
            out.append(
                row("3 latency @1000 Hz", label_p, o.get(p), b.get(p), "us", target=target, ok=ok)
            )
    return out


def poll_rows(r: Dict[str, Any]) -> Rows:
    pc = r["poll_cost"]
    o = pc["ours"]["us_per_call_median"]
    return [
        row(
            "4 poll",
            "one latest() call while streaming",
            o,
            pc["baseline"]["us_per_call_median"],
            "us",
            target="<= 5 µs",
            ok=o <= 5,
        )
    ]


def footprint_rows(r: Dict[str, Any]) -> Rows:
    fp = r["footprint"]
    m = fp["memory"]
    grow = m["rss_after_mib"] - m["rss_after_first_tenth_mib"]
    return [
        row(
            "5 footprint",
            "process CPU per 1000 frames/s (share of a core)",
            fp["ours_cpu_per_1000fps"] * 100,
            fp["baseline_cpu_per_1000fps"] * 100,
            "%",
        ),
        row("5 footprint", f"RSS before {m['frames']:,} frames", m["rss_before_mib"], None, "MiB"),
        row(
            "5 footprint",
            "RSS after the first tenth of them",
            m["rss_after_first_tenth_mib"],
            None,
            "MiB",
        ),
        row(
            "5 footprint",
            f"RSS after all (since the first tenth {grow:+.2f} MiB = "
            f"{grow * 2**20 / (0.9 * m['frames']):.2f} B/frame; Python objects "
            f"{m['objects_after'] - m['objects_before']:+d})",
            m["rss_after_mib"],
            None,
            "MiB",
            # The smallest leak, one 16-byte block per frame, would add 14 MiB over 900,000
            # frames; less than a byte per frame is allocator and page-cache noise, not a leak.
            target="no growth (< 1 B/frame)",
            ok=grow * 2**20 < 0.9 * m["frames"],
        ),
    ]


def client_rows(r: Dict[str, Any]) -> Rows:
    c = r.get("client")
    if not c:
        return []
    t, fp = r["throughput"], r["footprint"]
    ceiling, floor_p99 = c["native_fps"], c["native_latency"]["p99"]
    raw_noop = t["ours"]["noop"]["frames_per_s"]
    base_noop = t["baseline"]["noop"]["frames_per_s"]
    rt = c["read_tight"]
    out = [
        row("6 Client", "native client alone (ceiling)", ceiling, base_noop, "fps", True),
        row(
            "6 Client",
            f"read() in a tight loop ({rt['frames_per_s'] / ceiling:.0%} of the ceiling; "
            f"{rt['frames_per_read']:.0f} frames per read)",
            rt["frames_per_s"],
            base_noop,
            "fps",
            True,
        ),
    ]
    o = c["read"]["frames_per_s"]
    out.append(
        row(
            "6 Client",
            f"read() every 1 ms ({o / ceiling:.0%} of the ceiling; "
            f"{c['read']['frames_per_read']:.0f} frames per read, {c['read']['dropped']} dropped)",
            o,
            base_noop,
            "fps",
            True,
            target=">= 60% of ceiling, >= 15x",
            ok=o >= 0.6 * ceiling and o >= 15 * base_noop,
        )
    )
    o = c["handler"]["frames_per_s"]
    out.append(
        row(
            "6 Client",
            f"no-op on_frame handler (raw module no-op: {raw_noop:,.0f}/s)",
            o,
            base_noop,
            "fps",
            True,
            target=">= raw module no-op",
            ok=o >= raw_noop,
        )
    )
    out.append(row("6 Client", "native latency floor p99", floor_p99, None, "us"))
    for how, label in (("on_frame", "send→on_frame"), ("aframes", "send→aframes()")):
        res = c[f"latency_{how}"]
        out.append(
            row(
                "6 Client",
                f"{label} p99 (p50 {res.get('p50', 0):.0f} µs)",
                res.get("p99"),
                r["latency"]["baseline"]["callback_idle"].get("p99"),
                "us",
                target="<= 1.5x native floor",
                ok=res.get("p99", 1e9) <= 1.5 * floor_p99,
            )
        )
    o = c["latest"]["us_per_call_median"]
    out.append(
        row(
            "6 Client",
            "one latest() call while streaming (median)",
            o,
            r["poll_cost"]["baseline"]["us_per_call_median"],
            "us",
            target="<= 1.5 µs",
            ok=o <= 1.5,
        )
    )
    o = c["latency_on_frame"]["cpu_core_share"] / (r["rate"] / 1000) * 100
    raw_cpu = fp["ours_cpu_per_1000fps"] * 100
    out.append(
        row(
            "6 Client",
            f"process CPU per 1000 frames/s, on_frame (raw module {raw_cpu:.1f} %)",
            o,
            fp["baseline_cpu_per_1000fps"] * 100,
            "%",
            target="<= raw module",
            ok=o <= raw_cpu,
        )
    )
    return out


def wakeup_rows(r: Dict[str, Any]) -> Rows:
    w = r.get("wakeup")
    if not w or "eventfd" not in w:
        return []
    sp, ev = w["socket_pair"], w["eventfd"]
    return [
        row(
            "7 wake-up",
            f"aframes()' socket pair, p99 (p50 {sp['p50']:.0f} µs; eventfd p50 {ev['p50']:.0f} µs)",
            sp["p99"],
            ev["p99"],
            "us",
        )
    ]


ROW_BUILDERS = (
    frame_rows,
    throughput_rows,
    latency_rows,
    poll_rows,
    footprint_rows,
    client_rows,
    wakeup_rows,
)


def build_rows(r: Dict[str, Any]) -> Rows:
    return [line for build in ROW_BUILDERS for line in build(r)]


def print_table(rows: List[Dict[str, Any]]) -> None:
    head = ["scenario", "metric", "ours", "baseline", "advantage", "target"]
    lines = []
    for x in rows:
        adv = f"{x['advantage']:.1f}x" if x["advantage"] else "-"
        tgt = x["target"]
        if x["met"] is not None:
            tgt += " ok" if x["met"] else " MISSED"
        lines.append(
            [
                x["scenario"],
                x["metric"],
                fmt(x["ours"], x["unit"]),
                fmt(x["baseline"], x["unit"]),
                adv,
                tgt,
            ]
        )
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
    say("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    say("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        say("| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |")


def machine_info() -> Dict[str, Any]:
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "load_before": os.getloadavg(),
        "python": platform.python_version(),
        "websockets": websockets.__version__,
        "numpy": np.__version__,
        "switch_interval_s": sys.getswitchinterval(),
    }


def machine_line(machine: Dict[str, Any]) -> str:
    return (
        f"machine: {machine['cpu']}, {machine['cores']} cores, "
        f"load {machine['load_before'][0]:.2f}, Python {platform.python_version()}"
    )


def closing_lines(results: Dict[str, Any], json_path: str) -> None:
    sa = results["sender_alone"]
    say(
        f"\nsender check: alone against a discarding reader {sa['frames_per_s']:,.0f} frames/s at "
        f"{sa['sender_cpu_share'] * 100:.0f} % of a core; during our flood runs it used "
        f"{results['throughput']['ours']['noop']['sender_cpu_share'] * 100:.1f} % of a core "
        "(it waits on the socket: the client is the bottleneck)"
    )
    say(
        f"load average before {results['machine']['load_before'][0]:.2f}, after "
        f"{results['machine']['load_after'][0]:.2f}; JSON: {json_path}"
    )
