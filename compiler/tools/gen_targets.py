#!/usr/bin/env python3
"""Generates the target description from compiler/common/targets.table.

Usage: gen_targets.py TABLE OUTDIR [PYTHON_OUT]

Writes, below OUTDIR:
  include/qelv/TargetGenerations.inc   one QELV_TARGET_GENERATION(...) row per
                                       generation and one QELV_TARGET_DEVICE_CODE
                                       row per further device code
  include/qelv/TargetParamsFields.inc  the members of QELVTargetParams
  include/qelv/HwConfigFields.inc      the members of QELVHwConfig
  include/qelv/TargetFieldList.inc     one QELV_TARGET_FIELD(...) row per field
  lib/TargetTables.cpp                 the blocks of every generation (compile
                                       time and runtime)
and, when PYTHON_OUT is given, the package's copy of the table there (chips,
generations, both records and the capabilities of the package's rules).
A file is rewritten only when its content changes. A table that breaks a rule
(a row of the wrong width, an unknown generation, a code table without nine
entries, a field named twice, ...) is refused with the line and reason.
"""
import os
import pprint
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_operators import write  # noqa: E402 - a file is rewritten only when its content changes

NUM_SLOTS = 9


class TableError(Exception):
    pass


def parse_value(text, lineno, code_table):
    if text == "-":
        return None
    try:
        if code_table:
            values = [int(v, 0) for v in text.split(",")]
            if len(values) != NUM_SLOTS:
                raise TableError("line %d: a code table has %d entries, not %d" % (lineno, len(values), NUM_SLOTS))
            return values
        return int(text, 0)
    except ValueError:
        raise TableError("line %d: %r is not a number" % (lineno, text))


def parse_capability(text, lineno):
    if text == "-":
        return None
    if text in ("yes", "no"):
        return text == "yes"
    try:
        values = [int(v, 0) for v in text.split(",")]
    except ValueError:
        raise TableError("line %d: %r is not a number, a pair or yes/no" % (lineno, text))
    return values[0] if len(values) == 1 else tuple(values)


def parse(path):
    chips, generations, columns, fields, capabilities = [], [], None, [], []
    names = set()
    with open(path) as f:
        lines = f.read().splitlines()
    for lineno, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        kind, _, rest = line.partition(" ")
        if kind == "chip":
            words = rest.split()
            if len(words) != 2:
                raise TableError("line %d: a chip row is: chip <name> <generation>" % lineno)
            chips.append(tuple(words))
        elif kind == "generation":
            words = shlex.split(rest)
            if len(words) < 6:
                raise TableError("line %d: a generation row is: generation <tag> <enum> <code> <name> "
                                 "<runtime name> <platform name> [key=value...]" % lineno)
            g = {"tag": words[0], "enum": words[1], "code": int(words[2], 0), "name": words[3],
                 "runtime_name": words[4], "platform": words[5], "device_codes": [], "model_type": "full"}
            for opt in words[6:]:
                key, _, value = opt.partition("=")
                if key == "device_codes":
                    g["device_codes"] = [int(v, 0) for v in value.split(",")]
                elif key == "model_type":
                    g["model_type"] = value
                else:
                    raise TableError("line %d: unknown generation option %r" % (lineno, key))
            generations.append(g)
        elif kind == "columns":
            columns = rest.split()
            tags = [g["tag"] for g in generations]
            if sorted(columns) != sorted(tags):
                raise TableError("line %d: the columns must name every generation (%s)" % (lineno, " ".join(tags)))
        elif kind in ("field", "capability"):
            if columns is None:
                raise TableError("line %d: a %s row before the columns row" % (lineno, kind))
            parts = [p.strip() for p in rest.split("|")]
            words = parts[0].split()
            name, values = words[0], words[1:]
            if name in names:
                raise TableError("line %d: %s is named twice" % (lineno, name))
            names.add(name)
            if len(values) != len(columns):
                raise TableError("line %d: %s has %d values for %d generations" % (lineno, name, len(values), len(columns)))
            if kind == "field":
                if len(parts) != 3:
                    raise TableError("line %d: a field row is: field <name> <values> | <runtime> | <meaning>" % lineno)
                table = name.endswith("_code")
                entry = {"name": name, "table": table, "meaning": parts[2],
                         "values": {c: parse_value(v, lineno, table) for c, v in zip(columns, values)}}
                runtime = parts[1]
                if runtime == "=":
                    entry["runtime"] = dict(entry["values"])
                elif runtime == "none":
                    entry["runtime"] = None
                else:
                    entry["runtime"] = dict(entry["values"])
                    for item in runtime.split():
                        tag, eq, value = item.partition("=")
                        if not eq or tag not in columns:
                            raise TableError("line %d: runtime value %r names no generation" % (lineno, item))
                        entry["runtime"][tag] = parse_value(value, lineno, table)
                fields.append(entry)
            else:
                if len(parts) != 2:
                    raise TableError("line %d: a capability row is: capability <name> <values> | <meaning>" % lineno)
                capabilities.append({"name": name, "meaning": parts[1],
                                     "values": {c: parse_capability(v, lineno) for c, v in zip(columns, values)}})
        else:
            raise TableError("line %d: unknown row kind %r" % (lineno, kind))
    tags = {g["tag"] for g in generations}
    for chip, gen in chips:
        if gen not in tags:
            raise TableError("chip %s names the unknown generation %s" % (chip, gen))
    if not generations or columns is None:
        raise TableError("the table has no generations or no columns row")
    return chips, generations, fields, capabilities


