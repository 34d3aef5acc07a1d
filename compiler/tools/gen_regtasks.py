#!/usr/bin/env python3
"""Generates the register-task classes from compiler/regtask/tables/.

Usage: gen_regtasks.py TABLEDIR OUTDIR TARGETS_TABLE

Reads operations.table (the virtual operations in slot order) and one table
per generation (lite.table, v2.table, t3.table, t4.table: where each defined
operation acts, its side effects, field writes the class has beside the
operations, and the default registers). Writes, below
OUTDIR:
  include/qelv/regtask/Operations.inc          the 2,345 virtual declarations,
                                               included in the base class body
  include/qelv/regtask/QELVRegisterTask_<g>.h  one class per generation
  lib/BaseOperations.cpp                       the base bodies (do nothing,
                                               return 0) and the name table
  lib/QELVRegisterTask_<g>.cpp                 the generation's one-line bodies
                                               and its default register table
  lib/OperationTable.cpp                       name -> operation lookup
A file is rewritten only when its content changes. A table that breaks a
rule (unknown operation, a field outside 32 bits, two fields of one register
that overlap, a setter and its getter on different fields, defaults out of
order, ...) is refused with the file, line and reason.
"""
import os
import re
import sys

from gen_operators import write  # a file is rewritten only when its content changes

KINDS = {
    # kind: (result type, parameters, const, base body)
    "set": ("void", "uint32_t pValue", False, "{}"),
    "tensor": ("void", "const std::string& pTensorName, uint32_t pValue, int32_t pA, int32_t pB, "
               "int32_t pC", False, "{}"),
    "get": ("uint32_t", "", True, "{ return 0; }"),
    "query": ("uint32_t", "", True, "{ return 0; }"),
    "mirror": ("uint32_t", "", True, "{ return 0; }"),
    "rawset": ("void", "uint32_t pValue, uint16_t pTarget", False, "{}"),
    "rawget": ("uint32_t", "", True, "{ return 0; }"),
    "address": ("uint16_t", "", True, "{ return 0; }"),
    "setregister": ("void", "uint16_t pReg, uint32_t pValue", False, "{}"),
    "getregister": ("uint32_t", "uint16_t pReg", True, "{ return 0; }"),
}
# Default arguments of the declarations in the base class.
DECL_PARAMS = {
    "tensor": "const std::string& pTensorName, uint32_t pValue, int32_t pA = 0, int32_t pB = 0, "
              "int32_t pC = 0",
}
KIND_ENUM = {"set": "kFieldWrite", "tensor": "kTensorAddress", "get": "kFieldRead",
             "query": "kBlockQuery", "mirror": "kMirrorRead", "rawset": "kRawWrite",
             "rawget": "kRawRead", "address": "kAddress", "setregister": "kSetRegister",
             "getregister": "kGetRegister"}
GENERATIONS = [("lite", "Lite"), ("v2", "V2"), ("t3", "T3"), ("t4", "T4")]
EXPECTED_OPERATIONS = 2345


class TableError(Exception):
    pass


def rows_of(path):
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if text:
                yield f"{path}:{number}", text.split()


def read_operations(path):
    ops = []
    seen = set()
    for where, cells in rows_of(path):
        if len(cells) != 2 or cells[1] not in KINDS:
            raise TableError(f"{where}: expected 'name kind' with a kind of {sorted(KINDS)}")
        name, kind = cells
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise TableError(f"{where}: bad operation name {name!r}")
        if name in seen:
            raise TableError(f"{where}: operation {name} listed twice")
        seen.add(name)
        ops.append((name, kind))
    if len(ops) != EXPECTED_OPERATIONS:
        raise TableError(f"{path}: {len(ops)} operations, the operation table has {EXPECTED_OPERATIONS} slots")
    return ops


def number(text, where, what):
    try:
        return int(text, 0)
    except ValueError:
        raise TableError(f"{where}: bad {what} {text!r}")


