"""The quantisation table of a build applied to its optimised model as ONNX
QuantizeLinear/DequantizeLinear pairs, so that ONNX Runtime computes what the
table asks of the compiled model: every int8 activation passes through its
pair (but not the output of an operator whose activation the compiler fuses
into it), integer constants are their codes dequantised (per channel along
the reader's channel axis, as the quantiser takes its ranges); int16 pairs
are float operators. The reference of the compiled int8 model on the host
and of the fidelity benchmarks.

    from qelv.api.qdq_model import qdq_of_table
    model = qdq_of_table(q.qelv_base.ir.model, q.qelv_base.quantizer.quant_tab)
"""
import numpy as np
from onnx import helper as h
from onnx import numpy_helper as nh


_INTEGER = ("int8", "int16")


def _without_constants(model):
    """A copy of ``model`` whose graph holds none of its initializers (the
    pairs replace most of them; ``qdq_of_table`` copies those still read)."""
    import onnx

    copied = onnx.ModelProto()
    for field, value in model.ListFields():
        if field.name != "graph":
            copied.MergeFrom(onnx.ModelProto(**{field.name: value}))
    for field, value in model.graph.ListFields():
        if field.name != "initializer":
            copied.graph.MergeFrom(onnx.GraphProto(**{field.name: value}))
    return copied


def _read_names(graph):
    """The names that the nodes of ``graph`` (and of the graphs in their
    attributes) read, and its outputs."""
    names = {o.name for o in graph.output}
    for node in graph.node:
        names.update(node.input)
        for a in node.attribute:
            for sub in list(a.graphs) + ([a.g] if a.HasField("g") else []):
                names |= _read_names(sub)
    return names


def _retype_removed(model, tab):
    """``model`` without its cxDataConvert nodes between an integer and a
    float type (they pass their data through on the host); each removed
    node's tensor keeps the integer side's table entry. A conversion between
    two integer types (an int16 layer of a hybrid table beside int8 ones)
    becomes an Identity: both of its tensors keep their own pairs; so does a
    conversion from a float tensor that other nodes read too (or that the
    graph hands out), whose readers take its float values, not the integer
    ones of the conversion (a float16 layer's output read by a float16 layer
    and, converted, by an int8 one)."""
    model = _without_constants(model)
    g = model.graph
    outputs = {o.name for o in g.output}
    reads = {}
    for node in g.node:
        for name in node.input:
            reads[name] = reads.get(name, 0) + 1
    tab = dict(tab)
    rename = {}
    kept = []
    for node in g.node:
        if node.op_type != "cxDataConvert":
            kept.append(node)
            continue
        a, b = node.input[0], node.output[0]
        if tab.get(a, {}).get("dtype") in _INTEGER and tab.get(b, {}).get("dtype") in _INTEGER:
            kept.append(h.make_node("Identity", [a], [b], name=node.name))
            continue
        int_side = b if tab.get(b, {}).get("dtype") in _INTEGER else a
        if int_side == b and (reads.get(a, 0) > 1 or a in outputs):
            kept.append(h.make_node("Identity", [a], [b], name=node.name))
            continue
        if b in outputs:
            rename[a] = b
            keep = b
        else:
            rename[b] = a
            keep = a
        if int_side in tab:
            tab[keep] = tab[int_side]

    def renamed(name):
        # Two conversions of one tensor (to a graph output and to a float
        # reader) chain their renames.
        seen = set()
        while name in rename and name not in seen:
            seen.add(name)
            name = rename[name]
        return name

    for node in kept:
        for i, n in enumerate(node.input):
            node.input[i] = renamed(n)
        for i, n in enumerate(node.output):
            node.output[i] = renamed(n)
    del g.node[:]
    g.node.extend(kept)
    return model, tab


def _attr(node, name, default):
    for a in node.attribute:
        if a.name == name:
            return a.i
    return default


