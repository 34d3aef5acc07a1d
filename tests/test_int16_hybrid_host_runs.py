"""Layers given int16 by the hybrid steps, on both host runs.

An int16 convolution sums products of 16-bit codes: its accumulator
reaches 2^31 and beyond, and the T3 convolution tasks (zv0710, zv0720)
truncate it by the bits the output's range asks for, the bias brought down
with it; the compiled model then rounds the input sums and the weight
zero point's correction each at that shift. The simulator rounded the
exact sum through the fixed-point factor at the bias's own scale: 546 of
2,048 int16 codes of a pointwise layer of all-positive weights (zero point
-32768) were a code apart on zv0710. Both host runs now hold the same
codes on every chip, and the int8 output stays beside ONNX Runtime's.
"""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, layer_codes_of  # noqa: E402
from int8_support import hybrid_build as int16_build  # noqa: E402
from conftest import ort_session  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

CHIPS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]


def hybrid_build(tmp_path, nodes, inits, shape, int16_layers, platform, seed=4):
    """The hybrid build of the graph of ``nodes`` (input x of ``shape``,
    output y) whose ``int16_layers`` step 2 gives int16, calibrated on three
    standard-normal samples; (session, samples, path of the ONNX model)."""
    graph = helper.make_graph(nodes, "hybrid", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    path = str(tmp_path / "model.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    rng = np.random.default_rng(seed)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(3)]
    return int16_build(tmp_path, path, samples, int16_layers, platform), samples, path


def layer_codes(q, tmp_path, sample):
    """{tensor: (compiled codes, simulated codes)} of the integer tensors of
    an accuracy analysis of ``sample`` on both host runs."""
    np.save(str(tmp_path / "s.npy"), sample.transpose(0, 2, 3, 1))
    folder = str(tmp_path / "analysis")
    assert q.accuracy_analysis(inputs=[str(tmp_path / "s.npy")], output_dir=folder, target="compiler") == 0
    return layer_codes_of(folder, q.qelv_base.quantizer.quant_tab)


def codes_and_output(q, tmp_path, sample):
    """The layer codes of ``sample`` on both host runs (layer_codes) and the
    compiled run's output of it; the session is released."""
    try:
        pairs = layer_codes(q, tmp_path, sample)
        assert q.init_runtime(target="compiler") == 0
        return pairs, np.asarray(q.inference([sample], ["nchw"])[0], dtype=np.float32)
    finally:
        q.release()


def _weights(c, k, scale, reverse=False):
    eye = np.eye(c)[::-1] if reverse else np.eye(c)
    return (scale * eye + 0.05 * np.sign(scale))[:, :, None, None] * np.ones((1, 1, k, k), np.float32) / (k * k)


def _two_convolutions(c, k, group=1, stride=1):
    """a = Conv(x, w) of all-positive weights, b = Conv(x, w2) of both signs,
    y = a - b; a and b are the int16 layers."""
    pads = [k // 2] * 4
    if group == 1:
        w, w2 = _weights(c, k, 0.9), _weights(c, k, -0.7, reverse=True)
    else:
        w = (np.linspace(0.2, 1.0, c)[:, None, None, None] * np.ones((c, 1, k, k))).astype(np.float32)
        w2 = -w[::-1] + 0.3
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], pads=pads, group=group, strides=[stride] * 2),
             helper.make_node("Conv", ["x", "w2"], ["b"], pads=pads, group=group, strides=[stride] * 2),
             helper.make_node("Sub", ["a", "b"], ["y"])]
    inits = [helper.make_tensor(n, TensorProto.FLOAT, v.shape, v.astype(np.float32).ravel().tolist())
             for n, v in (("w", w), ("w2", w2))]
    return nodes, inits


# name: (channels, kernel, group, stride, chips)
CONVOLUTIONS = {
    "pointwise": (8, 1, 1, 1, CHIPS),
    "3x3-padded": (8, 3, 1, 1, ["zq1530", "zv0710", "zv0720"]),
    "3x3-stride-2": (8, 3, 1, 2, ["zq1410", "zv0710"]),
    "depthwise-3x3": (16, 3, 16, 1, ["zq1530", "zv0710"]),
}
CASES = [(name, chip) for name, (_, _, _, _, chips) in CONVOLUTIONS.items() for chip in chips]


