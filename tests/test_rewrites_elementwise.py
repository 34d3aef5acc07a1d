"""Rewrite rules of element-wise operators, padding and reductions: Sub, Div
and Expand by constants, two Adds or Muls in a row, a one-channel Sub operand
widened, a pair of 1x1 convolutions that cancel, Pad folded into the next
operator, ReduceSum to convolution, keepdims 0 to 1; each where it applies and
where it must decline, with ONNX Runtime's outputs equal before and after."""

import numpy as np
import pytest
from onnx import TensorProto as T

from rewrite_support import check, consts_of, g, n, ops_of

rng = np.random.default_rng(5)


def r(*shape):
    return rng.standard_normal(shape).astype(np.float32)


# ------------------------------------------------------------ Sub, Div and Expand by constants

BY_CONST = [
    # (case, rule, op, x type, first constant?, constant, ops after)
    ("sub", "convert_sub_to_add", "Sub", T.FLOAT, False, r(3), ["Add"]),
    ("sub of int64", "convert_sub_to_add", "Sub", T.INT64, False, np.array([1, -1, 0], np.int64), ["Add"]),
    ("sub of int32 minimum", "convert_sub_to_add", "Sub", T.INT32, False, np.array([-2**31, 3, 0], np.int32),
     ["Add"]),
    ("sub of uint32", "convert_sub_to_add", "Sub", T.UINT32, False, np.array([1, 2, 3], np.uint32), None),
    ("constant minus data", "convert_sub_to_add", "Sub", T.FLOAT, True, r(3), None),
    ("div", "convert_div_to_mul", "Div", T.FLOAT, False, np.array([2.0, 4.0, 0.5], np.float32), ["Mul"]),
    ("div of float16", "convert_div_to_mul", "Div", T.FLOAT16, False, np.array([2.0, 3.0, 0.5], np.float16), ["Mul"]),
    ("integer div", "convert_div_to_mul", "Div", T.INT64, False, np.array([2, 3, -3], np.int64), None),
    ("div by a tiny value", "convert_div_to_mul", "Div", T.FLOAT, False, np.array([1e-40, 1, 1], np.float32), None),
    ("constant over data", "convert_div_to_mul", "Div", T.FLOAT, True, r(3), None),
]


@pytest.mark.parametrize("case,rule,op,elem,first,c,ops", BY_CONST, ids=[c[0] for c in BY_CONST])
def test_sub_and_div_by_constants(case, rule, op, elem, first, c, ops):
    m = g([n(op, ["c", "x"] if first else ["x", "c"], "y", name="s1")], {"x": ([2, 3], elem)}, ["y"], {"c": c})
    feeds = {"x": (rng.integers(-5, 6, (2, 3)) if elem != T.FLOAT else r(2, 3)).astype(c.dtype)}
    if elem == T.UINT32:
        feeds["x"] = rng.integers(3, 9, (2, 3)).astype(np.uint32)
    check(m, rule, ops, feeds=feeds, rtol=1e-3)


@pytest.mark.parametrize("shape,elem,applies", [([2, 3], T.FLOAT, True), ([4, 1, 3], T.FLOAT16, True),
                                                ([3, 1, 1], T.INT32, True), ([2, 3], T.BOOL, False)])
def test_expand_to_mul(shape, elem, applies):
    m = g([n("Expand", ["x", "s"], "y", name="e1")], {"x": ([2, 1], elem)}, ["y"], {"s": np.array(shape, np.int64)})
    check(m, "convert_expand_to_mul", ["Mul"] if applies else None)


def test_expand_with_a_computed_shape_declines():
    m = g([n("Shape", ["z"], "s"), n("Expand", ["x", "s"], "y")], {"x": [2, 1], "z": [2, 3]}, ["y"])
    check(m, "convert_expand_to_mul", None)


# ------------------------------------------------------------ two Adds or Muls in a row

