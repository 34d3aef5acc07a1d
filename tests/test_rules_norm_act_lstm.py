"""Rewrite rules for normalisation and softmax, activations and LSTMs: PyTorch
exports and small hand-built graphs go through the rule engine, the rewritten
graph (its cx operators written out in standard ones) gives ONNX Runtime's
outputs of the original, and chains that differ in one place are left alone."""

import collections
import copy

import numpy as np
import onnx
import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F
from onnx import TensorProto, helper

from qelv.api import graph_rewrites as grw
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

from cx_standard import to_standard
from optimiser_support import assert_same_outputs, const, model, qlog, run, vi  # noqa: F401 - qlog: fixture
from refiner_models import signed_variants

def ops_of(m):
    return collections.Counter(n.op_type for n in m.graph.node)


def engine(m, passes=None, target="lite", base=False):
    """The rule engine over ``m`` (after the base stage when ``base``), limited
    to the rules ``passes``; returns the graph IR."""
    ir = IRGraph(copy.deepcopy(m), npu_target=target)
    ref = GraphRefiner(ir, {}, None, None)
    if base:
        ref.base_optimize(12)
    ref.fuse_ops(passes=passes)
    return ir


def same_results(before, after, feeds, rtol=1e-5, atol=1e-5):
    """ONNX Runtime gives the same outputs before and after on ``feeds``, and
    on their values made all negative and all positive."""
    for f in signed_variants(feeds):
        assert_same_outputs(run(to_standard(after), f), run(to_standard(before), f), rtol=rtol, atol=atol)


def export(net, shape, path, opset=12):
    torch.manual_seed(0)
    net = net.eval()
    x = torch.randn(*shape)
    torch.onnx.export(net, (x,), str(path), opset_version=opset, dynamo=False, input_names=["x"],
                      output_names=["y"])
    return onnx.load(str(path)), {"x": x.numpy()}


# ------------------------------------------------------------ PyTorch exports


class HandHardswish(nn.Module):
    def forward(self, x):
        return x * F.relu6(x + 3) * (1 / 6)


class HandTanhGelu(nn.Module):
    def forward(self, x):
        return x * 0.5 * (1 + torch.tanh(0.7978845834732056 * (x + 0.044715 * torch.pow(x, 3))))


class HandSoftplus(nn.Module):
    def forward(self, x):
        return torch.log(torch.exp(x) + 1)


class HandSoftmax(nn.Module):
    def forward(self, x):
        e = torch.exp(x - x.amax(-1, keepdim=True))
        return e / e.sum(-1, keepdim=True)


class ExpSoftmax(nn.Module):
    """Softmax without the maximum, over a middle axis."""

    def forward(self, x):
        e = torch.exp(x)
        return e / e.sum(1, keepdim=True)


def _layer_norm(shape):
    ln = nn.LayerNorm(shape)
    with torch.no_grad():
        ln.weight.uniform_(0.5, 1.5)
        ln.bias.uniform_(-0.5, 0.5)
    return ln


