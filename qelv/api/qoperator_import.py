"""Import of QOperator models: networks quantised into integer operators of
their own (QLinearConv, QLinearMatMul, ...), as ONNX Runtime's static
quantisation writes them in its QOperator format.

The toolkit's QAT import reads a quantised model in the QDQ form: float
operators between QuantizeLinear/DequantizeLinear pairs that carry each
tensor's scale and zero point. ``qoperator_to_qdq`` rewrites a QOperator
model into that form in place, operator by operator and with the same
parameters: the integer inputs of an integer operator are dequantised, the
float operator computes, and its output is quantised with the operator's
output parameters under the original tensor name. Data-movement operators
that ONNX Runtime runs on the integer tensors between them (Transpose,
Reshape, MaxPool, ...) get the same treatment with the parameters of their
input, which is what they keep. What the rewrite cannot express is refused,
naming the node, its operator and why."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from qelv.api.qelv_log import qelvLog

__all__ = ["qoperator_to_qdq", "has_qoperator_nodes", "INTEGER_OPERATORS"]

_MS = "com.microsoft"


class _Rule:
    """How one integer operator becomes a float one: ``op`` (its type, in
    the default domain), ``data`` (per float input: the positions of the
    integer tensor, its scale and its zero point; a position alone for an
    input taken as it is), ``out`` (the positions of the output's scale and
    zero point; None where the output is float), ``bias`` (the position of
    an int32 bias on the scale of the first two inputs' product, or None)
    and ``drop`` (attributes the float operator does not take)."""

    def __init__(self, op, data, out, bias=None, drop=(), per_channel=None, variadic=False):
        self.op = op
        self.data = data
        self.out = out
        self.bias = bias
        self.drop = frozenset(drop)
        self.per_channel = per_channel or {}
        self.variadic = variadic


# (domain, type) -> rule. The per-channel entries give, for the input whose
# scale may hold one value per channel, the axis of its channels.
_RULES = {
    ("", "QLinearConv"): _Rule("Conv", [(0, 1, 2), (3, 4, 5)], (6, 7), bias=8, per_channel={1: 0}),
    ("", "QLinearMatMul"): _Rule("MatMul", [(0, 1, 2), (3, 4, 5)], (6, 7), per_channel={1: -1}),
    (_MS, "QLinearAdd"): _Rule("Add", [(0, 1, 2), (3, 4, 5)], (6, 7)),
    (_MS, "QLinearMul"): _Rule("Mul", [(0, 1, 2), (3, 4, 5)], (6, 7)),
    (_MS, "QLinearSigmoid"): _Rule("Sigmoid", [(0, 1, 2)], (3, 4)),
    (_MS, "QLinearLeakyRelu"): _Rule("LeakyRelu", [(0, 1, 2)], (3, 4)),
    (_MS, "QLinearGlobalAveragePool"): _Rule("GlobalAveragePool", [(0, 1, 2)], (3, 4), drop=("channels_last",)),
    (_MS, "QLinearAveragePool"): _Rule("AveragePool", [(0, 1, 2)], (3, 4), drop=("channels_last",)),
    # Y = A x B + C, C an int32 bias on the scale of A's and B's product;
    # the output is float where the output scale is absent. A weight's
    # channels run along its output axis: 0 with transB, else 1.
    (_MS, "QGemm"): _Rule("Gemm", [(0, 1, 2), (3, 4, 5)], (7, 8), bias=6, per_channel={1: "transB"}),
    # QLinearConcat(Y_scale, Y_zero_point, X1, X1_scale, X1_zero_point, ...)
    (_MS, "QLinearConcat"): _Rule("Concat", [], (0, 1), variadic=True),
}

# The integer operators with output parameters: those of the rules, and
# ONNX Runtime's that the rewrite has no float form for. (ConvInteger and
# MatMulInteger give int32 sums of no parameters: they are no QOperator
# model's and stay as they are.)
INTEGER_OPERATORS = frozenset({t for _, t in _RULES} | {
    "QLinearSoftmax", "QLinearReduceMean", "QLinearWhere", "QAttention", "QLinearConvTranspose"})

# Operators that move or pick integer values without computing on them:
# their float form on the dequantised input, quantised again with the same
# parameters, gives the same values. Input 0 is the data; other inputs
# (shapes, indices, axes) are taken as they are.
_KEEPS_PARAMS = frozenset((
    "Transpose", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "MaxPool", "Identity", "Slice", "Gather",
    "Split", "DepthToSpace", "SpaceToDepth", "Tile", "Expand", "Resize"))

# Operators that read only the shape of their input.
_SHAPE_ONLY = frozenset(("Shape", "Size"))


def has_qoperator_nodes(model):
    """Whether ``model``'s graph holds an integer operator of
    ``INTEGER_OPERATORS``."""
    return any(n.op_type in INTEGER_OPERATORS and n.domain in ("", "ai.onnx", _MS) for n in model.graph.node)


def _refuse(node, why):
    qelvLog.e("The QOperator node '{}' ({}) cannot be imported: {}. Quantise the model in the QDQ format "
              "(QuantizeLinear/DequantizeLinear around float operators) instead!".format(
                  node.name or (node.output[0] if node.output else ""), node.op_type, why))


class _Rewrite:
    def __init__(self, model):
        self.model = model
        graph = model.graph
        self.inits = {t.name: t for t in graph.initializer}
        self.used = set(self.inits)
        for vi in list(graph.input) + list(graph.output) + list(graph.value_info):
            self.used.add(vi.name)
        for n in graph.node:
            self.used.update(n.input)
            self.used.update(n.output)
        # Integer activation tensor -> (scale name, zero-point name).
        self.params = {}
        self.nodes = []
        self.new_inits = []
        self.opset = next((imp.version for imp in model.opset_import if imp.domain in ("", "ai.onnx")), 0)

    def fresh(self, base):
        name = base
        k = 0
        while name in self.used:
            k += 1
            name = "{}_{}".format(base, k)
        self.used.add(name)
        return name

    def const(self, name):
        t = self.inits.get(name)
        return None if t is None else numpy_helper.to_array(t)

    def add_init(self, base, array):
        t = numpy_helper.from_array(array, self.fresh(base))
        self.new_inits.append(t)
        self.inits[t.name] = t
        return t.name

    def dequantize(self, node, name, scale, zp, axis=None):
        out = self.fresh(name + "_dequantized")
        attrs = {} if axis is None else {"axis": axis}
        self.nodes.append(helper.make_node("DequantizeLinear", [name, scale, zp], [out], name=out, **attrs))
        return out

    def quantize(self, float_name, name, scale, zp):
        self.nodes.append(helper.make_node("QuantizeLinear", [float_name, scale, zp], [name],
                                           name=self.fresh(name + "_QuantizeLinear")))
        self.params[name] = (scale, zp)

    def channel_axis(self, node, rule, k, data, scale):
        """The axis of a per-channel scale of the ``k``-th float input (None
        for one scale)."""
        s = self.const(scale)
        if s is None:
            _refuse(node, "the scale '{}' is not a constant".format(scale))
        if s.size == 1:
            return None
        if k not in rule.per_channel:
            _refuse(node, "input {} has {} scales, one per channel, where the operator takes one".format(k, s.size))
        if self.opset < 13:
            _refuse(node, "its per-channel parameters need a quantise/dequantise node of opset 13, the model "
                    "imports opset {}".format(self.opset))
        axis = rule.per_channel[k]
        if axis == "transB":
            axis = 0 if any(a.name == "transB" and a.i for a in node.attribute) else 1
        w = self.const(data)
        if w is None:
            _refuse(node, "the per-channel input '{}' is not a constant".format(data))
        axis = axis + w.ndim if axis < 0 else axis
        if w.shape[axis] != s.size:
            _refuse(node, "the {} scales of '{}' do not match its {} channels".format(s.size, data, w.shape[axis]))
        return axis

    def float_input(self, node, data, scale, zp, axis=None):
        if zp == "":
            # An absent zero point is 0 of the data's type (uint8 by default).
            t = self.inits.get(data)
            elem = t.data_type if t is not None else TensorProto.UINT8
            zp = self.add_init(data + "_zero_point", np.zeros((), helper.tensor_dtype_to_np_dtype(elem)))
        return self.dequantize(node, data, scale, zp, axis)

    def rule_inputs(self, node, rule):
        """The triples (data, scale, zero point) of the integer inputs."""
        ins = list(node.input) + [""] * 16
        if rule.variadic:
            rest = list(node.input)[2:]
            if len(rest) % 3:
                _refuse(node, "its inputs do not come in (tensor, scale, zero point) triples")
            return [tuple(rest[i:i + 3]) for i in range(0, len(rest), 3)]
        return [(ins[a], ins[b], ins[c]) for a, b, c in rule.data]

    def integer_node(self, node, rule):
        ins = list(node.input) + [""] * 16
        floats = []
        scales = []
        for k, (data, scale, zp) in enumerate(self.rule_inputs(node, rule)):
            axis = self.channel_axis(node, rule, k, data, scale)
            floats.append(self.float_input(node, data, scale, zp, axis))
            scales.append((scale, axis))
        if rule.bias is not None and ins[rule.bias]:
            floats.append(self.bias(node, ins[rule.bias], scales))
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute if a.name not in rule.drop}
        if any(a.name == "channels_last" and a.i for a in node.attribute):
            _refuse(node, "its channels-last layout has no float operator")
        if attrs.get("alpha", 1.0) != 1.0:
            _refuse(node, "its product is scaled (alpha {:g}), the bias' scale then is not the inputs'".format(
                attrs["alpha"]))
        out = node.output[0]
        y_scale, y_zp = ins[rule.out[0]], ins[rule.out[1]]
        if not y_scale:
            if rule.op != "Gemm":
                _refuse(node, "it gives no output scale")
            # A float output.
            self.nodes.append(helper.make_node(rule.op, floats, [out], name=node.name or out, **attrs))
            return
        y_float = self.fresh(out + "_float")
        self.nodes.append(helper.make_node(rule.op, floats, [y_float], name=node.name or y_float, **attrs))
        if not y_zp:
            y_zp = self.add_init(out + "_zero_point", np.zeros((), np.uint8))
        self.quantize(y_float, out, y_scale, y_zp)

    def bias(self, node, name, scales):
        """The float form of an int32 bias on the scale of the product of
        the first two inputs' scales."""
        b = self.const(name)
        (xs, _), (ws, w_axis) = scales[0], scales[1]
        sx, sw = self.const(xs), self.const(ws)
        if b is None or sx is None or sw is None:
            _refuse(node, "its bias '{}' or the scales it is on are not constants".format(name))
        scale = (np.float32(sx.reshape(-1)[0]) * sw.astype(np.float32).reshape(-1)).astype(np.float32)
        if scale.size == 1:
            scale = scale.reshape(())
        s_name = self.add_init(name + "_scale", scale)
        z_name = self.add_init(name + "_zero_point", np.zeros(scale.shape, np.int32))
        return self.dequantize(node, name, s_name, z_name, 0 if scale.ndim else None)

    def keeps_params(self, node, read):
        data = node.input[0]
        if data not in self.params or any(i in self.params for i in read if i != data):
            _refuse(node, "it computes on the integer tensor(s) {} of the model, and only data-movement operators "
                    "are carried through in integers".format(read))
        scale, zp = self.params[data]
        ins = list(node.input)
        ins[0] = self.dequantize(node, data, scale, zp)
        outs = []
        for o in node.output:
            outs.append(self.fresh(o + "_float") if o else "")
        moved = helper.make_node(node.op_type, ins, outs, name=node.name or outs[0], domain=node.domain)
        moved.attribute.extend(node.attribute)
        self.nodes.append(moved)
        for o, f in zip(node.output, outs):
            if o:
                self.quantize(f, o, scale, zp)

    def run(self):
        graph = self.model.graph
        for node in graph.node:
            rule = _RULES.get((node.domain if node.domain != "ai.onnx" else "", node.op_type))
            if rule is not None:
                self.integer_node(node, rule)
                continue
            if node.op_type in INTEGER_OPERATORS and node.domain in ("", "ai.onnx", _MS):
                _refuse(node, "the toolkit has no float form for this integer operator")
            if node.op_type == "QuantizeLinear":
                self.nodes.append(node)
                self.params[node.output[0]] = (node.input[1], node.input[2] if len(node.input) > 2 else "")
                if len(node.input) < 3 or not node.input[2]:
                    # The zero point (uint8 0) is made explicit: the QAT
                    # import reads it.
                    zp = self.add_init(node.output[0] + "_zero_point", np.zeros((), np.uint8))
                    del node.input[2:]
                    node.input.append(zp)
                    self.params[node.output[0]] = (node.input[1], zp)
                continue
            read = [i for i in node.input if i in self.params]
            if not read or node.op_type == "DequantizeLinear" or node.op_type in _SHAPE_ONLY:
                self.nodes.append(node)
                continue
            if node.op_type in _KEEPS_PARAMS and node.domain in ("", "ai.onnx"):
                self.keeps_params(node, read)
                continue
            _refuse(node, "it computes on the integer tensor(s) {} of the model, and only data-movement operators "
                    "are carried through in integers".format(read))
        # Copies first: the kept nodes are the graph's own messages.
        nodes = []
        for n in self.nodes:
            c = onnx.NodeProto()
            c.CopyFrom(n)
            nodes.append(c)
        del graph.node[:]
        graph.node.extend(nodes)
        graph.initializer.extend(self.new_inits)
        # The records of the integer tensors stay right; the float tensors
        # the rewrite made are left to shape inference.


def qoperator_to_qdq(model):
    """Rewrites the QOperator nodes of ``model`` (a ModelProto, edited in
    place) into the QDQ form; returns whether there were any. A node the
    rewrite cannot express is refused through ``qelvLog.e`` (which raises),
    naming it; the model is then partly rewritten, and the load that asked
    fails."""
    if not has_qoperator_nodes(model):
        return False
    _Rewrite(model).run()
    return True
