"""The layout and rank rules of the graph optimiser: Transpose and Reshape
swaps and fusions, the NHWC to NCHW conversion, the reshape rules, the rank-4
expansion and squeeze, and the Slice, Split and Concat rules. Rewritten models
are checked against ONNX Runtime on the original; worked cases check the
rewrite itself."""

import copy

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from qelv.api import layout_rewrites as lr
from qelv.api import graph_rewrites as grw
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

from qelv.base.custom_op.custom_op import custom_ops

from optimiser_support import assert_same_outputs, const, model, qlog, random_feeds, run, vi  # noqa: F401
from refiner_models import signed_variants

I64 = TensorProto.INT64
F = TensorProto.FLOAT

LAYOUT_RULES = [name for table in (grw.graph_rewrites, grw.convert_rules) for name, rec in table.items()
                if getattr(rec["proc"], "__module__", "") == lr.__name__]


@pytest.fixture(autouse=True)
def _custom_shapes(monkeypatch):
    """cxLayerNorm and cxGelu keep their input's shape (their own modules are
    not part of the package)."""
    for op_type in ("cxLayerNorm", "cxGelu"):
        if op_type in custom_ops:
            monkeypatch.setitem(custom_ops[op_type], "shape_infer", lambda ir, node, shapes: [shapes[0]])


def refine(m, passes, **kw):
    ir = IRGraph(m, **kw)
    GraphRefiner(ir, {}, None, None).fuse_ops(passes=passes)
    return ir


def same_under_ort(m, passes, seed=0, **kw):
    """Refines a copy of ``m`` with the rules ``passes`` and checks that ONNX
    Runtime gives the original's outputs on values of both signs, all below
    0 and all above 0; returns the graph IR."""
    feed_sets = signed_variants(random_feeds(m, seed))
    wants = [run(m, feeds) for feeds in feed_sets]
    ir = refine(copy.deepcopy(m), passes, **kw)
    onnx.checker.check_model(ir.model)
    for feeds, want in zip(feed_sets, wants):
        assert_same_outputs(run(ir.model, feeds), want)
    return ir


def ops(ir):
    return [n.op_type for n in ir.node]


def node(op, inputs, outputs, name, **attrs):
    return helper.make_node(op, inputs, outputs, name=name, **attrs)


def shape_const(name, values):
    return const(name, np.array(values, dtype=np.int64))


def reshape_model(shapes, names=None, extra=()):
    """x -> Reshape ... -> y through the given shapes (shapes[0] is x's)."""
    nodes, inits = [], []
    prev = "x"
    for i, s in enumerate(shapes[1:]):
        out = "y" if i == len(shapes) - 2 else "t{}".format(i)
        name = names[i] if names else "r{}".format(i)
        inits.append(shape_const(name + "_s", s))
        nodes.append(node("Reshape", [prev, name + "_s"], [out], name))
        prev = out
    return model(nodes + list(extra), [vi("x", shapes[0])], [vi("y", shapes[-1])], inits)


def apply(ir, result):
    """What the engine does with a procedure's result."""
    removed, added = result
    ir.remove_nodes(removed)
    ir.insert_nodes(added)
    return removed, added


# ------------------------------------------------------------ the tables


def test_the_tables_name_every_layout_procedure():
    assert grw.graph_rewrites["fuse_two_transpose"]["proc"] is lr._p_fuse_two_transpose
    assert grw.convert_rules["expand_to_4d_matmul"]["proc"] is lr._p_expand_to_4d
    assert grw.convert_rules["squeeze_to_4d_transpose"]["proc"] is lr._p_squeeze_to_4d_transpose
    used = set(rec["proc"].__name__ for t in (grw.graph_rewrites, grw.convert_rules) for rec in t.values())
    for name in lr.__all__:
        if name.startswith("_p_") and name != "_p_fuse_squeeze_into_reshape":
            assert name in used, name
    assert len(LAYOUT_RULES) > 60


# ------------------------------------------------------------ axis mapping


@pytest.mark.parametrize("fused, shape, want", [
    ([6, 4], [2, 3, 4], [[0, 1], [2]]),
    ([2, 3, 4], [2, 3, 4], [[0], [1], [2]]),
    ([2, 12], [2, 3, 4], [[0], [1, 2]]),
    ([1, 6], [1, 2, 3], [None, [0, 1, 2]]),
    ([6, 1], [6, 1], [[0, 1], None]),
    ([2, 3, 1], [2, 1, 3], [[0, 1], [2], None]),
    ([6, 1, 4], [2, 3, 4], [[0, 1], None, [2]]),
    ([1, 3, 4], [3, 1, 4], [None, [0, 1], [2]]),
    ([3, 1, 4], [3, 4, 1], [[0], None, [1, 2]]),
    ([1, 4, 6], [4, 2, 3], [None, [0], [1, 2]]),
    ([6], [1, 2, 1, 3, 1], [[0, 1, 2, 3, 4]]),
    ([2, 3, 4], [6, 1, 4], []),
    ([4, 3], [2, 6], []),
    ([6, 4, 5], [6, 4], []),
    ([6], [6, 4], [[0]]),
    ([1, 1], [3], [None, None]),
    ([], [3], []),
    ([None, 4], [None, 4], []),
])
def test_calc_map_fuse(fused, shape, want):
    before = (list(fused), list(shape))
    assert lr._calc_map_fuse(fused, shape) == want
    assert (fused, shape) == before


# ------------------------------------------------------------ transpose pairs


@pytest.mark.parametrize("perm0, perm1, want", [
    ([0, 2, 3, 1], [0, 3, 1, 2], [0, 1, 2, 3]),
    ([0, 2, 3, 1], [0, 2, 1, 3], [0, 3, 2, 1]),
    (None, [0, 3, 1, 2], [3, 0, 2, 1]),
    (None, None, [0, 1, 2, 3]),
])
def test_fuse_two_transpose(perm0, perm1, want):
    a0 = {} if perm0 is None else {"perm": perm0}
    a1 = {} if perm1 is None else {"perm": perm1}
    m = model([node("Transpose", ["x"], ["t"], "t0", **a0), node("Transpose", ["t"], ["y"], "t1", **a1)],
              [vi("x", [1, 2, 3, 4])], [vi("y", None)])
    ir = same_under_ort(m, ["fuse_two_transpose"])
    assert ops(ir) == ["Transpose"] and ir.get_attr(ir.node[0], "perm") == want
    assert ir.node[0].input[0] == "x"


def test_a_chain_of_three_transposes_becomes_one():
    nodes = [node("Transpose", ["x"], ["a"], "t0", perm=[1, 2, 0]), node("Transpose", ["a"], ["b"], "t1", perm=[2, 0, 1]),
             node("Transpose", ["b"], ["y"], "t2", perm=[0, 2, 1])]
    ir = same_under_ort(model(nodes, [vi("x", [2, 3, 4])], [vi("y", None)]), ["fuse_two_transpose"])
    assert ops(ir) == ["Transpose"]


def test_transpose_read_elsewhere_is_not_fused():
    nodes = [node("Transpose", ["x"], ["a"], "t0", perm=[1, 0]), node("Transpose", ["a"], ["y"], "t1", perm=[1, 0])]
    m = model(nodes, [vi("x", [2, 3])], [vi("y", None), vi("a", None)])
    ir = same_under_ort(m, ["fuse_two_transpose"])
    assert ops(ir) == ["Transpose", "Transpose"]


# ------------------------------------------------------------ Transpose-Reshape-Transpose


@pytest.mark.parametrize("x, perm0, b, perm1, want_perm, want_mid", [
    ([1, 2, 6], [0, 2, 1], [2, 3, 2], [1, 0, 2], [2, 1, 0], [2, 2, 3]),
    ([1, 2, 6], [0, 2, 1], [2, 3, 2], [2, 0, 1], [0, 1, 2], [2, 2, 3]),
    ([3, 1, 4], [1, 0, 2], [3, 4, 1], [2, 0, 1], [2, 0, 1], [3, 4, 1]),
    ([1, 2, 3, 4], [0, 3, 1, 2], [4, 2, 3, 1], [0, 3, 1, 2], [3, 2, 0, 1], [2, 3, 1, 4]),
    ([2, 3, 4], [2, 0, 1], [4, 2, 3], [1, 2, 0], [0, 1, 2], [2, 3, 4]),
])
def test_fuse_transpose_reshape_transpose(x, perm0, b, perm1, want_perm, want_mid):
    nodes = [node("Transpose", ["x"], ["a"], "t0", perm=perm0), node("Reshape", ["a", "s"], ["b"], "r"),
             node("Transpose", ["b"], ["y"], "t1", perm=perm1)]
    m = model(nodes, [vi("x", x)], [vi("y", None)], [shape_const("s", b)])
    ir = same_under_ort(m, ["fuse_transpose_reshape_transpose"])
    assert ops(ir) == ["Reshape", "Transpose"]
    assert ir.get_attr(ir.node[1], "perm") == want_perm
    assert list(ir.get_const(ir.node[0].input[1])) == want_mid


@pytest.mark.parametrize("x, perm0, b", [
    ([1, 6, 2], [0, 2, 1], [12]),      # the rank changes
    ([2, 3, 4], [0, 2, 1], [2, 12, 1]),  # a merge
])
def test_transpose_reshape_transpose_left_alone(x, perm0, b):
    nodes = [node("Transpose", ["x"], ["a"], "t0", perm=perm0), node("Reshape", ["a", "s"], ["b"], "r"),
             node("Transpose", ["b"], ["y"], "t1")]
    m = model(nodes, [vi("x", x)], [vi("y", None)], [shape_const("s", b)])
    assert ops(same_under_ort(m, ["fuse_transpose_reshape_transpose"])) == ["Transpose", "Reshape", "Transpose"]