TWO_ELEMWISE = [
    # (case, op, first node inputs, second node inputs, constants, applies)
    ("add", "Add", ["x", "a"], ["t", "b"], {"a": r(2), "b": r(1)}, True),
    ("mul, constants first", "Mul", ["a", "x"], ["b", "t"], {"a": r(1), "b": r(2)}, True),
    ("channel constants", "Add", ["x", "a"], ["t", "b"], {"a": r(3, 1, 1), "b": r(1)}, True),
    ("first without constant", "Add", ["x", "z"], ["t", "b"], {"b": r(2)}, False),
    ("second without constant", "Mul", ["x", "a"], ["t", "z"], {"a": r(2)}, False),
]


@pytest.mark.parametrize("case,op,in0,in1,consts,applies", TWO_ELEMWISE, ids=[c[0] for c in TWO_ELEMWISE])
def test_two_elementwise_in_a_row(case, op, in0, in1, consts, applies):
    m = g([n(op, in0, "t"), n(op, in1, "y")], {"x": [3, 4, 2], "z": [3, 4, 2]}, ["y"], consts)
    check(m, "fuse_two_add" if op == "Add" else "fuse_two_mul", [op] if applies else None)


def test_two_adds_copy_a_constant_that_another_node_reads():
    b = r(2)
    nodes = [n("Add", ["x", "a"], "t"), n("Add", ["t", "b"], "y"), n("Mul", ["x", "b"], "z")]
    ir = check(g(nodes, {"x": [3, 2]}, ["y", "z"], {"a": r(2), "b": b}), "fuse_two_add", ["Add", "Mul"])
    np.testing.assert_array_equal(consts_of(ir.model)["b"], b)


# ------------------------------------------------------------ one-channel Sub operand

@pytest.mark.parametrize("a,b,applies", [([1, 1, 5, 5], [1, 8, 5, 5], True), ([1, 3, 4, 4], [1, 1, 1, 1], True),
                                         ([1, 1, 4, 4], [1, 1, 4, 4], False), ([1, 5, 4], [1, 1, 4], False)])
def test_sub_with_a_one_channel_operand(a, b, applies):
    m = g([n("Sub", ["a", "b"], "y", name="s2")], {"a": a, "b": b}, ["y"])
    check(m, "convert_sub_to_conv_sub", ["Conv", "Sub"] if applies else None)


# ------------------------------------------------------------ two 1x1 convolutions that cancel

def test_two_1x1_convolutions_of_a_permutation_become_a_reshape():
    p = np.eye(8, dtype=np.float32)[rng.permutation(8)].reshape(8, 8, 1, 1)
    q, _ = np.linalg.qr(rng.standard_normal((16, 8)))
    orth = q.astype(np.float32).reshape(16, 8, 1, 1)
    for w0, applies in ((p, True), (orth, True), (r(8, 8, 1, 1), False)):
        w1 = w0.transpose(1, 0, 2, 3).copy()
        nodes = [n("Conv", ["x", "w0"], "t", name="c0"), n("Conv", ["t", "w1"], "y")]
        m = g(nodes, {"x": [1, 8, 4, 4]}, ["y"], {"w0": w0, "w1": w1})
        check(m, "fuse_two_1x1_conv", ["Reshape"] if applies else None, atol=1e-5)
    nodes = [n("Conv", ["x", "w0"], "t", strides=[2, 2]), n("Conv", ["t", "w1"], "y", strides=[2, 2])]
    check(g(nodes, {"x": [1, 8, 4, 4]}, ["y"], {"w0": p, "w1": p.transpose(1, 0, 2, 3).copy()}),
          "fuse_two_1x1_conv", None)


# ------------------------------------------------------------ Pad into the next operator

