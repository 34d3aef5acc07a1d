"""The libraries that sessions and test runs load from the tree (the compiler
library, the vector library, the emulated device) are never written in place
by a build: the linker writes them in the build directory, and the build puts
each in place whole, copied beside its name and renamed, so that a process
that loads one while a set-up builds finds the old file or the new one, never
one written in part ("file too short")."""
import os
import re

import pytest

from build_parts import EMULATED_DEVICE
from conftest import libqelvc_path
from qelv.api import qelv_platform as qp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QELV_BUILD_DIR") or os.path.join(ROOT, "build")
NINJA = os.path.join(BUILD, "build.ninja")


def _statement(text, path):
    """(rule, the statement's variable lines) of the build statement whose output is ``path``."""
    m = re.search(r"^build {}(?: \|[^:]*)?: (\S+)[^\n]*\n((?:  [^\n]*\n)*)".format(re.escape(path)), text, re.M)
    return (m.group(1), m.group(2)) if m else (None, "")


@pytest.mark.skipif(not os.path.exists(NINJA), reason="needs the native build's build.ninja")
@pytest.mark.parametrize("what, path", [("libqelvc", libqelvc_path()),
                                        ("libvecmath", qp.get_qelv_lib_path("libvecmath")),
                                        ("the emulated device", EMULATED_DEVICE)])
def test_a_loaded_library_is_put_in_place_whole(what, path):
    if os.environ.get("QELV_LIBQELVC") and what == "libqelvc":
        pytest.skip("QELV_LIBQELVC names another build")
    with open(NINJA) as f:
        text = f.read()
    rule, variables = _statement(text, os.path.realpath(path))
    assert rule is not None, "the build makes no {} at {}".format(what, path)
    assert rule == "CUSTOM_COMMAND", "{} is written in place by {}".format(what, rule)
    name = os.path.basename(path)
    assert re.search(r"-E copy \S+ \S*\.{}\.part .*-E rename \S*\.{}\.part \S*{}".format(
        re.escape(name), re.escape(name), re.escape(name)), variables), variables
