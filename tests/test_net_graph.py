"""The graph IR on small hand-made models: operand tables, node insertion and
removal, sorting, attribute defaults, constants, shapes, shape inference,
cleaning, per-layer sub-models, batch expansion and counts."""

import copy
import inspect
import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from qelv.api import net_graph, onnx_guard
from qelv.api.net_graph import IRGraph, Operand
from qelv.base.custom_op import custom_op
from conftest import ort_session

ort = pytest.importorskip("onnxruntime")


def vi(name, shape, elem=T.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def model_of(nodes, inputs, outputs, inits=(), opset=13, value_info=()):
    g = helper.make_graph(nodes, "g", inputs, outputs, list(inits),
                          value_info=list(value_info))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])


def relu(i, o, name=None):
    return helper.make_node("Relu", [i], [o], name=name or o)


def chain(n, shape=(1, 4), opset=13):
    """x -> Relu -> t1 -> ... -> y, n nodes."""
    names = ["x"] + ["t%d" % i for i in range(1, n)] + ["y"]
    nodes = [relu(names[i], names[i + 1], "n%d" % i) for i in range(n)]
    return model_of(nodes, [vi("x", list(shape))], [vi("y", list(shape))], opset=opset)


def run(model, feeds):
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    sess = ort_session(model.SerializeToString(), so,
                       providers=["CPUExecutionProvider"])
    return sess.run(None, feeds)


def names(nodes):
    return [n.name for n in nodes]


# ------------------------------------------------------------ the record


def test_operand_starts_empty_and_owns_its_lists():
    a, b = Operand(), Operand()
    assert (a.input, a.outputs, a.shape, a.dtype, a.used_cnt) == (None, [], [], None, 0)
    a.outputs.append("n")
    a.shape.append(1)
    assert b.outputs == [] and b.shape == []


def test_constructor_settings_and_keywords():
    ir = IRGraph(chain(2))
    assert (ir.opt_level, ir.check, ir.qat, ir.npu_target, ir.expand_batch_size) == (3, False, False, "lite", 1)
    assert ir.op_convert_history == {} and ir.do_quantization is None and ir.quantize_dtype is None
    ir = IRGraph(onnx_model=chain(2), opt_level=1, check=True, qat=True, npu_target="v2")
    assert (ir.opt_level, ir.check, ir.qat, ir.npu_target) == (1, True, True, "v2")
    node = ir.node[0]
    assert ir.get_attr(node, "alpha", ret_def_attr=False) is None
    assert ir.get_attr(node, "alpha", False) is None


@pytest.mark.parametrize("method, defaults", [
    ("__init__", {"opt_level": 3, "check": False, "qat": False, "npu_target": "lite", "settings": None}),
    ("infer_shapes", {"check": True, "scratch": False}),
    ("rebuild", {"deep_clean": False, "sort_nodes": False}),
    ("get_attr", {"ret_def_attr": True}),
    ("get_const", {"to_array": True}),
    ("get_const_optional", {"to_array": True}),
    ("make_model", {"opset": 12, "check": True, "other_opsets": ()}),
    ("create_ir_layers", {"fuse_relu": False, "quant_tab": {}, "log": True, "lent": False}),
])
def test_method_defaults(method, defaults):
    params = inspect.signature(getattr(IRGraph, method)).parameters
    got = {k: p.default for k, p in params.items() if p.default is not inspect.Parameter.empty}
    assert got == defaults


# ------------------------------------------------------ operand tables


def branchy():
    """n0: x -> a; n1: a -> b; n2: (a, a) -> c; n3: (b, c, w) -> y, with the
    constant w; y is a graph output that n4 reads too."""
    w = numpy_helper.from_array(np.ones((1, 4), np.float32), "w")
    nodes = [relu("x", "a", "n0"), relu("a", "b", "n1"),
             helper.make_node("Add", ["a", "a"], ["c"], name="n2"),
             helper.make_node("Sum", ["b", "c", "w"], ["y"], name="n3"),
             relu("y", "z", "n4")]
    return model_of(nodes, [vi("x", [1, 4])], [vi("y", [1, 4]), vi("z", [1, 4])], [w])


def test_tables_of_a_branchy_graph():
    ir = IRGraph(branchy())
    n = ir.node
    assert ir.inputs == ["x"] and ir.consts == ["w"] and ir.inputs_with_const == ["x", "w"]
    assert "w" not in ir.operands
    a = ir.operands["a"]
    assert a.input is n[0] and names(a.outputs) == ["n1", "n2", "n2"] and a.used_cnt == 3
    assert a.shape == [1, 4] and a.dtype == np.float32
    # a is last read by n2 (twice: listed once); the constant and the graph
    # output y (read by n4) are never released.
    assert ir.can_frees == [["x"], [], ["a"], ["b", "c"], []]
    assert names(ir.next_nodes("a")) == ["n1", "n2"]
    assert names(ir.next_nodes(n[0])) == ["n1", "n2"]
    assert ir.next_nodes("nope") == []
    assert names(ir.pre_nodes(n[2])) == ["n0", "n0"]
    assert ir.pre_nodes("x") == [] and ir.pre_nodes("w") == []
    assert ir.is_invalid("nope") and not ir.is_invalid("z") and not ir.is_invalid("a")
    # can_frees is recomputed from scratch only by a rebuild; the counter
    # appends to whatever it finds.
    ir._create_can_frees()
    assert len(ir.can_frees) == 10


def test_index_compares_nodes_by_content(monkeypatch):
    # Two equal nodes break single assignment: keep the checker out.
    monkeypatch.setattr(onnx.checker, "check_model", lambda *a, **k: None)
    nodes = [relu("x", "a", "n"), relu("x", "a", "n"), relu("a", "y", "m")]
    ir = IRGraph(model_of(nodes, [vi("x", [2])], [vi("y", None)]))
    assert ir.index(copy.deepcopy(ir.node[2])) == 2
    assert ir.index(relu("x", "a", "n")) == 0
    assert ir.index(relu("x", "a", "other")) == -1


def test_next_nodes_lists_a_reader_of_two_outputs_once():
    nodes = [helper.make_node("Split", ["x"], ["p", "q"], name="s", axis=1),
             helper.make_node("Add", ["p", "q"], ["y"], name="add")]
    ir = IRGraph(model_of(nodes, [vi("x", [1, 4])], [vi("y", [1, 2])], opset=11))
    assert names(ir.next_nodes(ir.node[0])) == ["add"]
    assert names(ir.pre_nodes(ir.node[1])) == ["s", "s"]


def test_an_omitted_optional_input_has_no_producer():
    # The unnamed output of n0 is a record; the omitted input of the Clip is
    # not that tensor.
    nodes = [helper.make_node("Dropout", ["x"], ["d", ""], name="n0"),
             helper.make_node("Clip", ["d", "", "hi"], ["y"], name="clip")]
    hi = numpy_helper.from_array(np.array(1.0, np.float32), "hi")
    ir = IRGraph(model_of(nodes, [vi("x", [2])], [vi("y", [2])], [hi]))
    assert ir.operands[""].input is ir.node[0]
    assert ir.pre_nodes(ir.node[1]) == [ir.node[0]]
    assert ir.pre_nodes("") == []
    # Inserting or relinking a node with an omitted input never makes it a
    # reader of the unnamed output.
    ir.insert_node(2, helper.make_node("Clip", ["d", "", "hi"], ["z"], name="clip2"))
    ir.remove_node(ir.node[1])
    assert ir.operands[""].outputs == []
    assert names(ir.next_nodes(ir.node[0])) == ["clip2"]


@pytest.mark.parametrize("name", ["", "w", "a"])
def test_add_operand_leaves_empty_constant_and_known_names(name):
    ir = IRGraph(branchy())
    before = {k: (v.input, list(v.outputs)) for k, v in ir.operands.items()}
    ir._add_operand(name, ir.node[4], [ir.node[4]])
    after = {k: (v.input, list(v.outputs)) for k, v in ir.operands.items()}
    assert after == before


def test_add_operand_looks_producer_and_readers_up():
    ir = IRGraph(branchy())
    del ir.operands["a"]
    found = []
    ir._add_operand("a", None, found)
    assert ir.operands["a"].input is ir.node[0]
    assert names(found) == ["n1", "n2", "n2"] == names(ir.operands["a"].outputs)
    # A given consumer list is taken as it is.
    del ir.operands["c"]
    ir._add_operand("c", None, [ir.node[4]])
    assert names(ir.operands["c"].outputs) == ["n4"] and ir.operands["c"].input is ir.node[2]
    ir._add_operand("ghost", None, [])
    assert ir.operands["ghost"].input is None and ir.operands["ghost"].outputs == []


# --------------------------------------------------------- insertion


def test_insert_node_links_the_stored_copy():
    ir = IRGraph(branchy())
    k = len(ir.node)
    n = helper.make_node("Mul", ["a", "a"], ["m"], name="mul")
    ir.insert_node(0, n)
    stored = ir.node[0]
    assert stored is not n and stored == n and len(ir.node) == k + 1
    # Appended to the known tensor's readers once (two slots), even though it
    # stands before them.
    assert names(ir.operands["a"].outputs) == ["n1", "n2", "n2", "mul"]
    assert ir.operands["a"].outputs[-1] is stored
    assert ir.operands["m"].input is stored and ir.operands["m"].outputs == []
    # The same content again: two nodes, one entry.
    ir.insert_node(0, n)
    assert names(ir.node[:2]) == ["mul", "mul"]
    assert names(ir.operands["a"].outputs).count("mul") == 1
    # At the end; an output that another node produced moves its producer.
    p = helper.make_node("Relu", ["x"], ["b"], name="newb")
    ir.insert_node(len(ir.node), p)
    assert ir.node[len(ir.node) - 1].name == "newb"
    assert ir.operands["b"].input.name == "newb"
    assert names(ir.operands["b"].outputs) == ["n3"]


def test_insert_node_registers_unknown_tensors():
    ir = IRGraph(branchy())
    # u is read by n4 once the graph is edited, but unknown to the table.
    ir.node[4].input[0] = "u"
    n = helper.make_node("Add", ["y", "v"], ["u"], name="mk")
    ir.insert_node(4, n)
    assert ir.operands["u"].input is ir.node[4]
    assert names(ir.operands["u"].outputs) == ["n4"]
    assert names(ir.operands["v"].outputs) == ["mk"] and ir.operands["v"].input is None


def test_insert_node_refuses_a_position_outside_the_list():
    ir = IRGraph(chain(2))
    with pytest.raises(ValueError, match="position must lie between 0 and 2"):
        ir.insert_node(3, relu("y", "z"))
    assert len(ir.node) == 2


def test_insert_nodes_places_by_readers_then_producers():
    # [P, C]: P makes t, C reads u; A reads t and makes v, B reads v and makes u.
    def fresh():
        nodes = [relu("x", "t", "P"), relu("u", "y", "C")]
        return IRGraph(model_of(nodes, [vi("x", [2]), vi("u", [2])], [vi("t", [2]), vi("y", [2])]))

    a = relu("t", "v", "A")
    b = relu("v", "u", "B")
    for order in ([a, b], [b, a]):
        ir = fresh()
        assert ir.insert_nodes(order) == 2
        assert names(ir.node) == ["P", "A", "B", "C"]
        # Every record of the new nodes is the one in the node list.
        assert ir.operands["v"].input is ir.node[1]
        assert ir.operands["v"].outputs[0] is ir.node[2]
        assert ir.operands["u"].input is ir.node[2]
    ir = fresh()
    assert ir.insert_nodes([]) == -1 and names(ir.node) == ["P", "C"]


def test_insert_nodes_without_neighbours_goes_first_with_a_warning(caplog):
    ir = IRGraph(chain(2))
    lonely = helper.make_node("Relu", ["nobody"], ["nothing"], name="lonely")
    assert ir.insert_nodes([lonely]) == 0
    assert ir.node[0].name == "lonely"
    assert "The inserted node Relu('lonely') -> 'nothing' reads 'nobody' that no node produces and has no " \
           "reader: it is put first in the graph!" in caplog.text


