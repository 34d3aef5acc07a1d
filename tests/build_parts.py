"""The parts of the native build that the tests exercise, and which of them
a build lacks: the compiler library with every entry the tests call, the
vector library, modelseal, devbridge and the emulated device. The test
script refuses to run without any of them, so that a build CI made never
passes by skipping the tests of a part it left out."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from conftest import libqelvc_path, load_libqelvc  # noqa: E402
from doubles.board import EMULATED_DEVICE  # noqa: E402
from qelv.api import qelv_platform as qp  # noqa: E402

DEVBRIDGE = os.path.join(qp.ROOT_DIR, "3rdparty", "platform-tools", "dbr", "linux-x86_64", "devbridge")

# The entries of libqelvc that tests skip without: (attribute, inner
# attribute or None, what it is).
ENTRIES = [("_emit", None, "emission"), ("_model", None, "model"), ("_npu", None, "NPU passes"),
           ("_regtask", None, "register-task"), ("_lowering", None, "lowering"), ("_testing", None, "IR test"),
           ("_backend", "target_params", "target_params")]


def programs():
    """(what, path) of every built part that is a file of its own."""
    return [("libqelvc", libqelvc_path()), ("libvecmath", qp.get_qelv_lib_path("libvecmath")),
            ("modelseal", qp.get_modelseal_path()), ("devbridge", DEVBRIDGE),
            ("the emulated device", EMULATED_DEVICE)]


def missing_parts():
    """One line for each part the build lacks; empty when it is complete."""
    lines = ["no {} ({})".format(what, path) for what, path in programs()
             if not path or not os.path.exists(path)]
    if not os.path.exists(libqelvc_path()):
        return lines
    lib = load_libqelvc()
    for name, inner, what in ENTRIES:
        entry = getattr(lib, name, None)
        if entry is None or (inner and not hasattr(entry, inner)):
            lines.append("libqelvc has no {} entry ({})".format(what, name + ("." + inner if inner else "")))
    return lines


if __name__ == "__main__":
    print("\n".join(missing_parts()))
