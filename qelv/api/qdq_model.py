"""The quantisation table of a build applied to its optimised model as ONNX
QuantizeLinear/DequantizeLinear pairs, so that ONNX Runtime computes what the
table asks of the compiled model: every int8 activation passes through its
pair (but not the output of an operator whose activation the compiler fuses
into it), integer constants are their codes dequantised (per channel along
the axis whose length the scales have). The reference of the compiled int8
model on the host and of the fidelity benchmarks.

    from qelv.api.qdq_model import qdq_of_table
    model = qdq_of_table(q.qelv_base.ir.model, q.qelv_base.quantizer.quant_tab)
"""
import copy

import numpy as np
from onnx import helper as h
from onnx import numpy_helper as nh


def _retype_removed(model, tab):
    """``model`` without its cxDataConvert nodes (they pass their data
    through on the host); each removed node's tensor keeps the integer side's
    table entry."""
    model = copy.deepcopy(model)
    g = model.graph
    outputs = {o.name for o in g.output}
    tab = dict(tab)
    rename = {}
    kept = []
    for node in g.node:
        if node.op_type != "cxDataConvert":
            kept.append(node)
            continue
        a, b = node.input[0], node.output[0]
        int_side = b if tab.get(b, {}).get("dtype") == "int8" else a
        if b in outputs:
            rename[a] = b
            keep = b
        else:
            rename[b] = a
            keep = a
        if int_side in tab:
            tab[keep] = tab[int_side]
    for node in kept:
        for i, n in enumerate(node.input):
            node.input[i] = rename.get(n, n)
        for i, n in enumerate(node.output):
            node.output[i] = rename.get(n, n)
    del g.node[:]
    g.node.extend(kept)
    return model, tab


# The compiler fuses these activations into the operator before them: the
# operator's own output never exists as an int8 tensor.
_FUSED = {"Relu", "Clip", "LeakyRelu"}
_FUSING = {"Conv", "ConvTranspose", "Gemm", "MatMul", "Add", "Mul"}