def test_deepcopy_is_independent_and_keeps_the_build_state():
    ir = IRGraph(branchy(), opt_level=1, check=True, qat=True, npu_target="v2")
    ir.expand_batch_size, ir.do_quantization, ir.quantize_dtype = 4, True, "int8"
    ir.op_convert_history["n1"] = {"from": "g", "from_op": "Gemm"}
    cp = ir.deepcopy()
    assert (cp.opt_level, cp.check, cp.qat, cp.npu_target) == (1, True, True, "v2")
    assert (cp.expand_batch_size, cp.do_quantization, cp.quantize_dtype) == (4, True, "int8")
    # The conversion history is the constructor's.
    assert cp.op_convert_history == {} and ir.op_convert_history == {"n1": {"from": "g", "from_op": "Gemm"}}
    assert cp.operands["a"].input is cp.node[0]
    cp.remove_node(cp.node[1])
    assert len(ir.node) == 5 and names(ir.operands["a"].outputs) == ["n1", "n2", "n2"]


# ------------------------------------------------------------ removal


def abx():
    nodes = [relu("x", "t1", "A"), relu("t1", "t2", "X"), relu("t2", "y", "B")]
    return IRGraph(model_of(nodes, [vi("x", [2])], [vi("y", [2])]))


def test_remove_node_after_rewiring_the_consumer():
    ir = abx()
    a, x, b = ir.node
    b.input[0] = "t1"
    ir.remove_node(x)
    assert names(ir.node) == ["A", "B"]
    assert ir.operands["t1"].input.name == "A" and names(ir.operands["t1"].outputs) == ["B"]
    assert ir.operands["t2"].input is None and names(ir.operands["t2"].outputs) == ["B"]


def test_remove_node_after_rewiring_the_producer():
    ir = abx()
    a, x, b = ir.node
    a.output[0] = "t2"
    ir.remove_node(x)
    assert ir.operands["t2"].input.name == "A"
    assert ir.operands["t1"].input.name == "A" and ir.operands["t1"].outputs == []


def test_remove_nodes_reports_where_they_ended():
    ir = IRGraph(chain(10))
    picked = [ir.node[3], ir.node[5]]
    follower = ir.node[6].name
    assert ir.remove_nodes(picked) == 3
    assert ir.node[4].name == follower
    assert ir.remove_nodes([]) == -1
    with pytest.raises(ValueError):
        ir.remove_node(relu("q", "r"))


# ------------------------------------------------------------- sorting


def order_after_sort(nodes, inputs, inits=()):
    ir = IRGraph(chain(1))
    m = model_of([copy.deepcopy(n) for n in nodes], [vi(i, [2]) for i in inputs], [], inits)
    ir.model = m
    ir.consts = [t.name for t in inits]
    ir.inputs = list(inputs)
    ir._sort_nodes()
    return names(m.graph.node)


@pytest.mark.parametrize("nodes, inputs, want", [
    # 0 and 1 read T, 2 reads X: depth first gives 0, 2, 1.
    ([relu("T", "X", "0"), relu("T", "Y", "1"), relu("X", "Z", "2")], ["T"], ["0", "2", "1"]),
    # Stored as B, A where A makes B's input.
    ([relu("t", "u", "B"), relu("x", "t", "A")], ["x"], ["A", "B"]),
    # Outputs become available one at a time: node 3 waits for c.
    ([relu("x", "a", "0"), relu("a", "b", "1"), relu("a", "c", "2"),
      helper.make_node("Add", ["c", "b"], ["d"], name="3")], ["x"], ["0", "1", "2", "3"]),
    # Reading a tensor twice places the node once.
    ([helper.make_node("Add", ["t", "t"], ["u"], name="B"), relu("x", "t", "A")], ["x"], ["A", "B"]),
    # A node whose inputs are all constants, and a Constant node, start their
    # own walks; an input that no node reads holds nothing back.
    ([relu("k", "u", "B"), helper.make_node("Add", ["u", "c"], ["v"], name="C"),
      helper.make_node("Constant", [], ["c"], name="K",
                       value=numpy_helper.from_array(np.ones(2, np.float32))),
      relu("x", "z", "A")], ["x", "unread"], ["B", "K", "C", "A"]),
    # A cycle is never placed: the list stays as it was.
    ([relu("q", "p", "B"), helper.make_node("Add", ["x", "p"], ["q"], name="A")], ["x"], ["B", "A"]),
])
def test_sort_order(nodes, inputs, want):
    k = numpy_helper.from_array(np.ones(2, np.float32), "k")
    assert order_after_sort(nodes, inputs, [k]) == want


def test_two_inputs_of_one_reader_release_by_name():
    nodes = [helper.make_node("Add", ["y", "x"], ["s"], name="S"), relu("x", "r", "R")]
    # Both first read by S (position 0): x before y; S waits for y, R is
    # reached from x first.
    assert order_after_sort(nodes, ["y", "x"]) == ["R", "S"]


def test_sorting_a_reversed_chain_of_100000_nodes():
    n = 100000
    nodes = [relu("t%d" % i, "t%d" % (i + 1), "n%d" % i) for i in range(n)][::-1]
    ir = IRGraph(chain(1))
    ir.model = model_of(nodes, [vi("t0", [1])], [vi("t%d" % n, [1])])
    ir.inputs, ir.consts = ["t0"], []
    ir._sort_nodes()
    got = ir.model.graph.node
    assert got[0].name == "n0" and got[n - 1].name == "n%d" % (n - 1)
    assert all(got[i].output[0] == got[i + 1].input[0] for i in range(0, n - 1, 997))


def test_rebuild_sorts_a_shuffled_model_before_checking_it():
    m = chain(4)
    nodes = list(m.graph.node)
    shuffled = [copy.deepcopy(nodes[i]) for i in (2, 0, 3, 1)]
    ir = IRGraph(chain(4))
    del ir.model.graph.node[:]
    ir.model.graph.node.extend(shuffled)
    ir.rebuild(sort_nodes=True)
    assert names(ir.node) == ["n0", "n1", "n2", "n3"]
    assert ir.operands["t1"].input is ir.node[0]
    assert ir.can_frees == [["x"], ["t1"], ["t2"], ["t3"]]


# ---------------------------------------------------------- attributes


def conv_ir(x_shape=(1, 3, 224, 224), w_shape=(64, 3, 7, 7), opset=13, op="Conv",
            **attrs):
    w = numpy_helper.from_array(np.zeros(w_shape, np.float32), "w")
    node = helper.make_node(op, ["x", "w"], ["y"], name="c", **attrs)
    return IRGraph(model_of([node], [vi("x", list(x_shape))], [vi("y", None)], [w], opset))


def graph_with(node, opset, shapes):
    ir = IRGraph(chain(1, opset=opset))
    for name, shape in shapes.items():
        ir.operands[name] = Operand()
        ir.operands[name].shape = list(shape)
    return ir


@pytest.mark.parametrize("node, opset, shapes, attr, want", [
    (helper.make_node("Softmax", ["a"], ["b"]), 12, {}, "axis", 1),
    (helper.make_node("Softmax", ["a"], ["b"]), 15, {}, "axis", -1),
    (helper.make_node("Softmax", ["a"], ["b"]), 13, {}, "axis", None),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {"a": [1, 3, 224, 224], "w": [64, 3, 7, 7]}, "pads", [0, 0, 0, 0]),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {"a": [1, 3, 224, 224], "w": [64, 3, 7, 7]}, "strides", [1, 1]),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {"a": [1, 3, 224, 224], "w": [64, 3, 7, 7]}, "dilations", [1, 1]),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {"a": [1, 3, 224, 224], "w": [64, 3, 7, 7]}, "kernel_shape", [7, 7]),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {"a": [], "w": []}, "pads", [0, 0]),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {"a": [], "w": []}, "strides", [1]),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {"a": [], "w": []}, "kernel_shape", None),
    (helper.make_node("Conv", ["a", "w"], ["b"]), 13, {}, "no_such", None),
    (helper.make_node("Conv", ["a", "w"], ["b"], pads=[1, 2]), 13, {"a": [1, 3, 8, 8]}, "pads", [1, 2]),
    (helper.make_node("ConvTranspose", ["a", "w"], ["b"]), 13, {"a": [1, 3, 8, 8]}, "output_padding", [0, 0]),
    (helper.make_node("ConvTranspose", ["a", "w"], ["b"]), 13, {"a": [1, 3]}, "strides", []),
    (helper.make_node("Transpose", ["a"], ["b"]), 13, {"a": [1, 2, 3, 4]}, "perm", [3, 2, 1, 0]),
    (helper.make_node("Transpose", ["a"], ["b"]), 13, {"a": []}, "perm", []),
    (helper.make_node("ReduceMean", ["a"], ["b"]), 13, {}, "axes", []),
    (helper.make_node("cxLSTM", ["a"], ["b"]), 13, {}, "input_layout", "snc"),
    (helper.make_node("cxLSTM", ["a"], ["b"]), 13, {}, "output_layout", "sbnc"),
    (helper.make_node("Pad", ["a"], ["b"], mode="reflect"), 13, {}, "mode", "reflect"),
    (helper.make_node("RNN", ["a"], ["b"], activations=["Tanh", "Tanh"]), 15, {}, "activations", [b"Tanh", b"Tanh"]),
    (helper.make_node("Relu", ["a"], ["b"]), 13, {}, ("alpha", False), None),
])
def test_get_attr(node, opset, shapes, attr, want):
    ir = graph_with(node, opset, shapes)
    if isinstance(attr, tuple):
        assert ir.get_attr(node, attr[0], ret_def_attr=attr[1]) == want
    else:
        assert ir.get_attr(node, attr) == want


def test_get_attr_of_an_operator_without_defaults_names_it():
    ir = IRGraph(chain(1))
    with pytest.raises(KeyError, match="Relu"):
        ir.get_attr(ir.node[0], "alpha")


def test_default_values_are_the_tables_and_never_change_it():
    ir = IRGraph(chain(1))
    node = helper.make_node("ConstantOfShape", ["s"], ["v"])
    value = ir.get_attr(node, "value")
    assert isinstance(value, np.ndarray) and value.shape == () and value.dtype == np.float32 and value == 0
    value[...] = 5
    axes = ir.get_attr(helper.make_node("ReduceMax", ["a"], ["b"]), "axes")
    axes.append(3)
    assert IRGraph.def_attr["ConstantOfShape"]["value"] == 0
    assert IRGraph.def_attr["ReduceMax"]["axes"] == []


def _schema_default(op, version, name):
    schema = onnx.defs.get_schema(op, version)
    attr = schema.attributes[name]
    if attr.default_value.type == onnx.AttributeProto.UNDEFINED:
        return "no default"
    v = helper.get_attribute_value(attr.default_value)
    if isinstance(v, bytes):
        return v.decode()
    if isinstance(v, list):
        return [x.decode() if isinstance(x, bytes) else x for x in v]
    return v


# Where the table knowingly departs from the operator schemas: per-axis
# templates and shapes computed by get_attr, and a few values of its own.
TABLE_DEPARTURES = {
    ("Cast", "to"), ("ConstantOfShape", "value"), ("Selu", "alpha"), ("Selu", "gamma"),
    ("Split", "split"), ("Transpose", "perm"),
} | {(op, a) for op in ("Conv", "ConvInteger", "ConvTranspose", "QLinearConv")
     for a in ("kernel_shape", "dilations", "pads", "strides", "output_padding")} \
  | {(op, a) for op in ("AveragePool", "LpPool", "MaxPool", "MaxUnpool")
     for a in ("dilations", "pads", "strides")} \
  | {("Reduce" + r, "axes") for r in ("L1", "L2", "LogSum", "LogSumExp", "Max", "Mean",
                                      "Min", "Prod", "Sum", "SumSquare")}


