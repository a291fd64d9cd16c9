"""The package's layers, read from its import statements (function-local ones included): the
library imports neither the simulator nor the tools, the simulator does not import the tools,
and no module imports, directly or through others, a module that imports it."""

from __future__ import annotations

import ast
from pathlib import Path
from typing import Dict, List, Set

import kavlith_ws_sdk

PACKAGE = "kavlith_ws_sdk"
ROOT = Path(kavlith_ws_sdk.__file__).parent


def module_name(path: Path) -> str:
    parts = [PACKAGE, *path.relative_to(ROOT).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports_of(path: Path, modules: Set[str]) -> Set[str]:
    """The package's modules that ``path`` imports."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: Set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*anchor, base] if base else anchor)
            for alias in node.names:  # a submodule by name, else a name from the module
                sub = f"{base}.{alias.name}"
                found.add(sub if sub in modules else base)
    return {m for m in found if m in modules and m != name}


def import_graph() -> Dict[str, Set[str]]:
    paths = {module_name(p): p for p in ROOT.rglob("*.py")}
    return {name: imports_of(path, set(paths)) for name, path in paths.items()}


def test_the_layout_has_the_library_the_simulator_and_the_tools() -> None:
    graph = import_graph()
    for sub in ("sim", "tools"):
        assert f"{PACKAGE}.{sub}" in graph
    assert f"{PACKAGE}.tools.cli" in graph and f"{PACKAGE}.sim.server" in graph


def test_lower_layers_do_not_import_higher_ones() -> None:
    def layer(module: str) -> int:
        parts = module.split(".")
        # __main__ is the command's second name (python -m kavlith_ws_sdk): a tool.
        return {"sim": 1, "tools": 2, "__main__": 2}.get(parts[1], 0) if len(parts) > 1 else 0

    upward = [
        (m, dep) for m, deps in import_graph().items() for dep in deps if layer(dep) > layer(m)
    ]
    assert upward == []


def test_no_module_imports_back_into_one_that_imports_it() -> None:
    graph = import_graph()
    cycles: List[List[str]] = []

    def visit(module: str, path: List[str]) -> None:
        for dep in sorted(graph[module]):
            if dep in path:
                cycles.append(path[path.index(dep) :] + [dep])
            elif len(path) < len(graph):  # bounded: no path is longer than the module count
                visit(dep, path + [dep])

    for start in sorted(graph):
        visit(start, [start])
    assert cycles == []