# ------------------------------------------------------------ swaps


def swap_model(inp_shape, mid_shape, op, op_inputs=(), inits=(), attrs=None, name="r"):
    """x -> Relu -> Reshape to ``mid_shape`` -> op -> y."""
    nodes = [node("Relu", ["x"], ["p"], "relu"),
             node("Reshape", ["p", "s"], ["m"], name),
             node(op, ["m"] + list(op_inputs), ["y"], "op", **(attrs or {}))]
    return model(nodes, [vi("x", inp_shape)], [vi("y", None)], [shape_const("s", mid_shape)] + list(inits))


@pytest.mark.parametrize("inp, mid, op, inputs, inits, attrs, swapped, check", [
    ([1, 64, 1, 1], [1, 64], "Add", ["c"], [const("c", np.arange(64, dtype=np.float32))], None, True,
     lambda ir, n: ir.get_shape(n.input[1]) == [64, 1, 1]),
    ([1, 4, 5], [4, 1, 5], "Mul", ["c"], [const("c", np.ones((3, 1), np.float32))], None, False, None),
    ([8, 64], [8, 64, 1, 1], "Add", ["c"], [const("c", np.ones((64, 1, 1), np.float32))], None, False, None),
    ([1, 1, 1], [1, 1], "Add", ["c"], [const("c", np.full((1, 1), 2, np.float32))], None, True,
     lambda ir, n: ir.get_shape(n.input[1]) == [1]),
    ([2, 16], [2, 16, 1, 1], "PRelu", ["s1"], [const("s1", np.linspace(-1, 1, 16, dtype=np.float32).reshape(16, 1, 1))],
     None, True, lambda ir, n: ir.get_shape(n.input[1]) == [1, 16]),
    ([1, 10, 20], [10, 20], "Softmax", [], [], {"axis": 1}, True, lambda ir, n: ir.get_attr(n, "axis") == 2),
    ([1, 10, 20], [10, 20], "Softmax", [], [], {"axis": -1}, True, lambda ir, n: ir.get_attr(n, "axis") == 2),
    ([1, 32, 4, 4], [1, 32, 16], "Transpose", [], [], {"perm": [0, 2, 1]}, True,
     lambda ir, n: ir.get_attr(n, "perm") == [2, 3, 0, 1]),
    ([1, 16, 32], [1, 4, 4, 32], "Transpose", [], [], {"perm": [0, 2, 1, 3]}, False, None),
    ([2, 3], [3, 2], "Relu", [], [], None, True, None),
    ([2, 3, 1], [2, 3], "LeakyRelu", [], [], {"alpha": 0.3}, True, lambda ir, n: abs(ir.get_attr(n, "alpha") - 0.3) < 1e-6),
    ([6], [2, 3], "Add", ["c"], [const("c", np.ones(3, np.float32))], None, False, None),
    ([1, 2, 3, 4, 5], [2, 3, 4, 5], "Relu", [], [], None, False, None),
    ([2, 3, 4, 5], [1, 2, 3, 4, 5], "Relu", [], [], None, True, None),
])
def test_swap_reshape(inp, mid, op, inputs, inits, attrs, swapped, check):
    m = swap_model(inp, mid, op, inputs, inits, attrs)
    ir = same_under_ort(m, ["swap_reshape_" + op.lower()] if op != "BatchNormalization" else ["swap_reshape_bn"])
    moved = ops(ir)[1] == op
    assert moved == swapped
    if swapped:
        assert ops(ir) == ["Relu", op, "Reshape"] and ir.node[2].output[0] == "y"
        assert ir.node[1].name == "op" and ir.node[2].name == "r"
        if check is not None:
            assert check(ir, ir.node[1])


def test_swap_keeps_a_leading_constant_operand_and_bn_channel():
    c = const("c", np.arange(4, dtype=np.float32).reshape(4, 1, 1))
    nodes = [node("Relu", ["x"], ["p"], "relu"), node("Reshape", ["p", "s"], ["m"], "r"),
             node("Mul", ["c", "m"], ["y"], "op")]
    m = model(nodes, [vi("x", [4, 2, 3])], [vi("y", None)], [shape_const("s", [1, 4, 2, 3]), c])
    ir = same_under_ort(m, ["swap_reshape_mul"])
    assert ops(ir) == ["Relu", "Mul", "Reshape"] and ir.node[1].input[1] == "p"

    bn = [const(n, np.linspace(0.5, 1.5, 64, dtype=np.float32)) for n in ("sc", "b", "mu", "var")]
    for inp, swapped in (([1, 64, 1, 1], True), ([1, 1, 1, 64], False), ([64, 8, 8], False)):
        mid = [1, 64] if inp != [64, 8, 8] else [1, 64, 8, 8]
        m = swap_model(inp, mid, "BatchNormalization", ["sc", "b", "mu", "var"], bn)
        assert (ops(same_under_ort(m, ["swap_reshape_bn"]))[1] == "BatchNormalization") == swapped


def test_swap_needs_a_producer_and_spares_expansion_reshapes():
    m = model([node("Reshape", ["x", "s"], ["m"], "r"), node("Relu", ["m"], ["y"], "op")],
              [vi("x", [2, 3])], [vi("y", None)], [shape_const("s", [3, 2])])
    assert ops(same_under_ort(m, ["swap_reshape_relu"])) == ["Reshape", "Relu"]
    for name, inp, mid, swapped in (("op_0_expand0", [2, 3], [3, 2], False), ("x_expand0", [2, 3, 5], [2, 3, 1, 5], False),
                                    ("x_expand0", [2, 3], [2, 3, 1, 1], False), ("x_expand0", [2, 3, 5], [2, 3, 5, 1], True),
                                    ("plain", [2, 3, 5], [2, 3, 1, 5], True)):
        m = swap_model(inp, mid, "Relu", name=name)
        assert (ops(same_under_ort(m, ["swap_reshape_relu"]))[1] == "Relu") == swapped, name


@pytest.mark.parametrize("op, inputs, inits, swapped", [
    ("Clip", ["lo", "hi"], [const("lo", np.float32(-0.5)), const("hi", np.float32(0.5))], True),
    ("Relu", [], [], True),
    ("Mul", ["c"], [const("c", np.array([3.0], np.float32))], True),
    ("Mul", ["c"], [const("c", np.arange(4, dtype=np.float32))], False),
])
def test_swap_transpose(op, inputs, inits, swapped):
    nodes = [node("Relu", ["x"], ["p"], "relu"), node("Transpose", ["p"], ["m"], "t", perm=[0, 2, 3, 1]),
             node(op, ["m"] + inputs, ["y"], "op")]
    m = model(nodes, [vi("x", [1, 4, 2, 3])], [vi("y", None)], inits)
    ir = same_under_ort(m, ["swap_transpose_" + op.lower()])
    assert (ops(ir) == ["Relu", op, "Transpose"]) == swapped


def test_swap_declines_next_to_a_fused_pair_of_a_quantised_graph():
    w = const("w", np.ones((4, 4, 1, 1), np.float32))
    nodes = [node("Conv", ["x", "w"], ["p"], "conv"), node("Transpose", ["p"], ["m"], "t", perm=[0, 2, 3, 1]),
             node("Relu", ["m"], ["y"], "op")]
    m = model(nodes, [vi("x", [1, 4, 2, 3])], [vi("y", None)], [w])
    tab = {"p": {"dtype": "int8"}}
    ir = IRGraph(copy.deepcopy(m), opt_level=2)
    assert lr._p_swap_two_op(ir, [ir.node[1], ir.node[2]], tab) == ([], [])
    for kw, t in (({"opt_level": 3}, tab), ({"opt_level": 2}, {}), ({"opt_level": 2, "npu_target": "t4"}, tab)):
        ir = IRGraph(copy.deepcopy(m), **kw)
        assert lr._p_swap_two_op(ir, [ir.node[1], ir.node[2]], t) != ([], [])


# ------------------------------------------------------------ unit-axis conversions


@pytest.mark.parametrize("shape, perm, applies", [
    ([1, 3, 1, 1], [0, 2, 3, 1], True),
    ([1, 1, 5, 1], [2, 0, 1, 3], True),
    ([1, 4, 1, 6], [2, 1, 0, 3], True),
    ([2, 3, 4], [0, 1, 2], True),
    ([1, 1], [1, 0], True),
    ([1, 3, 4, 1], [0, 2, 1, 3], False),
    ([2, 3, 4], [0, 2, 1], False),
])
def test_convert_transpose_to_reshape(shape, perm, applies):
    m = model([node("Transpose", ["x"], ["y"], "t", perm=perm)], [vi("x", shape)], [vi("y", None)])
    ir = same_under_ort(m, ["convert_transpose_to_reshape"])
    assert ops(ir) == (["Reshape"] if applies else ["Transpose"])
    if applies:
        assert ir.node[0].name == "t_2reshape" and ir.node[0].output[0] == "y"