def test_default_table_agrees_with_the_onnx_schemas():
    table = IRGraph.def_attr
    assert len(table) == 83
    checked = 0
    for op, entry in table.items():
        if op.startswith("cx"):
            continue
        versioned = all(isinstance(k, int) for k in entry)
        for version, flat in (entry.items() if versioned else [(12, entry)]):
            assert version in (12, 15)
            for name, value in flat.items():
                want = _schema_default(op, version, name)
                if (op, name) in TABLE_DEPARTURES:
                    continue
                if isinstance(want, float) or isinstance(value, float):
                    assert np.float32(value) == np.float32(want), (op, name)
                else:
                    assert value == want, (op, name, value, want)
                checked += 1
    assert checked > 100
    assert table["Selu"] == {"alpha": 1.67326, "gamma": 1.0507}
    assert table["cxLayerNorm"]["eps"] == float(np.float32(1e-5))
    assert table["Resize"]["extrapolation_value"] == 0 and isinstance(
        table["Resize"]["extrapolation_value"], int)
    assert table["ReduceSum"][15] == {"keepdims": 1, "noop_with_empty_axes": 0}


def test_set_remove_and_compare_attributes():
    ir = IRGraph(chain(1))
    n = helper.make_node("Gemm", ["a", "b"], ["c"], alpha=2.0, beta=0.5, transA=1)
    ir.set_attr(n, "alpha", 3.0)
    assert [a.name for a in n.attribute] == ["beta", "transA", "alpha"]
    assert ir.get_attr(n, "alpha") == 3.0
    ir.set_attr(n, "beta", [])
    assert [a.name for a in n.attribute] == ["transA", "alpha"]
    ir.set_attr(n, "nothing", [])
    assert len(n.attribute) == 2
    with pytest.raises(Exception):
        ir.set_attr(n, "alpha", object())
    assert ir.get_attr(n, "alpha") == 3.0  # a bad value loses nothing
    twice = helper.make_node("Relu", ["a"], ["b"])
    twice.attribute.extend([helper.make_attribute("k", 1), helper.make_attribute("k", 2)])
    ir.remove_attr(twice, "k")
    assert [a.i for a in twice.attribute] == [2]
    ir.remove_attr(twice, "absent")

    g1 = helper.make_node("Gemm", ["a", "b"], ["c"], transA=1, alpha=1.0)
    g2 = helper.make_node("Gemm", ["a", "b"], ["d"], alpha=1.0, transA=1)
    g3 = helper.make_node("Gemm", ["a", "b"], ["d"], transA=1)
    assert ir.same_attr(g1, g2) and ir.same_attr(g1, g3)
    assert not ir.same_attr(g1, helper.make_node("MatMul", ["a", "b"], ["c"]))
    assert not ir.same_attr(g1, helper.make_node("Gemm", ["a", "b"], ["c"], transA=0))
    bn = graph_with(None, 15, {})
    b1 = helper.make_node("BatchNormalization", list("xsbmv"), ["y"], epsilon=1e-5)
    b2 = helper.make_node("BatchNormalization", list("xsbmv"), ["y"])
    assert not bn.same_attr(b1, b2)  # a stored float32 is not the default's double


# ----------------------------------------------------------- constants


def const_ir(opset=13):
    w = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "w")
    s = numpy_helper.from_array(np.array(2.0, np.float32), "s")
    nodes = [helper.make_node("MatMul", ["x", "w"], ["m"], name="mm"),
             helper.make_node("Mul", ["m", "s"], ["y"], name="mul")]
    return IRGraph(model_of(nodes, [vi("x", [1, 2])], [vi("y", [1, 3])], [w, s], opset))


def test_get_const():
    ir = const_ir()
    a = ir.get_const("w")
    assert a.tolist() == [[0, 1, 2], [3, 4, 5]] and a.dtype == np.float32
    a[0, 0] = 9
    assert ir.get_const("w")[0, 0] == 0
    t = ir.get_const("w", False)
    assert t is ir.model.graph.initializer[0] or t == ir.model.graph.initializer[0]
    t.name = "w"  # the model's own message
    assert ir.get_const("x") is None and ir.get_const("m") is None
    assert ir.get_const("s").shape == ()


_RNG = np.random.default_rng(5)


@pytest.mark.parametrize("tensor", [
    numpy_helper.from_array(_RNG.standard_normal((4, 3, 2)).astype(np.float32), "w"),
    numpy_helper.from_array(_RNG.standard_normal((5, 2)).astype(np.float16), "w"),
    numpy_helper.from_array(np.array([[-2 ** 40, 3]], np.int64), "w"),
    numpy_helper.from_array(np.array(1.5, np.float32), "w"),
    helper.make_tensor("w", T.FLOAT, [2, 2], [1.0, -2.0, 3.5, 0.0]),  # float_data, no raw bytes
    helper.make_tensor("w", T.BFLOAT16, [3], [1.0, -2.0, 0.5]),
], ids=["float32", "float16", "int64", "scalar", "float_data", "bfloat16"])
def test_read_array_is_onnx_values_and_never_writes_the_weight(tensor):
    ir = IRGraph(model_of([helper.make_node("Identity", ["w"], ["y"])], [], [vi("y", None)], [tensor]))
    want = numpy_helper.to_array(tensor)
    got = ir.get_const_view("w")
    np.testing.assert_array_equal(got, want.astype(got.dtype))
    assert got.shape == want.shape
    before = ir.model.graph.initializer[0].SerializeToString()
    if got.flags.writeable:
        # A copy of its own: a write stays in it.
        got[...] = 7
    else:
        with pytest.raises(ValueError):
            got[...] = 7
    assert ir.model.graph.initializer[0].SerializeToString() == before
    assert ir.get_const_view("y") is None and ir.get_const_view("x") is None


def test_constant_ranges_per_channel_of_a_transposed_view():
    from qelv.api.qparam_tools import get_const_min_max

    w = _RNG.standard_normal((3, 5)).astype(np.float32)
    node = helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")
    ir = IRGraph(model_of([node], [vi("x", [1, 3])], [vi("y", [1, 5])], [numpy_helper.from_array(w, "w")]))
    mins, maxs, how = get_const_min_max(ir, ir.node[0], "w", "channel")
    assert how == "channel" and mins == w.min(axis=0).tolist() and maxs == w.max(axis=0).tolist()
    np.testing.assert_array_equal(ir.get_const("w"), w)


def slice_node(*inputs):
    return helper.make_node("Slice", list(inputs), ["o"])


def test_get_const_optional():
    ir = const_ir()
    ir.operands["st"] = Operand()
    ir.operands["st"].shape = [2]
    sl = slice_node("x", "st", "en")
    assert ir.get_const_optional(sl, 3).tolist() == [0, 1]
    assert ir.get_const_optional(sl, 4).tolist() == [1, 1]
    assert ir.get_const_optional(sl, 3, False).dtype == np.int64
    ir.operands["st"].shape = [0]
    assert ir.get_const_optional(sl, 3).size == 0
    assert ir.get_const_optional(slice_node("x", "st", "en", ""), 3).size == 0
    for op in ("ReduceSum", "Split"):
        d = ir.get_const_optional(helper.make_node(op, ["x"], ["o"]), 1)
        assert d.dtype == np.float64 and d.shape == (0,)
    pad = helper.make_node("Pad", ["x", "p"], ["o"])
    assert ir.get_const_optional(pad, 2).tolist() == 0
    with pytest.raises(ValueError, match="Get optional const Pad of 3 fail!"):
        ir.get_const_optional(pad, 3)
    with pytest.raises(ValueError, match="Get optional const Slice of 1 fail!"):
        ir.get_const_optional(slice_node("x"), 1)
    # A given input that a node computes has no default.
    assert ir.get_const_optional(helper.make_node("Pad", ["x", "p", "m"], ["o"]), 2) is None
    assert ir.get_const_optional(ir.node[0], 1).shape == (2, 3)


def test_set_const_in_place_replaced_and_new():
    ir = const_ir()
    g = ir.model.graph
    before = (list(ir.consts), list(ir.inputs_with_const), [i.name for i in g.input])
    ir.set_const("w", np.ones((2, 3), np.float32))
    assert ir.get_const("w").tolist() == [[1] * 3] * 2
    assert (list(ir.consts), list(ir.inputs_with_const), [i.name for i in g.input]) == before
    ir.set_const("w", np.ones((2, 3), np.float64))
    assert g.initializer[ir.consts.index("w")].data_type == T.DOUBLE
    assert g.input[ir.inputs_with_const.index("w")].type.tensor_type.elem_type == T.DOUBLE
    assert (list(ir.consts), list(ir.inputs_with_const), [i.name for i in g.input]) == before
    ir.set_const("k", np.array(3, np.int64))
    assert ir.consts[-1] == "k" and ir.inputs_with_const[-1] == "k" and g.input[-1].name == "k"
    assert list(g.initializer[-1].dims) == [] and len(g.input[-1].type.tensor_type.shape.dim) == 0
    assert "k" not in ir.operands and "k" not in ir.inputs
    assert ir.get_const("k") == 3 and ir.get_shape("k") == []
    # A constant kept without graph input (an unused quantisation parameter)
    # gets its initializer replaced alone.
    g.initializer.append(numpy_helper.from_array(np.zeros(2, np.float32), "q_quant_scale"))
    ir.consts.append("q_quant_scale")
    n_inputs = len(g.input)
    ir.set_const("q_quant_scale", np.zeros(3, np.float32))
    assert ir.get_const("q_quant_scale").shape == (3,) and len(g.input) == n_inputs
    with pytest.raises(ValueError, match="Unsupport const data type"):
        ir.set_const("u", np.array(["text"]))


def _two_convs(w, shared=False, w_out=False):
    """x -> Conv(w) -> a, and a Conv(v) (or Conv(w) when ``shared``); ``w``
    is also a graph output with ``w_out``."""
    rng = np.random.default_rng(1)
    v = helper.make_tensor("v", T.FLOAT, [2, 2, 1, 1], rng.standard_normal(4).astype(np.float32))
    nodes = [helper.make_node("Conv", ["x", w.name], ["a"], name="c1"),
             helper.make_node("Conv", ["a", w.name if shared else "v"], ["y"], name="c2")]
    outs = [vi("y", [1, 2, 3, 3])] + ([vi(w.name, list(w.dims))] if w_out else [])
    return IRGraph(model_of(nodes, [vi("x", [1, 2, 3, 3])], outs, [w, v]))


@pytest.mark.parametrize("case", ["float", "double", "raw", "shared", "output", "quant_name", "too_small"])
def test_recycle_const_leaves_what_add_const_and_the_rebuild_leave(case):
    # The piece taking the memory of the weight it replaces gives, once the
    # rebuild has dropped the weight, the very model that a new constant
    # gives; where the weight may not be reused (other readers, a graph
    # output, a quantisation parameter, another form or too few values) it
    # is a new constant.
    rng = np.random.default_rng(0)
    dtype = np.float64 if case == "double" else np.float32
    values = rng.standard_normal((2, 2, 1, 1)).astype(dtype)
    name = "w_quant_scale" if case == "quant_name" else "w"
    if case == "raw":
        w = numpy_helper.from_array(values, name)
    else:
        w = helper.make_tensor(name, helper.np_dtype_to_tensor_dtype(values.dtype), values.shape, values.reshape(-1))
    piece = np.concatenate([values] * 2) if case == "too_small" else values[::-1]
    models = []
    for recycle in (True, False):
        ir = _two_convs(copy.deepcopy(w), shared=case == "shared", w_out=case == "output")
        c1 = ir.node[0]
        n_inits = len(ir.model.graph.initializer)
        if recycle:
            new = ir.recycle_const(name, name + "_piece", piece, leaving=(c1,))
            reused = len(ir.model.graph.initializer) == n_inits
        else:
            new = ir.add_const(name + "_piece", piece)
        assert new == name + "_piece" and new in ir.consts and new in ir.inputs_with_const
        np.testing.assert_array_equal(ir.get_const(new), piece)
        assert ir.unique_name(name) != name  # taken until the rebuild
        c1.input[1] = new
        ir.rebuild()
        models.append(ir.model.SerializeToString())
    assert reused == (case in ("float", "double"))
    assert models[0] == models[1]


