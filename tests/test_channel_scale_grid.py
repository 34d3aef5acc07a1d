"""Layers whose per-channel weight scales lie far apart: the integer
convolutions (and the Gemm that runs as one) requantise each channel by its
scale over the largest in steps of 1 / 16384, so the table must hold the
scales of their weights on those steps, or the compiled model's channel
gains stray from what the table says (MobileNetV3's folded batch
normalisations leave such channels). A MatMul multiplies the dequantised
values and takes its scales as they are.

Each case: Concat(x, x) into a layer whose channel 0 takes a weight
``largest`` on an input channel and -``largest`` on its copy, which cancel:
its scale is the largest by far while its results stay of the others'
size; the others lie far below it. Both host runs against the
build's own table run as an exact QDQ model in ONNX Runtime."""

import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
sys.path.insert(0, HERE)

import test_operator_pairs as pairs  # noqa: E402
from exact_reference import exact_session  # noqa: E402

PLATFORMS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]


def _weights(shape, axis, largest, steps):
    """Weights of ``shape``, channels along ``axis``: channel 0 takes
    ``largest`` at its first input and -``largest`` at that input's copy
    (the second half of the inputs); channels 1 and 2 reach +-a, a scale
    ``steps`` / 16384 of channel 0's, their other weights (seeded) within
    0.9 a."""
    a = steps * largest / 16384
    w = np.moveaxis(np.zeros(shape, np.float32), axis, 0)
    w[...] = np.clip(np.random.default_rng(7).standard_normal(w.shape) * 0.3, -0.9 * a, 0.9 * a)
    flat = w.reshape(w.shape[0], -1)
    half = w.shape[1] // 2 * int(np.prod(w.shape[2:]))
    flat[0, 0], flat[0, half] = largest, -largest
    flat[1:, 1], flat[1:, 2] = a, -a
    return np.ascontiguousarray(np.moveaxis(flat.reshape(w.shape), 0, axis))


