"""No Python file of the project defines one name twice in one scope (a
module's top level, a class body): the later definition replaces the
earlier for every caller, the earlier one's own callers included, without
a word. A property's setter and deleter and an overload's variants are one
name by design."""
import ast
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_DEFINITIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)


def _variant(node):
    """Whether ``node`` adds to a name defined before it by design."""
    for d in getattr(node, "decorator_list", ()):
        text = ast.unparse(d)
        if text.endswith((".setter", ".deleter", ".register")) or text.split(".")[-1] == "overload":
            return True
    return False


def defined_twice(source):
    """(scope, name, first line, second line) of every name that a scope of
    ``source`` defines again."""
    found = []
    scopes = [("<module>", ast.parse(source).body)]
    while scopes:
        scope, body = scopes.pop()
        seen = {}
        for node in body:
            if isinstance(node, ast.ClassDef):
                scopes.append((node.name, node.body))
            if not isinstance(node, _DEFINITIONS) or _variant(node):
                continue
            if node.name in seen:
                found.append((scope, node.name, seen[node.name], node.lineno))
            seen.setdefault(node.name, node.lineno)
    return found


def _python_files():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "*.py"], capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    return [p for p in out.decode().split("\0") if p and "3rdparty" not in p.split("/")]


def test_no_python_file_defines_a_name_twice_in_one_scope():
    found = []
    for path in _python_files():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            found += [(path,) + d for d in defined_twice(f.read())]
    assert not found


@pytest.mark.parametrize("source, found", [
    ("def f(): pass\ndef g(): pass\ndef f(): pass\n", [("<module>", "f", 1, 3)]),
    ("class A:\n    def m(self): pass\n    def m(self): pass\n", [("A", "m", 2, 3)]),
    ("class A: pass\nclass A: pass\n", [("<module>", "A", 1, 2)]),
    ("class A:\n    @property\n    def v(self): pass\n    @v.setter\n    def v(self, x): pass\n", []),
    ("def f():\n    def g(): pass\n    return g\ndef g(): pass\n", []),
])
def test_the_check_finds_a_name_defined_again(source, found):
    assert defined_twice(source) == found
