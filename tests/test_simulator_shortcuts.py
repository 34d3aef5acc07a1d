"""The quantisation simulator's shortcuts past its layer sessions: the
integer sums of pointwise convolutions and Gemms formed from the codes, and
the layers that only move their input's elements, against references that
take the long road (integer sums in int64, onnx.reference)."""

import os
import sys
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh
from onnx.reference import ReferenceEvaluator

from qelv.api.net_graph import IRGraph
from qelv.api.simulator import _moved, compiled_sums, fake_input_conversion, sums_plan

sys.path.insert(0, os.path.dirname(__file__))
from simd_forms import VECTOR_FORMS, form_and_scalar, require_form  # noqa: E402
from conftest import ort_session

RNG = np.random.default_rng(69)


def int64_sums(wq, xq, zw, zx, bias, e):
    """h = f(P) - f(Q) zw + f(-Sum(w) zx + zw zx n) + B with P and Q summed
    exactly in int64, f() the single-precision value brought to the bias
    scale by 2^-e and rounded; wq (channels, n), xq (batch, n, positions)."""
    shift = np.float32(1.0) / np.float32(2.0 ** e)

    def f(v):
        return np.rint(np.asarray(v).astype(np.float32) * shift).astype(np.float64)

    p = np.einsum("ck,bkp->bcp", wq, xq)
    q = xq.sum(axis=1, keepdims=True)
    corr = f(-wq.sum(axis=1) * zx + zw * zx * wq.shape[1])
    return f(p) - f(q) * zw[None, :, None] + np.clip(corr + bias, -2.0 ** 31, 2.0 ** 31 - 1)[None, :, None]


def _pointwise_layer(op, transB, w, x):
    """A 1x1 Conv or a Gemm over the codes' values x [batch, depth, positions] (a Gemm reads the first position):
    its node, its weight as the layer holds it, and its feature."""
    batch, depth, positions = x.shape
    if op == "Conv":
        node = h.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[1, 1], pads=[0, 0, 0, 0])
        return node, w.reshape(w.shape[0], depth, 1, 1), {"x": x.reshape(batch, depth, positions, 1)}
    node = h.make_node("Gemm", ["x", "w", "b"], ["y"], transB=transB)
    return node, (w if transB else np.ascontiguousarray(w.T)), {"x": np.ascontiguousarray(x[:, :, 0])}


def _codes_of(shape, worst):
    """int8 codes: all -128 where ``worst``, else spread over the whole range
    with the extremes planted."""
    if worst:
        return np.full(shape, -128, np.int64)
    q = RNG.integers(-128, 128, shape)
    q.reshape(-1)[:7] = [-128, -128, 127, 127, -128, 0, 127]
    return q


# depth, channels, positions, batch, input zero point, weight zero points
# (per channel where a list), bias shift, op (a Gemm's transB), worst case
# planted
SUMS = [
    (1024, 3, 5, 1, 0, 0, 0, "Conv", True),           # P = 2^24 exactly in every sum
    (1026, 2, 4, 1, 0, 0, 0, "Conv", True),           # 2^24 + 2, past one block
    (2049, 4, 3, 2, 0, 0, 0, "Gemm0", True),          # two full blocks and one term, summed exactly
    (1024, 3, 6, 1, -128, [3, -5, 0], 2, "Conv", True),  # zero points offset the correction, not the products
    (3000, 5, 7, 2, 17, [0, 1, -1, 127, -128], 3, "Conv", False),
    (1500, 6, 4, 1, -3, 9, 1, "Gemm1", False),
    (1025, 3, 4, 1, 127, [-128, 127, 0], 0, "Gemm0", True),
    (700, 4, 9, 1, 5, 0, 0, "Conv", False),
]


@pytest.mark.parametrize("depth,channels,positions,batch,zx,zw,e,op,worst", SUMS)
def test_sums_from_the_codes_equal_the_int64_sums(depth, channels, positions, batch, zx, zw, e, op, worst):
    op, transB = op[:4], int(op[4:] or 0)
    zw = np.resize(np.asarray(zw, np.int64), channels)
    sx = np.float32(0.0625)
    sw = np.float32(2.0) ** -RNG.integers(3, 9, channels).astype(np.float32)
    if worst:
        xq = np.full((batch, depth, positions), -128, np.int64)
        wq = np.full((channels, depth), -128, np.int64)
        if depth == 1026:
            xq[:, -2:], wq[:, -2:] = 1, 1
        if depth == 2049:
            # Blocks of 2^24, 1 and 1: 2^24 + 1 is no single-precision number.
            xq[:, 1024:], wq[:, 1024:] = 0, 1
            xq[:, 1024], xq[:, 2048] = 1, 1
    else:
        xq, wq = _codes_of((batch, depth, positions), False), _codes_of((channels, depth), False)
    # Values that land on the codes: (q - z) times the step.
    x = ((xq - zx) * sx).astype(np.float32)
    w = ((wq - zw[:, None]) * sw[:, None]).astype(np.float32)
    sb = (np.float32(2.0 ** e) * sx * sw).astype(np.float32)
    bias_codes = RNG.integers(-5000, 5000, channels)
    consts = {"w": w, "b": (bias_codes * sb).astype(np.float32)}
    node, consts["w"], feature = _pointwise_layer(op, transB, w, x)
    if op != "Conv":
        xq = xq[:, :, :1].transpose(2, 1, 0)
    ir = SimpleNamespace(consts=consts, get_const=consts.__getitem__)
    quant_tab = {"x": {"dtype": "int8", "scale": [sx], "zero_point": [zx]},
                 "w": {"dtype": "int8", "scale": sw, "zero_point": zw},
                 "b": {"dtype": "int32", "scale": sb, "zero_point": np.zeros(channels, np.int64)}}
    got = compiled_sums(node, feature, ir, quant_tab, e)
    want = int64_sums(wq, xq, zw, zx, bias_codes.astype(np.float64), e)
    if op == "Conv":
        want = want.reshape(batch, channels, positions, 1)
    else:
        want = want[0].T
    assert got is not None and got.dtype == np.float64
    assert got.shape == want.shape
    assert np.array_equal(got, want)


def _model(nodes, x, out, consts=(), opset=13):
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", x, None)],
                         [h.make_tensor_value_info(out, x, None)], list(consts))
    m = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
    m.ir_version = 7
    return m


def _i64(name, values):
    return nh.from_array(np.asarray(values, np.int64), name)


# name, node, constants, opset, input
MOVES = [
    ("reshape 0 and -1", h.make_node("Reshape", ["x", "s"], ["y"]), [_i64("s", [0, -1, 2])], 13,
     RNG.standard_normal((2, 3, 4)).astype(np.float32)),
    ("reshape allowzero", h.make_node("Reshape", ["x", "s"], ["y"], allowzero=1), [_i64("s", [4, -1])], 14,
     RNG.standard_normal((2, 3, 4)).astype(np.float32)),
    # A zero kept as a zero: the declared shape is not fixed, the session forms it.
    ("reshape allowzero empty", h.make_node("Reshape", ["x", "s"], ["y"], allowzero=1), [_i64("s", [3, 0, 2])], 14,
     np.zeros((0, 3, 2), np.float32)),
    ("reshape int64", h.make_node("Reshape", ["x", "s"], ["y"]), [_i64("s", [-1])], 13,
     RNG.integers(-2 ** 40, 2 ** 40, (2, 5)).astype(np.int64)),
    ("transpose perm", h.make_node("Transpose", ["x"], ["y"], perm=[2, 0, 3, 1]), [], 13,
     RNG.standard_normal((2, 3, 4, 5)).astype(np.float32)),
    ("transpose reversed", h.make_node("Transpose", ["x"], ["y"]), [], 13,
     RNG.standard_normal((2, 3, 4)).astype(np.float32)),
    ("squeeze axes attribute", h.make_node("Squeeze", ["x"], ["y"], axes=[1, 3]), [], 12,
     RNG.standard_normal((2, 1, 3, 1)).astype(np.float32)),
    ("squeeze axes input", h.make_node("Squeeze", ["x", "a"], ["y"]), [_i64("a", [-1])], 13,
     RNG.standard_normal((2, 1, 3, 1)).astype(np.float32)),
    ("squeeze all", h.make_node("Squeeze", ["x"], ["y"]), [], 13,
     RNG.standard_normal((1, 3, 1)).astype(np.float32)),
    ("unsqueeze axes input", h.make_node("Unsqueeze", ["x", "a"], ["y"]), [_i64("a", [0, -1])], 13,
     RNG.standard_normal((3, 2)).astype(np.float32)),
    ("unsqueeze axes attribute", h.make_node("Unsqueeze", ["x"], ["y"], axes=[1]), [], 12,
     RNG.standard_normal((3, 2)).astype(np.float32)),
    ("flatten axis 0", h.make_node("Flatten", ["x"], ["y"], axis=0), [], 13,
     RNG.standard_normal((2, 3, 4)).astype(np.float32)),
    ("flatten axis -1", h.make_node("Flatten", ["x"], ["y"], axis=-1), [], 13,
     RNG.standard_normal((2, 3, 4)).astype(np.float32)),
    ("identity int64", h.make_node("Identity", ["x"], ["y"]), [], 13,
     RNG.integers(-9, 9, (4, 1)).astype(np.int64)),
]


@pytest.mark.parametrize("name,node,consts,opset,x", MOVES, ids=[m[0] for m in MOVES])
def test_moved_layers_equal_the_operator(name, node, consts, opset, x):
    elem = T.INT64 if x.dtype == np.int64 else T.FLOAT
    model = _model([node], elem, "y", consts, opset)
    model.graph.input[0].type.tensor_type.shape.CopyFrom(
        h.make_tensor_type_proto(elem, list(x.shape)).tensor_type.shape)
    model = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    want = ReferenceEvaluator(model).run(None, {"x": x})[0]
    ir = IRGraph(onnx.load_from_string(model.SerializeToString()), 0)
    layer = [n for n in ir.node if "y" in n.output]
    assert layer, "the layer is kept"
    plans = {}
    got = _moved(layer[0], {layer[0].input[0]: x}, ir, plans)
    if got is None:
        assert None in ir.get_shape("y"), "a layer of fixed shape is formed here"
        return
    # The second call takes the plan that the first one kept.
    again = _moved(layer[0], {layer[0].input[0]: x.copy()}, ir, plans)
    for out in (got, again):
        assert out.dtype == want.dtype and out.shape == want.shape
        assert out.tobytes() == want.tobytes()
        assert out is not x and not np.shares_memory(out, x)
    # An input of another shape later on (its dimensions reversed) gets a
    # plan of its own: what the layer forms without kept plans.
    other = np.ascontiguousarray(x.reshape(x.shape[::-1]))
    fresh = _moved(layer[0], {layer[0].input[0]: other}, ir)
    kept = _moved(layer[0], {layer[0].input[0]: other}, ir, plans)
    assert (kept is None) == (fresh is None)
    if fresh is not None:
        assert kept.shape == fresh.shape and kept.tobytes() == fresh.tobytes()


def test_a_reshape_that_does_not_fit_is_left_to_its_session():
    """A shape that the input cannot take, or one not declared, is not
    formed here: the layer's session reports it as it did."""
    for shape, x in (([5, -1], np.zeros((2, 3), np.float32)), ([4, 2], np.zeros((2, 3), np.float32))):
        node = h.make_node("Reshape", ["x", "s"], ["y"])
        consts = {"s": np.asarray(shape, np.int64)}
        ir = SimpleNamespace(get_const=consts.get, get_shape=lambda name: [4, 2])
        assert _moved(node, {"x": x}, ir) is None