def _reader_axis(node, index, shape, count):
    """The axis along which the quantiser takes per-channel ranges of input
    ``index`` of ``node`` (a constant of ``shape`` with ``count`` scales), or
    None where no rule of the reader's applies: Gemm's A by transA and B by
    transB, its two-dimensional C by columns; ConvTranspose's weights by
    output channel; MatMul's operands of two dimensions by rows (A) and
    columns (B), of four by axis 1."""
    if node is None:
        return None
    axis = None
    if node.op_type == "Gemm" and len(shape) == 2:
        if index == 0:
            axis = 1 if _attr(node, "transA", 0) else 0
        elif index == 1:
            axis = 0 if _attr(node, "transB", 0) else 1
        elif index == 2:
            axis = 1
    elif node.op_type == "ConvTranspose" and index == 1 and len(shape) >= 3:
        # Weights [Cin, Cout / group, ...]: by output channel (axis 1), or by
        # input channel for a depthwise one (one output channel per group).
        group = _attr(node, "group", 1)
        axis = 1 if group == 1 else 0 if group == shape[0] and shape[1] == 1 else None
    elif node.op_type == "MatMul" and index in (0, 1):
        if len(shape) == 2:
            axis = index
        elif len(shape) == 4:
            axis = 1
    return axis if axis is not None and shape[axis] == count else None


_RECURRENT_OPS = ("LSTM", "GRU", "RNN", "cxLSTM", "cxGRU")


