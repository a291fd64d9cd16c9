"""The code the documentation shows runs as shown: every Python block on the pages and in the
README is run against the simulator, and every example a page includes is included whole and
run by test_examples.py."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path
from typing import List, Tuple

import pytest
from test_examples import CASES

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
# A fenced block: its fence, its info string and its body.
FENCE = re.compile(r"^(`{3,})([^\n]*)\n(.*?)^\1[ \t]*$", re.MULTILINE | re.DOTALL)
# The port the snippets connect to, as a user would type it; the test's simulator has its own.
SHOWN_PORT = "9010"


def fenced(kind: str) -> List[Tuple[str, str]]:
    """(page:line, body) of every fenced block whose info string starts with ``kind``."""
    found = []
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for m in FENCE.finditer(text):
            if m.group(2).strip().split(" ")[0] == kind:
                line = text.count("\n", 0, m.start()) + 1
                found.append((f"{page.relative_to(ROOT)}:{line}", m.group(3)))
    return found


SNIPPETS = fenced("python")
INCLUDES = fenced("{literalinclude}")


def test_the_pages_show_python_snippets_and_examples() -> None:
    assert len(SNIPPETS) >= 4 and len(INCLUDES) >= 7


@pytest.mark.parametrize("where, code", SNIPPETS, ids=[w for w, _ in SNIPPETS])
def test_every_python_snippet_runs_as_shown(
    sim_port: int, tmp_path: Path, where: str, code: str
) -> None:
    assert SHOWN_PORT in code, f"{where}: the snippet connects to no capture server"
    script = tmp_path / "snippet.py"
    script.write_text(code.replace(SHOWN_PORT, str(sim_port)), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, timeout=60
    )
    err = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 0, f"{where}:\n{err[-3000:]}"
    assert "Traceback" not in err, f"{where}:\n{err[-3000:]}"
    assert done.stdout.strip(), f"{where}: printed nothing"


@pytest.mark.parametrize("where, body", INCLUDES, ids=[w for w, _ in INCLUDES])
def test_included_examples_are_whole_files_that_the_suite_runs(where: str, body: str) -> None:
    target, *options = body.strip().splitlines()
    if not target.strip().startswith("../examples/"):
        return  # generated text (the command-line reference), not code
    # Any option that cuts the file (:start-at:, :lines:, ...) would show code that never ran
    # as shown, without its imports.
    assert [o.split(":")[1] for o in options] == ["language"], f"{where}: {options}"
    assert Path(target).name in {name for name, _ in CASES}, f"{where}: {target} is not run"