class LinearLayerNorm(nn.Module):
    """A layer norm whose input comes from a node, with an affine tail."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(8, 8)
        self.ln = _layer_norm(8)

    def forward(self, x):
        return self.ln(self.fc(x))


# (name, module, input shape, rules, operator that stands in the place, operators gone)
EXPORTS = [
    ("gelu", nn.GELU(), (2, 3, 8), ["replace_torch_gelu"], "cxGelu", {"Erf"}),
    ("gelu tanh", HandTanhGelu(), (2, 3, 8), ["replace_torch_gelu2"], "cxGelu", {"Tanh", "Pow"}),
    ("hardswish", HandHardswish(), (2, 3, 8), ["replace_torch_hardswish", "replace_torch_hardswish2"],
     "cxHardSwish", {"Clip"}),
    ("mish", nn.Mish(), (2, 3, 8), ["replace_softplus_tanh_mul_by_cxmish"], "cxMish", {"Softplus", "Tanh"}),
    ("silu", nn.SiLU(), (2, 3, 8), ["replace_cxswish"], "cxSwish", {"Sigmoid"}),
    ("softplus", HandSoftplus(), (2, 3, 8), ["replace_exp_add_log_by_softplus"], "Softplus", {"Exp", "Log"}),
    ("softmax", HandSoftmax(), (2, 3, 8), ["replace_torch_softmax"], "Softmax", {"ReduceMax", "Exp"}),
    ("softmax over axis 1", ExpSoftmax(), (2, 3, 8), ["replace_mxnet_softmax"], "cxSoftmax13", {"Exp"}),
    ("layer norm", _layer_norm(8), (2, 3, 8), ["replace_torch_layernorm"], "cxLayerNorm", {"ReduceMean", "Mul", "Add"}),
    ("layer norm over two axes", _layer_norm((3, 8)), (2, 3, 8), ["replace_torch_layernorm"], "cxLayerNorm",
     {"ReduceMean", "Mul"}),
    ("layer norm behind a linear", LinearLayerNorm(), (2, 3, 8), ["replace_torch_layernorm"], "cxLayerNorm",
     {"ReduceMean", "Sqrt"}),
]


@pytest.mark.parametrize("name, net, shape, passes, op_type, gone", EXPORTS, ids=[e[0] for e in EXPORTS])
def test_pytorch_exports_become_one_operator(tmp_path, name, net, shape, passes, op_type, gone):
    m, feeds = export(net, shape, tmp_path / "m.onnx")
    ir = engine(m, passes, base=True)
    ops = ops_of(ir.model)
    assert ops[op_type] == 1 and not (gone & set(ops)), ops
    # cxGelu computes the erf form: the tanh form differs from it by 3e-4 at
    # most.
    same_results(m, ir.model, feeds, atol=1e-3 if name == "gelu tanh" else 1e-5)


def test_layer_norm_takes_its_scale_and_shift_and_one_leading_dimension_off_lite(tmp_path):
    m, feeds = export(_layer_norm(8), (2, 3, 8), tmp_path / "m.onnx")
    ir = engine(m, ["replace_torch_layernorm", "convert_layernorm_to_reshape_layernorm"], target="v2", base=True)
    (ln,) = [n for n in ir.model.graph.node if n.op_type == "cxLayerNorm"]
    attrs = {a.name: helper.get_attribute_value(a) for a in ln.attribute}
    assert attrs["normalized_shape"] == [8] and attrs["elementwise_affine"] == 1
    assert abs(attrs["eps"] - 1e-5) < 1e-12 and len(ln.input) == 3
    assert ir.get_shape(ln.input[0]) == [6, 8]
    assert [n.op_type for n in ir.model.graph.node] == ["Reshape", "cxLayerNorm", "Reshape"]
    same_results(m, ir.model, feeds)
    # On lite the node keeps its input.
    ir = engine(m, ["replace_torch_layernorm", "convert_layernorm_to_reshape_layernorm"], base=True)
    assert [n.op_type for n in ir.model.graph.node] == ["cxLayerNorm"]


# ------------------------------------------------------------ hand-built chains

F32 = np.float32
rng = np.random.default_rng(0)


def c32(v):
    return np.array(v, F32)


def build(nodes, consts, x_shape=(2, 3, 8), out="y", opset=12, extra_outputs=()):
    inits = [const(k, v) for k, v in consts.items()]
    outputs = [vi(out, None)] + [vi(o, None) for o in extra_outputs]
    return model(nodes, [vi("x", list(x_shape))], outputs, inits, opset=opset)


def N(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, name=outputs[0] + "_n", **attrs)


def gelu_chain(div=1.4142135381698608, mul_x="x", half=0.5):
    return [N("Div", ["x", "s2"], ["d"]), N("Erf", ["d"], ["e"]), N("Add", ["e", "one"], ["a"]),
            N("Mul", [mul_x, "a"], ["m"]), N("Mul", ["m", "half"], ["y"])], \
        {"s2": c32(div), "one": c32(1), "half": c32(half)}


def softmax_chain(max_axes=(-1,), sum_axes=(-1,), sub=("x", "mx")):
    return [N("ReduceMax", ["x"], ["mx"], axes=list(max_axes), keepdims=1),
            N("Sub", list(sub), ["d"]), N("Exp", ["d"], ["e"]),
            N("ReduceSum", ["e"], ["s"], axes=list(sum_axes), keepdims=1), N("Div", ["e", "s"], ["y"])], {}


def layer_norm_chain(sub=("x", "mu"), exponent=2.0, axes=(-1,), eps=(1e-5,), cast=False):
    axes_attr = {"axes": list(axes)} if axes is not None else {}
    sq_in = "dc" if cast else "d"
    nodes = [N("ReduceMean", ["x"], ["mu"], **axes_attr), N("Sub", list(sub), ["d"])]
    if cast:
        nodes.append(N("Cast", ["d"], ["dc"], to=TensorProto.FLOAT))
    nodes += [N("Pow", [sq_in, "p"], ["sq"]), N("ReduceMean", ["sq"], ["var"], **axes_attr),
              N("Add", ["var", "eps"], ["ve"]), N("Sqrt", ["ve"], ["sd"]), N("Div", ["d", "sd"], ["y"])]
    return nodes, {"p": c32(exponent), "eps": c32(eps)}


# (case, builder, rules, replaced)
CHAINS = [
    ("gelu", gelu_chain(), ["replace_torch_gelu"], True),
    ("gelu divided by 2", gelu_chain(div=2.0), ["replace_torch_gelu"], False),
    ("gelu multiplying another tensor", gelu_chain(mul_x="d"), ["replace_torch_gelu"], False),
    # A one-element constant of more axes than x widens the result's shape.
    ("gelu halved by a rank-4 constant", gelu_chain(half=[[[[0.5]]]]), ["replace_torch_gelu"], False),
    ("softmax", softmax_chain(), ["replace_torch_softmax"], True),
    ("softmax over axes -1 and 2", softmax_chain(sum_axes=(2,)), ["replace_torch_softmax"], False),
    ("softmax over two axes", softmax_chain((1, 2), (1, 2)), ["replace_torch_softmax", "replace_mxnet_softmax"], False),
    ("softmax over axis 1", softmax_chain((1,), (1,)), ["replace_torch_softmax"], False),
    ("softmax of the maximum minus x", softmax_chain(sub=("mx", "x")), ["replace_torch_softmax"], False),
    ("layer norm", layer_norm_chain(), ["replace_torch_layernorm"], True),
    ("layer norm with a cast", layer_norm_chain(cast=True), ["replace_torch_layernorm2"], True),
    ("layer norm over axis 2", layer_norm_chain(axes=(2,)), ["replace_torch_layernorm"], True),
    ("layer norm of the mean minus x", layer_norm_chain(sub=("mu", "x")), ["replace_torch_layernorm"], False),
    ("layer norm cubed", layer_norm_chain(exponent=3.0), ["replace_torch_layernorm"], False),
    ("layer norm over all axes", layer_norm_chain(axes=None), ["replace_torch_layernorm"], False),
    ("layer norm over a middle axis", layer_norm_chain(axes=(1,)), ["replace_torch_layernorm"], False),
    ("layer norm with a rank-4 epsilon", layer_norm_chain(eps=np.full((1, 1, 1, 1), 1e-5)),
     ["replace_torch_layernorm"], False),
    ("layer norm with two epsilons", layer_norm_chain(eps=np.full((2, 1, 1), 1e-5)), ["replace_torch_layernorm"],
     False),
]


@pytest.mark.parametrize("case, chain, passes, replaced", CHAINS, ids=[c[0] for c in CHAINS])
def test_chains_are_replaced_only_when_every_link_and_constant_fits(case, chain, passes, replaced):
    nodes, consts = chain
    m = build(nodes, consts)
    before = [n.op_type for n in m.graph.node]
    ir = engine(m, passes)
    after = [n.op_type for n in ir.model.graph.node]
    assert (len(after) == 1) is replaced, after
    if not replaced:
        assert after == before and len(ir.model.graph.initializer) == len(consts)
    same_results(m, ir.model, {"x": rng.standard_normal((2, 3, 8)).astype(F32)}, atol=1e-5)


def test_a_chain_whose_inner_result_is_read_elsewhere_stays():
    nodes, consts = gelu_chain()
    m = build(nodes, consts, extra_outputs=["e"])
    assert ops_of(engine(m, ["replace_torch_gelu"]).model)["Erf"] == 1
    nodes, consts = softmax_chain()
    nodes.append(N("Relu", ["e"], ["r"]))
    m = build(nodes, consts, extra_outputs=["r"])
    assert "Softmax" not in ops_of(engine(m, ["replace_torch_softmax", "replace_mxnet_softmax"]).model)


def test_softmax_form_follows_the_opset():
    nodes, consts = softmax_chain((1,), (1,))
    nodes[3] = N("ReduceSum", ["e", "ax"], ["s"], keepdims=1)
    m = build(nodes, {"ax": np.array([1], np.int64)}, opset=15)
    ir = IRGraph(m)
    removed, added = grw._p_replace_mxnet_softmax(ir, [ir.node[2], ir.node[3], ir.node[4]])
    assert [n.op_type for n in added] == ["Softmax"] and added[0].attribute[0].i == 1
    assert added[0].input == ["d"] and added[0].output == ["y"] and len(removed) == 3


CLIPS = [
    # (case, nodes, constants, replaced, upper bound stored)
    ("min then relu", [N("Min", ["x", "c"], ["m"]), N("Relu", ["m"], ["y"])], {"c": c32([6])}, True, 6.0),
    ("constant first", [N("Min", ["c", "x"], ["m"]), N("Relu", ["m"], ["y"])], {"c": c32([[[6]]])}, True, 6.0),
    ("relu then min", [N("Relu", ["x"], ["r"]), N("Min", ["r", "c"], ["y"])], {"c": c32(6)}, True, 6.0),
    ("negative bound", [N("Min", ["x", "c"], ["m"]), N("Relu", ["m"], ["y"])], {"c": c32([-1])}, True, 0.0),
    ("relu then negative bound", [N("Relu", ["x"], ["r"]), N("Min", ["r", "c"], ["y"])], {"c": c32([-1])}, True,
     -1.0),
    ("integer bound", [N("Min", ["x", "c"], ["m"]), N("Relu", ["m"], ["y"])], {"c": np.array([6], np.int64)},
     None, None),
    ("per-channel bound", [N("Min", ["x", "c"], ["m"]), N("Relu", ["m"], ["y"])],
     {"c": c32(np.full((1, 3, 1), 6))}, False, None),
    ("two data inputs", [N("Relu", ["x"], ["r"]), N("Min", ["r", "x"], ["y"])], {}, False, None),
]


@pytest.mark.parametrize("case, nodes, consts, replaced, hi", CLIPS, ids=[c[0] for c in CLIPS])
def test_min_and_relu_become_a_clip(case, nodes, consts, replaced, hi):
    m = build(nodes, consts)
    if replaced is None:
        # ONNX Min takes one element type: an integer bound beside float data
        # is not a valid model, and the rule does not look at it.
        return
    ir = engine(m, ["replace_min_relu_by_clip", "replace_relu_min_by_clip"])
    after = ir.model.graph.node
    assert ([n.op_type for n in after] == ["Clip"]) is replaced
    if replaced:
        assert after[0].input[0] == "x" and after[0].output[0] == "y"
        lo, up = ir.get_const(after[0].input[1]), ir.get_const(after[0].input[2])
        assert lo.dtype == F32 and lo.tolist() == [min(hi, 0.0)] and up.tolist() == [hi]
    same_results(m, ir.model, {"x": rng.standard_normal((2, 3, 8)).astype(F32)})


@pytest.mark.parametrize("lo, hi, fused", [(-1.0, 6.0, True), (0.0, 6.0, True), (2.0, 6.0, True),
                                           (-1.0, -0.5, False), (-1.0, 0.0, True)])
def test_relu_folds_into_a_clip_with_an_upper_bound_of_zero_or_more(lo, hi, fused):
    nodes = [N("Clip", ["x", "lo", "hi"], ["c"]), N("Relu", ["c"], ["y"]), N("Neg", ["lo"], ["nlo"])]
    m = build(nodes, {"lo": c32(lo), "hi": c32(hi)}, extra_outputs=["nlo"])
    ir = engine(m, ["fuse_relu_into_clip"])
    assert ("Relu" not in ops_of(ir.model)) is fused
    # The Neg reads the old lower bound, which keeps its value.
    same_results(m, ir.model, {"x": rng.standard_normal((2, 3, 8)).astype(F32)})


def test_hardswish_at_opset_15_is_the_standard_operator():
    nodes = [N("Add", ["x", "three"], ["a"]), N("Clip", ["a", "zero", "six"], ["c"]),
             N("Mul", ["x", "c"], ["m"]), N("Mul", ["m", "sixth"], ["y"])]
    consts = {"three": c32(3), "zero": c32(0), "six": c32(6), "sixth": c32(1 / 6)}
    for opset, op_type in ((12, "cxHardSwish"), (15, "HardSwish")):
        ir = IRGraph(build(nodes, consts, opset=opset))
        removed, added = grw._p_replace_torch_hardswish(ir, list(ir.node))
        assert [n.op_type for n in added] == [op_type] and len(removed) == 4
    consts["sixth"] = c32(0.1666)
    ir = IRGraph(build(nodes, consts))
    assert grw._p_replace_torch_hardswish(ir, list(ir.node)) == ([], [])


def test_tf_prelu_and_single_slope_prelu():
    nodes = [N("Mul", ["m1", "x"], ["n"]), N("Relu", ["n"], ["rn"]), N("Mul", ["rn", "b"], ["br"]),
             N("Relu", ["x"], ["rx"]), N("Add", ["rx", "br"], ["y"])]
    m = build(nodes, {"m1": c32(-1), "b": c32(np.full((3, 1), -0.25) * [[1], [2], [3]])})
    ir = engine(m, ["replace_tf_prelu"])
    assert [n.op_type for n in ir.model.graph.node] == ["PRelu"]
    same_results(m, ir.model, {"x": rng.standard_normal((2, 3, 8)).astype(F32)})
    m = build([N("PRelu", ["x", "s"], ["y"])], {"s": c32([[[0.1]]])})
    ir = engine(m, ["convert_prelu_to_leakyrelu"])
    (lrelu,) = ir.model.graph.node
    assert lrelu.op_type == "LeakyRelu" and abs(lrelu.attribute[0].f - 0.1) < 1e-7
    m = build([N("PRelu", ["x", "s"], ["y"])], {"s": c32(np.full((3, 1), 0.1))})
    assert [n.op_type for n in engine(m, ["convert_prelu_to_leakyrelu"]).model.graph.node] == ["PRelu"]


@pytest.mark.parametrize("slope_shape, split", [((3, 4, 5), True), ((1, 4, 5), True), ((3, 4, 1), True),
                                                ((3, 1, 1), False), ((4, 5), False)])
def test_per_element_prelu_is_split_into_relus(slope_shape, split):
    slope = rng.uniform(0, 0.5, slope_shape).astype(F32)
    m = build([N("PRelu", ["x", "s"], ["y"])], {"s": slope}, x_shape=(2, 3, 4, 5))
    ir = IRGraph(copy.deepcopy(m))
    removed, added = grw._p_split_per_element_prelu(ir, [ir.node[0]])
    assert bool(added) is split
    if split:
        ir.remove_nodes(removed)
        ir.insert_nodes(added)
        ir.rebuild()
        assert ops_of(ir.model) == {"Relu": 2, "Mul": 2, "Add": 1}
        same_results(m, ir.model, {"x": rng.standard_normal((2, 3, 4, 5)).astype(F32)})


def tf_group_norm(groups, channels=8, tail=None):
    shape = [1, 4, 4, channels]
    nodes = [N("Reshape", ["x", "s0"], ["g"]), N("ReduceMean", ["g"], ["mu"], axes=[1, 2, 4]),
             N("Sub", ["g", "mu"], ["d"]), N("Pow", ["d", "p"], ["sq"]),
             N("ReduceMean", ["sq"], ["var"], axes=[1, 2, 4]),
             N("Add", ["var", "eps"], ["ve"]), N("Sqrt", ["ve"], ["sd"]), N("Div", ["d", "sd"], ["n"]),
             N("Reshape", ["n", "s1"], ["y" if tail is None else "r"])]
    consts = {"s0": np.array(shape[:3] + [groups, channels // groups], np.int64), "s1": np.array(shape, np.int64),
              "p": c32(2), "eps": c32(1e-3)}
    if tail is not None:
        nodes += [N("Mul", ["r", "gamma"], ["mg"]), N("Add", ["mg", "beta"], ["y"])]
        consts.update(gamma=rng.uniform(0.5, 1.5, tail).astype(F32), beta=rng.uniform(-1, 1, tail).astype(F32))
    return build(nodes, consts, x_shape=shape)


@pytest.mark.parametrize("groups, tail, ops", [
    (4, None, ["Transpose", "Reshape", "InstanceNormalization", "Reshape", "Transpose"]),
    (4, (8,), ["Transpose", "Reshape", "InstanceNormalization", "Reshape", "Transpose", "Mul", "Add"]),
    (8, (8,), ["Transpose", "InstanceNormalization", "Transpose"]),
    (8, (1, 1, 1, 8), ["Transpose", "InstanceNormalization", "Transpose", "Mul", "Add"]),
])
def test_tf_group_norm_becomes_an_instance_norm(groups, tail, ops):
    m = tf_group_norm(groups, tail=tail)
    ir = engine(m, ["replace_tf_group_norm"])
    assert [n.op_type for n in ir.model.graph.node] == ops
    same_results(m, ir.model, {"x": rng.standard_normal((1, 4, 4, 8)).astype(F32)}, atol=1e-4)


def test_layer_norm_moves_between_transposes():
    nodes = [N("Transpose", ["x"], ["t"], perm=[0, 1, 3, 2]),
             N("cxLayerNorm", ["t", "w", "b"], ["l"], normalized_shape=[10, 1], eps=1e-5, elementwise_affine=1),
             N("Transpose", ["l"], ["y"], perm=[0, 1, 3, 2])]
    w, b = rng.uniform(0.5, 1.5, (10, 1)).astype(F32), rng.uniform(-1, 1, (10, 1)).astype(F32)
    m = build(nodes, {"w": w, "b": b}, x_shape=(1, 16, 1, 10))
    ir = IRGraph(copy.deepcopy(m))
    removed, added = grw._p_convert_cxlayernorm_to_transpose_layernorm(ir, [ir.node[1]])
    assert removed == [] and [n.op_type for n in added] == ["Transpose", "Transpose"]
    ir.insert_nodes(added)
    ir.rebuild()
    assert [n.op_type for n in ir.model.graph.node] == ["Transpose", "Transpose", "cxLayerNorm", "Transpose",
                                                        "Transpose"]
    same_results(m, ir.model, {"x": rng.standard_normal((1, 16, 1, 10)).astype(F32)})
    # [1, n] does not come back to the shape of the output: declined.
    nodes[1] = N("cxLayerNorm", ["t", "w", "b"], ["l"], normalized_shape=[1, 10], eps=1e-5, elementwise_affine=1)
    ir = IRGraph(build(nodes, {"w": w.T.copy(), "b": b.T.copy()}, x_shape=(1, 16, 10, 1)))
    assert grw._p_convert_cxlayernorm_to_transpose_layernorm(ir, [ir.node[1]]) == ([], [])


# ------------------------------------------------------------ LSTM cells unrolled over time


class GemmCells(nn.Module):
    """An LSTM written out step by step: one Gemm of [x_t, h], gates in the
    order i, g, f, o and a forget bias of 1 (the TensorFlow cell); with
    ``reshape_states`` the new cell and hidden state are Reshaped for the next
    step inside the cell."""

    def __init__(self, i=4, h=5, reshape_states=False):
        super().__init__()
        self.h = h
        self.fc = nn.Linear(i + h, 4 * h)
        self.reshape_states = reshape_states

    def forward(self, x):
        h = torch.zeros(x.shape[1], self.h)
        c = torch.zeros(x.shape[1], self.h)
        outs = []
        for xt in torch.split(x, 1, 0):
            gates = self.fc(torch.cat([xt.squeeze(0), h], 1))
            i, g, f, o = torch.split(gates, [self.h] * 4, 1)
            ig = torch.sigmoid(i) * torch.tanh(g)
            ct = c * torch.sigmoid(f + 1.0) + ig
            c = ct.reshape(-1, self.h) if self.reshape_states else ct
            ht = torch.tanh(ct) * torch.sigmoid(o)
            h = ht.reshape(-1, self.h) if self.reshape_states else ht
            outs.append(ht.unsqueeze(0))
        return torch.cat(outs, 0)


class MatMulCells(nn.Module):
    """The same with the recurrent product as a MatMul that a Gemm adds to the
    step input's product, gates in PyTorch's order i, f, g, o; the states come
    in as inputs, the cell state in the layout of an LSTM's initial state."""

    def __init__(self, i=4, h=5):
        super().__init__()
        torch.manual_seed(1)
        self.h = h
        self.w = nn.Parameter(torch.randn(i, 4 * h) * 0.5)
        self.r = nn.Parameter(torch.randn(h, 4 * h) * 0.5)
        self.b = nn.Parameter(torch.randn(4 * h) * 0.5)

    def forward(self, x, h, c):
        outs = []
        c = c.reshape(c.shape[1], c.shape[2])
        for xt in torch.split(x, 1, 0):
            gates = torch.addmm(h @ self.r, xt.squeeze(0), self.w) + self.b
            i, f, g, o = torch.split(gates, [self.h] * 4, 1)
            si, sf = torch.sigmoid(i), torch.sigmoid(f)
            c = sf * c + si * torch.tanh(g)
            h = torch.tanh(c) * torch.sigmoid(o)
            outs.append(h.unsqueeze(0))
        return torch.cat(outs, 0)


