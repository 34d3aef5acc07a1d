"""Runs of one layer model over several samples at once.

The calibration and the MMSE search cut the model into one small model per
node (``IRGraph.create_ir_layers``) whose tensors have the model's own batch
of one. Running such a layer once per sample costs a runtime call, and for a
recurrent layer a session, per sample. Where an operator treats its samples
independently along one axis of each tensor, the samples can instead be
joined along that axis, run in one call and split again: ``layer_batch``
decides that per operator from the layer's shapes and attributes, and
``BatchedLayer`` runs it.

A tensor's batch axis is 0, except for the recurrent layers (LSTM, GRU, RNN
and our cxLSTM and cxGRU) in their sequence-first layouts, whose batch is
axis 1 of the input and the states and axis 2 of the whole sequence output.
A layer is joined only where every tensor that is not a constant has a batch
axis of length one and the operator's attributes leave that axis alone
(a Softmax, Concat or Split over axis 0, a Reshape to a computed shape, a
Gather over axis 0, a Resize to fixed sizes ... keep their runs one sample
at a time). A Reshape to a constant shape is joined with the shape's batch
entry replaced by 0 (keep the input's), so a channel shuffle through rank 5
runs joined as well.
"""


import numpy as np
import onnx
from onnx import helper, numpy_helper

__all__ = ["layer_batch", "BatchedLayer", "BATCH_BYTES", "joined_base", "INTERLEAVED", "exact_layer"]

# The largest tensor of one joined run, in bytes.
BATCH_BYTES = 0x20000000

# Operators that map each element (with broadcasting) on its own.
_ELEMENTWISE = {
    "Abs", "Acos", "Acosh", "Add", "And", "Asin", "Asinh", "Atan", "Atanh", "BitShift", "Cast", "CastLike", "Ceil",
    "Celu", "Clip", "Cos", "Cosh", "Div", "Dropout", "Elu", "Equal", "Erf", "Exp", "Floor", "Gelu", "Greater",
    "GreaterOrEqual", "HardSigmoid", "HardSwish", "Identity", "IsInf", "IsNaN", "LeakyRelu", "Less", "LessOrEqual",
    "Log", "Max", "Mean", "Min", "Mish", "Mod", "Mul", "Neg", "Not", "Or", "Pow", "PRelu", "Reciprocal", "Relu",
    "Round", "Selu", "Shrink", "Sigmoid", "Sign", "Sin", "Sinh", "Softplus", "Softsign", "Sqrt", "Sub", "Sum", "Tan",
    "Tanh", "ThresholdedRelu", "Where", "Xor",
}
# Operators over the axes behind the batch; their other inputs are constants.
_PER_IMAGE = {
    "AveragePool", "BatchNormalization", "Conv", "ConvTranspose", "DepthToSpace", "GlobalAveragePool",
    "GlobalLpPool", "GlobalMaxPool", "InstanceNormalization", "LpPool", "LRN", "MaxPool", "SpaceToDepth",
    "GroupNormalization",
}
# Operators along one axis (attribute "axis", its default here) of their
# first input.
_OVER_ONE_AXIS = {"Gather": 0, "LayerNormalization": -1, "LpNormalization": -1, "Split": 0}
_REDUCE = {"ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMean", "ReduceMin",
           "ReduceProd", "ReduceSum", "ReduceSumSquare"}
_RECURRENT = {"LSTM", "GRU", "RNN"}
# Operators whose every output element is the same whatever run of samples
# it is computed in (BatchedLayer's run_bytes): moves of data, maxima and
# element-wise operations of one correctly rounded arithmetic step or a
# choice. Convolutions, average pools, LRN and the transcendental maps are
# left out: the runtime's kernel for a convolution follows the batch with
# many threads (30 channels on four threads moved most outputs by up to 5e-6
# in runs of one sample), and its Elu, Softplus, Log, Sin ... compute the
# scalar tail of a vector loop another way, so an element's last bit follows
# where a run ends. Square roots and conversions, whose vector forms may be
# approximations or other roundings, are left out as well.
_IMAGE_BY_IMAGE = {
    "Abs", "Add", "And", "Ceil", "Clip", "Concat", "DepthToSpace", "Div", "Dropout", "Equal", "Flatten", "Floor",
    "GlobalMaxPool", "Greater", "GreaterOrEqual", "Identity", "LeakyRelu", "Less", "LessOrEqual", "Max", "MaxPool",
    "Min", "Mul", "Neg", "Not", "Or", "Pad", "PRelu", "Relu", "Reshape", "Sign", "SpaceToDepth", "Squeeze", "Sub",
    "Transpose", "Unsqueeze", "Where", "Xor",
}
_OUR_RECURRENT = {"cxLSTM", "cxGRU"}
# Our own operators that map each element on its own, in steps whose every
# element is computed by itself whatever the length of the array (IEEE
# products, sums, minima and maxima; SciPy's logistic function element by
# element): their joined runs give each sample's own bits.
_OUR_ELEMENTWISE = {"cxHardSwish", "cxSwish"}
# Element-wise operators whose output element reads only the elements at
# its own place (no broadcasting over the input it replaces): the runtime's
# kernel may write its output over that input (``BatchedLayer.over_inputs``)
# and computes the same.
_IN_PLACE = {"Abs", "Add", "Clip", "LeakyRelu", "Max", "Min", "Mul", "Neg", "PRelu", "Relu", "Sub", "Sum"}


