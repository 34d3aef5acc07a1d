#!/usr/bin/env python3
"""Generates the ONNX optimiser's pass lists from compiler/passes/optimizer_passes.table.

Usage: gen_optimizer_passes.py TABLE OUTDIR [PYTHON_OUT]

Writes, below OUTDIR:
  include/onnc/Transforms/OptimizerPassNames.inc     one QELV_OPTIMIZER_PASS("name")
                                                     row per pass, in index order
  include/onnc/Transforms/CompilerOptimizerPasses.inc  the indexes of the compiler's
                                                     passes, in the order they run
and, when PYTHON_OUT is given, the package's module there (OPTIMIZER_PASSES,
COMPILER_PASSES, BASE_OPTIMIZE_PASSES). A file is rewritten only when its
content changes. A table with an unknown section, a name outside a section,
a pass named twice in a section or a list naming a pass the optimiser lacks
is refused with the line and reason.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_operators import write  # noqa: E402 - a file is rewritten only when its content changes

SECTIONS = ("optimizer", "compiler", "base_optimize")
NAME = re.compile(r"^[a-z][a-z0-9_]*$")


class TableError(Exception):
    pass


def parse(path):
    lists = {}
    lines = {}
    current = None
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                if not line.endswith("]") or line[1:-1] not in SECTIONS:
                    raise TableError("line %d: %r is not one of the sections %s" % (lineno, line, ", ".join(SECTIONS)))
                current = line[1:-1]
                if current in lists:
                    raise TableError("line %d: the section [%s] stands twice" % (lineno, current))
                lists[current] = []
                continue
            if current is None:
                raise TableError("line %d: %r stands before the first section" % (lineno, line))
            if not NAME.match(line):
                raise TableError("line %d: %r is not a pass name" % (lineno, line))
            if line in lists[current]:
                raise TableError("line %d: %s is named twice in [%s]" % (lineno, line, current))
            lists[current].append(line)
            lines[(current, line)] = lineno
    for section in SECTIONS:
        if section not in lists:
            raise TableError("the section [%s] is missing" % section)
    known = set(lists["optimizer"])
    for section in SECTIONS[1:]:
        for name in lists[section]:
            if name not in known:
                raise TableError("line %d: [%s] names %s, which [optimizer] lacks"
                                 % (lines[(section, name)], section, name))
    return lists


def cpp_names(lists):
    out = ["// Generated from optimizer_passes.table by gen_optimizer_passes.py; do not edit.\n",
           "// QELV_OPTIMIZER_PASS(name): the passes of the ONNX optimisation, in index order.\n"]
    out += ['QELV_OPTIMIZER_PASS("%s")\n' % n for n in lists["optimizer"]]
    return "".join(out)


def cpp_compiler(lists):
    index = {n: i for i, n in enumerate(lists["optimizer"])}
    out = ["// Generated from optimizer_passes.table by gen_optimizer_passes.py; do not edit.\n",
           "// The indexes of the compiler's passes, in the order they run.\n"]
    out += ["%d, // %s\n" % (index[n], n) for n in lists["compiler"]]
    return "".join(out)


def python_module(lists):
    def tup(names):
        return "(\n" + "".join("    %r,\n" % n for n in names) + ")\n"

    return ('"""The ONNX optimiser\'s pass lists (generated from compiler/passes/optimizer_passes.table\n'
            'by compiler/tools/gen_optimizer_passes.py; do not edit)."""\n\n'
            "# Every pass of the ONNX optimisation, in index order.\n"
            "OPTIMIZER_PASSES = " + tup(lists["optimizer"]) + "\n"
            "# The passes the compiler runs before tensor selection, in order.\n"
            "COMPILER_PASSES = " + tup(lists["compiler"]) + "\n"
            "# The passes of the package's base_optimize step, in order.\n"
            "BASE_OPTIMIZE_PASSES = " + tup(lists["base_optimize"]))


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        lists = parse(argv[1])
    except (TableError, OSError) as e:
        print("%s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    inc = os.path.join(argv[2], "include", "onnc", "Transforms")
    os.makedirs(inc, exist_ok=True)
    write(os.path.join(inc, "OptimizerPassNames.inc"), cpp_names(lists))
    write(os.path.join(inc, "CompilerOptimizerPasses.inc"), cpp_compiler(lists))
    if len(argv) == 4:
        write(argv[3], python_module(lists))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
