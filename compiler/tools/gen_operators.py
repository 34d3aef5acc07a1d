#!/usr/bin/env python3
"""Generates the compute operator classes from compiler/ir/operators.table.

Usage: gen_operators.py TABLE OUTDIR

Writes, below OUTDIR:
  include/onnc/IR/OperatorKinds.inc     ONNC_OPERATOR_KIND(Class) per kind, in
                                        visitor order (the visitor's slots and
                                        any other per-kind list are built from it)
  include/onnc/IR/Compute/Operators.h   the generated operator classes
  include/onnc/IR/Compute/<Class>.h     one include shim per generated class
  lib/Operators.cpp                     their definitions
A file is rewritten only when its content changes, so a build after an
unrelated edit of the table recompiles nothing that did not change.
"""
import os
import re
import sys

KINDS = {
    # table kind: (C++ attribute class, C++ value type, is vector)
    "bool": ("BoolAttr", "bool", False),
    "double": ("FloatAttr", "double", False),
    "long": ("IntAttr", "int64_t", False),
    "string": ("StringAttr", "std::string", False),
    "longs": ("IntsAttr", "int64_t", True),
    "doubles": ("FloatsAttr", "double", True),
    "strings": ("StringsAttr", "std::string", True),
}
OPTIONS = {"default", "all", "emitted", "params6", "nocopy", "brackets", "manual"}
EXPECTED_SLOTS = 189


class TableError(Exception):
    pass


class Attr:
    def __init__(self, text, where):
        m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*):([a-z]+)(?:=(.*))?", text)
        if not m:
            raise TableError(f"{where}: bad attribute {text!r}")
        self.name, self.kind, default = m.group(1), m.group(2), m.group(3)
        if self.kind not in KINDS:
            raise TableError(f"{where}: unknown attribute kind {self.kind!r}")
        self.cls, self.elem, self.vector = KINDS[self.kind]
        self.given = default == "!"
        if self.given or default is None:
            self.default = None
            if default is None and not self.vector:
                raise TableError(f"{where}: scalar {self.name} needs a default or '!'")
        else:
            if self.vector:
                raise TableError(f"{where}: vector {self.name} takes no default")
            self.default = self.literal(default, where)

    def literal(self, text, where):
        if self.kind == "string":
            if not (len(text) >= 2 and text[0] == text[-1] == '"'):
                raise TableError(f"{where}: string default must be quoted: {text}")
            return "std::string(" + text + ")"
        if self.kind == "bool":
            if text not in ("true", "false"):
                raise TableError(f"{where}: bad bool default {text}")
            return text
        if self.kind == "long":
            int(text)
            return f"int64_t({text})"
        float(text)
        return text


class Row:
    def __init__(self, line, where):
        parts = [p.strip() for p in line.split("|")]
        if len(parts) not in (3, 4):
            raise TableError(f"{where}: expected 'Class | options | attributes [| lowering]'")
        self.name, opts, attrs = parts[:3]
        # The optional fourth column describes the ONNX lowering of the kind;
        # compiler/lowering/gen_lowerings.py reads it, this generator does not.
        self.lowering = parts[3] if len(parts) == 4 else None
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", self.name):
            raise TableError(f"{where}: bad class name {self.name!r}")
        self.opts = set()
        self.only = None
        self.ctor_order = None
        self.print_order = None
        for o in opts.split():
            if o.startswith("only="):
                self.only = o[5:]
            elif o.startswith("ctor="):
                self.ctor_order = o[5:].split(",")
            elif o.startswith("print="):
                self.print_order = o[6:].split(",")
            elif o in OPTIONS:
                self.opts.add(o)
            else:
                raise TableError(f"{where}: unknown option {o!r}")
        self.attrs = [Attr(a, where) for a in attrs.split()]
        names = [a.name for a in self.attrs]
        by_name = {a.name: a for a in self.attrs}
        for lst in (self.ctor_order, self.print_order, [self.only] if self.only else None):
            for n in lst or []:
                if n not in by_name:
                    raise TableError(f"{where}: {self.name} has no member {n!r}")
        if self.ctor_order and sorted(self.ctor_order) != sorted(names):
            raise TableError(f"{where}: ctor= must name every member once")
        given = [a.name for a in self.attrs if a.given]
        if "default" in self.opts and given:
            raise TableError(f"{where}: {self.name} has given members and a default constructor")
        if given and self.only and given != [self.only]:
            raise TableError(f"{where}: the only= member must be the given one")
        self.by_name = by_name

    @property
    def manual(self):
        return "manual" in self.opts


