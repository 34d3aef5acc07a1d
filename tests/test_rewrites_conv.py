"""Rewrite rules around convolutions: batch normalisation, constant Add and
Mul folded into a convolution, Mul and Add to batch normalisation, Where to
arithmetic, a one-channel Mul operand widened, large padding to a Pad; each
where it applies and where it must decline, with ONNX Runtime's outputs equal
before and after."""

import copy

import numpy as np
import pytest

from qelv.api import graph_rewrites as grw
from qelv.api.net_graph import IRGraph

from refiner_models import signed_variants
from rewrite_support import check, consts_of, g, n

rng = np.random.default_rng(11)


def r(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def pos(*shape):
    return (rng.random(shape) + 0.5).astype(np.float32)


def bn_consts(c):
    return {"sc": pos(c), "bb": r(c), "mu": r(c), "va": pos(c)}


def bn(x, y, **attrs):
    return n("BatchNormalization", [x, "sc", "bb", "mu", "va"], y, name="bn1", **attrs)


# ------------------------------------------------------------ batch normalisation into a convolution

BN_CONV = [
    # (case, op, x shape, weight, conv attrs, with bias, applies)
    ("conv", "Conv", [1, 3, 6, 6], r(4, 3, 3, 3), {}, True, True),
    ("conv without bias", "Conv", [1, 3, 6, 6], r(4, 3, 3, 3), {}, False, True),
    ("depthwise", "Conv", [1, 4, 6, 6], r(4, 1, 3, 3), {"group": 4}, True, True),
    ("1-d", "Conv", [1, 3, 8], r(4, 3, 3), {}, True, True),
    ("transposed", "ConvTranspose", [1, 3, 5, 5], r(3, 4, 3, 3), {"strides": [2, 2]}, True, True),
    ("transposed 1-d", "ConvTranspose", [1, 3, 5], r(3, 4, 3), {}, False, True),
    ("transposed groups", "ConvTranspose", [1, 4, 5, 5], r(4, 2, 3, 3), {"group": 2}, True, False),
]


@pytest.mark.parametrize("case,op,x_shape,w,attrs,with_bias,applies", BN_CONV, ids=[c[0] for c in BN_CONV])
def test_bn_into_conv(case, op, x_shape, w, attrs, with_bias, applies):
    m_out = w.shape[0] if op == "Conv" else w.shape[1] * attrs.get("group", 1)
    consts = dict(bn_consts(m_out), w=w)
    if with_bias:
        consts["b"] = r(m_out)
    conv = n(op, ["x", "w"] + (["b"] if with_bias else []), "c", **attrs)
    rule = "fuse_bn_into_conv" if op == "Conv" else "fuse_bn_into_deconv"
    ir = check(g([conv, bn("c", "y", epsilon=1e-3)], {"x": x_shape}, ["y"], consts), rule,
               [op] if applies else None, rtol=1e-4, atol=1e-4)
    if applies and not with_bias:
        assert ir.model.graph.node[0].input[2] == "bn1_bias"


def test_bn_into_conv_declines_parameters_that_are_no_constants():
    consts = {"sc": pos(4), "bb": r(4), "va": pos(4), "w": r(4, 3, 3, 3)}
    m = g([n("Conv", ["x", "w"], "c"), bn("c", "y")], {"x": [1, 3, 6, 6], "mu": [4]}, ["y"], consts)
    check(m, "fuse_bn_into_conv", None)


def test_bn_into_conv_keeps_a_shared_weight_for_its_other_reader_and_refreshes_ranges():
    w = r(4, 3, 1, 1)
    consts = dict(bn_consts(4), w=w, b=r(4))
    nodes = [n("Conv", ["x", "w", "b"], "c"), bn("c", "y"), n("Conv", ["x", "w", "b"], "z", name="other")]
    m = g(nodes, {"x": [1, 3, 4, 4]}, ["y", "z"], consts)
    ir = check(m, "fuse_bn_into_conv", ["Conv", "Conv"], rtol=1e-4, atol=1e-4)
    np.testing.assert_array_equal(consts_of(ir.model)["w"], w)
    # The procedure itself, with table entries for the weight and the bias.
    m = g(nodes[:2], {"x": [1, 3, 4, 4]}, ["y"], consts)
    ir = IRGraph(copy.deepcopy(m))
    tab = {"w": {"qmethod": "channel", "min": [], "max": []}, "b": {"qmethod": "layer", "min": [], "max": []}}
    assert [x.name for x in grw._p_fuse_bn_into_conv(ir, list(ir.node), tab)[0]] == ["bn1"]
    folded = ir.get_const("w").reshape(4, -1)
    assert tab["w"]["min"] == pytest.approx(folded.min(axis=1).tolist()) and len(tab["b"]["min"]) == 4
    assert tab["w"]["qmethod"] == "channel" and tab["b"]["qmethod"] == "layer"


# ------------------------------------------------------------ Add into a convolution

ADD_CONV = [
    # (case, constant, constant first, with bias, applies)
    ("per channel", r(1, 4, 1, 1), False, True, True),
    ("per channel, 3-d, first", r(4, 1, 1), True, True, True),
    ("scalar, no bias", np.float32(0.5), False, False, True),
    ("one value", r(1), False, True, True),
    ("per column", r(4), False, True, False),
    ("full map", r(1, 4, 4, 4), False, True, False),
]


@pytest.mark.parametrize("case,c,first,with_bias,applies", ADD_CONV, ids=[c[0] for c in ADD_CONV])
def test_add_into_conv(case, c, first, with_bias, applies):
    consts = {"w": r(4, 3, 3, 3), "k": c}
    if with_bias:
        consts["b"] = r(4)
    conv = n("Conv", ["x", "w"] + (["b"] if with_bias else []), "c")
    add = n("Add", ["k", "c"] if first else ["c", "k"], "y")
    check(g([conv, add], {"x": [1, 3, 6, 6]}, ["y"], consts), "fuse_add_into_conv", ["Conv"] if applies else None)


def test_add_into_conv_declines_a_residual_connection():
    m = g([n("Conv", ["x", "w"], "c"), n("Add", ["c", "x"], "y")], {"x": [1, 4, 6, 6]}, ["y"],
          {"w": r(4, 4, 1, 1)})
    check(m, "fuse_add_into_conv", None)


# ------------------------------------------------------------ Mul into a convolution

MUL_CONV = [
    # (case, rule, constant, constant first, applies)
    ("after, scalar", "fuse_mul_into_conv", np.float32(0.5), False, True),
    ("after, equal per channel", "fuse_mul_into_conv", np.full((1, 4, 1, 1), 0.5, np.float32), True, True),
    ("after, differing per channel", "fuse_mul_into_conv", r(1, 4, 1, 1), False, False),
    ("after, three equal values", "fuse_mul_into_conv", np.full(3, 2.0, np.float32), False, True),
    ("before, scalar first", "fuse_mul_into_conv2", np.float32(3.0), True, True),
    ("before, one value", "fuse_mul_into_conv2", np.full((1, 1), 3.0, np.float32), False, True),
]


@pytest.mark.parametrize("case,rule,c,first,applies", MUL_CONV, ids=[c[0] for c in MUL_CONV])
def test_mul_into_conv(case, rule, c, first, applies):
    consts = {"w": r(4, 2, 3, 3), "b": r(4), "k": c}
    if rule == "fuse_mul_into_conv":
        nodes = [n("Conv", ["x", "w", "b"], "c"), n("Mul", ["k", "c"] if first else ["c", "k"], "y")]
        x_shape = [1, 2, 4, 5]  # the Conv's output is [1, 4, 2, 3]
    else:
        nodes = [n("Mul", ["k", "x"] if first else ["x", "k"], "m"), n("Conv", ["m", "w", "b"], "y")]
        x_shape = [1, 2, 5, 5]
    check(g(nodes, {"x": x_shape}, ["y"], consts), rule, ["Conv"] if applies else None)


def test_mul_into_conv_declines_a_mul_that_widens_its_data():
    nodes = [n("Mul", ["x", "k"], "m"), n("Conv", ["m", "w"], "y")]
    m = g(nodes, {"x": [1, 1, 5, 5]}, ["y"], {"k": np.full((1, 4, 1, 1), 2.0, np.float32), "w": r(3, 4, 3, 3)})
    check(m, "fuse_mul_into_conv2", None)


# ------------------------------------------------------------ Mul and Add to batch normalisation

MUL_ADD_BN = [
    # (case, x shape, mul constant, add constant, applies)
    ("per channel", [1, 8, 4, 4], pos(8, 1, 1), r(8, 1, 1), True),
    ("4-d per channel", [1, 8, 4, 4], pos(1, 8, 1, 1), r(1, 8, 1, 1), True),
    ("scalars", [1, 8, 4, 4], np.float32(2.0), np.float32(-1.0), True),
    ("one channel", [1, 1, 4, 4], np.float32(2.0), np.float32(-1.0), True),
    ("scalar and per channel", [1, 8, 4, 4], np.float32(2.0), r(8, 1, 1), False),
    ("across two axes", [1, 8, 4, 4], pos(8, 1, 4), r(8, 1, 4), False),
    ("3-d data", [8, 8, 4], pos(8, 1, 1), r(8, 1, 1), False),
]


@pytest.mark.parametrize("case,x_shape,a,b,applies", MUL_ADD_BN, ids=[c[0] for c in MUL_ADD_BN])
def test_mul_add_to_bn(case, x_shape, a, b, applies):
    m = g([n("Mul", ["x", "a"], "m"), n("Add", ["m", "b"], "y")], {"x": x_shape}, ["y"], {"a": a, "b": b})
    check(m, "replace_mul_add_by_bn", ["BatchNormalization"] if applies else None)


def test_mul_add_after_a_conv_ends_in_the_conv():
    nodes = [n("Conv", ["x", "w"], "c"), n("Mul", ["c", "a"], "m"), n("Add", ["m", "b"], "y")]
    m = g(nodes, {"x": [1, 3, 6, 6]}, ["y"], {"w": r(8, 3, 3, 3), "a": pos(8, 1, 1), "b": r(8, 1, 1)})
    check(m, ["replace_mul_add_by_bn", "fuse_bn_into_conv"], ["Conv"], rtol=1e-4, atol=1e-4)
    # Constants first are left alone.
    m = g([n("Mul", ["a", "x"], "m"), n("Add", ["m", "b"], "y")], {"x": [1, 8, 4, 4]}, ["y"],
          {"a": pos(8, 1, 1), "b": r(8, 1, 1)})
    check(m, "replace_mul_add_by_bn", None)


# ------------------------------------------------------------ Where to arithmetic

def where_model(x, y):
    consts, inputs = {}, {"cond": ([2, 3], 9)}
    for name, v in (("x", x), ("y", y)):
        if v is None:
            inputs[name] = [2, 3]
        else:
            consts[name] = v
    return g([n("Where", ["cond", "x", "y"], "out", name="w")], inputs, ["out"], consts)


WHERE = [
    # (case, X constant (None: input), Y constant, ops after)
    ("constants", r(2, 3), r(1, 3), ["Cast", "Sub", "Mul", "Add"]),
    ("zeros", np.zeros((2, 3), np.float32), r(2, 3), ["Cast", "Sub", "Mul"]),
    ("zeros that widen", np.zeros((4, 2, 3), np.float32), r(2, 3), ["Cast", "Sub", "Mul", "Add"]),
    ("a mask", np.zeros(1, np.float32), np.full(1, -1e4, np.float32), ["Cast", "Sub", "Mul"]),
    # A computed branch may hold infinities or NaN that the Where masks out.
    ("computed branches", None, None, None),
    ("computed X", None, r(2, 3), None),
    ("infinite X", np.full((2, 3), -np.inf, np.float32), r(2, 3), None),
    ("infinite Y", r(2, 3), np.full((2, 3), np.inf, np.float32), None),
    ("NaN in Y", r(2, 3), np.full((1,), np.nan, np.float32), None),
    ("huge mask", r(2, 3), np.full((1,), -1e9, np.float32), None),
]


@pytest.mark.parametrize("case,x,y,ops", WHERE, ids=[c[0] for c in WHERE])
def test_where_to_arithmetic(case, x, y, ops):
    check(where_model(x, y), "convert_where_to_sub_mul", ops)


def test_where_declines_with_a_quantisation_table():
    ir = IRGraph(where_model(r(2, 3), r(2, 3)))
    assert grw._p_convert_where_to_sub_mul(ir, list(ir.node), {"x": {"dtype": "int8"}}) == ([], [])


# ------------------------------------------------------------ one-channel Mul operand

CHANNEL_PIXEL = [
    # (case, a shape, b shape, graph IR attributes, ops after)
    ("pixel", [1, 1, 8, 8], [1, 16, 8, 8], {}, ["Reshape", "Mul"]),
    ("pixel, second operand", [1, 16, 8, 8], [1, 1, 8, 8], {}, ["Reshape", "Mul"]),
    ("channel when quantising", [1, 1, 8, 8], [1, 16, 8, 8], {"do_quantization": True}, ["Conv", "Mul"]),
    ("channel for a large map", [1, 1, 64, 64], [1, 4, 64, 64], {}, ["Conv", "Mul"]),
    ("pixel for a large map on v2", [1, 1, 64, 64], [1, 4, 64, 64], {"npu_target": "v2"}, ["Reshape", "Mul"]),
    ("equal channels", [1, 4, 8, 8], [1, 4, 8, 8], {}, None),
    ("no single channel", [1, 3, 8, 8], [1, 1, 8, 8], {}, ["Reshape", "Mul"]),
    ("batch 2", [2, 1, 8, 8], [2, 16, 8, 8], {}, None),
]


@pytest.mark.parametrize("case,a,b,attrs,ops", CHANNEL_PIXEL, ids=[c[0] for c in CHANNEL_PIXEL])
def test_mul_to_channel_or_pixel_mul(case, a, b, attrs, ops):
    m = g([n("Mul", ["a", "b"], "y")], {"a": a, "b": b}, ["y"])
    check(m, "convert_mul_to_channel_pixel_mul", ops, **attrs)


# ------------------------------------------------------------ large padding to a Pad

# A padding that reaches the kernel's extent (windows of padding alone,
# which zq1530's tiling refused) goes to a Pad as well.
@pytest.mark.parametrize("pads,kernel,opset,applies", [
    ([0, 16, 0, 0], 3, 13, True), ([40, 0, 0, 0], 3, 10, True), ([2, 2, 2, 2], 3, 13, False),
    ([15, 15, 15, 15], 3, 13, True), ([3, 0, 0, 0], 3, 13, True), ([0, 0, 1, 0], 1, 13, True),
    ([0, 0, 0, 0], 1, 13, False)])
def test_conv_padding_to_pad(pads, kernel, opset, applies):
    m = g([n("Conv", ["x", "w"], "y", pads=pads)], {"x": [1, 2, 5, 5]}, ["y"], {"w": r(3, 2, kernel, kernel)},
          opset=opset)
    ir = check(m, "convert_conv_to_pad_conv", ["Pad", "Conv"] if applies else None)
    if applies:
        assert ir.get_attr(ir.model.graph.node[1], "auto_pad") == "VALID"


def test_channel_form_gives_the_widened_operand_its_own_table_entry():
    m = g([n("Mul", ["a", "b"], "y", name="m1")], {"a": [1, 1, 8, 8], "b": [1, 16, 8, 8]}, ["y"])
    ir = IRGraph(copy.deepcopy(m))
    ir.do_quantization = True
    tab = {"a": {"dtype": "int8", "min": [0.0], "max": [1.0]}}
    removed, added = grw._p_convert_mul_to_channel_pixel_mul(ir, list(ir.node), tab)
    assert removed == [] and [x.op_type for x in added] == ["Conv"]
    out = added[0].output[0]
    assert ir.node[0].input[0] == out and tab[out] == tab["a"] and tab[out] is not tab["a"]
    assert ir.get_const(added[0].input[1]).shape == (16, 1, 1, 1)
    # Without an entry for the operand a filled table leaves everything as it was.
    ir = IRGraph(copy.deepcopy(m))
    ir.do_quantization = True
    assert grw._p_convert_mul_to_channel_pixel_mul(ir, list(ir.node), {"b": {}}) == ([], [])
    assert list(ir.node[0].input) == ["a", "b"]


# ------------------------------------------------------------ a transposed convolution by an odd stride

@pytest.mark.parametrize("strides, pads, output_padding", [
    ([3, 3], [1, 1, 1, 1], [0, 0]),
    ([3, 5], [0, 2, 1, 0], [2, 1]),
])
def test_odd_stride_deconvolution_becomes_a_spread_and_a_convolution(strides, pads, output_padding):
    """On v2 a ConvTranspose whose stride the NPU cannot insert becomes
    cxConvTransposePad and a stride-1 Conv with the turned weight; the two,
    computed through the host's custom operators, give ONNX Runtime's
    transposed convolution."""
    from qelv.api.session import Session
    from refiner_models import ort_run

    m = g([n("ConvTranspose", ["x", "w", "b"], "y", name="deconv", strides=strides, pads=pads,
             output_padding=output_padding, kernel_shape=[3, 4])],
          {"x": [1, 3, 5, 6]}, ["y"], {"w": r(3, 4, 3, 4), "b": r(4)})
    from rewrite_support import rewrite

    ir = rewrite(m, "convert_deconv_to_cxconvtransposepad_conv", npu_target="v2")
    assert sorted(x.op_type for x in ir.model.graph.node) == ["Conv", "cxConvTransposePad"]
    for feeds in signed_variants({"x": r(1, 3, 5, 6)}):
        got = Session(ir.model, ir).run(feeds)[0]
        np.testing.assert_allclose(got, ort_run(m, feeds)[0], rtol=1e-5, atol=1e-5)
    # A generation without the rule keeps the transposed convolution.
    assert [x.op_type for x in rewrite(m, "convert_deconv_to_cxconvtransposepad_conv",
                                       npu_target="t3").model.graph.node] == ["ConvTranspose"]


# ------------------------------------------------------------ convolutions beyond the NPU's limits
#
# (case, rule, x shape, weight shape, Conv attributes, ops after or None
# where the rule declines). The NPU takes kernels up to 31 (8 depthwise) and
# strides up to 7.
LIMITS = [
    ("patch 16 x 16 at stride 16", "convert_patch_conv", [1, 3, 32, 48], [8, 3, 16, 16], {"strides": [16, 16]},
     ["SpaceToDepth", "Conv"]),
    ("patch 16 x 8 at its stride, cropped", "convert_patch_conv", [1, 2, 35, 41], [4, 2, 16, 8],
     {"strides": [16, 8]}, ["Slice", "SpaceToDepth", "Conv"]),
    ("patch within the limits", "convert_patch_conv", [1, 3, 12, 12], [4, 3, 4, 4], {"strides": [4, 4]}, None),
    ("patch whose stride is not its kernel", "convert_patch_conv", [1, 3, 32, 32], [4, 3, 16, 16],
     {"strides": [8, 8]}, None),
    ("framing kernel 32 at stride 16", "convert_strided_kernel_conv", [1, 1, 1, 160], [6, 1, 1, 32],
     {"strides": [1, 16]}, ["Reshape", "Transpose", "Reshape", "Conv"]),
    ("framing, padded", "convert_strided_kernel_conv", [1, 2, 1, 150], [3, 2, 1, 32],
     {"strides": [1, 16], "pads": [0, 16, 0, 16]}, ["Pad", "Slice", "Reshape", "Transpose", "Reshape", "Conv"]),
    ("framing at a stride that does not divide the kernel", "convert_strided_kernel_conv", [1, 1, 1, 160],
     [6, 1, 1, 30], {"strides": [1, 16]}, None),
    ("kernel 1 x 40", "tiling_wide_kernel_conv", [1, 2, 3, 60], [4, 2, 1, 40], {"pads": [0, 20, 0, 19]},
     ["Pad", "Slice", "Slice", "Conv", "Conv", "Add"]),
    ("depthwise kernel 1 x 12", "tiling_wide_kernel_conv", [1, 4, 3, 30], [4, 1, 1, 12], {"group": 4},
     ["Slice", "Slice", "Conv", "Conv", "Add"]),
    ("kernel 31 stays", "tiling_wide_kernel_conv", [1, 2, 3, 40], [4, 2, 1, 31], {}, None),
]


@pytest.mark.parametrize("case,rule,x,w,attrs,ops", LIMITS, ids=[c[0] for c in LIMITS])
def test_convolutions_beyond_the_limits(case, rule, x, w, attrs, ops):
    m = g([n("Conv", ["x", "w", "b"], "y", **attrs)], {"x": x}, ["y"], {"w": r(*w), "b": r(w[0])}, opset=12)
    ir = check(m, rule, None if ops is None else "any", npu_target="t3", rtol=1e-4, atol=1e-4)
    if ops is not None:
        from rewrite_support import ops_of
        assert sorted(set(ops_of(ir.model))) == sorted(set(ops)), ops_of(ir.model)
