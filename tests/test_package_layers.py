"""The package keeps its layers (``qelv/layers.py``): no module loads a
module of a layer above its own, unless ``UPWARD`` names the load; and no
modules load each other in a circle that ``CIRCLES`` does not name. Every
module of the package has a layer.

A load is every way a module brings in another: an import statement at its
top or inside a function, ``importlib.import_module`` and ``__import__``
with the module's name written out, and the loads a module makes by a name
it computes (a registry's table of modules), which are recorded by running
the import of every module of the package in a child process. A load by a
computed name that does not run at import (a name the caller gives) is one
of ``LOADS_BY_NAME``."""
import ast
import json
import os
import subprocess
import sys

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


def _resolve(name, package, fromlist=()):
    """The modules of the package that a load of ``name`` (relative to
    ``package`` where it starts with dots) with ``fromlist`` brings in."""
    if name.startswith("."):
        level = len(name) - len(name.lstrip("."))
        up = package.split(".")
        rest = name[level:]
        name = ".".join(up[:len(up) - level + 1] + ([rest] if rest else []))
    # "from package import name": the module name, or the package.
    names = [name + "." + a if name + "." + a in MODULES else name for a in fromlist] or [name]
    found = set()
    for n in names:
        # The longest leading part of the name that is a module of the package.
        parts = n.split(".")
        target = next((t for t in (".".join(parts[:k]) for k in range(len(parts), 0, -1)) if t in MODULES), None)
        if target is not None:
            found.add(target)
    return found


_LOADERS = ("import_module", "__import__")


def _loader_call(node):
    """True for a call of ``importlib.import_module``, ``import_module`` or
    ``__import__``."""
    if not isinstance(node, ast.Call):
        return False
    f = node.func
    return (isinstance(f, ast.Name) and f.id in _LOADERS) or (isinstance(f, ast.Attribute) and f.attr in _LOADERS)


def _literal(node):
    """The text of a string written out (or a sum of such), else None."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        a, b = _literal(node.left), _literal(node.right)
        return None if a is None or b is None else a + b
    return None


def _fromlist(node):
    """The names written out in the fromlist of an ``__import__`` call (its
    fourth argument or the keyword): ``__import__("pkg", fromlist=["m"])``
    loads the module pkg.m."""
    f = node.func
    if (f.id if isinstance(f, ast.Name) else f.attr) != "__import__":
        return ()
    given = node.args[3] if len(node.args) > 3 else next((k.value for k in node.keywords if k.arg == "fromlist"), None)
    if not isinstance(given, (ast.List, ast.Tuple)):
        return ()
    return [n for n in (_literal(e) for e in given.elts) if n is not None]


def _functions(tree):
    """Node -> the name of the innermost function that holds it ("" at the
    top of the module)."""
    owner = {}

    def walk(node, name):
        for child in ast.iter_child_nodes(node):
            inner = child.name if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)) else name
            owner[child] = inner
            walk(child, inner)

    walk(tree, "")
    return owner


def _read(module, path):
    """(loads, computed): the sorted (line, module of the package) pairs of
    the loads in ``path`` whose module stands written out, and the sorted
    (line, function) of the loads by a computed name."""
    package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    owner = _functions(tree)
    found, computed = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = set().union(*(_resolve(a.name, package) for a in node.names))
        elif isinstance(node, ast.ImportFrom):
            targets = _resolve("." * node.level + (node.module or ""), package, [a.name for a in node.names])
        elif _loader_call(node) and node.args:
            name = _literal(node.args[0])
            if name is None:
                computed.add((node.lineno, owner.get(node, "")))
                continue
            if name.startswith(".") and len(node.args) < 2 and not any(k.arg == "package" for k in node.keywords):
                continue  # a relative name without its package: ImportError when it runs
            targets = _resolve(name, package, _fromlist(node))
        else:
            continue
        found.update((node.lineno, t) for t in targets if t != module)
    return sorted(found), sorted(computed)


def _imported(module, path):
    """The sorted (line, module of the package) pairs of the loads in
    ``path`` that can be read from its text."""
    return _read(module, path)[0]


# Run in a child process: imports every module of the package with
# importlib.import_module and __import__ watched, and prints the loads made
# (importer, line, function, imported name, package, fromlist).
_RECORDER = r"""
import builtins, importlib, json, sys
seen = []
def record(name, package, fromlist):
    f = sys._getframe(2)
    g = f.f_globals
    if package is None:
        package = g.get("__package__") or g.get("__name__", "").rpartition(".")[0]
    seen.append((g.get("__name__"), f.f_lineno, f.f_code.co_name, name, package, list(fromlist or ())))
plain_import, plain_import_module = builtins.__import__, importlib.import_module
def watched_import(name, globals=None, locals=None, fromlist=(), level=0):
    record("." * level + name, None, fromlist)
    return plain_import(name, globals, locals, fromlist, level)
def watched_import_module(name, package=None):
    record(name, package, ())
    return plain_import_module(name, package)
builtins.__import__, importlib.import_module = watched_import, watched_import_module
for m in json.loads(sys.argv[1]):
    try:
        plain_import_module(m)
    except Exception:
        pass
