"""Runs the benchmark (see the ``bench`` package): every scenario, then one table on the console
and everything, with the machine and its load average, in results.json.

Run: scripts/bench.sh (builds build/bench, then runs this file). Writes build/bench/results.json.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
from typing import Any, Dict, List, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)  # the bench package, when this file runs as a script

from bench import measure, report, scenarios  # noqa: E402


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--json", default=None, help="default: <build-dir>/results.json")
    parser.add_argument("--quick", action="store_true", help="smaller counts, for a smoke run")
    parser.add_argument("--rate", type=float, default=1000.0)
    args = parser.parse_args(argv)
    report.keep_native_logs_apart(args.build_dir)

    machine = measure.machine_info()
    report.say(report.machine_line(machine))
    results = scenarios.run_all(args.build_dir, args.quick, args.rate, report.say)
    machine["load_after"] = os.getloadavg()
    rows = results.rows()
    report.say("")
    report.print_table(rows)
    out = args.json or os.path.join(args.build_dir, "results.json")
    table: List[Dict[str, Any]] = report.table_entries(rows)
    with open(out, "w") as f:
        json.dump({"machine": machine, **dataclasses.asdict(results), "table": table}, f, indent=1)
    report.closing_lines(results, machine, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