@pytest.mark.parametrize("later", [None, "compact", "within", "settle"])
@pytest.mark.parametrize("form", ["float", "raw", "raw_double", "raw_float16"])
def test_reshape_const_is_set_const_of_the_reshaped_values(monkeypatch, form, later):
    # A large weight of raw float data keeps its bytes and gets its new
    # dimensions; the next compaction (or the rule engine's settling, where
    # none came) writes them as the typed field. Every way ends in the model
    # that set_const of the reshaped values gives.
    if later:
        monkeypatch.setattr(net_graph, "_SPILL_BYTES", 1)
    rng = np.random.default_rng(0)
    # (element type, its bits, a NaN with a payload)
    dtype, bits, nan = {"raw_double": (np.float64, np.uint64, 0x7FF8000000001234),
                        "raw_float16": (np.float16, np.uint16, 0x7E12)}.get(form, (np.float32, np.uint32, 0x7FC01234))
    values = rng.standard_normal((4, 18)).astype(dtype)
    # Bit patterns that a copy through floats could change: a NaN with a
    # payload, -0 and a subnormal.
    values.reshape(-1)[:3] = np.array([nan, 1 << (8 * values.itemsize - 1), 1], bits).view(dtype)
    w = (helper.make_tensor("w", T.FLOAT, values.shape, values.reshape(-1)) if form == "float"
         else numpy_helper.from_array(values, "w"))
    models = []
    for reshape in (True, False):
        ir = _two_convs(copy.deepcopy(w))
        if reshape:
            stale = ir.stale_bytes
            ir.reshape_const("w", [4, 2, 3, 3])
            # The values written anew count as let go of the moment they
            # are, though the compaction writes them: it comes when it did.
            assert ir.stale_bytes - stale == (0 if form == "float" else values.nbytes)
            t = ir.get_const("w", False)
            assert list(t.dims) == [4, 2, 3, 3]
            assert t.HasField("raw_data") == (later is not None and form in ("raw", "raw_double"))
            np.testing.assert_array_equal(ir.get_const("w").view(bits), values.reshape(4, 2, 3, 3).view(bits))
            if later == "settle":
                ir.settle_typed()
            elif later:
                ir.compact(keep_tables=later == "within")
        else:
            ir.set_const("w", values.reshape(4, 2, 3, 3))
        models.append(ir.model.SerializeToString())
    assert models[0] == models[1]
    # A compaction leaves nothing to settle.
    if later:
        ir = _two_convs(copy.deepcopy(w))
        ir.reshape_const("w", [4, 2, 3, 3])
        ir.compact()
        before = ir.model.SerializeToString()
        ir.settle_typed()
        assert ir.model.SerializeToString() == before == models[1]


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64, np.float16, np.bool_])
def test_set_const_writes_what_make_tensor_writes(dtype):
    # New constants hold their values in the typed field, exactly as
    # onnx.helper.make_tensor lays them down (bit patterns of NaN, inf and
    # -0 included), for scalars, empty and large arrays.
    special = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-45, 3.5], np.float64)
    arrays = [np.array(7), np.zeros((0, 3)), np.arange(100009).reshape(7, -1) % 251 - 120]
    if np.dtype(dtype).kind == "f":
        arrays.append(special)
    ir = const_ir()
    for k, values in enumerate(arrays):
        arr = np.asarray(values).astype(dtype)
        name = "new_{}".format(k)
        ir.set_const(name, arr)
        code = helper.np_dtype_to_tensor_dtype(arr.dtype)
        expected = helper.make_tensor(name, code, list(arr.shape), arr.reshape(-1))
        got = ir.get_const(name, False)
        assert got.SerializePartialToString() == expected.SerializePartialToString() or got == expected
        assert not got.raw_data
        np.testing.assert_array_equal(ir.get_const(name), arr)
        assert ir.get_const(name).dtype == arr.dtype
    # A constant rewritten with other dimensions or type is written anew where
    # it stands, nothing of its old data left (``w`` held raw bytes).
    for name, values in (("w", arrays[-1]), ("new_0", np.ones((4, 5)))):
        arr = np.asarray(values).astype(dtype)
        pos = ir.consts.index(name)
        ir.set_const(name, arr)
        expected = helper.make_tensor(name, helper.np_dtype_to_tensor_dtype(arr.dtype), list(arr.shape),
                                      arr.reshape(-1))
        assert ir.consts.index(name) == pos
        assert ir.model.graph.initializer[pos].SerializeToString() == expected.SerializeToString()
        record = ir.model.graph.input[ir.inputs_with_const.index(name)]
        assert [d.dim_value for d in record.type.tensor_type.shape.dim] == list(arr.shape)


@pytest.mark.parametrize("keep_tables", [False, True])
@pytest.mark.parametrize("way", ["copied", "spilled", "no scratch file"])
def test_compact_keeps_the_model_and_links_the_tables_to_the_new_one(monkeypatch, way, keep_tables):
    # Large constants go through a scratch file (here every one: "w" as its
    # packed floats, "s" of raw data as protobuf serialises it); without a
    # scratch file, or with none large, the whole model is copied.
    from qelv.api import net_graph

    written = []
    real_write = net_graph._write_record
    monkeypatch.setattr(net_graph, "_write_record", lambda out, t, *a: written.append(t.name) or real_write(out, t, *a))
    if way != "copied":
        monkeypatch.setattr(net_graph, "_SPILL_BYTES", 1)
    if way == "no scratch file":
        def refused():
            raise OSError(28, "No space left on device")

        monkeypatch.setattr("tempfile.TemporaryFile", refused)
    ir = const_ir()
    ir.set_const("w", np.ones((2, 5), np.float32))  # the old tensor's memory stays with the message
    ir.model.graph.initializer[1].doc_string = "kept"
    old = ir.model
    tables = (list(ir.consts), list(ir.inputs), list(ir.inputs_with_const), list(ir.outputs), ir.can_frees,
              {k: (op.shape, op.dtype, len(op.outputs)) for k, op in ir.operands.items()})
    operands = ir.operands
    if keep_tables:
        # A table a scan has edited since the last rebuild: kept as it is,
        # where deriving it again would give another.
        operands["m"].shape = [7, 7]
        tables[-1]["m"] = ([7, 7], np.dtype(np.float32), 1)
        # A name handed out stays taken although no node carries it yet.
        given = ir.unique_name("fresh")
    ir.compact(keep_tables=keep_tables)
    assert written == (["w", "s"] if way == "spilled" else [])
    assert ir.model is not old and ir.model.SerializeToString() == old.SerializeToString()
    assert tables == (ir.consts, ir.inputs, ir.inputs_with_const, ir.outputs, ir.can_frees,
                      {k: (op.shape, op.dtype, len(op.outputs)) for k, op in ir.operands.items()})
    assert (ir.operands is operands) == keep_tables
    if keep_tables:
        assert ir.unique_name("fresh") == given + "_1"
    nodes = ir.model.graph.node
    assert ir.operands["m"].input is nodes[0] and ir.operands["m"].outputs[0] is nodes[1]
    assert ir.node is nodes or ir.node == nodes
    # Edits through the tables reach the new model.
    ir.operands["m"].input.name = "renamed"
    ir.next_nodes("m")[0].name = "renamed_too"
    assert [n.name for n in ir.model.graph.node] == ["renamed", "renamed_too"]
    assert ir.graph is ir.model.graph or ir.graph == ir.model.graph
    ir.set_const("s", np.array(4.0, np.float32))
    assert ir.get_const("s") == 4.0 and numpy_helper.to_array(ir.model.graph.initializer[1]) == 4.0


@pytest.mark.parametrize("keep_tables", [False, True])
@pytest.mark.parametrize("stop", ["writing", "reading back", "read back refused"])
def test_compact_stopped_midway_keeps_the_model_or_leaves_none(monkeypatch, stop, keep_tables):
    # An interrupt (or a failure) while compact writes its scratch file leaves
    # the IR as it was; one while the records are read back, when the file
    # holds the only copy of those weights, lets them all be put back before
    # it goes on; a read-back that cannot be done leaves no model that looks
    # whole. The nameless scratch file is closed on every way out.
    import tempfile

    from qelv.api import net_graph

    monkeypatch.setattr(net_graph, "_SPILL_BYTES", 1)
    files = []
    real_file = tempfile.TemporaryFile
    monkeypatch.setattr(tempfile, "TemporaryFile", lambda: files.append(real_file()) or files[-1])
    ir = const_ir()
    want = ir.model.SerializeToString()
    calls = []
    if stop == "writing":
        real_write = net_graph._write_record

        def write(out, t, *a):
            calls.append(t.name)
            if len(calls) == 2:
                raise KeyboardInterrupt
            return real_write(out, t, *a)

        monkeypatch.setattr(net_graph, "_write_record", write)
    else:
        real_restore = IRGraph.restore_values

        def restore(self, records):
            calls.append(1)
            if stop == "read back refused" or len(calls) == 1:
                for _ in records:
                    raise KeyboardInterrupt  # after the first record is read
            return real_restore(self, records)

        monkeypatch.setattr(IRGraph, "restore_values", restore)
    with pytest.raises(KeyboardInterrupt):
        ir.compact(keep_tables=keep_tables)
    assert len(files) == 1 and files[0].closed
    if stop == "read back refused":
        assert ir.model is None
    else:
        assert ir.model.SerializeToString() == want
        assert ir.get_const("w").tolist() == [[0, 1, 2], [3, 4, 5]] and ir.next_nodes("m")[0].name == "mul"
        # The tables name the nodes of the model the IR holds.
        nodes = ir.model.graph.node
        assert ir.operands["m"].input is nodes[0] and ir.operands["m"].outputs == [nodes[1]]
        assert ir.operands["m"].outputs[0] is nodes[1] and ir.node == nodes


def test_get_array():
    ir = const_ir()
    assert ir.get_array(None) is None
    raw = numpy_helper.from_array(np.array(2.5, np.float32), "r")
    assert raw.HasField("raw_data")
    typed = helper.make_tensor("t", T.FLOAT, [], [2.5])
    for t in (raw, typed):
        a = ir.get_array(t)
        assert a.shape == () and a.dtype == np.float32 and a == 2.5
    empty = helper.make_tensor("e", T.FLOAT, [0], [])
    assert ir.get_array(empty).shape == (0,)
    # Values of the typed float fields: those of to_array, bit for bit, in
    # an array of the caller's own.
    for code, dtype in ((T.FLOAT, np.float32), (T.DOUBLE, np.float64)):
        values = np.array([[np.nan, -0.0, np.inf], [1e-45, 2.5, -3]], dtype)
        t = helper.make_tensor("t", code, [2, 3], values.reshape(-1))
        a = ir.get_array(t)
        assert a.dtype == dtype and a.shape == (2, 3) and a.tobytes() == numpy_helper.to_array(t).tobytes()
        a[0, 0] = 1
        assert np.isnan(numpy_helper.to_array(t)[0, 0])
    with pytest.raises(ValueError):
        ir.get_array(helper.make_tensor("short", T.FLOAT, [2, 3], [1.0] * 5))


@pytest.mark.parametrize("dtype, elem", [(np.float32, T.FLOAT), (np.int64, T.INT64),
                                          (np.int32, T.INT32), (np.int8, T.INT8),
                                          (np.float16, T.FLOAT16), (np.bool_, T.BOOL)])
@pytest.mark.parametrize("raw", [False, True])
def test_set_array_writes_the_field_that_holds_the_values(dtype, elem, raw):
    ir = const_ir()
    old = np.array([[0, 1, 0], [1, 0, 1]], dtype=dtype)
    t = helper.make_tensor("t", elem, [2, 3], old.reshape(-1).tolist() if not raw else
                           old.tobytes(), raw=raw)
    new = np.array([[1, 0, 1], [0, 1, 1]], dtype=dtype)
    fields = [f.name for f, _ in t.ListFields()]
    assert ir.set_array(t, new) is True
    assert [f.name for f, _ in t.ListFields()] == fields
    assert numpy_helper.to_array(t).tolist() == new.tolist()
    assert ir.set_array(t, new.reshape(3, 2)) is False
    assert ir.set_array(t, new.astype(np.float64 if dtype != np.float64 else np.float32)) is False
    assert numpy_helper.to_array(t).tolist() == new.tolist()


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16, np.uint16, np.int64, np.bool_, "bfloat16",
                                   np.int8, np.uint8, np.int16, np.int32, np.uint32, np.uint64, np.complex64,
                                   "int4"])
