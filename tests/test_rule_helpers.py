"""The graph IR's helpers for graph passes that add nodes and change
constants: unique names, new constants and constants of one's own."""

import numpy as np
import onnx
from onnx import helper

from qelv.api.net_graph import IRGraph

from optimiser_support import const, model, vi


def graph_with_names():
    body = helper.make_graph([helper.make_node("Neg", ["w"], ["inner"], name="in_body")], "body", [],
                             [vi("inner", [2])])
    nodes = [helper.make_node("Add", ["x", "w"], ["t"], name="add"),
             helper.make_node("If", ["c"], ["u"], name="if", then_branch=body, else_branch=body),
             helper.make_node("Mul", ["t", "u"], ["y"], name="mul")]
    return IRGraph(model(nodes, [vi("x", [2]), vi("c", [], onnx.TensorProto.BOOL)], [vi("y", [2])],
                         [const("w", np.ones(2, np.float32))]))


def test_unique_name_avoids_every_name_and_its_own_earlier_answers():
    ir = graph_with_names()
    for taken in ("x", "w", "t", "add", "y", "inner", "in_body"):
        assert ir.unique_name(taken) == taken + "_1"
    assert ir.unique_name("fresh") == "fresh"
    # Handed out before the node that uses it is inserted: not again.
    assert ir.unique_name("fresh") == "fresh_1"
    assert ir.unique_name("t") == "t_2"
    assert ir.unique_name("") == "_1"


def test_add_const_never_overwrites_a_constant():
    ir = graph_with_names()
    name = ir.add_const("w", np.zeros(3, np.int64))
    assert name == "w_1" and ir.get_const("w").tolist() == [1.0, 1.0]
    assert ir.get_const(name).tolist() == [0, 0, 0] and name in ir.inputs_with_const
    assert ir.unique_name("w") == "w_2"


def test_own_const_copies_a_shared_constant_before_it_changes():
    nodes = [helper.make_node("Add", ["x", "w"], ["a"], name="a"),
             helper.make_node("Mul", ["a", "w"], ["m"], name="m"),
             helper.make_node("Mul", ["m", "k"], ["z"], name="z"),
             helper.make_node("Add", ["z", "k2"], ["y"], name="y")]
    inits = [const("w", np.ones(2, np.float32)), const("k", np.full(2, 2.0, np.float32)),
             const("k2", np.full(2, 3.0, np.float32))]
    ir = IRGraph(model(nodes, [vi("x", [2])], [vi("y", [2]), vi("k2", [2])], inits))
    a, m, z, y = ir.node
    # Read by two nodes: the node being changed gets a copy.
    name = ir.own_const(m, 1)
    assert name == "w_1" and list(m.input) == ["a", "w_1"] and list(a.input) == ["x", "w"]
    ir.set_const(name, np.full(2, 5.0, np.float32))
    assert ir.get_const("w").tolist() == [1.0, 1.0]
    # The only reader: the constant itself.
    assert ir.own_const(z, 1) == "k" and list(z.input) == ["m", "k"]
    # A graph output is shared with the model's users.
    assert ir.own_const(y, 1) == "k2_1"
    # No constant there.
    assert ir.own_const(a, 0) is None and ir.own_const(a, 5) is None
    # A new node, not inserted yet, that reads a constant of the graph.
    new = helper.make_node("Sub", ["z", "k"], ["s"], name="s")
    assert ir.own_const(new, 1) == "k_1"


def test_own_const_counts_other_slots_and_control_flow_bodies():
    body = helper.make_graph([helper.make_node("Neg", ["w"], ["inner"], name="in_body")], "body", [],
                             [vi("inner", [2])])
    nodes = [helper.make_node("Mul", ["w", "w"], ["t"], name="sq"),
             helper.make_node("Mul", ["x", "v"], ["t2"], name="xv"),
             helper.make_node("If", ["c"], ["u"], name="if", then_branch=body, else_branch=body),
             helper.make_node("Add", ["t", "u"], ["s"], name="s"),
             helper.make_node("Add", ["s", "t2"], ["y"], name="y")]
    inits = [const("w", np.ones(2, np.float32)), const("v", np.ones(2, np.float32))]
    ir = IRGraph(model(nodes, [vi("x", [2]), vi("c", [], onnx.TensorProto.BOOL)], [vi("y", [2])], inits))
    sq, xv = ir.node[0], ir.node[1]
    assert ir.own_const(sq, 0) == "w_1" and list(sq.input) == ["w_1", "w"]
    assert ir.own_const(xv, 1) == "v"
