"""The small custom operators on the host, computed through the reference
session (the registry's dispatch and the value-information update), beside
ONNX Runtime on standard-operator models of the same computation and beside
NumPy's FFT."""

import ml_dtypes
import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv.api.session import Session
from qelv.base.custom_op.custom_op import extend_infer, extend_shape_infer

from custom_op_support import AttrIR
from conftest import ort_session

RNG = np.random.default_rng(7)


def _vi(name, arr_or_shape, elem=T.FLOAT):
    if isinstance(arr_or_shape, np.ndarray):
        return h.make_tensor_value_info(name, h.np_dtype_to_tensor_dtype(arr_or_shape.dtype), arr_or_shape.shape)
    return h.make_tensor_value_info(name, elem, arr_or_shape)


def _model(nodes, feeds, outputs, inits=None, opset=12):
    inits = inits or {}
    g = h.make_graph(nodes, "g", [_vi(k, v) for k, v in feeds.items()],
                     [h.make_tensor_value_info(o, T.FLOAT, None) for o in outputs],
                     [numpy_helper.from_array(np.asarray(v), k) for k, v in inits.items()])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", opset)])
    m.ir_version = 8
    return m


def cx(op_type, feeds, inits=None, n_out=1, **attrs):
    """Outputs of a one-node model holding the custom node, run by the
    reference session over the graph IR."""
    names = list(feeds) + list(inits or {})
    outs = ["y%d" % i for i in range(n_out)]
    node = h.make_node(op_type, names, outs, name="cx", **attrs)
    return Session(_model([node], feeds, outs, inits), None).run(feeds)


def ort(nodes, feeds, outputs, inits=None, opset=13):
    import onnxruntime

    m = _model(nodes, feeds, outputs, inits, opset)
    so = onnxruntime.SessionOptions()
    so.log_severity_level = 3
    return ort_session(m.SerializeToString(), so).run(None, feeds)


IR = AttrIR()


def rand(*shape, scale=1.0):
    return (RNG.standard_normal(shape) * scale).astype(np.float32)


# ------------------------------------------------------------ softmax


@pytest.mark.parametrize("shape,axis", [((2, 5), -1), ((2, 3, 4, 5), 1), ((3, 4, 1), 2), ((6,), 0),
                                        ((2, 3, 4), -3)])
@pytest.mark.parametrize("op", ["Softmax", "LogSoftmax"])
def test_softmax13_equals_onnx_runtime(shape, axis, op):
    x = rand(*shape, scale=30.0)
    got = cx("cx%s13" % op, {"x": x}, axis=axis)[0]
    want = ort([h.make_node(op, ["x"], ["y"], axis=axis)], {"x": x}, ["y"])[0]
    assert got.dtype == np.float32 and got.shape == x.shape
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_softmax13_edge_cases():
    big = np.array([1000, 1001], np.float32)
    np.testing.assert_allclose(cx("cxSoftmax13", {"x": big})[0], [0.2689414, 0.7310586], rtol=1e-6)
    np.testing.assert_allclose(cx("cxLogSoftmax13", {"x": big}, axis=0)[0], [-1.3132616, -0.3132616], rtol=1e-6)
    x = rand(2, 3, 4)
    # no axis: the last one
    np.testing.assert_array_equal(cx("cxSoftmax13", {"x": x})[0], cx("cxSoftmax13", {"x": x}, axis=2)[0])
    # an integer input is computed in float32
    got = extend_infer(IR, h.make_node("cxSoftmax13", ["x"], ["y"]), [np.arange(4, dtype=np.int64)])[0]
    assert got.dtype == np.float32 and abs(got.sum() - 1) < 1e-6
    with pytest.raises(KeyError, match="cxLogSoftmax13"):
        extend_infer(IR, h.make_node("cxLogSoftmax13", ["x"], ["y"]), [x])
    shapes = [[2, 3], [4]]
    assert extend_shape_infer(IR, h.make_node("cxSoftmax13", ["x"], ["y"]), shapes) is shapes


# ------------------------------------------------------------ layer normalisation


