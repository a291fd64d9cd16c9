"""The performance page's figures, rendered from the files the benchmark wrote: the page holds
markers (``<!-- bench: NAME ARGS -->``; a table's on a line of its own) and the documentation build
replaces each with text made here from docs/benchmarks/results.json, so no figure on the page
is typed by hand. ``scripts/bench.sh --publish`` copies a run's results.json there.

Markers: ``machine`` (where and how the run was made), ``table N...`` (the rows of scenarios
N...), ``frame`` (scenario 1's parts: decode, conversion, timing), ``wakeup`` (scenario 7's two
wake-ups), ``equivalence`` (how far the baseline's frames lie from ours)."""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any, Callable, Dict, List

from .table import table_lines

RESULTS = Path(__file__).resolve().parents[1] / "docs" / "benchmarks" / "results.json"
MARKER = re.compile(r"<!-- bench: (\w+)((?: \w+)*) -->")

Results = Dict[str, Any]


def load(path: Path = RESULTS) -> Results:
    with open(path, encoding="utf-8") as f:
        results: Results = json.load(f)
    return results


def machine(r: Results, args: List[str]) -> str:
    m = r["machine"]
    sender = r["sender_alone"]
    return (
        f"Run on {m['cpu']}, {m['cores']} cores (load average {m['load_before'][0]:.1f} before, "
        f"{m['load_after'][0]:.1f} after), Python {m['python']}, websockets {m['websockets']}, "
        f"numpy {m['numpy']}, switch interval {m['switch_interval_s'] * 1000:g} ms, at "
        f"{r['rate']:g} frames/s for the latency scenarios. The sender alone, against a reader "
        f"that discards bytes, delivered {sender['frames_per_s']:,.0f} frames/s on "
        f"{sender['sender_cpu_share'] * 100:.0f} % of a core: it is never the bottleneck."
    )


def table(r: Results, args: List[str]) -> str:
    wanted = set(args)
    rows = [row for row in r["table"] if row["scenario"].split()[0] in wanted]
    if not rows:
        raise ValueError(f"no rows of scenarios {' '.join(args)} in the results")
    return "\n".join(table_lines(rows))


def frame(r: Results, args: List[str]) -> str:
    f = r["frame"]

    def us(v: float) -> str:
        return f"{v:.2f} µs"

    lines = [
        "| what the I/O thread does per frame | CPU time |",
        "|---|---|",
        f"| decode + conversion, global rotation off | {us(f['ours_off_us'])} |",
        f"| decode + conversion, global rotation on | {us(f['ours_on_us'])} |",
    ]
    if f.get("decode_us") is not None:
        lines.append(f"| decode alone: parse, checks, contact index | {us(f['decode_us'])} |")
    if f.get("convert_off_us") is not None:
        lines.append(f"| conversion alone, global rotation off | {us(f['convert_off_us'])} |")
        lines.append(f"| conversion alone, global rotation on | {us(f['convert_on_us'])} |")
    if f.get("timing_ns") is not None:
        lines.append(
            f"| timing: clock mapping, sequence, jitter, latency window | {f['timing_ns']:.0f} ns |"
        )
    return "\n".join(lines)


def wakeup(r: Results, args: List[str]) -> str:
    w = r["wakeup"]

    def pair(p: Dict[str, Any]) -> str:
        return f"{p['p50']:.0f} / {p['p99']:.0f} µs"

    return "\n".join(
        [
            f"| wake-up ({w['loop']}, {w['socket_pair']['n']} rounds each) | p50 / p99 |",
            "|---|---|",
            f"| socket pair (`loop.sock_recv`) | {pair(w['socket_pair'])} |",
            f"| eventfd (`loop.add_reader`) | {pair(w['eventfd'])} |",
        ]
    )


def equivalence(r: Results, args: List[str]) -> str:
    e = r["equivalence"]
    return (
        f"largest difference {e['global_off_max_abs_diff']:.0e} with global rotation off, "
        f"{e['global_on_max_abs_diff']:.0e} on"
    )


RENDERERS: Dict[str, Callable[[Results, List[str]], str]] = {
    "machine": machine,
    "table": table,
    "frame": frame,
    "wakeup": wakeup,
    "equivalence": equivalence,
}


def expand(text: str, results: Results) -> str:
    """``text`` with every marker replaced by what it renders; an unknown marker is an error."""

    def one(match: "re.Match[str]") -> str:
        name, args = match.group(1), match.group(2).split()
        if name not in RENDERERS:
            raise ValueError(f"unknown benchmark marker {name!r}")
        return RENDERERS[name](results, args)

    return MARKER.sub(one, text)


__all__ = ["MARKER", "RESULTS", "expand", "load"]