@pytest.mark.parametrize("in_shape, out_shape, perm", [
    ([1, 3, 4, 5], [3, 1, 4, 5], [1, 0, 2, 3]),
    ([1, 1, 3, 4], [3, 1, 4, 1], [2, 0, 3, 1]),
    ([2, 1, 2], [2, 2, 1], [0, 2, 1]),
    ([3, 4, 1], [3, 4, 1], [0, 1, 2]),
    ([1, 3, 4], [3, 4], None),
    ([3, 1, 4], [4, 1, 3], None),
    ([1, 12], [3, 4], None),
])
def test_convert_reshape_to_transpose(in_shape, out_shape, perm):
    nodes = [node("Reshape", ["x", "s"], ["m"], "r"), node("Transpose", ["m"], ["y"], "t", perm=list(range(len(out_shape)))[::-1])]
    m = model(nodes, [vi("x", in_shape)], [vi("y", None)], [shape_const("s", out_shape)])
    ir = IRGraph(m)
    result = lr._p_convert_reshape_to_transpose(ir, [ir.node[0]], {})
    if perm is None:
        assert result == ([], [])
        return
    assert result[1][0].op_type == "Transpose" and result[1][0].name == "r"
    assert helper.get_attribute_value(result[1][0].attribute[0]) == perm
    same_under_ort(m, ["convert_reshape_to_transpose"])


def test_reshape_to_transpose_needs_a_transpose_beside_it():
    def graph(nodes, outputs=("y",)):
        return model(nodes, [vi("x", [1, 3, 4])], [vi(o, None) for o in outputs], [shape_const("s", [3, 1, 4])])

    producer_side = graph([node("Transpose", ["x"], ["a"], "t", perm=[0, 1, 2]), node("Reshape", ["a", "s"], ["y"], "r")])
    ir = IRGraph(producer_side)
    assert lr._p_convert_reshape_to_transpose(ir, [ir.node[1]], {}) != ([], [])
    shared = graph([node("Transpose", ["x"], ["a"], "t", perm=[0, 1, 2]), node("Reshape", ["a", "s"], ["y"], "r"),
                    node("Relu", ["a"], ["z"], "n")], ("y", "z"))
    ir = IRGraph(shared)
    assert lr._p_convert_reshape_to_transpose(ir, [ir.node[1]], {}) == ([], [])
    alone = graph([node("Reshape", ["x", "s"], ["y"], "r")])
    ir = IRGraph(alone)
    assert lr._p_convert_reshape_to_transpose(ir, [ir.node[0]], {}) == ([], [])


def test_unit_axis_conversions_that_undo_each_other_stop(qlog):
    """A Reshape that only moves a unit axis in front of a Transpose it cannot
    merge with: one rule makes it a Transpose, the pair fusion merges them,
    and the merged Transpose (no longer moving unit axes only) stays; the
    engine ends with the model's values."""
    nodes = [node("Reshape", ["x", "s"], ["m"], "r"), node("Transpose", ["m"], ["y"], "t", perm=[0, 3, 1, 2])]
    m = model(nodes, [vi("x", [1, 3, 4, 5])], [vi("y", None)], [shape_const("s", [3, 1, 4, 5])])
    ir = same_under_ort(m, ["convert_reshape_to_transpose", "convert_transpose_to_reshape", "fuse_two_transpose"])
    assert ops(ir) == ["Transpose"]
    # Alone, the two conversions turn a unit-axis Transpose next to another
    # into a Reshape and back; the cycle guard stops them.
    nodes = [node("Transpose", ["x"], ["m"], "t0", perm=[1, 0, 2, 3]), node("Transpose", ["m"], ["y"], "t1", perm=[0, 1, 3, 2])]
    m = model(nodes, [vi("x", [1, 3, 4, 5])], [vi("y", None)])
    same_under_ort(m, ["convert_reshape_to_transpose", "convert_transpose_to_reshape"])
    assert any("undo each other" in line for line in qlog.lines("WARNING"))


# ------------------------------------------------------------ NHWC to NCHW


def nhwc_model(chain, producer="tf2onnx", perm=(0, 2, 3, 1), extra_out=()):
    nodes = [node("Transpose", ["x"], ["t"], "tp", perm=list(perm))] + chain
    m = model(nodes, [vi("x", [1, 8, 4, 5])], [vi("y", None)] + [vi(o, None) for o in extra_out],
              inits=NHWC_INITS)
    m.producer_name = producer
    return m


NHWC_INITS = [const("k", np.linspace(-1, 1, 8, dtype=np.float32)),
              const("k3", np.arange(160, dtype=np.float32).reshape(4, 5, 8)),
              shape_const("pads", [0, 1, 2, 0, 0, 1, 2, 0]),
              const("lo", np.float32(-0.2)), const("hi", np.float32(0.4))]


@pytest.mark.parametrize("chain, new", [
    ([node("Mul", ["t", "k"], ["y"], "mul1")], 2),
    ([node("Pad", ["t", "pads"], ["y"], "pad")], 2),
    ([node("Clip", ["t", "lo", "hi"], ["y"], "clip")], 2),
    ([node("LeakyRelu", ["t"], ["a"], "lr"), node("Add", ["a", "k3"], ["y"], "add")], 4),
    ([node("Add", ["t", "t"], ["y"], "add2")], 3),
    ([node("Mul", ["t", "k"], ["a"], "A"), node("Add", ["t", "k"], ["b"], "B"), node("Add", ["a", "b"], ["y"], "C")], 7),
    ([node("Relu", ["t"], ["y"], "relu")], 0),
])
def test_nhwc_to_nchw(chain, new):
    m = nhwc_model(chain)
    ir = IRGraph(copy.deepcopy(m))
    removed, added = lr._p_convert_tf_nhwc_to_nchw(ir, [ir.node[0]], {})
    assert removed == [] and len(added) == new
    assert all(n.op_type == "Transpose" for n in added)
    ir = same_under_ort(m, ["convert_tf_nhwc_to_nchw", "fuse_two_transpose"])
    # A second application changes nothing.
    assert lr._p_convert_tf_nhwc_to_nchw(ir, [ir.node[0]], {}) == ([], [])


def test_nhwc_names_and_constants():
    m = nhwc_model([node("Mul", ["t", "k"], ["a"], "mul1"), node("Pad", ["a", "pads"], ["y"], "pad")])
    ir = IRGraph(m)
    _, added = lr._p_convert_tf_nhwc_to_nchw(ir, [ir.node[0]], {})
    assert [n.name for n in added] == ["t_tpI0_mul1", "a_tpO0", "a_tpI0_pad", "y_tpO0"]
    assert ir.get_shape("k") == [1, 8, 1, 1]
    assert list(ir.get_const("pads")) == [0, 0, 1, 2, 0, 0, 1, 2]


@pytest.mark.parametrize("producer, perm", [("pytorch", (0, 2, 3, 1)), ("", (0, 2, 3, 1)), ("tf2onnx", (0, 3, 1, 2))])
def test_nhwc_only_for_converter_models_and_nhwc_transposes(producer, perm):
    m = nhwc_model([node("Mul", ["t", "lo"], ["y"], "mul1")], producer, perm)
    ir = IRGraph(m)
    assert lr._p_convert_tf_nhwc_to_nchw(ir, [ir.node[0]], {}) == ([], [])


# ------------------------------------------------------------ Reshape pairs


def test_fuse_two_reshape_plain_and_retaining():
    m = reshape_model([[2, 3, 4], [6, 4], [4, 6]])
    ir = same_under_ort(m, ["fuse_two_reshape"])
    assert ops(ir) == ["Reshape"] and ir.node[0].input[0] == "x"

    # The pair the expansion leaves between two operators: the middle tensor
    # keeps its name and takes the rank-4 shape.
    nodes = [node("Relu", ["x"], ["a4"], "n1"), node("Reshape", ["a4", "s1"], ["a"], "n1_0_expand1"),
             node("Reshape", ["a", "s0"], ["b4"], "n2_0_expand0"), node("Relu", ["b4"], ["y"], "n2"),
             node("Relu", ["a4"], ["z"], "n3")]
    m = model(nodes, [vi("x", [1, 64, 1, 10])], [vi("y", None), vi("z", None)],
              [shape_const("s1", [1, 64, 10]), shape_const("s0", [1, 64, 1, 10])])
    ir = IRGraph(copy.deepcopy(m))
    removed, added = lr._p_fuse_two_reshape(ir, [ir.node[1], ir.node[2]], {})
    assert [n.name for n in removed] == ["n1_0_expand1"] and added == []
    assert ir.node[0].output[0] == "a" and ir.node[4].input[0] == "a"
    assert ir.operands["a"].shape == [1, 64, 1, 10]
    assert not any(v.name == "a" for v in ir.model.graph.value_info)
    same_under_ort(m, ["fuse_two_reshape"])


@pytest.mark.parametrize("names, mid, retain", [
    (("p_0_expand1", "q_0_expand0"), [1, 64, 10], True),
    (("p_0_squeeze1", "q_0_squeeze0"), [1, 8, 2, 4, 5], True),
    (("p_0_expand1", "q_0_squeeze0"), [1, 64, 10], False),
    (("p_0_expand1", "q_0_expand0"), [640], False),
    (("p_0_expand1", "q_0_expand0x"), [1, 64, 10], False),
])
def test_fuse_two_reshape_form(names, mid, retain):
    shape = [1, 64, 1, 10] if len(mid) != 5 else [1, 8, 2, 20]
    nodes = [node("Relu", ["x"], ["a4"], "p"), node("Reshape", ["a4", "s1"], ["a"], names[0]),
             node("Reshape", ["a", "s0"], ["y"], names[1])]
    m = model(nodes, [vi("x", shape)], [vi("y", None)], [shape_const("s1", mid), shape_const("s0", shape)])
    ir = IRGraph(m)
    lr._p_fuse_two_reshape(ir, [ir.node[1], ir.node[2]], {})
    assert (ir.node[0].output[0] == "a") == retain


