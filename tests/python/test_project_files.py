"""What the installed distribution carries besides code: its version where users look for it,
the licence in its metadata, and the licences of the third-party code its native part holds."""

from __future__ import annotations

import importlib.metadata
from pathlib import Path

import kavlith_ws_sdk

ROOT = Path(__file__).resolve().parents[2]


def test_the_version_is_the_distributions_and_the_changelogs_latest() -> None:
    dist = importlib.metadata.distribution("kavlith_ws_sdk")
    assert kavlith_ws_sdk.__version__ == dist.version
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    first = next(line for line in changelog.splitlines() if line.startswith("## "))
    assert first.startswith(f"## {dist.version} "), first


def test_the_licence_and_the_third_party_notices_are_installed() -> None:
    dist = importlib.metadata.distribution("kavlith_ws_sdk")
    assert dist.metadata["License-Expression"] == "BSD-3-Clause"
    files = {p.name: p for p in dist.files or [] if "licenses" in p.parts}
    assert sorted(files) == ["LICENSE", "THIRD_PARTY_NOTICES.txt"]
    assert "BSD 3-Clause License" in files["LICENSE"].read_text(encoding="utf-8")
    notices = files["THIRD_PARTY_NOTICES.txt"].read_text(encoding="utf-8")
    # Each library the native code compiles in or the wheel bundles, with its licence's text.
    for needed in (
        "Protocol Buffers",
        "Neither the name of Google Inc.",
        "WebSocket++",
        "Peter Thorson",
        "Boost Software License - Version 1.0",
        "Eigen",
        "Mozilla Public License Version 2.0",
        "libc++, libc++abi and libunwind",
        "LLVM Exceptions to the Apache 2.0 License",
    ):
        assert needed in notices, needed