@pytest.mark.parametrize("shape,k", [((1, 4), 1), ((2, 3, 4), 1), ((2, 3, 4), 2), ((2, 5, 8, 6), 3)])
@pytest.mark.parametrize("affine", [0, 1])
def test_layer_norm_equals_onnx_runtime(shape, k, affine):
    x = rand(*shape, scale=3.0) + 2.0
    ns = list(shape[-k:])
    w, b = rand(*ns), rand(*ns)
    inits = {"w": w, "b": b} if affine else {}
    got = cx("cxLayerNorm", {"x": x}, inits, normalized_shape=ns, elementwise_affine=affine, eps=1e-5)[0]
    ones, zeros = np.ones(ns, np.float32), np.zeros(ns, np.float32)
    want = ort([h.make_node("LayerNormalization", ["x", "w", "b"], ["y"], axis=-k, epsilon=1e-5)], {"x": x}, ["y"],
               {"w": w if affine else ones, "b": b if affine else zeros}, opset=17)[0]
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("shape,ns", [((2, 3, 384), 384), ((4, 10, 16), [16]), ((2, 5, 8, 6), [8, 6])])
def test_layer_norm_is_pytorchs_module_to_the_bit(shape, ns):
    """The normalisation is that of torch.nn.LayerNorm without parameters of
    its own, bit for bit (the advisor's equal-proposal guarantee rests on
    it); the scale and shift follow in NumPy."""
    import torch

    x = rand(*shape, scale=3.0) + 2.0
    sides = [ns] if isinstance(ns, int) else ns
    w, b = rand(*sides), rand(*sides)
    module = torch.nn.LayerNorm(ns, 1e-5, elementwise_affine=False)
    with torch.no_grad():
        want = module(torch.from_numpy(x)).numpy()
    for affine, inputs, expect in ((0, [x, None, None], want), (1, [x, w, b], want * w + b)):
        node = h.make_node("cxLayerNorm", ["x", "w", "b"], ["y"], normalized_shape=ns, elementwise_affine=affine,
                           eps=1e-5)
        got = extend_infer(IR, node, inputs)[0]
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got.view(np.uint32), expect.view(np.uint32))


@pytest.mark.parametrize("shape,ns", [((1, 32, 384), 384), ((1, 10, 16), [16]), ((1, 5, 8, 6), [8, 6]),
                                      ((1, 7, 1000), [1000])])
@pytest.mark.parametrize("threads", [1, 3])
def test_layer_norm_of_stacked_samples_is_each_samples_own(shape, ns, threads):
    """The mixed-precision advisor runs a layer normalisation once on its
    samples stacked along a new first axis: each sample's rows give the bits
    of that sample's own run, whatever PyTorch's thread count."""
    import torch

    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        xs = [rand(*shape, scale=3.0) + 2.0 for _ in range(4)]
        sides = [ns] if isinstance(ns, int) else ns
        w, b = rand(*sides), rand(*sides)
        for affine in (0, 1):
            node = h.make_node("cxLayerNorm", ["x", "w", "b"], ["y"], normalized_shape=ns,
                               elementwise_affine=affine, eps=1e-5)
            stacked = extend_infer(IR, node, [np.stack(xs), w, b])[0]
            for x, got in zip(xs, stacked):
                own = extend_infer(IR, node, [x, w, b])[0]
                assert got.tobytes() == own.tobytes()
    finally:
        torch.set_num_threads(before)


def test_layer_norm_edge_cases():
    x = np.array([[1, 2, 3, 4]], np.float32)
    plain = h.make_node("cxLayerNorm", ["x"], ["y"], normalized_shape=[4], elementwise_affine=0)
    y = extend_infer(IR, plain, [x, None, None])[0]
    np.testing.assert_allclose(y, [[-1.3416, -0.4472, 0.4472, 1.3416]], atol=1e-4)
    assert y.dtype == np.float32
    # without attributes: affine by default, eps the float32 1e-5
    bare = h.make_node("cxLayerNorm", ["x", "w", "b"], ["y"], normalized_shape=[4])
    y = extend_infer(IR, bare, [x, np.full(4, 2, np.float32), np.ones(4, np.float32)])[0]
    np.testing.assert_allclose(y, [[-1.6833, 0.1056, 1.8944, 3.6833]], atol=1e-4)
    # float64 scale and shift make a float64 result of float32 normalisation
    y = extend_infer(IR, bare, [x.astype(np.float64), np.ones(4), np.zeros(4)])[0]
    assert y.dtype == np.float64
    shapes = [[2, 4], [4], [4]]
    assert extend_shape_infer(IR, bare, shapes) is shapes


