"""A build from source on a system that lacks a library: CMake's configure step names each
missing one with the packages that bring it, and points at the binary wheels, instead of the
first failing find_package's own message."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path
from typing import List

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    shutil.which("cmake") is None or not (ROOT / "CMakeLists.txt").exists(),
    reason="needs CMake and the source tree",
)

# The package CMake looks for, and what the message must say of it.
LIBRARIES = {
    "Boost": "libboost-dev",
    "websocketpp": "libwebsocketpp-dev",
    "Eigen3": "libeigen3-dev",
    "Protobuf": "protobuf-compiler",
}


def configure(tmp_path: Path, hidden: List[str]) -> subprocess.CompletedProcess:
    return subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DKAVLITH_BUILD_PYTHON=OFF"]
        + [f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=TRUE" for name in hidden],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(
    "hidden", [["websocketpp"], ["Boost", "Eigen3"], list(LIBRARIES)], ids=["one", "two", "all"]
)
def test_configure_names_every_missing_library_and_its_package(
    tmp_path: Path, hidden: List[str]
) -> None:
    result = configure(tmp_path, hidden)
    assert result.returncode != 0
    assert "Building kavlith_ws_sdk from source needs what this system lacks" in result.stderr
    # Every missing library is listed, and none that is there.
    for name, package in LIBRARIES.items():
        assert (package in result.stderr) == (name in hidden), (name, result.stderr)
    assert "pip install --only-binary=:all: kavlith_ws_sdk" in result.stderr