def test_set_array_of_raw_data_writes_what_from_array_writes(dtype):
    # Values with NaN payloads, -0 and subnormals where the type has them;
    # bfloat16, int4 (two to a byte) and complex (no plain bytes of their
    # own in NumPy's sense) go through from_array itself. The values come
    # in C order whatever the array's memory order: Fortran, a strided
    # view, a 0-d array.
    import ml_dtypes

    dtype = np.dtype({"bfloat16": ml_dtypes.bfloat16, "int4": ml_dtypes.int4}.get(dtype, dtype))
    bits = np.arange(24, dtype=np.uint8) * 37
    if dtype == ml_dtypes.int4:
        bits = (bits % 16).astype(np.int8) - 8
    values = (bits.view(dtype) if dtype.itemsize < 2 else
              np.resize(bits, 24 * dtype.itemsize).view(dtype)).reshape(2, -1)
    ir = const_ir()
    t = numpy_helper.from_array(np.zeros_like(values), "t")
    assert ir.set_array(t, values) is True
    assert t.raw_data == numpy_helper.from_array(values, "t").raw_data and not t.float_data
    if dtype != ml_dtypes.int4:  # (values of part of a byte are not counted)
        assert ir.stale_bytes == values.nbytes
    wide = np.repeat(values, 2, axis=1)
    for arr in (np.asfortranarray(values), wide[:, ::2], wide[:, ::2].T.copy().T, values[1, 2]):
        arr = np.asarray(arr)
        t = numpy_helper.from_array(np.zeros(arr.shape, dtype), "t")
        assert ir.set_array(t, arr) is True
        assert t.SerializeToString() == numpy_helper.from_array(np.array(arr, order="C"), "t").SerializeToString()
    # A big-endian array is no array of the tensor's element type: the
    # tensor is left as it is.
    if dtype.itemsize > 1 and dtype.kind in "fiuc":
        before = t.SerializeToString()
        assert ir.set_array(t, arr.astype(arr.dtype.newbyteorder(">"))) is False
        assert t.SerializeToString() == before
    empty = numpy_helper.from_array(np.zeros((0, 2), np.float32), "e")
    assert empty.HasField("raw_data") and empty.raw_data == b""
    with pytest.raises(ValueError, match="Unsupport const data type!"):
        ir.set_array(empty, np.zeros((0, 2), np.float32))


def test_set_array_of_float16_keeps_bit_patterns():
    ir = const_ir()
    t = helper.make_tensor("h", T.FLOAT16, [3], np.array([1.0, 2.0, 3.0], np.float16))
    assert len(t.int32_data) == 3
    ir.set_array(t, np.array([0.5, -1.5, 65504.0], np.float16))
    assert numpy_helper.to_array(t).tolist() == [0.5, -1.5, 65504.0]
    got = ir.get_array(t)
    assert got.dtype == np.float16 and got.tolist() == [0.5, -1.5, 65504.0]


def test_set_array_prefers_float_data_and_refuses_other_fields():
    ir = const_ir()
    t = helper.make_tensor("f", T.FLOAT, [2], [1.0, 2.0])
    t.raw_data = np.array([7, 8], np.float32).tobytes()
    ir.set_array(t, np.array([3, 4], np.float32))
    assert list(t.float_data) == [3, 4] and np.frombuffer(t.raw_data, np.float32).tolist() == [7, 8]
    d = helper.make_tensor("d", T.DOUBLE, [2], [1.0, 2.0])
    with pytest.raises(ValueError, match="Unsupport const data type!"):
        ir.set_array(d, np.array([3, 4], np.float64))
    assert list(d.double_data) == [1.0, 2.0]
    nothing = helper.make_tensor("n", T.FLOAT, [0], [])
    with pytest.raises(ValueError, match="Unsupport const data type!"):
        ir.set_array(nothing, np.zeros(0, np.float32))


# -------------------------------------------------------------- shapes


def test_shape_queries():
    ir = const_ir()
    s = ir.get_shape("m")
    assert s == [1, 3]
    s.append(7)
    assert ir.get_shape("m") == [1, 3] and ir.get_shape("m") is not ir.get_shape("m")
    assert ir.get_shape("w") == [2, 3] and ir.get_size("w") == 6 and ir.get_dtype("w") == np.float32
    assert ir.get_shape("s") == [] and ir.get_size("s") == 1
    assert ir.get_shape("?") is None and ir.get_size("?") is None and ir.get_dtype("?") is None
    ir.operands["blank"] = Operand()
    assert (ir.get_shape("blank"), ir.get_size("blank"), ir.get_dtype("blank")) == ([], 1, None)


def reshape_ir(shape=(12,)):
    nodes = [relu("x", "t", "a"), relu("t", "y", "b")]
    return IRGraph(model_of(nodes, [vi("x", list(shape))], [vi("y", list(shape))]))


@pytest.mark.parametrize("new, want", [([-1], [12]), ([2, -1], [2, 6]), ([3, 4], [3, 4]), ([12], [12])])
def test_set_shape_resolves_minus_one(new, want):
    ir = reshape_ir()
    assert ir.set_shape("t", new) is True
    assert ir.get_shape("t") == want
    vi_t = [v for v in ir.model.graph.value_info if v.name == "t"][0]
    assert [d.dim_value for d in vi_t.type.tensor_type.shape.dim] == want
    assert new != want or new is not ir.operands["t"].shape


@pytest.mark.parametrize("new, shown", [([5, -1], "[5, 2]"), ([-1, 3, -1], "[-1, 3, 4]"), ([5], "[5]")])
def test_set_shape_refuses_another_element_count(new, shown):
    ir = reshape_ir()
    with pytest.raises(ValueError, match=re.escape(
            "t: set shape = %s fail, ori_shape = [12]" % shown)):
        ir.set_shape("t", new)
    assert ir.get_shape("t") == [12]


def test_set_shape_of_a_constant_input_and_output():
    ir = const_ir()
    assert ir.set_shape("w", [3, 2]) is True
    g = ir.model.graph
    assert list(g.initializer[0].dims) == [3, 2]
    assert [d.dim_value for d in g.input[ir.inputs_with_const.index("w")].type.tensor_type.shape.dim] == [3, 2]
    assert ir.get_const("w").tolist() == [[0, 1], [2, 3], [4, 5]]
    assert ir.set_shape("y", [3]) and [d.dim_value for d in g.output[0].type.tensor_type.shape.dim] == [3]
    assert ir.set_shape("x", [2, 1]) and ir.get_shape("x") == [2, 1]
    assert ir.set_shape("nope", [1]) is False
    one = reshape_ir((1,))
    assert one.set_shape("t", []) and one.get_shape("t") == []



# ------------------------------------------------------ shape inference


def test_infer_shapes_silences_and_restores_descriptor_2(capfd, monkeypatch):
    real = onnx.shape_inference.infer_shapes

    def noisy(model, *a, **k):
        os.write(2, b"NOISE FROM INFERENCE\n")
        return real(model, *a, **k)

    monkeypatch.setattr(onnx.shape_inference, "infer_shapes", noisy)
    ir = IRGraph(chain(2))
    before = os.fstat(2)
    m = chain(2)
    out = ir.infer_shapes(m)
    assert out is not m and [v.name for v in out.graph.value_info] == ["t1"]
    after = os.fstat(2)
    assert (before.st_dev, before.st_ino) == (after.st_dev, after.st_ino)
    os.write(2, b"visible\n")
    err = capfd.readouterr().err
    assert "NOISE" not in err and "visible" in err


def test_infer_shapes_leaves_no_descriptor_behind_when_silencing_fails(monkeypatch):
    ir = IRGraph(chain(1))
    before = sorted(os.listdir("/proc/self/fd"))
    real = os.dup2

    def failing(fd, fd2, *a, **k):
        if fd2 == 2:
            raise OSError("no dup2")
        return real(fd, fd2, *a, **k)

    monkeypatch.setattr(os, "dup2", failing)
    with pytest.raises(OSError, match="no dup2"):
        ir.infer_shapes(chain(2))
    monkeypatch.undo()
    assert sorted(os.listdir("/proc/self/fd")) == before


def test_infer_shapes_retries_without_declared_output_shapes(capfd, monkeypatch):
    real = onnx_guard.infer_shapes
    calls = []

    def fails_first(model, *a, **k):
        calls.append([len(o.type.tensor_type.shape.dim) for o in model.graph.output])
        if len(calls) == 1:
            raise RuntimeError("conflicting shapes")
        return real(model, *a, **k)

    monkeypatch.setattr(onnx_guard, "infer_shapes", fails_first)
    ir = IRGraph(chain(1))
    calls.clear()
    m = chain(2)
    out = ir.infer_shapes(m)
    assert calls == [[2], [0]]
    assert [d.dim_value for d in out.graph.output[0].type.tensor_type.shape.dim] == [1, 4]
    # The retry failing too: the error passes, the caller's model keeps its
    # declared output shapes and descriptor 2 is back.
    monkeypatch.setattr(onnx_guard, "infer_shapes",
                        lambda *a, **k: (_ for _ in ()).throw(RuntimeError("broken")))
    m = chain(2)
    with pytest.raises(RuntimeError, match="broken"):
        ir.infer_shapes(m)
    assert [d.dim_value for d in m.graph.output[0].type.tensor_type.shape.dim] == [1, 4]
    os.write(2, b"still visible\n")
    assert "still visible" in capfd.readouterr().err


def test_infer_shapes_checks_the_structure_first_whenever_check_is_on(monkeypatch):
    seen = []

    def checker(m, *a, **k):
        # The checker sees the model before inference adds value records,
        # with every graph output given a shape of some rank.
        seen.append((len(m.graph.value_info),
                     [o.type.tensor_type.HasField("shape") for o in m.graph.output]))

    monkeypatch.setattr(onnx.checker, "check_model", checker)
    ir = IRGraph(chain(1))
    seen.clear()
    ir.infer_shapes(chain(2))
    ir.infer_shapes(chain(2), check=False)
    ir.infer_shapes(chain(2), False)
    assert seen == [(0, [True])]
    shapeless = model_of([relu("x", "t", "r0"), relu("t", "y", "r1")], [vi("x", [3])], [vi("y", None)])
    out = ir.infer_shapes(shapeless)
    assert seen[1] == (0, [True])
    assert not shapeless.graph.output[0].type.tensor_type.HasField("shape")
    assert [d.dim_value for d in out.graph.output[0].type.tensor_type.shape.dim] == [3]


def test_infer_shapes_refuses_a_malformed_graph_before_inference(monkeypatch):
    ran = []
    real = onnx_guard.infer_shapes
    monkeypatch.setattr(onnx_guard, "infer_shapes", lambda m: ran.append(m) or real(m))
    ir = IRGraph(chain(1))
    ran.clear()
    # y = EyeLike(x) with x declared nowhere: onnx's inference functions
    # read the missing type of x.
    undeclared = model_of([helper.make_node("EyeLike", ["x"], ["y"])], [], [vi("y", [2, 2])])
    with pytest.raises(ValueError, match="not a valid ONNX model: .*'x'"):
        ir.infer_shapes(undeclared)
    assert ran == []


def fake_custom(monkeypatch, op_type="cxGelu", shape_fn=None):
    calls = []

    def shape_infer(ir, node, in_shapes):
        calls.append((node.name, copy.deepcopy(in_shapes)))
        return shape_fn(in_shapes) if shape_fn else in_shapes

    monkeypatch.setitem(custom_op.custom_ops, op_type,
                        {"infer": lambda ir, node, inputs: inputs, "shape_infer": shape_infer})
    return calls