HEADER = "// Generated by compiler/tools/gen_targets.py from compiler/common/targets.table. Do not edit.\n"


def cpp_generations(generations):
    out = [HEADER,
           "// QELV_TARGET_GENERATION(Enum, tag, code, name, runtime name, platform name,\n"
           "//                        default model type)\n"]
    for g in generations:
        out.append('QELV_TARGET_GENERATION(%s, "%s", 0x%08X, "%s", "%s", "%s", "%s")\n'
                   % (g["enum"], g["tag"], g["code"], g["name"], g["runtime_name"], g["platform"], g["model_type"]))
    out.append("#ifdef QELV_TARGET_DEVICE_CODE\n// QELV_TARGET_DEVICE_CODE(Enum, code): a further code of a generation's devices\n")
    for g in generations:
        for c in g["device_codes"]:
            out.append("QELV_TARGET_DEVICE_CODE(%s, 0x%08X)\n" % (g["enum"], c))
    out.append("#undef QELV_TARGET_DEVICE_CODE\n#endif\n#undef QELV_TARGET_GENERATION\n")
    return "".join(out)


def cpp_members(fields, runtime):
    out = [HEADER, "uint32_t target_type = 0;\nstd::string name;\n"]
    for f in fields:
        if runtime and f["runtime"] is None:
            continue
        if f["table"]:
            decl = "int32_t %s[kNumPrecisionSlots] = {%s};" % (f["name"], ", ".join(["-1"] * NUM_SLOTS))
        else:
            decl = "int32_t %s = 0;" % f["name"]
        out.append("%-60s ///< %s\n" % (decl, f["meaning"]))
    return "".join(out)


def cpp_field_list(fields):
    out = [HEADER, "// QELV_TARGET_FIELD(name, is a code table, in QELVHwConfig)\n"]
    for f in fields:
        out.append("QELV_TARGET_FIELD(%s, %d, %d)\n" % (f["name"], int(f["table"]), int(f["runtime"] is not None)))
    out.append("#undef QELV_TARGET_FIELD\n")
    return "".join(out)


def cpp_assignments(fields, generation, runtime, indent="  "):
    out = []
    for f in fields:
        values = f["runtime"] if runtime else f["values"]
        if values is None:
            continue
        v = values[generation]
        if v is None:
            continue
        if f["table"]:
            out.append("%ssetCodes(p.%s, {%s});\n" % (indent, f["name"], ", ".join(str(x) for x in v)))
        else:
            out.append("%sp.%s = %d;\n" % (indent, f["name"], v))
    return "".join(out)