def parse(path):
    slots = []  # (row or None)
    rows = []
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith("#") else ""
            if not line:
                continue
            where = f"{path}:{n}"
            m = re.fullmatch(r"reserved\s+(\d+)", line)
            if m:
                slots.extend([None] * int(m.group(1)))
                continue
            row = Row(line, where)
            if any(r.name == row.name for r in rows):
                raise TableError(f"{where}: {row.name} listed twice")
            rows.append(row)
            slots.append(row)
    if len(slots) != EXPECTED_SLOTS:
        raise TableError(f"{path}: {len(slots)} visitor kinds, expected {EXPECTED_SLOTS} "
                         "(add a kind in place of a reserved one, or raise EXPECTED_SLOTS)")
    return rows, slots


HEADER = "// Generated by compiler/tools/gen_operators.py from compiler/ir/operators.table.\n" \
         "// Do not edit: change the table instead.\n"


def gen_kinds(rows):
    out = [HEADER,
           "// ONNC_OPERATOR_KIND(Class): every operator kind, in the compute visitor's\n"
           "// slot order. Define the macro, then include this file.\n"]
    for r in rows:
        out.append(f"ONNC_OPERATOR_KIND({r.name})\n")
    return "".join(out)


def param(a):
    return f"const {a.cls}& p_{a.name}"


def constructors(r):
    """List of (member names taken, is_default) for the class's constructors."""
    ctors = []
    names = [a.name for a in r.attrs]
    if "default" in r.opts:
        ctors.append([])
    if r.only:
        ctors.append([r.only])
    if "all" in r.opts and names:
        order = r.ctor_order or names
        if order not in ctors:
            ctors.append(order)
    if not ctors:
        raise TableError(f"{r.name}: no constructor")
    return ctors


def gen_header(rows):
    out = [HEADER, """#ifndef ONNC_IR_COMPUTE_OPERATORS_H
#define ONNC_IR_COMPUTE_OPERATORS_H

#include <onnc/IR/ComputeOperator.h>
#include <onnc/IR/ComputeVisitor.h>
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Compute/CustomOperator.h>

#include <cstdint>
#include <string>

namespace onnc {
"""]
    for r in rows:
        if r.manual:
            continue
        out.append(f"\nclass {r.name} : public ComputeOperator {{\npublic:\n")
        out.append("  static char ID;\n\n")
        for ctor in constructors(r):
            if not ctor:
                out.append(f"  {r.name}();\n")
            else:
                ps = ", ".join(param(r.by_name[n]) for n in ctor)
                expl = "explicit " if len(ctor) == 1 else ""
                out.append(f"  {expl}{r.name}({ps});\n")
        if "nocopy" in r.opts:
            out.append(f"  {r.name}(const {r.name}&) = delete;\n")
        else:
            out.append(f"  {r.name}(const {r.name}& pCopy);\n")
        out.append(f"  {r.name}& operator=(const {r.name}&) = delete;\n")
        out.append(f"  ~{r.name}() override;\n\n")
        out.append("  void printAttributes(std::ostream& pOS) const override;\n")
        out.append("  void accept(ComputeVisitor& pVisitor) override;\n")
        out.append("  void accept(ComputeVisitor& pVisitor) const override;\n")
        out.append("  static bool isKind(const ComputeOperator* pOp) {\n"
                   "    return pOp && pOp->getKindId() == &ID;\n  }\n")
        if r.attrs:
            out.append("\n")
        for a in r.attrs:
            out.append(f"  {a.cls} {a.name};\n")
        if "emitted" in r.opts:
            out.append("\n  /// 1 when an emitter put the operator on its NPU path; never copied.\n"
                       "  int32_t emitted = 0;\n")
        if "params6" in r.opts:
            out.append("\n  /// Six parameters handed on to the model build; never copied.\n"
                       "  int32_t params[6] = {0, 0, 0, 0, 0, 0};\n")
        out.append("};\n")
    out.append("\n} // namespace onnc\n\n#endif\n")
    return "".join(out)


