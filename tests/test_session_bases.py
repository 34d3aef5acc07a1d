"""The session's bases say what they read: every attribute of the session
that a base of ``QELVBase`` reads and does not itself define or assign is
named in its class's annotations, and each name so declared is set by the
session (``qelv_base.py``) or another base, never by the base that reads it.
``FrameworkLoaders`` calls nothing that only the class derived from it
defines."""
import ast
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API = os.path.join(ROOT, "qelv", "api")
BASES = [("float16_watch.py", "Float16Watch"), ("board_runs.py", "BoardRuns"),
         ("framework_loaders.py", "FrameworkLoaders"), ("load_refusals.py", "LoadRefusals")]


def _class(path, name):
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)


def _facts(cls):
    """(members, assigned, read, called, declared) of a class: its methods
    and class attributes, the self attributes it assigns, those it reads,
    those it calls, and its annotated names."""
    members = {n.name for n in cls.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
    members |= {t.id for n in cls.body if isinstance(n, ast.Assign) for t in n.targets if isinstance(t, ast.Name)}
    declared = {n.target.id for n in cls.body if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
    assigned, read, called = set(), set(), set()
    for n in ast.walk(cls):
        if isinstance(n, (ast.Assign, ast.AugAssign, ast.AnnAssign)):
            for t in (n.targets if isinstance(n, ast.Assign) else [n.target]):
                for x in ast.walk(t):
                    if isinstance(x, ast.Attribute) and isinstance(x.value, ast.Name) and x.value.id == "self":
                        assigned.add(x.attr)
        if isinstance(n, ast.Attribute) and isinstance(n.value, ast.Name) and n.value.id == "self":
            read.add(n.attr)
        if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and isinstance(n.func.value, ast.Name) \
                and n.func.value.id == "self":
            called.add(n.func.attr)
        # getattr(self, "name", ...) reads a name too.
        if isinstance(n, ast.Call) and isinstance(n.func, ast.Name) and n.func.id == "getattr" and len(n.args) >= 2 \
                and isinstance(n.args[0], ast.Name) and n.args[0].id == "self" and isinstance(n.args[1], ast.Constant):
            read.add(n.args[1].value)
            called.add(n.args[1].value)
    return members, assigned, read - assigned - members, called, declared


SESSION = _facts(_class(os.path.join(API, "qelv_base.py"), "QELVBase"))


@pytest.mark.parametrize("path, name", BASES)
def test_a_base_declares_what_it_reads_of_the_session(path, name):
    members, assigned, read, _, declared = _facts(_class(os.path.join(API, path), name))
    assert not sorted(read - declared), "read but not declared"
    assert not sorted(declared - read), "declared but not read"
    assert not sorted(declared & assigned), "declared and assigned by the base that reads it"
    others = set(SESSION[0]) | SESSION[1]
    for p, n in BASES:
        if n != name:
            m, a, _, _, _ = _facts(_class(os.path.join(API, p), n))
            others |= m | a
    assert not sorted(declared - others), "declared but set by no one"


def test_the_loaders_call_nothing_of_the_class_derived_from_them():
    members, _, _, called, declared = _facts(_class(os.path.join(API, "framework_loaders.py"), "FrameworkLoaders"))
    assert not sorted((called - members) | (declared & SESSION[0]))
