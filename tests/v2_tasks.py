"""Reading register tasks in tests: field values by operation name (the
generation's register map in compiler/regtask/tables/<generation>.table, V2
unless a test names another), models of one operator, and the emitter's
records."""
import functools
import os

import numpy as np
import onnx
import onnx.helper as oh

_TABLES = os.path.join(os.path.dirname(__file__), os.pardir, "compiler", "regtask", "tables")


def v2_fields():
    """operation name (set or get form) -> (register, lsb, width, signed)."""
    return generation_fields("v2")


@functools.lru_cache(maxsize=None)
def generation_fields(generation):
    """The fields of a generation's register map ("v2", "lite", ...)."""
    fields = {}
    with open(os.path.join(_TABLES, generation + ".table")) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 4 or not parts[0].startswith(("set", "get")) or parts[2] == "-":
                continue
            try:
                reg, lsb, width = int(parts[1], 16), int(parts[2]), int(parts[3])
            except ValueError:
                continue
            name = parts[0][3:]
            fields.setdefault(name, (reg, lsb, width, "signed" in parts[4:]))
    return fields


def field(task, name, generation="v2"):
    """The value of a field of a described task ("Reg6010Bits0_13" or the
    set/get operation name); signed fields are sign-extended."""
    key = name[3:] if name.startswith(("set", "get")) else name
    reg, lsb, width, signed = generation_fields(generation)[key]
    value = (task["registers"].get(reg, 0) >> lsb) & ((1 << width) - 1)
    if signed and value >> (width - 1):
        value -= 1 << width
    return value


def address(task, reg):
    """(tensor name, byte offset) of an address register, or None."""
    p = task["patches"].get(reg)
    return None if p is None else (p[0], p[1])


def model(nodes, inputs, outputs, initializers=(), opset=13, values=()):
    """A model of the nodes; inputs, outputs and the value records of inner
    tensors (values) are (name, elem type, shape)."""
    graph = oh.make_graph(nodes, "g",
                          [oh.make_tensor_value_info(n, t, s) for n, t, s in inputs],
                          [oh.make_tensor_value_info(n, t, s) for n, t, s in outputs],
                          list(initializers),
                          value_info=[oh.make_tensor_value_info(n, t, s) for n, t, s in values])
    return oh.make_model(graph, opset_imports=[oh.make_opsetid("", opset)]).SerializeToString()


def operator(result, type_name):
    """The one described operator of the type."""
    ops = [o for o in result["operators"] if o["type"] == type_name]
    assert len(ops) == 1, [o["type"] for o in result["operators"]]
    return ops[0]


def turned(a):
    """An NCHW array with its rows and columns exchanged."""
    return np.ascontiguousarray(np.swapaxes(a, 2, 3))


def turned_on_its_side(tasks, x_shape, generation):
    """Whether a transposed convolution's tasks run its one-column input
    turned on its side: they read its rows as the columns of one row (the
    same bytes), and write its output so."""
    return x_shape[3] == 1 < x_shape[2] and any(field(t, "Reg1020Bits16_11", generation) > 1 for t in tasks)


def turned_attributes(attrs):
    """A ConvTranspose's attributes with rows and columns exchanged."""
    a = dict(attrs)
    for name in ("kernel_shape", "strides", "dilations", "output_padding"):
        if name in a:
            a[name] = list(a[name])[::-1]
    if "pads" in a:
        top, left, bottom, right = a["pads"]
        a["pads"] = [left, top, right, bottom]
    return a