class Binding:
    def __init__(self, where, name, kind, cells):
        self.where, self.name, self.kind = where, name, kind
        self.reg = self.lsb = self.width = None
        self.enable = self.block = self.on = self.off = None
        self.signed = False
        if len(cells) < 3:
            raise TableError(f"{where}: expected 'operation register lsb width [effects]'")
        reg, lsb, width = cells[:3]
        if kind in ("query", "setregister", "getregister"):
            if (reg, lsb, width) != ("-", "-", "-"):
                raise TableError(f"{where}: a {kind} row has no register, lsb or width ('- - -')")
        elif kind == "mirror":
            if reg != "-" or width != "1":
                raise TableError(f"{where}: a mirror row is '- <bit> 1'")
            self.lsb = number(lsb, where, "bit")
            if not 0 <= self.lsb < 32:
                raise TableError(f"{where}: mirror bit {self.lsb} outside 0..31")
        else:
            self.reg = number(reg, where, "register")
            if not 0 <= self.reg <= 0xFFFF or self.reg % 4:
                raise TableError(f"{where}: register {reg} is not a 16-bit register address")
            if kind == "address":
                if (lsb, width) != ("-", "-"):
                    raise TableError(f"{where}: an address row is '<register> - -'")
            else:
                self.lsb = number(lsb, where, "lsb")
                self.width = number(width, where, "width")
                if self.width < 1 or self.lsb < 0 or self.lsb + self.width > 32:
                    raise TableError(f"{where}: field {lsb}+{width} outside the 32-bit register")
                if kind in ("rawset", "rawget") and (self.lsb, self.width) != (0, 32):
                    raise TableError(f"{where}: a whole-register row has lsb 0 and width 32")
        for effect in cells[3:]:
            key, _, value = effect.partition("=")
            if kind != "set" and not (kind == "tensor" and key == "signed"):
                raise TableError(f"{where}: only field writes take effects ({effect})")
            if key == "enable" and value:
                self.enable = value
            elif key in ("block", "on", "off") and value.isdigit():
                setattr(self, key, int(value))
                if int(value) > 31:
                    raise TableError(f"{where}: {effect}: bit outside 0..31")
            elif key == "signed" and not value:
                self.signed = True
            else:
                raise TableError(f"{where}: unknown effect {effect!r}")
        if self.on is not None and self.block is None:
            raise TableError(f"{where}: on= belongs to a 0xF008 bit write (block=)")
        if self.block is not None and (self.reg, self.lsb, self.width) != (0xF008, self.block, 1):
            raise TableError(f"{where}: block={self.block} is bit {self.block} of 0xF008")
        if self.off is not None and self.width != 1:
            raise TableError(f"{where}: off= belongs to a one-bit field")
        if self.enable is not None and (self.lsb, self.width) != (0, 1):
            raise TableError(f"{where}: a block-enable write is bit 0 of its register")