def gen_source(rows):
    out = [HEADER, """#include <onnc/IR/Compute/Operators.h>

namespace onnc {
"""]
    for r in rows:
        if r.manual:
            continue
        n = r.name
        out.append(f"\n// {'-' * 70} {n}\nchar {n}::ID = 0;\n\n")
        for ctor in constructors(r):
            ps = ", ".join(param(r.by_name[x]) for x in ctor)
            inits = [f'ComputeOperator("{n}", &ID)']
            for a in r.attrs:
                if a.name in ctor:
                    inits.append(f"{a.name}(p_{a.name})")
                elif a.default is not None:
                    inits.append(f"{a.name}({a.default})")
                else:
                    inits.append(f"{a.name}()")
            out.append(f"{n}::{n}({ps})\n    : " + ",\n      ".join(inits) + " {}\n\n")
        if "nocopy" not in r.opts:
            inits = ["ComputeOperator(pCopy)"] + [f"{a.name}(pCopy.{a.name})" for a in r.attrs]
            out.append(f"{n}::{n}(const {n}& pCopy)\n    : " + ",\n      ".join(inits) + " {}\n\n")
        out.append(f"{n}::~{n}() {{}}\n\n")
        out.append(f"void {n}::printAttributes(std::ostream& pOS) const {{\n")
        order = r.print_order or [a.name for a in r.attrs]
        if order:
            out.append("  pOS << '<';\n")
            for i, name in enumerate(order):
                label = ("" if i == 0 else ", ") + name + ": "
                out.append(f'  pOS << "{label}";\n  {name}.print(pOS);\n')
            out.append("  pOS << '>';\n")
        elif "brackets" in r.opts:
            out.append('  pOS << "<>";\n')
        else:
            out.append("  (void)pOS;\n")
        out.append("}\n\n")
        out.append(f"void {n}::accept(ComputeVisitor& pVisitor) {{ pVisitor.visit(*this); }}\n\n")
        out.append(f"void {n}::accept(ComputeVisitor& pVisitor) const {{ pVisitor.visit(*this); }}\n")
    out.append("\n} // namespace onnc\n")
    return "".join(out)


def gen_shim(r):
    return HEADER + f"#include <onnc/IR/Compute/Operators.h>\n"


def emit_lowering(rows, outdir):
    """Hook for the lowering classes. They are generated from the same rows
    (their fourth column) by compiler/lowering/gen_lowerings.py, which the
    lowering layer runs into its own build directory; nothing is written here."""
    return {}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    table, outdir = argv[1], argv[2]
    try:
        rows, _ = parse(table)
        files = {
            "include/onnc/IR/OperatorKinds.inc": gen_kinds(rows),
            "include/onnc/IR/Compute/Operators.h": gen_header(rows),
            "lib/Operators.cpp": gen_source(rows),
        }
        for r in rows:
            if not r.manual:
                files[f"include/onnc/IR/Compute/{r.name}.h"] = gen_shim(r)
        files.update(emit_lowering(rows, outdir))
    except TableError as e:
        print(f"gen_operators: {e}", file=sys.stderr)
        return 1
    for rel, text in files.items():
        write(os.path.join(outdir, rel), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