def _model(layer, largest, steps):
    """x [1, 4, 12, 12] (or [6, 64] for the matrix layers) -> Concat(x, x)
    -> ``layer`` to 3 channels."""
    rng = np.random.default_rng(7)
    b = rng.standard_normal(3).astype(np.float32) * 0.1
    # The matrix layers' rows sum 128 products, as many as the convolution's
    # 72 keep their results beside the largest channel's steps.
    shape = [6, 64] if layer in ("gemm", "gemm-transposed", "matmul") else [1, 4, 12, 12]
    inits = [numpy_helper.from_array(b, "b")]
    if layer == "conv":
        w = _weights((3, 8, 3, 3), 0, largest, steps)
        nodes = [helper.make_node("Concat", ["x", "x"], ["xx"], axis=1),
                 helper.make_node("Conv", ["xx", "w", "b"], ["y"], pads=[1, 1, 1, 1], kernel_shape=[3, 3])]
    elif layer == "conv-transpose":
        w = _weights((8, 3, 3, 3), 1, largest, steps)
        nodes = [helper.make_node("Concat", ["x", "x"], ["xx"], axis=1),
                 helper.make_node("ConvTranspose", ["xx", "w", "b"], ["y"], pads=[1, 1, 1, 1], kernel_shape=[3, 3])]
    elif layer in ("gemm", "gemm-transposed"):
        transposed = layer == "gemm-transposed"
        w = _weights((3, 128) if transposed else (128, 3), 0 if transposed else 1, largest, steps)
        nodes = [helper.make_node("Concat", ["x", "x"], ["xx"], axis=1),
                 helper.make_node("Gemm", ["xx", "w", "b"], ["y"], transB=int(transposed))]
    else:
        w = _weights((128, 3), 1, largest, steps)
        nodes = [helper.make_node("Concat", ["x", "x"], ["xx"], axis=1),
                 helper.make_node("MatMul", ["xx", "w"], ["y"])]
        inits = []
    inits.append(numpy_helper.from_array(w, "w"))
    g = helper.make_graph(nodes, "grid", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m, shape


def _inputs(shape):
    """The one input (calibration and run), of both signs."""
    return [np.random.default_rng(11).uniform(-2.0, 2.0, shape).astype(np.float32)]


# (layer, largest weight, steps): channels 1 and 2 half-way between two
# steps of 1 / 16384 of the largest scale, at about 26, 100, 200 and 10,000
# of them, where the kernel's rounding of their factor would move their
# gains most (1.9 %, 0.5 %, 0.25 %, 0.005 %). (A channel whose scale is far
# smaller still, with the largest channel's step above the output's, keeps
# the NPU's rounding to the largest channel's steps.)
CASES = [(layer, largest, steps) for layer in ("conv", "conv-transpose", "gemm", "gemm-transposed", "matmul")
         for largest, steps in ((400.0, 26.5), (100.0, 100.5), (50.0, 200.5), (1.0, 10000.5))]


@pytest.mark.parametrize("platform", PLATFORMS)
@pytest.mark.parametrize("layer,largest,steps", CASES)
def test_a_channel_of_a_far_smaller_scale_keeps_the_tables_gain(platform, layer, largest, steps, tmp_path):
    model, shape = _model(layer, largest, steps)
    xs = _inputs(shape)

    def table_run(base, xs):
        from qelv.api.qdq_model import qdq_of_table

        tab = base.quantizer.quant_tab
        sess = exact_session(qdq_of_table(base.ir.model, tab), 1)
        out = next(n for n in base.ir.model.graph.node if n.op_type in ("Conv", "ConvTranspose", "Gemm", "MatMul"))
        step = float(np.ravel(tab[out.output[0]]["scale"])[0])
        return [sess.run(None, {base.ir.inputs[0]: x})[0] for x in xs], step

    runs = pairs._host_runs(model, xs, platform, True, str(tmp_path), inspect=table_run)
    assert not isinstance(runs, str), runs
    compiled, simulated, (want, step) = runs
    for which, got in (("compiled", compiled), ("simulated", simulated)):
        for g, w in zip(got, want):
            off = np.abs(np.asarray(g, np.float64).reshape(w.shape) - w) / step
            # Channels 1 and 2 carry the small scales (the columns of a
            # matrix layer's result).
            off = off[:, 1:]
            assert off.max() <= 1.0 + 1e-4, (which, float(off.max()))


def _table_model(kind):
    """x [1, 16, 6, 6] -> a layer to 3 channels (channel 0 reaching 1.0,
    channels 1 and 2 reaching +-a at the row's steps of 1 / 16384 of it,
    their other weights uniform within +-a, both signs); the weight, and
    the steps of channels 1 and 2."""
    steps = {"clip": (60.3, 60.3), "at-step": (26.0, 40.0), "zero-channel": (0.0, 26.5),
             "many-steps": (200.5, 5000.5), "one-sided": (1000.5, 3000.5)}.get(kind, (26.5, 60.3))
    rng = np.random.default_rng(3)
    cin = 1 if kind == "depthwise" else 16
    w = rng.uniform(-1.0, 1.0, (3, cin, 3, 3)).astype(np.float32)
    w[0, 0, 0, 0], w[0, 0, 0, 1] = 1.0, -1.0
    for c, k in ((1, steps[0]), (2, steps[1])):
        # (A one-sided channel spans 1.3 a against channel 0's 2.)
        a = np.float32(k / 16384 / (0.65 if kind == "one-sided" else 1.0))
        w[c] = rng.uniform(-a, a, w[c].shape) if a else 0.0
        if a:
            w[c, 0, 0, 0], w[c, 0, 0, 1] = a, -a
        if kind == "one-sided":
            # From -a to 0.3 a: the zero point's rounding leaves the codes
            # room for the step below, and the weights' errors choose.
            w[c] = np.minimum(w[c], np.float32(0.3) * a)
    x_channels = 3 if kind == "depthwise" else cin
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1], kernel_shape=[3, 3],
                              group=3 if kind == "depthwise" else 1)]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]
    if kind == "shared":
        # The same constant as a MatMul's second operand too.
        nodes.append(helper.make_node("MatMul", ["x2", "w"], ["z"]))
        outputs.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    inits = [numpy_helper.from_array(w, "w")]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, x_channels, 6, 6])]
    if kind == "shared":
        inputs.append(helper.make_tensor_value_info("x2", TensorProto.FLOAT, [1, 1, 6, 3]))
    g = helper.make_graph(nodes, "grid", inputs, outputs, inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m, w, steps, [(1, x_channels, 6, 6)] + ([(1, 1, 6, 3)] if kind == "shared" else [])


def _assert_channel_scales(par, w, steps):
    """Every channel's range of the weight ``w`` within its codes at the
    table's scales (half a code of rounding beyond the last), the zero
    points among the codes, channels 1 and 2 on the step below or above
    ``steps`` of 1 / 16384 of channel 0's scale."""
    top = 127 if par["dtype"] == "int8" else 32767
    s = np.asarray(par["scale"], np.float64)
    z = np.asarray(par["zero_point"], np.float64)
    flat = w.reshape(3, -1).astype(np.float64)
    hi, lo = np.maximum(flat.max(1), 0.0), np.minimum(flat.min(1), 0.0)
    if par["qtype"] == "asymmetric_quantized":
        bottom = -top - 1
    else:
        bottom = -top
        hi = np.abs(flat).max(1)
        lo = -hi
    # Half a code beyond the last is the rounding's error, not a clip.
    codes_hi, codes_lo = hi / s + z, lo / s + z
    assert np.all(codes_hi <= top + 0.5) and np.all(codes_lo >= bottom - 0.5), (codes_lo, codes_hi)
    assert np.all((z >= bottom) & (z <= top)), z
    ratio = s[1:] / s[0] * 16384
    # (The scales are single precision: a few of their last bits.)
    np.testing.assert_allclose(ratio, np.rint(ratio), rtol=2.0 ** -20, atol=1e-4)
    for c, (k, got) in enumerate(zip(steps, ratio), 1):
        # The step below or above the calibrated one (one step for a
        # channel of zeros, under the floor).
        tol = max(1e-4, k * 2.0 ** -20)
        assert (got == pytest.approx(1.0)) if k == 0 else (np.floor(k) - tol <= got <= np.ceil(k) + tol)
        if k == 0 or k == np.rint(k):
            continue
        # Of the two steps the one whose codes stay nearer the weights,
        # where the other holds the channel's range too.
        other = np.floor(k) if np.rint(got) == np.ceil(k) else np.ceil(k)
        s_other = np.float32(np.float32(s[0]) * np.float32(other) / np.float32(16384))

        def error(scale):
            codes = np.rint(flat[c] / scale) + z[c]
            return float(np.sum(((np.clip(codes, bottom, top) - z[c]) * scale - flat[c]) ** 2))

        fits = hi[c] / s_other + z[c] <= top + 0.5 and lo[c] / s_other + z[c] >= bottom - 0.5
        assert not fits or error(s[c]) <= error(float(s_other)), (c, got, error(s[c]), error(float(s_other)))


# Kinds: a channel whose range
# the step below would clip (60.3 steps, 144 weights: the step below quantises
# the rest closer but puts a at 128.2 codes) takes the step above; a
# channel on a step keeps it; a depthwise convolution's channels go to the
# steps too; an all-zero channel keeps the floor's one step beside one of
# 26.5 steps that moves; a weight that a MatMul reads too goes to the steps
# as well, the quantiser's graph giving the MatMul a copy of its own;
# channels of 200.5 and 5000.5 steps go to the steps too (the kernel's
# rounding moves their gains by 1 / 400 and 1 / 10000 of them). Each
# takes the step whose codes stay nearer its weights: of
# weights from -a to 0.3 a at 1000.5 and 3000.5 steps, the step below holds
# the range too.
TABLE_CASES = ["plain", "clip", "at-step", "depthwise", "zero-channel", "shared", "many-steps", "one-sided"]


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("kind", TABLE_CASES)
def test_the_tables_channel_scales_fit_their_ranges(platform, kind, tmp_path):
    model, w, steps, shapes = _table_model(kind)
    xs = [np.random.default_rng(1).uniform(-1.0, 1.0, shape).astype(np.float32) for shape in shapes]

    def table(base, xs):
        par = base.quantizer.quant_tab["w"]
        return dict((k, par[k]) for k in ("scale", "zero_point", "qtype", "dtype"))

    runs = pairs._host_runs(model, xs, platform, True, str(tmp_path), inspect=table)
    assert not isinstance(runs, str), runs
    _assert_channel_scales(runs[-1], w, steps)


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("layer", ["conv", "gemm", "gemm-transposed", "conv-transpose"])
def test_both_host_runs_compute_a_layer_of_far_apart_channel_scales_alike(platform, layer, tmp_path):
    model, shape = _model(layer, 50.0, 200.5)
    runs = pairs._host_runs(model, _inputs(shape), platform, True, str(tmp_path))
    assert not isinstance(runs, str), runs
    compiled, simulated = runs
    for c, s in zip(compiled, simulated):
        np.testing.assert_array_equal(np.asarray(c).reshape(np.shape(s)), s)


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("kind", ["plain", "clip", "at-step", "zero-channel", "many-steps"])
def test_an_int16_layers_channel_scales_lie_on_the_steps(platform, kind, tmp_path):
    from int8_support import hybrid_build
    import onnx

    model, w, steps, shapes = _table_model(kind)
    # The int16 layer is the convolution's output "c", a Relu's input.
    model.graph.node[0].output[0] = "c"
    model.graph.node.append(helper.make_node("Relu", ["c"], ["y"]))
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    samples = [np.random.default_rng(k).uniform(-1.0, 1.0, shapes[0]).astype(np.float32) for k in range(2)]
    q = hybrid_build(tmp_path, path, samples, ["c"], platform)
    try:
        par = q.qelv_base.quantizer.quant_tab["w"]
        assert par["dtype"] == "int16"
        _assert_channel_scales(par, w, steps)
    finally:
        q.release()


@pytest.mark.parametrize("qat,want", [(False, (27.0, 61.0)), (True, (26.5, 60.3))])
def test_a_qat_models_channel_scales_stay_as_trained(qat, want):
    """A QAT model's scales are its training's: the kernel rounds their
    factors, the table keeps them; the same weight outside QAT goes to the
    steps."""
    from quant_support import graph_ir
    from qelv.api.qparam_tools import cal_scale_zp

    model, w, _, _ = _table_model("plain")
    flat = w.reshape(3, -1)
    par = {"name": "w", "dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "channel",
           "min": [float(v) for v in flat.min(1)], "max": [float(v) for v in flat.max(1)]}
    cal_scale_zp(graph_ir(model, "v2", qat=qat), par)
    s = np.asarray(par["scale"], np.float64)
    np.testing.assert_allclose(s[1:] / s[0] * 16384, want, rtol=1e-5)
