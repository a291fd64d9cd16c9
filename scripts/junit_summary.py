"""Prints how many tests a pytest JUnit report counts, and each skip with its reason.

junit_summary.py LABEL REPORT.xml
"""

import sys
import xml.etree.ElementTree as ET
from collections import Counter


def main() -> None:
    label, path = sys.argv[1], sys.argv[2]
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"{label}: no test report ({e}): the run ended early")
        return
    suites = [root] if root.tag == "testsuite" else list(root.iter("testsuite"))
    counts: Counter = Counter()
    skips: Counter = Counter()
    for suite in suites:
        for case in suite.iter("testcase"):
            skipped = case.find("skipped")
            if case.find("failure") is not None or case.find("error") is not None:
                counts["failed"] += 1
            elif skipped is not None:
                counts["skipped"] += 1
                skips[skipped.get("message", "").strip()] += 1
            else:
                counts["passed"] += 1
    print(
        f"{label}: {counts['passed']} passed, {counts['failed']} failed, "
        f"{counts['skipped']} skipped"
    )
    for reason, n in sorted(skips.items()):
        print(f"  skipped {n}: {reason}")


if __name__ == "__main__":
    main()