builtins.__import__, importlib.import_module = plain_import, plain_import_module
print(json.dumps(seen))
"""


def _run_loads(modules, tmp_dir, root=ROOT):
    """Module -> the (line, module of the package) pairs of the loads that
    running the import of ``modules`` makes, and module -> the (line,
    function) of those loads."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root] + [p for p in os.environ.get("PYTHONPATH", "").split(
        os.pathsep) if p]))
    out = subprocess.run([sys.executable, "-c", _RECORDER, json.dumps(sorted(modules))], cwd=str(tmp_dir), env=env,
                         capture_output=True, text=True, timeout=600, check=True).stdout
    loads, sites = {}, {}
    # A load of LOADS_BY_NAME loads what its caller names: the caller's own
    # load counts, not this one.
    by_name = {(m, f) for m, f, _ in layers.LOADS_BY_NAME}
    for importer, line, function, name, package, fromlist in json.loads(out.strip().splitlines()[-1]):
        if importer not in MODULES or (importer, function) in by_name:
            continue
        targets = _resolve(name, package, fromlist)
        loads.setdefault(importer, set()).update((line, t) for t in targets if t != importer)
        sites.setdefault(importer, set()).add((line, function))
    return loads, sites


@pytest.fixture(scope="module")
def loads(tmp_path_factory):
    """Module -> the sorted (line, module of the package) pairs of all its
    loads, read from its text and recorded when the package's modules are
    imported; and module -> the (line, function) of the recorded ones."""
    run, sites = _run_loads(MODULES, tmp_path_factory.mktemp("loads"))
    return {m: sorted(set(_imported(m, p)) | run.get(m, set())) for m, p in MODULES.items()}, sites


def _graph(found):
    return {m: {t for _, t in pairs} for m, pairs in found.items()}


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


def test_no_module_imports_one_of_a_layer_above_its_own(loads):
    faults = _upward(loads[0])
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("source, imported, upward", [
    # At the top of the module, and inside a function: both count.
    ("from .frontend import QELV\n", ["qelv.api.frontend"], True),
    ("def f():\n    from qelv.api import frontend\n", ["qelv.api.frontend"], True),
    ("import qelv.api.simulator as s\n", ["qelv.api.simulator"], True),
    # Loads by a name written out: importlib, its import_module, __import__.
    ("import importlib\ndef f():\n    return importlib.import_module('qelv.api.quantizer')\n",
     ["qelv.api.quantizer"], True),
    ("from importlib import import_module\nimport_module('.simulator', __package__)\n", ["qelv.api.simulator"], True),
    ("__import__('qelv.api.frontend')\n", ["qelv.api.frontend"], True),
    ("def f():\n    return __import__('qelv.api', fromlist=['quantizer'])\n", ["qelv.api.quantizer"], True),
    ("__import__('qelv.api', None, None, ('qelv_log',))\n", ["qelv.api.qelv_log"], False),
    ("import importlib\nimportlib.import_module('qelv.api.' + 'qelv_log')\n", ["qelv.api.qelv_log"], False),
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


def test_every_named_upward_import_is_made(loads):
    graph = _graph(loads[0])
    assert not [(a, b) for a, b, _ in layers.UPWARD if b not in graph.get(a, ())]


def test_no_modules_import_each_other_in_a_circle_that_is_not_named(loads):
    named = {frozenset(c) for c, _ in layers.CIRCLES}
    found = set(_circles(_graph(loads[0])))
    assert not sorted(sorted(c) for c in found - named)
    assert not sorted(sorted(c) for c in named - found)  # a named circle that is gone


@pytest.mark.parametrize("source, recorded", [
    # A name computed at import: the child's record holds it, as it does a
    # plain import; a name the caller gives at run time is not recorded.
    ("import importlib\nM = ('quantizer',)\nfor m in M:\n    importlib.import_module('qelv.api.' + m)\n",
     [(4, "qelv.api.quantizer")]),
    ("import qelv.api.qelv_log\n", [(1, "qelv.api.qelv_log")]),
    ("import importlib\ndef f(m):\n    return importlib.import_module(m)\n", []),
])
def test_a_load_by_a_computed_name_is_recorded_when_it_runs(tmp_path, source, recorded):
    (tmp_path / "qelv" / "api").mkdir(parents=True)
    (tmp_path / "qelv" / "__init__.py").write_text("")
    (tmp_path / "qelv" / "api" / "__init__.py").write_text("")
    (tmp_path / "qelv" / "api" / "planted.py").write_text(source)
    for name in ("qelv_log", "quantizer"):
        (tmp_path / "qelv" / "api" / (name + ".py")).write_text("")
    MODULES["qelv.api.planted"] = str(tmp_path / "qelv" / "api" / "planted.py")
    try:
        run, _ = _run_loads(["qelv.api.planted"], tmp_path, root=str(tmp_path))
    finally:
        del MODULES["qelv.api.planted"]
    assert sorted(run.get("qelv.api.planted", ())) == recorded


def test_the_registry_of_custom_operators_is_read_as_loads_of_its_modules(loads):
    found = {t for _, t in loads[0]["qelv.base.custom_op.custom_op"]}
    assert {"qelv.base.custom_op.lstm", "qelv.base.custom_op.proposal", "qelv.base.custom_op.gelu"} <= found


def test_every_load_by_a_computed_name_is_recorded_or_named(loads):
    """A load whose module the text does not name either runs at import
    (and is recorded) or is one of LOADS_BY_NAME; every entry of that table
    is such a load."""
    _, sites = loads
    named = {(m, f) for m, f, _ in layers.LOADS_BY_NAME}
    computed = {(m, line, f) for m, p in MODULES.items() for line, f in _read(m, p)[1]}
    unread = sorted((m, line, f) for m, line, f in computed
                    if (line, f) not in sites.get(m, ()) and (m, f) not in named)
    assert not unread
    assert not sorted(named - {(m, f) for m, _, f in computed})