def exact_layer(model):
    """Whether every node of the layer model is of ``_IMAGE_BY_IMAGE``:
    its outputs are the same in any run of samples (a ``BatchedLayer`` with
    a ``run_bytes`` budget runs it in parts, each reading its samples where
    they stand)."""
    return all(node.op_type in _IMAGE_BY_IMAGE for node in model.graph.node)


def _attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            value = helper.get_attribute_value(a)
            return value.decode() if isinstance(value, bytes) else value
    return default


def _axis(axis, rank):
    return axis + rank if axis < 0 else axis


class _Layer:
    """Shapes and constants of one layer model."""

    def __init__(self, model, ir):
        graph = model.graph
        self.model = model
        self.ir = ir
        self.consts = {t.name: t for t in graph.initializer}
        self.opset = 1
        for entry in model.opset_import:
            if entry.domain in ("", "ai.onnx"):
                self.opset = entry.version
        self.shapes = {}
        for vi in list(graph.input) + list(graph.value_info) + list(graph.output):
            dims = vi.type.tensor_type.shape.dim if vi.type.HasField("tensor_type") else None
            if dims is not None and vi.type.tensor_type.HasField("shape") and all(d.HasField("dim_value")
                                                                                 for d in dims):
                self.shapes[vi.name] = [d.dim_value for d in dims]

    def shape(self, name):
        if name in self.shapes:
            return self.shapes[name]
        if name in self.consts:
            return list(self.consts[name].dims)
        shape = self.ir.get_shape(name) if self.ir is not None else None
        if shape is None or not all(isinstance(d, (int, np.integer)) and d >= 0 for d in shape):
            return None
        return [int(d) for d in shape]

    def const(self, name):
        """The value of a constant input (None for a tensor, an absent input
        gives an empty array)."""
        if name == "":
            return np.zeros(0)
        if name in self.consts:
            from qelv.api.session import lender

            return numpy_helper.to_array(lender(self.ir, self.consts[name]))
        return None

    def is_const(self, name):
        return name == "" or name in self.consts


def _axes_of(layer, node, rank, position=1):
    """The axes of a Reduce/Squeeze/Unsqueeze node (attribute or constant
    input), normalised; None when they are computed, [] when absent."""
    axes = _attr(node, "axes")
    if axes is None and len(node.input) > position and node.input[position]:
        value = layer.const(node.input[position])
        if value is None:
            return None
        axes = value.tolist()
    return [_axis(int(a), rank) for a in (axes or [])]


