"""Verification of the model table of a compiled model file (".qelv").

The model table is a FlatBuffers buffer (root table ``Model``, identifier
"QELV") whose layout the schema ``qelv_model.fbs`` gives. The board's loader
reads it without checking its offsets, so a damaged file is found here,
before it is taken: ``verify_model_table`` walks every table, vector, string
and union of the buffer as the schema describes them, the same checks as
FlatBuffers' own verifier (every offset inside the buffer and aligned,
vtables and tables inside the buffer, strings ending in their zero byte,
union members that the schema names, a bounded depth and count of tables),
then checks what the records mean to each other: the table's version, every
tensor's dimensions, size, offset and buffer, every operator's and
subgraph's tensor references, every address patch's tensor.

A refusal raises ``ModelTableDamage`` naming the byte of the file and the
field at fault. The bytes of the weights are not checked: the format carries
no checksum of them.
"""

import os
import re
import struct

# The most dimensions a tensor record holds, and cores a task runs on.
MAX_RANK = 8
MAX_CORES = 3
_PLAIN = re.compile(rb"^[A-Za-z0-9_]*$")
_QUANT_METHODS = (b"", b"layer", b"channel")

# FlatBuffers' own verifier stops at the same bounds.
MAX_DEPTH = 64
MAX_TABLES = 1000000

_SCALARS = {"bool": "B", "byte": "b", "ubyte": "B", "short": "h", "ushort": "H", "int": "i", "uint": "I",
            "float": "f", "long": "q", "ulong": "Q", "double": "d", "int8": "b", "uint8": "B", "int16": "h",
            "uint16": "H", "int32": "i", "uint32": "I", "int64": "q", "uint64": "Q", "float32": "f",
            "float64": "d"}


class ModelTableDamage(ValueError):
    """The model table is damaged: the message names the byte and the field."""


class Schema:
    """The tables, structs and unions of a FlatBuffers schema text (the subset
    that the model schema uses: tables, structs, unions, scalars, strings and
    vectors)."""

    def __init__(self, text):
        text = re.sub(r"//[^\n]*", "", text)
        self.tables, self.structs, self.unions = {}, {}, {}
        for kind, name, body in re.findall(r"\b(table|struct|union|enum)\s+(\w+)[^{]*\{([^}]*)\}", text):
            if kind == "union":
                self.unions[name] = [m.split("=")[0].strip() for m in body.split(",") if m.strip()]
                continue
            if kind == "enum":
                continue
            fields = []
            for decl in body.split(";"):
                m = re.match(r"\s*(\w+)\s*:\s*(\[?\s*\w+\s*\]?)", decl)
                if m:
                    fields.append((m.group(1), m.group(2).replace(" ", "")))
            (self.tables if kind == "table" else self.structs)[name] = fields
        root = re.search(r"\broot_type\s+(\w+)", text)
        self.root = root.group(1) if root else None

    def struct_layout(self, name):
        """(format, size, alignment) of a struct of scalars."""
        fmt = "<" + "".join(_SCALARS[t] for _, t in self.structs[name])
        align = max(struct.calcsize(_SCALARS[t]) for _, t in self.structs[name])
        return fmt, struct.calcsize(fmt), align


def _schema_path():
    here = os.path.dirname(os.path.abspath(__file__))
    for path in (os.path.join(here, "..", "base", "from_compiler", "qelv_model.fbs"),
                 os.path.join(here, "..", "..", "compiler", "model", "schema", "qelv_model.fbs")):
        if os.path.isfile(path):
            return path
    raise FileNotFoundError("the model schema qelv_model.fbs is not installed with the toolkit")


_schema = None


def model_schema():
    global _schema
    if _schema is None:
        with open(_schema_path(), "r", encoding="utf-8") as f:
            _schema = Schema(f.read())
    return _schema