@pytest.mark.parametrize("name, platform", CASES, ids=["{}-{}".format(*c) for c in CASES])
def test_an_int16_convolution_has_the_same_codes_on_both_host_runs(name, platform, monkeypatch, tmp_path):
    channels, kernel, group, stride, _ = CONVOLUTIONS[name]
    monkeypatch.chdir(tmp_path)
    shape = [1, channels, 16, 16]
    nodes, inits = _two_convolutions(channels, kernel, group, stride)
    q, samples, path = hybrid_build(tmp_path, nodes, inits, shape, ["a", "b"], platform)
    table = q.qelv_base.quantizer.quant_tab
    pairs, compiled = codes_and_output(q, tmp_path, samples[0])
    assert {"a", "b"} <= set(pairs)
    bad = ["{}: {} of {} codes apart".format(k, int((c != s).sum()), c.size) for k, (c, s) in pairs.items()
           if not np.array_equal(c, s)]
    assert not bad, "\n".join(bad)
    # The int8 output beside ONNX Runtime's float one: within two of its
    # steps (the int8 rounding of a, b and y).
    reference = ort_session(path).run(None, {"x": samples[0]})[0]
    step = float(np.ravel(table["y_int8"]["scale"])[0]) if "y_int8" in table else 0.04
    assert float(np.abs(compiled - reference).max()) <= 2 * step


# name: (group, stride, chips). An int16 ConvTranspose a of weights of both
# signs whose channels' scales lie 20 apart, then y = a - 0.1: the simulator
# requantised its float result where the compiled model sums the codes and
# requantises them in fixed point (179 of 512 codes apart at stride 1, 460
# of 1,352 at stride 2, 270 of 1,352 in two groups).
TRANSPOSED = {
    "stride-1": (1, 1, ["zq1410", "zq1530", "zv0710"]),
    "stride-2": (1, 2, ["zq1420", "zv0720"]),
    "groups-2-stride-2": (2, 2, ["zq1530", "zv0710"]),
}
TRANSPOSED_CASES = [(name, chip) for name, (_, _, chips) in TRANSPOSED.items() for chip in chips]