def pad_model(amounts, op, mode="constant", value=None, opset=13, before=None, **attrs):
    """Pad then ``op`` of x (or of ``before``(x), an operator of one input)."""
    ins = ["x", "p"] + (["v"] if value is not None else [])
    consts = {"p": np.array(amounts, np.int64)}
    if value is not None:
        consts["v"] = np.array(value, np.float32)
    if opset < 11:
        pad = n("Pad", ["x"], "t", mode=mode, pads=amounts, value=float(value or 0))
        consts = {}
    else:
        pad = n("Pad", ins, "t", mode=mode)
    if op == "Conv":
        consts["w"] = r(4, 3, 3, 3)
        second = n("Conv", ["t", "w"], "y", **attrs)
    else:
        second = n(op, ["t"], "y", kernel_shape=[3, 3], **attrs)
    nodes = [pad, second]
    if before:
        first = n(before, ["x"], "b")
        pad.input[0] = "b"
        nodes.insert(0, first)
    return g(nodes, {"x": [1, 3, 6, 6]}, ["y"], consts, opset=opset)


PAD_FOLD = [
    # (case, amounts, op, mode, value, opset, attrs, opt_level, applies)
    ("conv", [0, 0, 1, 2, 0, 0, 2, 1], "Conv", "constant", None, 13, {}, 3, True),
    ("conv, zero value", [0, 0, 1, 1, 0, 0, 1, 1], "Conv", "constant", 0.0, 13, {}, 3, True),
    ("conv, old Pad form", [0, 0, 1, 1, 0, 0, 1, 1], "Conv", "constant", None, 10, {}, 3, True),
    ("conv, 2 below the 3 x 3 kernel", [0, 0, 2, 0, 0, 0, 2, 2], "Conv", "constant", None, 13, {}, 3, True),
    # A pad that reaches the kernel's extent gives windows of padding alone,
    # which zq1530's tiling refused ("Failed to config this layer, Fatal
    # Error ... pad_t 3"): the Pad stays.
    ("conv, 3: the kernel's extent", [0, 0, 3, 0, 0, 0, 0, 0], "Conv", "constant", None, 13, {}, 3, False),
    ("conv, 3 at the width's end", [0, 0, 0, 0, 0, 0, 0, 3], "Conv", "constant", None, 13, {}, 3, False),
    ("conv, 4 below a dilated kernel", [0, 0, 4, 0, 0, 0, 0, 0], "Conv", "constant", None, 13,
     {"dilations": [2, 2]}, 3, True),
    ("avgpool, 3: the kernel's extent", [0, 0, 3, 0, 0, 0, 0, 0], "AveragePool", "constant", None, 13, {}, 3,
     False),
    ("conv, 16", [0, 0, 16, 0, 0, 0, 0, 0], "Conv", "constant", None, 13, {}, 3, False),
    ("conv, value 1", [0, 0, 1, 1, 0, 0, 1, 1], "Conv", "constant", 1.0, 13, {}, 3, False),
    ("conv, reflect", [0, 0, 1, 1, 0, 0, 1, 1], "Conv", "reflect", None, 13, {}, 3, False),
    ("conv, own pads", [0, 0, 1, 1, 0, 0, 1, 1], "Conv", "constant", None, 13, {"pads": [1, 0, 0, 0]}, 3, False),
    ("avgpool, channel pad", [0, 1, 1, 1, 0, 0, 1, 1], "AveragePool", "constant", None, 13, {}, 3, False),
    ("conv, crop", [0, 0, -1, 1, 0, 0, 1, 1], "Conv", "constant", None, 13, {}, 3, False),
    ("avgpool", [0, 0, 1, 2, 0, 0, 2, 1], "AveragePool", "constant", None, 13, {}, 3, True),
    ("avgpool counting pads", [0, 0, 1, 1, 0, 0, 1, 1], "AveragePool", "constant", None, 13,
     {"count_include_pad": 1}, 3, False),
    ("maxpool, edge", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "edge", None, 13, {}, 0, True),
    ("maxpool, edge and own pads", [0, 0, 1, 0, 0, 0, 1, 0], "MaxPool", "edge", None, 13,
     {"pads": [1, 0, 1, 0]}, 0, True),
    ("maxpool, edge past the kernel", [0, 0, 3, 3, 0, 0, 3, 3], "MaxPool", "edge", None, 13, {}, 0, False),
    # Folded, its windows of padding alone hold the border's values where the
    # pool's own padding holds nothing (ONNX Runtime refuses such a pool).
    ("maxpool, edge past the kernel at level 3", [0, 0, 3, 3, 0, 0, 3, 3], "MaxPool", "edge", None, 13, {}, 3,
     False),
    ("maxpool, edge of a dilated pool at level 3", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "edge", None, 13,
     {"dilations": [2, 2]}, 3, False),
    ("maxpool, -inf", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "constant", -np.inf, 13, {}, 0, True),
    ("maxpool, zeros below level 3", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "constant", None, 13, {}, 2, False),
    # The pool's own padding is skipped, the Pad's zeros count: the two
    # agree only on values never below 0, with no window of padding alone.
    ("maxpool, zeros at level 3", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "constant", None, 13, {}, 3, False),
    ("maxpool, zeros of a Relu at level 3", [0, 0, 1, 1, 0, 0, 2, 1], "MaxPool", "constant", None, 13,
     {"before": "Relu", "strides": [2, 2]}, 3, True),
    ("maxpool, zeros of a Sigmoid at level 3", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "constant", 0.0, 13,
     {"before": "Sigmoid"}, 3, True),
    ("maxpool, zeros of a Tanh at level 3", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "constant", None, 13,
     {"before": "Tanh"}, 3, False),
    ("maxpool, zeros of a Relu past the kernel", [0, 0, 3, 0, 0, 0, 0, 0], "MaxPool", "constant", None, 13,
     {"before": "Relu"}, 3, False),
    ("maxpool, reflect at level 3", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "reflect", None, 13, {}, 3, False),
    ("maxpool, value 0.5 at level 3", [0, 0, 1, 1, 0, 0, 1, 1], "MaxPool", "constant", 0.5, 13, {}, 3, False),
    # With ceil_mode a last window may begin in the end padding: it averages
    # or takes the maximum of the Pad's values, but of nothing once folded.
    ("avgpool, ceil, window in the padding", [0, 0, 0, 0, 0, 0, 2, 2], "AveragePool", "constant", None, 13,
     {"strides": [2, 2], "ceil_mode": 1}, 3, False),
    ("avgpool, ceil, windows fit", [0, 0, 1, 1, 0, 0, 2, 2], "AveragePool", "constant", None, 13,
     {"strides": [3, 3], "ceil_mode": 1}, 3, True),
    ("maxpool, edge, ceil, window in the padding", [0, 0, 0, 0, 0, 0, 2, 2], "MaxPool", "edge", None, 13,
     {"strides": [2, 2], "ceil_mode": 1}, 0, False),
    ("maxpool, -inf, ceil, windows fit", [0, 0, 1, 1, 0, 0, 2, 2], "MaxPool", "constant", -np.inf, 13,
     {"strides": [3, 3], "ceil_mode": 1}, 0, True),
]