# ------------------------------------------------------------ local response normalisation


def _lrn_reference_nodes(size, alpha, beta, bias):
    """Within-channel LRN from standard operators: the window sum of squares
    as an average pool over zero padding, times size^2."""
    pre = (size - 1) // 2
    post = size - 1 - pre
    return [h.make_node("Mul", ["x", "x"], ["sq"]),
            h.make_node("AveragePool", ["sq"], ["avg"], kernel_shape=[size, size], pads=[pre, pre, post, post],
                        count_include_pad=1),
            h.make_node("Mul", ["avg", "alpha"], ["scaled"]),
            h.make_node("Add", ["scaled", "bias"], ["base"]),
            h.make_node("Pow", ["base", "beta"], ["den"]),
            h.make_node("Div", ["x", "den"], ["y"])], {
        "alpha": np.float32(alpha), "bias": np.float32(bias), "beta": np.float32(beta)}


@pytest.mark.parametrize("shape,size", [((2, 3, 5, 7), 3), ((1, 4, 6, 6), 5), ((1, 2, 4, 5), 4), ((1, 1, 3, 3), 1)])
def test_lrn_within_channel_equals_onnx_runtime(shape, size):
    x = rand(*shape, scale=2.0)
    alpha, beta, bias = 1e-4 * 50, 0.75, 1.0
    got = cx("cxLRN", {"x": x}, alpha=alpha, beta=beta, bias=bias, size=size)[0]
    nodes, consts = _lrn_reference_nodes(size, alpha, beta, bias)
    want = ort(nodes, {"x": x}, ["y"], consts)[0]
    assert got.shape == x.shape
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_lrn_needs_every_attribute_before_reading_the_input():
    node = h.make_node("cxLRN", ["x"], ["y"], alpha=1e-4, beta=0.75, bias=1.0)
    with pytest.raises(KeyError, match="cxLRN"):
        extend_infer(IR, node, [rand(1, 1, 2, 2)])


# ------------------------------------------------------------ element-wise activations


def _gelu_from_erf():
    return [h.make_node("Div", ["x", "sqrt2"], ["d"]), h.make_node("Erf", ["d"], ["e"]),
            h.make_node("Add", ["e", "one"], ["a"]), h.make_node("Mul", ["x", "a"], ["m"]),
            h.make_node("Mul", ["m", "half"], ["y"])], {
        "sqrt2": np.float32(np.sqrt(2)), "one": np.float32(1), "half": np.float32(0.5)}


EDGES = np.array([0, -0.0, 1, -1, 2.5, -2.5, 3, -3, 6, -6, 20, -20, 90, -90, 1e30, np.inf, -np.inf, np.nan],
                 np.float32)


@pytest.mark.parametrize("op", ["cxGelu", "cxHardSwish", "cxMish", "cxSwish"])
def test_activations_equal_onnx_runtime(op):
    x = np.concatenate([rand(2000, scale=6.0), EDGES]).reshape(1, 2, -1)
    if op == "cxGelu":
        nodes, consts, opset = *_gelu_from_erf(), 13
    elif op == "cxHardSwish":
        nodes, consts, opset = [h.make_node("HardSwish", ["x"], ["y"])], {}, 14
    elif op == "cxMish":
        nodes, consts, opset = [h.make_node("Mish", ["x"], ["y"])], {}, 18
    else:
        nodes, consts, opset = [h.make_node("Sigmoid", ["x"], ["s"]), h.make_node("Mul", ["x", "s"], ["y"])], {}, 13
    with np.errstate(all="ignore"):
        got = cx(op, {"x": x})[0]
    want = ort(nodes, {"x": x}, ["y"], consts, opset=opset)[0]
    assert got.dtype == np.float32 and got.shape == x.shape
    finite = np.abs(x) < 1e29
    np.testing.assert_allclose(got[finite], want[finite], rtol=2e-6, atol=2e-6)
    # the extremes follow float32 arithmetic: +inf stays, -inf gives NaN (x * 0)
    tail = got.reshape(-1)[-3:]
    assert tail[0] == np.inf and np.isnan(tail[1]) and np.isnan(tail[2])