LSTM_RULES = ["replace_lstm_union", "replace_lstm_union2", "replace_lstm_union3", "replace_lstm_union6",
              "replace_lstm_union7", "replace_lstm_union8", "replace_lstm_union9"]


def test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm(tmp_path):
    m, feeds = export(GemmCells(), (3, 2, 4), tmp_path / "m.onnx")
    ir = engine(m, LSTM_RULES, base=True)
    ops = ops_of(ir.model)
    assert ops["LSTM"] == 3 and not {"Gemm", "Sigmoid", "Tanh"} & set(ops), ops
    same_results(m, ir.model, feeds)
    # The steps read the pieces of the Split and each other's Y_h and Y_c:
    # the chain becomes one LSTM over the sequence.
    ir = engine(m, LSTM_RULES + ["fuse_lstm_union"], base=True)
    ops = ops_of(ir.model)
    assert ops["LSTM"] == 1 and not {"Split", "Concat"} & set(ops), ops
    same_results(m, ir.model, feeds)


def test_unrolled_matmul_cells_become_lstm_steps(tmp_path):
    torch.manual_seed(0)
    x, h, c = torch.randn(3, 2, 4), torch.randn(2, 5), torch.randn(1, 2, 5)
    path = str(tmp_path / "m.onnx")
    torch.onnx.export(MatMulCells().eval(), (x, h, c), path, opset_version=12, dynamo=False,
                      input_names=["x", "h", "c"], output_names=["y"])
    m = onnx.load(path)
    feeds = {"x": x.numpy(), "h": h.numpy(), "c": c.numpy()}
    ir = engine(m, LSTM_RULES, base=True)
    ops = ops_of(ir.model)
    assert ops["LSTM"] == 3 and not {"Gemm", "MatMul", "Sigmoid", "Tanh"} & set(ops), ops
    same_results(m, ir.model, feeds)