def _node_axes(layer, node, exact):
    """(input axes, output axes) of a node that runs joined samples, one entry
    per input and output position (None for a constant or absent input), or
    None where the node must run one sample at a time."""
    op = node.op_type
    n_in, n_out = len(node.input), len(node.output)
    batched = [not layer.is_const(name) for name in node.input]
    outs = [layer.shape(name) if name else None for name in node.output]
    if any(s is None or len(s) == 0 for s, name in zip(outs, node.output) if name):
        return None
    # That of output 0, or of the first named output of a node whose output
    # 0 is omitted (an LSTM read through Y_h or Y_c alone).
    named = [s for s in outs if s is not None]
    if not named:
        return None
    rank = len(named[0])
    ins = [layer.shape(name) if b else None for name, b in zip(node.input, batched)]
    if any(b and (s is None or len(s) == 0) for s, b in zip(ins, batched)):
        return None
    zero_in = [0 if b else None for b in batched]
    zero_out = [0] * n_out
    if node.domain not in ("", "ai.onnx") and op not in _OUR_RECURRENT and op not in _OUR_ELEMENTWISE:
        return None

    def only_first_batched():
        return batched[:1] == [True] and not any(batched[1:])

    if op in _ELEMENTWISE or op in _OUR_ELEMENTWISE:
        for s, b, name in zip(ins, batched, node.input):
            if b and len(s) != rank:
                return None
            if not b and name:
                dims = layer.shape(name)
                if dims is None or (len(dims) == rank and dims[0] != 1):
                    return None
        return zero_in, zero_out
    if op in _PER_IMAGE:
        if not only_first_batched() or (n_out > 1 and any(node.output[1:])):
            return None
        return zero_in, zero_out
    if op in ("Softmax", "LogSoftmax", "Hardmax"):
        default = -1 if layer.opset >= 13 else 1
        if _axis(_attr(node, "axis", default), rank) == 0:
            return None
        return zero_in, zero_out
    if op == "Concat":
        if not all(batched) or _axis(_attr(node, "axis"), rank) == 0 or any(len(s) != rank for s in ins):
            return None
        return zero_in, zero_out
    if op == "Transpose":
        perm = _attr(node, "perm", list(range(rank))[::-1])
        if perm[0] != 0:
            return None
        return zero_in, zero_out
    if op == "Flatten":
        in_rank = len(ins[0])
        if not only_first_batched() or _axis(_attr(node, "axis", 1), in_rank) != 1:
            return None
        return zero_in, zero_out
    if op in ("Reshape", "Expand", "Tile"):
        if not only_first_batched():
            return None
        if op == "Reshape" and n_in < 2:
            return zero_in, zero_out  # the shape attribute is rewritten by the caller
        target = layer.const(node.input[1])
        if target is None or target.ndim != 1 or len(target) == 0:
            return None
        if op == "Reshape" and _attr(node, "allowzero", 0):
            return None
        if op == "Expand" and (len(ins[0]) != rank or len(target) != rank or target[0] != 1):
            return None
        if op == "Tile" and target[0] != 1:
            return None
        return zero_in, zero_out
    if op in _OVER_ONE_AXIS:
        # Their other inputs (indices, scale and bias, split sizes) are
        # constants shared by the samples.
        if not only_first_batched() or _axis(_attr(node, "axis", _OVER_ONE_AXIS[op]), len(ins[0])) == 0:
            return None
        return zero_in, zero_out
    if op in ("Squeeze", "Unsqueeze"):
        if not only_first_batched():
            return None
        axes = _axes_of(layer, node, len(ins[0]) if op == "Squeeze" else rank)
        if not axes or 0 in axes:
            return None
        return zero_in, zero_out
    if op in _REDUCE or op in ("ArgMax", "ArgMin"):
        if not only_first_batched():
            return None
        in_rank = len(ins[0])
        if op in ("ArgMax", "ArgMin"):
            axes = [_axis(_attr(node, "axis", 0), in_rank)]
        else:
            axes = _axes_of(layer, node, in_rank)
        if not axes or 0 in axes:
            return None
        return zero_in, zero_out
    if op == "Slice":
        if not only_first_batched():
            return None
        in_rank = len(ins[0])
        if layer.opset < 10:
            starts, ends = _attr(node, "starts"), _attr(node, "ends")
            axes, steps = _attr(node, "axes", list(range(len(starts)))), [1] * len(starts)
        else:
            values = [layer.const(name) for name in node.input[1:5]]
            if any(v is None for v in values):
                return None
            starts, ends = values[0].tolist(), values[1].tolist()
            axes = values[2].tolist() if len(values) > 2 and values[2].size else list(range(len(starts)))
            steps = values[3].tolist() if len(values) > 3 and values[3].size else [1] * len(starts)
        for a, s, e, st in zip(axes, starts, ends, steps):
            # Over the batch axis only the whole of it (to the end) is kept.
            if _axis(int(a), in_rank) == 0 and not (s == 0 and e >= 2 ** 31 - 1 and st == 1):
                return None
        return zero_in, zero_out
    if op == "Pad":
        if not only_first_batched():
            return None
        in_rank = len(ins[0])
        pads = _attr(node, "pads") if layer.opset < 11 else None
        if pads is None:
            pads = layer.const(node.input[1]) if n_in > 1 else None
            if pads is None or (n_in > 3 and node.input[3]):
                return None
            pads = pads.tolist()
        if pads[0] != 0 or pads[in_rank] != 0:
            return None
        return zero_in, zero_out
    if op in ("Resize", "Upsample"):
        if not only_first_batched():
            return None
        scales = _attr(node, "scales")
        if scales is None:
            position = 1 if op == "Upsample" else 2
            if op == "Resize" and n_in > 3 and node.input[3]:
                return None  # fixed sizes name the batch
            value = layer.const(node.input[position]) if n_in > position else None
            if value is None:
                return None
            scales = value.tolist()
        if not scales or scales[0] != 1:
            return None
        return zero_in, zero_out
    if op == "MatMul":
        if rank < 2 or any(b and len(s) != rank for s, b in zip(ins, batched)):
            return None
        if batched[1] and rank < 3:
            return None  # a batch of matrices B needs a batch axis of its own
        if exact and not batched[1] and int(np.prod(ins[0][:-1])) == 1:
            # The runtime takes another kernel for a single row than for
            # several, whose sums differ in the last bit.
            return None
        for name, b in zip(node.input, batched):
            dims = None if b else layer.shape(name)
            if not b and (dims is None or (len(dims) == rank and rank > 2 and dims[0] != 1)):
                return None
        return zero_in, zero_out
    if op == "Gemm":
        if not only_first_batched() or _attr(node, "transA", 0) or exact:
            return None  # one row per sample: see MatMul
        return zero_in, zero_out
    if op in _RECURRENT or op in _OUR_RECURRENT:
        return _recurrent_axes(layer, node, batched, ins)
    return None


