"""The performance page holds no figure typed by hand: its prose names no measured quantity
(a number with a unit of time, rate, share or size), and every figure comes from a marker that
the documentation build renders from the results file the benchmark wrote."""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import Iterator

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "performance.md"

pytestmark = pytest.mark.skipif(
    not (ROOT / "bench" / "page.py").exists(), reason="needs the source tree"
)

#: A measured figure: a number followed by a unit of time, rate, share, factor or size.
FIGURE = re.compile(
    r"(?<![\w.])\d[\d,.]*\s*[kM]?\s*(?:µs|us|ms|ns|s\b|%|×|x\b|/s|frames/s|MiB|KiB|MB|GB|ppm)"
)


@pytest.fixture(scope="module")
def page() -> Iterator[object]:
    sys.path.insert(0, str(ROOT))
    try:
        from bench import page as module
    finally:
        sys.path.remove(str(ROOT))
    yield module


def prose(text: str, marker: "re.Pattern[str]") -> str:
    """The page without its code blocks (commands and their options) and its markers."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.MULTILINE | re.DOTALL)
    return marker.sub("", text)


def test_the_prose_carries_no_figure_of_its_own(page: object) -> None:
    text = prose(PAGE.read_text(encoding="utf-8"), page.MARKER)  # type: ignore[attr-defined]
    assert FIGURE.findall(text) == []


@pytest.mark.parametrize(
    "line, caught",
    [
        ("read() took 785k and 720k frames/s", True),
        ("costs about 36 ns per frame", True),
        ("a 5.4 % share", True),
        ("10× faster", True),
        ("one shared object, two modules", False),
        ("python -m bench.wakeup", False),
    ],
)
def test_the_figure_check_tells_figures_from_words(line: str, caught: bool) -> None:
    assert bool(FIGURE.search(line)) is caught


def test_every_marker_renders_from_the_published_results(page: object) -> None:
    text = PAGE.read_text(encoding="utf-8")
    markers = page.MARKER.findall(text)  # type: ignore[attr-defined]
    assert {name for name, _ in markers} >= {"machine", "frame", "table", "wakeup"}
    rendered = page.expand(text, page.load())  # type: ignore[attr-defined]
    assert not page.MARKER.search(rendered)  # type: ignore[attr-defined]
    # Each table marker gave rows, with the figures of the file in them.
    results = page.load()  # type: ignore[attr-defined]
    for row in results["table"]:
        if row["scenario"].split()[0] in {"1", "2", "3", "4", "5", "6"}:
            assert row["metric"] in rendered


def test_an_unknown_marker_is_an_error(page: object) -> None:
    with pytest.raises(ValueError, match="unknown benchmark marker"):
        page.expand("<!-- bench: nonsense -->", page.load())  # type: ignore[attr-defined]