def test_a_cell_with_an_extra_reader_or_another_wiring_stays(tmp_path):
    class Leaky(GemmCells):
        def forward(self, x):
            h = torch.zeros(x.shape[1], self.h)
            gates = self.fc(torch.cat([x.squeeze(0), h], 1))
            i, g, f, o = torch.split(gates, [self.h] * 4, 1)
            c = h * torch.sigmoid(f + 1.0) + torch.sigmoid(i) * torch.tanh(g)
            # The input gate is read outside the cell.
            return (torch.tanh(c) * torch.sigmoid(o)).unsqueeze(0), torch.sigmoid(i)

    class Swapped(GemmCells):
        def forward(self, x):
            h = torch.zeros(x.shape[1], self.h)
            gates = self.fc(torch.cat([x.squeeze(0), h], 1))
            i, g, f, o = torch.split(gates, [self.h] * 4, 1)
            c = h * torch.sigmoid(f + 1.0) + torch.sigmoid(i) * torch.tanh(g)
            # The output gate multiplies the cell state itself.
            return (c * torch.sigmoid(o)).unsqueeze(0)

    for net in (Leaky(), Swapped()):
        m, _ = export(net, (1, 2, 4), tmp_path / "m.onnx")
        assert "LSTM" not in ops_of(engine(m, LSTM_RULES, base=True).model)