@pytest.mark.parametrize("name, platform", TRANSPOSED_CASES, ids=["{}-{}".format(*c) for c in TRANSPOSED_CASES])
def test_an_int16_transposed_convolution_has_the_same_codes_on_both_host_runs(name, platform, monkeypatch,
                                                                               tmp_path):
    group, stride, _ = TRANSPOSED[name]
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    w = rng.standard_normal((8, 8 // group, 3, 3)) * 0.3 * np.geomspace(0.05, 1, 8 // group)[None, :, None, None]
    values = (("w", w), ("b", rng.standard_normal(8) * 0.3), ("k", np.array(0.1)))
    nodes = [helper.make_node("ConvTranspose", ["x", "w", "b"], ["a"], strides=[stride] * 2, group=group),
             helper.make_node("Sub", ["a", "k"], ["y"])]
    inits = [helper.make_tensor(n, TensorProto.FLOAT, v.shape, v.astype(np.float32).ravel().tolist())
             for n, v in values]
    q, samples, path = hybrid_build(tmp_path, nodes, inits, [1, 8, 6, 6], ["a"], platform)
    table = q.qelv_base.quantizer.quant_tab
    pairs, compiled = codes_and_output(q, tmp_path, samples[0])
    c, s = pairs["a"]
    assert np.array_equal(c, s), "{} of {} codes apart".format(int((c != s).sum()), c.size)
    # The int8 output beside ONNX Runtime's float one: within two of its
    # steps (the rounding of a and y).
    reference = ort_session(path).run(None, {"x": samples[0]})[0]
    step = float(np.ravel(table["y_int8"]["scale"])[0]) if "y_int8" in table else 0.04
    assert float(np.abs(compiled - reference).max()) <= 2 * step


# op, the gain of the convolution before it, the offset, the chips. The
# activation's input a and output b are int16: a Sigmoid's input cut stayed
# at the +-6.3 of the int8 table that the first hybrid step balanced (a Tanh's
# at +-3.2), whatever the int16 output's finer steps, and every input beyond
# gave sigmoid(6.3) = 0.99816 (1.8e-3 off; a Tanh 3.3e-3) on both host runs.
# The input's range is now the calibration's, cut where the int16 output lies
# within half a step of the limit (5e-5 off). The bound: the table's
# interpolation and the steps of x, a and b.
ACTIVATIONS = {
    "sigmoid": ("Sigmoid", 4.0, 0.0, ["zq1530", "zv0710"]),
    "sigmoid-below": ("Sigmoid", 3.0, -7.0, ["zq1410", "zv0720"]),
    "tanh": ("Tanh", 3.0, 0.0, ["zq1420", "zv0710"]),
}
ACTIVATION_CASES = [(name, chip) for name, (_, _, _, chips) in ACTIVATIONS.items() for chip in chips]


@pytest.mark.parametrize("name, platform", ACTIVATION_CASES, ids=["{}-{}".format(*c) for c in ACTIVATION_CASES])
def test_an_int16_activation_beyond_the_int8_cut_follows_onnx_runtime(name, platform, monkeypatch, tmp_path):
    op, gain, offset, _ = ACTIVATIONS[name]
    bound = 2e-4
    monkeypatch.chdir(tmp_path)
    c = 8
    shape = [1, c, 16, 16]
    w = (gain * (0.9 * np.eye(c) + 0.05)).reshape(c, c, 1, 1).astype(np.float32)
    bias = np.full(c, offset, np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "bias"], ["a"]), helper.make_node(op, ["a"], ["b"]),
             helper.make_node("Conv", ["b", "w2"], ["y"])]
    inits = [helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.ravel().tolist()),
             helper.make_tensor("bias", TensorProto.FLOAT, [c], bias.tolist()),
             helper.make_tensor("w2", TensorProto.FLOAT, [c, c, 1, 1], np.eye(c, dtype=np.float32).ravel().tolist())]
    q, samples, path = hybrid_build(tmp_path, nodes, inits, shape, ["a", "b"], platform)
    table = q.qelv_base.quantizer.quant_tab
    try:
        pairs = layer_codes(q, tmp_path, samples[0])
    finally:
        q.release()
    assert {"a", "b"} <= set(pairs)
    # ONNX Runtime's float model, its activation's input and output beside y.
    model = onnx.load(path)
    model.graph.output.extend([helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in "ab"])
    a, reference = ort_session(model.SerializeToString()).run(["a", "b"], {"x": samples[0]})
    a, reference = a.ravel(), reference.ravel()
    b_scale, b_zero = table["b"]["scale"][0], table["b"]["zero_point"][0]
    cut = {"Sigmoid": 6.3, "Tanh": 3.2}[op]
    beyond = np.abs(a) > cut + 0.2
    assert beyond.sum() > 20, "the case's inputs do not reach beyond the int8 cut"
    for which, codes in zip(("compiled", "simulated"), pairs["b"]):
        b = (codes - b_zero) * b_scale
        assert float(np.abs(b - reference)[beyond].max()) <= bound, (which, float(np.abs(b - reference).max()))
    # The compiled model computes the activation through the NPU's table on
    # the int16 codes, and so does the simulator: the same codes (computing
    # the function and rounding it, 65% of them were up to 7 codes apart).
    np.testing.assert_array_equal(*pairs["b"])


# Other activations of the NPU's table between int16 layers: both host runs
# read the compiler's table for the int16 codes.
TABLE_CASES = [("Softplus", {}, "zv0710"), ("Softplus", {}, "zq1410"), ("Tanh", {}, "zv0720")]