def cpp_tables(generations, fields):
    out = [HEADER, """#include <qelv/QELVHwConfig.h>
#include <qelv/QELVTargetParams.h>

#include <algorithm>
#include <initializer_list>

namespace qelv {

namespace {

void setCodes(int32_t (&pTable)[kNumPrecisionSlots], std::initializer_list<int32_t> pCodes) {
  std::copy(pCodes.begin(), pCodes.end(), pTable);
}

"""]
    for g in generations:
        out.append("void make%sTargetParams(QELVTargetParams& p) {\n  p = QELVTargetParams();\n"
                   "  p.target_type = 0x%08X;\n  p.name = \"%s\";\n" % (g["enum"], g["code"], g["name"]))
        out.append(cpp_assignments(fields, g["tag"], False))
        out.append("}\n\n")
    out.append("} // namespace\n\n")
    out.append("bool makeTargetParams(QELVTargetParams& pParams, TargetGeneration pGeneration) {\n"
               "  switch (pGeneration) {\n")
    for g in generations:
        out.append("  case TargetGeneration::%s: make%sTargetParams(pParams); return true;\n" % (g["enum"], g["enum"]))
    out.append("  default: pParams = QELVTargetParams(); return false;\n  }\n}\n\n")
    out.append("bool makeHwConfig(QELVHwConfig& p, TargetGeneration pGeneration) {\n"
               "  switch (pGeneration) {\n")
    for g in generations:
        out.append("  case TargetGeneration::%s:\n    p.target_type = 0x%08X;\n    p.name = \"%s\";\n"
                   % (g["enum"], g["code"], g["runtime_name"]))
        out.append(cpp_assignments(fields, g["tag"], True, "    "))
        out.append("    return true;\n")
    out.append("  default: return false;\n  }\n}\n\n} // namespace qelv\n")
    return "".join(out)


def python_module(chips, generations, fields, capabilities):
    gens = {}
    for g in generations:
        gens[g["tag"]] = {
            "code": g["code"], "name": g["name"], "runtime_name": g["runtime_name"], "platform": g["platform"],
            "device_codes": tuple(g["device_codes"]), "model_type": g["model_type"],
            "params": {f["name"]: f["values"][g["tag"]] for f in fields},
            "runtime": {f["name"]: f["runtime"][g["tag"]] for f in fields if f["runtime"] is not None},
            "capabilities": {c["name"]: c["values"][g["tag"]] for c in capabilities},
        }
    body = [
        '"""The target description of the compiler (compiler/common/targets.table),\n'
        "generated by compiler/tools/gen_targets.py at build time. Do not edit.\n\n"
        "CHIPS: chip name -> generation tag, in the order chips are reported.\n"
        "GENERATIONS: generation tag -> its code, names, default model type, the\n"
        "hardware figures of the compiler (params; None: no figure), those of the\n"
        "runtime configuration (runtime) and the capabilities of the package's\n"
        "rules (capabilities; None: the generation has none).\n"
        "CAPABILITY_MEANINGS: capability name -> what it says.\n"
        '"""\n\n',
        "CHIPS = %s\n\n" % pprint.pformat(dict(chips), sort_dicts=False),
        "GENERATIONS = %s\n\n" % pprint.pformat(gens, sort_dicts=False, width=110),
        "CAPABILITY_MEANINGS = %s\n" % pprint.pformat({c["name"]: c["meaning"] for c in capabilities},
                                                      sort_dicts=False, width=110),
        '''

def generation_of_chip(chip):
    """The generation tag of a chip name ("zq1530" -> "v2"), or None."""
    return CHIPS.get(chip)


def capability(npu_target, name):
    """The capability ``name`` of the generation tagged ``npu_target``: a
    number, a pair or a flag; None when the generation has none or is not
    known. A name the description does not have raises KeyError."""
    if name not in CAPABILITY_MEANINGS:
        raise KeyError("the target description has no capability %r" % name)
    generation = GENERATIONS.get(npu_target)
    return None if generation is None else generation["capabilities"][name]
''',
    ]
    return "".join(body)


def main(argv):
    if len(argv) not in (3, 4):
        print("usage: gen_targets.py TABLE OUTDIR [PYTHON_OUT]", file=sys.stderr)
        return 2
    try:
        chips, generations, fields, capabilities = parse(argv[1])
    except TableError as e:
        print("%s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    out = argv[2]
    write(os.path.join(out, "include", "qelv", "TargetGenerations.inc"), cpp_generations(generations))
    write(os.path.join(out, "include", "qelv", "TargetParamsFields.inc"), cpp_members(fields, False))
    write(os.path.join(out, "include", "qelv", "HwConfigFields.inc"), cpp_members(fields, True))
    write(os.path.join(out, "include", "qelv", "TargetFieldList.inc"), cpp_field_list(fields))
    write(os.path.join(out, "lib", "TargetTables.cpp"), cpp_tables(generations, fields))
    if len(argv) == 4:
        write(argv[3], python_module(chips, generations, fields, capabilities))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