def test_a_model_with_custom_nodes_gets_their_shapes_and_a_check_of_its_structure(monkeypatch):
    calls = fake_custom(monkeypatch)
    domains = []
    monkeypatch.setattr(onnx.checker, "check_model",
                        lambda m, *a, **k: domains.append([n.domain for n in m.graph.node]))
    nodes = [helper.make_node("cxGelu", ["x"], ["g"], name="gelu"), relu("g", "y", "r")]
    ir = IRGraph(model_of(nodes, [vi("x", [1, 8])], [vi("y", None)]))
    # The checker knows no schema of the custom type: it checks the node as
    # one of a domain of its own, and the model keeps the default domain.
    assert domains and all(d == [onnx_guard._PRIVATE_DOMAIN, ""] for d in domains)
    # A model whose own nodes name that domain gets another one for the check
    # (the record check, which refuses an operator of a domain without
    # schemas, is not what this looks at).
    monkeypatch.setattr(onnx_guard, "check_records", lambda m: None)
    taken = model_of([helper.make_node("Relu", ["x"], ["y"], domain=onnx_guard._PRIVATE_DOMAIN)],
                     [vi("x", [1])], [vi("y", None)])
    taken.opset_import.append(helper.make_opsetid(onnx_guard._PRIVATE_DOMAIN, 1))
    taken.graph.node.append(helper.make_node("cxGelu", ["y"], ["z"]))
    taken.graph.output.append(vi("z", None))
    domains.clear()
    assert [n.domain for n in IRGraph(taken).node] == [onnx_guard._PRIVATE_DOMAIN, ""]
    assert domains[0] == [onnx_guard._PRIVATE_DOMAIN, onnx_guard._PRIVATE_DOMAIN + ".1"]
    assert [n.domain for n in ir.node] == ["", ""]
    assert [o.domain for o in ir.model.opset_import] == [""]
    assert ir.has_custom_op
    assert calls[0] == ("gelu", [[1, 8]])
    assert ir.get_shape("g") == [1, 8] and ir.get_shape("y") == [1, 8]
    # Once set, the flag stays, even without custom nodes.
    ir.node[0].op_type = "Relu"
    ir.rebuild()
    assert ir.has_custom_op


# ------------------------------------------------------------- cleaning


def test_cleaning_gives_every_initializer_a_matching_graph_input():
    w = numpy_helper.from_array(np.ones((2, 3), np.float32), "w")
    b = numpy_helper.from_array(np.ones((3,), np.float32), "b")
    c = numpy_helper.from_array(np.ones((1, 3), np.float32), "c")
    nodes = [helper.make_node("MatMul", ["x", "w"], ["m"]),
             helper.make_node("Add", ["m", "b"], ["a"]),
             helper.make_node("Add", ["a", "c"], ["y"])]
    inputs = [vi("x", [1, 2]), vi("b", [3]),  # same dims: kept in place
              vi("c", ["n", 3])]  # symbolic: replaced at the end
    ir = IRGraph(model_of(nodes, inputs, [vi("y", [1, 3])], [w, b, c]))
    g = ir.model.graph
    assert [i.name for i in g.input] == ["x", "b", "w", "c"]
    dims = {i.name: [d.dim_value for d in i.type.tensor_type.shape.dim] for i in g.input}
    assert dims == {"x": [1, 2], "b": [3], "w": [2, 3], "c": [1, 3]}


def test_cleaning_drops_what_nothing_uses():
    k = numpy_helper.from_array(np.ones(2, np.float32), "unused")
    q = numpy_helper.from_array(np.ones(1, np.float32), "t_quant_scale")
    qz = numpy_helper.from_array(np.ones(1, np.float32), "t_quant_zero_point")
    inputs = [vi("x", [2]), vi("spare", [2]), vi("s_quant_min", [1]),
              vi("t_quant_zero_point", [1])]
    ghosts = [vi("ghost", [5]), vi("y", [2])]
    m = model_of([relu("x", "y")], inputs, [vi("y", [2])], [k, q, qz], value_info=ghosts)
    ir = IRGraph(m)
    g = ir.model.graph
    # Unused input and initializer go; quantisation parameters stay (the
    # input made for the scale does not); value information of names that no
    # node reads goes.
    assert [i.name for i in g.input] == ["x", "s_quant_min", "t_quant_zero_point"]
    assert [t.name for t in g.initializer] == ["t_quant_scale", "t_quant_zero_point"]
    assert [v.name for v in g.value_info] == []
    assert ir.inputs == ["x", "s_quant_min"]


def test_deep_cleaning_drops_value_information_before_inference(monkeypatch):
    seen = []
    real = IRGraph.infer_shapes

    def spy(self, model, check=True):
        seen.append([v.name for v in model.graph.value_info])
        return real(self, model, check)

    monkeypatch.setattr(IRGraph, "infer_shapes", spy)
    ir = IRGraph(chain(3))
    seen.clear()
    ir.rebuild()
    assert seen == [["t1", "t2"]]
    seen.clear()
    ir.rebuild(deep_clean=True)
    assert seen == [[]]
    assert [v.name for v in ir.model.graph.value_info] == ["t1", "t2"]


@pytest.mark.parametrize("opset, axis", [(11, 1), (11, -2), (13, 1)])
def test_cleaning_repairs_split_outputs_that_inference_left_without_shape(monkeypatch, opset, axis):
    real = IRGraph.infer_shapes
    calls = []

    def forgetful(self, model, check=True):
        out = real(self, model, check)
        calls.append(1)
        if len(calls) == 1:
            for v in out.graph.value_info:
                if v.name in ("p", "q"):
                    v.type.tensor_type.ClearField("shape")
        return out

    inits = []
    if opset >= 13:
        inits = [numpy_helper.from_array(np.array([2, 3], np.int64), "sp")]
        split = helper.make_node("Split", ["x", "sp"], ["p", "q"], axis=axis)
    else:
        split = helper.make_node("Split", ["x"], ["p", "q"], axis=axis, split=[2, 3])
    nodes = [split, relu("p", "y1"), relu("q", "y2")]
    m = model_of(nodes, [vi("x", [1, 5, 4])], [vi("y1", None), vi("y2", None)], inits, opset)
    monkeypatch.setattr(IRGraph, "infer_shapes", forgetful)
    ir = IRGraph(m)
    assert ir.get_shape("p") == [1, 2, 4] and ir.get_shape("q") == [1, 3, 4]
    assert len(calls) == 2


# --------------------------------------------------------------- rebuild


def test_rebuild_repairs_negative_extents(caplog, monkeypatch):
    flags = []
    real = IRGraph._clean_model
    monkeypatch.setattr(IRGraph, "_clean_model",
                        lambda self, deep: (flags.append(deep), real(self, deep))[1])
    m = model_of([relu("x", "y")], [vi("x", [-1, 3, "n", 4])], [vi("y", None)])
    ir = IRGraph(m)
    assert "The shape [-1, 3, None, 4] of 'x' is not support! Try fix it to [1, 3, None, 4], " \
           "But may cause error!" in caplog.text
    assert flags == [True]
    assert ir.get_shape("x") == [1, 3, None, 4]
    assert ir.model.graph.input[0].type.tensor_type.shape.dim[2].dim_param == "n"


def test_rebuild_cleans_deeply_after_a_typeless_value_record(caplog, monkeypatch):
    flags = []
    real = IRGraph._clean_model
    monkeypatch.setattr(IRGraph, "_clean_model",
                        lambda self, deep: (flags.append(deep), real(self, deep))[1])
    m = chain(2)
    m.graph.value_info.add().name = "t1"
    IRGraph(m)
    assert "The type of 't1' is wrong! Try clean it!" in caplog.text
    assert flags == [True]


def test_rebuild_refuses_sequence_construct_unless_a_custom_node_comes_first(monkeypatch):
    fake_custom(monkeypatch)
    seq = helper.make_node("SequenceConstruct", ["x"], ["s"], name="seq")
    gelu = helper.make_node("cxGelu", ["x"], ["g"], name="gelu")
    outs = [vi("g", [2])]
    seq_out = helper.make_tensor_sequence_value_info("s", T.FLOAT, None)
    with pytest.raises(ValueError, match=re.escape(
            "The Op of 'SequenceConstruct' is not supported yet, please remove it and try again!")):
        IRGraph(model_of([seq, gelu], [vi("x", [2])], outs + [seq_out]))
    ir = IRGraph(model_of([gelu, seq], [vi("x", [2])], outs + [seq_out]))
    assert ir.has_custom_op and ir.get_dtype("s") == np.float32 and ir.get_shape("s") == []


def test_rebuild_of_odd_graphs(monkeypatch):
    # No nodes at all.
    ir = IRGraph(model_of([], [vi("x", [2])], [vi("x", [2])]))
    assert ir.can_frees == [] and list(ir.operands) == ["x"] and ir.inputs == ["x"]
    # Two nodes writing one name: the later is its producer. An unnamed
    # output is a record of its own.
    nodes = [relu("x", "t", "first"), relu("x", "t", "second"),
             helper.make_node("Dropout", ["t"], ["y", ""], name="drop")]
    # (The checker, which wants single assignment, is kept out of it.)
    monkeypatch.setattr(onnx.checker, "check_model", lambda *a, **k: None)
    ir = IRGraph(model_of(nodes, [vi("x", [2])], [vi("y", None)], opset=11))
    assert ir.operands["t"].input.name == "second"
    assert ir.operands[""].input.name == "drop" and ir.operands[""].outputs == []


# ------------------------------------------------------------ make_model


def test_make_model(monkeypatch):
    ir = IRGraph(chain(1))
    g = chain(2).graph
    m = ir.make_model(g)
    assert [(o.domain, o.version) for o in m.opset_import] == [("", 12)]
    assert m.producer_name == "zq"
    g.node[0].op_type = "Abs"
    assert m.graph.node[0].op_type == "Relu"
    assert [v.name for v in m.graph.value_info] == ["t1"]
    checked = []
    monkeypatch.setattr(onnx.checker, "check_model", lambda *a, **k: checked.append(1))
    ir.make_model(chain(2).graph, 15, check=False)
    assert checked == []
    assert ir.make_model(chain(2).graph, opset=15).opset_import[0].version == 15
    assert checked == [1]


def test_make_model_keeps_the_imports_of_other_domains():
    ir = IRGraph(chain(1))
    others = [helper.make_opsetid("ai.onnx.ml", 3), helper.make_opsetid("", 11)]
    m = ir.make_model(chain(2).graph, 12, other_opsets=others)
    assert [(o.domain, o.version) for o in m.opset_import] == [("", 12), ("ai.onnx.ml", 3)]
    assert [(o.domain, o.version) for o in others] == [("ai.onnx.ml", 3), ("", 11)]


def ml_first_model():
    """x -> Binarizer (ai.onnx.ml) -> b -> Relu -> y, the ml domain's opset
    import listed before the default one."""
    nodes = [helper.make_node("Binarizer", ["x"], ["b"], name="bin", domain="ai.onnx.ml", threshold=0.5),
             relu("b", "y", "relu")]
    g = helper.make_graph(nodes, "g", [vi("x", [2, 3])], [vi("y", [2, 3])])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("ai.onnx.ml", 3), helper.make_opsetid("", 12)])


def test_opset_queries_read_the_default_domain_entry():
    from qelv.api.net_graph import default_opset

    m = ml_first_model()
    assert default_opset(m) == 12
    m.opset_import[1].domain = "ai.onnx"
    assert default_opset(m) == 12
    del m.opset_import[1]
    assert default_opset(m) is None
    # Attribute defaults keyed by opset follow the default domain too.
    ir = IRGraph(ml_first_model())
    ir.def_attr = dict(ir.def_attr, Relu={12: {"alpha": 0.25}, 3: {"alpha": 3.0}})
    assert ir.get_attr(ir.model.graph.node[1], "alpha") == 0.25