def _block_of(node, index, shape, count):
    """For a constant read as W, R or B of a recurrent ``node`` (inputs 1 to
    3) with ``count`` scales: the element-wise repetition of the scale
    indices, else None. W and R [directions, gates x hidden, columns] have
    one scale per row and B one per value; a per-layer B [directions,
    2 x gates x hidden] has the pair (input half, recurrent half) that every
    direction repeats."""
    if node is not None and node.op_type == "ConvTranspose" and index == 1 and len(shape) >= 3 and count > 1:
        # A grouped transposed convolution's weights [Cin, Cout / group, ...]
        # have one scale per output channel: group g's input channels share
        # the row of scales g x Cout / group onwards.
        group = _attr(node, "group", 1)
        if 1 < group < shape[0] and shape[0] % group == 0 and count == group * shape[1]:
            rows = np.arange(shape[0]) // (shape[0] // group) * shape[1]
            index = rows[:, None] + np.arange(shape[1])[None, :]
            return np.broadcast_to(index.reshape(index.shape + (1,) * (len(shape) - 2)), shape)
        return None
    if node is None or node.op_type not in _RECURRENT_OPS or index not in (1, 2, 3) or count < 2:
        return None
    size = int(np.prod(shape))
    if index == 3 and count == 2 and len(shape) == 2 and shape[1] % 2 == 0:
        return np.tile(np.repeat(np.arange(2), shape[1] // 2), (shape[0], 1))
    if size % count:
        return None
    return np.repeat(np.arange(count), size // count).reshape(shape)


def _fake_int16(name, src, scale, zp, out, inits, nodes):
    """An int16 pair as float operators (QuantizeLinear takes int16 only from
    operator set 21): (clip(round(x / s) + zp, -32768, 32767) - zp) x s, which
    float32 computes exactly for these integers."""
    inits.extend([nh.from_array(np.array(scale, np.float32), name + "_s16"),
                  nh.from_array(np.array(zp, np.float32), name + "_z16"),
                  nh.from_array(np.array(-32768.0, np.float32), name + "_lo16"),
                  nh.from_array(np.array(32767.0, np.float32), name + "_hi16")])
    nodes.extend([
        h.make_node("Div", [src, name + "_s16"], [name + "_d16"]),
        h.make_node("Round", [name + "_d16"], [name + "_r16"]),
        h.make_node("Add", [name + "_r16", name + "_z16"], [name + "_a16"]),
        h.make_node("Clip", [name + "_a16", name + "_lo16", name + "_hi16"], [name + "_c16"]),
        h.make_node("Sub", [name + "_c16", name + "_z16"], [name + "_u16"]),
        h.make_node("Mul", [name + "_u16", name + "_s16"], [out]),
    ])


# The activations that the compiler fuses into the operator before them, by
# that operator: the operator's own output never exists as an int8 tensor.
# A convolution (a Gemm runs as one) takes a slope or bounds into its pass,
# an element-wise Add or Mul a Relu alone; a ConvTranspose and a MatMul
# store their outputs, as an Add or Mul does before another activation.
_CONV_FUSED = {"Relu", "Clip", "LeakyRelu", "PRelu"}
_FUSED = {"Conv": _CONV_FUSED, "Gemm": _CONV_FUSED, "Add": {"Relu"}, "Mul": {"Relu"}}


def _fuses(node, reader, model):
    """Whether the compiler takes ``reader`` into ``node``'s pass: an
    activation stage holds a slope of less than 2^15 in magnitude and a
    PRelu's slope of one value or one a channel (the constant's axes stand
    for the data's last ones and only the one standing for axis 1 holds
    more than one); any other activation stays an operator of its own."""
    if reader.op_type not in _FUSED.get(node.op_type, ()):
        return False
    if reader.op_type == "LeakyRelu":
        alpha = next((h.get_attribute_value(a) for a in reader.attribute if a.name == "alpha"), 0.01)
        return bool(-32768.0 < np.float32(alpha) < 32768.0)
    if reader.op_type != "PRelu" or len(reader.input) < 2 or not reader.input[1]:
        return True
    shapes = {t.name: list(t.dims) for t in model.graph.initializer}
    for info in list(model.graph.value_info) + list(model.graph.input) + list(model.graph.output):
        dims = info.type.tensor_type.shape.dim
        if info.type.tensor_type.HasField("shape"):
            shapes.setdefault(info.name, [d.dim_value if d.HasField("dim_value") else 0 for d in dims])
    slope = shapes.get(reader.input[1])
    if slope is None:
        return True
    rank = len(shapes.get(reader.input[0]) or []) or 4
    return all(d == 1 or rank - len(slope) + k == 1 for k, d in enumerate(slope))


def _steps(w, scale):
    """``w`` over ``scale``: the steps of a constant, which its type's range
    then bounds. A value past every step of float32 (a mask's float32
    extreme) comes out infinite and is bounded so, without a warning."""
    with np.errstate(over="ignore"):
        return w / scale


# The values of a constant that one block of its codes is computed from: the
# steps of a large weight (a vocabulary's embedding) are not held as whole
# float arrays, several at once, beside it.
_BLOCK_VALUES = 1 << 20


def _codes(w, scale, zp, dt):
    """The codes of type ``dt`` of the constant ``w`` at ``scale`` and
    ``zp`` (of ``w``'s rank, or scalars), bounded by the type's range, by
    blocks of whole rows of at most ``_BLOCK_VALUES`` values: the same
    values as of the whole array at once, each one computed alone."""
    info = np.iinfo(dt)
    if w.ndim == 0 or w.size <= _BLOCK_VALUES:
        return np.clip(np.rint(_steps(w, scale)) + zp, info.min, info.max).astype(dt)
    out = np.empty(w.shape, dt)
    rows = max(1, _BLOCK_VALUES // max(1, w.size // w.shape[0]))

    def part(a, block):
        return a[block] if a.ndim and a.shape[0] > 1 else a

    for first in range(0, w.shape[0], rows):
        block = slice(first, first + rows)
        out[block] = np.clip(np.rint(_steps(w[block], part(scale, block))) + part(zp, block), info.min, info.max)
    return out


def _gathered_codes(nodes, inits):
    """``nodes`` where a Gather takes rows of a dequantised constant (an
    embedding's table): the Gather takes them of the codes and the rows
    alone are dequantised, where every run dequantised the whole table
    (each value is the same: DequantizeLinear computes each one alone).
    The table's scales are one, or along an axis that the Gather does not
    take (counted from the end where it lies after it)."""
    made = {n.output[0]: n for n in nodes if n.op_type == "DequantizeLinear"}
    readers = {}
    for n in nodes:
        for name in n.input:
            readers[name] = readers.get(name, 0) + 1
    moved, out = set(), []
    for n in nodes:
        dq = made.get(n.input[0]) if n.op_type == "Gather" and n.input else None
        codes = inits.get(dq.input[0]) if dq is not None else None
        if codes is None or readers.get(dq.output[0]) != 1 or not all(i in inits for i in dq.input):
            out.append(n)
            continue
        rank = len(codes.dims)
        gather = next((a.i for a in n.attribute if a.name == "axis"), 0) % rank
        scales = 1
        for d in inits[dq.input[1]].dims:
            scales *= d
        axis = next((a.i for a in dq.attribute if a.name == "axis"), 1) % rank
        if scales > 1 and axis == gather:
            out.append(n)
            continue
        rows = n.output[0] + "_rows"
        out.append(h.make_node("Gather", [dq.input[0], n.input[1]], [rows], name=n.name, axis=gather))
        attrs = {} if scales == 1 else {"axis": axis if axis < gather else axis - rank}
        out.append(h.make_node("DequantizeLinear", [rows, dq.input[1], dq.input[2]], [n.output[0]], **attrs))
        moved.add(dq.output[0])
    return [n for n in out if not (n.op_type == "DequantizeLinear" and n.output[0] in moved)]


def qdq_of_table(model, tab, lend=False):
    """The optimised model with the quantisation table applied: activations
    through QuantizeLinear/DequantizeLinear (also the graph outputs, but not
    the outputs that a fused activation reads), integer constants dequantised
    from their codes (per channel along the axis the quantiser takes the
    reader's channels from, else the axis whose length the scales have).
    ``lend`` true: (that model without the constants of ``model`` that its
    nodes still read as they are, those constants: ``model``'s own
    tensors, not copied; ``runtime_session``'s ``constants``)."""
    from qelv.api.net_graph import tensor_view

    source = model
    model, tab = _retype_removed(model, tab)
    g = model.graph
    readers = {}
    for node in g.node:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    outputs = {o.name for o in g.output}
    for node in g.node:
        if node.op_type in _FUSED:
            out = node.output[0]
            if out not in outputs and [_fuses(node, r, model) for r in readers.get(out, [])] == [True]:
                tab.pop(out, None)
    # The model's own, each read as an array where a pair takes it: no copy
    # of every weight at once.
    consts = {t.name: t for t in source.graph.initializer}
    types = {"int8": np.int8, "int16": np.int16, "int32": np.int32}
    inits, done, nodes = [], set(), []

    def qdq(name, suffix, reader=None, index=None):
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
            # Read once: raw values where they stand, typed ones copied
            # once (numpy_helper.to_array copies them twice).
            w = tensor_view(consts[name])
            info = np.iinfo(dt)
            block = _block_of(reader, index, w.shape, scale.size)
            axis = _reader_axis(reader, index, w.shape, scale.size) if scale.size > 1 else 0
            if block is not None:
                axis = None
            elif axis is None and (w.ndim <= 1 or w.shape[0] == scale.size):
                axis = 0
            elif axis is None:
                # Channels last (element-wise operands), else the axis the
                # scales match.
                matching = [a for a in range(w.ndim) if w.shape[a] == scale.size]
                axis = w.ndim - 1 if w.shape[-1] == scale.size else (matching[0] if matching else None)
            if axis is None:
                # Scales of consecutive blocks (the rows of a recurrent
                # weight, the halves of its bias): the codes dequantised
                # here, as DequantizeLinear would.
                if block is None:
                    block = np.repeat(np.arange(scale.size), w.size // scale.size).reshape(w.shape)
                per, zps = scale[block], zp.astype(np.int64)[block]
                codes = np.clip(np.rint(_steps(w, per)) + zps, info.min, info.max)
                inits.append(nh.from_array(((codes - zps) * per).astype(np.float32), out))
                return out
            shape = [1] * w.ndim
            if scale.size > 1:
                shape[axis] = -1
            codes = _codes(w, scale.reshape(shape), zp.reshape(shape), dt)
            # The float values go before the codes are copied into their
            # tensor (a vocabulary's embedding not held beside two copies of
            # its codes).
            del w
            if dt == np.int16:
                # Dequantised here: DequantizeLinear takes int16 only from
                # operator set 21.
                values = (codes.astype(np.float32) - zp.reshape(shape)) * scale.reshape(shape)
                inits.append(nh.from_array(values.astype(np.float32), out))
                return out
            if scale.size == 1:
                scale, zp = scale.reshape(()), zp.reshape(())
            inits.extend([nh.from_array(codes, name + "_q"), nh.from_array(scale, name + "_s"),
                          nh.from_array(zp, name + "_z")])
            nodes.append(h.make_node("DequantizeLinear", [name + "_q", name + "_s", name + "_z"], [out], axis=axis))
        elif dt == np.int16:
            _fake_int16(name, name, scale.reshape(()), zp.reshape(()), out, inits, nodes)
        else:
            inits.extend([nh.from_array(scale.reshape(()), name + "_s"), nh.from_array(zp.reshape(()), name + "_z")])
            nodes.append(h.make_node("QuantizeLinear", [name, name + "_s", name + "_z"], [name + "_qq"]))
            nodes.append(h.make_node("DequantizeLinear", [name + "_qq", name + "_s", name + "_z"], [out]))
        return out

    for node in list(g.node):
        # A constant's dequantisation stands before the pairs of the
        # activations that its node reads: ONNX Runtime's order, which takes
        # a node's inputs from the last one made, then runs it beside its
        # reader, not before the whole graph that makes the activation (the
        # float weights of a transformer's every layer held at once).
        order = sorted(range(len(node.input)), key=lambda j: node.input[j] not in consts)
        for j in order:
            new = qdq(node.input[j], "_dq", node, j)
            if new:
                node.input[j] = new
        nodes.append(node)
    # An int8 graph output is what the NPU hands out: it goes through a pair
    # too, under a name of its own.
    for out in g.output:
        entry = tab.get(out.name)
        if entry and entry.get("dtype") == "int16" and entry.get("scale"):
            _fake_int16(out.name + "_o", out.name, entry["scale"][0], entry["zero_point"][0], out.name + "_out",
                        inits, nodes)
            out.name = out.name + "_out"
        elif entry and entry.get("dtype") == "int8" and entry.get("scale"):
            inits.extend([nh.from_array(np.array(entry["scale"][0], np.float32), out.name + "_os"),
                          nh.from_array(np.array(entry["zero_point"][0], np.int8), out.name + "_oz")])
            nodes.append(h.make_node("QuantizeLinear", [out.name, out.name + "_os", out.name + "_oz"],
                                     [out.name + "_oq"]))
            nodes.append(h.make_node("DequantizeLinear", [out.name + "_oq", out.name + "_os", out.name + "_oz"],
                                     [out.name + "_out"]))
            out.name = out.name + "_out"
    del g.node[:]
    g.node.extend(_gathered_codes(nodes, {t.name: t for t in inits}))
    # The model's constants that a node still reads as they are (those the
    # pairs replaced stay out), then the pairs' own.
    read = _read_names(g)
    still = [t for t in source.graph.initializer if t.name in read]
    if not lend:
        g.initializer.extend(still)
    g.initializer.extend(inits)
    del g.value_info[:]
    # The graph IR gives every constant a graph input too; a runtime takes
    # such an input as one to be fed, not as a constant, and optimises the
    # readers as of unknown values (ONNX Runtime's layout optimiser gathers
    # a Resize's empty roi then, and fails).
    constant = {t.name for t in g.initializer} | set(consts)
    kept = [i for i in g.input if i.name not in constant]
    del g.input[:]
    g.input.extend(kept)
    for op in model.opset_import:
        if op.domain in ("", "ai.onnx"):
            if op.version < 13:
                _axes_as_inputs(g)
            op.version = max(op.version, 13)
    _standard_forms(g)
    return (model, still) if lend else model


# ------------------------------------------------- operators of our own

def _unary(*steps):
    """The builder of an element-wise operator of our own written as a chain
    of standard ones: each step (operator type, attributes, constant or
    None, "x" to take the node's input as second operand) reads the step
    before it."""
    def build(node, attr, const):
        x, out = node.input[0], node.output[0]
        nodes, prev = [], x
        for k, (op, attrs, value) in enumerate(steps):
            name = out if k == len(steps) - 1 else "{}_{}{}".format(out, op.lower(), k)
            inputs = [prev]
            if value == "x":
                inputs.append(x)
            elif value is not None:
                inputs.append(const(name + "_c", value))
            nodes.append(h.make_node(op, inputs, [name], **attrs))
            prev = name
        return nodes
    return build


def _layer_norm(node, attr, const):
    """Normalisation over the trailing ``len(normalized_shape)`` axes, then
    the scale and shift inputs when ``elementwise_affine``."""
    x, out = node.input[0], node.output[0]
    axes = list(range(-len(attr("normalized_shape", [1])), 0))
    eps = attr("eps", 1e-5)
    affine = attr("elementwise_affine", 1) and len(node.input) > 2
    n = out + "_ln"
    nodes = [h.make_node("ReduceMean", [x], [n + "_mean"], axes=axes),
             h.make_node("Sub", [x, n + "_mean"], [n + "_d"]),
             h.make_node("Mul", [n + "_d", n + "_d"], [n + "_d2"]),
             h.make_node("ReduceMean", [n + "_d2"], [n + "_var"], axes=axes),
             h.make_node("Add", [n + "_var", const(n + "_eps", np.float32(eps))], [n + "_ve"]),
             h.make_node("Sqrt", [n + "_ve"], [n + "_sd"]),
             h.make_node("Div", [n + "_d", n + "_sd"], [n + "_y" if affine else out])]
    if affine:
        nodes += [h.make_node("Mul", [n + "_y", node.input[1]], [n + "_w"]),
                  h.make_node("Add", [n + "_w", node.input[2]], [out])]
    return nodes


# Attributes that only the recurrent operators of our own have.
_RECURRENT_OWN = ("input_layout", "output_layout", "has_dropout", "batch_size", "sequence_size", "proj_size",
                  "has_projections")


def _recurrent(op):
    """cxLSTM and cxGRU as ONNX's LSTM and GRU, with the data brought from the
    node's input layout to [S, N, C] and Y from [S, D, N, H] to its output
    layout ("snc" [S, N, D x H], "(sn)c" [S x N, D x H, 1, 1], "sbnc" or none
    as it is). A projection has no standard form."""
    def build(node, attr, const):
        if attr("proj_size", 0) or attr("has_projections", 0):
            raise ValueError("The {} node '{}' has a projection, which no standard ONNX operator computes".format(
                node.op_type, node.name))
        i_layout, o_layout = attr("input_layout", "snc"), attr("output_layout", None)
        x, y = node.input[0], node.output[0]
        n = (y or node.name) + "_std"
        nodes = []
        if i_layout != "snc":
            shape = [attr("sequence_size", 0), attr("batch_size", 0), -1] if i_layout == "(sn)c" else [0, 0, -1]
            nodes.append(h.make_node("Reshape", [x, const(n + "_xshape", np.array(shape, np.int64))], [n + "_x"]))
            x = n + "_x"
        outputs = list(node.output)
        if y and o_layout in ("snc", "(sn)c"):
            outputs[0] = n + "_y"
        kept = [a for a in node.attribute if a.name not in _RECURRENT_OWN]
        standard = h.make_node(op, [x] + list(node.input[1:]), outputs, name=node.name)
        standard.attribute.extend(kept)
        nodes.append(standard)
        if outputs[0] != y:
            width = (2 if attr("direction", "forward") == "bidirectional" else 1) * attr("hidden_size", 0)
            shape = [0, 0, -1] if o_layout == "snc" else [-1, width, 1, 1]
            nodes += [h.make_node("Transpose", [n + "_y"], [n + "_t"], perm=[0, 2, 1, 3]),
                      h.make_node("Reshape", [n + "_t", const(n + "_yshape", np.array(shape, np.int64))], [y])]
        return nodes
    return build


def _one_axis(op):
    def build(node, attr, const):
        return [h.make_node(op, [node.input[0]], [node.output[0]], axis=attr("axis", -1))]
    return build


# Each operator of our own that an optimised model can hold, as the standard
# operators that it stands for (operator set 13).
_STANDARD_FORMS = {
    "cxHardSwish": _unary(("HardSigmoid", {"alpha": 1.0 / 6, "beta": 0.5}, None), ("Mul", {}, "x")),
    "cxSwish": _unary(("Sigmoid", {}, None), ("Mul", {}, "x")),
    "cxMish": _unary(("Softplus", {}, None), ("Tanh", {}, None), ("Mul", {}, "x")),
    "cxGelu": _unary(("Div", {}, np.float32(1.4142135381698608)), ("Erf", {}, None),
                     ("Add", {}, np.float32(1.0)), ("Mul", {}, "x"), ("Mul", {}, np.float32(0.5))),
    "cxLayerNorm": _layer_norm,
    "cxSoftmax13": _one_axis("Softmax"),
    "cxLogSoftmax13": _one_axis("LogSoftmax"),
    "cxLSTM": _recurrent("LSTM"),
    "cxGRU": _recurrent("GRU"),
}


def has_standard_form(op_type):
    """Whether the table's QDQ model writes the node kind ``op_type`` as
    ONNX Runtime takes it: a standard operator, or one of our own that
    ``_STANDARD_FORMS`` writes back."""
    return not op_type.startswith("cx") or op_type in _STANDARD_FORMS or op_type == "cxDataConvert"


def _standard_forms(graph):
    """Every operator of our own in ``graph`` written back as standard ONNX
    (``_STANDARD_FORMS``), its QuantizeLinear/DequantizeLinear pairs kept
    around it; one without a standard form is refused by name."""
    from onnx import helper

    inits = []

    def const(name, value):
        inits.append(nh.from_array(np.asarray(value), name))
        return name

    nodes = []
    for node in graph.node:
        if not node.op_type.startswith("cx"):
            nodes.append(node)
            continue
        build = _STANDARD_FORMS.get(node.op_type)
        if build is None:
            raise ValueError("The {} node '{}' has no standard ONNX form to write".format(node.op_type, node.name))
        values = {a.name: helper.get_attribute_value(a) for a in node.attribute}

        def attr(name, default, values=values):
            value = values.get(name, default)
            return value.decode() if isinstance(value, bytes) else value
        nodes.extend(build(node, attr, const))
    del graph.node[:]
    graph.node.extend(nodes)
    graph.initializer.extend(inits)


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
