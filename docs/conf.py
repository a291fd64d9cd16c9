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

from sphinx.util import logging

LOGGER = logging.getLogger(__name__)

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
    (r"c:identifier", r"u?int(8|16|32|64)_t|size_t"),
    (
        r"py:(class|obj|data|exc)",
        (
            r"(int|float|str|bool|bytes|object|None|Any|Optional|Tuple|"
            r"List|Callable|Iterator|AsyncIterator|NamedTuple|Exception|enum\.IntEnum|"
            r"typing\..*|collections\.abc\..*|os\.PathLike|numpy\..*|np\..*|npt\..*|"
            r"Float32Array)"
        ),
    ),
]

autodoc_member_order = "bysource"
# Undocumented public members are listed too, so the docstring check below sees them.
autodoc_default_options = {"undoc-members": True}
autodoc_typehints = "signature"
autodoc_preserve_defaults = True

breathe_projects = {"kavlith_ws_sdk": str(DOXYGEN_OUT / "xml")}
breathe_default_project = "kavlith_ws_sdk"
breathe_domain_by_extension = {"h": "c"}


def _load_extension_stub() -> None:
    """Imports the raw module's stub as ``kavlith_ws_sdk_ext`` for autodoc, in this process
    only: the stub holds the signatures and the docstrings of the native functions. The package
    is imported first, since it loads its own native part from the real module's file."""
    import kavlith_ws_sdk  # noqa: F401

    stub = ROOT / "src" / "kavlith_ws_sdk_ext-stubs" / "__init__.pyi"
    loader = importlib.machinery.SourceFileLoader("kavlith_ws_sdk_ext", str(stub))
    spec = importlib.util.spec_from_loader("kavlith_ws_sdk_ext", loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules["kavlith_ws_sdk_ext"] = module


def _kavlith_command() -> str:
    """The ``kavlith`` command: as scripts/docs.sh found it next to the package's Python, else
    the one next to this Python, else PATH's."""
    found = (
        os.environ.get("KAVLITH_CLI")
        or shutil.which("kavlith", path=str(Path(sys.executable).parent))
        or shutil.which("kavlith")
    )
    if not found:
        raise RuntimeError("the kavlith command is not installed: run scripts/setup.sh first")
    return found


CLI_COMMANDS = [
    "", "sim", "watch", "record", "recover", "lsl", "view", "foxglove", "vmc", "export", "demo"
]  # fmt: skip


def _write_cli_help() -> None:
    """The command line's reference as the installed command prints it."""
    kavlith = _kavlith_command()
    env = {**os.environ, "COLUMNS": "80"}  # argparse wraps to the terminal width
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


def _write_vmc_figure() -> None:
    spec = importlib.util.spec_from_file_location("vmc_figure", DOCS / "vmc_figure.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.write_vmc_figure(GENERATED / "vmc-bones.svg")


GENERATED.mkdir(exist_ok=True)
_load_extension_stub()
_write_cli_help()
_write_doxygen_xml()
_write_axes_figure()
_write_vmc_figure()


def _require_docstring(app, what, name, obj, options, lines) -> None:  # type: ignore[no-untyped-def]
    """A public name without a docstring is a build error (-W), not an empty entry."""
    if not any(line.strip() for line in lines):
        LOGGER.warning("%s %s has no docstring", what, name, type="kavlith", subtype="docstring")


def _check_c_reference(app, env) -> None:  # type: ignore[no-untyped-def]
    """Every function the header declares must have its entry on the C API page."""
    import xml.etree.ElementTree as ET

    declared = set()
    for xml_file in (DOXYGEN_OUT / "xml").glob("*_8h.xml"):
        for member in ET.parse(xml_file).iter("memberdef"):
            if member.get("kind") == "function":
                declared.add(member.findtext("name"))
    page = (DOCS / "c-api.md").read_text()
    for name in sorted(declared):
        if f"doxygenfunction:: {name}\n" not in page:
            LOGGER.warning("the C API page lacks %s", name, type="kavlith", subtype="c-api")


def _benchmark_figures(app, docname, source) -> None:  # type: ignore[no-untyped-def]
    """The performance page's figures, from the results the benchmark wrote (bench/page.py)."""
    if docname == "performance":
        sys.path.insert(0, str(ROOT))
        try:
            from bench import page
        finally:
            sys.path.remove(str(ROOT))
        source[0] = page.expand(source[0], page.load())


def setup(app):  # type: ignore[no-untyped-def]
    app.connect("source-read", _benchmark_figures)
    app.connect("autodoc-process-docstring", _require_docstring)
    app.connect("env-updated", _check_c_reference)
