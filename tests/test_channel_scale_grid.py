"""A convolution whose per-channel weight scales lie far apart: the NPU
requantises each channel by its scale over the largest in steps of 1 / 16384,
so the table must hold scales on those steps, or the compiled model's
channel gains stray from what the table says (MobileNetV3's folded batch
normalisations leave such channels)."""

import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
sys.path.insert(0, HERE)

import test_operator_pairs as pairs  # noqa: E402
from exact_reference import exact_session  # noqa: E402

PLATFORMS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]


def _conv(largest, rest):
    """x [1, 4, 12, 12] -> Concat(x, x) -> Conv 3 x 3 (pad 1) to 3 channels.
    Channel 0 takes ``largest`` on input channel 0 and -``largest`` on its
    copy, which cancel: its scale is the largest by far while its results
    stay of the others' size. ``rest``: the size of every other weight."""
    rng = np.random.default_rng(7)
    w = (rng.standard_normal((3, 8, 3, 3)) * rest).astype(np.float32)
    w[0, 0, 1, 1], w[0, 4, 1, 1] = largest, -largest
    b = rng.standard_normal(3).astype(np.float32) * 0.1
    g = helper.make_graph(
        [helper.make_node("Concat", ["x", "x"], ["xx"], axis=1),
         helper.make_node("Conv", ["xx", "w", "b"], ["y"], pads=[1, 1, 1, 1], kernel_shape=[3, 3])], "grid",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 12, 12])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _inputs():
    """The one input (calibration and run), of both signs."""
    return [np.random.default_rng(11).uniform(-2.0, 2.0, (1, 4, 12, 12)).astype(np.float32)]


# (largest weight, other weights): channels 1 and 2 at about 26, 100 and
# 10,000 steps of 1 / 16384 of the largest scale. (A channel whose scale is
# far smaller still, with the largest channel's step above the output's,
# keeps the NPU's rounding to the largest channel's steps.)
CASES = [(400.0, 0.3), (100.0, 0.3), (1.0, 0.3)]


@pytest.mark.parametrize("platform", PLATFORMS)
@pytest.mark.parametrize("largest,rest", CASES)
def test_a_channel_of_a_far_smaller_scale_keeps_the_tables_gain(platform, largest, rest, tmp_path):
    model = _conv(largest, rest)
    xs = _inputs()

    def table_run(base, xs):
        from qelv.api.qdq_model import qdq_of_table

        tab = base.quantizer.quant_tab
        sess = exact_session(qdq_of_table(base.ir.model, tab), 1)
        conv = next(n for n in base.ir.model.graph.node if n.op_type == "Conv")
        step = float(np.ravel(tab[conv.output[0]]["scale"])[0])
        return [sess.run(None, {base.ir.inputs[0]: x})[0] for x in xs], step

    runs = pairs._host_runs(model, xs, platform, True, str(tmp_path), inspect=table_run)
    assert not isinstance(runs, str), runs
    compiled, simulated, (want, step) = runs
    for which, got in (("compiled", compiled), ("simulated", simulated)):
        for g, w in zip(got, want):
            off = np.abs(np.asarray(g, np.float64).reshape(w.shape) - w) / step
            # Channels 1 and 2 carry the small scales.
            assert off[:, 1:].max() <= 1.0 + 1e-4, (which, float(off.max()))