@pytest.mark.parametrize("op, attrs, platform", TABLE_CASES, ids=[c[0] + "-" + c[2] for c in TABLE_CASES])
def test_an_int16_table_activation_has_the_same_codes_on_both_host_runs(op, attrs, platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    c = 8
    shape = [1, c, 16, 16]
    w = (2.0 * (0.9 * np.eye(c) + 0.05)).reshape(c, c, 1, 1).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"]), helper.make_node(op, ["a"], ["b"], **attrs),
             helper.make_node("Conv", ["b", "w"], ["y"])]
    inits = [helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.ravel().tolist())]
    q, samples, path = hybrid_build(tmp_path, nodes, inits, shape, ["a", "b"], platform)
    try:
        pairs = layer_codes(q, tmp_path, samples[0])
    finally:
        q.release()
    np.testing.assert_array_equal(*pairs["b"])


# An int16 convolution and the activation after it, the convolution's
# result passing to it at int32. The compiled model runs a Relu (a Clip at 0
# and no upper bound) on the codes of the convolution requantised to the
# activation's output, a LeakyRelu on the sums requantised to 1/256 of its
# step (coarser for a small slope; the slope in half precision), and stores
# the convolution on its own int16 grid before an Elu (the NPU's table) or a
# Clip of other bounds. The simulator took neither the int16 sums nor the
# int16 table there: of 2,048 codes of the activation's output Relu 108
# (zv0710, zv0720), LeakyRelu 648-652, Elu 1,828 were apart between the host
# runs, and the convolution's own codes before an Elu or a Clip 262-329.
FUSED = {
    "relu": ("Relu", {}, []),
    "leakyrelu": ("LeakyRelu", {"alpha": 0.1}, []),
    "leakyrelu-small-slope": ("LeakyRelu", {"alpha": 0.002}, []),
    "elu": ("Elu", {"alpha": 1.0}, []),
    "clip-at-0": ("Clip", {}, [0.0, None]),
    "clip": ("Clip", {}, [-0.5, 0.8]),
}
FUSED_CASES = [(name, chip) for name in FUSED for chip in CHIPS]


@pytest.mark.parametrize("name, platform", FUSED_CASES, ids=["{}-{}".format(*c) for c in FUSED_CASES])
def test_an_int16_convolution_with_a_fused_activation_has_the_same_codes_on_both_host_runs(
        name, platform, monkeypatch, tmp_path):
    op, attrs, bounds = FUSED[name]
    monkeypatch.chdir(tmp_path)
    c = 8
    shape = [1, c, 16, 16]
    w = _weights(c, 3, 0.9) - _weights(c, 3, 0.6, reverse=True)
    bias = np.linspace(-0.3, 0.3, c).astype(np.float32)
    extra = [n if v is not None else "" for n, v in zip(["lo", "hi"], bounds)]
    nodes = [helper.make_node("Conv", ["x", "w", "bias"], ["a"], pads=[1, 1, 1, 1]),
             helper.make_node(op, ["a"] + extra, ["b"], **attrs),
             helper.make_node("Conv", ["b", "w2"], ["y"])]
    inits = [helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.astype(np.float32).ravel().tolist()),
             helper.make_tensor("bias", TensorProto.FLOAT, [c], bias.tolist()),
             helper.make_tensor("w2", TensorProto.FLOAT, [c, c, 1, 1], np.eye(c, dtype=np.float32).ravel().tolist())]
    inits += [helper.make_tensor(n, TensorProto.FLOAT, [], [v]) for n, v in zip(extra, bounds) if n]
    q, samples, path = hybrid_build(tmp_path, nodes, inits, shape, ["a", "b"], platform)
    table = q.qelv_base.quantizer.quant_tab
    pairs, compiled = codes_and_output(q, tmp_path, samples[0])
    assert "b" in pairs
    bad = ["{}: {} of {} codes apart".format(k, int((c != s).sum()), c.size) for k, (c, s) in pairs.items()
           if not np.array_equal(c, s)]
    assert not bad, "\n".join(bad)
    compiled_b = pairs["b"][0]
    model = onnx.load(path)
    model.graph.output.extend([helper.make_tensor_value_info("b", TensorProto.FLOAT, None)])
    b_ref, reference = ort_session(model.SerializeToString()).run(["b", "y"], {"x": samples[0]})
    b_scale, b_zero = table["b"]["scale"][0], table["b"]["zero_point"][0]
    inside = (b_ref.ravel() >= (-32768 - b_zero) * b_scale) & (b_ref.ravel() <= (32767 - b_zero) * b_scale)
    # int16 steps beside ONNX Runtime's float activation (the table's
    # interpolation and the half-precision slope within a few steps).
    off = np.abs((compiled_b - b_zero) * b_scale - b_ref.ravel())[inside]
    assert float(off.max()) <= 8 * b_scale + 2e-4 * float(np.abs(b_ref).max()), float(off.max() / b_scale)
    step = float(np.ravel(table["y_int8"]["scale"])[0]) if "y_int8" in table else 0.04
    assert float(np.abs(compiled - reference).max()) <= 2 * step


