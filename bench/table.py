"""The benchmark's table as text, from the rows as results.json holds them: what the console
prints and what the performance page shows are one rendering. Imports nothing heavy, so the
documentation build can use it."""

from __future__ import annotations

from typing import Any, Dict, List, Optional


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


def table_lines(entries: List[Dict[str, Any]]) -> List[str]:
    """The table as Markdown lines, from the rows as results.json holds them (``Row`` fields,
    the target as a dict, and the advantage): the console and the performance page show the
    same text."""
    head = ["scenario", "metric", "ours", "baseline", "advantage", "target"]
    lines = []
    for x in entries:
        adv = f"{x['advantage']:.1f}x" if x["advantage"] else "-"
        target = x["target"]
        tgt = "" if target is None else f"{target['text']} {'ok' if target['met'] else 'MISSED'}"
        ours, baseline = fmt(x["ours"], x["unit"]), fmt(x["baseline"], x["unit"])
        lines.append([x["scenario"], x["metric"], ours, baseline, adv, tgt])
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |"]
    out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        out.append("| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |")
    return out


__all__ = ["fmt", "table_lines"]
