"""Tiling rules: filters cut to the weight buffer of the NPU, depthwise
convolutions with a long kernel, grouped convolutions before a swish, and
global average pooling as factored depthwise convolutions; each where it
applies and where it must decline, with ONNX Runtime's outputs equal before
and after."""

import copy

import numpy as np
import pytest
from onnx import helper

from qelv.api import rewrites_conv as rc
from qelv.api.net_graph import IRGraph

from optimiser_support import qlog  # noqa: F401 - fixture
from rewrite_support import check, g, n, ops_of, rewrite
from refiner_models import ort_run, random_feeds, signed_variants

rng = np.random.default_rng(9)


def r(*shape):
    return rng.standard_normal(shape).astype(np.float32)


# ------------------------------------------------------------ filter limits

@pytest.mark.parametrize("target,ci,dtype_bytes,want", [
    ("lite", 3000, 1, (False, [])), ("lite", 4096, 1, (True, [2048, 2048])),
    ("lite", 4004, 1, (True, [3184, 820])), ("lite", 3185, 1, (True, [3184, 1])),
    ("v2", 2560, 1, (True, [1280, 1280])), ("t3", 1000, 1, (True, [792, 208])),
    ("t3", 1000, 2, (True, [392, 392, 216])),
])
def test_filter_limit(target, ci, dtype_bytes, want):
    assert rc._judge_filter_limit(ci, 3, 3, dtype_bytes, target) == want


def test_filter_limit_of_an_unknown_target_and_of_a_kernel_too_large_to_cut(qlog):
    assert rc._judge_filter_limit(4096, 3, 3, 1, "t4") == (False, [])
    assert qlog.has("filter limit tiling failed, platform-[t4] not valid", "WARNING")
    assert rc._judge_filter_limit(64, 31, 31, 2, "t3") == (False, [])  # not one aligned channel group fits


@pytest.mark.parametrize("ci,with_bias,opset,convs", [(512, True, 13, 2), (397, False, 11, 2), (256, True, 13, 0)])
def test_conv_cut_along_its_input_channels(ci, with_bias, opset, convs):
    consts = {"w": r(4, ci, 3, 3) * 0.1}
    if with_bias:
        consts["b"] = r(4)
    conv = n("Conv", ["x", "w"] + (["b"] if with_bias else []), "y", pads=[1, 1, 1, 1])
    m = g([conv], {"x": [1, ci, 4, 4]}, ["y"], consts, opset=opset)
    ops = ["Split"] + ["Conv"] * convs + ["Add"] * (convs - 1) if convs else None
    check(m, "tiling_conv_channelin", ops, npu_target="t3", rtol=1e-4, atol=1e-4)


def test_conv_channel_cut_leaves_quantised_and_grouped_convolutions(qlog):
    m = g([n("Conv", ["x", "w"], "y")], {"x": [1, 512, 4, 4]}, ["y"], {"w": r(4, 512, 3, 3)})
    ir = IRGraph(copy.deepcopy(m))
    ir.npu_target = "t3"
    assert rc._p_tiling_conv_channelin(ir, list(ir.node), {"x": {"dtype": "int8"}}) == ([], [])
    assert qlog.has("Tiling conv channelin rules is invalid when loading QAT/PTQ model", "WARNING")
    m = g([n("Conv", ["x", "w"], "y", group=2)], {"x": [1, 1024, 4, 4]}, ["y"], {"w": r(4, 512, 3, 3)})
    check(m, "tiling_conv_channelin", None, npu_target="t3")


# ------------------------------------------------------------ depthwise convolutions with a long kernel

DEPTHWISE = [
    # (case, x shape, kernel, out channels, opset, with bias, applies)
    ("tall", [1, 4, 9, 12], (9, 5), 4, 13, True, True),
    ("wide, opset 11", [1, 4, 6, 9], (5, 9), 4, 11, True, True),
    ("15 x 8, two per group", [1, 3, 15, 8], (15, 8), 6, 13, False, True),
    ("16 x 8", [1, 3, 16, 8], (16, 8), 3, 13, True, False),
    ("9 x 4", [1, 3, 9, 8], (9, 4), 3, 13, True, False),
    ("not spanning", [1, 3, 20, 5], (9, 5), 3, 13, True, False),
    ("both long", [1, 3, 9, 9], (9, 9), 3, 13, True, False),
]