class _Walker:
    """One walk of a buffer; offsets in messages are counted from the file's
    first byte (``base`` is where the buffer lies in the file)."""

    def __init__(self, schema, buf, base):
        self.schema, self.buf, self.base, self.tables = schema, buf, base, 0

    def fail(self, at, field, what):
        raise ModelTableDamage("the model table is damaged at byte {} (field {}): {}".format(self.base + at, field, what))

    def read(self, fmt, at, field, align=None):
        size = struct.calcsize(fmt)
        if at < 0 or at + size > len(self.buf):
            self.fail(at, field, "a read of {} bytes runs past the end of the model table ({} bytes)".format(
                size, len(self.buf)))
        if align and at % align:
            self.fail(at, field, "misaligned ({}-byte value at an offset not a multiple of {})".format(size, align))
        return struct.unpack_from(fmt, self.buf, at)[0]

    def target(self, at, field):
        """Where the offset stored at ``at`` points."""
        to = at + self.read("<I", at, field, 4)
        if to >= len(self.buf):
            self.fail(at, field, "an offset to byte {} past the end of the model table".format(self.base + to))
        return to

    def string(self, at, field):
        start = self.target(at, field)
        length = self.read("<I", start, field, 4)
        if start + 4 + length >= len(self.buf):
            self.fail(start, field, "a string of {} bytes runs past the end of the model table".format(length))
        if self.buf[start + 4 + length] != 0:
            self.fail(start + 4 + length, field, "a string without its terminating zero byte")
        return bytes(self.buf[start + 4:start + 4 + length])

    def vector(self, at, field, elem, depth):
        start = self.target(at, field)
        count = self.read("<I", start, field, 4)
        s = self.schema
        if elem in _SCALARS:
            code = _SCALARS[elem]
            size = struct.calcsize(code)
        elif elem in s.structs:
            code, size, _ = s.struct_layout(elem)
        else:
            code, size = None, 4
        first = start + 4
        self.entries_at = self.base + first
        if count > (len(self.buf) - first) // size:
            self.fail(start, field, "a vector of {} entries of {} bytes runs past the end of the model "
                                    "table".format(count, size))
        if size == 8 and first % 8:
            self.fail(start, field, "a vector of 8-byte values is misaligned")
        if elem == "ubyte" or elem == "byte":
            # Weight bytes: their place is checked, their values cannot be.
            return (self.base + first, count)
        if code is not None and elem in _SCALARS:
            return list(struct.unpack_from("<{}{}".format(count, code), self.buf, first))
        out = []
        for i in range(count):
            name = "{}[{}]".format(field, i)
            at_i = first + i * size
            if elem in s.structs:
                names = [n for n, _ in s.structs[elem]]
                out.append(dict(zip(names, struct.unpack_from(code, self.buf, at_i))))
            elif elem == "string":
                out.append(self.string(at_i, name))
            else:
                out.append(self.table(self.target(at_i, name), elem, name, depth + 1))
        return out

    def table(self, pos, tname, field, depth):
        if depth > MAX_DEPTH:
            self.fail(pos, field, "tables nested deeper than {}".format(MAX_DEPTH))
        self.tables += 1
        if self.tables > MAX_TABLES:
            self.fail(pos, field, "more than {} tables".format(MAX_TABLES))
        vtable = pos - self.read("<i", pos, field, 4)
        if vtable < 0 or vtable + 4 > len(self.buf):
            self.fail(pos, field, "its vtable lies outside the model table (at byte {})".format(self.base + vtable))
        vsize = self.read("<H", vtable, field, 2)
        tsize = self.read("<H", vtable + 2, field, 2)
        if vsize < 4 or vsize % 2 or vtable + vsize > len(self.buf):
            self.fail(vtable, field, "a vtable of {} bytes is invalid here".format(vsize))
        if tsize < 4 or pos + tsize > len(self.buf):
            self.fail(pos, field, "a table of {} bytes runs past the end of the model table".format(tsize))
        s = self.schema
        out = {}
        slot = 0
        for fname, ftype in s.tables[tname]:
            name = "{}.{}".format(field, fname)
            union = ftype in s.unions
            slots = [("_type", slot), ("", slot + 1)] if union else [("", slot)]
            slot += len(slots)
            located = []
            for suffix, k in slots:
                entry = 4 + 2 * k
                fo = self.read("<H", vtable + entry, name, 2) if entry + 2 <= vsize else 0
                located.append(fo)
            if union:
                type_at, value_at = located
                if type_at and type_at + 1 > tsize:
                    self.fail(pos + type_at, name + "_type", "the field lies outside its table")
                kind = self.buf[pos + type_at] if type_at else 0
                members = s.unions[ftype]
                if kind > len(members):
                    self.fail(pos + type_at, name + "_type", "the union type {} is none of the {} that the schema "
                                                             "names".format(kind, len(members)))
                if value_at:
                    if value_at + 4 > tsize:
                        self.fail(pos + value_at, name, "the field lies outside its table")
                    if kind:
                        out[fname] = (members[kind - 1], self.table(self.target(pos + value_at, name),
                                                                     members[kind - 1], name, depth + 1))
                continue
            fo = located[0]
            if not fo:
                continue
            at = pos + fo
            if ftype in _SCALARS:
                size = struct.calcsize(_SCALARS[ftype])
                if fo + size > tsize:
                    self.fail(at, name, "the field lies outside its table")
                out[fname] = self.read("<" + _SCALARS[ftype], at, name, size)
                continue
            if ftype in s.structs:
                code, size, align = s.struct_layout(ftype)
                if fo + size > tsize:
                    self.fail(at, name, "the field lies outside its table")
                self.read("<{}s".format(size), at, name, align)
                continue
            if fo + 4 > tsize:
                self.fail(at, name, "the field lies outside its table")
            if ftype == "string":
                out[fname] = self.string(at, name)
            elif ftype.startswith("["):
                out[fname] = self.vector(at, name, ftype[1:-1], depth)
                out["@" + fname] = self.entries_at
            else:
                out[fname] = self.table(self.target(at, name), ftype, name, depth + 1)
        out["@"] = self.base + pos
        return out


