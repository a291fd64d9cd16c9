"""The native layers, read from their #include lines: each folder includes only its own headers
and those of the layers below it (python -> sdk -> stream -> client -> proto, pose; sdk and
python -> crash_dump, which knows none of them), so nothing
below the Python binding knows Python and no lower layer reaches up. The header a line names is
found by its file name among the layers' own headers; system and third-party headers are not
ours and pass.

Within a layer, the headers in its include/ folder are its public ones (the target puts that
folder on its users' include path); those beside its sources are private to it (the folder is on
the target's own path only). No file outside a layer, whether another layer, the tests, the
fuzzers, the benchmarks or the examples, includes a layer's private header, and no public header
includes one (its users could not compile it)."""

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


#: Folders of in-tree users of the layers that belong to none of them.
CONSUMERS = ("tests", "bench", "examples")


def public_headers() -> Set[str]:
    """The names of the layers' public headers: those in a layer's include/ folder (and the
    generated protobuf header, which proto's target puts on its users' path)."""
    public = {"bidirect_msg.pb.h"}
    for layer in ALLOWED:
        include = ROOT / layer / "include"
        public.update(p.name for p in include.rglob("*") if p.suffix in (".hpp", ".h"))
    return public


def private_violations(
    owner: Dict[str, str], public: Set[str], root: Path = ROOT
) -> List[str]:
    """Includes of a layer's private header from outside that layer, and from any public
    header."""
    found = []
    folders = list(ALLOWED) + list(CONSUMERS)
    for folder in folders:
        for path in files_of(folder, root):
            rel = path.relative_to(root).as_posix()
            in_include = folder in ALLOWED and path.relative_to(root / folder).parts[0] == "include"
            for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
                base = Path(name).name
                target = owner.get(base)
                if target is None or base in public:
                    continue
                if target != folder:
                    found.append(f"{rel} includes {name}, private to {target}/")
                elif in_include:
                    found.append(f"{rel} is public and includes {name}, private to {target}/")
    return found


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


def test_no_private_header_is_included_from_outside_its_layer() -> None:
    for layer in ("client", "stream", "pose", "sdk", "crash_dump"):
        assert (ROOT / layer / "include").is_dir(), f"{layer}/ has no include/ folder"
    assert private_violations(owners(), public_headers()) == []


def test_an_include_of_a_private_header_is_caught(tmp_path: Path) -> None:
    # A benchmark, a layer above and a public header of sdk/ each given a line that reaches a
    # private header (handle_registry.hpp stays beside sdk's sources); the public settings.hpp
    # from a benchmark passes.
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "bench_x.cpp").write_text(
        '#include "settings.hpp"\n#include "handle_registry.hpp"\n', encoding="utf-8"
    )
    (tmp_path / "python").mkdir()
    (tmp_path / "python" / "x.cpp").write_text('#include "minidump_writer.hpp"\n', encoding="utf-8")
    (tmp_path / "sdk" / "include").mkdir(parents=True)
    (tmp_path / "sdk" / "include" / "x.hpp").write_text(
        '#include "report.hpp"\n', encoding="utf-8"
    )
    (tmp_path / "sdk" / "x.cpp").write_text('#include "report.hpp"\n', encoding="utf-8")
    assert sorted(private_violations(owners(), public_headers(), tmp_path)) == [
        "bench/bench_x.cpp includes handle_registry.hpp, private to sdk/",
        "python/x.cpp includes minidump_writer.hpp, private to crash_dump/",
        "sdk/include/x.hpp is public and includes report.hpp, private to sdk/",
    ]