@pytest.mark.parametrize("kind, path", [("float16", "lookup"), ("bfloat16", "lookup"), ("int8 grid", "distinct"),
                                        ("float32", "formula"), ("few and many", "distinct")])
def test_gelu_of_rounded_or_quantised_tensors_is_the_formulas_bit_for_bit(kind, path, monkeypatch):
    # A tensor rounded to 10 fraction bits or fewer is looked up, one of few
    # distinct values computed once per value: each element is what the
    # formula gives it, edges (signed zeros, infinities, NaN) included.
    from qelv.base.custom_op import gelu

    gelu._short_table()
    formula, sizes = gelu._gelu, []
    monkeypatch.setattr(gelu, "_gelu", lambda v: (sizes.append(v.size), formula(v))[1])

    x = np.concatenate([rand(20000, scale=6.0), EDGES])
    if kind in ("float16", "bfloat16"):
        x = x.astype(ml_dtypes.bfloat16 if kind == "bfloat16" else np.float16).astype(np.float32)
    elif kind == "int8 grid":
        x = (np.clip(np.rint(x / np.float32(0.0473)), -128, 127) * np.float32(0.0473)).astype(np.float32)
        x[:18] = EDGES
    elif kind == "few and many":
        # 1,024 distinct values, then one more.
        x = np.resize(np.arange(1024, dtype=np.float32) * np.float32(0.013), 30000)
    x = x.reshape(1, 2, -1)
    with np.errstate(all="ignore"):
        got = cx("cxGelu", {"x": x})[0]
        ran = list(sizes)
        want = formula(x.copy())
    assert got.shape == x.shape and got.dtype == np.float32 and got.tobytes() == want.tobytes()
    # the path taken: no formula run, one over the distinct values, or one over all
    if path == "distinct":
        assert len(ran) == 1 and ran[0] <= 1024
    else:
        assert ran == ([] if path == "lookup" else [x.size])
    if kind == "few and many":
        x.reshape(-1)[-1] = np.float32(0.5001)
        del sizes[:]
        assert cx("cxGelu", {"x": x})[0].tobytes() == formula(x.copy()).tobytes()
        assert sizes == [x.size]


def test_activation_corners():
    x = np.array([-3, 3, 100, -100, 6], np.float32)
    np.testing.assert_array_equal(extend_infer(IR, h.make_node("cxHardSwish", ["x"], ["y"]), [x])[0],
                                  np.array([0, 3, 100, 0, 6], np.float32))
    np.testing.assert_array_equal(extend_infer(IR, h.make_node("cxGelu", ["x"], ["y"]), [np.float32([6, -6])])[0],
                                  np.float32([6, -0.0]))
    mish = extend_infer(IR, h.make_node("cxMish", ["x"], ["y"]), [np.float32([100, -20])])[0]
    assert mish[0] == 100 and mish[1] == 0
    # any input type, a scalar or an empty array: float32 of the same shape
    for value in (np.float64(1.5), np.arange(3, dtype=np.int8), np.zeros((0, 3), np.float16)):
        for op in ("cxGelu", "cxHardSwish", "cxMish", "cxSwish"):
            y = extend_infer(IR, h.make_node(op, ["x"], ["y"]), [value])[0]
            assert y.dtype == np.float32 and y.shape == np.shape(value)


