"""The package keeps its layers (``qelv/layers.py``): no module imports a
module of a layer above its own, at its top or inside a function, unless
``UPWARD`` names the import; and no modules import each other in a circle
that ``CIRCLES`` does not name. Every module of the package has a layer."""
import ast
import os

import pytest

from qelv import layers

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, "qelv")


def _modules():
    """Dotted name -> path of every module of the package (not its
    third-party tools)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(PACKAGE):
        dirnames[:] = sorted(d for d in dirnames if d not in ("3rdparty", "__pycache__"))
        for f in filenames:
            if f.endswith(".py"):
                rel = os.path.relpath(os.path.join(dirpath, f), ROOT)[:-3].split(os.sep)
                if rel[-1] == "__init__":
                    rel = rel[:-1]
                found[".".join(rel)] = os.path.join(dirpath, f)
    return found


MODULES = _modules()
RANK = {entry: rank for rank, (_, entries) in enumerate(layers.LAYERS) for entry in entries}


def _entry(module):
    """The table entry that holds ``module``: itself, or its nearest package."""
    parts = module.split(".")
    for k in range(len(parts), 0, -1):
        name = ".".join(parts[:k])
        if name in RANK:
            return name
    return None


def _imported(module, path):
    """The sorted (line, module of the package) pairs of the imports in
    ``path``, at its top and inside functions."""
    package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(open(path, encoding="utf-8").read(), path)):
        if isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                up = package.split(".")
                base = ".".join(up[:len(up) - node.level + 1] + ([base] if base else []))
            # "from package import name": the module name, or the package.
            names = [base + "." + a.name if base + "." + a.name in MODULES else base for a in node.names]
        else:
            continue
        for name in names:
            # The longest leading part of the name that is a module of the package.
            parts = name.split(".")
            target = next((t for t in (".".join(parts[:k]) for k in range(len(parts), 0, -1)) if t in MODULES),
                          None)
            if target is not None and target != module:
                found.add((node.lineno, target))
    return sorted(found)


def _graph():
    return {m: {t for _, t in _imported(m, p)} for m, p in MODULES.items()}


def _circles(graph):
    """The strongly connected sets of more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = set()
            while True:
                w = stack.pop()
                on.discard(w)
                comp.add(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(frozenset(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def test_every_module_has_a_layer_and_every_entry_a_module():
    assert not sorted(m for m in MODULES if _entry(m) is None)
    assert not sorted(e for e in RANK if e not in MODULES)
    assert len(RANK) == sum(len(entries) for _, entries in layers.LAYERS)  # no entry twice


def _upward(imports):
    """One line for each import of ``imports`` (module -> its (line,
    imported module) pairs) that goes to a layer above the importer's and
    that ``UPWARD`` does not name."""
    allowed = {(a, b) for a, b, _ in layers.UPWARD}
    faults = []
    for module, found in sorted(imports.items()):
        rank = RANK[_entry(module)]
        for line, target in found:
            if RANK[_entry(target)] > rank and (module, target) not in allowed:
                faults.append("{}:{}: {} ({}) imports {} ({})".format(
                    module, line, module, layers.LAYERS[rank][0], target, layers.LAYERS[RANK[_entry(target)]][0]))
    return faults


def test_no_module_imports_one_of_a_layer_above_its_own():
    faults = _upward({m: _imported(m, p) for m, p in MODULES.items()})
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("source, imported, upward", [
    # At the top of the module, and inside a function: both count.
    ("from .frontend import QELV\n", ["qelv.api.frontend"], True),
    ("def f():\n    from qelv.api import frontend\n", ["qelv.api.frontend"], True),
    ("import qelv.api.simulator as s\n", ["qelv.api.simulator"], True),
    # A name of a module, not a module of its own; a lower module.
    ("from qelv.api.qelv_utils import write_file\n", ["qelv.api.qelv_utils"], False),
    ("from . import qelv_log\n", ["qelv.api.qelv_log"], False),
    ("import numpy\n", [], False),
])
def test_the_check_reads_every_import_and_refuses_one_against_the_order(tmp_path, source, imported, upward):
    path = tmp_path / "m.py"
    path.write_text(source)
    found = _imported("qelv.api.qelv_platform", str(path))
    assert [t for _, t in found] == imported
    assert bool(_upward({"qelv.api.qelv_platform": found})) == upward


def test_every_named_upward_import_is_made():
    graph = _graph()
    assert not [(a, b) for a, b, _ in layers.UPWARD if b not in graph.get(a, ())]


def test_no_modules_import_each_other_in_a_circle_that_is_not_named():
    named = {frozenset(c) for c, _ in layers.CIRCLES}
    found = set(_circles(_graph()))
    assert not sorted(sorted(c) for c in found - named)
    assert not sorted(sorted(c) for c in named - found)  # a named circle that is gone
