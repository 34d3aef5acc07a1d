"""An int8 pointwise convolution whose accumulator T3 truncates: where one
channel's scale lies far below the largest (a squeeze-and-excitation
reduction of MobileNetV3-Small after the weight sparsity pass), the layer's
output range in steps of that channel's scale exceeds the accumulator, so
the compiled model brings its sums down by a bias shift, rounding the
products, the input sums times the weights' zero points, the correction and
the bias each apart. The simulator computes the same codes, with a Relu
or a LeakyRelu fused into the convolution's pass and without one; both host runs stay
within a step of the build's own table as an exact QDQ model in ONNX
Runtime. The chips that do not truncate are the sound neighbours.

The same holds of the convolutions that no pointwise sum takes (a k x k
one, strided and dilated, a grouped and a depthwise one), alone and with the Relu, Clip
or LeakyRelu that the compiled model runs inside their pass: the simulator
took their float result rounded once, a code from the compiled one where
the parts' roundings carry it across a half."""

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


# The first layer of the fixture: input channels, output channels, kernel,
# group, stride, pads, dilation, input size.
POINTWISE = (64, 8, 1, 1, 1, 0, 1, 8)
LAYERS = {
    "3x3": (16, 8, 3, 1, 1, 1, 1, 8),
    "3x3 strided, dilated": (16, 8, 3, 1, 2, 2, 2, 12),
    "11x11 depthwise": (8, 8, 11, 8, 1, 5, 1, 16),
    "3x3 of 2 groups": (64, 8, 3, 2, 1, 1, 1, 8),
}


def _model(activation, layer=POINTWISE, last=1e-5):
    """x [1, cin, size, size] -> Conv of ``layer`` (weights of one sign's
    bias, so their zero points are far from 0; its last channel ``last``
    times the others) -> ``activation`` (or none) -> Conv 1 x 1 to 4
    channels."""
    cin, cout, k, group, stride, pad, dilation, size = layer
    rng = np.random.default_rng(5)
    w = rng.uniform(-0.2, 0.5, (cout, cin // group, k, k)).astype(np.float32)
    w[-1] *= last
    b = (rng.standard_normal(cout) * 0.1).astype(np.float32)
    w2 = (rng.standard_normal((4, cout, 1, 1)) * 0.3).astype(np.float32)
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b"), numpy_helper.from_array(w2, "w2")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c" if activation else "r"], kernel_shape=[k, k],
                              group=group, strides=[stride] * 2, pads=[pad] * 4, dilations=[dilation] * 2)]
    if activation == "Clip":
        inits += [numpy_helper.from_array(np.array(v, np.float32), n) for n, v in (("lo", 0.0), ("hi", 6.0))]
        nodes.append(helper.make_node("Clip", ["c", "lo", "hi"], ["r"]))
    elif activation == "LeakyRelu":
        nodes.append(helper.make_node("LeakyRelu", ["c"], ["r"], alpha=0.1))
    elif activation:
        nodes.append(helper.make_node(activation, ["c"], ["r"]))
    nodes.append(helper.make_node("Conv", ["r", "w2"], ["y"]))
    g = helper.make_graph(nodes, "truncated",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, cin, size, size])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


@pytest.mark.parametrize("platform", PLATFORMS)
# A LeakyRelu fused into the pass reads the same sums on int32 steps of its
# own (the float result rounded once put them 18 of 256 codes apart on T3).
@pytest.mark.parametrize("activation", ["Relu", "LeakyRelu", None])
def test_a_pointwise_convolution_of_a_truncated_accumulator_has_the_same_codes_on_both_host_runs(
        platform, activation, tmp_path):
    _expect_same_codes(_model(activation), (1, 64, 8, 8), platform, tmp_path)


@pytest.mark.parametrize("platform", PLATFORMS)
# The 11 x 11 depthwise kernel runs as four smaller ones whose sums are
# added; a Relu after it runs in the task of the last Add, which
# requantises its fixed-point sum straight to the Relu's grid (the
# simulator had rounded the float sum once: 4 of 1,024 codes apart on
# every chip).
@pytest.mark.parametrize("layer, activation", [
    ("3x3", None), ("3x3", "Relu"), ("3x3", "Clip"), ("3x3", "LeakyRelu"),
    ("3x3 strided, dilated", None), ("3x3 strided, dilated", "Clip"), ("3x3 strided, dilated", "LeakyRelu"),
    ("11x11 depthwise", None), ("11x11 depthwise", "Relu"), ("11x11 depthwise", "LeakyRelu"),
    ("3x3 of 2 groups", None), ("3x3 of 2 groups", "Relu"), ("3x3 of 2 groups", "LeakyRelu"),
])
def test_another_convolution_of_a_truncated_accumulator_has_the_same_codes_on_both_host_runs(
        layer, activation, platform, tmp_path):
    cin, _, _, _, _, _, _, size = LAYERS[layer]
    _expect_same_codes(_model(activation, LAYERS[layer]), (1, cin, size, size), platform, tmp_path)


