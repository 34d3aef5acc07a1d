"""Test-only stand-ins for the cx operators that the rewrite rules produce.

``to_standard(model)`` returns a copy of a model in which every cxGelu,
cxSwish, cxMish, cxHardSwish, cxSoftmax13, cxLayerNorm and cxLSTM node is
written out in standard ONNX operators with the computation the rules rely on,
so that ONNX Runtime can run the rewritten graph: a reference for what the
rules mean that does not go through the host computations of these types.
"""

import copy

import numpy as np
import onnx
from onnx import helper, numpy_helper


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _text(v):
    return v.decode() if isinstance(v, bytes) else v


class _Writer:
    def __init__(self, graph, node, opset):
        self.graph, self.node, self.opset = graph, node, opset
        self.nodes = []
        self.k = 0

    def name(self, what):
        self.k += 1
        return "{}__{}{}".format(self.node.name or self.node.output[0], what, self.k)

    def const(self, arr):
        name = self.name("c")
        self.graph.initializer.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def op(self, op_type, inputs, outputs=None, **attrs):
        outputs = outputs or [self.name(op_type.lower())]
        self.nodes.append(helper.make_node(op_type, inputs, outputs, **attrs))
        return outputs[0]

    def reduce(self, op_type, x, axes):
        if op_type == "ReduceSum" and self.opset >= 13:
            return self.op(op_type, [x, self.const(np.array(axes, np.int64))], keepdims=1)
        return self.op(op_type, [x], axes=axes, keepdims=1)


def _write(w, node, rank_of):
    t = node.op_type
    if not t.startswith("cx"):
        return False
    x, y = node.input[0], node.output[0]
    a = _attrs(node)
    if t == "cxGelu":
        e = w.op("Erf", [w.op("Div", [x, w.const(np.float32(np.sqrt(2)))])])
        w.op("Mul", [w.op("Mul", [x, w.op("Add", [e, w.const(np.float32(1))])]), w.const(np.float32(0.5))], [y])
    elif t == "cxSwish":
        w.op("Mul", [x, w.op("Sigmoid", [x])], [y])
    elif t == "cxMish":
        w.op("Mul", [x, w.op("Tanh", [w.op("Softplus", [x])])], [y])
    elif t == "cxHardSwish":
        w.op("Mul", [x, w.op("HardSigmoid", [x], alpha=1.0 / 6, beta=0.5)], [y])
    elif t == "cxSoftmax13":
        axis = a["axis"]
        e = w.op("Exp", [w.op("Sub", [x, w.reduce("ReduceMax", x, [axis])])])
        w.op("Div", [e, w.reduce("ReduceSum", e, [axis])], [y])
    elif t == "cxLayerNorm":
        rank = rank_of(x)
        k = len(a["normalized_shape"])
        axes = list(range(rank - k, rank))
        d = w.op("Sub", [x, w.reduce("ReduceMean", x, axes)])
        var = w.reduce("ReduceMean", w.op("Mul", [d, d]), axes)
        std = w.op("Sqrt", [w.op("Add", [var, w.const(np.float32(a.get("eps", 1e-5)))])])
        if a.get("elementwise_affine", 1):
            w.op("Add", [w.op("Mul", [w.op("Div", [d, std]), node.input[1]]), node.input[2]], [y])
        else:
            w.op("Div", [d, std], [y])
    elif t == "cxLSTM":
        # The standard LSTM over X as [S, N, C], then Y [S, D, N, H] brought to
        # the output layout: "snc" transposes to [S, N, D, H] and merges the
        # last two axes, "(sn)c" also merges step and batch.
        keep = {k: v for k, v in a.items()
                if k not in ("batch_size", "has_dropout", "input_layout", "output_layout", "sequence_size")}
        d = 2 if _text(a.get("direction", "forward")) == "bidirectional" else 1
        inputs = list(node.input)
        if _text(a.get("input_layout", "snc")) == "(sn)c":
            inputs[0] = w.op("Reshape", [x, w.const(np.array([a["sequence_size"], a["batch_size"], -1], np.int64))])
        full = w.name("y")
        w.op("LSTM", inputs, [full] + list(node.output[1:]), **keep)
        layout = _text(a.get("output_layout", "sbnc"))
        if layout == "snc":
            tp = w.op("Transpose", [full], perm=[0, 2, 1, 3])
            w.op("Reshape", [tp, w.const(np.array([0, 0, -1], np.int64))], [y])
        elif layout == "(sn)c":
            tp = w.op("Transpose", [full], perm=[0, 2, 1, 3])
            w.op("Reshape", [tp, w.const(np.array([-1, d * keep["hidden_size"], 1, 1], np.int64))], [y])
        else:
            w.op("Identity", [full], [y])
    else:
        return False
    return True


def to_standard(model):
    """A copy of ``model`` with the cx nodes written out in standard operators."""
    m = copy.deepcopy(model)
    opset = next((o.version for o in m.opset_import if o.domain in ("", "ai.onnx")), 12)
    ranks = {}
    try:
        inferred = onnx.shape_inference.infer_shapes(m).graph
    except Exception:
        inferred = m.graph
    for vi in list(m.graph.value_info) + list(inferred.input) + list(inferred.value_info) + list(inferred.output):
        if vi.type.tensor_type.HasField("shape"):
            ranks[vi.name] = len(vi.type.tensor_type.shape.dim)
    for init in inferred.initializer:
        ranks[init.name] = len(init.dims)
    out = []
    for node in m.graph.node:
        w = _Writer(m.graph, node, opset)
        if _write(w, node, lambda name: ranks[name]):
            out.extend(w.nodes)
        else:
            out.append(node)
    del m.graph.node[:]
    m.graph.node.extend(out)
    return m
