"""Quantisation-table upkeep across one rewrite (_broadcast_quant_tab):
entries across pass-through operators, float16 islands joined by
cxDataConvert nodes, and entries for new constant weights and biases."""

import copy

import numpy as np
import pytest
from onnx import helper

from qelv.api import graph_refiner as gr
from qelv.api.net_graph import IRGraph
from qelv.base.custom_op.custom_op import custom_ops

from optimiser_support import model, qlog, vi  # noqa: F401

PASS_THROUGH = ["Dropout", "MaxPool", "GlobalMaxPool", "Reshape", "Flatten", "Resize", "Pad", "Slice", "ScatterND",
                "GatherND", "Transpose", "Squeeze", "Unsqueeze", "SpaceToDepth", "DepthToSpace", "MaxRoiPool",
                "Identity", "Gather", "Tile", "cxConvTransposePad"]


@pytest.fixture(autouse=True)
def services(monkeypatch):
    """The quantiser's services as they are; the list of pass-through
    operators of the parameter balancer, which this version does not have yet,
    as that module defines it. Returns the calls of ``get_const_min_max``."""
    from qelv.api import qparam_tools

    calls = []
    real = qparam_tools.get_const_min_max

    def get_const_min_max(ir, node, inp, qmethod):
        calls.append((node.op_type, inp, qmethod))
        return real(ir, node, inp, qmethod)

    monkeypatch.setattr(gr, "no_change_node", PASS_THROUGH)
    monkeypatch.setattr(gr, "get_const_min_max", get_const_min_max)
    monkeypatch.setitem(custom_ops["cxDataConvert"], "shape_infer", lambda ir, node, shapes: [shapes[0]])
    return calls


def entry(dtype="int8", lo=-1.0, hi=1.0, **kw):
    e = {"dtype": dtype, "qtype": "asymmetric_quantized", "qmethod": "layer", "min": [lo], "max": [hi],
         "scale": [0.5], "zero_point": [3], "ori_min": [lo], "ori_max": [hi]}
    e.update(kw)
    return e


def base_ir(nodes=None, shape=(1, 2, 4, 4)):
    """x -> Relu 'm' -> y; the rewrites below replace or keep 'm'."""
    nodes = nodes or [helper.make_node("Relu", ["x"], ["y"], name="m")]
    return IRGraph(model(nodes, [vi("x", list(shape))], [vi("y", list(shape))]))


def test_empty_table_changes_nothing():
    ir = base_ir()
    added = [helper.make_node("Reshape", ["x", "s"], ["y"], name="r")]
    before = copy.deepcopy(added)
    tab = {}
    gr._broadcast_quant_tab(ir, tab, list(ir.node), list(ir.node), added, "rule")
    assert tab == {} and added == before


def test_entries_cross_pass_through_nodes_both_ways():
    ir = base_ir()
    m = ir.node[0]
    # Output entry only: the input gets a copy with its own range lists.
    tab = {"y": entry(lo=-2.0, hi=2.0)}
    reshape = helper.make_node("Reshape", ["x", "s"], ["y"], name="r")
    gr._broadcast_quant_tab(ir, tab, [m], [m], [reshape], "rule")
    assert tab["x"]["name"] == "x" and tab["x"]["min"] == [-2.0] and tab["x"]["scale"] == []
    assert tab["x"]["zero_point"] == [] and tab["x"]["min"] is not tab["y"]["min"]
    assert tab["y"] == entry(lo=-2.0, hi=2.0)
    # Both entries: the input's range becomes the output's, nothing else moves.
    tab = {"x": entry(lo=-5.0, hi=5.0), "y": entry(lo=-2.0, hi=2.0)}
    gr._broadcast_quant_tab(ir, tab, [m], [m], [reshape], "rule")
    assert tab["x"] == entry(lo=-2.0, hi=2.0, ori_min=[-5.0], ori_max=[5.0])
    # Input entry only, through a Transpose: the output gets a copy.
    tab = {"x": entry(lo=-3.0, hi=3.0)}
    transpose = helper.make_node("Transpose", ["x"], ["y"], name="t", perm=[0, 1, 3, 2])
    gr._broadcast_quant_tab(ir, tab, [m], [m], [transpose], "rule")
    assert tab["y"]["name"] == "y" and tab["y"]["min"] == [-3.0] and tab["y"]["scale"] == []


