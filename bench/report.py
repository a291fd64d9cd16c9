"""The report: the scenarios' rows as one table (ours, baseline, advantage, target) on the
console, the machine it ran on, and the console itself, kept apart from the native client's log
lines. It formats what the scenarios measured and judged; it computes nothing."""

from __future__ import annotations

import os
import sys
from typing import Any, Dict, List, Optional

from .figures import Row
from .scenarios import Results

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


def print_table(rows: List[Row]) -> None:
    head = ["scenario", "metric", "ours", "baseline", "advantage", "target"]
    lines = []
    for x in rows:
        adv = f"{x.advantage:.1f}x" if x.advantage else "-"
        tgt = ""
        if x.target is not None:
            tgt = f"{x.target.text} {'ok' if x.target.met else 'MISSED'}"
        lines.append([x.scenario, x.metric, fmt(x.ours, x.unit), fmt(x.baseline, x.unit), adv, tgt])
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
    say("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    say("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        say("| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |")


def machine_line(machine: Dict[str, Any]) -> str:
    return (
        f"machine: {machine['cpu']}, {machine['cores']} cores, "
        f"load {machine['load_before'][0]:.2f}, Python {machine['python']}"
    )


def closing_lines(results: Results, machine: Dict[str, Any], json_path: str) -> None:
    sa = results.sender_alone
    say(
        f"\nsender check: alone against a discarding reader {sa.frames_per_s:,.0f} frames/s at "
        f"{sa.sender_cpu_share * 100:.0f} % of a core; during our flood runs it used "
        f"{(results.throughput.ours_noop.sender_cpu_share or 0) * 100:.1f} % of a core "
        "(it waits on the socket: the client is the bottleneck)"
    )
    say(
        f"load average before {machine['load_before'][0]:.2f}, after "
        f"{machine['load_after'][0]:.2f}; JSON: {json_path}"
    )