@pytest.mark.parametrize("case,x_shape,kernel,m_out,opset,with_bias,applies", DEPTHWISE,
                         ids=[c[0] for c in DEPTHWISE])
def test_depthwise_conv_tiling(case, x_shape, kernel, m_out, opset, with_bias, applies):
    c = x_shape[1]
    consts = {"w": r(m_out, 1, *kernel)}
    if with_bias:
        consts["b"] = r(m_out)
    conv = n("Conv", ["x", "w"] + (["b"] if with_bias else []), "y", group=c)
    m = g([conv], {"x": x_shape}, ["y"], consts, opset=opset)
    check(m, "tiling_depthwise_conv", ["Split", "Conv", "Conv", "Add"] if applies else None, rtol=1e-4, atol=1e-4)


# ------------------------------------------------------------ grouped convolution before a swish

def _swish_as_onnx(m):
    """The model with each cxSwish written as x * sigmoid(x), for ONNX
    Runtime."""
    m = copy.deepcopy(m)
    nodes = []
    for node in m.graph.node:
        if node.op_type == "cxSwish":
            s = node.output[0] + "_sig"
            nodes += [helper.make_node("Sigmoid", [node.input[0]], [s]),
                      helper.make_node("Mul", [node.input[0], s], list(node.output))]
        else:
            nodes.append(node)
    del m.graph.node[:]
    m.graph.node.extend(nodes)
    return m


@pytest.mark.parametrize("group_out,applies", [(2, True), (1, False)])
def test_group_conv_before_a_swish(group_out, applies, monkeypatch):
    from qelv.base.custom_op.custom_op import custom_ops

    monkeypatch.setitem(custom_ops["cxSwish"], "shape_infer", lambda ir, node, shapes: [shapes[0]])
    c = 3
    nodes = [n("Conv", ["x", "gw", "gb"], "t", group=c, pads=[1, 1, 1, 1]),
             helper.make_node("cxSwish", ["t"], ["s"], name="sw"), n("Conv", ["s", "w"], "y")]
    consts = {"gw": r(c * group_out, 1, 3, 3), "gb": r(c * group_out), "w": r(5, c * group_out, 1, 1)}
    m = g([nodes[0], n("Relu", ["t"], "s")], {"x": [1, c, 5, 5]}, ["s"], consts)
    m.graph.node[1].CopyFrom(nodes[1])
    m.graph.node.append(nodes[2])
    del m.graph.output[:]
    m.graph.output.extend([helper.make_tensor_value_info("y", 1, [1, 5, 5, 5])])
    ir = rewrite(m, "tiling_group_conv_act")
    want_ops = ["Conv", "Conv", "Concat", "cxSwish", "Conv"] if applies else ["Conv", "cxSwish", "Conv"]
    assert sorted(ops_of(ir.model)) == sorted(want_ops)
    for feeds in signed_variants(random_feeds(m)):
        np.testing.assert_allclose(ort_run(_swish_as_onnx(ir.model), feeds)[0], ort_run(_swish_as_onnx(m), feeds)[0],
                                   rtol=1e-5, atol=1e-5)


# ------------------------------------------------------------ global average pooling as factored convolutions

@pytest.mark.parametrize("hw,stages", [((8, 8), 1), ((8, 9), 2), ((13, 13), 2), ((7, 100), 3), ((50, 50), 3),
                                       ((2, 345), 4)])
def test_global_avgpool_as_factored_convolutions(hw, stages, monkeypatch):
    from qelv.api import graph_rewrites as grw

    monkeypatch.setitem(grw.convert_rules["convert_global_avgpool_to_conv"], "proc",
                        rc._p_convert_global_avgpool_to_conv)
    m = g([n("GlobalAveragePool", ["x"], "y", name="gap")], {"x": [1, 2, hw[0], hw[1]]}, ["y"])
    ir = check(m, "convert_global_avgpool_to_conv", ["Conv"] * stages, rtol=1e-4, atol=1e-5)
    if hw[1] <= 343:
        assert all(ir.op_convert_history[x.name] == {"from": "gap", "from_op": "GlobalAveragePool"}
                   for x in ir.model.graph.node)