@pytest.mark.parametrize("case,amounts,op,mode,value,opset,attrs,level,applies", PAD_FOLD,
                         ids=[c[0] for c in PAD_FOLD])
def test_pad_folded_into_the_next_operator(case, amounts, op, mode, value, opset, attrs, level, applies):
    rule = {"Conv": "fuse_pad_into_conv", "AveragePool": "fuse_pad_into_avgpool", "MaxPool": "fuse_pad_into_maxpool"}
    m = pad_model(amounts, op, mode, value, opset, **attrs)
    check(m, rule[op], [attrs["before"], op] if applies and "before" in attrs else [op] if applies else None,
          opt_level=level)




# ------------------------------------------------------------ ReduceSum to a convolution

REDUCE_SUM = [
    # (case, x shape, axes, keepdims, opset, ops after)
    ("channels", [1, 6, 5, 5], [1], 1, 13, ["Conv"]),
    ("width, negative axis", [1, 8, 5, 7], [-1], 1, 13, ["Conv"]),
    ("height 31, attribute", [1, 2, 31, 3], [2], 1, 12, ["Conv"]),
    ("channels, keepdims 0", [1, 6, 5, 5], [1], 0, 13, ["Conv", "Reshape"]),
    ("height 32", [1, 2, 32, 3], [2], 1, 13, None),
    ("batch", [2, 2, 3, 3], [0], 1, 13, None),
    ("two axes", [1, 2, 3, 3], [2, 3], 1, 13, None),
    ("3-d", [1, 4, 3], [1], 1, 13, None),
]