# ------------------------------------------------------------ chains of single-step LSTMs

T_, B_, I_, H_ = 3, 1, 4, 5


def lstm_weights(seed=0):
    r = np.random.default_rng(seed)
    return {"W": r.uniform(-0.5, 0.5, (1, 4 * H_, I_)).astype(F32),
            "R": r.uniform(-0.5, 0.5, (1, 4 * H_, H_)).astype(F32),
            "B": r.uniform(-0.5, 0.5, (1, 8 * H_)).astype(F32), "seq": np.ones(B_, np.int32),
            "h0": r.uniform(-1, 1, (1, B_, H_)).astype(F32), "c0": r.uniform(-1, 1, (1, B_, H_)).astype(F32)}


def lstm_chain(backward=False, with_reshapes=True, differ_at=None, concat_order=None):
    """A Split of x [T, B, I] into T pieces feeding T single-step LSTMs, each
    taking its states from the one before; each output (Reshaped when
    ``with_reshapes``) joined by a Concat along axis 0."""
    consts = {}
    nodes = [helper.make_node("Split", ["x"], ["p%d" % t for t in range(T_)], name="split", axis=0, split=[1] * T_)]
    parts = []
    for k in range(T_):
        w = lstm_weights(1 if k == differ_at else 0)
        for key in ("W", "R", "B", "seq"):
            consts["%s%d" % (key, k)] = w[key]
        piece = "p%d" % (T_ - 1 - k if backward else k)
        states = ["h0", "c0"] if k == 0 else ["yh%d" % (k - 1), "yc%d" % (k - 1)]
        nodes.append(helper.make_node("LSTM", [piece, "W%d" % k, "R%d" % k, "B%d" % k, "seq%d" % k] + states,
                                      ["y%d" % k, "yh%d" % k, "yc%d" % k], name="lstm%d" % k, hidden_size=H_))
        if with_reshapes:
            consts["rs%d" % k] = np.array([1, B_, H_], np.int64)
            nodes.append(helper.make_node("Reshape", ["y%d" % k, "rs%d" % k], ["r%d" % k], name="reshape%d" % k))
            parts.append("r%d" % k)
        else:
            parts.append("y%d" % k)
    w = lstm_weights(0)
    consts.update(h0=w["h0"], c0=w["c0"])
    order = parts if concat_order is None else [parts[i] for i in concat_order]
    nodes.append(helper.make_node("Concat", order, ["y"], name="concat", axis=0))
    nodes.append(helper.make_node("Tanh", ["yh%d" % (T_ - 1)], ["th"], name="th"))
    return build(nodes, consts, x_shape=(T_, B_, I_), extra_outputs=["th"])