# An int16 LeakyRelu of its own (of the model input's int16 codes, fused
# into no convolution), by its slope and the chip. The int16 stage takes the
# slope in half precision (0.3 is 0.30004883 there, a step more at 14
# fractional bits: 586 to 614 of 2,048 codes were apart where the
# simulator took it in single precision); a slope from 2^14 up to 2^15 is a
# 16-bit mantissa times 2^14 on either run and one of 2^15 or more the
# CPU's factor of its own (219 to 234 codes apart where the simulator took
# that factor from 2^14).
STANDALONE_SLOPES = [(0.3, "zq1410"), (0.3, "zq1530"), (0.3, "zv0710"), (20000.0, "zv0720"), (-20000.0, "zq1420"),
                     (40000.0, "zq1530")]


@pytest.mark.parametrize("alpha, platform", STANDALONE_SLOPES, ids=["{}-{}".format(*c) for c in STANDALONE_SLOPES])
def test_an_int16_leaky_relu_of_its_own_has_the_same_codes_on_both_host_runs(alpha, platform, monkeypatch,
                                                                              tmp_path):
    """Both host runs give the same codes, and they are ONNX Runtime's
    LeakyRelu of the slope in half precision within two int16 steps and the
    slope's share of the input's half step."""
    monkeypatch.chdir(tmp_path)
    c = 8
    w = np.eye(c, dtype=np.float32).reshape(c, c, 1, 1)
    nodes = [helper.make_node("LeakyRelu", ["x"], ["b"], alpha=alpha), helper.make_node("Conv", ["b", "w"], ["y"])]
    inits = [helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.ravel().tolist())]
    q, samples, path = hybrid_build(tmp_path, nodes, inits, [1, c, 16, 16], ["b"], platform)
    table = q.qelv_base.quantizer.quant_tab
    [leaky] = [n for n in q.qelv_base.ir.model.graph.node if n.op_type == "LeakyRelu"]
    x_scale = table[leaky.input[0]]["scale"][0]
    try:
        pairs = layer_codes(q, tmp_path, samples[0])
    finally:
        q.release()
    compiled_b, simulated_b = pairs["b"]
    assert np.array_equal(compiled_b, simulated_b), "{} of {} codes apart".format(
        int((compiled_b != simulated_b).sum()), compiled_b.size)
    half = onnx.load(path)
    half.graph.node[0].attribute[0].f = float(np.float16(alpha))
    half.graph.output.extend([helper.make_tensor_value_info("b", TensorProto.FLOAT, None)])
    b_ref = ort_session(half.SerializeToString()).run(["b"], {"x": samples[0]})[0].ravel()
    b_scale, b_zero = table["b"]["scale"][0], table["b"]["zero_point"][0]
    off = np.abs((compiled_b - b_zero) * b_scale - b_ref)
    assert float(off.max()) <= 2 * b_scale + max(1.0, abs(alpha)) * x_scale / 2, float(off.max() / b_scale)