def test_activation_by_name():
    x = np.array([0, 1, -1, 3, 100, -4], np.float32)
    node = h.make_node("cxActivation", ["x"], ["y"], name="act", type="HardSwishHK")
    np.testing.assert_array_equal(extend_infer(IR, node, [x])[0], np.float32(
        [0, 0.6666799783706665, -0.33333998918533325, 3.0000598430633545, 100.00199890136719, -0.0]))
    for kind, op in (("Swish", "cxSwish"), ("Mish", "cxMish"), ("GELU", "cxGelu"), ("HardSwish", "cxHardSwish")):
        named = h.make_node("cxActivation", ["x"], ["y"], name="act", type=kind)
        np.testing.assert_array_equal(extend_infer(IR, named, [x])[0],
                                      extend_infer(IR, h.make_node(op, ["x"], ["y"]), [x])[0])
    for kind in ("hardswishhk", "ReLU6"):
        other = h.make_node("cxActivation", ["x"], ["y"], name="act", type=kind)
        with pytest.raises(ValueError, match="unknown activation type '%s'" % kind):
            extend_infer(IR, other, [x])
    with pytest.raises(KeyError, match="cxActivation"):
        extend_infer(IR, h.make_node("cxActivation", ["x"], ["y"]), [x])


# ------------------------------------------------------------ ConvTranspose as padding + Conv


@pytest.mark.parametrize("k,s,pads,out_pad", [((3, 3), (3, 3), (0, 0, 0, 0), (0, 0)),
                                              ((3, 3), (2, 2), (1, 1, 1, 1), (1, 1)),
                                              ((4, 3), (3, 5), (1, 0, 2, 2), (2, 0)),
                                              ((5, 5), (3, 3), (4, 4, 4, 4), (0, 2)),
                                              ((1, 1), (1, 1), (0, 0, 0, 0), (0, 0)),
                                              ((2, 2), (1, 1), (0, 1, 1, 0), (0, 0))])
def test_padding_operator_and_conv_equal_the_transposed_convolution(k, s, pads, out_pad):
    x, w = rand(2, 3, 4, 5), rand(3, 2, *k)
    want = ort([h.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=list(k), strides=list(s),
                            pads=list(pads), output_padding=list(out_pad))], {"x": x}, ["y"], {"w": w})[0]
    attrs = dict(kernel_shape=list(k), strides=list(s), pads=list(pads), output_padding=list(out_pad),
                 dilations=[1, 1], group=1, auto_pad="NOTSET")
    spread = cx("cxConvTransposePad", {"x": x}, **attrs)[0]
    w_conv = np.ascontiguousarray(w.transpose(1, 0, 2, 3)[:, :, ::-1, ::-1])
    got = ort([h.make_node("Conv", ["p", "w"], ["y"], kernel_shape=list(k))], {"p": spread}, ["y"], {"w": w_conv})[0]
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
    node = h.make_node("cxConvTransposePad", ["x"], ["y"], **attrs)
    assert extend_shape_infer(IR, node, [[None, 3, 4, 5]]) == [[None, 3] + list(spread.shape[2:])]


def test_padding_operator_places_and_crops():
    attrs = dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], output_padding=[0, 1])
    x = np.array([[[[1, 2], [3, 4]]]], np.int8)
    out = extend_infer(IR, h.make_node("cxConvTransposePad", ["x"], ["y"], **attrs), [x])[0]
    want = np.zeros((1, 1, 5, 6), np.float32)  # the output padding widens the trailing border
    want[0, 0, 1:4:2, 1:4:2] = [[1, 2], [3, 4]]
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, want)
    crop = dict(kernel_shape=[1, 1], strides=[1, 1], pads=[1, 1, 1, 1], output_padding=[0, 0])
    x = rand(1, 2, 5, 6)
    out = extend_infer(IR, h.make_node("cxConvTransposePad", ["x"], ["y"], **crop), [x])[0]
    np.testing.assert_array_equal(out, x[:, :, 1:-1, 1:-1])
    empty = extend_infer(IR, h.make_node("cxConvTransposePad", ["x"], ["y"], **crop), [np.zeros((0, 2, 5, 6))])[0]
    assert empty.shape == (0, 2, 3, 4)
    zero = dict(crop, strides=[0, 1])
    with pytest.raises(ValueError, match="height stride must be at least 1"):
        extend_infer(IR, h.make_node("cxConvTransposePad", ["x"], ["y"], name="p", **zero), [x])