class Generation:
    def __init__(self, key, title, path, ops):
        self.key, self.title = key, title
        self.cls = f"QELVRegisterTask_{key}"
        kinds = dict(ops)
        slot = {name: i for i, (name, _) in enumerate(ops)}
        self.bindings = {}
        self.defaults = []
        self.members = []  # field writes of this class alone: (name, Binding)
        for where, cells in rows_of(path):
            if cells[0] == "member":
                if len(cells) != 5 or cells[1] in kinds:
                    raise TableError(f"{where}: expected 'member name register lsb width' with a name "
                                     "that is no operation")
                self.members.append(Binding(where, cells[1], "set", cells[2:]))
                continue
            if cells[0] == "default":
                if len(cells) != 3:
                    raise TableError(f"{where}: expected 'default register value'")
                reg = number(cells[1], where, "register")
                value = number(cells[2], where, "value")
                if not 0 <= reg <= 0xFFFF or not 0 <= value <= 0xFFFFFFFF:
                    raise TableError(f"{where}: default outside 16-bit register / 32-bit value")
                if self.defaults and reg <= self.defaults[-1][0]:
                    raise TableError(f"{where}: default registers must ascend without repeats")
                self.defaults.append((reg, value))
                continue
            name = cells[0]
            if name not in kinds:
                raise TableError(f"{where}: {name} is not an operation of operations.table")
            if name in self.bindings:
                raise TableError(f"{where}: {name} bound twice")
            if self.bindings and slot[name] < slot[list(self.bindings)[-1]]:
                raise TableError(f"{where}: {name} out of slot order")
            self.bindings[name] = Binding(where, name, kinds[name], cells[1:])
        self.check(kinds, path)

    def check(self, kinds, path):
        b = self.bindings
        for kind in ("set", "get"):
            fields = {}
            for x in list(b.values()) + (self.members if kind == "set" else []):
                if x.kind == kind or (kind == "set" and x.kind == "tensor"):
                    fields.setdefault(x.reg, []).append(x)
            for reg, fs in fields.items():
                fs.sort(key=lambda x: x.lsb)
                for p, q in zip(fs, fs[1:]):
                    if p.lsb + p.width > q.lsb:
                        raise TableError(f"{q.where}: {q.name} overlaps {p.name} in register 0x{reg:04X}")
        for x in b.values():
            if x.kind == "set":
                getter = "get" + x.name[3:]
                g = b.get(getter)
                if g and (g.reg, g.lsb, g.width) != (x.reg, x.lsb, x.width):
                    raise TableError(f"{g.where}: {getter} reads another field than {x.name} writes")
            if x.enable is not None:
                t = b.get(x.enable)
                if t is None or t.block is None:
                    raise TableError(f"{x.where}: enable={x.enable} is not a 0xF008 bit write of {self.title}")
            if x.kind == "query":
                mirror = x.name.replace("queryBlock", "isBlock", 1)
                if mirror not in b or kinds[mirror] != "mirror":
                    raise TableError(f"{x.where}: {x.name} has no mirror read {mirror}")
        for needed in ("setRegister", "getRegister"):
            if needed not in b:
                raise TableError(f"{path}: {needed} missing")

    # --- effects that setRegister and the whole-register writes derive
    def enable_writes(self):
        """(enable register, 0xF008 bit write) of each block-enable write."""
        return sorted((x.reg, x.enable) for x in self.bindings.values() if x.enable is not None)

    def on_flags(self):
        """(0xF008 bit, opEnableMask bit) of the bit writes that keep a flag."""
        return sorted((x.block, x.on) for x in self.bindings.values() if x.on is not None)

    def off_flags(self):
        """register -> [(bit, opEnableMask bit)] of the one-bit fields that keep a flag."""
        out = {}
        for x in self.bindings.values():
            if x.off is not None:
                out.setdefault(x.reg, []).append((x.lsb, x.off))
        return out


def hex4(v):
    return f"0x{v:04X}"


def check_value(x, slot):
    return f"{slot * 2 + (1 if x.signed else 0)}u"


def enable_state_effects(g, reg, value):
    """Statements that keep the block-enable state in step after register reg
    was written whole with value (setRegister and the whole-register writes)."""
    for r, op in g.enable_writes():
        if r == reg:
            return [f"{op}({value} & 1u);"]
    if reg == 0xF008:
        out = [f"blockEnableMirror = {value};"]
        out += [f"setMaskBit({j}, ({value} >> {k}) & 1u);" for k, j in g.on_flags()]
        return out
    return []