def verify_model_table(buf, base=0, identifier=b"QELV"):
    """The decoded model table of ``buf`` (the FlatBuffers buffer lying at
    byte ``base`` of the file) after every check of this module; raises
    ``ModelTableDamage``. Weight bytes come back as (file offset, size)."""
    schema = model_schema()
    walker = _Walker(schema, buf, base)
    if len(buf) < 8:
        walker.fail(0, "root", "a model table of {} bytes is too short".format(len(buf)))
    if bytes(buf[4:8]) != identifier:
        walker.fail(4, "file_identifier", "the model table does not carry the identifier \"QELV\"")
    root = walker.table(walker.target(0, "root"), schema.root, schema.root, 0)
    _check_records(root, walker)
    return root


def _check_records(root, walker):
    """What the records of the model table mean to each other."""
    def fail(record, field, what, at=None):
        raise ModelTableDamage("the model table is damaged at byte {} (field {}): {}".format(
            record["@"] if at is None else at, field, what))

    if root.get("Version", 0) != 1:
        fail(root, "Model.Version", "version {} (this toolkit reads version 1)".format(root.get("Version", 0)))
    graphs = root.get("Subgraphs") or []
    if not graphs:
        fail(root, "Model.Subgraphs", "the model has no subgraph")
    buffers = root.get("Buffers") or []
    for g, graph in enumerate(graphs):
        where = "Model.Subgraphs[{}]".format(g)
        tensors = graph.get("Tensors")
        if not tensors:
            fail(graph, where + ".Tensors", "the subgraph has no tensors")
        count = len(tensors)
        for t, tensor in enumerate(tensors):
            name = "{}.Tensors[{}]".format(where, t)
            for key in ("Dims", "OriginalDims"):
                bad = [d for d in tensor.get(key) or [] if d < 0]
                if bad:
                    fail(tensor, name + "." + key, "the negative dimension {}".format(bad[0]))
            for key in ("Size", "Offset"):
                if tensor.get(key, 0) < 0:
                    fail(tensor, name + "." + key, "the negative {} {}".format(key.lower(), tensor[key]))
            if tensor.get("Size", 0) + tensor.get("Offset", 0) > 0x7FFFFFFF:
                fail(tensor, name + ".Size", "the tensor ends past 2 GiB ({} bytes from byte {})".format(
                    tensor.get("Size", 0), tensor.get("Offset", 0)))
            _check_tensor_record(tensor, name, fail)
            index = tensor.get("Buffer", 0)
            if index:
                data = buffers[index].get("Data") if index < len(buffers) else None
                if not isinstance(data, tuple):
                    fail(tensor, name + ".Buffer", "the buffer {} that the model does not hold ({} "
                                                   "buffers)".format(index, len(buffers)))
        for key in ("Inputs", "Outputs"):
            _indices(graph, where + "." + key, graph.get(key) or [], count, fail)
        for n, norm in enumerate(graph.get("Normalizations") or []):
            orders = norm.get("ChannelOrders") or []
            if sorted(orders) != list(range(len(orders))):
                fail(norm, "{}.Normalizations[{}].ChannelOrders".format(where, n),
                     "{} is no order of the channels".format(orders))
        for o, op in enumerate(graph.get("Operators") or []):
            name = "{}.Operators[{}]".format(where, o)
            for key in ("Inputs", "Outputs"):
                _indices(op, name + "." + key, op.get(key) or [], count, fail, optional=True)
            for k, task in enumerate(op.get("Tasks") or []):
                cores, part = task.get("CoreConsumption", 0), task.get("PartIndex", 0)
                if not 0 <= cores <= MAX_CORES or not 0 <= part < max(cores, 1):
                    fail(task, "{}.Tasks[{}].CoreConsumption".format(name, k), "part {} of a task on {} cores (the "
                         "NPUs have 1 to {})".format(part, cores, MAX_CORES))
                for key in ("CommandTensor", "LutTensor"):
                    if not 0 <= task.get(key, 0) < count:
                        fail(task, "{}.Tasks[{}].{}".format(name, k, key), "the tensor {} of {} tensors".format(
                            task[key], count))
                patch_size = walker.schema.struct_layout("AddressPatch")[1]
                for p, patch in enumerate(task.get("Patches") or []):
                    index = patch["TensorIndex"]
                    if not -1 <= index < count:
                        fail(task, "{}.Tasks[{}].Patches[{}].TensorIndex".format(name, k, p),
                             "the tensor {} of {} tensors".format(index, count), task["@Patches"] + p * patch_size + 4)