CHAINS_LSTM = [
    # (case, model, rules, fused, ops after)
    ("split-fed with reshapes", lstm_chain(), ["fuse_lstm_union"], True, {"LSTM": 1, "Reshape": 1, "Tanh": 1}),
    ("forward chain", lstm_chain(with_reshapes=False), ["fuse_bilstm_union"], True,
     {"LSTM": 1, "Reshape": 1, "Split": 1, "Tanh": 1}),
    ("backward chain", lstm_chain(backward=True, with_reshapes=False), ["fuse_bilstm_union"], True,
     {"ReverseSequence": 1, "LSTM": 1, "Reshape": 1, "Split": 1, "Tanh": 1}),
    ("backward chain, reversal as a convolution", lstm_chain(backward=True, with_reshapes=False),
     ["fuse_bilstm_union", "convert_reverse_by_conv"], True,
     {"Conv": 1, "LSTM": 1, "Reshape": 3, "Split": 1, "Tanh": 1}),
    ("weights differ in the middle", lstm_chain(differ_at=1), ["fuse_lstm_union"], False, None),
    ("outputs joined out of order", lstm_chain(with_reshapes=False, concat_order=[1, 0, 2]),
     ["fuse_bilstm_union"], False, None),
    ("backward chain offered to the split-fed rule", lstm_chain(backward=True), ["fuse_lstm_union"], False, None),
]


@pytest.mark.parametrize("case, m, passes, fused, ops", CHAINS_LSTM, ids=[c[0] for c in CHAINS_LSTM])
def test_chains_of_single_step_lstms_become_one(case, m, passes, fused, ops):
    ir = engine(m, passes)
    if fused:
        assert ops_of(ir.model) == ops
    else:
        assert ops_of(ir.model)["LSTM"] == T_
    # The last step's Y_h keeps its reader.
    same_results(m, ir.model, {"x": rng.standard_normal((T_, B_, I_)).astype(F32)})


def test_forward_and_backward_lstms_become_one_bidirectional():
    w_f, w_b = lstm_weights(0), lstm_weights(1)
    consts = {"lens": np.full(B_, T_, np.int64), "rs": np.array([T_, B_, H_], np.int64)}
    for tag, w in (("f", w_f), ("b", w_b)):
        for key, v in w.items():
            consts[key + tag] = np.full(B_, T_, np.int32) if key == "seq" else v
    lstm_in = lambda tag, x: [x] + [k + tag for k in ("W", "R", "B", "seq", "h0", "c0")]  # noqa: E731
    nodes = [N("ReverseSequence", ["x", "lens"], ["xr"]),
             N("LSTM", lstm_in("b", "xr"), ["yb"], hidden_size=H_),
             N("Reshape", ["yb", "rs"], ["rb"]),
             N("ReverseSequence", ["rb", "lens"], ["rbr"]),
             N("LSTM", lstm_in("f", "x"), ["yf"], hidden_size=H_),
             N("Reshape", ["yf", "rs"], ["rf"]),
             N("Concat", ["rf", "rbr"], ["y"], axis=-1)]
    m = build(nodes, consts, x_shape=(T_, B_, I_))
    ir = engine(m, ["fuse_forward_backward_bilstm"])
    assert ops_of(ir.model) == {"LSTM": 1, "Reshape": 1}
    (lstm,) = [n for n in ir.model.graph.node if n.op_type == "LSTM"]
    assert ir.get_attr(lstm, "direction") == "bidirectional"
    same_results(m, ir.model, {"x": rng.standard_normal((T_, B_, I_)).astype(F32)})
    # The Concat in the other order is no bidirectional output.
    nodes[-1] = N("Concat", ["rbr", "rf"], ["y"], axis=-1)
    m = build(nodes, consts, x_shape=(T_, B_, I_))
    assert ops_of(engine(m, ["fuse_forward_backward_bilstm"]).model)["LSTM"] == 2


# ------------------------------------------------------------ LSTM into cxLSTM


class SeqLstm(nn.Module):
    def __init__(self, bidirectional=False, layers=1):
        super().__init__()
        self.lstm = nn.LSTM(8, 16, num_layers=layers, bidirectional=bidirectional)

    def forward(self, x):
        return self.lstm(x)[0]


@pytest.mark.parametrize("bidirectional, layers, batch", [
    (False, 1, 1), (True, 1, 1), (False, 2, 1), (True, 2, 1), (False, 2, 3), (True, 2, 3)])
def test_pytorch_lstm_becomes_cxlstm(tmp_path, bidirectional, layers, batch):
    m, feeds = export(SeqLstm(bidirectional, layers), (6, batch, 8), tmp_path / "m.onnx")
    ir = engine(m, ["convert_lstm_to_cxlstm"], base=True)
    cxs = [n for n in ir.model.graph.node if n.op_type == "cxLSTM"]
    assert len(cxs) == layers and "LSTM" not in ops_of(ir.model) and ir.has_custom_op
    cx = cxs[-1]
    # PyTorch squeezes the direction axis of one direction, and transposes and
    # reshapes Y to [T, N, D * H] for two: the compiler then gives that
    # layout, unless two directions and a batch of more than one put its
    # data in another order than Y's: those keep Y's own order.
    layout = "(sn)c" if not bidirectional else "snc" if batch == 1 else "sbnc"
    assert ir.get_attr(cx, "output_layout") == layout
    assert ir.get_attr(cx, "sequence_size") == 6 and ir.get_attr(cx, "batch_size") == batch
    same_results(m, ir.model, feeds)


@pytest.mark.parametrize("attrs, converted", [
    ({}, True), ({"direction": "reverse"}, False), ({"activations": ["Sigmoid", "Tanh", "Tanh"]}, False),
    ({"clip": 3.0}, False), ({"input_forget": 1}, False), ({"input_forget": 0}, True),
])
def test_lstm_forms_that_cxlstm_does_not_take_stay(attrs, converted):
    w = lstm_weights(0)
    consts = {k: v for k, v in w.items() if k in ("W", "R", "B")}
    m = build([N("LSTM", ["x", "W", "R", "B"], ["y"], hidden_size=H_, **attrs)], consts, x_shape=(T_, B_, I_))
    ir = engine(m, ["convert_lstm_to_cxlstm"])
    assert ("cxLSTM" in ops_of(ir.model)) is converted
    if converted:
        (cx,) = [n for n in ir.model.graph.node if n.op_type == "cxLSTM"]
        assert ir.get_attr(cx, "output_layout") == "(sn)c"
        same_results(m, ir.model, {"x": rng.standard_normal((T_, B_, I_)).astype(F32)})


def test_without_the_host_module_a_rule_keeps_the_form_that_builds_today(tmp_path, monkeypatch):
    """A cx operator that this installation cannot compute on the host is not
    made: the graph keeps the operators that the host and the compiler take."""
    from qelv.base.custom_op.custom_op import custom_ops

    def unavailable_shape_function(ir, node, shapes):
        raise AssertionError("not to be called")

    for op_type in ("cxGelu", "cxLSTM"):
        monkeypatch.setitem(custom_ops[op_type], "shape_infer", unavailable_shape_function)
    m, _ = export(nn.GELU(), (2, 3, 8), tmp_path / "g.onnx")
    assert "Erf" in ops_of(engine(m, ["replace_torch_gelu"], base=True).model)
    m, _ = export(SeqLstm(), (6, 1, 8), tmp_path / "l.onnx")
    assert "LSTM" in ops_of(engine(m, ["convert_lstm_to_cxlstm"], base=True).model)