def test_an_entry_climbs_a_chain_of_added_pass_through_nodes():
    ir = base_ir()
    m = ir.node[0]
    tab = {"y": entry(lo=-4.0, hi=4.0)}
    added = [helper.make_node("Transpose", ["x"], ["mid"], name="t1", perm=[0, 1, 3, 2]),
             helper.make_node("Transpose", ["mid"], ["y"], name="t2", perm=[0, 1, 3, 2])]
    gr._broadcast_quant_tab(ir, tab, [m], [m], added, "rule")
    assert tab["mid"]["min"] == [-4.0] and tab["x"]["min"] == [-4.0]


def island(ir, tab, rule="rule"):
    """Replaces 'm' by a Sigmoid (x -> t) and a Conv (t, w -> y)."""
    w = ir.add_const("w", np.arange(4, dtype=np.float32).reshape(2, 2, 1, 1))
    sig = helper.make_node("Sigmoid", ["x"], ["t"], name="sig")
    conv = helper.make_node("Conv", ["t", w], ["y"], name="conv")
    m = ir.node[0]
    added = [sig, conv]
    gr._broadcast_quant_tab(ir, tab, [m], [m], added, rule)
    return m, sig, conv, added


def test_a_float_tensor_without_parameters_becomes_a_float16_island(qlog, services):
    ir = base_ir()
    tab = {"x": entry(), "y": entry()}
    m, sig, conv, added = island(ir, tab)
    assert list(sig.input) == ["x__float_sig"] and list(conv.output) == ["y__float"]
    assert [n.op_type for n in added] == ["cxDataConvert", "Sigmoid", "Conv", "cxDataConvert"]
    cvt_in, cvt_out = added[0], added[3]
    assert (cvt_in.name, list(cvt_in.input), list(cvt_in.output)) == ("x__float_sig", ["x"], ["x__float_sig"])
    assert (cvt_out.name, list(cvt_out.input), list(cvt_out.output)) == ("y__float", ["y__float"], ["y"])
    assert [(a.name, a.s.decode()) for a in cvt_in.attribute] == [("i_dtype", "int8"), ("o_dtype", "float16")]
    assert [(a.name, a.s.decode()) for a in cvt_out.attribute] == [("i_dtype", "float16"), ("o_dtype", "int8")]
    f16 = {"dtype": "float16", "qtype": "", "qmethod": "layer", "min": [], "max": [], "scale": [], "zero_point": []}
    for name in ("t", "x__float_sig", "y__float"):
        assert tab[name] == f16
    # The weight's entry is made from its data input's (the float16 one).
    assert tab["w"]["dtype"] == "float16" and tab["w"]["qmethod"] == "channel"
    assert tab["w"]["min"] == [0.0, 2.0] and tab["w"]["ori_max"] == [1.0, 3.0]
    assert services == [("Conv", "w", "channel")]
    warnings = qlog.lines("WARNING")
    assert warnings == ["_join_float16_island: Missing ['t'] quant params in 'rule'! Try hybrid for QAT equal!",
                        "_join_float16_island:   input_cvts = ['x']",
                        "_join_float16_island:   output_cvts = ['y']"]
    # The engine's insertion gives a graph in which every tensor is produced.
    ir.remove_nodes([m])
    ir.insert_nodes(added)
    ir.rebuild()
    assert [n.name for n in ir.node] == ["x__float_sig", "sig", "conv", "y__float"]


@pytest.mark.parametrize("rule, release", [("convert_global_avgpool_to_conv", False), ("rule", True)])
def test_expected_islands_give_no_warning(qlog, monkeypatch, rule, release):
    monkeypatch.setattr(gr, "is_release", release)
    ir = base_ir()
    tab = {"x": entry(), "y": entry()}
    island(ir, tab, rule)
    assert qlog.lines("WARNING") == [] and tab["t"]["dtype"] == "float16"


@pytest.mark.parametrize("dtype", ["uint8", "float16"])
def test_neighbours_of_other_types_get_no_convert(qlog, dtype):
    ir = base_ir()
    tab = {"x": entry(dtype), "y": entry(dtype)}
    m, sig, conv, added = island(ir, tab)
    assert [n.op_type for n in added] == ["Sigmoid", "Conv"]
    assert "t" not in tab and qlog.lines("WARNING") == []


