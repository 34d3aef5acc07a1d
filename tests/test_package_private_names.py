"""No module of the package reaches into another's private names: what a
module shares with its neighbours is public in the module that owns it."""

import ast
import os
import textwrap

import pytest

import qelv

PACKAGE_ROOT = os.path.dirname(qelv.__file__)


def _resolve(module, level, package):
    """The dotted name an ImportFrom names, relative imports resolved."""
    if level == 0:
        return module or ""
    parts = package.split(".")
    base = parts[: len(parts) - level]
    return ".".join(base + ([module] if module else []))


def private_uses(source, package):
    """(line, text) of every use of a private name of another module of the
    package: ``from <module> import _name`` and ``<module>._name`` where
    ``<module>`` is an imported module of the package."""
    tree = ast.parse(source)
    found, modules = [], set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            origin = _resolve(node.module, node.level, package)
            if not origin.startswith("qelv"):
                continue
            for alias in node.names:
                if alias.name.startswith("_") and not alias.name.startswith("__"):
                    found.append((node.lineno, "from %s import %s" % (origin, alias.name)))
                else:
                    # The imported name may itself be a module of the package.
                    modules.add(alias.asname or alias.name)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("qelv") and alias.asname:
                    modules.add(alias.asname)
    for node in ast.walk(tree):
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in modules
                and node.attr.startswith("_") and not node.attr.startswith("__")):
            found.append((node.lineno, "%s.%s" % (node.value.id, node.attr)))
    return sorted(found)


@pytest.mark.parametrize("source, expected", [
    ("from qelv.api.qparam_tools import _CUSTOM\n", [(1, "from qelv.api.qparam_tools import _CUSTOM")]),
    ("from .qelv_log import _RED\n", [(1, "from qelv.api.qelv_log import _RED")]),
    ("from qelv.api import qelv_log\nx = qelv_log._ERROR\n", [(2, "qelv_log._ERROR")]),
    ("from qelv.x import convert\nconvert._convert_common()\n", [(2, "convert._convert_common")]),
    # Not another module's private names: dunders, outside packages, the
    # module's own names, public names of a private module.
    ("from qelv.api import qelv_log\nqelv_log.__file__\n", []),
    ("from google.protobuf import descriptor as _descriptor\nimport numpy\nnumpy._core\n", []),
    ("_own = 1\nprint(_own)\n", []),
    ("from ._compat import NP_TYPE_TO_TENSOR_TYPE\n", []),
])
def test_the_scan_finds_both_forms_of_a_private_use(source, expected):
    assert private_uses(textwrap.dedent(source), "qelv.api.m") == expected


def test_no_module_uses_another_modules_private_names():
    faults = []
    for dirpath, dirnames, filenames in os.walk(PACKAGE_ROOT):
        # Generated at build time from the compiler's schemas and tables.
        dirnames[:] = [d for d in dirnames if d != "from_compiler"]
        for name in sorted(filenames):
            if not name.endswith(".py") or name.endswith("_pb2.py"):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, os.path.dirname(PACKAGE_ROOT))
            package = os.path.splitext(rel)[0].replace(os.sep, ".")
            with open(path, encoding="utf-8") as fh:
                source = fh.read()
            faults += ["%s:%d: %s" % (rel, line, what) for line, what in private_uses(source, package)]
    assert not faults, "\n".join(faults)