def test_a_first_step_from_a_constant_cell_state_keeps_the_next_steps_matmul():
    """The first step of the MatMul form has no recurrent product (its hidden
    state is zero); the MatMul behind it belongs to the next step, stays, and
    gives the LSTM its recurrence weight."""
    r = np.random.default_rng(3)
    H, I, B = 3, 4, 2
    consts = {"W": r.uniform(-1, 1, (I, 4 * H)).astype(F32), "C": r.uniform(-1, 1, (4 * H,)).astype(F32),
              "c0": r.uniform(-1, 1, (B, H)).astype(F32), "Rw": r.uniform(-1, 1, (H, 4 * H)).astype(F32),
              "ax": np.array([0], np.int64)}
    nodes = [N("Squeeze", ["x"], ["xs"], axes=[0]), N("Gemm", ["xs", "W", "C"], ["g"]),
             helper.make_node("Split", ["g"], ["s0", "s1", "s2", "s3"], name="split", axis=1),
             N("Sigmoid", ["s0"], ["si"]), N("Sigmoid", ["s1"], ["sf"]), N("Mul", ["sf", "c0"], ["fc"]),
             N("Tanh", ["s2"], ["tg"]), N("Mul", ["si", "tg"], ["ig"]), N("Add", ["fc", "ig"], ["ct"]),
             N("Tanh", ["ct"], ["tc"]), N("Sigmoid", ["s3"], ["so"]), N("Mul", ["tc", "so"], ["h"]),
             N("Unsqueeze", ["h"], ["u"], axes=[0]), N("MatMul", ["h", "Rw"], ["hr"]),
             N("Unsqueeze", ["hr"], ["hr3"], axes=[0]), N("Concat", ["u", "hr3"], ["y"], axis=2)]
    m = build(nodes, consts, x_shape=(1, B, I))
    ir = engine(m, ["replace_lstm_union6"])
    ops = ops_of(ir.model)
    assert ops["LSTM"] == 1 and ops["MatMul"] == 1 and not {"Gemm", "Sigmoid", "Tanh", "Split"} & set(ops), ops
    (lstm,) = [n for n in ir.model.graph.node if n.op_type == "LSTM"]
    np.testing.assert_array_equal(ir.get_const(lstm.input[5]), np.zeros((1, B, H), F32))
    same_results(m, ir.model, {"x": rng.standard_normal((1, B, I)).astype(F32)})


def test_cells_with_inner_reshapes_keep_the_reshapes(tmp_path, qlog):
    m, feeds = export(GemmCells(reshape_states=True), (3, 2, 4), tmp_path / "m.onnx")
    ir = engine(m, LSTM_RULES, base=True)
    # The first step starts from constant states, a form without its own
    # entry; the two after it are replaced.
    assert ops_of(ir.model)["LSTM"] == 2
    assert any("replace_lstm_union3:" in line for line in qlog.lines())
    same_results(m, ir.model, feeds)


# ------------------------------------------------------------ more declines and names

SMALL = [
    # (case, nodes, constants, rules, op type made, or None when left alone)
    ("swish of x times sigmoid", [N("Sigmoid", ["x"], ["s"]), N("Mul", ["s", "x"], ["y"])], {}, ["replace_cxswish"],
     "cxSwish"),
    ("sigmoid times itself", [N("Sigmoid", ["x"], ["s"]), N("Mul", ["s", "s"], ["y"])], {}, ["replace_cxswish"], None),
    ("mish with x second", [N("Softplus", ["x"], ["p"]), N("Tanh", ["p"], ["t"]), N("Mul", ["t", "x"], ["y"])], {},
     ["replace_softplus_tanh_mul_by_cxmish"], "cxMish"),
    ("tanh of softplus times another tensor", [N("Relu", ["x"], ["r"]), N("Softplus", ["x"], ["p"]),
                                               N("Tanh", ["p"], ["t"]), N("Mul", ["t", "r"], ["y"])], {},
     ["replace_softplus_tanh_mul_by_cxmish"], None),
    ("softplus with the one first", [N("Exp", ["x"], ["e"]), N("Add", ["one", "e"], ["a"]), N("Log", ["a"], ["y"])],
     {"one": c32([[[1]]])}, ["replace_exp_add_log_by_softplus"], "Softplus"),
    ("log of exp plus two", [N("Exp", ["x"], ["e"]), N("Add", ["e", "two"], ["a"]), N("Log", ["a"], ["y"])],
     {"two": c32(2)}, ["replace_exp_add_log_by_softplus"], None),
    ("hard-swish divided by 6", [N("Add", ["x", "three"], ["a"]), N("Clip", ["a", "zero", "six"], ["c"]),
                                 N("Mul", ["x", "c"], ["m"]), N("Div", ["m", "six"], ["y"])],
     {"three": c32(3), "zero": c32(0), "six": c32(6)}, ["replace_torch_hardswish", "replace_torch_hardswish2"], None),
    ("hard-swish clipped at 6.5", [N("Add", ["x", "three"], ["a"]), N("Clip", ["a", "zero", "six"], ["c"]),
                                   N("Mul", ["c", "x"], ["m"]), N("Mul", ["m", "sixth"], ["y"])],
     {"three": c32(3), "zero": c32(0), "six": c32(6.5), "sixth": c32(1 / 6)},
     ["replace_torch_hardswish", "replace_torch_hardswish2"], None),
    ("tf prelu with x times -1", [N("Mul", ["x", "m1"], ["n"]), N("Relu", ["n"], ["rn"]), N("Mul", ["rn", "b"], ["br"]),
                                  N("Relu", ["x"], ["rx"]), N("Add", ["rx", "br"], ["y"])],
     {"m1": c32(-1), "b": c32(-0.25)}, ["replace_tf_prelu"], None),
]


@pytest.mark.parametrize("case, nodes, consts, passes, made", SMALL, ids=[c[0] for c in SMALL])
def test_small_activation_chains(case, nodes, consts, passes, made):
    m = build(nodes, consts)
    ir = engine(m, passes)
    ops = ops_of(ir.model)
    if made is None:
        assert ops == ops_of(m)
    else:
        assert ops[made] == 1 and len(ir.model.graph.node) == 1
    same_results(m, ir.model, {"x": rng.standard_normal((2, 3, 8)).astype(F32)})


