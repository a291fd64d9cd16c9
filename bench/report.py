"""The report: the scenarios' rows as one table (ours, baseline, advantage, target) on the
console, the machine it ran on, and the console itself, kept apart from the native client's log
lines. It formats what the scenarios measured and judged; it computes nothing."""

from __future__ import annotations

import dataclasses
import os
import sys
from typing import Any, Dict, List

from .figures import Row
from .scenarios import Results
from .table import table_lines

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


def table_entries(rows: List[Row]) -> List[Dict[str, Any]]:
    """The rows as results.json holds them."""
    return [{**dataclasses.asdict(row), "advantage": row.advantage} for row in rows]


def print_table(rows: List[Row]) -> None:
    for line in table_lines(table_entries(rows)):
        say(line)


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
