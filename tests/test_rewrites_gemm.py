"""Rewrite rules of fully connected layers: constant Mul, Add and Transpose
folded into a Gemm, MatMul to Gemm, Gemm to convolution; each where it
applies and where it must decline, with ONNX Runtime's outputs equal before
and after."""

import copy

import numpy as np
import pytest

from qelv.api import graph_rewrites as grw
from qelv.api.net_graph import IRGraph

from rewrite_support import check, consts_of, g, n

rng = np.random.default_rng(7)


def r(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def gemm(a, b, out, c=None, **attrs):
    return n("Gemm", [a, b] + ([c] if c else []), out, name="fc", **attrs)


# ------------------------------------------------------------ Mul into Gemm

MUL_GEMM = [
    # (case, x shape, constant, constant first, gemm attrs, weight, applies)
    ("scalar", [2, 3], np.float32(2.0), False, {}, r(3, 4), True),
    ("scalar first", [2, 3], np.float32(2.0), True, {}, r(3, 4), True),
    ("per feature, transB", [2, 3], r(3), False, {"transB": 1}, r(4, 3), True),
    ("per feature row, transB 0", [2, 3], r(1, 3), False, {}, r(3, 4), True),
    ("per feature, transA", [3, 2], r(3, 1), False, {"transA": 1}, r(3, 4), True),
    ("per sample scale declines", [2, 3], r(2, 1), False, {}, r(3, 4), False),
    ("per feature with transA declines", [3, 2], r(2), False, {"transA": 1}, r(3, 4), False),
]


@pytest.mark.parametrize("case,x_shape,c,first,attrs,w,applies", MUL_GEMM, ids=[c[0] for c in MUL_GEMM])
def test_mul_into_gemm(case, x_shape, c, first, attrs, w, applies):
    mul = n("Mul", ["c", "x"] if first else ["x", "c"], "m")
    m = g([mul, gemm("m", "w", "y", "b", **attrs)], {"x": x_shape}, ["y"], {"c": c, "w": w, "b": r(4)})
    check(m, "fuse_mul_into_gemm", ["Gemm"] if applies else None)


def test_mul_into_gemm_declines_without_a_constant_or_off_the_data_input():
    m = g([n("Mul", ["x", "s"], "m"), gemm("m", "w", "y")], {"x": [2, 3], "s": [2, 3]}, ["y"], {"w": r(3, 4)})
    check(m, "fuse_mul_into_gemm", None)
    # The Mul feeds the weight input: B * c is no scale of the features.
    m = g([n("Mul", ["v", "c"], "m"), gemm("x", "m", "y")], {"x": [2, 3], "v": [3, 4]}, ["y"], {"c": r(4)})
    check(m, "fuse_mul_into_gemm", None)


def test_mul_into_gemm_copies_a_weight_that_another_gemm_reads():
    w = r(3, 4)
    nodes = [n("Mul", ["x", "c"], "m"), gemm("m", "w", "y"), n("Gemm", ["x", "w"], "z", name="fc2")]
    m = g(nodes, {"x": [2, 3]}, ["y", "z"], {"c": np.float32(3.0), "w": w})
    ir = check(m, "fuse_mul_into_gemm", ["Gemm", "Gemm"])
    np.testing.assert_array_equal(consts_of(ir.model)["w"], w)


def test_mul_into_gemm_refreshes_the_weight_range():
    w = np.array([[1, 1], [3, 3], [5, 5]], np.float32)
    m = g([n("Mul", ["x", "c"], "m"), gemm("m", "w", "y", transB=1)], {"x": [1, 2]}, ["y"],
          {"c": np.array([0.5, 2.0], np.float32), "w": w})
    for qmethod, lo, hi in (("channel", [0.5, 1.5, 2.5], [2.0, 6.0, 10.0]), ("layer", [0.5], [10.0])):
        tab = {"w": {"qmethod": qmethod, "dtype": "int8", "min": [], "max": []}}
        ir = IRGraph(copy.deepcopy(m))
        removed, added = grw._p_fuse_mul_into_gemm(ir, list(ir.node), tab)
        assert [x.op_type for x in removed] == ["Mul"] and added == []
        assert tab["w"] == {"qmethod": qmethod, "dtype": "int8", "min": lo, "max": hi}


# ------------------------------------------------------------ Add into Gemm

ADD_GEMM = [
    # (case, bias, add constant, constant first, gemm attrs, applies)
    ("vector", r(4), r(4), False, {}, True),
    ("constant first", r(4), r(4), True, {}, True),
    ("scalar", r(4), np.float32(5.0), False, {}, True),
    # A bias of one row per output row: the int8 Gemm adds one value per
    # column only, and no target took the fused Gemm.
    ("full output", r(4), r(2, 4), False, {}, False),
    ("no bias yet", None, r(1, 4), False, {}, True),
    ("beta 0.5", r(4), r(4), False, {"beta": 0.5}, False),
    ("beta 0.5 without bias", None, r(4), False, {"beta": 0.5}, False),
    ("constant widens the output", r(4), r(3, 2, 4), False, {}, False),
]


@pytest.mark.parametrize("case,bias,c,first,attrs,applies", ADD_GEMM, ids=[c[0] for c in ADD_GEMM])
def test_add_into_gemm(case, bias, c, first, attrs, applies):
    consts = {"w": r(3, 4), "c": c}
    if bias is not None:
        consts["b"] = bias
    add = n("Add", ["c", "t"] if first else ["t", "c"], "y")
    m = g([gemm("x", "w", "t", "b" if bias is not None else None, **attrs), add], {"x": [2, 3]}, ["y"], consts)
    check(m, "fuse_add_into_gemm", ["Gemm"] if applies else None)


def test_add_into_gemm_checks_the_merged_bias():
    # A Gemm whose own bias already holds a value for every output element:
    # a scalar Add fits alone, the sum of the two does not.
    m = g([gemm("x", "w", "t", "b"), n("Add", ["t", "c"], "y")], {"x": [2, 3]}, ["y"],
          {"w": r(3, 4), "b": r(2, 4), "c": np.float32(0.5)})
    check(m, "fuse_add_into_gemm", None)


def test_add_into_gemm_declines_a_data_operand_and_a_doubled_output():
    m = g([gemm("x", "w", "t"), n("Add", ["t", "v"], "y")], {"x": [2, 3], "v": [2, 4]}, ["y"], {"w": r(3, 4)})
    check(m, "fuse_add_into_gemm", None)
    m = g([gemm("x", "w", "t"), n("Add", ["t", "t"], "y")], {"x": [2, 3]}, ["y"], {"w": r(3, 4)})
    check(m, "fuse_add_into_gemm", None)


def test_a_product_of_two_data_operands_takes_no_constant_bias():
    # The int8 host run of a Gemm of two data operands fails on its bias:
    # the constant is added after the product.
    m = g([gemm("x", "v", "t"), n("Add", ["t", "c"], "y")], {"x": [2, 3], "v": [3, 4]}, ["y"], {"c": r(4)})
    check(m, "fuse_add_into_gemm", None)
    m = g([n("MatMul", ["x", "v"], "t"), n("Add", ["t", "c"], "y")], {"x": [4, 3], "v": [3, 2]}, ["y"], {"c": r(1, 2)})
    check(m, "replace_matmul_add_by_gemm", None)
    # One value for every element is still a bias of the Gemm's own.
    m = g([gemm("x", "v", "t"), n("Add", ["t", "c"], "y")], {"x": [2, 3], "v": [3, 4]}, ["y"],
          {"c": np.float32(0.5)})
    check(m, "fuse_add_into_gemm", None)


def test_a_constant_first_operand_takes_one_bias_value_per_row():
    # A constant A becomes a convolution over the columns of B: one value per
    # row (or one value) is its bias, one per column is no bias it adds.
    for c, applies in ((r(2, 1), True), (np.float32(0.5), True), (r(1, 4), False), (r(4), False)):
        m = g([gemm("a", "x", "t"), n("Add", ["t", "c"], "y")], {"x": [3, 4]}, ["y"], {"a": r(2, 3), "c": c})
        check(m, "fuse_add_into_gemm", ["Gemm"] if applies else None)
    # A square product: a 1-D C of four values adds one a column, no bias of the rows.
    m = g([gemm("a", "x", "t"), n("Add", ["t", "c"], "y")], {"x": [3, 4]}, ["y"], {"a": r(4, 3), "c": r(4)})
    check(m, "fuse_add_into_gemm", None)
    m = g([n("MatMul", ["a", "x"], "t"), n("Add", ["t", "c"], "y")], {"x": [3, 4]}, ["y"], {"a": r(2, 3), "c": r(1, 4)})
    check(m, "replace_matmul_add_by_gemm", None)


# ------------------------------------------------------------ Transpose into Gemm

TRANSPOSE_GEMM = [
    # (case, input shape, perm, gemm attrs, applies)
    ("channel last", [1, 2, 3, 4], [0, 2, 3, 1], {}, True),
    ("batch of two", [2, 2, 3, 4], [0, 3, 1, 2], {}, True),
    ("identity perm", [1, 2, 3, 4], [0, 1, 2, 3], {"beta": 0.0}, True),
    ("batch moved", [1, 2, 3, 4], [1, 0, 2, 3], {}, False),
    ("transB", [1, 2, 3, 4], [0, 2, 3, 1], {"transB": 1}, False),
    ("alpha", [1, 2, 3, 4], [0, 2, 3, 1], {"alpha": 2.0}, False),
    ("beta with bias", [1, 2, 3, 4], [0, 2, 3, 1], {"beta": 0.5}, False),
]


@pytest.mark.parametrize("case,shape,perm,attrs,applies", TRANSPOSE_GEMM, ids=[c[0] for c in TRANSPOSE_GEMM])
def test_transpose_into_gemm(case, shape, perm, attrs, applies):
    w = r(24, 5) if not attrs.get("transB") else r(5, 24)
    nodes = [n("Transpose", ["x"], "t", perm=perm), n("Reshape", ["t", "s"], "f"), gemm("f", "w", "y", "b", **attrs)]
    m = g(nodes, {"x": shape}, ["y"], {"s": np.array([shape[0], 24], np.int64), "w": w, "b": r(5)})
    check(m, "fuse_transpose_reshape_into_gemm", ["Reshape", "Gemm"] if applies else None)


def test_transpose_into_gemm_worked_example_and_partial_flatten():
    w = np.arange(4, dtype=np.float32).reshape(4, 1) + 10  # rows r0..r3
    nodes = [n("Transpose", ["x"], "t", perm=[0, 2, 3, 1]), n("Reshape", ["t", "s"], "f"), gemm("f", "w", "y")]
    m = g(nodes, {"x": [1, 2, 1, 2]}, ["y"], {"s": np.array([1, 4], np.int64), "w": w})
    ir = check(m, "fuse_transpose_reshape_into_gemm", ["Reshape", "Gemm"])
    np.testing.assert_array_equal(consts_of(ir.model)["w"][:, 0], [10, 12, 11, 13])
    # [1, 3, 4, 2] cut into [3, 8] rows is no flattening of the sample.
    m = g(nodes, {"x": [1, 2, 3, 4]}, ["y"], {"s": np.array([3, 8], np.int64), "w": r(8, 1)})
    check(m, "fuse_transpose_reshape_into_gemm", None)


# ------------------------------------------------------------ MatMul by a vector


def test_matmul_by_a_constant_vector():
    m = g([n("MatMul", ["x", "v"], "y", name="mm1"), n("Relu", ["y"], "z")], {"x": [4, 3]}, ["z"], {"v": r(3)})
    ir = check(m, "convert_matmul_to_matmul_reshape", ["MatMul", "Reshape", "Relu"])
    mm, rs = ir.model.graph.node[0], ir.model.graph.node[1]
    assert mm.output[0] == "y_shape_1" and rs.name == "mm1_reshape_1" and rs.output[0] == "y"
    assert consts_of(ir.model)["v"].shape == (3, 1)
    for x_shape, v in (([2, 4, 3], r(3)), ([4, 3], r(3, 5))):
        m = g([n("MatMul", ["x", "v"], "y")], {"x": x_shape}, ["y"], {"v": v})
        check(m, "convert_matmul_to_matmul_reshape", None)
    m = g([n("MatMul", ["x", "v"], "y")], {"x": [4, 3], "v": [3]}, ["y"])
    check(m, "convert_matmul_to_matmul_reshape", None)


# ------------------------------------------------------------ Gemm after Reshape or Flatten to Conv

GEMM_CONV = [
    # (case, input shape, flatten node, weight, gemm attrs, bias, applies)
    ("flatten", [1, 4, 3, 3], "Flatten", r(36, 5), {}, r(5), True),
    ("flatten, transB", [1, 4, 3, 3], "Flatten", r(5, 36), {"transB": 1}, r(5), True),
    ("flatten, batch 2", [2, 4, 3, 3], "Flatten", r(36, 5), {}, r(1, 5), True),
    ("rows", [1, 2, 3, 4], [6, 4], r(4, 5), {}, r(5), True),
    ("rows, full bias", [1, 2, 3, 4], [6, 4], r(4, 5), {}, r(6, 5), True),
    ("rows, no bias", [1, 2, 3, 4], [6, 4], r(4, 5), {}, None, True),
    ("31 wide", [1, 1, 2, 31], "Flatten", r(62, 3), {}, r(3), True),
    ("32 wide", [1, 1, 2, 32], "Flatten", r(64, 3), {}, r(3), False),
    ("one high", [1, 8, 1, 4], "Flatten", r(32, 3), {}, r(3), False),
    ("alpha", [1, 4, 3, 3], "Flatten", r(36, 5), {"alpha": 0.5}, r(5), False),
    ("beta with bias", [1, 4, 3, 3], "Flatten", r(36, 5), {"beta": 0.5}, r(5), False),
    ("beta 0 with bias", [1, 4, 3, 3], "Flatten", r(36, 5), {"beta": 0.0}, r(5), False),
    ("beta without bias", [1, 4, 3, 3], "Flatten", r(36, 5), {"beta": 0.5}, None, True),
    ("rows of a batch", [2, 8, 4, 4], [64, 4], r(4, 5), {}, r(5), False),
    ("per-row bias", [1, 2, 3, 4], [6, 4], r(4, 5), {}, r(6, 1), False),
]


@pytest.mark.parametrize("case,shape,flat,w,attrs,bias,applies", GEMM_CONV, ids=[c[0] for c in GEMM_CONV])
def test_gemm_after_flatten_to_conv(case, shape, flat, w, attrs, bias, applies):
    consts = {"w": w}
    if bias is not None:
        consts["b"] = bias
    if flat == "Flatten":
        first, rule = n("Flatten", ["x"], "f"), "replace_flatten_gemm_by_conv"
    else:
        first, rule = n("Reshape", ["x", "s"], "f"), "replace_reshape_gemm_by_conv"
        consts["s"] = np.array(flat, np.int64)
    m = g([first, gemm("f", "w", "y", "b" if bias is not None else None, **attrs)], {"x": shape}, ["y"], consts)
    ir = check(m, rule, ["Conv", "Reshape"] if applies else None)
    if applies:
        conv = ir.model.graph.node[0]
        assert conv.name == "fc_2conv" and conv.input[0] == "x"


# ------------------------------------------------------------ MatMul to Gemm

MATMUL_GEMM = [
    # (case, x shape, weight, bias (None: no Add), rule, ops after)
    ("plain", [4, 3], r(3, 8), None, "convert_matmul_to_gemm", ["Gemm"]),
    ("plain, row bias", [4, 3], r(3, 8), r(1, 8), "replace_matmul_add_by_gemm", ["Gemm"]),
    # One value per row, or a value per element, with B the weight: no bias
    # of the columns, which the int8 Gemm refused after the fusion.
    ("plain, column bias", [4, 3], r(3, 8), r(4, 1), "replace_matmul_add_by_gemm", None),
    ("plain, full bias", [4, 3], r(3, 8), r(4, 8), "replace_matmul_add_by_gemm", None),
    ("plain, vector bias", [4, 3], r(3, 8), r(8), "replace_matmul_add_by_gemm", None),
    ("plain, bias that widens", [4, 3], r(3, 8), r(3, 4, 8), "replace_matmul_add_by_gemm", None),
    ("batched", [2, 3, 5, 4], r(4, 6), None, "convert_matmul_to_gemm", ["Reshape", "Gemm", "Reshape"]),
    ("batched, vector bias", [2, 5, 4], r(4, 6), r(6), "replace_matmul_add_by_gemm", ["Reshape", "Gemm", "Reshape"]),
    ("batched, 3-d bias", [2, 5, 4], r(4, 6), r(1, 1, 6), "replace_matmul_add_by_gemm",
     ["Reshape", "Gemm", "Reshape"]),
    ("batched, bias per row", [2, 5, 4], r(4, 6), r(5, 1), "replace_matmul_add_by_gemm", None),
    ("batched, bias per sample", [2, 5, 4], r(4, 6), r(2, 1, 6), "replace_matmul_add_by_gemm", None),
    ("3-d weight", [5, 4], r(1, 4, 6), None, "convert_matmul_to_gemm", ["Reshape", "Gemm", "Reshape"]),
    ("stacked weights", [2, 5, 4], r(2, 4, 6), None, "convert_matmul_to_gemm", None),
]


@pytest.mark.parametrize("case,x_shape,w,bias,rule,ops", MATMUL_GEMM, ids=[c[0] for c in MATMUL_GEMM])
def test_matmul_to_gemm(case, x_shape, w, bias, rule, ops):
    nodes = [n("MatMul", ["x", "w"], "t" if bias is not None else "y", name="mm")]
    consts = {"w": w}
    if bias is not None:
        nodes.append(n("Add", ["t", "b"], "y"))
        consts["b"] = bias
    m = g(nodes, {"x": x_shape}, ["y"], consts)
    check(m, rule, ops)


def test_matmul_to_gemm_data_operands():
    m = g([n("MatMul", ["x", "v"], "y", name="mm")], {"x": [4, 3], "v": [3, 2]}, ["y"])
    ir = check(m, "convert_matmul_to_gemm", ["Gemm"])
    assert ir.model.graph.node[0].name == "mm_2gemm"
    m = g([n("MatMul", ["x", "v"], "t"), n("Add", ["t", "u"], "y")], {"x": [4, 3], "v": [3, 2], "u": [4, 2]}, ["y"])
    check(m, "replace_matmul_add_by_gemm", None)
    for shapes in (([2, 4, 3], [3, 2]), ([4], [4, 2])):
        m = g([n("MatMul", ["x", "v"], "y")], {"x": shapes[0], "v": shapes[1]}, ["y"])
        check(m, "convert_matmul_to_gemm", None)


# ------------------------------------------------------------ Gemm to Conv

GEMM_BY_CONV = [
    # (case, x shape, weight, gemm attrs, bias, ops after)
    ("transposed layout", [4, 16], r(16, 8), {}, r(8), ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    ("transposed layout, transB", [4, 16], r(8, 16), {"transB": 1}, r(1, 8),
     ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    ("scalar bias", [4, 16], r(16, 8), {}, np.float32(0.5), ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    # Many rows (a linear layer over 700 tokens) run along the width too:
    # on the batch axis they would make one set of tasks per row.
    ("many rows", [700, 384], r(384, 8), {}, r(8), ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    ("wide rows", [40, 8000], r(8000, 3), {}, r(3), ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    ("split kernel", [2, 9000], r(9000, 3), {}, r(3), ["Reshape", "Conv", "Reshape"]),
    ("no divisor", [1, 8193], r(8193, 2), {}, None, ["Reshape", "Conv", "Reshape"]),
    ("bias per row", [4, 16], r(16, 8), {}, r(4, 1), None),
    # alpha goes into the weight and beta into the bias (the int8 Gemm left
    # before was refused: it computes A x B + C only).
    ("beta", [4, 16], r(16, 8), {"beta": 0.5}, r(8), ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    ("alpha", [4, 16], r(16, 8), {"alpha": 0.5}, r(8), ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    ("alpha and beta, transB, scalar bias", [4, 16], r(8, 16), {"alpha": -1.5, "beta": -0.25, "transB": 1},
     np.float32(0.5), ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]),
    ("alpha, bias per row", [4, 16], r(16, 8), {"alpha": 0.5}, r(4, 1), None),
    ("transA", [16, 4], r(16, 8), {"transA": 1}, r(8), None),
]


@pytest.mark.parametrize("case,x_shape,w,attrs,bias,ops", GEMM_BY_CONV, ids=[c[0] for c in GEMM_BY_CONV])
def test_gemm_by_conv(case, x_shape, w, attrs, bias, ops):
    consts = {"w": w}
    if bias is not None:
        consts["b"] = bias
    m = g([gemm("x", "w", "y", "b" if bias is not None else None, **attrs)], {"x": x_shape}, ["y"], consts)
    ir = check(m, "convert_gemm_by_conv", ops, rtol=1e-4, atol=1e-4)
    if ops:
        assert all(ir.op_convert_history[x.name] == {"from": "fc", "from_op": "Gemm"} for x in ir.model.graph.node)


def test_gemm_by_conv_split_kernel_shapes():
    from qelv.api.rewrites_conv import _split_kernel

    assert _split_kernel(16384) == [64, 16, 16]
    assert _split_kernel(9000) == [50, 10, 18]
    assert _split_kernel(10000) == [125, 5, 16]
    assert _split_kernel(16385) == [113, 5, 29]
    assert _split_kernel(8193) == [8193, 1, 1]


CONSTANT_A = [
    # (case, attrs, A, C, x shape, ops after, or None where the rule declines)
    ("bias per row", {}, r(5, 6), r(5, 1), [6, 7], ["Reshape", "Conv", "Reshape"]),
    ("transA", {"transA": 1}, r(6, 5), None, [6, 7], ["Reshape", "Conv", "Reshape"]),
    # B transposed is read through a Transpose; the build refused it before
    # (float: no interpreter kernel for float and float16 operands; int8:
    # "quantization scale must be equal to channels").
    ("transB", {"transB": 1}, r(5, 6), None, [7, 6], ["Transpose", "Reshape", "Conv", "Reshape"]),
    ("transB, one column", {"transB": 1}, r(5, 6), r(1), [1, 6], ["Transpose", "Reshape", "Conv", "Reshape"]),
    # C of one value per column is added to the product (the calibration
    # ended in an IndexError on the Gemm it left).
    ("bias per column", {}, r(5, 6), r(7), [6, 7], ["Reshape", "Conv", "Reshape", "Add"]),
    ("transB, bias per column", {"transB": 1}, r(5, 6), r(7), [7, 6],
     ["Transpose", "Reshape", "Conv", "Reshape", "Add"]),
    ("full bias", {}, r(5, 6), r(5, 7), [6, 7], ["Reshape", "Conv", "Reshape", "Add"]),
    # alpha goes into A and beta into C (the Gemm left before had no kernel:
    # float, A float16 beside a float B; int8, an IndexError in calibration).
    ("alpha", {"alpha": 0.5}, r(5, 6), None, [6, 7], ["Reshape", "Conv", "Reshape"]),
    ("beta, bias per row", {"beta": -0.5}, r(5, 6), r(5, 1), [6, 7], ["Reshape", "Conv", "Reshape"]),
    ("alpha, beta, transB, bias per column", {"alpha": 0.5, "beta": -2.0, "transB": 1}, r(5, 6), r(7), [7, 6],
     ["Transpose", "Reshape", "Conv", "Reshape", "Add"]),
    ("alpha, beta, transA, full bias", {"alpha": -1.5, "beta": 0.25, "transA": 1}, r(6, 5), r(5, 7), [6, 7],
     ["Reshape", "Conv", "Reshape", "Add"]),
]


@pytest.mark.parametrize("case,attrs,a,bias,x_shape,ops", CONSTANT_A, ids=[c[0] for c in CONSTANT_A])
def test_gemm_by_conv_with_a_constant_first_operand(case, attrs, a, bias, x_shape, ops):
    consts = {"a": a}
    if bias is not None:
        consts["b"] = bias
    m = g([gemm("a", "x", "y", "b" if bias is not None else None, **attrs)], {"x": x_shape}, ["y"], consts)
    check(m, "convert_gemm_by_conv", ops, rtol=1e-4, atol=1e-4)


DATA_OPERANDS = [
    # (case, attrs, A shape, B shape, C, ops after, or None where the rule
    # declines). The int8 compiled run of such a Gemm failed ("Conv:
    # quantize parameter error, clip_truncate must >=0"); the MatMul form
    # builds.
    ("C per column", {}, [4, 6], [6, 5], r(5), ["MatMul", "Add"]),
    ("one value C", {}, [4, 6], [6, 5], np.float32(-0.7), ["MatMul", "Add"]),
    ("no C", {}, [4, 6], [6, 5], None, ["MatMul"]),
    ("transA, transB, alpha, beta", {"transA": 1, "transB": 1, "alpha": -1.5, "beta": 0.25}, [6, 4], [5, 6], r(4, 5),
     ["Transpose", "Transpose", "MatMul", "Mul", "Add"]),
    ("C of data", {}, [4, 6], [6, 5], "data", ["MatMul", "Add"]),
    ("C of data, beta", {"beta": 2.0}, [4, 6], [6, 5], "data", None),
]


@pytest.mark.parametrize("case,attrs,a_shape,b_shape,bias,ops", DATA_OPERANDS, ids=[c[0] for c in DATA_OPERANDS])
def test_gemm_of_two_data_operands_becomes_a_matmul(case, attrs, a_shape, b_shape, bias, ops):
    inputs = {"p": a_shape, "q": b_shape}
    consts = {}
    if isinstance(bias, str):
        inputs["b"] = [a_shape[1] if attrs.get("transA") else a_shape[0], b_shape[0] if attrs.get("transB") else
                       b_shape[1]]
    elif bias is not None:
        consts["b"] = bias
    m = g([gemm("p", "q", "y", "b" if bias is not None else None, **attrs)], inputs, ["y"], consts)
    check(m, "convert_gemm_by_conv", ops, rtol=1e-4, atol=1e-4)


def test_add_into_gemm_refreshes_the_bias_range():
    m = g([gemm("x", "w", "t", "b"), n("Add", ["t", "c"], "y")], {"x": [2, 3]}, ["y"],
          {"w": r(3, 3), "b": np.array([1, 2, 3], np.float32), "c": np.array([10, 20, 30], np.float32)})
    for qmethod, lo, hi in (("channel", [11.0, 22.0, 33.0], [11.0, 22.0, 33.0]), ("layer", [11.0], [33.0])):
        tab = {"b": {"qmethod": qmethod, "min": [], "max": []}}
        ir = IRGraph(copy.deepcopy(m))
        removed, added = grw._p_fuse_add_into_gemm(ir, list(ir.node), tab)
        assert [x.op_type for x in removed] == ["Add"] and added == []
        assert tab["b"] == {"qmethod": qmethod, "min": lo, "max": hi}
        assert ir.node[0].output[0] == "y"