# The batch axis of a recurrent output in the "(sn)c" layout: the rows of
# one sample are every N-th of the joined output.
INTERLEAVED = "(sn)"


def _recurrent_axes(layer, node, batched, ins):
    """The axes of a recurrent node. Constant initial states are the same for
    every sample: a joined run repeats them along the batch axis (an axis
    given as ("tile", axis))."""
    op = node.op_type
    if op in _OUR_RECURRENT:
        if _attr(node, "has_dropout", 0) or (_attr(node, "proj_size", 0) or 0) > 0:
            return None
        i_layout = _attr(node, "input_layout")
        o_layout = _attr(node, "output_layout")
        if i_layout not in ("snc", "snhw") or o_layout not in ("snc", "(sn)c", "sbnc", None):
            return None
        x_axis = 1
        y_axis = {"snc": 1, "(sn)c": INTERLEAVED}.get(o_layout, 2)
    else:
        if _attr(node, "layout", 0):
            return None  # the runtime runs sequence-first layers only
        x_axis, y_axis = 1, 2
    state_axis = 1
    in_axes = []
    for k, (name, b) in enumerate(zip(node.input, batched)):
        if k == 0:
            if not b:
                return None
            in_axes.append(x_axis)
        elif k in (1, 2, 3, 7):
            if b:
                return None  # the weights, bias and peepholes are shared
            in_axes.append(None)
        elif name == "":
            in_axes.append(None)
        elif k == 4:
            if not b:
                return None
            in_axes.append(0)
        else:
            dims = layer.shape(name)
            if dims is None or len(dims) != 3 or dims[state_axis] != 1:
                return None
            in_axes.append(state_axis if b else ("tile", state_axis))
    out_axes = [y_axis] + [state_axis] * (len(node.output) - 1)
    for name, axis in zip(node.input, in_axes):
        if isinstance(axis, int) and layer.shape(name)[axis] != 1:
            return None
    return in_axes, out_axes


def layer_batch(model, ir=None, exact=True):
    """How the layer model ``model`` runs joined samples: a map from each of
    its non-constant inputs and its outputs to the batch axis (an integer,
    or ``INTERLEAVED``), and from each constant that a joined run repeats to
    ("tile", axis); None where some node of it must see one sample at a
    time.

    ``exact``: leaves out the layers whose joined results depart from the
    samples' own runs on any machine: the runtime's recurrent kernels and
    its matrix products of one row per sample sum in another order for a
    batch than for one row. A large convolution's sums may still move in
    the last bit with the batch, as they move with the runtime's thread
    count (its matrix kernel strides its sums by the size of its work)."""
    layer = _Layer(model, ir)
    if not model.graph.node:
        return None
    axes = {}
    for node in model.graph.node:
        if exact and (node.op_type in _RECURRENT or node.op_type in _OUR_RECURRENT):
            return None
        found = _node_axes(layer, node, exact)
        if found is None:
            return None
        in_axes, out_axes = found
        for name, axis in list(zip(node.input, in_axes)) + list(zip(node.output, out_axes)):
            if axis is None or not name:
                continue
            if axes.setdefault(name, axis) != axis:
                return None
            if isinstance(axis, int):
                shape = layer.shape(name)
                if shape is None or shape[axis] != 1:
                    return None
    names = [vi.name for vi in model.graph.input if vi.name not in layer.consts]
    names += [vi.name for vi in model.graph.output]
    if any(name not in axes for name in names):
        return None
    tiles = [name for name, axis in axes.items() if isinstance(axis, tuple)]
    return {name: axes[name] for name in names + tiles}