# A last channel of weights all 0 sums nothing: its scale, the floor of
# the largest over 16384, reaches no accumulator, and no chip truncates.
@pytest.mark.parametrize("platform", ["zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("activation", ["Relu", None])
def test_a_channel_of_zero_weights_truncates_no_accumulator(platform, activation, tmp_path):
    _expect_same_codes(_model(activation, last=0.0), (1, 64, 8, 8), platform, tmp_path, truncates=False)


def _expect_same_codes(model, shape, platform, tmp_path, truncates=None):
    """Both host runs of ``model`` on one input of both signs hold the same
    codes, within a code of the table's exact QDQ model; the fixture's
    first convolution truncates on T3 alone (or as ``truncates`` says)."""
    xs = [np.random.default_rng(11).uniform(-2.0, 2.0, shape).astype(np.float32)]

    def table_run(base, xs):
        from qelv.api import simulator
        from qelv.api.qdq_model import qdq_of_table

        tab = base.quantizer.quant_tab
        conv = next(n for n in base.ir.model.graph.node if n.op_type == "Conv")
        req = simulator.conv_requantisation(base.ir, tab, conv, tab["r"],
                                            simulator._generation_code(getattr(base, "npu_target", None)))
        sess = exact_session(qdq_of_table(base.ir.model, tab), 1)
        step = float(np.ravel(tab["y"]["scale"])[0]) if tab["y"].get("scale") else None
        return [sess.run(None, {base.ir.inputs[0]: x})[0] for x in xs], step, req["bias_shift"]

    runs = pairs._host_runs(model, xs, platform, True, str(tmp_path), inspect=table_run)
    assert not isinstance(runs, str), runs
    compiled, simulated, (want, step, bias_shift) = runs
    # The fixture truncates on T3 alone.
    assert (bias_shift > 0) == (platform.startswith("zv") if truncates is None else truncates), bias_shift
    c, s = np.asarray(compiled[0], np.float64), np.asarray(simulated[0], np.float64)
    assert np.array_equal(c, s), (int(np.count_nonzero(c != s)), float(np.abs(c - s).max()))
    ref = np.asarray(want[0], np.float64).reshape(c.shape)
    # A value at most one code from the table's (the accumulator's rounding
    # may carry it across a half).
    scale = step or float(np.abs(ref).max()) / 127
    assert np.abs(c - ref).max() <= 1.5 * scale, float(np.abs(c - ref).max() / scale)


# name -> (the output's range, the input's scale, the channels' weight
# scales, their float biases (none: no bias), the bits the task truncates):
# the reach in steps at 2^31 and the next single-precision value past it,
# at 2^32 and past it; the smaller channel's scale sets the reach; a bias
# of 100 that the sums cancel on a range of +-10 reaches 110 (1.1 x 2^32
# steps of 100 / 2^32), one within the range reaches no further than it.
TRUNCATIONS = {
    "at 2^31 steps": ([-2.0 ** 31, 2.0 ** 31], 1.0, [1.0], [], 0),
    "past 2^31 steps": ([0.0, 2.0 ** 31 + 256], 1.0, [1.0], [], 1),
    "at 2^32 steps": ([-1.0, 2.0 ** 32], 1.0, [1.0], [], 1),
    "past 2^32 steps": ([-(2.0 ** 32 + 512), 1.0], 1.0, [1.0], [], 2),
    "a channel of half the scale": ([-2.0 ** 31, 2.0 ** 31], 1.0, [1.0, 0.5], [], 1),
    "a bias the sums cancel": ([-10.0, 10.0], 100 / 2.0 ** 32, [1.0], [100.0], 2),
    "a negative bias the sums cancel": ([-10.0, 10.0], 100 / 2.0 ** 32, [1.0], [-100.0], 2),
    "no bias on that range": ([-10.0, 10.0], 100 / 2.0 ** 32, [1.0], [], 0),
    "a bias within the range": ([-10.0, 10.0], 100 / 2.0 ** 32, [1.0], [5.0], 0),
}


@pytest.mark.parametrize("name", sorted(TRUNCATIONS))
def test_the_t3_accumulator_truncation_keeps_the_reach_within_the_accumulator(name):
    """The bits by which a T3 convolution's task truncates its accumulator,
    as its emitter writes them, at each limit of the reach its output's
    range and bias ask of it (never below 0)."""
    from qelv.api.qelv_platform import import_packaged_compiler

    value_range, in_scale, weight_scales, biases, want = TRUNCATIONS[name]
    got = import_packaged_compiler().t3_accumulator_truncation(
        value_range, 8, 1.0, 0, in_scale, weight_scales, [False] * len(weight_scales), biases)
    assert max(got, 0) == want