def test_layers_of_a_model_with_nodes_of_another_domain():
    ir = IRGraph(ml_first_model())
    layers, _ = ir.create_ir_layers(log=False)
    for layer in layers:
        assert sorted((o.domain, o.version) for o in layer.opset_import) == [("", 12), ("ai.onnx.ml", 3)]
    x = np.array([[0.1, 0.6, 0.5], [2.0, -1.0, 0.9]], np.float32)
    feed = {"x": x}
    for layer in layers:
        outs = run(layer, {i.name: feed[i.name] for i in layer.graph.input})
        feed.update(zip([o.name for o in layer.graph.output], outs))
    np.testing.assert_array_equal(feed["y"], run(ml_first_model(), {"x": x})[0])


# ---------------------------------------------------------------- counts


def test_calc_params_tflops():
    w = numpy_helper.from_array(np.zeros((64, 64, 3, 3), np.float32), "w")
    b = numpy_helper.from_array(np.zeros((64,), np.float32), "b")
    conv = helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    ir = IRGraph(model_of([conv], [vi("x", [1, 64, 56, 56])], [vi("y", None)], [w, b]))
    params, tflops = ir.calc_params_tflops()
    assert params == (64 * 64 * 9 + 64) * 4 / 1024 / 1024
    assert tflops == pytest.approx(0.000231612416, rel=1e-12)
    # 262144 int8 elements are 1.0 MiB all the same; MatMul multiplies the
    # element counts of its inputs.
    k = numpy_helper.from_array(np.zeros((512, 512), np.int8), "k")
    k2 = numpy_helper.from_array(np.zeros((512, 1000), np.float32), "k2")
    mm = helper.make_node("MatMul", ["x", "k2"], ["y"])
    ir = IRGraph(model_of([mm, helper.make_node("Cast", ["k"], ["z"], to=1)],
                          [vi("x", [1, 512])], [vi("y", None), vi("z", None)], [k, k2]))
    params, tflops = ir.calc_params_tflops()
    assert params == pytest.approx(1.0 + 512 * 1000 * 4 / 2 ** 20)
    assert tflops == 512 * (512 * 1000) * 2 / 1e12
    # Add counts its first input only; five-input batch norm twice its output.
    bias = numpy_helper.from_array(np.zeros((1, 64, 1, 1), np.float32), "bias")
    for order, macs in ((["x", "bias"], 200704), (["bias", "x"], 64)):
        ir = IRGraph(model_of([helper.make_node("Add", order, ["y"])],
                              [vi("x", [1, 64, 56, 56])], [vi("y", None)], [bias]))
        assert ir.calc_params_tflops()[1] == macs * 2 / 1e12
    assert IRGraph(model_of([helper.make_node("Sigmoid", ["x"], ["y"])], [vi("x", [2])],
                            [vi("y", [2])])).calc_params_tflops() == (0.0, 0.0)


# ----------------------------------------------------------- annotations


def test_get_quant_ann():
    ir = IRGraph(chain(1))
    assert ir.get_quant_ann("x", "dtype") == ""
    anns = ir.model.graph.quantization_annotation
    for tensor, entries in (("x", [("qmethod", "layer")]),
                            ("x", [("dtype", "int8"), ("dtype", "int16")]),
                            ("x", [("dtype", "uint8")]),
                            ("y", [("dtype", "")])):
        a = anns.add()
        a.tensor_name = tensor
        for key, value in entries:
            e = a.quant_parameter_tensor_names.add()
            e.key, e.value = key, value
    assert ir.get_quant_ann("x", "dtype") == "int8"
    assert ir.get_quant_ann("x", "qmethod") == "layer"
    assert ir.get_quant_ann("x", "DTYPE") == ""
    assert ir.get_quant_ann("y", "dtype") == ""
    assert ir.get_quant_ann("z", "dtype") == ""


# ----------------------------------------------------- per-layer models


def layered_ir(second="Relu", extra=(), fuse_target="r", name_a="A"):
    """A (Conv) -> Relu -> B (Sigmoid), optionally more readers of A's output."""
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((2, 2, 1, 1)).astype(np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], name=name_a),
             helper.make_node(second, ["a"], [fuse_target], name="act"),
             helper.make_node("Sigmoid", [fuse_target], ["y"], name="B")] + list(extra)
    outs = [vi("y", None)] + [vi(n.output[0], None) for n in extra]
    return IRGraph(model_of(nodes, [vi("x", [1, 2, 3, 3])], outs, [w]))


def test_layers_one_per_node_with_their_can_frees():
    ir = layered_ir()
    layers, frees = ir.create_ir_layers(log=False)
    assert len(layers) == 3 and frees == ir.can_frees == [["x"], ["a"], ["r"]]
    assert frees[0] is not ir.can_frees[0]
    first = layers[0].graph
    assert [i.name for i in first.input] == ["x", "w"] and [t.name for t in first.initializer] == ["w"]
    assert [o.name for o in first.output] == ["a"] and first.name == "A"
    assert layers[0].producer_name == "zq" and layers[0].opset_import[0].version == 13
    assert [i.name for i in layers[1].graph.input] == ["a"]
    dims = [d.dim_value for d in layers[1].graph.input[0].type.tensor_type.shape.dim]
    assert dims == [1, 2, 3, 3]


def test_layers_fuse_an_only_relu_or_clip():
    ir = layered_ir()
    layers, frees = ir.create_ir_layers(fuse_relu=True, log=False)
    assert len(layers) == 2
    assert [n.op_type for n in layers[0].graph.node] == ["Conv", "Relu"]
    assert [o.name for o in layers[0].graph.output] == ["r"]
    assert frees == [["x", "a"], ["r"]]
    assert ir.can_frees == [["x"], ["a"], ["r"]]
    # B reads the Relu output with the value information inferred for it.
    assert [d.dim_value for d in layers[1].graph.input[0].type.tensor_type.shape.dim] == [1, 2, 3, 3]
    # fake_convert on the activation's input keeps them apart.
    layers, _ = ir.create_ir_layers(True, {"a": {"fake_convert": 1}, "r": {}}, False)
    assert len(layers) == 3
    layers, _ = ir.create_ir_layers(True, {"a": {"scale": 1}}, False)
    assert len(layers) == 2


@pytest.mark.parametrize("kw", [
    dict(extra=[helper.make_node("Tanh", ["a"], ["t"], name="T")]),  # two readers
    dict(second="Relu", name_a="", extra=[]),  # blank name: still fused
])
def test_layers_fusion_rules(kw):
    ir = layered_ir(**kw)
    layers, _ = ir.create_ir_layers(fuse_relu=True, log=False)
    if kw.get("extra"):
        assert len(layers) == 4
    else:
        assert len(layers) == 2 and layers[0].graph.name == "a"


def test_layers_never_start_a_fusion_at_an_activation():
    nodes = [relu("x", "a", "r1"), relu("a", "b", "r2"), relu("b", "y", "r3")]
    ir = IRGraph(model_of(nodes, [vi("x", [2])], [vi("y", None)]))
    layers, _ = ir.create_ir_layers(fuse_relu=True, log=False)
    assert len(layers) == 3


def test_layers_fuse_a_clip_with_its_constants():
    lo = numpy_helper.from_array(np.array(0.0, np.float32), "lo")
    hi = numpy_helper.from_array(np.array(6.0, np.float32), "hi")
    for clip_in, want in ((["m", "lo", "hi"], ["x", "lo", "hi"]), (["m", "", "hi"], ["x", "hi"])):
        nodes = [helper.make_node("Mul", ["x", "x"], ["m"], name="mul"),
                 helper.make_node("Clip", clip_in, ["y"], name="clip")]
        ir = IRGraph(model_of(nodes, [vi("x", [2])], [vi("y", None)], [lo, hi]))
        layers, frees = ir.create_ir_layers(fuse_relu=True, log=False)
        g = layers[0].graph
        assert len(layers) == 1 and [i.name for i in g.input] == want
        assert [t.name for t in g.initializer] == want[1:]
        x = np.array([-2.0, 3.0], np.float32)
        assert run(layers[0], {"x": x})[0].tolist() == [4.0, 6.0]


def test_lent_layers_hold_shells_of_the_large_weights_and_run_as_copies_do():
    """A single-node layer takes the shells as it is made; a fused
    Conv + Relu, which the checker and inference see, gets them afterwards.
    Either runs as the layer holding copies does, from the IR's values."""
    from qelv.api.session import Session, is_lent

    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((256, 128, 3, 3)).astype(np.float32), "w")
    b = numpy_helper.from_array(rng.standard_normal(256).astype(np.float32), "b")
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1], name="conv"),
             relu("c", "y", "relu")]
    x = rng.standard_normal((1, 128, 4, 4)).astype(np.float32)
    for fuse in (False, True):
        ir = IRGraph(model_of(nodes, [vi("x", [1, 128, 4, 4])], [vi("y", None)], [w, b]))
        before = ir.model.SerializeToString()
        copies, _ = ir.create_ir_layers(fuse_relu=fuse, log=False)
        lent, _ = ir.create_ir_layers(fuse_relu=fuse, log=False, lent=True)
        assert len(lent) == (1 if fuse else 2)
        inits = {t.name: t for t in lent[0].graph.initializer}
        assert is_lent(inits["w"]) and not inits["w"].raw_data and list(inits["w"].dims) == [256, 128, 3, 3]
        assert not is_lent(inits["b"]) and numpy_helper.to_array(inits["b"]).tolist() == \
            numpy_helper.to_array(b).tolist()
        assert lent[0].ByteSize() < 64 << 10
        want = Session(copies[0], ir).run({"x": x})
        got = Session(lent[0], ir).run({"x": x})
        assert len(got) == 1 and np.array_equal(got[0], want[0])
        assert ir.model.SerializeToString() == before


def test_layers_of_no_nodes_and_missing_value_information():
    ir = IRGraph(model_of([], [vi("x", [2])], [vi("x", [2])]))
    assert ir.create_ir_layers(log=False) == ([], [])
    ir = layered_ir()
    ir.inputs_with_const.remove("x")
    with pytest.raises(ValueError, match=re.escape("Can not find tensor value info for 'x'!")):
        ir.create_ir_layers(log=False)
    ir = layered_ir()
    del ir.model.graph.value_info[:]
    with pytest.raises(ValueError, match=re.escape("Should didnot run into this for 'a' ...")):
        ir.create_ir_layers(log=False)


def reshape_to_own_shape(x_shape, y_shape):
    """x -> Shape -> s; Reshape(x, s) -> r -> Relu -> y: inference leaves r
    without a shape."""
    nodes = [helper.make_node("Shape", ["x"], ["s"], name="shape"),
             helper.make_node("Reshape", ["x", "s"], ["r"], name="reshape"), relu("r", "y", "relu")]
    return model_of(nodes, [vi("x", x_shape)], [vi("y", y_shape)], opset=12)


def test_layers_get_the_shapes_that_a_run_gives():
    ir = IRGraph(reshape_to_own_shape([1, 6], [1, 6]))
    r = next(v for v in ir.model.graph.value_info if v.name == "r")
    assert not r.type.tensor_type.HasField("shape")
    layers, _ = ir.create_ir_layers(log=False)
    assert [d.dim_value for d in layers[1].graph.output[0].type.tensor_type.shape.dim] == [1, 6]
    assert [d.dim_value for d in layers[2].graph.input[0].type.tensor_type.shape.dim] == [1, 6]
    x = np.array([[-1, 2, -3, 4, -5, 6]], np.float32)
    feed = {"x": x}
    for layer in layers:
        outs = run(layer, {i.name: feed[i.name] for i in layer.graph.input})
        feed.update(zip([o.name for o in layer.graph.output], outs))
    np.testing.assert_array_equal(feed["y"], np.maximum(x, 0))
    # The graph IR's own model is not changed.
    assert not next(v for v in ir.model.graph.value_info if v.name == "r").type.tensor_type.HasField("shape")


def test_layers_without_a_shape_to_be_had_name_the_tensor():
    ir = IRGraph(reshape_to_own_shape(["N", 6], ["N", 6]))
    with pytest.raises(ValueError, match=re.escape(
            "Can not find the shape of tensor 'r' for its layer model: inference gives none, and the model input "
            "'x' has no fixed size ([None, 6]) to run the model on!")):
        ir.create_ir_layers(log=False)