def merged_layers(layers, start, stop, node_added=None):
    """One model of the layer models ``start`` to ``stop`` (excluded) of one
    cut of a graph: their nodes in order and the inputs that no node of the
    run produces (their constants among them, declared as the layers declare
    them), without initializers or outputs. Returns (model, the layers'
    initializers, each once, {output name of each node: its layer's record
    of it, or None}). ``node_added(graph, node, layer)``, where given, is
    called once each node is added (to add nodes after it)."""
    from qelv.api import onnx_guard

    first = layers[start]
    model = onnx.ModelProto()
    onnx_guard.copy_fields(first, model, ("graph",))
    graph = model.graph
    graph.name = first.graph.name
    produced, seen_inputs, constants, seen_constants = {}, set(), [], set()
    for k in range(start, stop):
        layer = layers[k].graph
        for vi in layer.input:
            if vi.name not in produced and vi.name not in seen_inputs:
                seen_inputs.add(vi.name)
                graph.input.add().CopyFrom(vi)
        for t in layer.initializer:
            if t.name not in seen_constants:
                seen_constants.add(t.name)
                constants.append(t)
        node = graph.node.add()
        node.CopyFrom(layer.node[0])
        infos = {vi.name: vi for vi in layer.output}
        names = [name for name in node.output if name]
        if node_added is not None:
            node_added(graph, node, layer)
        for name in names:
            produced[name] = infos.get(name)
    return model, constants, produced


def joined_model(model, axes):
    """``model`` without its constants, with a free batch dimension on every
    input and output and a Reshape's batch entry kept from its input: (model,
    constants)."""
    batched = onnx.ModelProto()
    batched.CopyFrom(onnx.ModelProto(ir_version=model.ir_version, opset_import=model.opset_import,
                                     producer_name=model.producer_name))
    graph = batched.graph
    graph.name = model.graph.name
    constants = list(model.graph.initializer)
    by_name = {t.name: k for k, t in enumerate(constants)}
    for source in model.graph.node:
        node = graph.node.add()
        node.CopyFrom(source)
        if node.op_type != "Reshape":
            continue
        if len(node.input) < 2:
            for a in node.attribute:
                if a.name == "shape":
                    a.ints[0] = 0
            continue
        k = by_name[node.input[1]]
        shape = numpy_helper.to_array(constants[k]).copy()
        shape[0] = 0
        constants[k] = numpy_helper.from_array(shape, constants[k].name)
    for source, target in ((model.graph.input, graph.input), (model.graph.output, graph.output)):
        for vi in source:
            entry = target.add()
            entry.CopyFrom(vi)
            axis = axes.get(vi.name)
            if isinstance(axis, tuple):
                axis = axis[1]
            if isinstance(axis, int):
                dim = entry.type.tensor_type.shape.dim[axis]
                dim.Clear()
                dim.dim_param = "batch"
    return batched, constants


def _named_by_position(batched):
    """Renames the tensors of the joined model ``batched`` (without
    constants) by their order of appearance and drops the names of its
    graph and nodes, so that layers of the same operation on the same
    shapes give the same model: {old name: new name} of its inputs and
    outputs."""
    names = {}

    def renamed(name):
        if name and name not in names:
            names[name] = "t{}".format(len(names))
        return names.get(name, name)

    graph = batched.graph
    graph.name = "layer"
    for vi in graph.input:
        vi.name = renamed(vi.name)
    for node in graph.node:
        node.name = ""
        node.input[:] = [renamed(n) for n in node.input]
        node.output[:] = [renamed(n) for n in node.output]
    for vi in graph.output:
        vi.name = renamed(vi.name)
    return names


def joined_base(pieces):
    """The array whose consecutive parts along axis 0 the arrays ``pieces``
    are (the split of a joined run), or None."""
    if len(pieces) < 2 or not all(isinstance(p, np.ndarray) for p in pieces):
        return None
    base = pieces[0].base
    if not isinstance(base, np.ndarray) or not base.flags["C_CONTIGUOUS"] or base.dtype != pieces[0].dtype \
            or base.ndim != pieces[0].ndim or any(p.base is not base for p in pieces) \
            or sum(p.shape[0] for p in pieces) != base.shape[0]:
        return None
    start = base.__array_interface__["data"][0]
    for p in pieces:
        if p.__array_interface__["data"][0] != start or not p.flags["C_CONTIGUOUS"]:
            return None
        start += p.nbytes
    return base