def test_fuse_two_reshape_keeps_a_graph_input_in_front_of_the_pair():
    m = reshape_model([[1, 6, 1, 4], [1, 6, 4], [1, 6, 1, 4]], names=["p_0_expand1", "q_0_expand0"])
    ir = same_under_ort(m, ["fuse_two_reshape"])
    assert ops(ir) == ["Reshape"] and ir.node[0].input[0] == "x"


def test_fuse_two_reshape_keeps_a_target_that_copies_extents():
    nodes = [node("Reshape", ["x", "s1"], ["a"], "r0"), node("Reshape", ["a", "s0"], ["y"], "r1")]
    m = model(nodes, [vi("x", [2, 3, 4])], [vi("y", None)], [shape_const("s1", [6, 4]), shape_const("s0", [0, 2, 2])])
    assert ops(same_under_ort(m, ["fuse_two_reshape"])) == ["Reshape", "Reshape"]


def test_fuse_squeeze_into_reshape():
    nodes = [node("Reshape", ["x", "s"], ["a"], "r"), node("Squeeze", ["a", "ax"], ["y"], "sq")]
    m = model(nodes, [vi("x", [256])], [vi("y", None)], [shape_const("s", [1, 1, 256]), shape_const("ax", [0])],
              opset=13)
    ir = IRGraph(m)
    assert lr._p_fuse_squeeze_into_reshape(ir, [ir.node[0], ir.node[1]], {}) == ([ir.node[1]], [])
    assert list(ir.get_const(ir.node[0].input[1])) == [1, 256] and ir.node[0].output[0] == "y"


# ------------------------------------------------------------ shape-only operators


@pytest.mark.parametrize("op, inputs, attrs, opset", [
    ("Squeeze", ["ax"], {}, 13),
    ("Unsqueeze", [], {"axes": [0, 3]}, 12),
    ("Flatten", [], {"axis": 2}, 12),
    ("Dropout", [], {}, 12),
    ("Identity", [], {}, 12),
])
def test_convert_node_to_reshape(op, inputs, attrs, opset):
    m = model([node(op, ["x"] + inputs, ["y"], "n", **attrs)], [vi("x", [1, 3, 1, 4])], [vi("y", None)],
              [shape_const("ax", [0, 2])], opset=opset)
    ir = same_under_ort(m, ["convert_{}_to_reshape".format(op.lower())])
    assert ops(ir) == ["Reshape"] and ir.node[0].name == "n_2reshape"


def test_dropout_with_a_used_mask_stays():
    m = model([node("Dropout", ["x"], ["y", "mask"], "d")], [vi("x", [2, 3])],
              [vi("y", None), vi("mask", None, TensorProto.BOOL)])
    ir = IRGraph(m)
    assert lr._p_convert_node_to_reshape(ir, [ir.node[0]], {}) == ([], [])


def test_remove_top_reshape():
    def graph(extra_readers, outputs=("y", "z")):
        nodes = [node("Reshape", ["x", "s"], ["t"], "top"), node("Reshape", ["t", "s1"], ["y"], "a"),
                 node("Reshape", ["t", "s2"], ["z"], "b")] + extra_readers
        outs = [vi(o, None) for o in outputs]
        return model(nodes, [vi("x", [2, 6])], outs, [shape_const("s", [12]), shape_const("s1", [3, 4]),
                                                       shape_const("s2", [4, 3]), shape_const("s3", [12])])

    ir = same_under_ort(graph([]), ["remove_top_reshape"])
    assert ops(ir) == ["Reshape", "Reshape"] and all(n.input[0] == "x" for n in ir.node)
    assert len(same_under_ort(graph([node("Transpose", ["t"], ["w"], "tr")], ("y", "z", "w")),
                              ["remove_top_reshape"]).node) == 4
    assert len(same_under_ort(graph([], ("y", "z", "t")), ["remove_top_reshape"]).node) == 3
    # A reader that takes the output as its target shape keeps it.
    nodes = [node("Reshape", ["x", "s"], ["t"], "top"), node("Reshape", ["t", "s1"], ["y"], "a"),
             node("Reshape", ["s1", "t"], ["z"], "b")]
    m = model(nodes, [vi("x", [1, 2], I64)], [vi("y", None, I64), vi("z", None, I64)],
              [shape_const("s", [2]), shape_const("s1", [2, 1])])
    ir = IRGraph(m)
    assert lr._p_remove_top_reshape(ir, [ir.node[0]], {}) == ([], [])


# ------------------------------------------------------------ Reshape around Add


def add_model(other_shape=(1, 64), names=("r0", "r1"), order=("x4", "y"), mid=(1, 1, 1, 64), add="A1", outputs=("z",)):
    nodes = [node("Relu", ["x"], ["xr"], "p"), node("Reshape", ["xr", "s0"], ["x4"], names[0]),
             node("Add", list(order), ["t"], add), node("Reshape", ["t", "s1"], ["z"], names[1])]
    return model(nodes, [vi("x", [1, 64]), vi("y", list(other_shape))], [vi(o, None) for o in outputs],
                 [shape_const("s0", list(mid)), shape_const("s1", [1, 64])])


@pytest.mark.parametrize("kw, applies", [
    ({}, True),
    ({"order": ("y", "x4")}, True),
    ({"other_shape": (1, 1, 1, 64)}, False),
    ({"other_shape": (64,)}, False),
    ({"names": ("A1_0_expand0", "A1_0_expand1")}, False),
    ({"names": ("A1_1_expand0", "A1_0_expand1"), "mid": (1, 1, 1, 64)}, True),
    ({"outputs": ("z", "t")}, False),
])
def test_remove_reshape_afer_add(kw, applies):
    m = add_model(**kw)
    ir = same_under_ort(m, ["remove_reshape_afer_add"])
    assert (ops(ir) == ["Relu", "Reshape", "Add"]) == applies, ops(ir)
    if applies:
        add = ir.node[2]
        assert add.input[1] == "xr" and add.output[0] == "z"


# ------------------------------------------------------------ Reshape across Concat and Split


@pytest.mark.parametrize("a, b, ra, rb, axis, applies, new_axis", [
    ([2, 3, 4], [2, 3, 5], [6, 4], [6, 5], 1, True, 2),
    ([1, 2, 4], [1, 4, 4], [2, 4], [4, 4], 0, True, 1),
    ([2, 1, 2], [2, 1, 4], [2, 2], [2, 4], -1, True, 2),
    ([1, 4, 2, 3], [2, 2, 5, 3], [4, 2, 3], [4, 5, 3], 1, False, None),
    ([2, 3, 4], [3, 2, 5], [6, 4], [6, 5], 1, False, None),
])
def test_remove_reshape_before_concat(a, b, ra, rb, axis, applies, new_axis):
    nodes = [node("Relu", ["xa"], ["pa"], "na"), node("Relu", ["xb"], ["pb"], "nb"),
             node("Reshape", ["pa", "sa"], ["A2"], "R1"), node("Reshape", ["pb", "sb"], ["B2"], "R2"),
             node("Concat", ["A2", "B2"], ["y"], "C", axis=axis)]
    m = model(nodes, [vi("xa", a), vi("xb", b)], [vi("y", None)], [shape_const("sa", ra), shape_const("sb", rb)])
    ir = same_under_ort(m, ["remove_reshape_before_concat"])
    assert (ops(ir)[-1] == "Reshape") == applies
    if applies:
        concat = next(n for n in ir.node if n.op_type == "Concat")
        assert ir.get_attr(concat, "axis") == new_axis and concat.input[:] == ["pa", "pb"]


def test_reshapes_before_concat_that_are_graph_outputs_stay():
    nodes = [node("Relu", ["xa"], ["pa"], "na"), node("Relu", ["xb"], ["pb"], "nb"),
             node("Reshape", ["pa", "sa"], ["A2"], "R1"), node("Reshape", ["pb", "sb"], ["B2"], "R2"),
             node("Concat", ["A2", "B2"], ["y"], "C", axis=1)]
    m = model(nodes, [vi("xa", [2, 3, 4]), vi("xb", [2, 3, 5])], [vi("y", None), vi("A2", None)],
              [shape_const("sa", [6, 4]), shape_const("sb", [6, 5])])
    ir = IRGraph(m)
    assert lr._p_remove_reshape_before_concat(ir, [ir.node[4]], {}) == ([], [])


@pytest.mark.parametrize("x, axis, pieces, shapes, applies, opset", [
    ([2, 6, 4], 1, [2, 4], [[2, 2, 2, 2], [2, 4, 2, 2]], True, 12),
    ([6, 4], 0, [2, 4], [[1, 2, 4], [1, 4, 4]], True, 13),
    ([2, 6], -1, [2, 4], [[2, 1, 2], [2, 1, 4]], True, 12),
    ([4, 7, 3], 1, [2, 5], [[1, 4, 2, 3], [2, 2, 5, 3]], False, 12),
])
def test_remove_reshape_after_split(x, axis, pieces, shapes, applies, opset):
    split_in = ["p"] + (["sp"] if opset >= 13 else [])
    attrs = {"axis": axis} if opset >= 13 else {"axis": axis, "split": pieces}
    nodes = [node("Relu", ["x"], ["p"], "n"), node("Split", split_in, ["P1", "P2"], "S", **attrs),
             node("Reshape", ["P1", "s1"], ["Y1"], "R1"), node("Reshape", ["P2", "s2"], ["Y2"], "R2")]
    m = model(nodes, [vi("x", x)], [vi("Y1", None), vi("Y2", None)],
              [shape_const("s1", shapes[0]), shape_const("s2", shapes[1]), shape_const("sp", pieces)], opset=opset)
    ir = same_under_ort(m, ["remove_reshape_after_split"])
    assert (ops(ir) == ["Relu", "Reshape", "Split"]) == applies