def body(g, x, slot):
    n = x.name
    if x.kind == "set":
        lines = [f"writeField({hex4(x.reg)}, {x.lsb}, {x.width}, pValue, {check_value(x, slot)});"]
        if x.enable:
            lines.append(f"{x.enable}(pValue);")
        if x.block is not None:
            lines.append(f"blockEnableMirror = (blockEnableMirror & ~(1u << {x.block})) | ((pValue & 1u) << {x.block});")
        if x.on is not None:
            lines.append(f"setMaskBit({x.on}, pValue & 1u);")
        if x.off is not None:
            lines.append(f"setMaskBit({x.off}, ~pValue & 1u);")
        return "void", f"{n}(uint32_t pValue)", lines
    if x.kind == "tensor":
        return "void", (f"{n}(const std::string& pTensorName, uint32_t pValue, int32_t pA, "
                        f"int32_t pB, int32_t pC)"), [
            f"writeTensorAddress({hex4(x.reg)}, {x.lsb}, {x.width}, pTensorName, pValue, pA, pB, pC, "
            f"{check_value(x, slot)});"]
    if x.kind in ("get", "rawget"):
        return "uint32_t", f"{n}() const", [f"return readField({hex4(x.reg)}, {x.lsb}, {x.width});"]
    if x.kind == "rawset":
        lines = [f"writeRaw({hex4(x.reg)}, pValue, pTarget);"]
        lines += enable_state_effects(g, x.reg, "pValue")
        return "void", f"{n}(uint32_t pValue, uint16_t pTarget)", lines
    if x.kind == "address":
        return "uint16_t", f"{n}() const", [f"return {hex4(x.reg)};"]
    if x.kind == "mirror":
        return "uint32_t", f"{n}() const", [f"return (blockEnableMirror >> {x.lsb}) & 1u;"]
    if x.kind == "query":
        return "uint32_t", f"{n}() const", [f"return {n.replace('queryBlock', 'isBlock', 1)}();"]
    if x.kind == "getregister":
        return "uint32_t", "getRegister(uint16_t pReg) const", ["return readField(pReg, 0, 32);"]
    # setRegister: store, then the effects of the register written
    cases = {}
    for r, _ in g.enable_writes():
        cases[r] = enable_state_effects(g, r, "pValue")
    cases[0xF008] = enable_state_effects(g, 0xF008, "pValue")
    for r, bits in g.off_flags().items():
        cases.setdefault(r, [])
        cases[r] += [f"setMaskBit({j}, ~(pValue >> {b}) & 1u);" for b, j in sorted(bits, key=lambda t: t[1])]
    lines = ["storeRegister(pReg, pValue);", "switch (pReg) {"]
    for r in sorted(cases):
        lines.append(f"case {hex4(r)}: " + " ".join(cases[r]) + " break;")
    lines += ["default: break;", "}"]
    return "void", "setRegister(uint16_t pReg, uint32_t pValue)", lines


BANNER = "// Generated by compiler/tools/gen_regtasks.py from compiler/regtask/tables; do not edit.\n"


def generation_enums(targets_table):
    """Generation tag -> TargetGeneration value, from the target description."""
    import gen_targets
    try:
        _, generations, _, _ = gen_targets.parse(targets_table)
    except gen_targets.TableError as e:
        raise TableError("%s: %s" % (targets_table, e))
    return {g["tag"]: g["enum"] for g in generations}


def enum_of(enums, key):
    if key not in enums:
        raise TableError("%s.table: the target description has no generation %r" % (key, key))
    return enums[key]