# ------------------------------------------------------------ ROI align


@pytest.mark.parametrize("pool,scale,fmap", [((7, 7), 0.0625, (2, 4, 38, 50)), ((3, 2), 0.5, (1, 3, 9, 11)),
                                             ((2, 2), 1.0, (2, 2, 5, 5))])
def test_roi_align_equals_onnx_runtime(pool, scale, fmap):
    x = rand(*fmap)
    H, W = fmap[2] / scale, fmap[3] / scale
    boxes = []
    for b in range(fmap[0]):
        for x1, y1, x2, y2 in [(0, 0, W, H), (0.1 * W, 0.2 * H, 0.7 * W, 0.9 * H), (0.5 * W, 0.5 * H, 1.3 * W, 1.2 * H),
                               (-0.2 * W, -0.1 * H, 0.3 * W, 0.2 * H), (0.3 * W, 0.3 * H, 0.3 * W + 1, 0.3 * H + 1)]:
            boxes.append((b, x1, y1, x2, y2))
    rois = np.array(boxes, np.float32)
    got = cx("cxRoiAlign", {"x": x, "rois": rois}, output_height=pool[0], output_width=pool[1], spatial_scale=scale,
             sampling_ratio=2)[0]
    want = ort([h.make_node("RoiAlign", ["x", "r", "i"], ["y"], output_height=pool[0], output_width=pool[1],
                            spatial_scale=scale, sampling_ratio=0, coordinate_transformation_mode="output_half_pixel")],
               {"x": x, "r": np.ascontiguousarray(rois[:, 1:]), "i": rois[:, 0].astype(np.int64)}, ["y"], opset=16)[0]
    assert got.shape == (len(boxes), fmap[1]) + pool and got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
    node = h.make_node("cxRoiAlign", ["x", "r"], ["y"], output_height=pool[0], output_width=pool[1],
                       spatial_scale=scale)
    assert extend_shape_infer(IR, node, [list(fmap), list(rois.shape)]) == [list(got.shape)]  # the declared shape


def test_roi_align_shapes_and_refusals():
    node = h.make_node("cxRoiAlign", ["x", "r"], ["y"], output_height=7, output_width=7, spatial_scale=0.0625)
    assert extend_shape_infer(IR, node, [[1, 256, 38, 50], [3, 5]]) == [[3, 256, 7, 7]]
    out = extend_infer(IR, node, [[rand(1, 4, 8, 8)], np.zeros((0, 5), np.float32)])[0]
    assert out.shape == (0, 4, 7, 7)
    with pytest.raises(ValueError, match=r"\(K, 5\)"):
        extend_infer(IR, node, [rand(1, 4, 8, 8), np.zeros((2, 4), np.float32)])
    with pytest.raises(KeyError, match="cxRoiAlign"):
        extend_shape_infer(IR, h.make_node("cxRoiAlign", ["x", "r"], ["y"], output_width=7), [[1, 2, 3, 4], [1, 5]])


# ------------------------------------------------------------ FFT


@pytest.mark.parametrize("shape,s,dim", [((1, 3, 8, 10), None, None), ((2, 2, 5, 7), None, None),
                                         ((1, 3, 8, 10), None, [2, 3]), ((1, 2, 6, 9), [4, 12], [2, 3]),
                                         ((1, 3, 8, 10), None, [1]), ((1, 2, 6, 9), [5, 7], None),
                                         ((2, 3, 7, 4), None, [3, 2])])