# ------------------------------------------------------------ Gather


@pytest.mark.parametrize("shape, axis, indices, rule", [
    ([1, 1, 8], 1, 0, "reshape"),
    ([2, 3, 4], 1, [0, 1, 2], "reshape"),
    ([1], 0, 0, "reshape"),
    ([2, 3, 4], -1, [0, 1, 2, 3], "reshape"),
    ([2, 3, 4], 1, [0, 1], "slice"),
    ([2, 2, 4], 1, [1, 0], None),
    ([1, 6, 4], 1, [2, 3, 4], "slice"),
    ([2, 8], 1, 3, "slice"),
    ([2, 8], -1, [-3, -2, -1], "slice"),
    ([2, 8], 1, [2, 4], None),
    ([2, 8], 1, [1, 1], None),
    ([8], 0, 3, None),
    ([2, 8], 0, [[0]], None),
])
def test_gather_conversions(shape, axis, indices, rule):
    m = model([node("Gather", ["x", "i"], ["y"], "g", axis=axis)], [vi("x", shape)], [vi("y", None)],
              [const("i", np.array(indices, dtype=np.int64))])
    ir = same_under_ort(m, ["convert_gather_to_reshape", "convert_gather_to_slice_reshape"])
    want = {"reshape": ["Reshape"], "slice": ["Slice", "Reshape"], None: ["Gather"]}[rule]
    assert ops(ir) == want


def test_gather_to_slice_names():
    m = model([node("Gather", ["x", "i"], ["y"], "g", axis=1)], [vi("x", [1, 6, 4])], [vi("y", None)],
              [const("i", np.array([2, 3, 4], dtype=np.int64))])
    ir = IRGraph(m)
    removed, (sl, rs) = lr._p_convert_gather_to_slice_reshape(ir, [ir.node[0]], {})
    assert sl.name == "g_2slice" and sl.output[0] == "y_slice" and rs.name == "g_2reshape"
    assert [list(ir.get_const(n)) for n in sl.input[1:]] == [[2], [5], [1]]
    assert list(ir.get_const(rs.input[1])) == [1, 3, 4] and rs.output[0] == "y"


# ------------------------------------------------------------ rank-4 expansion