def emit(tabledir, outdir, enums):
    ops = read_operations(os.path.join(tabledir, "operations.table"))
    slot = {name: i for i, (name, _) in enumerate(ops)}
    gens = [Generation(k, t, os.path.join(tabledir, f"{k}.table"), ops) for k, t in GENERATIONS]
    files = {}

    decl = [BANNER, "// The register task's virtual operations, in slot order (inside the class body).\n"]
    for name, kind in ops:
        result, params, const, _ = KINDS[kind]
        params = DECL_PARAMS.get(kind, params)
        decl.append(f"virtual {result} {name}({params}){' const' if const else ''};\n")
    files["include/qelv/regtask/Operations.inc"] = "".join(decl)

    base = [BANNER, "#include <qelv/regtask/OperationTable.h>\n#include <qelv/regtask/QELVRegisterTask.h>\n\n",
            "namespace qelv {\n\n"]
    for name, kind in ops:
        result, params, const, fbody = KINDS[kind]
        base.append(f"{result} QELVRegisterTask::{name}({params}){' const' if const else ''} {fbody}\n")
    base.append("\nnamespace {\n// The operations, then the field writes that one class has beside them.\n"
                "const char* const kNames[] = {\n")
    base += [f'    "{name}",\n' for name, _ in ops]
    member_slot = {}
    for g in gens:
        for m in g.members:
            member_slot[(g.key, m.name)] = len(ops) + len(member_slot)
            base.append(f'    "{m.name}",\n')
    base.append("};\n} // namespace\n\n")
    base.append(f"const char* operationName(unsigned pSlot) {{\n"
                f"  return pSlot < {len(ops) + len(member_slot)}u ? kNames[pSlot] : \"?\";\n}}\n\n")
    # The two's-complement fields of each generation, for the field writes
    # that name a register and bits (setField) rather than an operation.
    signed = sorted({(g.key, x.reg, x.lsb, x.width) for g in gens for x in g.bindings.values()
                     if x.signed and x.kind in ("set", "tensor")})
    base.append("namespace {\n// The two's-complement fields: generation, register, lsb, width.\n"
                "struct SignedField {\n  const char* generation;\n  uint16_t reg;\n  uint8_t lsb, width;\n};\n"
                "const SignedField kSignedFields[] = {\n")
    base += [f'    {{"{k}", {hex4(r)}, {l}, {w}}},\n' for k, r, l, w in signed]
    base.append("};\n} // namespace\n\n")
    base.append("bool twosComplementField(const std::string& pGeneration, uint16_t pReg, unsigned pLsb,\n"
                "                         unsigned pWidth) {\n"
                "  for (const SignedField& f : kSignedFields)\n"
                "    if (f.reg == pReg && f.lsb == pLsb && f.width == pWidth && pGeneration == f.generation)\n"
                "      return true;\n"
                "  return false;\n}\n\n")
    base.append("} // namespace qelv\n")
    files["lib/BaseOperations.cpp"] = "".join(base)

    # name -> operation, with member pointers grouped by signature
    table = [BANNER, "#include <qelv/regtask/OperationTable.h>\n\n#include <algorithm>\n#include <cstring>\n\n",
             "namespace qelv {\n\nnamespace {\n\nusing T = QELVRegisterTask;\n\n"]
    groups = {}
    for name, kind in ops:
        groups.setdefault(kind, []).append(name)
    for kind, names in groups.items():
        table.append(f"const OperationInfo::{KIND_ENUM[kind][1:]}Fn k{KIND_ENUM[kind][1:]}[] = {{\n")
        table += [f"    &T::{n},\n" for n in names]
        table.append("};\n\n")
    index = {kind: 0 for kind in groups}
    rows = []
    for name, kind in ops:
        i = index[kind]
        index[kind] += 1
        rows.append((name, kind, i))
    table.append("struct Row {\n  const char* name;\n  OperationInfo::Kind kind;\n  unsigned index;\n};\n\n")
    table.append("const Row kRows[] = {\n")
    table += [f'    {{"{n}", OperationInfo::{KIND_ENUM[k]}, {i}}},\n' for n, k, i in rows]
    table.append("};\n\n")
    sorted_rows = sorted(range(len(rows)), key=lambda i: rows[i][0])
    table.append("// kRows indices sorted by name, for the lookup.\nconst unsigned short kByName[] = {\n")
    for start in range(0, len(sorted_rows), 16):
        table.append("    " + ", ".join(str(i) for i in sorted_rows[start:start + 16]) + ",\n")
    table.append("};\n\n")
    table.append("OperationInfo infoOf(unsigned pSlot) {\n  const Row& r = kRows[pSlot];\n"
                 "  OperationInfo info;\n  info.name = r.name;\n  info.slot = pSlot;\n  info.kind = r.kind;\n"
                 "  switch (r.kind) {\n")
    for kind in groups:
        e = KIND_ENUM[kind][1:]
        table.append(f"  case OperationInfo::{KIND_ENUM[kind]}: info.{e[0].lower() + e[1:]} = k{e}[r.index]; break;\n")
    table.append("  }\n  return info;\n}\n\n} // namespace\n\n")
    table.append(f"unsigned operationCount() {{ return {len(ops)}u; }}\n\n")
    table.append(f"OperationInfo operationAt(unsigned pSlot) {{\n  return infoOf(pSlot < {len(ops)}u ? pSlot : 0u);\n}}\n\n")
    table.append("bool findOperation(const std::string& pName, OperationInfo& pInfo) {\n"
                 "  const unsigned short* end = kByName + sizeof(kByName) / sizeof(kByName[0]);\n"
                 "  const unsigned short* it = std::lower_bound(kByName, end, pName, [](unsigned short i, const std::string& n) {\n"
                 "    return std::strcmp(kRows[i].name, n.c_str()) < 0;\n  });\n"
                 "  if (it == end || pName != kRows[*it].name)\n    return false;\n"
                 "  pInfo = infoOf(*it);\n  return true;\n}\n\n} // namespace qelv\n")
    files["lib/OperationTable.cpp"] = "".join(table)

    for g in gens:
        guard = f"QELV_REGTASK_QELVREGISTERTASK_{g.key.upper()}_H"
        h = [BANNER, f"#ifndef {guard}\n#define {guard}\n\n#include <qelv/regtask/QELVRegisterTask.h>\n\n",
             "namespace qelv {\n\n",
             f"/// The register task of the {g.title} generation (generation name \"{g.key}\"):\n"
             f"/// {len(g.bindings)} of the base's operations act on the {g.title} register map.\n",
             f"class {g.cls} : public QELVRegisterTask {{\npublic:\n",
             f"  /// An empty task, or one holding a copy of the {g.title} default registers.\n",
             f"  explicit {g.cls}(bool pWithDefaults);\n\n",
             f"  /// The {g.title} default register map ({len(g.defaults)} registers).\n",
             "  static const RegisterMap& defaultRegisters();\n\n"]
        src = [BANNER, f"#include <qelv/regtask/{g.cls}.h>\n\n", "namespace qelv {\n\n",
               "namespace {\n\n", f"// The {g.title} default register table.\n",
               f"const DefaultRegisterRecord kDefaults[{len(g.defaults)}] = {{\n"]
        src += [f"    {{{hex4(r)}, 0, {hex4(r)}, 0x{v:X}u}},\n" for r, v in g.defaults]
        src.append("};\n\n} // namespace\n\n"
                   f"const RegisterMap& {g.cls}::defaultRegisters() {{\n"
                   "  // Built on first use, so a task made while the library loads finds it\n"
                   "  // as well; only read afterwards.\n"
                   "  static const RegisterMap s_Defaults =\n"
                   "      buildDefaultRegisterMap(kDefaults, sizeof(kDefaults) / sizeof(kDefaults[0]));\n"
                   "  return s_Defaults;\n}\n\n"
                   f"// And at library load at the latest.\n"
                   f"static const RegisterMap& s_Loaded{g.title} = {g.cls}::defaultRegisters();\n\n"
                   f"{g.cls}::{g.cls}(bool pWithDefaults) {{\n  generation = \"{g.key}\";\n"
                   f"  targetGeneration = TargetGeneration::{enum_of(enums, g.key)};\n"
                   "  if (pWithDefaults)\n    registers = defaultRegisters();\n}\n\n")
        for name, x in g.bindings.items():
            result, signature, lines = body(g, x, slot[name])
            h.append(f"  {result} {signature} override;\n")
            if len(lines) == 1:
                src.append(f"{result} {g.cls}::{signature} {{ {lines[0]} }}\n")
            else:
                src.append(f"{result} {g.cls}::{signature} {{\n" + "".join(f"  {l}\n" for l in lines) + "}\n")
        if g.members:
            h.append("\n  // Field writes of this class alone, beside the operation table.\n")
        for m in g.members:
            h.append(f"  void {m.name}(uint32_t pValue);\n")
            src.append(f"void {g.cls}::{m.name}(uint32_t pValue) {{ writeField({hex4(m.reg)}, {m.lsb}, "
                       f"{m.width}, pValue, {check_value(m, member_slot[(g.key, m.name)])}); }}\n")
        h.append("};\n\n} // namespace qelv\n\n#endif\n")
        src.append("\n} // namespace qelv\n")
        files[f"include/qelv/regtask/{g.cls}.h"] = "".join(h)
        files[f"lib/{g.cls}.cpp"] = "".join(src)
    return files


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        files = emit(argv[1], argv[2], generation_enums(argv[3]))
    except (TableError, OSError) as e:
        print(f"gen_regtasks.py: {e}", file=sys.stderr)
        return 1
    for rel, text in files.items():
        write(os.path.join(argv[2], rel), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