def _exported_hard_swish(c):
    """Conv, then HardSwish as exporters write it (a x Clip(a + 3, 0, 6) / 6,
    which the rewrites make one cxHardSwish "h"), then Conv."""
    rng = np.random.default_rng(7)
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"]), helper.make_node("Add", ["a", "three"], ["a3"]),
             helper.make_node("Clip", ["a3", "zero", "six"], ["cl"]), helper.make_node("Mul", ["a", "cl"], ["m"]),
             helper.make_node("Div", ["m", "six"], ["h"]), helper.make_node("Conv", ["h", "w2"], ["y"])]
    inits = [onnx.numpy_helper.from_array((rng.standard_normal((c, c, 1, 1)) * 2).astype(np.float32), "w"),
             onnx.numpy_helper.from_array((rng.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w2")] + \
        [onnx.numpy_helper.from_array(np.array(v, np.float32), n) for n, v in (("three", 3), ("zero", 0), ("six", 6))]
    return nodes, inits


def _int16_layer_h(tmp_path, make, op_type, platform, c=8):
    """The hybrid build of the graph ``make(c)`` gives (input [1, c, 8, 8]),
    its layer "h" named int16 and made an ``op_type`` by the rewrites: (the
    integer codes of both host runs of the first sample by tensor, the
    table, the sample, the model's path, the graph's initializers)."""
    nodes, inits = make(c)
    q, samples, path = hybrid_build(tmp_path, nodes, inits, [1, c, 8, 8], ["h"], platform)
    table = q.qelv_base.quantizer.quant_tab
    assert op_type in [n.op_type for n in q.qelv_base.ir.model.graph.node]
    pairs, _ = codes_and_output(q, tmp_path, samples[0])
    return pairs, table, samples[0], path, inits


@pytest.mark.parametrize("platform", CHIPS)
def test_an_int16_hard_swish_of_the_exported_form_runs_on_both_host_runs(platform, monkeypatch, tmp_path):
    """Named int16, the hard swish that the rewrites make of the exported
    form built (step 2 returned 0) and the compiled run stopped: "The
    interpreter has no kernel for cxHardSwish ... with input 0 int16". Both
    host runs take the NPU's int16 table: the same codes, within the
    table's interpolation of ONNX Runtime's values."""
    monkeypatch.chdir(tmp_path)
    pairs, table, sample, path, _ = _int16_layer_h(tmp_path, _exported_hard_swish, "cxHardSwish", platform)
    np.testing.assert_array_equal(*pairs["h"])
    model = onnx.load(path)
    model.graph.output.extend([helper.make_tensor_value_info("h", TensorProto.FLOAT, None)])
    want = ort_session(model.SerializeToString()).run(["h"], {"x": sample})[0].ravel()
    got = (pairs["h"][0].astype(np.float64) - table["h"]["zero_point"][0]) * table["h"]["scale"][0]
    assert float(np.abs(got - want).max()) <= 0.01 * float(np.abs(want).max())


def _exported_group_norm(c, groups=2):
    """Conv, then GroupNorm as the opset-12 export writes it (Reshape to
    groups, InstanceNormalization, Reshape back, Mul and Add of per-channel
    constants, which the rewrites make one BatchNormalization "h"), then
    Conv."""
    rng = np.random.default_rng(8)
    f = onnx.numpy_helper.from_array
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"]), helper.make_node("Reshape", ["a", "grouped"], ["r"]),
             helper.make_node("InstanceNormalization", ["r", "ones", "zeros"], ["n"], epsilon=1e-5),
             helper.make_node("Reshape", ["n", "back"], ["r2"]), helper.make_node("Mul", ["r2", "gamma"], ["g"]),
             helper.make_node("Add", ["g", "beta"], ["h"]), helper.make_node("Conv", ["h", "w2"], ["y"])]
    inits = [f((rng.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w"),
             f((rng.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w2"),
             f(np.array([1, groups, -1], np.int64), "grouped"), f(np.array([1, c, 8, 8], np.int64), "back"),
             f(np.ones(groups, np.float32), "ones"), f(np.zeros(groups, np.float32), "zeros"),
             f(rng.uniform(0.5, 1.5, (c, 1, 1)).astype(np.float32), "gamma"),
             f(rng.uniform(-0.5, 0.5, (c, 1, 1)).astype(np.float32), "beta")]
    return nodes, inits


@pytest.mark.parametrize("platform", CHIPS)
def test_an_int16_batch_normalization_of_the_exported_group_norm_runs_on_both_host_runs(platform, monkeypatch,
                                                                                         tmp_path):
    """Named int16, the BatchNormalization that the rewrites make of the
    exported group norm's scale and shift built and the compiled run
    stopped ("The interpreter has no kernel for BatchNormalization ... with
    input 0 int16"). T3's stage sets its requantisation for int8 data alone:
    there it runs on the CPU."""
    monkeypatch.chdir(tmp_path)
    c = 8
    pairs, table, _, _, inits = _int16_layer_h(tmp_path, _exported_group_norm, "BatchNormalization", platform, c)
    # Each run's scale and shift of its own int16 input codes (the group
    # norm's int8 InstanceNormalization before it is a code apart between
    # the runs, 2^8 int16 codes): within a code and a half of the exact one
    # (its rounding, and the int16 scale's own step over inputs of up to
    # 2^15 codes).
    consts = {i.name: onnx.numpy_helper.to_array(i) for i in inits}
    into, out = table["r2__int16"], table["h"]
    for which, (codes, h) in enumerate(zip(pairs["r2__int16"], pairs["h"])):
        x = (np.asarray(codes, np.float64).reshape(1, c, 8, 8) - into["zero_point"][0]) * into["scale"][0]
        exact = (x * consts["gamma"] + consts["beta"]) / out["scale"][0] + out["zero_point"][0]
        apart = np.abs(np.asarray(h, np.float64).reshape(exact.shape) - exact)
        assert float(apart.max()) <= 1.5, (["compiled", "simulated"][which], float(apart.max()))


def _batch_norm_after_relu(c):
    """Conv, Relu, then a BatchNormalization "h" of both signs of scale
    (mean and variance its own, which the compiler folds), then Conv."""
    rng = np.random.default_rng(8)
    f = onnx.numpy_helper.from_array
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"]), helper.make_node("Relu", ["a"], ["r"]),
             helper.make_node("BatchNormalization", ["r", "s", "b", "m", "v"], ["h"]),
             helper.make_node("Conv", ["h", "w2"], ["y"])]
    inits = [f((rng.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w"),
             f((rng.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w2"),
             f(rng.uniform(-1.5, 1.5, c).astype(np.float32), "s"), f(rng.uniform(-0.5, 0.5, c).astype(np.float32), "b"),
             f(rng.uniform(-0.2, 0.2, c).astype(np.float32), "m"), f(rng.uniform(0.5, 1.5, c).astype(np.float32), "v")]
    return nodes, inits


@pytest.mark.parametrize("platform", CHIPS)
def test_an_int16_batch_normalization_holds_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    """The simulator normalised an int16 input in float and rounded once,
    the compiled model multiplies its codes by the layer's int16 scale codes
    and adds its int32 bias codes before requantising: 38 of 512 codes a
    step apart from the same input codes. Both now read the kernel's one
    definition, within a code and a half of the exact normalisation of the
    input codes (the int16 scale's own step over inputs of up to 2^15
    codes, the output's rounding)."""
    monkeypatch.chdir(tmp_path)
    pairs, table, _, _, inits = _int16_layer_h(tmp_path, _batch_norm_after_relu, "BatchNormalization", platform)
    np.testing.assert_array_equal(*pairs["r__int16"])
    np.testing.assert_array_equal(*pairs["h"])
    k = {i.name: onnx.numpy_helper.to_array(i).astype(np.float64).reshape(-1, 1, 1)
         for i in inits if i.name in ("s", "b", "m", "v")}
    into, out = table["r__int16"], table["h"]
    x = (np.asarray(pairs["r__int16"][0], np.float64).reshape(1, 8, 8, 8) - into["zero_point"][0]) * into["scale"][0]
    exact = ((x - k["m"]) * k["s"] / np.sqrt(k["v"] + 1e-5) + k["b"]) / out["scale"][0] + out["zero_point"][0]
    apart = np.abs(np.asarray(pairs["h"][0], np.float64).reshape(exact.shape) - exact)
    assert float(apart.max()) <= 1.5