@pytest.mark.parametrize("case,shape,axes,keepdims,opset,ops", REDUCE_SUM, ids=[c[0] for c in REDUCE_SUM])
def test_reduce_sum_to_conv(case, shape, axes, keepdims, opset, ops):
    if opset >= 13:
        node = n("ReduceSum", ["x", "a"], "y", keepdims=keepdims)
        consts = {"a": np.array(axes, np.int64)}
    else:
        node, consts = n("ReduceSum", ["x"], "y", axes=axes, keepdims=keepdims), {}
    check(g([node], {"x": shape}, ["y"], consts, opset=opset), "convert_reduce_sum_to_conv", ops)


# ------------------------------------------------------------ keepdims 0 to 1

@pytest.mark.parametrize("op,attrs,rule,applies", [
    ("ArgMax", {"axis": 1, "keepdims": 0}, "convert_keepdims_to_1_argmax", True),
    ("ReduceMean", {"axes": [2, 3], "keepdims": 0}, "convert_keepdims_to_1_reducemean", True),
    ("ReduceMax", {"axes": [1]}, "convert_keepdims_to_1_reducemax", False),
    ("ReduceMin", {"keepdims": 0}, "convert_keepdims_to_1_reducemin", False),  # a scalar result
    ("ReduceMin", {"axes": [3], "keepdims": 0}, "convert_keepdims_to_1_reducemin", True),
    ("ReduceMax", {"axes": [-1, 1], "keepdims": 0}, "convert_keepdims_to_1_reducemax", True),
    ("ReduceSum", {"axes": [1], "keepdims": 0}, "convert_keepdims_to_1_reducesum", True),
    ("ReduceSum", {"keepdims": 0}, "convert_keepdims_to_1_reducesum", False),
    ("ArgMin", {"axis": -2, "keepdims": 0}, "convert_keepdims_to_1_argmin", True),
    ("ArgMin", {"axis": 2, "select_last_index": 1, "keepdims": 0}, "convert_keepdims_to_1_argmin", True),
    ("ArgMin", {"axis": 2}, "convert_keepdims_to_1_argmin", False),
])
def test_keepdims_0_to_1(op, attrs, rule, applies):
    # ReduceSum takes its axes as an attribute up to opset 12
    m = g([n(op, ["x"], "t", **attrs), n("Cast", ["t"], "y", to=T.FLOAT)], {"x": [1, 10, 4, 3]}, ["y"],
          opset=12 if op == "ReduceSum" else 13)
    check(m, rule, [op, "Reshape", "Cast"] if applies else None)


def test_keepdims_reshape_goes_behind_the_casts_that_follow_alone():
    nodes = [n("ReduceMean", ["x"], "t", axes=[2, 3], keepdims=0), n("Cast", ["t"], "u", to=T.DOUBLE),
             n("Cast", ["u"], "v", to=T.FLOAT), n("Relu", ["v"], "y")]
    m = g(nodes, {"x": [1, 8, 5, 5]}, ["y"], opset=13)
    ir = check(m, "convert_keepdims_to_1_reducemean", ["ReduceMean", "Cast", "Cast", "Reshape", "Relu"])
    order = ops_of(ir.model)
    assert order.index("Reshape") == order.index("Relu") - 1 and ir.get_shape("u") == [1, 8, 1, 1]
    # A Cast whose output another node also reads ends the walk there.
    nodes = [n("ArgMax", ["x"], "t", axis=-1, keepdims=0), n("Cast", ["t"], "u", to=T.FLOAT),
             n("Relu", ["u"], "y"), n("Neg", ["u"], "z")]
    m = g(nodes, {"x": [2, 3, 7]}, ["y", "z"], opset=13)
    ir = check(m, "convert_keepdims_to_1_argmax", ["ArgMax", "Cast", "Reshape", "Relu", "Neg"])
    assert ir.get_shape("t") == [2, 3, 1]