def qdq_of_table(model, tab):
    """The optimised model with the quantisation table applied: activations
    through QuantizeLinear/DequantizeLinear (also the graph outputs, but not
    the outputs that a fused activation reads), integer constants dequantised
    from their codes (per channel along the axis whose length the scales
    have)."""
    model, tab = _retype_removed(model, tab)
    g = model.graph
    readers = {}
    for node in g.node:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    outputs = {o.name for o in g.output}
    for node in g.node:
        if node.op_type in _FUSING:
            out = node.output[0]
            if out not in outputs and [r.op_type in _FUSED for r in readers.get(out, [])] == [True]:
                tab.pop(out, None)
    consts = {t.name: nh.to_array(t) for t in g.initializer}
    types = {"int8": np.int8, "int32": np.int32}
    inits, done, nodes = [], set(), []

    def qdq(name, suffix):
        entry = tab.get(name)
        if entry is None or entry.get("dtype") not in types or name == "" or not entry.get("scale"):
            return None
        dt = types[entry["dtype"]]
        scale = np.array(entry["scale"], np.float32)
        zp = np.array(entry["zero_point"], dt)
        out = name + suffix
        if name in done:
            return out
        done.add(name)
        if name in consts:
            w = consts[name]
            info = np.iinfo(dt)
            axis = 0
            if scale.size > 1 and w.ndim > 1 and w.shape[0] != scale.size:
                # Channels last (MatMul, element-wise operands), else the
                # axis the scales match.
                matching = [a for a in range(w.ndim) if w.shape[a] == scale.size]
                axis = w.ndim - 1 if w.shape[-1] == scale.size else (matching[0] if matching else None)
            if axis is None:
                # Scales of consecutive blocks (the gates of each direction
                # of a recurrent weight, the halves of its bias): the codes
                # dequantised here, as DequantizeLinear would.
                per = np.repeat(scale, w.size // scale.size).reshape(w.shape)
                zps = np.repeat(zp.astype(np.int64), w.size // scale.size).reshape(w.shape)
                codes = np.clip(np.rint(w / per) + zps, info.min, info.max)
                inits.append(nh.from_array(((codes - zps) * per).astype(np.float32), out))
                return out
            shape = [1] * w.ndim
            if scale.size > 1:
                shape[axis] = -1
            codes = np.clip(np.rint(w / scale.reshape(shape)) + zp.reshape(shape), info.min, info.max).astype(dt)
            if scale.size == 1:
                scale, zp = scale.reshape(()), zp.reshape(())
            inits.extend([nh.from_array(codes, name + "_q"), nh.from_array(scale, name + "_s"),
                          nh.from_array(zp, name + "_z")])
            nodes.append(h.make_node("DequantizeLinear", [name + "_q", name + "_s", name + "_z"], [out], axis=axis))
        else:
            inits.extend([nh.from_array(scale.reshape(()), name + "_s"), nh.from_array(zp.reshape(()), name + "_z")])
            nodes.append(h.make_node("QuantizeLinear", [name, name + "_s", name + "_z"], [name + "_qq"]))
            nodes.append(h.make_node("DequantizeLinear", [name + "_qq", name + "_s", name + "_z"], [out]))
        return out

    for node in list(g.node):
        for j, name in enumerate(node.input):
            new = qdq(name, "_dq")
            if new:
                node.input[j] = new
        nodes.append(node)
    # An int8 graph output is what the NPU hands out: it goes through a pair
    # too, under a name of its own.
    for out in g.output:
        entry = tab.get(out.name)
        if entry and entry.get("dtype") == "int8" and entry.get("scale"):
            inits.extend([nh.from_array(np.array(entry["scale"][0], np.float32), out.name + "_os"),
                          nh.from_array(np.array(entry["zero_point"][0], np.int8), out.name + "_oz")])
            nodes.append(h.make_node("QuantizeLinear", [out.name, out.name + "_os", out.name + "_oz"],
                                     [out.name + "_oq"]))
            nodes.append(h.make_node("DequantizeLinear", [out.name + "_oq", out.name + "_os", out.name + "_oz"],
                                     [out.name + "_out"]))
            out.name = out.name + "_out"
    del g.node[:]
    g.node.extend(nodes)
    g.initializer.extend(inits)
    del g.value_info[:]
    for op in model.opset_import:
        if op.domain in ("", "ai.onnx"):
            if op.version < 13:
                _axes_as_inputs(g)
            op.version = max(op.version, 13)
    return model


def _softmax_rows(graph):
    """Soft-max before operator set 13 normalises the rows of its input
    flattened at its axis (default 1); from 13 on it normalises one axis
    (default -1). Each such node becomes Flatten, Softmax over the last axis
    and a Reshape back to the input's shape."""
    nodes = []
    for node in graph.node:
        if node.op_type not in ("Softmax", "LogSoftmax", "Hardmax"):
            nodes.append(node)
            continue
        axis = [a.i for a in node.attribute if a.name == "axis"]
        axis = axis[0] if axis else 1
        base = node.output[0]
        flat, rows, shape = base + "_rows_in", base + "_rows", base + "_rows_shape"
        nodes.append(h.make_node("Flatten", [node.input[0]], [flat], axis=axis))
        nodes.append(h.make_node(node.op_type, [flat], [rows], axis=-1))
        nodes.append(h.make_node("Shape", [node.input[0]], [shape]))
        nodes.append(h.make_node("Reshape", [rows, shape], [base]))
    del graph.node[:]
    graph.node.extend(nodes)


# Operators whose list attribute became an input at operator set 13 (the
# per-channel pairs need 13).
_LIST_INPUTS = {"Split": ("split", 1), "Squeeze": ("axes", 1), "Unsqueeze": ("axes", 1), "ReduceSum": ("axes", 1)}


def _axes_as_inputs(graph):
    _softmax_rows(graph)
    for node in graph.node:
        moved = _LIST_INPUTS.get(node.op_type)
        if not moved:
            continue
        name, position = moved
        attr = [a for a in node.attribute if a.name == name]
        if not attr:
            continue
        const = "{}_{}_{}".format(node.output[0], node.op_type, name)
        graph.initializer.append(nh.from_array(np.array(list(attr[0].ints), np.int64), const))
        node.attribute.remove(attr[0])
        while len(node.input) < position:
            node.input.append("")
        node.input.insert(position, const)