# groups, channels and depth a group, weight zero points (cycled over the
# channels; the weights outside each group are 0, so these codes), op, worst
# case planted, a NaN input
GROUPED = [
    (4, 3, 136, [0], "Conv", False, False),           # symmetric weights
    (4, 5, 136, [-49, 0, 38, 7, -3], "Conv", False, False),
    (3, 4, 100, [5, -128, 127], "Gemm1", False, False),
    (2, 3, 70, [-2, 9], "Gemm0", False, False),
    # w - zw near 255 against codes near -128 over 1,030 inputs: sums past
    # 2^25, which single precision keeps only in blocks of at most 512
    (2, 2, 1030, [-128], "Conv", True, False),
    (2, 3, 136, [3, -7, 0], "Conv", False, True),     # a NaN code: the dense product's NaNs
]


@pytest.mark.parametrize("groups,per_group,group_depth,zw,op,worst,nan", GROUPED)
def test_grouped_weights_sum_as_the_dense_product(groups, per_group, group_depth, zw, op, worst, nan):
    """A dense weight cut into groups (zero outside each group's inputs),
    summed over each group's inputs only: bit for bit the sums of the whole
    product and the int64 sums."""
    op, transB = op[:4], int(op[4:] or 0)
    channels, depth, positions, e = groups * per_group, groups * group_depth, 6, 1
    zw = np.resize(np.asarray(zw, np.int64), channels)
    zx = -3
    sx = np.float32(0.0625)
    sw = np.float32(2.0) ** -RNG.integers(3, 9, channels).astype(np.float32)
    inside = np.kron(np.eye(groups, dtype=bool), np.ones((per_group, group_depth), bool))
    if worst:
        xq = -128 + RNG.integers(0, 8, (1, depth, positions))
        wq = np.where(inside, 127 - RNG.integers(0, 8, (channels, depth)), zw[:, None])
    else:
        xq = _codes_of((1, depth, positions), False)
        wq = np.where(inside, RNG.integers(-128, 128, (channels, depth)), zw[:, None])
        # Channels with zero weights at a group's edges, and one with none.
        wq[0, :3], wq[1, group_depth - 2:group_depth], wq[-1, :] = zw[0], zw[1], zw[-1]
    x = ((xq - zx) * sx).astype(np.float32)
    if nan:
        x[0, 5, 2] = np.nan
    w = ((wq - zw[:, None]) * sw[:, None]).astype(np.float32)
    sb = (np.float32(2.0 ** e) * sx * sw).astype(np.float32)
    bias_codes = RNG.integers(-5000, 5000, channels)
    consts = {"b": (bias_codes * sb).astype(np.float32)}
    if op == "Conv":
        node = h.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[1, 1])
        consts["w"] = w.reshape(channels, depth, 1, 1)
        feature = {"x": x.reshape(1, depth, positions, 1)}
    else:
        node = h.make_node("Gemm", ["x", "w", "b"], ["y"], transB=transB)
        consts["w"] = w if transB else np.ascontiguousarray(w.T)
        feature = {"x": np.ascontiguousarray(x[0].T)}
    ir = SimpleNamespace(consts=consts, get_const=consts.__getitem__)
    quant_tab = {"x": {"dtype": "int8", "scale": [sx], "zero_point": [zx]},
                 "w": {"dtype": "int8", "scale": sw, "zero_point": zw},
                 "b": {"dtype": "int32", "scale": sb, "zero_point": np.zeros(channels, np.int64)}}
    plan = sums_plan(node, ir, quant_tab, e)
    assert plan["blocks"] is not None and len(plan["blocks"]) >= groups
    got = compiled_sums(node, feature, ir, quant_tab, e, plan)
    dense = compiled_sums(node, feature, ir, quant_tab, e, dict(plan, blocks=None))
    assert got.shape == dense.shape and got.dtype == dense.dtype
    assert np.array_equal(got.view(np.uint64), dense.view(np.uint64))
    if nan:
        assert np.isnan(got).any()
        return
    want = int64_sums(wq, xq, zw, zx, bias_codes.astype(np.float64), e)
    assert np.array_equal(got, want.reshape(got.shape) if op == "Conv" else want[0].T)


# depth, channels, positions, batch, input zero point, weight zero points,
# per-channel weight scales, bias shift, op, groups, input: codes on the grid,
# "loose" (values off the grid and out of range), "nan" or "inf", "nan-last"
# (one NaN, at the layer's last position: a Conv's last pixel, a Gemm's last
# row), or "half" (codes, the output step 2^-1 or 2^-2 of the products'),
# output zero point
NATIVE = [
    (136, 8, 49, 1, -128, [0], False, 0, "Conv", 4, "grid", 3),
    (272, 6, 20, 2, 5, [-49, 0, 38], True, 2, "Conv", 2, "loose", 3),
    (1030, 4, 9, 1, -3, [-128], True, 1, "Conv", 2, "grid", 3),     # blocks past 512 inputs
    (2049, 3, 5, 1, 17, [3, -5, 0], False, 3, "Conv", 1, "loose", 3),  # past 2^24, dense
    (100, 5, 1, 7, 0, [9], True, 0, "Gemm1", 1, "grid", 3),
    (70, 4, 1, 3, -2, [1, -1], False, 1, "Gemm0", 2, "loose", 3),
    (136, 8, 12, 1, 0, [0], True, 0, "Conv", 4, "inf", 3),
    (136, 8, 12, 1, 0, [0], True, 0, "Conv", 4, "nan", 3),
    (136, 8, 12, 2, 0, [0], True, 0, "Conv", 4, "nan-last", 3),
    (100, 5, 1, 7, 0, [9], True, 0, "Gemm1", 1, "nan-last", 3),
    # output zero points at the ends, and output steps of a power of two
    # times the products' (results at half steps, rounded to even)
    (272, 8, 30, 2, -128, [0], False, 0, "Conv", 4, "grid", -128),
    (272, 8, 30, 1, 127, [5, -7], True, 1, "Conv", 4, "loose", 127),
    (136, 8, 40, 1, 0, [0], False, 0, "Conv", 4, "half", -128),
    (136, 8, 40, 2, 3, [0, 4], True, 2, "Conv", 2, "half", 127),
    (100, 5, 1, 7, 0, [0], False, 0, "Gemm1", 1, "half", 0),
]