def f32(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


# (op type, input shapes (None: a constant), constants, attributes, opset)
EXPAND_CASES = [
    ("Conv", [[1, 2, 8]], {"w": f32(3, 2, 3), "b": f32(3)}, {"pads": [1, 1]}, 12),
    ("ConvTranspose", [[1, 2, 5]], {"w": f32(2, 3, 3)}, {"strides": [2], "output_padding": [1]}, 12),
    ("AveragePool", [[1, 2, 8]], {}, {"kernel_shape": [3], "strides": [2], "pads": [1, 1]}, 12),
    ("MaxPool", [[1, 2, 9]], {}, {"kernel_shape": [2], "strides": [2], "pads": [1, 0], "dilations": [2],
                                  "ceil_mode": 1}, 12),
    ("GlobalMaxPool", [[1, 2, 9]], {}, {}, 12),
    ("GlobalAveragePool", [[1, 2, 9]], {}, {}, 12),
    ("Elu", [[2, 3, 4]], {}, {}, 12),
    ("Sigmoid", [[2, 3]], {}, {}, 12),
    ("Softmax", [[2, 3, 4]], {}, {"axis": 1}, 12),
    ("Softmax", [[2, 3]], {}, {}, 13),
    ("Mul", [[2, 3, 4], [4]], {}, {}, 12),
    ("Cast", [[2, 3, 4]], {}, {"to": TensorProto.DOUBLE}, 12),
    ("Add", [[2, 3], [3]], {}, {}, 12),
    ("Add", [[2, 3, 4], [3, 1]], {}, {}, 12),
    ("Sub", [[2, 3, 4]], {"c": f32(3, 4)}, {}, 12),
    ("Div", [[2, 3]], {"c": f32(2, 3) + 3}, {}, 12),
    ("Exp", [[2, 3, 4]], {}, {}, 12),
    ("Log", [[2, 3, 4]], {}, {}, 12),
    ("Sqrt", [[2, 3]], {}, {}, 12),
    ("Pow", [[2, 3, 4]], {"c": np.float32(2.0)}, {}, 12),
    ("Tanh", [[2, 3, 4]], {}, {}, 12),
    ("Atan", [[2, 3, 4]], {}, {}, 12),
    ("Sin", [[2, 3]], {}, {}, 12),
    ("Cos", [[2, 3, 4]], {}, {}, 12),
    ("Split", [[2, 3, 6]], {}, {"axis": 2, "split": [2, 4]}, 12),
    ("Concat", [[2, 3, 4], [2, 3, 5]], {}, {"axis": -1}, 12),
    ("Transpose", [[2, 3, 4]], {}, {"perm": [0, 2, 1]}, 12),
    ("Transpose", [[2, 3]], {}, {}, 12),
    ("LeakyRelu", [[2, 3, 4]], {}, {"alpha": 0.2}, 12),
    ("ReduceMean", [[2, 3, 4]], {}, {"axes": [2], "keepdims": 0}, 12),
    ("MatMul", [[3, 4]], {"c": f32(4, 5)}, {}, 12),
    ("MatMul", [[2, 3, 4]], {"c": f32(4, 5)}, {}, 12),
    ("MatMul", [[2, 3, 4], [2, 4, 5]], {}, {}, 12),
    ("Slice", [[4, 5, 6]], {"st": np.array([1, 2], np.int64), "en": np.array([3, 6], np.int64),
                             "ax": np.array([0, -1], np.int64)}, {}, 12),
    ("Slice", [[4, 5, 6]], {"st": np.array([1, 0, 2], np.int64), "en": np.array([3, 4, 5], np.int64)}, {}, 12),
    ("Pad", [[2, 3, 4]], {"pads": np.array([0, 1, 2, 0, 1, 1], np.int64)}, {}, 12),
    ("Pad", [[2, 3]], {"pads": np.array([1, 0, 0, 2], np.int64)}, {"mode": "reflect"}, 12),
    # Reflect and edge pads of axis 1, which must not become the channels.
    ("Pad", [[2, 5]], {"pads": np.array([0, 2, 0, 3], np.int64)}, {"mode": "reflect"}, 12),
    ("Pad", [[2, 5, 4]], {"pads": np.array([0, 2, 1, 0, 1, 2], np.int64)}, {"mode": "edge"}, 12),
    # Pads of the listed axes only.
    ("Pad", [[2, 3, 4]], {"pads": np.array([1, 2, 0, 1], np.int64), "cv": np.float32(0.5),
                          "ax": np.array([0, -1], np.int64)}, {}, 18),
    ("Pad", [[2, 3]], {"pads": np.array([2, 1], np.int64), "cv": np.float32(0.5),
                       "ax": np.array([1], np.int64)}, {}, 18),
    ("Expand", [[2, 1, 4]], {"shape": np.array([2, 3, 4], np.int64)}, {}, 12),
    ("ReduceMax", [[2, 3, 4]], {}, {"axes": [-1]}, 12),
    ("ReduceMin", [[2, 3]], {}, {"axes": [-1], "keepdims": 0}, 12),
    ("ReduceSum", [[2, 3, 4]], {"ax": np.array([2], np.int64)}, {"keepdims": 0}, 13),
    ("ArgMax", [[2, 3, 4]], {}, {"axis": 2, "keepdims": 0}, 12),
    ("ArgMin", [[2, 3]], {}, {"axis": -1}, 12),
    ("BatchNormalization", [[2, 3, 5]], {"sc": f32(3) + 2, "bi": f32(3), "mu": f32(3), "va": f32(3) ** 2 + 1}, {}, 12),
]


def expand_case_model(op, shapes, consts, attrs, opset):
    inputs = ["x{}".format(i) for i in range(len(shapes))] + list(consts)
    outputs = ["y0", "y1"] if op == "Split" else ["y0"]
    nodes = [node(op, inputs, outputs, "n", **attrs)]
    # A reader behind the node: its outputs are not graph outputs only.
    nodes += [node("Identity", [o], ["z{}".format(i)], "id{}".format(i)) for i, o in enumerate(outputs)]
    elem = {"ArgMax": I64, "ArgMin": I64, "Cast": TensorProto.DOUBLE}.get(op, F)
    return model(nodes, [vi("x{}".format(i), s) for i, s in enumerate(shapes)],
                 [vi("z{}".format(i), None, elem) for i in range(len(outputs))],
                 [const(k, v) for k, v in consts.items()], opset=opset)


EXPAND_RULES = [k for k in grw.convert_rules if k.startswith("expand_to_4d_")]


def rank_of_operator_tensors(ir, op_types):
    """The ranks of the non-constant tensors of the nodes of ``op_types``."""
    ranks = set()
    for n in ir.node:
        if n.op_type in op_types:
            for name in list(n.input) + list(n.output):
                if name and name not in ir.consts:
                    ranks.add(len(ir.get_shape(name) or []))
    return ranks


@pytest.mark.parametrize("case", EXPAND_CASES, ids=lambda c: "{}-{}".format(c[0], len(c[1][0])))
def test_rank4_expansion_keeps_the_outputs(case):
    op = case[0]
    m = expand_case_model(*case)
    ir = same_under_ort(m, EXPAND_RULES)
    assert rank_of_operator_tensors(ir, {op}) == {4}, ops(ir)
    assert all(n.name == "n" or n.op_type in ("Reshape", "Identity") for n in ir.node)


@pytest.mark.parametrize("shape,pads,mode,channels", [
    ([2, 5], [0, 2, 0, 3], "reflect", (1, 1)), ([2, 5, 4], [0, 2, 1, 0, 1, 2], "edge", (1, 1)),
    ([2, 5, 4], [0, 0, 1, 0, 0, 2], "reflect", (5, 5)), ([2, 5, 4], [0, 2, 1, 0, 1, 2], "constant", (5, 8))])
def test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4(shape, pads, mode, channels):
    """The host run and the NPU pad no channels in reflect or edge mode: such
    a Pad of axis 1 has it moved to the rows; other Pads keep the usual
    expansion."""
    m = expand_case_model("Pad", [shape], {"pads": np.array(pads, np.int64)}, {"mode": mode}, 12)
    ir = same_under_ort(m, EXPAND_RULES)
    pad = next(n for n in ir.node if n.op_type == "Pad")
    x, y = ir.get_shape(pad.input[0]), ir.get_shape(pad.output[0])
    assert len(x) == 4 and (x[1], y[1]) == channels, (x, y)


def test_the_expansion_table_covers_every_operator_of_its_rules():
    listed = {grw.convert_rules[k]["ops"][0] for k in EXPAND_RULES}
    assert listed - {c[0] for c in EXPAND_CASES} == {"cxLayerNorm", "cxGelu"}


def test_expansion_names_and_attributes():
    m = expand_case_model("Conv", [[1, 2, 8]], {"w": f32(3, 2, 3), "b": f32(3)}, {}, 12)
    ir = IRGraph(m)
    conv = ir.node[0]
    removed, added = apply(ir, lr._p_expand_to_4d(ir, [conv], {}))
    assert removed == [] and [n.name for n in added] == ["n_0_expand0", "n_0_expand1"]
    assert added[0].output[0] == "x0_shape4_n" and conv.input[0] == "x0_shape4_n" and conv.output[0] == "y0_shape4"
    assert list(ir.get_const(added[0].input[1])) == [1, 2, 1, 8] and list(ir.get_const(added[1].input[1])) == [1, 3, 6]
    assert ir.get_shape("w") == [3, 2, 1, 3] and ir.get_shape("b") == [3]
    assert [ir.get_attr(conv, a) for a in ("dilations", "kernel_shape", "strides", "pads")] == \
        [[1, 1], [1, 3], [1, 1], [0, 0, 0, 0]]
    assert ir.get_attr(conv, "output_padding", ret_def_attr=False) is None
    # Already rank 4: nothing more.
    ir.rebuild()
    assert lr._p_expand_to_4d(ir, [ir.node[1]], {}) == ([], [])


def test_expanded_matmul_weights_have_rank_4():
    m = expand_case_model("MatMul", [[2, 3, 4]], {"c": f32(4, 5)}, {}, 12)
    ir = same_under_ort(m, EXPAND_RULES)
    assert ir.get_shape(next(n for n in ir.node if n.op_type == "MatMul").input[1]) == [1, 1, 4, 5]


def test_expansion_of_custom_operators_and_one_reshape_for_a_repeated_input():
    m = model([node("cxLayerNorm", ["x", "g", "b"], ["y"], "ln", domain="", normalized_shape=[8]),
               node("Identity", ["y"], ["z"], "id")],
              [vi("x", [2, 5, 8])], [vi("z", None)], [const("g", f32(8)), const("b", f32(8))])
    ir = IRGraph(m)
    ln = ir.node[0]
    _, added = lr._p_expand_to_4d(ir, [ln], {})
    assert [list(ir.get_const(n.input[1])) for n in added] == [[2, 5, 1, 8], [2, 5, 8]]
    assert ir.get_attr(ln, "normalized_shape") == [1, 8] and ir.get_shape("g") == [8]
    m2 = model([node("cxLayerNorm", ["x", "g", "b"], ["y"], "ln"), node("Identity", ["y"], ["z"], "id")],
               [vi("x", [5, 8])], [vi("z", None)], [const("g", f32(8)), const("b", f32(8))])
    ir = IRGraph(m2)
    assert lr._p_expand_to_4d(ir, [ir.node[0]], {}) == ([], [])

    m = model([node("Mul", ["x", "x"], ["y"], "m"), node("Identity", ["y"], ["z"], "id")],
              [vi("x", [2, 3])], [vi("z", None)])
    ir = IRGraph(m)
    _, added = lr._p_expand_to_4d(ir, [ir.node[0]], {})
    assert len(added) == 2 and ir.node[0].input[0] == ir.node[0].input[1] == added[0].output[0]


def test_expansion_leaves_other_ranks_and_shares_no_constant():
    for shape in ([2, 3, 4, 5], [6], [None, 3, 4]):
        m = expand_case_model("Sigmoid", [shape], {}, {}, 12)
        ir = IRGraph(m)
        assert lr._p_expand_to_4d(ir, [ir.node[0]], {}) == ([], [])
    # A constant that another node reads too is copied before it is reshaped.
    c = const("c", f32(3, 4))
    nodes = [node("Add", ["x", "c"], ["y"], "a"), node("Identity", ["y"], ["z"], "id"),
             node("Mul", ["w", "c"], ["v"], "other")]
    m = model(nodes, [vi("x", [2, 3, 4]), vi("w", [5, 3, 4, 1, 1])], [vi("z", None), vi("v", None)], [c])
    ir = same_under_ort(m, EXPAND_RULES)
    assert ir.get_shape("c") == [3, 4]


def test_the_expansion_pairs_merge_between_two_operators():
    nodes = [node("Sigmoid", ["x"], ["a"], "s1"), node("Tanh", ["a"], ["b"], "s2"), node("Relu", ["b"], ["y"], "r")]
    m = model(nodes, [vi("x", [2, 3, 4])], [vi("y", None)])
    ir = same_under_ort(m, EXPAND_RULES + ["fuse_two_reshape", "remove_invalid_reshape"])
    assert ops(ir) == ["Reshape", "Sigmoid", "Tanh", "Reshape", "Relu"]


# ------------------------------------------------------------ rank-4 squeeze


SQUEEZE_RULES = [k for k in grw.convert_rules if k.startswith("squeeze_to_4d_")]


@pytest.mark.parametrize("op, shapes, consts, attrs", [
    ("Sigmoid", [[1, 2, 3, 4, 5]], {}, {}),
    ("Mul", [[1, 2, 3, 4, 5]], {"c": f32(1, 1, 1, 1, 5)}, {}),
    ("Add", [[1, 2, 3, 4, 5], [5]], {}, {}),
    ("Pow", [[1, 2, 3, 4, 5]], {"c": np.float32(2.0)}, {}),
    ("Split", [[1, 2, 6, 4, 5]], {}, {"axis": 2, "split": [2, 4]}),
    ("Concat", [[1, 2, 3, 4, 5], [1, 2, 3, 4, 2]], {}, {"axis": -1}),
    ("MatMul", [[1, 2, 3, 4, 5], [1, 2, 3, 5, 6]], {}, {}),
    ("MatMul", [[1, 2, 3, 4, 5]], {"c": f32(3, 5, 2)}, {}),
    ("Transpose", [[1, 3, 1, 5, 6]], {}, {"perm": [0, 2, 1, 3, 4]}),
    ("Transpose", [[2, 3, 4, 5, 6]], {}, {"perm": [0, 2, 3, 1, 4]}),
    ("Transpose", [[2, 3, 4, 5, 6]], {}, {"perm": [0, 1, 4, 3, 2]}),
])
def test_rank4_squeeze_keeps_the_outputs(op, shapes, consts, attrs):
    m = expand_case_model(op, shapes, consts, attrs, 12)
    ir = same_under_ort(m, SQUEEZE_RULES)
    assert rank_of_operator_tensors(ir, {op}) == {4}, ops(ir)


@pytest.mark.parametrize("i_shape, perm, drop, new_shape, perm_new", [
    ([1, 3, 1, 5, 6], [0, 2, 1, 3, 4], 0, [3, 1, 5, 6], [1, 0, 2, 3]),
    ([2, 3, 4, 5, 6], [0, 2, 3, 1, 4], 3, [2, 3, 20, 6], [0, 2, 1, 3]),
    ([2, 3, 4, 5, 6], [0, 1, 4, 3, 2], 1, [6, 4, 5, 6], [0, 3, 2, 1]),
    ([2, 3, 4, 5, 6], [4, 3, 2, 1, 0], None, None, None),
])
def test_squeeze_transpose_worked_cases(i_shape, perm, drop, new_shape, perm_new):
    m = model([node("Transpose", ["x"], ["y"], "T", perm=perm)], [vi("x", i_shape)], [vi("y", None)])
    ir = IRGraph(m)
    result = lr._p_squeeze_to_4d_transpose(ir, [ir.node[0]], {})
    if drop is None:
        assert result == ([], []) and ir.get_attr(ir.node[0], "perm") == perm
        return
    r0, r1 = result[1]
    assert (r0.name, r0.output[0], r1.name, r1.input[0]) == ("T_squeeze0", "x_shape4T", "T_squeeze1", "y_shape4")
    assert list(ir.get_const(r0.input[1])) == new_shape and ir.get_attr(ir.node[0], "perm") == perm_new


def test_squeeze_names_and_matmul_ranks():
    m = model([node("Mul", ["a", "c"], ["y"], "m"), node("Identity", ["y"], ["z"], "id")],
              [vi("a", [1, 2, 3, 4, 5])], [vi("z", None)], [const("c", f32(1, 1, 1, 1, 5))])
    ir = IRGraph(m)
    _, added = lr._p_squeeze_to_4d(ir, [ir.node[0]], {})
    assert [n.name for n in added] == ["m_0_squeeze0", "m_0_squeeze1"] and added[0].output[0] == "a_shape4_m"
    assert ir.get_shape("c") == [1, 1, 1, 5] and list(ir.get_const(added[1].input[1])) == [1, 2, 3, 4, 5]
    m = model([node("MatMul", ["a", "w"], ["y"], "mm")], [vi("a", [1, 2, 3, 4, 5])], [vi("y", None)],
              [const("w", f32(5, 6))])
    ir = IRGraph(m)
    with pytest.raises(ValueError, match="Not support shape_dims = 2 for w in MatMul!"):
        lr._p_squeeze_to_4d(ir, [ir.node[0]], {})
    for shape in ([2, 2, 3, 4, 5], [1, 2, 3, 4], [1, 1, 2, 3, 4, 5]):
        m = expand_case_model("Sigmoid", [shape], {}, {}, 12)
        ir = IRGraph(m)
        assert lr._p_squeeze_to_4d(ir, [ir.node[0]], {}) == ([], [])


# ------------------------------------------------------------ Slice parameters


@pytest.mark.parametrize("axes, steps, i_shape, o_shape, want_axes", [
    ([0, 1, 2, 3], [1, 1, 1, 1], [1, 3, 8, 8], [1, 3, 8, 8], [0]),
    ([1, 2], [1, 1], [1, 8, 16, 16], [1, 8, 8, 16], [2]),
    ([0, 1, 2], [1, 1, 1], [2, 8, 4], [2, 3, 4], [1]),
    ([-1, 1], [1, 1], [1, 4, 6, 6], [1, 2, 6, 6], [1]),
    ([2], [1], [1, 1, 4], [1, 1, 2], [2]),
    ([1, 2], [-1, 1], [1, 4, 6], [1, 4, 3], [1, 2]),
    ([], [], [1], [1], []),
])
def test_remove_slice_invalid_param(axes, steps, i_shape, o_shape, want_axes):
    starts, ends = list(range(len(axes))), list(range(10, 10 + len(axes)))
    keep = [axes.index(a) for a in want_axes]
    want = [[starts[k] for k in keep], [ends[k] for k in keep], want_axes, [steps[k] for k in keep]]
    lr._remove_slice_invalid_param(starts, ends, axes, steps, i_shape, o_shape)
    assert [starts, ends, axes, steps] == want
    axes2, steps2 = list(want_axes), list(want[3])
    lr._remove_slice_invalid_param(None, None, axes2, steps2, i_shape, o_shape)
    assert axes2 == want_axes


BIG = np.iinfo(np.int64).max


def slice_node(name, inp, out, starts, ends, axes=None, steps=None):
    ins = [inp, name + "_st", name + "_en"]
    inits = [shape_const(name + "_st", starts), shape_const(name + "_en", ends)]
    if axes is not None:
        ins.append(name + "_ax")
        inits.append(shape_const(name + "_ax", axes))
    if steps is not None:
        ins.append(name + "_sp")
        inits.append(shape_const(name + "_sp", steps))
    return node("Slice", ins, [out], name), inits


@pytest.mark.parametrize("first, second", [
    (([2], [10], [1], [1]), ([1], [4], [1], [1])),
    (([2], [10], [1], [1]), ([1], [BIG], [1], [2])),
    (([0], [10], [1], [2]), ([1], [4], [1], [2])),
    (([9], [-BIG], [1], [-1]), ([1], [7], [1], [2])),
    (([-6], [BIG], [1], [1]), ([-3], [-1], [1], [1])),
    (([1, 0], [5, 7], [0, 2], [2, 3]), ([0, 1], [3, 2], [1, 2], [1, -1])),
    (([0], [8], [2], [1]), ([0], [4], [1], [1])),
    (([1, 1, 1], [5, 9, 7], None, None), ([1], [3], None, None)),
    (([3], [2], [1], [1]), ([0], [1], [1], [1])),
    # Reversed runs that end at index 0: the composed end is "before 0".
    (([-1], [-BIG], [1], [-1]), ([1], [BIG], [1], [1])),
    (([6], [-BIG], [2], [-2]), ([1], [BIG], [2], [1])),
])
def test_fuse_two_slice(first, second):
    a, ia = slice_node("s0", "x", "t", *first)
    b, ib = slice_node("s1", "t", "y", *second)
    m = model([node("Relu", ["x0"], ["x"], "p"), a, b], [vi("x0", [6, 10, 8])], [vi("y", None)], ia + ib)
    ir = same_under_ort(m, ["fuse_two_slice"])
    assert ops(ir) == ["Relu", "Slice"] and ir.node[1].output[0] == "y"


def test_fuse_two_slice_worked_case_and_shared_constants():
    a, ia = slice_node("s0", "x", "t", [2], [10], [1], [1])
    b, ib = slice_node("s1", "t", "y", [1], [4], [1], [1])
    other = node("Slice", ["x", "s0_st", "s0_en", "s0_ax"], ["z"], "o")
    m = model([node("Relu", ["x0"], ["x"], "p"), a, b, other], [vi("x0", [6, 10, 8])], [vi("y", None), vi("z", None)],
              ia + ib)
    ir = same_under_ort(m, ["fuse_two_slice"])
    fused = ir.node[1]
    assert [list(ir.get_const(n)) for n in fused.input[1:]] == [[3], [6], [1], [1]]
    assert list(ir.get_const("s0_st")) == [2]
    # The data of the second Slice must be the first one's output.
    c, ic = slice_node("s1", "x", "y", [0], [1], [0], [1])
    c.input[:] = ["x", "t", "s1_en", "s1_ax"]
    m = model([node("Relu", ["x0"], ["x"], "p"), a, c], [vi("x0", [6, 10, 8])], [vi("y", None)], ia + ic)
    ir = IRGraph(m)
    assert lr._p_fuse_two_slice(ir, [ir.node[1], ir.node[2]], {}) == ([], [])


def siblings_model(pieces, dim=10, opset=12, axis=1, extra=()):
    nodes, inits = [node("Relu", ["x0"], ["x"], "p")], []
    outs = []
    for k, (s, e) in enumerate(pieces):
        n, i = slice_node("S{}".format(k), "x", "y{}".format(k), [s], [e], [axis], [1])
        nodes.append(n)
        inits += i
        outs.append("y{}".format(k))
    nodes += list(extra)
    return model(nodes, [vi("x0", [2, dim, 3])], [vi(o, None) for o in outs], inits, opset=opset)


@pytest.mark.parametrize("pieces, sizes", [
    ([(0, 4), (4, 10)], [4, 6]),
    ([(2, 4), (6, 8)], [2, 2, 2, 2, 2]),
    ([(0, 5), (3, 8)], None),
    ([(0, 4), (4, BIG)], None),
    ([(-4, 10), (0, 4)], None),
    ([(0, 4), (6, 5)], None),
    ([(0, 4), (0, 6), (6, 10)], [4, 2, 4]),
])
def test_parallel_slices_to_split(pieces, sizes):
    for opset in (12, 13):
        m = siblings_model(pieces, opset=opset)
        ir = same_under_ort(m, ["replace_parallel_slice_by_split"])
        splits = [n for n in ir.node if n.op_type == "Split"]
        if sizes is None:
            assert not splits
            continue
        (split,) = splits
        got = ir.get_attr(split, "split") if opset == 12 else list(ir.get_const(split.input[1]))
        assert got == sizes and split.name == "S0_2split"


def test_parallel_slices_names_and_other_readers():
    m = siblings_model([(2, 4), (6, 8)], extra=[node("Slice", ["x", "S0_st", "S0_en", "S0_ax", "two"], ["w"], "odd"),
                                                node("Relu", ["x"], ["v"], "r")])
    m.graph.initializer.append(shape_const("two", [2]))
    m.graph.output.extend([vi("w", None), vi("v", None)])
    ir = IRGraph(m)
    removed, (split,) = lr._p_replace_parallel_slice_by_split(ir, [ir.node[1]], {})
    assert [n.name for n in removed] == ["S0", "S1"]
    assert list(split.output) == ["x_invalid_0", "y0", "x_invalid_1", "y1", "x_invalid_2"]
    same_under_ort(m, ["replace_parallel_slice_by_split"])


@pytest.mark.parametrize("pads, strides, starts, ends, axes, want", [
    ([1, 1, 1, 1], [1, 1], [1], [31], [2], [0, 1, 0, 1]),
    ([3, 3, 3, 3], [2, 2], [1], [17], [3], [3, 1, 3, 1]),
    ([1, 1, 1, 1], [2, 2], [1], [BIG], [2], None),
    ([0, 0, 0, 0], [1, 1], [1], [32], [2], None),
    ([1, 1, 1, 1], [1, 1], [0, 0, 1, 0], [1, 16, 32, 32], [0, 1, 2, 3], [0, 1, 1, 1]),
    ([1, 1, 1, 1], [1, 1], [0], [8], [1], None),
    ([1, 1, 1, 1], [1, 1], [1], [-1], [2], None),
    ([1, 1, 1, 1], [1, 1], [1], [BIG], [2], [0, 1, 1, 1]),
    ([1, 1, 1, 1], [1, 1], [0], [32], [3], None),
])
def test_fuse_slice_into_conv(pads, strides, starts, ends, axes, want):
    w = const("w", f32(16, 3, 3, 3))
    conv = node("Conv", ["x", "w"], ["c"], "conv", pads=pads, strides=strides, kernel_shape=[3, 3])
    size = 32 * strides[0] if strides[0] == 1 else 32
    sl, inits = slice_node("sl", "c", "y", starts, ends, axes)
    m = model([conv, sl], [vi("x", [1, 3, size, size])], [vi("y", None)], [w] + inits)
    ir = same_under_ort(m, ["fuse_slice_into_conv"])
    if want is None:
        assert ops(ir) == ["Conv", "Slice"]
    else:
        assert ops(ir) == ["Conv"] and ir.get_attr(ir.node[0], "pads") == want and ir.node[0].output[0] == "y"


@pytest.mark.parametrize("shape, split_axis, sizes, concat_axis, applies", [
    ([1, 6], 1, [2, 2, 2], 0, True),
    ([2, 6], 1, [2, 2, 2], 0, False),
    ([1, 3, 1, 2], 1, [1, 1, 1], 3, True),
    ([1, 4, 1, 2], 1, [2, 2], 3, False),
    ([1, 3, 2, 2], 1, [1, 1, 1], 3, False),
    ([1, 3, 1, 2], 1, None, 3, True),
    ([2, 6], 1, [2, 4], 1, True),
])
def test_split_concat_to_reshape(shape, split_axis, sizes, concat_axis, applies):
    n_out = len(sizes) if sizes else shape[split_axis]
    outs = ["o{}".format(i) for i in range(n_out)]
    for opset in (12, 13):
        attrs = {"axis": split_axis}
        ins = ["x"]
        inits = []
        if sizes and opset == 12:
            attrs["split"] = sizes
        elif sizes:
            ins.append("sz")
            inits.append(shape_const("sz", sizes))
        nodes = [node("Relu", ["x0"], ["x"], "p"), node("Split", ins, outs, "S", **attrs),
                 node("Concat", outs, ["y"], "C", axis=concat_axis)]
        m = model(nodes, [vi("x0", shape)], [vi("y", None)], inits, opset=opset)
        ir = same_under_ort(m, ["replace_split_concat_by_reshape"])
        assert (ops(ir) == ["Relu", "Reshape"]) == applies


def test_split_concat_in_another_order_stays():
    nodes = [node("Relu", ["x0"], ["x"], "p"), node("Split", ["x"], ["a", "b"], "S", axis=1, split=[3, 3]),
             node("Concat", ["b", "a"], ["y"], "C", axis=1)]
    m = model(nodes, [vi("x0", [2, 6])], [vi("y", None)])
    assert ops(same_under_ort(m, ["replace_split_concat_by_reshape"])) == ["Relu", "Split", "Concat"]


# ------------------------------------------------------------ channel alignment


@pytest.mark.parametrize("target, chans, want_sizes", [
    ("lite", [10, 20, 30], [16, 24, 30]),
    ("v2", [10, 20, 30], [16, 32, 30]),
    ("lite", [8, 16, 3], None),
    ("lite", [10], None),
])
def test_split_to_conv_split(target, chans, want_sizes):
    outs = ["o{}".format(i) for i in range(len(chans))]
    for opset in (12, 13):
        ins, inits = ["x"], []
        attrs = {"axis": 1}
        if opset == 12:
            attrs["split"] = chans
        else:
            ins.append("sz")
            inits.append(shape_const("sz", chans))
        nodes = [node("Relu", ["x0"], ["x"], "p"), node("Split", ins, outs, "S", **attrs)]
        nodes += [node("Relu", [o], ["y{}".format(i)], "r{}".format(i)) for i, o in enumerate(outs)]
        m = model(nodes, [vi("x0", [1, sum(chans), 2, 3])], [vi("y{}".format(i), None) for i in range(len(chans))],
                  inits, opset=opset)
        ir = same_under_ort(m, ["convert_split_to_conv_split"], npu_target=target)
        split = next(n for n in ir.node if n.op_type == "Split")
        if want_sizes is None:
            assert "Conv" not in ops(ir)
            continue
        got = ir.get_attr(split, "split") if opset == 12 else list(ir.get_const(split.input[1]))
        assert got == want_sizes and ops(ir).count("Conv") == len(chans)


def test_split_to_conv_split_spares_unread_pieces_and_copies_quantisation():
    nodes = [node("Relu", ["x0"], ["x"], "p"), node("Split", ["x"], ["a", "b", "c"], "S", axis=1, split=[10, 20, 30]),
             node("Relu", ["b"], ["yb"], "rb"), node("Relu", ["c"], ["yc"], "rc")]
    m = model(nodes, [vi("x0", [1, 60, 2, 2])], [vi("yb", None), vi("yc", None)])
    ir = IRGraph(m)
    tab = {"x": {"dtype": "float32", "min": [0.0]}, "b": {"dtype": "float32", "min": [1.0]}}
    _, added = lr._p_convert_split_to_conv_split(ir, [ir.node[1]], tab)
    assert [n.name for n in added] == ["b_conv", "x_conv_S"]
    assert ir.node[1].output[:] == ["a", "b_before_conv", "c"]
    assert tab["b_before_conv"] == tab["b"] and tab["x_conv_S"] is not tab["x"]
    assert ir.get_const(added[1].input[1]).shape == (70, 60, 1, 1)


@pytest.mark.parametrize("target, chans, const_at, want_weight", [
    ("lite", [3, 5, 7], None, (15, 23, 1, 1)),
    ("v2", [20, 12, 32], None, (64, 80, 1, 1)),
    ("lite", [3, 5, 7], 1, (15, 23, 1, 1)),
    ("lite", [8, 16, 3], None, None),
])
def test_concat_to_conv_concat(target, chans, const_at, want_weight):
    inputs, inits, nodes = [], [], []
    for i, c in enumerate(chans):
        if i == const_at:
            inits.append(const("k{}".format(i), f32(1, c, 2, 3, seed=i)))
            inputs.append("k{}".format(i))
        else:
            nodes.append(node("Relu", ["x{}".format(i)], ["p{}".format(i)], "r{}".format(i)))
            inputs.append("p{}".format(i))
    nodes.append(node("Concat", inputs, ["y"], "C", axis=1))
    m = model(nodes, [vi("x{}".format(i), [1, c, 2, 3]) for i, c in enumerate(chans) if i != const_at],
              [vi("y", None)], inits)
    ir = same_under_ort(m, ["convert_concat_to_conv_concat"], npu_target=target)
    convs = [n for n in ir.node if n.op_type == "Conv"]
    if want_weight is None:
        assert not convs
        return
    assert ir.get_const(convs[-1].input[1]).shape == want_weight and convs[-1].output[0] == "y"


def test_concat_of_softmax_outputs_stays_and_repeats_share_a_convolution():
    nodes = [node("Softmax", ["x"], ["s"], "sm", axis=1), node("Concat", ["s", "s"], ["y"], "C", axis=1)]
    m = model(nodes, [vi("x", [1, 3, 2, 2])], [vi("y", None)])
    ir = IRGraph(m)
    assert lr._p_convert_concat_to_conv_concat(ir, [ir.node[1]], {}) == ([], [])
    nodes = [node("Relu", ["x"], ["s"], "r"), node("Relu", ["x"], ["t"], "r2"),
             node("Concat", ["s", "s", "t"], ["y"], "C", axis=1)]
    m = model(nodes, [vi("x", [1, 3, 2, 2])], [vi("y", None)])
    ir = same_under_ort(m, ["convert_concat_to_conv_concat"])
    assert ops(ir).count("Conv") == 2


# ------------------------------------------------------------ random layout chains


def random_chain(rng, length=6):
    """x [1, 2, 3, 4] through random Transposes, Reshapes (splits, merges and
    moved unit axes), Relu, Mul by a scalar and Add of a constant that fits the
    tensor's shape."""
    shape = [1, 2, 3, 4]
    nodes, inits = [node("Relu", ["x"], ["x_"], "first")], []
    prev = "x_"
    for i in range(length):
        out = "t{}".format(i)
        kind = rng.choice(["transpose", "reshape", "reshape", "relu", "mul", "add"])
        if kind == "transpose":
            perm = [int(p) for p in rng.permutation(len(shape))]
            nodes.append(node("Transpose", [prev], [out], "n{}".format(i), perm=perm))
            shape = [shape[p] for p in perm]
        elif kind == "reshape":
            dims = [d for d in shape if d != 1]
            if rng.random() < 0.5 and len(dims) > 1:
                k = int(rng.integers(0, len(dims) - 1))
                dims = dims[:k] + [dims[k] * dims[k + 1]] + dims[k + 2:]
            for _ in range(int(rng.integers(0, 3))):
                dims.insert(int(rng.integers(0, len(dims) + 1)), 1)
            while len(dims) > 5:
                dims.remove(1)
            shape = dims
            inits.append(shape_const("s{}".format(i), shape))
            nodes.append(node("Reshape", [prev, "s{}".format(i)], [out], "n{}".format(i)))
        elif kind == "relu":
            nodes.append(node("Relu", [prev], [out], "n{}".format(i)))
        elif kind == "mul":
            inits.append(const("c{}".format(i), np.array([1.5], np.float32)))
            nodes.append(node("Mul", [prev, "c{}".format(i)], [out], "n{}".format(i)))
        else:
            inits.append(const("c{}".format(i), f32(*shape, seed=i)))
            nodes.append(node("Add", [prev, "c{}".format(i)], [out], "n{}".format(i)))
        prev = out
    nodes.append(node("Relu", [prev], ["y"], "last"))
    return model(nodes, [vi("x", [1, 2, 3, 4])], [vi("y", None)], inits)


@pytest.mark.parametrize("seed", range(40))
def test_random_transpose_reshape_chains(seed):
    rng = np.random.default_rng(1000 + seed)
    same_under_ort(random_chain(rng), LAYOUT_RULES)