@pytest.mark.parametrize("shape, norm, target, reshaped, inner", [
    ([2, 3, 4, 8], [8], "v2", True, [24, 8]), ([2, 3, 4, 8], [4, 8], "t3", True, [6, 4, 8]),
    ([1, 197, 16], [16], "v2", True, [197, 16]), ([5, 8], [8], "v2", False, None), ([8], [8], "v2", True, [1, 8]),
    ([2, 3, 4, 8], [8], "lite", False, None),
])
def test_layer_norm_reshape_to_one_leading_dimension(shape, norm, target, reshaped, inner):
    w, b = rng.uniform(0.5, 1.5, norm).astype(F32), rng.uniform(-1, 1, norm).astype(F32)
    ln = helper.make_node("cxLayerNorm", ["x", "w", "b"], ["y"], name="ln0", normalized_shape=norm, eps=1e-5,
                          elementwise_affine=1)
    m = build([ln], {"w": w, "b": b}, x_shape=shape)
    ir = engine(m, ["convert_layernorm_to_reshape_layernorm"], target=target)
    names = [n.name for n in ir.model.graph.node]
    if reshaped:
        assert names == ["ln0_reshape_0", "ln0", "ln0_reshape_1"]
        assert ir.get_shape("x_shape_0_ln0") == inner and ir.get_const("ln0_reshape_1_shape").tolist() == shape
    else:
        assert names == ["ln0"]
    same_results(m, ir.model, {"x": rng.standard_normal(shape).astype(F32)})


@pytest.mark.parametrize("shape, attrs, lens, converted", [
    ([5, 1, 8], {}, [5], True), ([5, 1, 8], {"batch_axis": 1, "time_axis": 0}, [5], True),
    ([5, 2, 8], {}, [5, 5], True), ([5, 2, 8], {}, [5, 3], False), ([5, 1, 8], {}, [3], False),
    ([1, 5, 8], {"batch_axis": 0, "time_axis": 1}, [5], False), ([1, 1, 8], {}, [1], True),
])
def test_reverse_sequence_as_a_convolution(shape, attrs, lens, converted):
    rev = helper.make_node("ReverseSequence", ["x", "lens"], ["y"], name="rev", **attrs)
    m = build([rev], {"lens": np.array(lens, np.int64)}, x_shape=shape)
    ir = engine(m, ["convert_reverse_by_conv"])
    ops = [n.op_type for n in ir.model.graph.node]
    assert ops == (["Reshape", "Conv", "Reshape"] if converted else ["ReverseSequence"])
    if converted:
        t = shape[0]
        np.testing.assert_array_equal(ir.get_const("rev_2convweight")[:, :, 0, 0], np.eye(t, dtype=F32)[::-1])
    same_results(m, ir.model, {"x": rng.standard_normal(shape).astype(F32)})


def test_cxlstm_takes_the_layout_of_a_reshape_behind_it_and_its_names():
    w = lstm_weights(0)
    consts = {k: v for k, v in w.items() if k in ("W", "R", "B")}
    consts["s"] = np.array([T_, B_, H_], np.int64)
    nodes = [helper.make_node("LSTM", ["x", "W", "R", "B"], ["y4", "yh"], name="lstm_1", hidden_size=H_),
             N("Reshape", ["y4", "s"], ["y"])]
    m = build(nodes, consts, x_shape=(T_, B_, I_), extra_outputs=["yh"])
    ir = engine(m, ["convert_lstm_to_cxlstm"])
    cx, reshape = [n for n in ir.model.graph.node if n.name in ("lstm_1", "lstm_1_reshape")]
    assert cx.op_type == "cxLSTM" and list(cx.output) == ["lstm_1_cxout", "yh"]
    assert ir.get_attr(cx, "output_layout") == "snc" and ir.get_attr(cx, "hidden_size") == H_
    assert list(reshape.input) == ["lstm_1_cxout", "lstm_1_reshape_shape"] and list(reshape.output) == ["y4"]
    assert ir.get_const("lstm_1_reshape_shape").tolist() == [T_, 1, B_, H_]
    same_results(m, ir.model, {"x": rng.standard_normal((T_, B_, I_)).astype(F32)})


@pytest.mark.parametrize("bias", [False, True])
def test_a_reverse_lstm_stays_and_gets_onnx_zero_bias_where_it_has_none(bias):
    w = lstm_weights(0)
    consts = {k: v for k, v in w.items() if k in ("W", "R", "B")}
    inputs = ["x", "W", "R", "B" if bias else "", "", "h0"]
    consts["h0"] = rng.standard_normal((1, B_, H_)).astype(F32)
    m = build([N("LSTM", inputs, ["y"], hidden_size=H_, direction="reverse")], consts, x_shape=(T_, B_, I_))
    ir = engine(m, ["convert_lstm_to_cxlstm"])
    (lstm,) = ir.model.graph.node
    assert lstm.op_type == "LSTM" and ir.get_attr(lstm, "direction") == "reverse"
    if bias:
        assert lstm.input[3] == "B"
    else:
        assert ir.get_const(lstm.input[3]).tolist() == np.zeros((1, 8 * H_), F32).tolist()
    assert list(lstm.input[:3]) == inputs[:3] and list(lstm.input[4:]) == inputs[4:]
    same_results(m, ir.model, {"x": rng.standard_normal((T_, B_, I_)).astype(F32)})


@pytest.mark.parametrize("inputs", [["x", "W", "R"], ["x", "W", "R", ""], ["x", "W", "R", "", "", "h0"]])
def test_a_cxlstm_without_bias_gets_onnx_zero_bias(inputs):
    w = lstm_weights(0)
    consts = {k: v for k, v in w.items() if k in ("W", "R")}
    if "h0" in inputs:
        consts["h0"] = rng.standard_normal((1, B_, H_)).astype(F32)
    m = build([N("LSTM", inputs, ["y"], hidden_size=H_)], consts, x_shape=(T_, B_, I_))
    ir = engine(m, ["convert_lstm_to_cxlstm"])
    (cx,) = [n for n in ir.model.graph.node if n.op_type == "cxLSTM"]
    assert ir.get_const(cx.input[3]).tolist() == np.zeros((1, 8 * H_), F32).tolist()
    assert list(cx.input[:3]) == inputs[:3] and list(cx.input[4:]) == inputs[4:]
    same_results(m, ir.model, {"x": rng.standard_normal((T_, B_, I_)).astype(F32)})