@pytest.mark.parametrize("depth,channels,positions,batch,zx,zw,per_channel,e,op,groups,values,zy", NATIVE)
def test_native_requantised_sums_give_the_numpy_steps_bits(depth, channels, positions, batch, zx, zw, per_channel,
                                                            e, op, groups, values, zy, monkeypatch):
    """requantised_sums (codes, sums and requantisation in libvecmath) gives
    the bits of fake_requantised over compiled_sums, or None where a code is
    NaN."""
    from qelv.api.simulator import conv_requantisation, fake_requantised, requantised_sums

    # Each case draws from its own generator: under xdist the order of the
    # cases, and so what the module's generator hands each, changes from run
    # to run.
    monkeypatch.setattr(sys.modules[__name__], "RNG", np.random.default_rng(
        [depth, channels, positions, batch, zx + 128, e, groups, zy + 128, len(values), len(op)]))

    op, transB = op[:4], int(op[4:] or 0)
    zw = np.resize(np.asarray(zw, np.int64), channels)
    sx = np.float32(0.0625)
    sw = np.float32(2.0) ** -RNG.integers(3, 9, channels).astype(np.float32)
    if not per_channel:
        sw[:] = sw[0]
    gd, gc = depth // groups, -(-channels // groups)
    inside = np.zeros((channels, depth), bool)
    for g in range(groups):
        inside[g * gc:(g + 1) * gc, g * gd:depth if g == groups - 1 else (g + 1) * gd] = True
    wq = np.where(inside, RNG.integers(-128, 128, (channels, depth)), zw[:, None])
    xq = _codes_of((batch, depth, positions), False)
    if values == "half":
        # Small sums, which an output step of 2 or 4 times the products'
        # leaves at whole and half steps within the range.
        wq = np.where(inside, np.clip(zw[:, None] + RNG.integers(-12, 13, (channels, depth)), -128, 127), wq)
        xq = np.clip(zx + RNG.integers(-12, 13, xq.shape), -128, 127)
    x = ((xq - zx) * sx).astype(np.float32)
    if values == "loose":
        x = x * np.float32(1.37) + RNG.standard_normal(x.shape).astype(np.float32)
    elif values in ("nan", "inf"):
        x[0, 3, 1] = np.nan if values == "nan" else np.inf
        x[0, 4, 2] = -np.inf
    elif values == "nan-last":
        x[(-1, 3, 0) if op == "Gemm" else (0, 3, -1)] = np.nan
    w = ((wq - zw[:, None]) * sw[:, None]).astype(np.float32)
    sb = (np.float32(2.0 ** e) * sx * sw).astype(np.float32)
    consts = {"b": (RNG.integers(-5000, 5000, channels) // (100 if values == "half" else 1) * sb).astype(np.float32)}
    node, consts["w"], feature = _pointwise_layer(op, transB, w, x)
    ir = SimpleNamespace(consts=consts, get_const=consts.__getitem__)
    w_entry = {"dtype": "int8", "scale": sw if per_channel else sw[:1], "zero_point": zw if per_channel else zw[:1]}
    if per_channel:
        w_entry["qmethod"] = "channel"
    quant_tab = {"x": {"dtype": "int8", "scale": [sx], "zero_point": [zx]}, "w": w_entry,
                 "b": {"dtype": "int32", "scale": sb, "zero_point": np.zeros(channels, np.int64)}}
    # An output step of about a hundredth of the largest result.
    y = np.einsum("ck,bkp->bcp", w, np.nan_to_num(x.astype(np.float64), posinf=0, neginf=0))
    sy = np.float32(np.abs(y).max() / (100 if abs(zy) < 100 else 400))
    if values == "half":
        sy = np.float32(sx * sw.max() * np.float32(2.0) ** RNG.integers(1, 3))
    req = conv_requantisation(ir, quant_tab, node, {"dtype": "int8", "scale": [sy], "zero_point": [zy]})
    plan = sums_plan(node, ir, quant_tab, e)
    assert req is not None and plan is not None and (plan["blocks"] is not None) == (groups > 1)
    got = requantised_sums(node, feature, plan, req)
    if values.startswith("nan"):
        assert got is None
        return
    want = fake_requantised(None, req, compiled_sums(node, feature, ir, quant_tab, e, plan))
    assert got is not None and got.dtype == np.float32 and got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    assert len(np.unique(got)) > min(got.size // 4, 50)


# output channels, input channels, height, width, batch, groups made dense
# (weights zero outside them), bias
ORDERED = [
    (136, 136, 28, 28, 1, 4, True),
    (272, 272, 7, 7, 1, 4, True),     # 49 outputs: blocks of 256 inputs
    (10, 1030, 7, 9, 2, 2, False),    # blocks of 128 over 1,030 inputs, two images
    (7, 20, 16, 16, 1, 1, True),      # dense, fewer inputs than one block
    (9, 300, 14, 14, 1, 3, True),
    (16, 520, 8, 8, 2, 4, True),      # 64 outputs: still blocks of 256
    (16, 520, 5, 13, 1, 4, False),    # 65 outputs: blocks of 128
]


@pytest.mark.parametrize("m,c,height,width,batch,groups,bias", ORDERED)
def test_pointwise_products_in_the_runtime_order_give_its_bits(m, c, height, width, batch, groups, bias):
    """libvecmath.gemm_order_pointwise with the simulator's block gives the
    bits of ONNX Runtime's Conv on one thread (the weights as the layer
    sessions hold them: graph inputs with initializers), where the float
    sum in NumPy's order does not; None for an input that is not finite."""
    import onnxruntime

    import libvecmath
    from qelv.api.simulator import _gemm_block, quad_taps

    x = (RNG.standard_normal((batch, c, height, width)) * np.exp(RNG.uniform(-6, 6, (batch, c, 1, 1))))
    x = x.astype(np.float32)
    inside = np.zeros((m, c), bool)
    for g in range(groups):
        inside[g * m // groups:(g + 1) * m // groups, g * c // groups:(g + 1) * c // groups] = True
    w = np.where(inside, RNG.standard_normal((m, c)), 0).astype(np.float32)
    w[0, :5] = 0
    b = (RNG.standard_normal(m) * 10).astype(np.float32) if bias else None
    inits = [nh.from_array(w.reshape(m, c, 1, 1), "w")] + ([nh.from_array(b, "b")] if bias else [])
    graph = h.make_graph([h.make_node("Conv", ["x", "w"] + (["b"] if bias else []), ["y"], kernel_shape=[1, 1])],
                         "g", [h.make_tensor_value_info(t.name, T.FLOAT, list(t.dims)) for t in inits] +
                         [h.make_tensor_value_info("x", T.FLOAT, list(x.shape))],
                         [h.make_tensor_value_info("y", T.FLOAT, None)], inits)
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.log_severity_level = 3
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    sess = ort_session(model.SerializeToString(), options)
    want = sess.run(None, {"x": x})[0]
    taps, ends = quad_taps(w, _gemm_block(height * width, c))
    got = libvecmath.gemm_order_pointwise(x, taps, ends, m, b)
    assert got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    plain = np.einsum("mc,nchw->nmhw", w, x) + (0 if b is None else b[None, :, None, None])
    assert c < 128 or not np.array_equal(plain.astype(np.float32).view(np.uint32), want.view(np.uint32))
    # (the first value, one inside, the last: past the whole vectors where
    # the count is not a multiple of 16)
    for bad, at in ((np.nan, 0), (np.inf, x.size // 2 + 3), (-np.inf, x.size - 1), (-np.nan, x.size - 2)):
        y = x.copy()
        y.flat[at] = bad
        assert libvecmath.gemm_order_pointwise(y, taps, ends, m, b) is None
    for k in (-1.0, 0.5, float(c)):
        wrong = taps.copy()
        wrong[len(taps) // 2, 0] = k
        with pytest.raises(ValueError):
            libvecmath.gemm_order_pointwise(x, wrong, ends, m, b)
    # Ends that start a quad's taps before the list (the first quad's, the
    # last one's, far before) or end one past it.
    for g, at, value in ((0, 0, -1), (-1, 0, -(1 << 40)), (-1, -1, len(taps) + 1)):
        wrong = ends.copy()
        wrong[g, at] = value
        with pytest.raises(ValueError, match="the ends are not in order"):
            libvecmath.gemm_order_pointwise(x, taps, wrong, m, b)


def _runtime_relu(x):
    """ONNX Runtime's Relu of ``x`` (one thread)."""
    import onnxruntime

    graph = h.make_graph([h.make_node("Relu", ["x"], ["y"])], "g", [h.make_tensor_value_info("x", T.FLOAT, None)],
                         [h.make_tensor_value_info("y", T.FLOAT, None)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    return ort_session(model.SerializeToString(), options).run(None, {"x": x})[0]


def _half_edges():
    """Nonzero finite float32 values about every float16 edge: ties between
    neighbouring float16 values (normal and subnormal, of even and odd last
    bits) and a step either side of them, the overflow threshold 65520, the
    smallest subnormal's half, the largest float32, and random bit
    patterns over the whole range; both signs."""
    halves = np.arange(1, 0x7C00, dtype=np.uint16).view(np.float16).astype(np.float64)
    ties = (halves[:-1] + halves[1:]) / 2
    picks = np.concatenate([ties[:40], ties[1000:1040], ties[-40:], [65504.0, 65519.99, 65520.0, 65536.0, 2.0 ** -25,
                                                                    2.0 ** -26, 3 * 2.0 ** -26, 2.0 ** -24, 1e-40]])
    near = picks.astype(np.float32)
    edges = np.concatenate([near, np.nextafter(near, np.float32(0)), np.nextafter(near, np.float32(np.inf)),
                            [np.finfo(np.float32).max]]).astype(np.float32)
    bits = RNG.integers(1, 0x7F800000, 600, dtype=np.uint32).view(np.float32)
    values = np.concatenate([edges, bits, -edges, -bits])
    return values[values != 0]


@pytest.mark.parametrize("kernel", ["pointwise", "depthwise"])
def test_sums_rounded_as_they_are_formed_give_numpys_float16_values(kernel):
    """Where a layer's sum is its input's value alone (weight 1 at one tap,
    0 at the others, no bias), the native sums' float16 rounding gives
    NumPy's float16 conversion of each value, bit for bit."""
    import libvecmath
    from qelv.api.simulator import quad_taps

    values = _half_edges()
    c, width = 6, 13
    height = -(-values.size // (c * width))
    x = np.resize(values, (1, c, height, width)).astype(np.float32)
    x = np.concatenate([x, x[:, ::-1]])  # two images
    if kernel == "pointwise":
        taps, ends = quad_taps(np.eye(c, dtype=np.float32), c)
        got = libvecmath.gemm_order_pointwise(x, taps, ends, c, None, True, True)
        plain = libvecmath.gemm_order_pointwise(x, taps, ends, c, None)
    else:
        w = np.zeros((c, 1, 3, 3), np.float32)
        w[:, 0, 1, 1] = 1
        got = libvecmath.depthwise3x3(x, w, None, 1, None, True)
        plain = libvecmath.depthwise3x3(x, w, None, 1)
    assert np.array_equal(plain.view(np.uint32), x.view(np.uint32))
    with np.errstate(over="ignore"):
        want = x.astype(np.float16).astype(np.float32)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    assert np.isinf(want).any() and (np.abs(want) < 2.0 ** -14).any() and (want == 0).any()
    if kernel == "pointwise":
        # Finite inputs whose blocks of two sum to infinities of both signs:
        # NaN sums, which the rounded road refuses.
        taps, ends = quad_taps(np.array([[8, 8, -8, -8], [1, 1, 1, 1]], np.float32), 2)
        x = np.full((2, 4, 7, 7), 3e38, np.float32)
        assert np.isnan(libvecmath.gemm_order_pointwise(x, taps, ends, 2, None)[:, 0]).all()
        assert libvecmath.gemm_order_pointwise(x, taps, ends, 2, None, True, True) is None


def _runtime_run(nodes, feeds, consts=()):
    """ONNX Runtime's "y" of the graph of ``nodes`` (one thread) on the
    float32 ``feeds``, ``consts`` its initializers."""
    import onnxruntime

    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info(k, T.FLOAT, list(v.shape)) for k, v in feeds.items()],
                         [h.make_tensor_value_info("y", T.FLOAT, None)], list(consts))
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.log_severity_level = 3
    return ort_session(model.SerializeToString(), options).run(None, feeds)[0]


# shape, groups of the shuffle and the Reshape it splits to (None: N x g x
# C/g x H x W; "flat": N x g x C/g x HW; "squeezed": g x C/g x H x W of one
# image), NaN placed
FUSED_RUNS = [
    ((2, 6, 5, 7), 3, None, False),
    ((1, 272, 14, 14), 4, "squeezed", False),
    ((2, 12, 3, 9), 4, "flat", True),
    ((1, 9, 1, 1), 3, None, True),
]


def _fused_inputs(shape, nan):
    """Two float32 arrays of ``shape`` for the fused passes: random values
    after -0, subnormals, float16 ties and overflow, infinities (of both
    signs meeting), and with ``nan`` two NaNs in the first."""
    special = np.array([-0.0, 0.0, 1e-45, -1e-45, 2.0 ** -25, -3 * 2.0 ** -26, 1 + 2.0 ** -11, 65520.0, -7e4, np.inf,
                        -np.inf, 3.5, -2.0], np.float32)
    a = (RNG.standard_normal(shape) * 4).astype(np.float32)
    b = (RNG.standard_normal(shape) * 4).astype(np.float32)
    a.reshape(-1)[:special.size] = special[: a.size]
    b.reshape(-1)[:special.size] = special[::-1][: b.size]
    if nan:
        a.reshape(-1)[-1] = np.nan
        a.view(np.uint32).reshape(-1)[a.size // 2] = 0xFFC01234
    return a, b


@pytest.mark.parametrize("shape,groups,split,nan", FUSED_RUNS)
def test_fused_sum_relu_and_relu_shuffle_give_the_runtime_bits(shape, groups, split, nan):
    """libvecmath.sum_relu is the runtime's Sum, float16 Cast pair and Relu,
    libvecmath.relu_shuffle its Relu and channel shuffle (Reshape,
    Transpose, Reshape) bit for bit: -0, subnormals, float16 ties and
    overflow, infinities (of both signs meeting: a NaN) and NaNs (NaNs
    compared as such, the flag as whether one is there)."""
    import libvecmath

    n, c, hh, ww = shape
    a, b = _fused_inputs(shape, nan)
    nodes = [h.make_node("Sum", ["a", "b"], ["s"]), h.make_node("Cast", ["s"], ["hs"], to=T.FLOAT16),
             h.make_node("Cast", ["hs"], ["fs"], to=T.FLOAT), h.make_node("Relu", ["fs"], ["y"])]
    want = _runtime_run(nodes, {"a": a, "b": b})
    got, has_nan = libvecmath.sum_relu(a, b)
    with np.errstate(invalid="ignore"):
        assert np.array_equal(np.isnan(got), np.isnan(want)) and has_nan == bool(np.isnan(want).any())
    keep = ~np.isnan(want)
    assert np.array_equal(got.view(np.uint32)[keep], want.view(np.uint32)[keep])
    assert has_nan or not nan
    per = c // groups
    dims = {None: [n, groups, per, hh, ww], "flat": [n, groups, per, hh * ww], "squeezed": [groups, per, hh, ww]}
    split_shape = dims[split]
    axis = 0 if split == "squeezed" else 1
    perm = list(range(len(split_shape)))
    perm[axis], perm[axis + 1] = axis + 1, axis
    nodes = [h.make_node("Relu", ["a"], ["r"]), h.make_node("Reshape", ["r", "split"], ["v"]),
             h.make_node("Transpose", ["v"], ["t"], perm=perm), h.make_node("Reshape", ["t", "back"], ["y"])]
    consts = [nh.from_array(np.array(split_shape, np.int64), "split"), nh.from_array(np.array(shape, np.int64), "back")]
    want = _runtime_run(nodes, {"a": a}, consts)
    got, has_nan = libvecmath.relu_shuffle(a, groups)
    assert got.shape == want.shape and has_nan == bool(np.isnan(a).any())
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_fused_passes_of_each_form_give_the_bits_of_the_scalar_loops(tmp_path, form):
    """libvecmath.sum_relu and relu_shuffle on each vector form (QELV_SIMD,
    in a child process) give the values and the NaN flag of the scalar
    loops and of this process's form (which the table above holds to the
    runtime's bits): -0, subnormals, float16 ties and overflow, infinities
    meeting and NaNs, counts past the whole vectors."""
    import libvecmath

    cases = {}
    for j, (shape, groups, _, nan) in enumerate(FUSED_RUNS):
        a, b = _fused_inputs(shape, nan)
        cases.update({f"a{j}": a, f"b{j}": b, f"g{j}": np.int64(groups)})
    plain = form_and_scalar(tmp_path, form, cases, (
        f"for j in range({len(FUSED_RUNS)}):\n"
        "    out[f's{j}'], out[f'sn{j}'] = libvecmath.sum_relu(d[f'a{j}'], d[f'b{j}'])\n"
        "    out[f'r{j}'], out[f'rn{j}'] = libvecmath.relu_shuffle(d[f'a{j}'], int(d[f'g{j}']))\n"))
    for j, (_, groups, _, nan) in enumerate(FUSED_RUNS):
        for key, (y, flag) in (("s", libvecmath.sum_relu(cases[f"a{j}"], cases[f"b{j}"])),
                               ("r", libvecmath.relu_shuffle(cases[f"a{j}"], groups))):
            assert np.array_equal(plain[f"{key}{j}"].view(np.uint32), y.view(np.uint32)), (key, j)
            assert bool(plain[f"{key}n{j}"]) == flag
        assert flag == nan  # relu_shuffle's: a NaN among its input


def _factorings(n, parts):
    """Every way of writing ``n`` as an ordered product of ``parts`` whole
    numbers above 0."""
    if parts == 1:
        return [[n]]
    return [[d] + rest for d in range(1, n + 1) if n % d == 0 for rest in _factorings(n // d, parts - 1)]


@pytest.mark.parametrize("shape", [(1, 12, 2, 3), (2, 6, 3, 1), (3, 4, 1, 2)])
def test_a_chain_taken_for_a_channel_shuffle_is_one(shape):
    """Every Reshape, Transpose, Reshape over a small N x C x H x W tensor
    (splits into 3 to 5 axes, each permutation, the way back to the input's
    shape or to another of as many elements) that _shuffle_groups takes for
    a channel shuffle gives, through libvecmath.relu_shuffle, NumPy's values
    of the Relu and the three steps, shape included; the true shuffles are
    among those taken."""
    import itertools

    import libvecmath
    from qelv.api.simulator import _shuffle_groups

    x = RNG.standard_normal(shape).astype(np.float32)
    size = x.size
    backs = [list(shape), [shape[0], size // shape[0]], [shape[0], shape[1], shape[2] * shape[3], 1],
             [1, size, 1, 1][: len(shape)]]
    taken = 0
    for rank in (3, 4, 5):
        for split in _factorings(size, rank):
            for perm in itertools.permutations(range(rank)):
                for back in backs:
                    groups = _shuffle_groups(list(shape), split, list(perm), back)
                    if groups is None:
                        continue
                    want = np.maximum(x, 0).reshape(split).transpose(perm).reshape(back)
                    taken += 1
                    got, nan = libvecmath.relu_shuffle(x, groups)
                    assert got.shape == want.shape and np.array_equal(got, want), (split, perm, back)
                    assert not nan
    n, c = shape[:2]
    true_shuffles = sum(c % g == 0 for g in range(1, c + 1))
    assert taken >= true_shuffles


def test_relu_gives_the_runtime_bits():
    """The simulator's Relu of a float32 array gives ONNX Runtime's bits,
    -0, NaNs of either sign, infinities and subnormals included."""
    from qelv.api.simulator import _relu

    special = np.array([-0.0, 0.0, np.nan, -np.nan, np.inf, -np.inf, 1e-45, -1e-45, 3.5, -2.0], np.float32)
    x = np.concatenate([special, RNG.standard_normal(1000).astype(np.float32), special[::-1]]).reshape(2, 51, 10)
    want = _runtime_relu(x)
    got = _relu(h.make_node("Relu", ["x"], ["y"]), {"x": x})
    assert got.shape == want.shape and np.array_equal(got.view(np.uint32), want.view(np.uint32))


# shape, per-channel factor, fixed-point multiplier and shift (None: the
# zero point alone), output zero point, a NaN among the inputs
RELU_REQUANTISATIONS = [
    ((2, 6, 5, 7), False, (21583, 28), 3, False),      # a zero point above the bottom: the Relu is seen
    ((1, 16, 9, 9), True, (18688, 26), -128, False),
    ((3, 10), True, (25537, 21), 40, False),            # a Gemm's (N, C)
    ((1, 5, 4, 4), False, None, 9, False),
    ((2, 6, 5, 7), False, (21583, 28), 3, True),       # the NumPy steps
    ((3, 10), True, (25537, 21), 40, True),
]


@pytest.mark.parametrize("shape,per_channel,fixed,zero_point,nan", RELU_REQUANTISATIONS)
def test_a_relus_requantisation_is_that_of_the_runtimes_relu(shape, per_channel, fixed, zero_point, nan):
    """fake_requantised of a Relu's input with ``relu`` against the
    requantisation of ONNX Runtime's Relu of it: -0, infinities and values
    past the range among them, on the native pass and on the NumPy steps
    that a NaN leaves it to."""
    from qelv.api.simulator import fake_requantised

    channels = shape[1]
    req = {"step": 10.0 ** RNG.uniform(-5, -3, channels),
           "m": np.rint(RNG.uniform(1, 16384, channels)) if per_channel else None, "e": 9,
           "fixed": fixed, "range": (-128, 127), "scale": np.float32(0.037), "zero_point": zero_point}
    x = (RNG.standard_normal(shape) * 0.05).astype(np.float32)
    flat = x.reshape(-1)
    flat[:6] = [np.inf, -np.inf, 3e38, -3e38, -0.0, -1e-45]
    flat[7::9] = -0.0
    if nan:
        flat[-2] = np.nan
    got = fake_requantised(x, req, relu=True)
    want = fake_requantised(_runtime_relu(x), req)
    assert got.dtype == np.float32 and got.shape == want.shape and got.tobytes() == want.tobytes()
    # The Relu is seen where negative inputs would keep codes below the zero
    # point (none without a fixed-point step: every code is the zero point).
    if fixed is not None:
        assert (zero_point == -128) == (got.tobytes() == fake_requantised(x, req).tobytes())


@pytest.mark.parametrize("shapes,axis,declared", [
    ([(2, 3, 5, 7), (2, 4, 5, 7)], 1, None),                 # channels, batch 2
    ([(1, 64, 55, 55), (1, 64, 55, 55)], 1, None),           # a fire module's expands
    ([(3, 2, 5), (1, 2, 5), (2, 2, 5)], 0, None),            # three inputs along the first axis
    ([(2, 3, 1, 5), (2, 3, 1, 6)], -1, None),                # the last axis, counted from the end
    ([(4,), (0,), (3,)], 0, None),                           # an empty input
    ([(2, 3, 5, 7), (2, 4, 5, 7)], 1, [2, 7, 35]),           # a declared shape of its own: the session
    ([(2, 3, 5), (2, 3, 6)], 1, None),                       # the other axes differ: the session
])
def test_concat_gives_the_runtime_bits(shapes, axis, declared):
    """The simulator's Concat of float32 arrays against ONNX Runtime's:
    -0, NaNs of either sign and payload, infinities and subnormals among
    the values; a shape the declared one is not, or inputs that do not
    fit, leave it to the session."""
    import onnxruntime

    from qelv.api.simulator import _concatenated

    special = np.array([-0.0, np.nan, -np.nan, np.inf, -np.inf, 1e-45, -1e-40], np.float32)
    xs = []
    for k, shape in enumerate(shapes):
        x = RNG.standard_normal(shape).astype(np.float32)
        flat = x.reshape(-1)
        flat[k::7][:special.size] = special[:flat[k::7].size]
        if flat.size:
            flat.view(np.uint32)[-1] = 0x7FC12345 + k
        xs.append(x)
    names = ["x{}".format(k) for k in range(len(xs))]
    node = h.make_node("Concat", names, ["y"], axis=axis)
    graph = h.make_graph([node], "g", [h.make_tensor_value_info(n, T.FLOAT, None) for n in names],
                         [h.make_tensor_value_info("y", T.FLOAT, None)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    fits = len({x.shape[:axis % x.ndim] + x.shape[axis % x.ndim + 1:] for x in xs}) == 1
    want = ort_session(model.SerializeToString()).run(None, dict(zip(names, xs)))[0] \
        if fits else None
    ir = SimpleNamespace(get_shape=lambda name: declared or list(want.shape))
    got = _concatenated(node, dict(zip(names, xs)), ir)
    if declared is not None or not fits:
        assert got is None
        return
    assert got.shape == want.shape and got.tobytes() == want.tobytes()
    assert all(not np.shares_memory(got, x) for x in xs)


# operator, the two input shapes, what the values hold ("normal"; "zeros":
# -0 and +0 of either operand; "tiny": subnormals whose sums round, some to
# zero of either sign; "inf": infinities of both signs; "inf meets": a NaN
# where two of opposite sign meet; "nan": a NaN in one operand), whether
# the simulator adds them itself
SUMMED = [
    ("Sum", (2, 3, 5, 7), (2, 3, 5, 7), "normal", True),
    ("Sum", (1, 136, 28, 28), (1, 136, 28, 28), "zeros", True),
    ("Add", (3, 17, 1, 9), (3, 17, 1, 9), "tiny", True),
    ("Sum", (1, 5, 3, 3), (1, 5, 3, 3), "inf", True),
    ("Add", (1, 5, 3, 3), (1, 5, 3, 3), "inf meets", False),
    ("Add", (13,), (13,), "nan", False),
    ("Sum", (2, 0, 4), (2, 0, 4), "normal", True),
    ("Add", (), (), "normal", True),                         # no dimensions: an array all the same
    ("Add", (2, 3, 5, 7), (1, 3, 1, 1), "normal", False),   # broadcast: the session
    ("Sum", (2, 3, 5, 7), (2, 3, 7, 5), "normal", False),
]


@pytest.mark.parametrize("op,shape_a,shape_b,values,native", SUMMED)
def test_sums_of_two_arrays_give_the_runtime_bits(op, shape_a, shape_b, values, native):
    """The simulator's Sum or Add of two float32 arrays of one shape gives
    ONNX Runtime's bits, -0, subnormals and infinities included; a NaN
    among the results (whose payload may depend on the operand order) or
    shapes that differ leave it to the session."""
    import onnxruntime

    from qelv.api.simulator import _summed

    rng = np.random.default_rng([len(shape_a), sum(shape_a), sum(shape_b), len(values)])
    a, b = (rng.standard_normal(s).astype(np.float32) for s in (shape_a, shape_b))
    if values == "zeros":
        a[a < 0], b[b < 0.5] = -0.0, 0.0
        b[:, :, ::3] = -0.0
    elif values == "tiny":
        a *= np.float32(1e-41)
        b = np.where(rng.random(shape_b) < 0.3, -a, b * np.float32(1e-41)).astype(np.float32)
    elif values.startswith("inf"):
        a.reshape(-1)[::4], b.reshape(-1)[2::4] = np.inf, -np.inf
        if values == "inf meets":
            b.reshape(-1)[8] = -np.inf
    elif values == "nan":
        a.view(np.uint32)[3] = 0x7FC12345
    node = h.make_node(op, ["a", "b"], ["y"])
    graph = h.make_graph([node], "g", [h.make_tensor_value_info(n, T.FLOAT, None) for n in "ab"],
                         [h.make_tensor_value_info("y", T.FLOAT, None)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    got = _summed(node, {"a": a, "b": b})
    assert (got is not None) == native
    if got is not None:
        want = ort_session(model.SerializeToString()).run(None, {"a": a, "b": b})[0]
        assert isinstance(got, np.ndarray) and got.dtype == np.float32 and got.shape == want.shape and \
            got.tobytes() == want.tobytes()


def test_kept_input_conversions_take_each_inputs_own_parameters():
    """One dictionary of kept constants over inputs that differ in one
    parameter each (scale, zero point, a mean, a std, the channel count,
    the fixed-point and the single-precision form): each conversion is the
    one made without kept constants."""
    rng = np.random.default_rng(16)
    base = ([120.5, 110.0, 101.5], [58.4, 57.1, 57.4], {"dtype": "int8", "scale": [0.0185], "zero_point": [-3]})
    cases = [base,
             (base[0], base[1], dict(base[2], scale=[0.0211])),
             (base[0], base[1], dict(base[2], zero_point=[4])),
             ([120.5, 110.0, 99.5], base[1], base[2]),
             (base[0], [58.4, 57.1, 60.0], base[2]),
             (base[0][:1], base[1][:1], base[2]),
             ([110.5] * 5, [55.7] * 5, base[2]),
             ([110.5] * 6, [55.7] * 6, dict(base[2], dtype="int16", zero_point=[0]))]
    kept = {}
    for _ in range(2):
        for mean, std, par in cases:
            x = (rng.integers(0, 256, (2, len(mean), 6, 5)) - 120).astype(np.float32) / 58
            want = fake_input_conversion(x, mean, std, par)
            got = fake_input_conversion(x, mean, std, par, kept)
            assert got.tobytes() == want.tobytes(), (mean, std, par)
    assert len(kept) == len(cases)


@pytest.mark.parametrize("mean,std,dtype,scale,zero_point,shape,special", [
    ([120.5, 110.0, 101.5], [58.4, 57.1, 57.4], "int8", 0.0185, -3, (2, 3, 7, 9), None),     # fixed point
    ([0.0], [1.0], "int8", 0.0185, -128, (1, 1, 5, 3), None),                                  # half the codes clipped
    ([12.5] * 4, [0.03] * 4, "int16", 0.0185, 0, (1, 4, 3, 11), None),                         # the last four channels
    # A multiplier of 1 / (std x scale) past 16 bits (a shift below 0): r M + Z
    # rounded to single precision moves codes.
    ([12.5, 3.0], [0.03, 0.05], "int16", 0.0005, 7, (1, 2, 37, 41), None),
    ([110.5] * 5, [55.7] * 5, "int8", 0.0185, 4, (2, 5, 6, 7), None),                          # single precision
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [0.5] * 6, "int16", 0.0185, 0, (1, 6, 1, 13), None),
    ([120.5, 110.0, 101.5], [58.4, 57.1, 57.4], "int8", 0.0185, -3, (1, 3, 4, 4), np.nan),    # the NumPy steps
    ([110.5] * 5, [55.7] * 5, "int8", 0.0185, 4, (1, 5, 2, 3), -np.inf),
])
def test_native_input_conversion_gives_the_numpy_steps_bits(monkeypatch, mean, std, dtype, scale, zero_point, shape,
                                                            special):
    """The native conversion of a four-dimensional model input against the
    NumPy steps (the native call made to decline) on halves of the steps,
    zeros of both signs, subnormals and values past the range; a value that
    is not finite leaves the conversion to the NumPy steps."""
    import libvecmath

    rng = np.random.default_rng(len(mean) + shape[-1])
    par = {"dtype": dtype, "scale": [scale], "zero_point": [zero_point]}
    x = (rng.standard_normal(shape) * 3).astype(np.float32)
    flat = x.reshape(-1)
    flat[::5] = (rng.integers(-400, 400, flat[::5].size) + 0.5) * np.float32(0.0185)
    flat[1::7] = -0.0
    flat[2::11] = np.float32(1e-40)
    flat[3::13] = 1e30
    if special is not None:
        flat[-1] = special
    got = fake_input_conversion(x, mean, std, par)
    calls = []
    native = libvecmath.input_conversion
    monkeypatch.setattr(libvecmath, "input_conversion", lambda *a: calls.append(native(*a)))
    want = fake_input_conversion(x, mean, std, par)
    assert calls and (calls[0] is None) == (special is not None)
    assert got.dtype == np.float32 and got.shape == want.shape and got.tobytes() == want.tobytes()


def _conv_layer(w, b, x_shape, weights_as_inputs):
    """A pointwise Conv layer model of weights ``w`` (M x C) and bias ``b``
    (or None), as the layer models hold their constants where
    ``weights_as_inputs`` (graph inputs with initializers), else as
    initializers alone."""
    m = w.shape[0]
    inits = [nh.from_array(w.reshape(m, -1, 1, 1), "w")] + ([nh.from_array(b, "b")] if b is not None else [])
    consts = [h.make_tensor_value_info(t.name, T.FLOAT, list(t.dims)) for t in inits] if weights_as_inputs else []
    node = h.make_node("Conv", ["x", "w"] + (["b"] if b is not None else []), ["y"], kernel_shape=[1, 1])
    graph = h.make_graph([node], "g", [h.make_tensor_value_info("x", T.FLOAT, list(x_shape))] + consts,
                         [h.make_tensor_value_info("y", T.FLOAT, [x_shape[0], m, *x_shape[2:]])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def _tiny(shape):
    return (RNG.standard_normal(shape) * 1e-39).astype(np.float32)


def _wide(shape):
    """Values of 2^-30 to 2^20 in magnitude: sums that float16 holds as
    subnormals, or not at all (infinity), besides normal ones."""
    return (RNG.standard_normal(shape) * np.exp2(RNG.integers(-30, 21, shape))).astype(np.float32)


def _check_rounded_road(plan, node, x, got, want):
    """The simulator's sum rounded to float16 as it is formed gives NumPy's
    float16 conversion of the session's result, or none where its own sum
    gives none, a result is a NaN, or a value rounds to -0 in a channel
    whose sum reaches the output as it stands (the caller then takes the
    unrounded road)."""
    from qelv.api.simulator import _gemm_ordered

    rounded = _gemm_ordered(plan, node, {"x": x}, half=True)
    if got is None or rounded is None:
        assert rounded is None
        if got is not None and not np.isnan(got).any():
            assert "depthwise" not in plan
            unbiased = want.astype(np.float16).astype(np.float32)[:, plan["unbiased"]]
            assert (unbiased.view(np.uint32) == 0x80000000).any()
        return
    assert rounded.dtype == np.float32 and rounded.shape == want.shape
    assert np.array_equal(rounded.view(np.uint32), want.astype(np.float16).astype(np.float32).view(np.uint32))


# output channels, input channels, height, width, batch, bias (True, None,
# or one of +0 or -0 for every channel), weights and inputs ("normal" or
# "tiny": products that underflow to zero, some to -0), the weights graph
# inputs (or, as such, the session's threads), whether the simulator's own
# product is taken (None: either)
LAYER_ORDERED = [
    (8, 300, 7, 7, 1, True, "normal", True, True),
    (1, 300, 7, 7, 1, True, "normal", True, False),     # one channel: the runtime's matrix-vector product
    (1, 16, 1, 49, 2, None, "normal", True, False),
    (33, 384, 7, 9, 2, True, "normal", False, False),   # constant weights: a layout-transformed convolution
    (64, 255, 9, 11, 2, None, "tiny", True, None),      # zero sums of either sign, no bias
    (8, 256, 14, 14, 1, -0.0, "tiny", True, None),      # a bias of -0 leaves their sign
    (8, 256, 14, 14, 1, 0.0, "tiny", True, True),       # a bias of +0 or another takes it away
    (8, 256, 14, 14, 1, True, "tiny", True, True),
    (12, 256, 14, 14, 1, None, "zeros", True, True),    # sums of +0 alone
    (64, 512, 28, 28, 1, True, "normal", "2 threads", False),  # work enough to share out: another order
    (13, 200, 7, 9, 2, True, "wide", True, True),       # float16 subnormals and infinities once rounded
    (21, 64, 11, 13, 1, None, "wide", True, True),
]


@pytest.mark.parametrize("m,c,height,width,batch,bias,values,as_inputs,native", LAYER_ORDERED)
def test_layer_products_in_the_runtime_order_give_the_sessions_bits(monkeypatch, m, c, height, width, batch, bias,
                                                                     values, as_inputs, native):
    """A pointwise layer whose session runs on one thread takes the
    simulator's own product only where that gives the session's bits."""
    from qelv.api.session import Session
    from qelv.api.simulator import _gemm_ordered, gemm_order_plan

    monkeypatch.setenv("QELV_THREADS", as_inputs.split()[0] if isinstance(as_inputs, str) else "1")
    as_inputs = bool(as_inputs)
    draw = RNG.standard_normal if values in ("normal", "zeros") else _wide if values == "wide" else _tiny
    x = np.asarray(draw((batch, c, height, width)), np.float32)
    if values == "zeros":
        x = np.where(x < 0, np.float32(0), x)
        x[:, :, :4] = 0
    # A grouped layer made dense: each channel reads a quarter of the
    # inputs, some of its weights 0 there too.
    w = np.asarray(draw((m, c)), np.float32)
    w[(np.arange(c)[None, :] * 4 // c != np.arange(m)[:, None] * 4 // m) | (RNG.random((m, c)) < 0.2)] = 0
    b = None if bias is None else (RNG.standard_normal(m) * 3).astype(np.float32) if bias is True else np.full(
        m, bias, np.float32)
    # The graph IR lists its constants among its model's inputs: the layer
    # is given as it stands.
    ir = IRGraph(_conv_layer(w, b, x.shape, as_inputs))
    model = _conv_layer(w, b, x.shape, as_inputs)
    session = Session(model, ir)
    want = session.run({"x": x})[0]
    plan = gemm_order_plan(model, model.graph.node[0], session, ir)
    got = _gemm_ordered(plan, model.graph.node[0], {"x": x})
    assert native is None or (got is not None) == native
    if got is not None:
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
        _check_rounded_road(plan, model.graph.node[0], x, got, want)


# output channels, input channels, height, width, batch, the window (None:
# 1 x 1; else kernel, strides, pads, dilations), bias (True, None or -0
# for every channel), weights and inputs ("normal": of exponents far apart;
# "tiny": subnormal, products that underflow, zero sums of either sign),
# where a value that is not finite is put (None: nowhere)
DENSE_ORDERED = [
    (13, 700, 9, 11, 2, None, True, "normal", None),     # a group of five channels, a tail of three positions
    (64, 16, 55, 55, 1, None, True, "normal", None),     # fewer inputs than one block
    (1000, 512, 13, 13, 1, None, True, "normal", None),  # four blocks of 128
    (16, 1030, 7, 9, 2, None, True, "normal", None),     # 63 outputs: blocks of 256, the last of six
    (40, 520, 7, 7, 2, None, None, "tiny", None),
    (24, 300, 8, 8, 1, None, -0.0, "tiny", None),
    (9, 64, 7, 8, 3, None, True, "normal", np.nan),      # the last image's last input
    (9, 64, 7, 8, 1, None, None, "normal", -np.inf),
    (64, 16, 55, 55, 1, ([3, 3], [1, 1], [1] * 4, [1, 1]), True, "normal", None),   # 144 inputs: two blocks
    (192, 48, 13, 13, 2, ([3, 3], [1, 1], [1] * 4, [1, 1]), True, "normal", None),
    (16, 3, 64, 64, 1, ([7, 7], [2, 2], [3] * 4, [1, 1]), None, "normal", None),
    (32, 64, 28, 28, 1, ([1, 1], [2, 2], [0] * 4, [1, 1]), True, "normal", None),   # a strided 1 x 1
    (13, 20, 21, 17, 2, ([2, 3], [3, 2], [0, 2, 1, 0], [1, 2]), True, "normal", None),
    (24, 30, 9, 9, 2, ([3, 3], [1, 1], [1] * 4, [1, 1]), None, "tiny", None),
    (40, 60, 7, 7, 1, ([3, 3], [1, 1], [1, 0, 1, 2], [1, 1]), -0.0, "tiny", None),  # 540 inputs: blocks of 256
    # 288 inputs over 49 outputs: blocks of 256, where the 32 channels alone
    # (fewer than the outputs) would give blocks of 128
    (16, 32, 7, 7, 1, ([3, 3], [1, 1], [1] * 4, [1, 1]), True, "normal", None),
    (9, 8, 10, 10, 2, ([3, 3], [1, 1], [2] * 4, [2, 2]), True, "normal", np.inf),
    # 363 inputs: a run of positions (336 on AVX-512) that starts inside an
    # output row of column stride 4
    (12, 3, 90, 90, 1, ([11, 11], [4, 4], [0] * 4, [1, 1]), True, "normal", None),
    # windows of more inputs than the bound of the plans, fewer channels:
    # 648 inputs in blocks of 256, 1,152 in blocks of 128
    (16, 72, 7, 7, 1, ([3, 3], [1, 1], [1] * 4, [1, 1]), True, "normal", None),
    (10, 128, 14, 14, 1, ([3, 3], [1, 1], [1] * 4, [1, 1]), None, "normal", None),
    # strides that differ over a plane of several runs of positions, the
    # later runs starting inside a row
    (16, 64, 40, 100, 1, ([3, 3], [1, 2], [1] * 4, [1, 1]), True, "normal", None),
    (16, 64, 100, 40, 1, ([3, 3], [2, 1], [1] * 4, [1, 1]), True, "normal", None),
]


def _window_layer(w, b, x_shape, window):
    """A Conv layer model of weights ``w`` (M x C x kh x kw), bias ``b`` (or
    None) and ``window`` (kernel, strides, pads, dilations), its constants
    graph inputs with initializers as the layer models hold them."""
    kernel, strides, pads, dilations = window
    inits = [nh.from_array(w, "w")] + ([nh.from_array(b, "b")] if b is not None else [])
    node = h.make_node("Conv", ["x", "w"] + (["b"] if b is not None else []), ["y"], kernel_shape=kernel,
                       strides=strides, pads=pads, dilations=dilations)
    out = [(x_shape[2 + d] + pads[d] + pads[d + 2] - dilations[d] * (kernel[d] - 1) - 1) // strides[d] + 1
           for d in range(2)]
    graph = h.make_graph([node], "g", [h.make_tensor_value_info("x", T.FLOAT, list(x_shape))] +
                         [h.make_tensor_value_info(t.name, T.FLOAT, list(t.dims)) for t in inits],
                         [h.make_tensor_value_info("y", T.FLOAT, [x_shape[0], w.shape[0], *out])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def _dense_case(m, c, height, width, batch, window, bias, values, bad):
    """The layer of a DENSE_ORDERED row, its graph IR, an input and its
    window."""
    window = window or ([1, 1], [1, 1], [0] * 4, [1, 1])
    shape = (m, c, *window[0])
    if values == "tiny":
        x, w = _tiny((batch, c, height, width)), _tiny(shape)
        # Every other channel's products of 1e-21 that do not underflow.
        w.reshape(m, -1)[::2, ::7] = 2.0 ** 60 * np.sign(w.reshape(m, -1)[::2, ::7])
    else:
        x = (RNG.standard_normal((batch, c, height, width)) * np.exp(RNG.uniform(-6, 6, (batch, c, 1, 1))))
        w = RNG.standard_normal(shape)
    x, w = x.astype(np.float32), w.astype(np.float32)
    w.reshape(m, -1)[0, :5] = 0
    if bad is not None:
        x.flat[-1] = bad
    b = None if bias is None else (RNG.standard_normal(m) * 3).astype(np.float32) if bias is True else np.full(
        m, bias, np.float32)
    return _window_layer(w, b, x.shape, window), IRGraph(_window_layer(w, b, x.shape, window)), x, window


def _expanded(x, window):
    """The inputs of each output of a convolution of ``window`` (batch x
    (channel, kernel row, kernel column) x outputs), zeros outside."""
    (kh, kw), strides, pads, dilations = window
    xp = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    out = [(xp.shape[2 + d] - dilations[d] * ((kh, kw)[d] - 1) - 1) // strides[d] + 1 for d in range(2)]
    taps = [xp[:, :, i * dilations[0]::strides[0], j * dilations[1]::strides[1]][:, :, :out[0], :out[1]]
            for i in range(kh) for j in range(kw)]
    return np.stack(taps, axis=2).reshape(x.shape[0], -1, out[0] * out[1])


@pytest.mark.parametrize("m,c,height,width,batch,window,bias,values,bad", DENSE_ORDERED)
def test_dense_layer_products_give_the_sessions_bits(monkeypatch, m, c, height, width, batch, window, bias, values,
                                                     bad):
    """A dense convolution of one group whose session runs on one thread is
    summed by the simulator with every product (libvecmath.gemm_order_dense
    for 1 x 1 layers, gemm_order_conv over the expanded inputs of others)
    to the session's bits, zeros of either sign included, where NumPy's sum
    is not; None where an input is not finite."""
    from qelv.api.session import Session
    from qelv.api.simulator import _DENSE_MOST_INPUTS, _gemm_block, _gemm_ordered, dense_weights, gemm_order_plan

    monkeypatch.setenv("QELV_THREADS", "1")
    model, ir, x, window = _dense_case(m, c, height, width, batch, window, bias, values, bad)
    session = Session(model, ir)
    want = session.run({"x": x})[0]
    node = model.graph.node[0]
    plan = gemm_order_plan(model, node, session, ir)
    depth = c * window[0][0] * window[0][1]
    if depth > _DENSE_MOST_INPUTS:
        # Left to the session; the product itself still gives its bits.
        assert plan is None
        w = nh.to_array(model.graph.initializer[0]).reshape(m, -1)
        plan = {"packed": dense_weights(w), "block": _gemm_block(want.shape[2] * want.shape[3], depth),
                "depth": c, "bias": None if bias is None else nh.to_array(model.graph.initializer[1]),
                "shape": list(want.shape), "unbiased": slice(0),
                "window": None if window[:3] == ([1, 1], [1, 1], [0] * 4) else window}
    assert "packed" in plan and (plan["window"] is None) == (window[:3] == ([1, 1], [1, 1], [0] * 4))
    got = _gemm_ordered(plan, node, {"x": x})
    assert (got is None) == (bad is not None)
    if got is None:
        return
    assert got.shape == want.shape and np.array_equal(got.view(np.uint32), want.view(np.uint32))
    if values == "tiny":
        zeros = want[want == 0]
        assert np.signbit(zeros).any() and not np.signbit(zeros).all()
    else:
        w = nh.to_array(model.graph.initializer[0]).reshape(m, -1)
        plain = np.einsum("mk,nkp->nmp", w, _expanded(x, window)).reshape(want.shape)
        assert not np.array_equal(plain.astype(np.float32) + want * 0, want)


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_dense_products_of_each_form_give_the_sessions_bits(monkeypatch, tmp_path, form):
    """libvecmath.gemm_order_dense and gemm_order_conv on each vector form
    (QELV_SIMD, in a child process) give the bits of the scalar loops and of
    the layer sessions, and None where an input is not finite."""
    from qelv.api.session import Session
    from qelv.api.simulator import _gemm_block, dense_weights

    monkeypatch.setenv("QELV_THREADS", "1")
    cases, wants = {}, []
    for j, row in enumerate(DENSE_ORDERED):
        model, ir, x, window = _dense_case(*row)
        want = Session(model, ir).run({"x": x})[0]
        wants.append(want)
        w = nh.to_array(model.graph.initializer[0]).reshape(row[0], -1)
        b = nh.to_array(model.graph.initializer[1]) if row[6] is not None else np.zeros(0, np.float32)
        cases.update({f"x{j}": x, f"w{j}": dense_weights(w), f"b{j}": b, f"m{j}": np.int64(row[0]),
                      f"k{j}": np.int64(_gemm_block(want.shape[2] * want.shape[3], w.shape[1])),
                      f"g{j}": np.asarray(window[0] + window[1] + window[2] + window[3], np.int64)})
    plain = form_and_scalar(tmp_path, form, cases, (
        f"for j in range({len(DENSE_ORDERED)}):\n"
        "    b, g = d[f'b{j}'], [int(v) for v in d[f'g{j}']]\n"
        "    y = libvecmath.gemm_order_conv(d[f'x{j}'], d[f'w{j}'], int(d[f'm{j}']), int(d[f'k{j}']),"
        " b if b.size else None, g[:2], g[2:4], g[4:8], g[8:])\n"
        "    if g == [1, 1, 1, 1, 0, 0, 0, 0, 1, 1]:\n"
        "        z = libvecmath.gemm_order_dense(d[f'x{j}'], d[f'w{j}'], int(d[f'm{j}']), int(d[f'k{j}']),"
        " b if b.size else None)\n"
        "        assert (y is None) == (z is None)\n"
        "        assert y is None or np.array_equal(y.view(np.uint32), z.view(np.uint32))\n"
        "    if y is not None:\n        out[f'y{j}'] = y\n"))
    for j, row in enumerate(DENSE_ORDERED):
        assert (f"y{j}" in plain) == (row[-1] is None)
        if row[-1] is None:
            assert np.array_equal(plain[f"y{j}"].view(np.uint32), wants[j].view(np.uint32))


@pytest.mark.parametrize("form", VECTOR_FORMS + ("scalar",))
def test_dense_products_read_no_bias_past_the_last_channel(tmp_path, form):
    """The tiles of gemm_order_dense and gemm_order_conv read the bias of
    the layer's channels only: a bias of 13 values that ends where the
    process's memory ends (a page that may not be read after it) gives each
    channel its bias (run in a child process, which such a read ends)."""
    import subprocess

    child = (
        "import ctypes, mmap\nimport numpy as np\nimport qelv.api.simulator\nimport libvecmath\n"
        "page = mmap.PAGESIZE\nbuf = mmap.mmap(-1, 2 * page)\n"
        "at = ctypes.addressof(ctypes.c_char.from_buffer(buf))\n"
        "assert ctypes.CDLL(None).mprotect(ctypes.c_void_p(at + page), page, 0) == 0\n"
        "bias = np.frombuffer(buf, np.float32, 13, page - 4 * 13)\nbias[:] = np.arange(13)\n"
        "x = np.ones((1, 3, 7, 7), np.float32)\npacked = np.zeros((2, 3, 8), np.float32)\n"
        "for y in (libvecmath.gemm_order_dense(x, packed, 13, 128, bias),\n"
        "          libvecmath.gemm_order_conv(x, packed, 13, 128, bias, [1, 1], [1, 1], [0] * 4, [1, 1])):\n"
        "    assert np.array_equal(y, np.broadcast_to(bias.reshape(1, 13, 1, 1), (1, 13, 7, 7)))\n"
        "del bias\nprint('ok')\n")
    require_form(form)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), QELV_SIMD=form)
    done = subprocess.run([sys.executable, "-c", child], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])


def _depthwise_layer(w, b, x_shape, stride, weights_as_inputs, group=None, pads=1, dilation=1):
    """A grouped Conv layer model of weights ``w`` (M x C/group x k x k), bias
    ``b`` (or None) and ``group`` groups (M where None), constants held as
    ``_conv_layer`` holds them; ``stride`` one for both axes or a pair,
    ``pads`` one for every side or the four of the Conv."""
    m, k = w.shape[0], w.shape[2]
    strides = [stride] * 2 if np.isscalar(stride) else list(stride)
    pads = [pads] * 4 if np.isscalar(pads) else list(pads)
    inits = [nh.from_array(w, "w")] + ([nh.from_array(b, "b")] if b is not None else [])
    consts = [h.make_tensor_value_info(t.name, T.FLOAT, list(t.dims)) for t in inits] if weights_as_inputs else []
    node = h.make_node("Conv", ["x", "w"] + (["b"] if b is not None else []), ["y"], kernel_shape=[k, k],
                       strides=strides, pads=pads, dilations=[dilation] * 2, group=group or m)
    out = [(d + pads[i] + pads[i + 2] - dilation * (k - 1) - 1) // strides[i] + 1
           for i, d in enumerate(x_shape[2:])]
    graph = h.make_graph([node], "g", [h.make_tensor_value_info("x", T.FLOAT, list(x_shape))] + consts,
                         [h.make_tensor_value_info("y", T.FLOAT, [x_shape[0], m, *out])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def _depthwise_values(rng, shape, w_shape, values, bias):
    """The input, weights and bias (or None) of a depthwise layer of the
    kind ``values`` of the tables below."""
    w = rng.standard_normal(w_shape).astype(np.float32)
    x = rng.standard_normal(shape).astype(np.float32)
    b = (rng.standard_normal(w_shape[0]) * 3).astype(np.float32) if bias else None
    if values == "mixed":
        x *= np.exp2(rng.integers(-40, 41, shape)).astype(np.float32)
        w *= np.exp2(rng.integers(-40, 41, w.shape)).astype(np.float32)
    elif values == "tiny":
        x *= np.float32(1e-20)
        w *= np.float32(1e-20)
    elif values == "zeros":
        x[x < 0.5] = 0
        x[:, :, ::2] = -0.0
    elif values in ("nan", "inf"):
        x.reshape(-1)[x.size // 3] = np.nan if values == "nan" else -np.inf
    return x, w, b


# channels, input height and width, batch, stride, values ("normal"; "mixed":
# terms of 2^40 to 2^-40 that cancel; "tiny": subnormal products, some
# underflowing to zero; "zeros": windows of zeros alone, -0 among them;
# "nan"/"inf": one such input), bias, the session's threads, the layer's
# form where it is not one the simulator sums ("constant weights", "5x5",
# "dilation 2", "2 a group", "pads 2"), whether the simulator's own sum is
# taken (None: either)
DEPTHWISE_ORDERED = [
    (136, 28, 28, 1, 1, "normal", True, 1, None, True),
    (112, 56, 56, 1, 2, "normal", True, 1, None, True),
    (5, 13, 9, 2, 1, "normal", False, 1, None, True),    # widths not a multiple of the vector width
    (3, 17, 31, 2, 2, "mixed", True, 1, None, True),
    (4, 1, 19, 1, 1, "mixed", False, 1, None, True),     # a plane of one row
    (7, 2, 1, 2, 2, "normal", True, 1, None, True),      # of one column
    (6, 12, 11, 1, 2, "tiny", True, 1, None, None),
    (6, 12, 11, 1, 1, "tiny", False, 1, None, None),
    (4, 9, 9, 2, 1, "zeros", False, 1, None, False),     # results of zero take the session
    (4, 9, 9, 1, 2, "nan", True, 1, None, False),
    (4, 9, 9, 1, 1, "inf", True, 1, None, False),
    (96, 112, 112, 2, 1, "normal", True, 4, None, True),  # work enough to share out
    (16, 14, 14, 1, 1, "normal", True, 1, "constant weights", False),
    (16, 14, 14, 1, 1, "normal", True, 1, "5x5", False),
    (16, 14, 14, 1, 1, "normal", True, 1, "dilation 2", False),
    (16, 14, 14, 1, 1, "normal", True, 1, "2 a group", False),
    (16, 14, 14, 1, 1, "normal", True, 1, "pads 2", False),
    # pads and strides of the output shape of pads of 1 and one stride: the shape alone does not refuse them
    (16, 14, 14, 1, 1, "normal", True, 1, "pads 0 0 2 2", False),
    (16, 14, 14, 1, 1, "normal", True, 1, "pads 2 0 0 2", False),
    (16, 14, 1, 1, 1, "normal", True, 1, "strides 1 2", False),
    (16, 1, 14, 1, 1, "normal", True, 1, "strides 2 1", False),
]

# Conv attributes of each form of the table above, beside the plain ones.
DEPTHWISE_FORMS = {"dilation 2": {"dilation": 2}, "pads 2": {"pads": 2}, "pads 0 0 2 2": {"pads": [0, 0, 2, 2]},
                   "pads 2 0 0 2": {"pads": [2, 0, 0, 2]}, "strides 1 2": {"stride": (1, 2)},
                   "strides 2 1": {"stride": (2, 1)}}


@pytest.mark.parametrize("c,height,width,batch,stride,values,bias,threads,form,native", DEPTHWISE_ORDERED)
def test_depthwise_layers_summed_as_the_session_sums_them(monkeypatch, c, height, width, batch, stride, values, bias,
                                                          threads, form, native):
    """A depthwise layer takes the simulator's own sum only where that gives
    the session's bits."""
    from qelv.api.session import Session
    from qelv.api.simulator import _gemm_ordered, gemm_order_plan

    monkeypatch.setenv("QELV_THREADS", str(threads))
    k = 5 if form == "5x5" else 3
    group = c // 2 if form == "2 a group" else None
    shape = (batch, c, height, width)
    # Values of the case alone, whatever runs before it: a result of
    # exactly zero (about one in 10^7) would take the session.
    rng = np.random.default_rng([c, height, width, batch, stride, threads])
    x, w, b = _depthwise_values(rng, shape, (c, 2 if group else 1, k, k), values, bias)
    attrs = {"stride": stride, **DEPTHWISE_FORMS.get(form, {})}
    model = _depthwise_layer(w, b, shape, weights_as_inputs=form != "constant weights", group=group, **attrs)
    ir = IRGraph(_depthwise_layer(w, b, shape, weights_as_inputs=form != "constant weights", group=group, **attrs))
    session = Session(model, ir)
    assert session.sess.get_session_options().intra_op_num_threads == threads
    want = session.run({"x": x})[0]
    plan = gemm_order_plan(model, model.graph.node[0], session, ir)
    got = _gemm_ordered(plan, model.graph.node[0], {"x": x})
    assert native is None or (got is not None) == native
    if got is not None:
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
        _check_rounded_road(plan, model.graph.node[0], x, got, want)


# channels, input height and width, batch, stride, values (those of
# DEPTHWISE_ORDERED; "zeros" gives results of zero of either sign), bias,
# per-channel factor, fixed-point multiplier and shift (None: the zero point
# alone), output zero point and range, whether the simulator's own sum is
# taken
DEPTHWISE_REQUANTISED = [
    (136, 28, 28, 1, 1, "normal", True, False, (21583, 28), -20, 8, True),
    (5, 13, 9, 2, 2, "zeros", False, True, (18688, 26), 0, 8, True),     # zeros of the sum: the same codes
    (4, 9, 9, 2, 1, "zeros", False, False, (25537, 21), -128, 8, True),
    (6, 12, 11, 1, 2, "tiny", True, True, (30001, 30), 3, 8, True),
    (3, 17, 31, 2, 1, "mixed", False, True, (16500, 30), -7, 16, True),
    (7, 2, 1, 2, 2, "normal", False, False, None, 9, 8, True),
    (4, 9, 9, 1, 1, "nan", True, False, (21583, 28), 0, 8, False),
    (4, 9, 9, 1, 2, "inf", False, True, (21583, 28), 0, 8, False),
    (6, 8, 8, 2, 2, "zeros", False, True, None, 0, 16, True),           # the zero point alone
    (5, 7, 11, 1, 1, "zeros", False, False, (30001, 30), 0, 16, True),  # one factor, a zero point of 0
    (3, 17, 37, 1, 2, "mixed", True, True, (16500, 30), 5, 8, True),    # stride 2 over rows of whole vectors
    (3, 1, 1, 2, 2, "normal", True, False, (21583, 28), 0, 8, True),     # a 1 x 1 plane, stride 2
    (2, 7, 17, 1, 2, "mixed", False, True, (16500, 30), -3, 8, True),    # odd rows and columns, stride 2
    (2, 5, 16, 1, 2, "normal", True, False, (21583, 28), 4, 8, True),    # an odd height over whole vectors
]


@pytest.mark.parametrize("c,height,width,batch,stride,values,bias,per_channel,fixed,zero_point,bits,native",
                         DEPTHWISE_REQUANTISED)
def test_requantised_depthwise_sums_give_the_sessions_codes(c, height, width, batch, stride, values, bias,
                                                            per_channel, fixed, zero_point, bits, native):
    """A depthwise layer whose result is requantised takes the simulator's
    own sum with the requantisation in its pass, results of zero of either
    sign included: the bits of fake_requantised of the session's result.
    A value that is not finite leaves it to the session."""
    from qelv.api.session import Session
    from qelv.api.simulator import _depthwise_ordered, fake_requantised, gemm_order_plan

    shape = (batch, c, height, width)
    rng = np.random.default_rng([c, height, width, batch, stride, bits])
    x, w, b = _depthwise_values(rng, shape, (c, 1, 3, 3), values, bias)
    model = _depthwise_layer(w, b, shape, stride, weights_as_inputs=True)
    ir = IRGraph(_depthwise_layer(w, b, shape, stride, weights_as_inputs=True))
    session = Session(model, ir)
    result = session.run({"x": x})[0]
    lo = -2 ** (bits - 1)
    # (Every third channel's factor 0: its scale far below the largest.)
    m = np.where(np.arange(c) % 3 == 2, 0.0, np.rint(rng.uniform(1, 16384, c)))
    req = {"step": 10.0 ** rng.uniform(-3, -1, c) * np.abs(result).max(initial=1),
           "m": m if per_channel else None, "e": 9, "fixed": fixed,
           "range": (lo, -lo - 1), "scale": np.float32(0.037), "zero_point": zero_point}
    plan = gemm_order_plan(model, model.graph.node[0], session, ir)
    got = _depthwise_ordered(plan, x, req)
    assert (got is not None) == native
    if values == "zeros":
        # The float sum alone is left to the session: a result of zero.
        assert (result == 0).any() and _depthwise_ordered(plan, x) is None
    if got is not None:
        want = fake_requantised(result, req)
        assert got.dtype == np.float32 and got.shape == want.shape and got.tobytes() == want.tobytes()


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_depthwise_sums_of_each_form_give_the_bits_of_the_scalar_loops(tmp_path, form):
    """libvecmath.depthwise3x3 on each vector form (QELV_SIMD, in a child
    process) gives the bits and the refusals of the scalar loops and of this
    process's form (which the tables above hold to the sessions): the float
    sums, those rounded to float16 and those requantised, over the layers
    of DEPTHWISE_REQUANTISED."""
    import libvecmath

    cases, wants = {}, {}
    for j, (c, height, width, batch, stride, values, bias, per_channel, fixed, zero_point, bits,
            _) in enumerate(DEPTHWISE_REQUANTISED):
        rng = np.random.default_rng([j, c, height, width])
        x, w, b = _depthwise_values(rng, (batch, c, height, width), (c, 1, 3, 3), values, bias)
        step = 10.0 ** rng.uniform(-3, 1, c)
        factor = np.where(np.arange(c) % 3 == 2, 0.0, np.rint(rng.uniform(1, 16384, c)) * 2.0 ** -5) \
            if per_channel else np.zeros(0)
        k = np.float64(fixed[0] / 2.0 ** fixed[1]) if fixed else np.zeros(0)
        limits = np.array([zero_point, -2 ** (bits - 1), 2 ** (bits - 1) - 1], np.int64)
        cases.update({f"x{j}": x, f"w{j}": w, f"b{j}": np.zeros(0, np.float32) if b is None else b,
                      f"s{j}": np.int64(stride), f"step{j}": step, f"f{j}": factor, f"k{j}": k, f"z{j}": limits})
        req = (step, factor if factor.size else None, float(k) if np.size(k) else None, int(zero_point),
               float(limits[1]), float(limits[2]), 0.037)
        for mode, args in (("float", (None, False)), ("half", (None, True)), ("requantised", (req, False))):
            wants[f"{mode}{j}"] = libvecmath.depthwise3x3(x, w, b, stride, *args)
    plain = form_and_scalar(tmp_path, form, cases, (
        f"for j in range({len(DEPTHWISE_REQUANTISED)}):\n"
        "    b, z, f, k = d[f'b{j}'], d[f'z{j}'], d[f'f{j}'], d[f'k{j}']\n"
        "    req = (d[f'step{j}'], f if f.size else None, float(k) if k.size else None, int(z[0]), float(z[1]),"
        " float(z[2]), 0.037)\n"
        "    for mode, args in (('float', (None, False)), ('half', (None, True)), ('requantised', (req, False))):\n"
        "        y = libvecmath.depthwise3x3(d[f'x{j}'], d[f'w{j}'], b if b.size else None, int(d[f's{j}']), *args)\n"
        "        if y is not None:\n            out[f'{mode}{j}'] = y\n"))
    assert sum(v is not None for v in wants.values()) >= 12
    for key, want in wants.items():
        assert (key in plain) == (want is not None), key
        if want is not None:
            assert np.array_equal(plain[key].view(np.uint32), want.view(np.uint32)), key


# output channels, input channels, height, width, batch, bias (None, "-0"
# or values), inputs ("normal" or "tiny": products that underflow, some to
# -0), where a value that is not finite is put (None: nowhere)
PLAIN_ORDERED = [
    (16, 520, 7, 9, 2, None, "tiny", None),       # sums of -0 in the first block and later ones
    (12, 300, 5, 13, 1, "-0", "tiny", None),
    (9, 140, 8, 8, 1, "values", "normal", None),
    (8, 20, 3, 5, 1, "values", "normal", 0),      # 300 values: 12 past the whole vectors
    (8, 20, 3, 5, 1, "values", "normal", 150),
    (8, 20, 3, 5, 1, None, "normal", 299),
    (8, 20, 3, 5, 1, None, "normal", 290),
    (5, 3, 1, 1, 2, "values", "normal", None),    # 1 x 1 planes, channels past the last quad
    (7, 6, 1, 17, 1, None, "normal", None),       # a vector and one pixel
    (3, 9, 2, 9, 1, "-0", "tiny", None),
]


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_pointwise_products_of_each_form_give_the_bits_of_the_scalar_loops(tmp_path, form):
    """libvecmath.gemm_order_pointwise on each vector form (QELV_SIMD, in a
    child process) gives the bits of the scalar loops and of this process's
    form, -0 sums included, and each rounds to float16 as fake_fp16 does; it
    finds an infinity or a NaN wherever it lies (the last values past the
    whole vectors too)."""
    import libvecmath
    from qelv.api.simulator import _gemm_block, quad_taps

    cases = {}
    for j, (m, c, height, width, batch, bias, values, bad) in enumerate(PLAIN_ORDERED):
        draw = _tiny if values == "tiny" else RNG.standard_normal
        x = np.asarray(draw((batch, c, height, width)), np.float32)
        w = np.asarray(draw((m, c)), np.float32)
        w[np.arange(c)[None, :] * 4 // c != np.arange(m)[:, None] * 4 // m] = 0
        w[:, : c // 3][RNG.random((m, c // 3)) < 0.5] = 0
        if bad is not None:
            x.flat[bad] = (np.inf, -np.inf, np.nan)[j % 3]
        b = np.zeros(0, np.float32) if bias is None else np.full(m, -0.0, np.float32) if bias == "-0" else \
            (RNG.standard_normal(m) * 3).astype(np.float32)
        taps, ends = quad_taps(w, _gemm_block(height * width, c))
        cases.update({f"x{j}": x, f"t{j}": taps, f"e{j}": ends, f"b{j}": b, f"m{j}": np.int64(m)})
    # Finite inputs whose blocks of two sum to infinities of both signs: NaN
    # sums, which the rounded road refuses.
    cases["nt"], cases["ne"] = quad_taps(np.array([[8, 8, -8, -8], [1, 1, 1, 1]], np.float32), 2)
    cases["nx"] = np.full((1, 4, 7, 7), 3e38, np.float32)
    plain = form_and_scalar(tmp_path, form, cases, (
        "out['sums'] = libvecmath.gemm_order_pointwise(d['nx'], d['nt'], d['ne'], 2, None)\n"
        "out['refused'] = np.array(libvecmath.gemm_order_pointwise(d['nx'], d['nt'], d['ne'], 2, None, True, True)"
        " is None)\n"
        f"for j in range({len(PLAIN_ORDERED)}):\n"
        "    b = d[f'b{j}']\n"
        "    y = libvecmath.gemm_order_pointwise(d[f'x{j}'], d[f't{j}'], d[f'e{j}'], int(d[f'm{j}']),"
        " b if b.size else None)\n"
        "    if y is not None:\n        out[f'y{j}'] = y\n"
        "        out[f'h{j}'] = libvecmath.gemm_order_pointwise(d[f'x{j}'], d[f't{j}'], d[f'e{j}'], int(d[f'm{j}']),"
        " b if b.size else None, True, True)\n"))
    negative_zeros = 0
    for j, (*_, bad) in enumerate(PLAIN_ORDERED):
        b = cases[f"b{j}"]
        want = libvecmath.gemm_order_pointwise(cases[f"x{j}"], cases[f"t{j}"], cases[f"e{j}"], int(cases[f"m{j}"]),
                                               b if b.size else None)
        assert (want is None) == (bad is not None) == (f"y{j}" not in plain)
        if want is not None:
            assert np.array_equal(plain[f"y{j}"].view(np.uint32), want.view(np.uint32))
            rounded = libvecmath.fake_fp16(want)
            assert np.array_equal(plain[f"h{j}"].view(np.uint32), rounded.view(np.uint32))
            assert np.array_equal(libvecmath.gemm_order_pointwise(cases[f"x{j}"], cases[f"t{j}"], cases[f"e{j}"],
                                                                  int(cases[f"m{j}"]), b if b.size else None, True,
                                                                  True).view(np.uint32), rounded.view(np.uint32))
            negative_zeros += int((want.view(np.uint32) == 0x80000000).sum())
    assert negative_zeros > 0
    assert np.isnan(plain["sums"][:, 0]).all() and plain["refused"]


@pytest.mark.parametrize("shape, dtype, scale, zero_point", [
    ((4,), "int8", 0.1, 5),           # [0, .5, -1, 1.2]
    ((3, 7), "int8", 0.1, 5),
    ((2, 3, 5), "int8", 0.0185, -7),
    ((6, 11), "int16", 0.0005, 300),
])
def test_input_conversion_of_other_ranks_is_quantise_then_dequantise(shape, dtype, scale, zero_point):
    """An input that is not four-dimensional, taken as it stands (mean 0,
    std 1), against onnx.reference QuantizeLinear then DequantizeLinear,
    codes past the range included."""
    rng = np.random.default_rng(sum(shape) + zero_point)
    lo, hi = (-128, 127) if dtype == "int8" else (-32768, 32767)
    # codes a third of a step or more from a half, a few past either end
    codes = rng.integers(lo - zero_point - 20, hi - zero_point + 20, shape) + rng.uniform(-0.33, 0.33, shape)
    x = (codes * scale).astype(np.float32)
    if shape == (4,):
        x = np.array([0, 0.5, -1, 1.2], np.float32)
    elem = T.INT8 if dtype == "int8" else T.INT16
    model = h.make_model(h.make_graph(
        [h.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
         h.make_node("DequantizeLinear", ["q", "s", "z"], ["y"])],
        "qdq", [h.make_tensor_value_info("x", T.FLOAT, shape)], [h.make_tensor_value_info("y", T.FLOAT, shape)],
        [nh.from_array(np.array(scale, np.float32), "s"), h.make_tensor("z", elem, [], [zero_point])]),
        opset_imports=[h.make_opsetid("", 21)])
    want = ReferenceEvaluator(model).run(None, {"x": x})[0]
    par = {"dtype": dtype, "scale": [scale], "zero_point": [zero_point]}
    for mean, std in (([0.0], [1.0]), ([], [])):
        got = fake_input_conversion(x, mean, std, par)
        assert got.dtype == np.float32 and got.shape == shape
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_unchecked_products_of_each_form_keep_the_scalar_loops_nans(tmp_path, form):
    """Without the finiteness check, NaNs of different payloads in one sum
    (inputs of several channels, over blocks of one, two and all inputs)
    come out of gemm_order_pointwise and gemm_order_dense on each vector
    form as out of the scalar loops: each block's sum added to the sums
    before it, those first, then the bias."""
    from qelv.api.simulator import dense_weights, quad_taps

    rng = np.random.default_rng(82)
    c, m = 6, 5
    x = rng.standard_normal((1, c, 3, 5)).astype(np.float32)
    payloads = np.array([0x7fc00001, 0xffc00002, 0x7fc00003, 0x7f800004, 0xff812345, 0x7fd00000],
                        np.uint32).view(np.float32)
    x[0, :, :, ::2] = payloads[:, None, None]
    w = rng.standard_normal((m, c)).astype(np.float32)
    cases = {"x": x, "b": np.float32([np.uint32(0x7fc0beef).view(np.float32), 1, 2, 3, 4]),
             "packed": dense_weights(w)}
    for block in (1, 2, c):
        cases[f"t{block}"], cases[f"e{block}"] = quad_taps(w, block)
    form_and_scalar(tmp_path, form, cases, (
        f"for block in (1, 2, {c}):\n"
        f"    out[f'pw{{block}}'] = libvecmath.gemm_order_pointwise(d['x'], d[f't{{block}}'], d[f'e{{block}}'], {m},"
        " d['b'], False)\n"
        f"    out[f'dense{{block}}'] = libvecmath.gemm_order_dense(d['x'], d['packed'], {m}, block, d['b'], False)\n"))