def test_layers_progress_bar(capsys):
    ir = layered_ir()
    ir.create_ir_layers()
    assert "Analysing " in capsys.readouterr().err
    ir.create_ir_layers(log=False)
    assert "Analysing" not in capsys.readouterr().err


# ------------------------------------------------------- batch expansion


def test_expand_batch_refusals_change_nothing(caplog):
    ir = IRGraph(model_of([relu("x", "y")], [vi("x", [3, 224, 224])], [vi("y", None)]))
    before = ir.model.SerializeToString()
    assert ir.expand_batch(4) is False
    assert "because the shape[0] of x is not equal to 1!" in caplog.text
    red = IRGraph(model_of([helper.make_node("ReduceMean", ["x"], ["y"], axes=[2, 3])],
                           [vi("x", [1, 3, 8, 8])], [vi("y", None)]))
    assert red.expand_batch(4) is False
    assert "beacuse there is an OP of type ReduceMean!" in caplog.text
    assert ir.model.SerializeToString() == before and ir.expand_batch_size == 1


@pytest.mark.parametrize("size", [0, -2, 1.5, "4"])
def test_expand_batch_refuses_a_size_that_is_no_positive_integer(caplog, size):
    ir = IRGraph(model_of([relu("x", "y")], [vi("x", [1, 3, 4, 4])], [vi("y", [1, 3, 4, 4])]))
    before = ir.model.SerializeToString()
    assert ir.expand_batch(size) is False
    assert "because the batch size {} is not a positive integer!".format(size) in caplog.text
    assert ir.model.SerializeToString() == before and ir.expand_batch_size == 1


def expand_ir(nodes, inputs, outputs, inits, opset=13):
    return IRGraph(model_of(nodes, inputs, outputs, inits, opset))


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype), name)


def test_expand_batch_of_one_only_sets_the_inputs():
    s = const("s", [1, -1])
    ir = expand_ir([helper.make_node("Reshape", ["x", "s"], ["y"])],
                   [vi("x", [1, 3, 2])], [vi("y", None)], [s])
    assert ir.expand_batch(1) is True and ir.expand_batch_size == 1
    assert ir.get_const("s").tolist() == [1, -1]
    assert [d.dim_value for d in ir.model.graph.output[0].type.tensor_type.shape.dim] == [1, 6]


@pytest.mark.parametrize("shape, want", [([1, 3, 2, 2], [4, 3, 2, 2]), ([-1, 12], [4, -1, 12]),
                                         ([0, 12], [4, 0, 12])])
def test_expand_batch_rewrites_reshape_shapes(shape, want):
    s = const("s", shape)
    nodes = [helper.make_node("Reshape", ["x", "s"], ["y"]),
             helper.make_node("Reshape", ["x", "s"], ["z"])]  # shared: rewritten once
    ir = expand_ir(nodes, [vi("x", [1, 3, 2, 2])], [vi("y", None), vi("z", None)], [s])
    assert ir.expand_batch(4) is True
    assert ir.get_const("s").tolist() == want and ir.expand_batch_size == 4
    assert ir.graph is ir.model.graph and ir.node is ir.model.graph.node


@pytest.mark.parametrize("shape, perm, want", [
    # A reshape that drops the batch axis, then a transpose of what is left:
    # the new batch axis goes in front.
    ([2, 3], [1, 0], [0, 2, 1]),
    ([2, 3], None, [0, 2, 1]),
    ([1, 2, 3], [0, 2, 1], [0, 2, 1]),
])
def test_expand_batch_rewrites_transposes_and_matches_every_item(shape, perm, want):
    s = const("s", shape)
    t = helper.make_node("Transpose", ["r"], ["y"], **({"perm": perm} if perm else {}))
    ir = expand_ir([helper.make_node("Reshape", ["x", "s"], ["r"]), t],
                   [vi("x", [1, 6])], [vi("y", None)], [s])
    rng = np.random.default_rng(3)
    items = [rng.standard_normal((1, 6)).astype(np.float32) for _ in range(3)]
    refs = [run(ir.model, {"x": x})[0] for x in items]
    assert ir.expand_batch(3)
    assert ir.get_attr(ir.node[1], "perm") == want
    got = run(ir.model, {"x": np.concatenate(items)})[0]
    want_out = np.stack(refs) if len(shape) == 2 else np.concatenate(refs)
    np.testing.assert_array_equal(got, want_out)


def test_expand_batch_rewrites_resize_sizes_or_refuses_them():
    roi = const("roi", [], np.float32)
    sc = const("sc", [], np.float32)
    sizes = const("sizes", [1, 3, 4, 4])
    nodes = [helper.make_node("Resize", ["x", "roi", "sc", "sizes"], ["y"]),
             helper.make_node("Resize", ["x", "roi", "sc", "sizes"], ["z"])]
    ir = expand_ir(nodes, [vi("x", [1, 3, 2, 2])], [vi("y", None), vi("z", None)], [roi, sc, sizes])
    assert ir.expand_batch(4) and ir.get_const("sizes").tolist() == [4, 3, 4, 4]
    scales = const("scales", [1, 1, 2, 2], np.float32)
    ir = expand_ir([helper.make_node("Resize", ["x", "roi", "scales"], ["y"])],
                   [vi("x", [1, 3, 2, 2])], [vi("y", None)], [roi, scales])
    assert ir.expand_batch(4) and ir.get_const("scales").tolist() == [1, 1, 2, 2]
    bad = const("sizes", [2, 3, 4, 4])
    s = const("s", [1, -1])
    nodes = [helper.make_node("Reshape", ["x", "s"], ["f"]),
             helper.make_node("Resize", ["x", "roi", "sc", "sizes"], ["y"], name="up")]
    ir = expand_ir(nodes, [vi("x", [1, 3, 2, 2])], [vi("y", None), vi("f", None)], [roi, sc, bad, s])
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError, match=re.escape("Not support 'sizes' for Resize(up)!")):
        ir.expand_batch(4)
    assert ir.model.SerializeToString() == before and ir.expand_batch_size == 1


@pytest.mark.parametrize("starts, ends, axes, steps, want", [
    ([0], [1], [0], None, [4]), ([0], [1], None, None, [4]), ([0], [1], [1], None, [1]),
    ([0], [1], [0], [2], [1]), ([1], [2], [0], None, [2]),
])
def test_expand_batch_rewrites_slices_of_the_batch_axis(starts, ends, axes, steps, want):
    inits = [const("st", starts), const("en", ends)]
    ins = ["x", "st", "en"]
    if axes is not None or steps is not None:
        inits.append(const("ax", axes if axes is not None else [0]))
        ins.append("ax")
    if steps is not None:
        inits.append(const("sp", steps))
        ins.append("sp")
    ir = expand_ir([helper.make_node("Slice", ins, ["y"])], [vi("x", [1, 4])], [vi("y", None)], inits)
    assert ir.expand_batch(4)
    assert ir.get_const("en").tolist() == want


def test_expand_batch_broadcasts_lstm_initial_states_and_matches_every_item():
    rng = np.random.default_rng(2)
    hidden, feat = 3, 2
    w = const("W", rng.standard_normal((1, 4 * hidden, feat)), np.float32)
    r = const("R", rng.standard_normal((1, 4 * hidden, hidden)), np.float32)
    h0 = const("initial_h", rng.standard_normal((1, 1, hidden)), np.float32)
    c0 = const("initial_c", rng.standard_normal((1, 1, hidden)), np.float32)
    # One step of a sample [1, feat]: Unsqueeze makes it [seq 1, batch 1,
    # feat], so the batch of the input becomes the LSTM's batch.
    zero = const("zero", [0])
    nodes = [helper.make_node("Unsqueeze", ["x", "zero"], ["seq"]),
             helper.make_node("LSTM", ["seq", "W", "R", "", "", "initial_h", "initial_c"],
                              ["", "y_h"], hidden_size=hidden),
             helper.make_node("Squeeze", ["y_h", "zero"], ["y"])]
    ir = expand_ir(nodes, [vi("x", [1, feat])], [vi("y", [1, hidden])], [w, r, h0, c0, zero])
    items = [rng.standard_normal((1, feat)).astype(np.float32) for _ in range(4)]
    refs = [run(ir.model, {"x": x})[0] for x in items]
    assert ir.expand_batch(4)
    assert ir.get_const("initial_h").shape == (1, 4, hidden)
    c = numpy_helper.to_array(c0)
    assert np.array_equal(ir.get_const("initial_c"), np.repeat(c, 4, axis=1))
    got = run(ir.model, {"x": np.concatenate(items)})[0]
    np.testing.assert_allclose(got, np.concatenate(refs), rtol=1e-5, atol=1e-6)


def test_expand_batch_refuses_an_unusable_initial_state_before_any_edit():
    h0 = const("initial_h", np.zeros((1, 2, 3)), np.float32)
    w = const("W", np.zeros((1, 12, 2)), np.float32)
    r = const("R", np.zeros((1, 12, 3)), np.float32)
    nodes = [helper.make_node("LSTM", ["x", "W", "R", "", "", "initial_h"], ["y"], hidden_size=3)]
    ir = expand_ir(nodes, [vi("x", [1, 2, 2])], [vi("y", None)], [w, r, h0])
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError, match="initial state 'initial_h'"):
        ir.expand_batch(4)
    assert ir.model.SerializeToString() == before


def test_expand_batch_multiplies_declared_output_batches():
    nodes = [relu("x", "y"), helper.make_node("Concat", ["x", "x"], ["z"], axis=0)]
    ir = expand_ir(nodes, [vi("x", [1, 2])], [vi("y", [1, 2]), vi("z", [2, 2])], [])
    assert ir.expand_batch(4)
    dims = [[d.dim_value for d in o.type.tensor_type.shape.dim] for o in ir.model.graph.output]
    assert dims == [[4, 2], [8, 2]]
    # The operand table describes batch 1 until the next rebuild.
    assert ir.get_shape("y") == [1, 2]
    ir.rebuild()
    assert ir.get_shape("y") == [4, 2]


def test_an_error_raised_during_silenced_shape_inference_is_shown(tmp_path):
    # Shape inference points descriptor 2 at the null device; an error reported
    # inside (here: a custom type whose handler is not available) must still
    # reach the terminal once descriptor 2 is back.
    import subprocess
    import sys

    nodes = [helper.make_node("cxGelu", ["x"], ["y"], name="g")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", T.FLOAT, [2])],
                              [helper.make_tensor_value_info("y", T.FLOAT, None)])
    path = tmp_path / "m.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), str(path))
    code = ("import onnx\n"
            "from qelv.api.net_graph import IRGraph\n"
            "from qelv.api.qelv_log import qelvLog\n"
            "from qelv.base.custom_op import custom_op\n"
            "def refuse(ir, node, shapes):\n"
            "    qelvLog.e('no shape for ' + node.name)\n"
            "custom_op.custom_ops['cxGelu'] = dict(custom_op.custom_ops['cxGelu'], shape_infer=refuse)\n"
            "try:\n    IRGraph(onnx.load(%r))\nexcept ValueError as e:\n    print('raised', e)\n" % str(path))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert "raised no shape for g" in proc.stdout, proc.stdout + proc.stderr
    assert "infer_shapes: no shape for g" in proc.stderr


def test_the_model_an_ir_is_made_from_is_not_edited_by_later_inferences():
    # The first inference gives the IR its own copy; later in-place inferences
    # and edits of the IR must not reach the caller's model.
    x = helper.make_tensor_value_info("x", T.FLOAT, [1, 2])
    y = helper.make_tensor_value_info("y", T.FLOAT, None)
    model = helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y]),
                              opset_imports=[helper.make_opsetid("", 12)])
    before = model.SerializeToString()
    ir = IRGraph(model)
    assert ir.model is not model
    ir.model.graph.node[0].name = "renamed"
    ir.rebuild()
    assert ir.model.graph.node[0].name == "renamed"
    assert model.SerializeToString() == before
