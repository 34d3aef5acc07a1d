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
# of them, where the kernel's rounding of their factor moves their gains
# most (1.9 %, 0.5 %, 0.25 %, 0.005 %). (A channel whose scale is far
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
