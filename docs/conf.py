"""Sphinx configuration of the kavlith_ws_sdk documentation (built by scripts/docs.sh).

Three things are generated at build time so that the pages cannot drift from the code: the
C API reference (Doxygen's XML of sdk/include/kavlith_ws_sdk.h, rendered by Breathe), the
command-line reference (the installed ``kavlith`` command's own ``--help``) and the picture of
the coordinate conventions (matplotlib). The Python reference comes from the installed
package's docstrings; the raw native module's from its type stub, because a C extension's
functions carry no signatures that autodoc could read.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
GENERATED = DOCS / "_generated"
# Doxygen writes outside the source tree; scripts/docs.sh passes the build folder.
DOXYGEN_OUT = Path(os.environ.get("KAVLITH_DOXYGEN_OUT", ROOT / "build" / "docs" / "doxygen"))

project = "kavlith_ws_sdk"
author = "the kavlith_ws_sdk developers"
copyright = "the kavlith_ws_sdk developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "breathe",
]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "requirements.txt"]

html_theme = "furo"
html_title = "kavlith_ws_sdk"
html_static_path: list = []

# Every cross-reference must resolve: a renamed class or function breaks the build. Names from
# Python, numpy and typing are exempt, since their inventories would have to be downloaded.
nitpicky = True
nitpick_ignore_regex = [
    (
        r"py:(class|obj|data|exc)",
        (
            r"(int|float|str|bool|bytes|object|None|Any|Optional|Tuple|"
            r"List|Callable|Iterator|AsyncIterator|NamedTuple|Exception|enum\.IntEnum|"
            r"typing\..*|collections\.abc\..*|numpy\..*|np\..*|npt\..*|Float32Array)"
        ),
    ),
]

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True

breathe_projects = {"kavlith_ws_sdk": str(DOXYGEN_OUT / "xml")}
breathe_default_project = "kavlith_ws_sdk"
breathe_domain_by_extension = {"h": "c"}


def _load_extension_stub() -> None:
    """Imports the raw module's stub as ``kavlith_ws_sdk_ext`` for autodoc, in this process
    only: the stub holds the signatures and the docstrings of the native functions."""
    stub = ROOT / "src" / "kavlith_ws_sdk_ext-stubs" / "__init__.pyi"
    loader = importlib.machinery.SourceFileLoader("kavlith_ws_sdk_ext", str(stub))
    spec = importlib.util.spec_from_loader("kavlith_ws_sdk_ext", loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules["kavlith_ws_sdk_ext"] = module


def _kavlith_command() -> str:
    """The ``kavlith`` command installed next to the Python that builds the docs, else PATH's."""
    found = shutil.which("kavlith", path=str(Path(sys.executable).parent)) or shutil.which(
        "kavlith"
    )
    if found is None:
        raise RuntimeError("the kavlith command is not installed: run scripts/setup.sh first")
    return found


CLI_COMMANDS = ["", "sim", "watch", "record", "lsl", "view", "export", "demo"]


def _write_cli_help() -> None:
    """The command line's reference as the installed command prints it."""
    kavlith = _kavlith_command()
    env = {**os.environ, "COLUMNS": "96"}  # argparse wraps to the terminal width
    for command in CLI_COMMANDS:
        args = [kavlith] + ([command] if command else []) + ["--help"]
        out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
        (GENERATED / f"cli-{command or 'kavlith'}.txt").write_text(out)


def _write_doxygen_xml() -> None:
    DOXYGEN_OUT.mkdir(parents=True, exist_ok=True)
    config = (
        (DOCS / "Doxyfile")
        .read_text()
        .format(header=ROOT / "sdk" / "include" / "kavlith_ws_sdk.h", out=DOXYGEN_OUT)
    )
    done = subprocess.run(
        ["doxygen", "-"], check=False, input=config, text=True, capture_output=True
    )
    if done.returncode != 0:  # an undocumented parameter in the header, for instance
        raise RuntimeError(f"doxygen failed on the C API header:\n{done.stdout}{done.stderr}")


def _write_axes_figure() -> None:
    spec = importlib.util.spec_from_file_location("axes_figure", DOCS / "axes_figure.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.write_axes_figure(GENERATED / "axes.svg")


GENERATED.mkdir(exist_ok=True)
_load_extension_stub()
_write_cli_help()
_write_doxygen_xml()
_write_axes_figure()