def _joined_view(pieces):
    """The view of the array whose consecutive rows (along axis 0) the
    arrays ``pieces`` are, in order (one piece: itself), or None."""
    first = pieces[0]
    if not isinstance(first, np.ndarray) or not first.flags["C_CONTIGUOUS"] or first.ndim == 0:
        return None
    if len(pieces) == 1:
        return first
    base = first.base
    if not isinstance(base, np.ndarray) or not base.flags["C_CONTIGUOUS"] or base.dtype != first.dtype \
            or base.shape[1:] != first.shape[1:] or base.strides[0] == 0:
        return None
    row = base.strides[0]
    offset = first.__array_interface__["data"][0] - base.__array_interface__["data"][0]
    if offset % row:
        return None
    start = end = first.__array_interface__["data"][0]
    for p in pieces:
        if not isinstance(p, np.ndarray) or p.base is not base or not p.flags["C_CONTIGUOUS"] \
                or p.__array_interface__["data"][0] != end:
            return None
        end += p.nbytes
    return base[offset // row:offset // row + (end - start) // row]


def _join(pieces, axis, views=False):
    """The pieces joined along ``axis``; the split of a joined run gives that
    run's array itself, without a copy. ``views``: consecutive parts of one
    array (a part of a joined run, or one piece) are given as a view of it
    as well."""
    if axis == 0:
        base = _joined_view(pieces) if views else joined_base(pieces)
        if base is not None:
            return base
    return np.concatenate(pieces, axis=axis)


def _over_inputs(model, axes):
    """{output position: input name} of a layer model of one ``_IN_PLACE``
    node: its output may replace a non-constant input of the same declared
    shape and type, both with their batch on axis 0. A node of more than two
    such inputs gets none: the runtime sums them through its output."""
    if axes is None or len(model.graph.node) != 1:
        return {}
    node = model.graph.node[0]
    if node.op_type not in _IN_PLACE or node.domain not in ("", "ai.onnx"):
        return {}
    consts = {t.name for t in model.graph.initializer}
    infos = {vi.name: vi for vi in list(model.graph.input) + list(model.graph.output)}
    tensors = [name for name in node.input if name and name not in consts]
    if len(tensors) > 2:
        return {}

    def kind(name):
        vi = infos.get(name)
        if vi is None or not vi.type.HasField("tensor_type") or axes.get(name) != 0:
            return None
        t = vi.type.tensor_type
        dims = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
        return (t.elem_type, tuple(dims)) if dims and None not in dims else None

    found = {}
    for j, vi in enumerate(model.graph.output):
        want = kind(vi.name)
        for name in tensors:
            if want is not None and kind(name) == want and name not in found.values():
                found[j] = name
                break
    return found


def io_descriptors(model):
    """Descriptors (name, type, shape) of the non-constant inputs and the
    outputs of a layer model, as its runtime session of batch one gives
    them."""
    from qelv.api.session import sess_info

    consts = {t.name for t in model.graph.initializer}

    def desc(vi):
        t = vi.type.tensor_type
        kind = onnx.TensorProto.DataType.Name(t.elem_type).lower()
        shape = [d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in t.shape.dim]
        return sess_info(vi.name, "tensor({})".format(kind), shape)

    return ([desc(vi) for vi in model.graph.input if vi.name not in consts],
            [desc(vi) for vi in model.graph.output])


def _np_type(vi):
    """The NumPy type of a graph output's tensor type, or None."""
    if not vi.type.HasField("tensor_type"):
        return None
    try:
        return np.dtype(helper.tensor_dtype_to_np_dtype(vi.type.tensor_type.elem_type))
    except (KeyError, TypeError, ValueError):
        return None


class BatchedLayer:
    """One layer model that runs a list of samples: joined where the layer
    allows it (``layer_batch``), in runs of at most ``BATCH_BYTES`` for the
    largest tensor, else one sample at a time through the layer's own
    ``Session``. ``n_samples``, the samples of a usual call, chooses the
    threads of a joined run. The descriptors are those of the layer's
    ``Session``; a joined layer of runtime operators builds no ``Session``,
    its runtime session takes one sample as well. ``arena`` false: the
    joined session frees its buffers after each run (for callers that keep
    the sessions of all layers at once). ``run_bytes``: a smaller budget for
    the largest tensor of one joined run, taken only by layers whose outputs
    are the same in any run (their runs stay in the processor's caches).
    ``shared``: a dict through which the joined layers of exact operations
    without constants share one runtime session per operation, attributes,
    shapes and threads (the layers of one calibration)."""

    def __init__(self, model, ir, n_samples=1, exact=True, session_class=None, arena=True, run_bytes=None,
                 shared=None):
        from qelv.api.session import SMALL_WORK, Session, lender, model_work, runtime_session, runtime_threads
        from qelv.base.custom_op.custom_op import custom_ops

        self.axes = layer_batch(model, ir, exact)
        # Runs of at most run_bytes for the layers whose results cannot follow
        # the run (moves of data, maxima, exact element-wise steps): such a
        # run's tensors stay in the processor's caches.
        self.run_bytes = run_bytes if run_bytes and exact_layer(model) else None
        self.session = None
        self.joined = None
        self.runtime = None  # the runtime session of a joined layer of runtime operators
        if self.axes is None or any(node.op_type in custom_ops for node in model.graph.node):
            self.session = (session_class or Session)(model, ir)
            if self.axes is not None:
                # Our own recurrent operators take any batch as it is.
                self.joined = self.session.run
        else:
            batched, constants = joined_model(model, self.axes)
            # Constants that the graph IR lent the layer reach the runtime
            # from the IR's own tensors.
            constants = [lender(ir, t) for t in constants]
            work = model_work(model)
            # A joined run of small work keeps to one thread, as the layer's
            # own session does; a larger one takes the cores this process
            # may use.
            small = work is not None and work * n_samples < SMALL_WORK
            threads = 1 if small else runtime_threads()
            runtime = key = None
            if shared is not None and not constants and exact_layer(batched):
                # The same exact operation on the same shapes: one session
                # under names by position.
                names = _named_by_position(batched)
                key = (batched.SerializeToString(), threads, arena)
                runtime = shared.get(key)
            if runtime is None:
                # The layers run by turns, each on a pool of its own: its
                # threads must not wait busily for work after their run.
                # Moves of data and maxima compute the same in any layout;
                # the runtime's blocked layout only adds reorders around
                # such a single layer (a max pool takes twice as long).
                runtime = runtime_session(batched, constants, threads=threads, arena=arena, spinning=False,
                                          layout=not exact_layer(batched))
                if key is not None:
                    shared[key] = runtime
            if key is None:
                self.joined = lambda feed: runtime.run(None, feed)
            else:
                self.joined = lambda feed: runtime.run(None, {names[k]: v for k, v in feed.items() if k in names})
            self.runtime = runtime
            self._names = names if key is not None else None
            self._inputs, self._outputs = io_descriptors(model)
            self._out_types = [_np_type(vi) for vi in model.graph.output]
        self.in_names = [d.name for d in self.get_inputs()]
        self.out_names = [d.name for d in self.get_outputs()]
        self._over = _over_inputs(model, self.axes) if self.runtime is not None else {}
        self.tiles = {}
        if self.axes is not None:
            consts = {t.name: lender(ir, t) for t in model.graph.initializer}
            for name, axis in self.axes.items():
                if isinstance(axis, tuple):
                    self.tiles[name] = (numpy_helper.to_array(consts[name]), axis[1])

    def get_inputs(self):
        return self.session.get_inputs() if self.session is not None else self._inputs

    def get_outputs(self):
        return self.session.get_outputs() if self.session is not None else self._outputs

    def over_inputs(self):
        """{output position: input name}: the outputs that a joined run may
        write over one of the layer's inputs (``run_samples``'s ``over``)."""
        return dict(self._over)

    def run(self, feed):
        """The outputs of one sample's feed."""
        if self.session is not None:
            return self.session.run(feed)
        return self.joined(feed)

    def run_samples(self, feeds, on_run=None, into=True, over=None):
        """The outputs of every sample's feed (tensor name to the sample's
        array; constants may be left out): a list, per sample, of its output
        arrays in output order.

        Where the samples take several joined runs, the runs write their
        outputs into one array per output (``into`` false: the runtime's own
        arrays, one per run), so the samples' outputs are consecutive parts
        of it (``joined_base``) and the next layer's joined run takes that
        array as it is. ``on_run(split)``, where given, is
        called after each of several joined runs with that run's outputs
        (per output, the arrays of its samples) while they are still in the
        processor's caches; never when one run takes every sample or the
        samples run one at a time.

        ``over``: {output position: array} for outputs of ``over_inputs``,
        the array of all samples (along axis 0) of the input that the
        output may replace, whose samples' arrays the feeds hold as its
        consecutive parts (``joined_base``): the joined runs write that
        output into it. The caller gives the input up for it: nothing else
        may read the array afterwards."""
        n = len(feeds)
        if self.joined is None or n < 2:
            return [self.run(feed) for feed in feeds]
        results = [None] * n
        step = self._chunk(feeds[0])
        over = self._over_arrays(feeds, over)
        into = self._bound_outputs(n, over) if over or (into and step < n) else None
        for first in range(0, n, step):
            part = feeds[first:first + step]
            feed = {}
            for name, value in part[0].items():
                axis = self.axes.get(name)
                # A layer of runs of any size computes the same on a view.
                feed[name] = value if axis is None or isinstance(axis, tuple) else \
                    _join([f[name] for f in part], axis, self.run_bytes is not None)
            for name, (value, axis) in self.tiles.items():
                feed[name] = np.repeat(value, len(part), axis=axis)
            if into is not None:
                outs = [buf[first:first + len(part)] for buf in into]
                if not self._run_into(feed, outs, first == 0):
                    # Outputs of other shapes than the layer declares: the
                    # runtime's own arrays.
                    into = None
                    outs = self.joined(feed)
            else:
                outs = self.joined(feed)
            split = [self._split(out, self.axes[name], len(part)) for out, name in zip(outs, self.out_names)]
            if on_run is not None and step < n:
                on_run(split)
            for k in range(len(part)):
                results[first + k] = [pieces[k] for pieces in split]
        return results

    def _over_arrays(self, feeds, over):
        """The entries of ``over`` that an output may be written into: an
        output of ``over_inputs`` whose array is the joined base of its
        input's pieces in ``feeds``, of the output's type and shape."""
        if not over:
            return None
        found = {}
        for j, array in over.items():
            name = self._over.get(j)
            if name is None or joined_base([f.get(name) for f in feeds]) is not array:
                continue
            desc, dtype = self._outputs[j], self._out_types[j]
            if array.dtype == dtype and isinstance(desc.shape, list) and list(array.shape[1:]) == desc.shape[1:]:
                found[j] = array
        return found or None

    def _bound_outputs(self, n, over=None):
        """Arrays of ``n`` samples, one per output, for joined runs of a
        runtime session to write into (those of ``over`` where given); None
        unless every output has its batch on axis 0 and a declared shape and
        a type of numbers or flags (the runtime binds no texts)."""
        if self.runtime is None or self.session is not None:
            return None
        arrays = []
        for j, (desc, dtype) in enumerate(zip(self._outputs, self._out_types)):
            shape = desc.shape
            axis = self.axes.get(desc.name)
            if dtype is None or dtype.kind not in "biuf" or type(axis) is not int or axis != 0 \
                    or not isinstance(shape, list) or not shape \
                    or not all(isinstance(d, int) for d in shape) or shape[0] != 1:
                return None
            arrays.append(over[j] if over and j in over else np.empty([n] + shape[1:], dtype))
        return arrays

    def _run_into(self, feed, outs, first):
        """One joined run whose outputs the runtime writes into the arrays
        ``outs``. False (and nothing written) where the ``first`` run of a
        call finds outputs of other shapes than ``outs``, or tensors that the
        runtime does not bind (texts): the caller runs it the usual way."""
        names = self._names
        binding = self.runtime.io_binding()

        def run(options=None):
            for name, value in feed.items():
                if names is not None:
                    if name not in names:
                        continue
                    name = names[name]
                binding.bind_cpu_input(name, np.ascontiguousarray(value))
            for name, out in zip(self.out_names, outs):
                binding.bind_output(names[name] if names is not None else name, "cpu", 0, out.dtype,
                                    list(out.shape), out.ctypes.data)
            self.runtime.run_with_iobinding(binding, options)

        if first:
            import onnxruntime

            # A failed first run says nothing: the caller's own run reports
            # what went wrong.
            quiet = onnxruntime.RunOptions()
            quiet.log_severity_level = 4
            try:
                run(quiet)
            except Exception:
                return False
        else:
            run()
        values = binding.get_outputs()
        for value, out in zip(values, outs):
            if value.data_ptr() != out.ctypes.data:
                # The runtime put the output elsewhere (an output that is
                # one of the inputs, say).
                out[...] = value.numpy()
        return True

    def run_stacked(self, feed, n):
        """The outputs for ``n`` samples whose arrays are stacked along axis 0
        (each tensor's samples one after the other; constants whole), stacked
        in the same way."""
        feed = {name: np.asarray(value) for name, value in feed.items()}
        stacked = [name for name in feed if name in self.in_names and feed[name].ndim and not feed[name].shape[0] % n]
        if self.joined is not None and n > 1 and all(a == 0 for a in self.axes.values()):
            per_sample = {name: feed[name][:feed[name].shape[0] // n] for name in stacked}
            if self._chunk(per_sample) >= n:
                return self.joined(feed)  # the stacked arrays are the joined ones
        feeds = [{} for _ in range(n)]
        for name, value in feed.items():
            pieces = np.split(value, n, axis=0) if name in stacked else [value] * n
            for k, piece in enumerate(pieces):
                feeds[k][name] = piece
        runs = self.run_samples(feeds)
        return [np.concatenate([np.atleast_1d(r[j]) for r in runs], axis=0) if np.ndim(runs[0][j])
                else runs[0][j] for j in range(len(self.out_names))]

    def _chunk(self, feed):
        """Samples per joined run: the largest tensor of a run within the
        budget (``feed``: one sample's arrays; the outputs sized from the
        layer's declared shapes)."""
        largest = max([np.asarray(v).nbytes for name, v in feed.items() if name in self.in_names] + [1])
        for desc in self.get_outputs():
            shape = desc.shape if isinstance(desc.shape, list) else None
            if shape and all(isinstance(d, int) for d in shape):
                largest = max(largest, int(np.prod(shape)) * 4)
        budget = min(BATCH_BYTES, self.run_bytes) if self.run_bytes else BATCH_BYTES
        return max(1, budget // largest)

    @staticmethod
    def _split(array, axis, n):
        if n == 1:
            return [array]
        if axis == INTERLEAVED:
            rows = array.reshape((-1, n) + array.shape[1:])
            return [np.ascontiguousarray(rows[:, k]) for k in range(n)]
        pieces = np.split(array, n, axis=axis)
        if axis != 0:
            pieces = [np.ascontiguousarray(p) for p in pieces]
        return pieces