@pytest.mark.parametrize("norm", ["ortho", "backward", "forward"])
def test_rfftn_and_irfftn_equal_numpy(shape, s, dim, norm):
    x = rand(*shape)
    attrs = {"norm": norm}
    if s:
        attrs["s"] = s
    if dim:
        attrs["dim"] = dim
    packed = extend_infer(IR, h.make_node("cxRfftn", ["x"], ["y"], **attrs), [x])[0]
    want = np.fft.rfftn(x.astype(np.float64), s=s, axes=dim, norm=norm)
    assert packed.dtype == np.float32 and packed.shape == (2,) + want.shape
    node = h.make_node("cxRfftn", ["x"], ["y"], **attrs)
    assert extend_shape_infer(IR, node, [list(shape)]) == [[2, *want.shape]]  # the declared shape is the computed one
    np.testing.assert_allclose(packed[0] + 1j * packed[1], want, rtol=1e-4, atol=1e-4)
    sizes = np.array(s if s else ([shape[a] for a in dim] if dim else shape), np.int64)
    back_attrs = {"norm": norm, **({"dim": dim} if dim else {})}
    back = extend_infer(IR, h.make_node("cxIRfftn", ["p", "s"], ["y"], **back_attrs), [packed, sizes])[0]
    np.testing.assert_allclose(back, np.fft.irfftn(want, s=sizes, axes=dim, norm=norm), rtol=1e-4, atol=1e-4)
    if not s:
        np.testing.assert_allclose(back, x, rtol=1e-4, atol=1e-4)


def test_fft_shapes_and_defaults():
    x = np.full((1, 1, 2, 2), 3, np.float32)
    packed = cx("cxRfftn", {"x": x})[0]  # through the session: shape rule and ortho default
    assert packed.shape == (2, 1, 1, 2, 2)
    assert packed[0, 0, 0, 0, 0] == pytest.approx(6) and not packed.reshape(-1)[1:].any()
    node = h.make_node("cxRfftn", ["x"], ["y"])
    node.attribute.extend([h.make_attribute(a, [], attr_type=onnx.AttributeProto.INTS) for a in ("s", "dim")])
    np.testing.assert_array_equal(extend_infer(IR, node, [x])[0], packed)  # empty lists count as absent
    assert [extend_shape_infer(IR, node, [[1, 3, 8, w]])[0][-1] for w in (0, 1, 4, 7)] == [1, 1, 3, 4]
    inv = h.make_node("cxIRfftn", ["p", "s"], ["y"])
    assert extend_shape_infer(IR, inv, [[2, 1, 3, 8, 6], [4]]) == [[1, 3, 8, 10]]


# ------------------------------------------------------------ reorg


def test_reorg_moves_blocks_into_channels():
    x = np.arange(16, dtype=np.float32).reshape(1, 4, 2, 2)
    node = h.make_node("cxReorg", ["x"], ["y"], stride=2)
    out = cx("cxReorg", {"x": x}, stride=2)[0]
    assert out.shape == (1, 16, 1, 1)
    assert out.reshape(-1).tolist() == [0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15]
    x = rand(2, 18, 3, 6)
    out = extend_infer(IR, h.make_node("cxReorg", ["x"], ["y"], stride=3), [x])[0]
    assert out.shape == (2, 162, 1, 2)
    # read in the input's own shape, output [n, k, j, i] is input
    # (N, C', 3H, 3W) [n, k mod C', 3j + (k div C') div 3, 3i + (k div C') mod 3]
    u, v, cp = out.reshape(x.shape), x.reshape(2, 2, 9, 18), 2
    for n in range(2):
        for k in range(18):
            for j in range(3):
                for i in range(6):
                    assert u[n, k, j, i] == v[n, k % cp, 3 * j + (k // cp) // 3, 3 * i + (k // cp) % 3]
    assert extend_shape_infer(IR, node, [[1, 4, 2, 2]]) == [[1, 16, 1, 1]]
    # The declared shape of a plane wider than high is the computed one.
    assert extend_shape_infer(IR, h.make_node("cxReorg", ["x"], ["y"], stride=3), [list(x.shape)]) == [list(out.shape)]
    assert extend_infer(IR, node, [np.zeros((1, 4, 2, 2), np.int8)])[0].dtype == np.int8