def test_one_convert_per_quantised_tensor():
    # Two new producers read the int8 x (one of them twice) and make island
    # tensors: they share one convert.
    ir = base_ir()
    tab = {"x": entry(), "y": entry()}
    m = ir.node[0]
    a = helper.make_node("Mul", ["x", "x"], ["t1"], name="a")
    b = helper.make_node("Sigmoid", ["x"], ["t2"], name="b")
    c = helper.make_node("Add", ["t1", "t2"], ["y"], name="c")
    added = [a, b, c]
    gr._broadcast_quant_tab(ir, tab, [m], [m], added, "rule")
    assert [n.op_type for n in added] == ["cxDataConvert", "Mul", "Sigmoid", "Add", "cxDataConvert"]
    shared = added[0].output[0]
    assert list(a.input) == [shared, shared] and list(b.input) == [shared]
    ir.remove_nodes([m])
    ir.insert_nodes(added)
    ir.rebuild()
    produced = {o for n in ir.node for o in n.output} | set(ir.inputs)
    assert all(i in produced for n in ir.node for i in n.input)


def test_a_kept_matched_node_is_rewired_in_the_graph():
    # The rule keeps 'm' (an Exp now reading nothing quantised) and adds a
    # reader of it; the convert made for 'm' reaches the graph through 'm'.
    nodes = [helper.make_node("Exp", ["x"], ["e"], name="m"), helper.make_node("Relu", ["e"], ["y"], name="r")]
    ir = base_ir(nodes)
    tab = {"x": entry(), "y": entry()}
    m, r = ir.node[0], ir.node[1]
    new = helper.make_node("Sigmoid", ["e"], ["y"], name="s")
    added = [new]
    gr._broadcast_quant_tab(ir, tab, [m, r], [r], added, "rule")
    assert m.input[0] == added[0].output[0] and ir.node[0] is m
    ir.remove_nodes([r])
    ir.insert_nodes(added)
    assert m not in ir.operands["x"].outputs
    ir.rebuild()
    produced = {o for n in ir.node for o in n.output} | set(ir.inputs)
    assert all(i in produced for n in ir.node for i in n.input)
    assert [n.op_type for n in ir.node] == ["cxDataConvert", "Exp", "Sigmoid", "cxDataConvert"]


def _weights_case(op, inputs, consts, tab_extra=()):
    ir = base_ir()
    for name, value in consts.items():
        ir.set_const(name, value)
    m = ir.node[0]
    tab = {"x": entry(), "y": entry()}
    tab.update(dict(tab_extra))
    node = helper.make_node(op, inputs, ["y"], name="n")
    gr._broadcast_quant_tab(ir, tab, [m], [m], [node], "rule")
    return tab


def test_weight_and_bias_entries(services):
    # The bias is asked for the granularity that the weight got.
    w = np.arange(4, dtype=np.float32).reshape(2, 2, 1, 1)
    b = np.array([5.0, -5.0], np.float32)
    tab = _weights_case("Conv", ["x", "w", "b"], {"w": w, "b": b})
    assert tab["w"]["qmethod"] == "channel" and tab["w"]["min"] == [0.0, 2.0]
    assert tab["w"]["scale"] == [] and tab["w"]["name"] == "w"
    assert tab["b"]["qmethod"] == "channel" and tab["b"]["min"] == [5.0, -5.0] and tab["b"]["ori_max"] == [5.0, -5.0]
    assert services == [("Conv", "w", "channel"), ("Conv", "b", "channel")]
    # A weight with an entry of its own: the bias gets none.
    tab = _weights_case("Conv", ["x", "w", "b"], {"w": w, "b": b}, {"w": entry("int8", 0.0, 1.0)})
    assert "b" not in tab and tab["w"]["max"] == [1.0]


def test_weight_positions(services):
    k = np.ones((2, 2, 4, 4), np.float32)
    # MatMul with a constant first operand: the weight is input 0.
    tab = _weights_case("MatMul", ["k", "x"], {"k": k})
    assert services[-1] == ("MatMul", "k", "channel") and tab["k"]["dtype"] == "int8"
    # An Add of two constants: the weight is input 1, the data input 0.
    tab = _weights_case("Add", ["k", "k2"], {"k": k, "k2": k * 2}, {"k": entry(lo=-9.0, hi=9.0)})
    assert tab["k2"]["dtype"] == "int8" and services[-1] == ("Add", "k2", "channel")
    # A Mul by a scalar: needs no parameters, no entry.
    tab = _weights_case("Mul", ["x", "s"], {"s": np.array(2.0, np.float32)})
    assert "s" not in tab
