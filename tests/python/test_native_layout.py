"""The native layers, read from their #include lines: each folder includes only its own headers
and those of the layers below it (python -> sdk -> stream -> client -> proto, pose; sdk and
python -> crash_dump, which knows none of them), so nothing
below the Python binding knows Python and no lower layer reaches up. The header a line names is
found by its file name among the layers' own headers; system and third-party headers are not
ours and pass."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Dict, List, Set

import pytest

ROOT = Path(__file__).resolve().parents[2]

#: What each layer may include besides itself.
ALLOWED: Dict[str, Set[str]] = {
    "proto": set(),
    "pose": set(),
    "crash_dump": set(),
    "client": {"proto", "pose"},
    "stream": {"client", "proto", "pose"},
    "sdk": {"stream", "client", "proto", "pose", "crash_dump"},
    "python": {"sdk", "stream", "client", "proto", "pose", "crash_dump"},
}

SOURCES = ("*.cpp", "*.hpp", "*.h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)

pytestmark = pytest.mark.skipif(
    not (ROOT / "stream").is_dir(), reason="needs the source tree (not an installed wheel)"
)


def files_of(layer: str, root: Path = ROOT) -> List[Path]:
    return [p for pattern in SOURCES for p in (root / layer).rglob(pattern)]


def owners() -> Dict[str, str]:
    """Each of our header names, with the layer that holds it (the generated protobuf header
    belongs to proto)."""
    owner = {"bidirect_msg.pb.h": "proto"}
    for layer in ALLOWED:
        for path in files_of(layer):
            if path.suffix in (".hpp", ".h"):
                owner[path.name] = layer
    return owner


def violations(layer: str, owner: Dict[str, str], root: Path = ROOT) -> List[str]:
    found = []
    for path in files_of(layer, root):
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = owner.get(Path(name).name)
            if target is not None and target != layer and target not in ALLOWED[layer]:
                found.append(f"{path.relative_to(root).as_posix()} includes {name} ({target})")
    return found


@pytest.mark.parametrize("layer", list(ALLOWED))
def test_no_layer_includes_one_above_it(layer: str) -> None:
    if layer != "proto":  # its C++ is generated at build time
        assert files_of(layer), f"{layer}/ has no sources: the table of layers is out of date"
    assert violations(layer, owners()) == []


def test_a_lower_layer_including_a_higher_one_is_caught(tmp_path: Path) -> None:
    # The client layer copied, with one line added to one of its files that reaches up.
    copy = tmp_path / "client"
    copy.mkdir()
    for path in files_of("client"):
        (copy / path.name).write_text(path.read_text(encoding="utf-8"), encoding="utf-8")
    intake = copy / "frame_intake.cpp"
    intake.write_text('#include "frame_stream.hpp"\n' + intake.read_text(encoding="utf-8"))
    assert violations("client", owners(), tmp_path) == [
        "client/frame_intake.cpp includes frame_stream.hpp (stream)"
    ]