def _check_tensor_record(tensor, name, fail):
    """The parts of one tensor record that the writer keeps to: a rank of at
    most ``MAX_RANK``, as many minima as maxima, names in UTF-8 and
    quantisation kinds in plain letters. Scales and zero points are not
    paired: a tensor without scales counts as scale 1.0 and one without zero
    points as zero point 0, and the T3 writer keeps a zero point of a tensor
    that has no scale."""
    for key in ("Dims", "OriginalDims"):
        if len(tensor.get(key) or []) > MAX_RANK:
            fail(tensor, name + "." + key, "{} dimensions (at most {} are taken)".format(len(tensor[key]), MAX_RANK))
    for first, second in (("MinValues", "MaxValues"),):
        if len(tensor.get(first) or []) != len(tensor.get(second) or []):
            fail(tensor, name + "." + second, "{} {} against {} {}".format(
                len(tensor.get(second) or []), second, len(tensor.get(first) or []), first))
    try:
        (tensor.get("Name") or b"").decode("utf-8")
    except UnicodeDecodeError:
        fail(tensor, name + ".Name", "the name is not UTF-8 text")
    method = tensor.get("QuantMethod") or b""
    if method not in _QUANT_METHODS:
        fail(tensor, name + ".QuantMethod", "{!r} is no quantisation method".format(method[:40]))
    kind = tensor.get("QuantType") or b""
    if kind:
        import numpy as np

        try:
            dtype = np.dtype(kind.decode("ascii")) if _PLAIN.match(kind) else None
        except (TypeError, UnicodeDecodeError):
            dtype = None
        if dtype is None or dtype.kind not in "iuf" or dtype.name != kind.decode("ascii"):
            fail(tensor, name + ".QuantType", "{!r} is no element type".format(kind[:40]))
        if dtype.kind in "iu" and dtype.itemsize <= 2:
            info = np.iinfo(dtype)
            bad = [z for z in tensor.get("ZeroPoints") or [] if not info.min <= z <= info.max]
            if bad:
                fail(tensor, name + ".ZeroPoints", "the zero point {} lies outside {}".format(bad[0], dtype.name))


def _indices(record, field, values, count, fail, optional=False):
    low = -1 if optional else 0
    for i, v in enumerate(values):
        if not low <= v < count:
            fail(record, "{}[{}]".format(field, i), "the tensor {} of {} tensors".format(v, count),
                 record["@" + field.rsplit(".", 1)[1]] + 4 * i)
