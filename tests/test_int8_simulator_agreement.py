"""The quantisation simulator predicts the compiled int8 model: an attention
core (scores of two activations, soft-max, soft-max times values) built int8
for zq1530 (and zv0710) gives the same outputs on the simulator
(init_runtime()) and on the compiler's host simulation
(init_runtime(target="compiler")).

The compiled model stores the soft-max and the product of two activations
truncated toward zero; a simulator that rounds them to the nearest step
instead adds up to half a step to every weight of a soft-max row, and over
a long row those halves add up to a row sum well above one (the simulator
then stayed at a cosine of 0.993 to the compiled model at 197 tokens).
Inside the graph as at its end the soft-max is computed into float16 (into
int16 on zv0710, which has no float16 layers), and the conversion to int8
for its readers rounds: the compiled model gets nearer the float one.
The bounds: the same arithmetic summed in another order, a step apart
where a truncation falls the other side of one.
"""
import logging
import os
import sys
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, cosine, hybrid_build  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.simulator import fake_truncated, truncated_output  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def attention_core(path, heads, tokens, depth, log=False):
    """softmax(q k^T / sqrt(depth)) v over [1, heads, tokens, depth] inputs q, k
    and v (LogSoftmax in place of Softmax with ``log``)."""
    shape = [1, heads, tokens, depth]
    nodes = [helper.make_node("Transpose", ["k"], ["kt"], perm=[0, 1, 3, 2]),
             helper.make_node("MatMul", ["q", "kt"], ["s0"]),
             helper.make_node("Mul", ["s0", "scale"], ["s"]),
             helper.make_node("LogSoftmax" if log else "Softmax", ["s"], ["p"], axis=3),
             helper.make_node("MatMul", ["p", "v"], ["y"])]
    graph = helper.make_graph(nodes, "attention", [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape)
                                                   for n in "qkv"],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)],
                              [helper.make_tensor("scale", TensorProto.FLOAT, [], [depth ** -0.5])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)


# platform, heads, tokens, depth, LogSoftmax, least cosine of the compiled
# model to the float one (a soft-max stored in int8 and so truncated reached
# 0.9974 and 0.9920 on the 197 and 600 tokens, on either platform), whether
# the simulated int8 outputs equal the compiled ones.
CORES = [("zq1530", 2, 197, 32, False, 0.998, True), ("zq1530", 1, 600, 16, False, 0.995, False),
         ("zq1530", 2, 64, 16, True, 0.999, True), ("zv0710", 2, 197, 32, False, 0.998, True),
         ("zv0710", 1, 600, 16, False, 0.995, True)]


@pytest.mark.parametrize("platform, heads, tokens, depth, log, to_float, exact", CORES,
                         ids=["197-tokens", "600-tokens", "log-softmax", "zv0710-197-tokens", "zv0710-600-tokens"])
def test_attention_core_compiled_equals_simulated(platform, heads, tokens, depth, log, to_float, exact, tmp_path):
    path = str(tmp_path / "attention.onnx")
    attention_core(path, heads, tokens, depth, log)
    rng = np.random.default_rng(0)
    samples = [[rng.standard_normal((1, heads, tokens, depth)).astype(np.float32) for _ in "qkv"]
               for _ in range(4)]
    q = _build(tmp_path, path, heads, samples, platform)
    sample = samples[3]
    simulated, compiled = _simulated_and_compiled(q, sample)
    reference = ort_session(path).run(None, dict(zip("qkv", sample)))[0]
    assert cosine(compiled, reference) >= to_float
    assert cosine(compiled, simulated) >= 0.9999
    # The int8 outputs themselves: equal but where the two sum the scores in
    # another order and a truncation falls the other side of a step (a
    # rounding simulator agreed on 11-43%). The product of two activations
    # summed as the compiled model sums it (in single precision, in order)
    # gives its very codes on most cores (0.06% of them were a step apart at
    # 600 tokens on zv0710).
    assert np.mean(compiled == simulated) >= 0.97
    if exact:
        np.testing.assert_array_equal(compiled, simulated)


def _build(tmp_path, path, channels, samples, platform="zq1530", method="channel", mean=None, std=None):
    """The int8 build for ``platform`` of the model at ``path`` (float inputs of
    ``channels`` channels, NCHW where four-dimensional) calibrated on the first three of
    ``samples``, each a list of one array per input, weights quantised per
    ``method``; every input normalised by ``mean`` and ``std`` (one value a
    channel; none by default)."""
    lines = []
    for i, sample in enumerate(samples[:3]):
        files = [str(tmp_path / "s{}_{}.npy".format(i, k)) for k in range(len(sample))]
        for f, array in zip(files, sample):
            np.save(f, array.transpose(0, 2, 3, 1) if array.ndim == 4 else array)
        lines.append(" ".join(files))
    dataset = tmp_path / "dataset.txt"
    dataset.write_text("\n".join(lines) + "\n")
    q = QELV(verbose=False)
    n = len(samples[0])
    q.config(target_platform=platform, mean_values=[list(mean or [0] * channels)] * n,
             std_values=[list(std or [1] * channels)] * n, quantized_method=method)
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=True, dataset=str(dataset)) == 0
    return q


def _build_one_input(tmp_path, model, shape, samples, method="channel", mean=None, std=None):
    """The int8 zq1530 build of ``model`` (one float input of ``shape``)
    calibrated on the first three of ``samples``."""
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    return _build(tmp_path, path, shape[1], [[s] for s in samples], method=method, mean=mean, std=std)


def _simulated_and_compiled(q, x):
    """The outputs of the simulator and of the compiled model on input
    ``x`` (an array, or a list of one array per input)."""
    x = list(x) if isinstance(x, (list, tuple)) else [x]
    assert q.init_runtime() == 0
    simulated = np.asarray(q.inference(x, ["nchw"] * len(x))[0], dtype=np.float32)
    assert q.init_runtime(target="compiler") == 0
    compiled = np.asarray(q.inference(x, ["nchw"] * len(x))[0], dtype=np.float32)
    q.release()
    return simulated, compiled


def test_int8_gelu_simulated_through_the_compiler_table(tmp_path):
    # x (1 + erf(x / sqrt 2)) / 2 becomes one cxGelu, which the compiled model
    # computes on int8 through the NPU's interpolated look-up table: the
    # simulator reads the compiler's table and gives the same codes (computing
    # the exact function and rounding it, 0.4% of them were a step apart).
    shape = [1, 8, 16, 16]
    nodes = [helper.make_node("Div", ["x", "r2"], ["a"]), helper.make_node("Erf", ["a"], ["b"]),
             helper.make_node("Add", ["b", "one"], ["c"]), helper.make_node("Mul", ["x", "c"], ["e"]),
             helper.make_node("Mul", ["e", "half"], ["y"])]
    graph = helper.make_graph(nodes, "gelu", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)],
                              [helper.make_tensor("r2", TensorProto.FLOAT, [], [2 ** 0.5]),
                               helper.make_tensor("one", TensorProto.FLOAT, [], [1.0]),
                               helper.make_tensor("half", TensorProto.FLOAT, [], [0.5])])
    rng = np.random.default_rng(0)
    samples = [(2 * rng.standard_normal(shape)).astype(np.float32) for _ in range(4)]
    q = _build_one_input(tmp_path, helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), shape,
                         samples)
    assert [n.op_type for n in q.qelv_base.ir.node if n.op_type != "cxDataConvert"] == ["cxGelu"]
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    np.testing.assert_array_equal(simulated, compiled)


# platform, the element type of its layer norm between int8 layers.
LAYER_NORMS = [("zq1530", "float16"), ("zv0710", "int16"), ("zv0720", "int16")]


@pytest.mark.parametrize("platform, dtype", LAYER_NORMS, ids=[t[0] for t in LAYER_NORMS])
def test_layer_norm_simulated_with_single_precision_parameters(platform, dtype, tmp_path):
    # The written-out layer normalisation over the last axis becomes one
    # cxLayerNorm computed in float16 between int8 layers. The compiled model
    # reads its scale and bias in single precision; the simulator rounded them
    # to float16 as their table entries say, and a third of the float16
    # outputs were a step apart. The T3 chips, which have no float16 layers,
    # run it on the CPU between int16 codes, summed as in float16's road: the
    # simulator's layer session summed in ONNX Runtime's order and put one
    # int16 code in 6,144 a step apart here (30 of 49,152 at 768 columns).
    shape = [1, 64, 96]
    rng = np.random.default_rng(5)
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=[-1], keepdims=1),
             helper.make_node("Sub", ["x", "m"], ["d"]), helper.make_node("Pow", ["d", "two"], ["p"]),
             helper.make_node("ReduceMean", ["p"], ["v"], axes=[-1], keepdims=1),
             helper.make_node("Add", ["v", "eps"], ["ve"]), helper.make_node("Sqrt", ["ve"], ["sd"]),
             helper.make_node("Div", ["d", "sd"], ["n"]), helper.make_node("Mul", ["n", "g"], ["ng"]),
             helper.make_node("Add", ["ng", "b"], ["y"])]
    consts = [helper.make_tensor("g", TensorProto.FLOAT, [96], rng.uniform(0.5, 1.5, 96).tolist()),
              helper.make_tensor("b", TensorProto.FLOAT, [96], rng.uniform(-0.2, 0.2, 96).tolist()),
              helper.make_tensor("two", TensorProto.FLOAT, [], [2.0]),
              helper.make_tensor("eps", TensorProto.FLOAT, [], [1e-5])]
    graph = helper.make_graph(nodes, "layer_norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)], consts)
    samples = [(2 * rng.standard_normal(shape)).astype(np.float32) for _ in range(4)]
    path = str(tmp_path / "model.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    q = _build(tmp_path, path, shape[1], [[s] for s in samples], platform)
    norms = [n for n in q.qelv_base.ir.node if n.op_type == "cxLayerNorm"]
    assert [q.qelv_base.quantizer.quant_tab[n.output[0]]["dtype"] for n in norms] == [dtype]
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    # Summed as the compiled model sums the variance (E[x^2] - mean^2, in
    # order), the simulator gives its float16 values (0.02% were a step
    # apart where it took ONNX Runtime's form).
    np.testing.assert_array_equal(simulated, compiled)


# Operators that the compiled model computes on the CPU in float between
# int8 operands and stores truncated toward zero (Div, LRN and
# LpNormalization dividing by the scale, the others multiplying by its
# reciprocal): operator, its input names, attributes and constants, the
# inputs' calibration range, and the share of the outputs that are equal
# (LRN's kernel scales the power by the input's code, then by the ratio of
# the two scales: the simulator, which multiplied it by the input's value in
# the layer session, put 0.1% a step apart until it took the kernel's own
# codes). The evaluation sample reaches one below the range:
# Sqrt and Pow of negative inputs give NaNs, stored at the bottom of the
# range, and Div by values near 0 overflows.
TRUNCATED_LAYERS = [
    ("Exp", ["x"], {}, [], (-3.0, 2.0), 1.0),
    ("Sqrt", ["x"], {}, [], (0.0, 4.0), 1.0),
    ("Div", ["x", "w"], {}, [], (0.25, 2.0), 1.0),
    ("Pow", ["x", "e"], {}, [helper.make_tensor("e", TensorProto.FLOAT, [], [1.5])], (0.0, 2.0), 1.0),
    ("LRN", ["x"], {"size": 3}, [], (-2.0, 2.0), 1.0),
    ("LpNormalization", ["x"], {"axis": 1, "p": 2}, [], (-2.0, 2.0), 1.0),
    # Over the batch and the rows' columns: no rule turns them into a pool
    # or a convolution (over the channels or the columns one does), and a
    # mean of 16 values leaves the evaluation sample inside the range.
    ("ReduceMean", ["x"], {"axes": [0, 3]}, [], (-2.0, 2.0), 1.0),
    ("ReduceSum", ["x"], {"axes": [0, 3]}, [], (-2.0, 2.0), 1.0),
]


@pytest.mark.parametrize("op, inputs, attrs, consts, bounds, equal", TRUNCATED_LAYERS,
                         ids=[t[0] for t in TRUNCATED_LAYERS])
def test_truncating_cpu_layers_simulated_as_compiled(op, inputs, attrs, consts, bounds, equal, tmp_path):
    # Rounding these to the nearest step, the simulator was a step off the
    # compiled model on 12-54% of the outputs.
    shape = [1, 8, 16, 16]
    feeds = [i for i in inputs if i not in {c.name for c in consts}]
    graph = helper.make_graph([helper.make_node(op, inputs, ["y"], **attrs)], op,
                              [helper.make_tensor_value_info(i, TensorProto.FLOAT, shape) for i in feeds],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT,
                                                             [1 if k in attrs.get("axes", []) else d
                                                              for k, d in enumerate(shape)])], consts)
    path = str(tmp_path / "model.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    rng = np.random.default_rng(1)
    samples = [[rng.uniform(*bounds, shape).astype(np.float32) for _ in feeds] for _ in range(3)]
    samples.append([rng.uniform(bounds[0] - 1, bounds[1], shape).astype(np.float32) for _ in feeds])
    q = _build(tmp_path, path, shape[1], samples)
    assert [n.op_type for n in q.qelv_base.ir.node if n.op_type != "cxDataConvert"] == [op]
    assert [kind for kind, _ in q.qelv_base.cpu_operators] == [op]
    step = q.qelv_base.quantizer.quant_tab["y_int8"]["scale"][0]
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    assert np.mean(simulated == compiled) >= equal
    assert np.abs(simulated - compiled).max() <= 1.001 * step


# A truncated result on the grid of scale 1/4 and zero point 0 (values of
# 4 x result), by operator: the soft-max and LRN kernels take the minimum
# with the top of the range first, so that a NaN stores the top; the others
# test for above the top, then above the bottom, and a NaN stores the bottom.
NAN_SIDES = [("Softmax", 127), ("LogSoftmax", 127), ("cxSoftmax13", 127), ("LRN", 127),
             ("InstanceNormalization", 127), ("MatMul", -128),
             ("Div", -128), ("Pow", -128), ("Exp", -128), ("Sqrt", -128), ("LpNormalization", -128),
             ("ReduceMean", -128), ("ReduceSum", -128), ("RoiAlign", -128), ("cxRoiAlign", -128)]


@pytest.mark.parametrize("op, nan_code", NAN_SIDES, ids=[t[0] for t in NAN_SIDES])
def test_truncated_result_saturation(op, nan_code):
    par = {"dtype": "int8", "scale": [0.25], "zero_point": [0]}
    node = helper.make_node(op, ["a", "b"], ["y"])
    form = truncated_output(SimpleNamespace(consts={}), node, par)
    # Where the compiled model runs the layer elsewhere than on the CPU, only
    # the soft-max, MatMul and instance normalisation results stay truncated
    # (no NPU runs a RoiAlign).
    on_npu = truncated_output(SimpleNamespace(consts={}), node, par, cpu_nodes=set())
    assert (on_npu is None) == (op not in ("Softmax", "LogSoftmax", "cxSoftmax13", "MatMul", "InstanceNormalization",
                                           "RoiAlign", "cxRoiAlign"))
    values = np.array([np.nan, np.inf, -np.inf, 2.675, -2.675, -31.875, 40.0, -40.0], dtype=np.float32)
    codes = fake_truncated(values, par, form) * 4
    np.testing.assert_array_equal(codes, [nan_code, 127, -128, 10, -10, -127, 127, -128])


def _linear(rng, tokens, k, n):
    """x W + b over [1, tokens, k] with a constant W whose columns spread
    over two decades of scale (so the channels' multipliers differ)."""
    w = (rng.standard_normal((k, n)) * np.logspace(-2, 0, n)).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["x", "w"], ["h"]), helper.make_node("Add", ["h", "b"], ["y"])]
    graph = helper.make_graph(nodes, "linear", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, tokens, k])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, tokens, n])],
                              [helper.make_tensor("w", TensorProto.FLOAT, [k, n], w.ravel().tolist()),
                               helper.make_tensor("b", TensorProto.FLOAT, [n], rng.uniform(-0.1, 0.1, n).tolist())])
    return graph, [1, tokens, k]


def _squares_linear(rng, tokens, k, n):
    """x^2 W + b over [1, tokens, k] with a positive W: both operands' codes
    lie near the bottom of their ranges, so that the sums of their
    products pass 2^24."""
    w = np.abs(rng.standard_normal((k, n)) * 0.05).astype(np.float32)
    nodes = [helper.make_node("Mul", ["x", "x"], ["s"]), helper.make_node("MatMul", ["s", "w"], ["h"]),
             helper.make_node("Add", ["h", "b"], ["y"])]
    graph = helper.make_graph(nodes, "squares_linear",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, tokens, k])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, tokens, n])],
                              [helper.make_tensor("w", TensorProto.FLOAT, [k, n], w.ravel().tolist()),
                               helper.make_tensor("b", TensorProto.FLOAT, [n], rng.uniform(-0.1, 0.1, n).tolist())])
    return graph, [1, tokens, k]


def _conv(rng, channels, out, size, relu=False):
    """A 3 x 3 convolution with padding 1 and a bias over [1, channels, size,
    size], its output channels' weights over two decades of scale; with
    ``relu`` a Relu after it."""
    w = (rng.standard_normal((out, channels, 3, 3)) * np.logspace(-2, 0, out)[:, None, None, None]).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["h" if relu else "y"], pads=[1, 1, 1, 1], kernel_shape=[3, 3])]
    if relu:
        nodes.append(helper.make_node("Relu", ["h"], ["y"]))
    shape = [1, channels, size, size]
    graph = helper.make_graph(nodes, "conv", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, out, size, size])],
                              [helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.ravel().tolist()),
                               helper.make_tensor("b", TensorProto.FLOAT, [out], rng.uniform(-0.5, 0.5, out).tolist())])
    return graph, shape


# Layers that the compiled model runs as integer convolutions: the graph,
# the weights' quantisation.
CONVOLUTIONS = [(lambda rng: _linear(rng, 64, 96, 128), "channel"), (lambda rng: _conv(rng, 8, 24, 12), "channel"),
                (lambda rng: _conv(rng, 8, 32, 32), "layer"), (lambda rng: _conv(rng, 3, 8, 32), "channel"),
                (lambda rng: _squares_linear(rng, 64, 3072, 96), "channel"),
                (lambda rng: _conv(rng, 8, 24, 13, relu=True), "channel")]


@pytest.mark.parametrize("make, method", CONVOLUTIONS,
                         ids=["linear", "conv", "conv-per-layer", "image-input", "linear-1536-deep", "conv-relu"])
def test_integer_convolution_simulated_as_compiled(make, method, tmp_path):
    # The compiled model requantises the exact integer sum in fixed point:
    # per channel first to steps of the largest weight scale through a
    # 14-bit multiplier, rounded, then through a 16-bit one to the output.
    # Rounding the float result once, the simulator was a step off the
    # compiled model on 0.1-0.3% of the outputs of each linear layer of
    # all-MiniLM-L6-v2, enough to part the two models' outputs on
    # transformers (cosine 0.84 between them).
    # Over 3,072 inputs the sum of the codes' products passes 2^24, where
    # the compiled model takes it in single precision (on all-MiniLM-L6-v2's
    # output layers of 1,536 inputs 9 of 32 sentences parted the two models
    # before the simulator did so too).
    # An image of at most four channels enters the compiled model through the
    # input normalisation's fixed point (a 16-bit multiplier and an offset
    # per channel), which the simulator's rounding missed by a step where
    # a value came near a tie.
    rng = np.random.default_rng(2)
    graph, shape = make(rng)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(4)]
    q = _build_one_input(tmp_path, helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), shape,
                         samples, method)
    assert [n.op_type for n in q.qelv_base.ir.node if n.op_type in ("Conv", "Gemm")]
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    np.testing.assert_array_equal(simulated, compiled)


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("op", ["Add", "Mul"])
def test_int8_add_or_mul_with_its_relu_simulated_as_compiled(op, platform, tmp_path):
    # An Add or Mul of two activations and the Relu after it are one layer
    # of the compiled model: the fixed-point sum (product) requantised
    # straight to the Relu's grid. The table carries the pair's middle
    # tensor at int32, and the simulator rounded the float result once to
    # the Relu's grid: a step off on about 0.05% of these 16,384 outputs
    # (12 of 25,088 after the residual Add of a small network).
    rng = np.random.default_rng(4)
    shape = [1, 16, 32, 32]
    graph = helper.make_graph([helper.make_node(op, ["a", "b"], ["s"]), helper.make_node("Relu", ["s"], ["y"])],
                              "pair", [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in "ab"],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    path = str(tmp_path / "model.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    samples = [[rng.standard_normal(shape).astype(np.float32), 3.1 * rng.standard_normal(shape).astype(np.float32)]
               for _ in range(4)]
    q = _build(tmp_path, path, shape[1], samples, platform)
    assert q.qelv_base.quantizer.quant_tab["s"].get("qmode") == "replace"
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    np.testing.assert_array_equal(simulated, compiled)


# The calibrated maxima of a Concat's two Relu branches (their minima 0):
# the steps of a squeezenet fire module's, where the first branch's code
# 171 above its zero point lies 0.0004 of a step below a half on the
# output's grid.
# The same branches in the other order: the one on another grid than the
# Concat's after one on its grid.
CONCAT_MAXIMA = [(0.0004979266839868882 * 255, 0.0006330526342578963 * 255),
                 (0.0006330526342578963 * 255, 0.0004979266839868882 * 255)]


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("maxima", CONCAT_MAXIMA)
def test_int8_concat_of_another_grid_simulated_as_compiled(maxima, platform, tmp_path):
    # The compiled model rewrites each code of an input on another grid
    # than the Concat's through the 16-bit fixed-point form of the ratio of
    # the two scales; the simulator rounded the value to the output's grid
    # once, and a code whose exact image lay near a half went the other
    # way (456 of the 186,624 codes of squeezenet's Concat).
    shape = [1, 4, 16, 16]
    nodes = [helper.make_node("Relu", ["a"], ["ra"]), helper.make_node("Relu", ["b"], ["rb"]),
             helper.make_node("Concat", ["ra", "rb"], ["y"], axis=1)]
    graph = helper.make_graph(nodes, "concat", [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape)
                                                for n in "ab"],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 16, 16])])
    path = str(tmp_path / "model.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    # Every sample reaches each branch's maximum; the last holds every code
    # of the grid of the branch of the smaller maximum.
    rng = np.random.default_rng(6)
    samples = []
    for _ in range(4):
        sample = [rng.uniform(-0.05, top, shape).astype(np.float32) for top in maxima]
        for x, top in zip(sample, maxima):
            x.flat[0] = top
        samples.append(sample)
    finer = int(np.argmin(maxima))
    step = np.float32(maxima[finer] / 255)
    samples[3][finer] = (np.arange(np.prod(shape)) % 256 * step).astype(np.float32).reshape(shape)
    q = _build(tmp_path, path, shape[1], samples, platform)
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    np.testing.assert_array_equal(simulated, compiled)


# An Add's second operand: another model input (two int8 activations), or
# a constant that the quantiser stores in int32 (as DistilBERT's position
# embeddings); the shape of both.
ADDS = [("activations", [1, 8, 32, 32]), ("int32-constant", [1, 64, 768])]


@pytest.mark.parametrize("second, shape", ADDS, ids=[t[0] for t in ADDS])
def test_int8_add_simulated_as_compiled(second, shape, tmp_path):
    # The compiled model brings both operands to the larger input scale with
    # 14 fractional bits through 16-bit fixed-point factors, rounds each,
    # and requantises their sum; rounding the float sum once, the simulator
    # was a step off on 7 of these 8,192 outputs (a residual Add of all-MiniLM-L6-v2's
    # third layer, 0.016%, parted the two models there).
    # An int8 operand added to an int32 one is brought to the int32 scale
    # and the sum requantised, each through the fixed-point form of the
    # quotient of the scales: rounding the float sum, the simulator was a
    # step off on 7 of these 49,152 outputs.
    rng = np.random.default_rng(3)
    constant = second == "int32-constant"
    inputs = "a" if constant else "ab"
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "add",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in inputs],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)],
                              [helper.make_tensor("b", TensorProto.FLOAT, shape,
                                                  (3 * rng.standard_normal(shape)).ravel().tolist())]
                              if constant else [])
    path = str(tmp_path / "model.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    samples = [[rng.standard_normal(shape).astype(np.float32), 5.3 * rng.standard_normal(shape).astype(np.float32)]
               [:len(inputs)] for _ in range(4)]
    q = _build(tmp_path, path, shape[1], samples)
    assert [n.op_type for n in q.qelv_base.ir.node if n.op_type not in ("cxDataConvert", "Reshape")] == ["Add"]
    if constant:
        assert q.qelv_base.quantizer.quant_tab["b"]["dtype"] == "int32"
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    np.testing.assert_array_equal(simulated, compiled)


# Images of 8-bit values with a mean and std a channel: up to four channels
# the compiled input normalisation converts them in fixed point (a 16-bit
# multiplier, a shift and an offset a channel), beyond four in single
# precision; the two forms part by a step on some values.
@pytest.mark.parametrize("channels", [3, 4, 5])
def test_a_normalised_image_input_is_simulated_as_compiled(channels, tmp_path):
    rng = np.random.default_rng(5)
    graph, shape = _conv(rng, channels, 8, 32)
    samples = [rng.integers(0, 256, shape).astype(np.float32) for _ in range(4)]
    # Beyond four channels the channels share one mean and std.
    mean = [123.675, 116.28, 103.53, 88.2][:channels] if channels <= 4 else [110.5] * channels
    std = [58.395, 57.12, 57.375, 40.3][:channels] if channels <= 4 else [55.7] * channels
    q = _build_one_input(tmp_path, helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), shape,
                         samples, mean=mean, std=std)
    simulated, compiled = _simulated_and_compiled(q, samples[3])
    np.testing.assert_array_equal(simulated, compiled)


class _Lines(logging.Handler):
    """The messages logged while it is attached."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


# Image inputs of more than four channels, their mean and std, whether the
# build refuses them. The compiled input normalisation holds four channels'
# parameters and converts every channel past the fourth with the first
# one's: channels that differ at all, even by less than a hundred-thousandth,
# cannot be converted as they were calibrated and simulated.
SHARED_NORMS = [([7.5] * 6, [2e-5] * 6, False),
                ([7.5] * 5, [2e-5] * 4 + [2.5e-5], True),
                ([0, 1, 2, 3, 4], [1] * 5, True),
                ([7.5] * 4 + [7.50003], [2e-5] * 5, True)]


@pytest.mark.parametrize("mean, std, refused", SHARED_NORMS,
                         ids=["shared", "fifth-std", "means", "fifth-mean-4e-6-apart"])
def test_an_input_of_more_than_four_channels_is_normalised_as_compiled(mean, std, refused, tmp_path):
    from qelv.api.qelv_log import qelvLog

    rng = np.random.default_rng(6)
    graph, shape = _conv(rng, len(mean), 8, 16)
    samples = [(7.5 + rng.uniform(-1e-4, 1e-4, shape)).astype(np.float32) for _ in range(4)]
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    if not refused:
        q = _build_one_input(tmp_path, model, shape, samples, mean=mean, std=std)
        simulated, compiled = _simulated_and_compiled(q, samples[3])
        np.testing.assert_array_equal(simulated, compiled)
        return
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[mean], std_values=[std]) == 0
    seen = _Lines()
    qelvLog.logger.addHandler(seen)
    try:
        assert q.load_onnx(path) == -1
    finally:
        qelvLog.logger.removeHandler(seen)
    key = "std_values" if len(set(mean)) == 1 else "mean_values"
    assert any(key in line and "input 0 ('x')" in line and "{} channels".format(len(mean)) in line
               for line in seen.lines), seen.lines


# Scales and zero points of a float16 tensor converted to int8 inside the
# graph (the first: a soft-max of DistilBERT's first block).
CONVERSIONS = [(0.003901554790197634, -128), (0.0979580, 71)]


@pytest.mark.parametrize("scale, zero_point", CONVERSIONS)
def test_float16_conversion_simulated_as_compiled(scale, zero_point):
    # The compiled model converts x to x (1 / s) + z in single precision and
    # rounds that: where x / s lies a little below a half, the sum with the
    # zero point can land on the half and go to the even side. The simulator
    # rounded x / s first (0.025360107 at the soft-max's scale: 6.5000004,
    # 7 - 128 where the compiled model stores -122): 29 of 32 DistilBERT
    # sentences (min/max) parted the two models from there, none now. Every
    # float16 code, NaN and infinities too.
    from simruntime_support import R, tensor, values
    from qelv.api.simulator import fake_float_conversion

    x = np.arange(65536, dtype=np.uint16).view(np.float16)
    dst = tensor(dims=[x.size], code=3, scales=[scale], zero_points=[zero_point])
    status, out, errors = R.convert("convertFp16ToInt8", tensor(x), dst, True)
    assert status == 0, errors
    compiled = values(out, shape=[x.size]).astype(np.float32)
    node = helper.make_node("cxDataConvert", ["h"], ["q"])
    par = {"dtype": "int8", "scale": [scale], "zero_point": [zero_point]}
    simulated = fake_float_conversion(node, {"h": x.astype(np.float32)}, SimpleNamespace(inputs=[]),
                                      {"h": {"dtype": "float16"}}, par)
    np.testing.assert_array_equal(np.rint(simulated / np.float32(scale)) + zero_point, compiled)


def _average_node(op, **attrs):
    return helper.make_node(op, ["x"], ["y"], **attrs)


# Integer averages: the node, the input's shape, the shift of its values (a
# zero point away from 0, which the padding of count_include_pad stands
# for) and the layer that the compiled model runs (a mean over the whole
# plane as depthwise convolutions). The windows' counts are even where a
# sum can fall on a tie: 6 at a clipped border, 8 and 6 of the reductions,
# 4 and 6 of the padded windows.
INTEGER_AVERAGES = [
    ("border-windows-of-6", _average_node("AveragePool", kernel_shape=[3, 3], pads=[1, 0, 1, 0], strides=[1, 3],
                                          count_include_pad=0), [1, 8, 9, 10], 0.0, "AveragePool"),
    ("pads-counted", _average_node("AveragePool", kernel_shape=[2, 3], pads=[1, 1, 1, 1], strides=[1, 1],
                                   count_include_pad=1), [1, 4, 8, 8], 0.7, "AveragePool"),
    ("ceil-mode", _average_node("AveragePool", kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1),
     [1, 4, 9, 11], -0.4, "AveragePool"),
    ("ceil-mode-pads-counted", _average_node("AveragePool", kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1],
                                             ceil_mode=1, count_include_pad=1), [1, 4, 8, 10], 0.7,
     "AveragePool"),
    ("same-upper", _average_node("AveragePool", kernel_shape=[2, 2], auto_pad="SAME_UPPER"), [1, 4, 7, 8], 0.0,
     "AveragePool"),
    ("reduce-mean-height", _average_node("ReduceMean", axes=[-2], keepdims=1), [1, 8, 8, 10], 0.0, "AveragePool"),
    ("reduce-mean-width", _average_node("ReduceMean", axes=[3], keepdims=1), [1, 8, 5, 6], 0.3, "AveragePool"),
    ("reduce-mean-plane", _average_node("ReduceMean", axes=[2, 3], keepdims=1), [1, 16, 4, 6], 0.0, "Conv"),
    ("global", _average_node("GlobalAveragePool"), [1, 16, 6, 4], -0.3, "Conv"),
    # Counts whose truncated coefficient (65536 / n) is not the rounded one.
    ("whole-windows-of-6", _average_node("AveragePool", kernel_shape=[1, 6]), [1, 4, 5, 12], -0.2, "AveragePool"),
    ("border-windows-of-10", _average_node("AveragePool", kernel_shape=[3, 5], pads=[1, 1, 1, 1],
                                           count_include_pad=0), [1, 4, 9, 11], 0.4, "AveragePool"),
    ("windows-of-9-by-10", _average_node("AveragePool", kernel_shape=[9, 10], pads=[1, 1, 1, 1],
                                         count_include_pad=0), [1, 4, 12, 13], 0.0, "AveragePool"),
    ("global-of-9", _average_node("GlobalAveragePool"), [1, 16, 3, 3], 0.2, "Conv"),
    ("global-of-10", _average_node("GlobalAveragePool"), [1, 16, 2, 5], -0.2, "Conv"),
]


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("node, shape, shift, pool", [t[1:] for t in INTEGER_AVERAGES],
                         ids=[t[0] for t in INTEGER_AVERAGES])
def test_int8_averages_simulated_as_compiled(node, shape, shift, pool, platform, tmp_path):
    # The NPU divides a window's sum of codes by 16-bit reciprocals of its
    # columns and rows (on Lite each product rounded in turn, later one
    # rounding of both): near a tie it rounds otherwise than the exact mean
    # that the layer's float result rounds, and the simulator was a step off
    # the compiled model on up to a fifth of these outputs. A Softmax or a
    # product after the average turns that step into 0.02 of a float output.
    graph = helper.make_graph([node], "average", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    rng = np.random.default_rng(4)
    samples = [(rng.standard_normal(shape) + shift).astype(np.float32) for _ in range(4)]
    q = _build_one_input(tmp_path, model, shape, samples)
    ir = q.qelv_base.ir
    ops = [n.op_type for n in ir.node if n.op_type != "cxDataConvert"]
    assert set(ops) == {pool}, ops
    first = next(n for n in ir.node if n.op_type == pool)
    tab = q.qelv_base.quantizer.quant_tab
    entries = [(float(tab[n]["scale"][0]), int(tab[n]["zero_point"][0])) for n in (first.input[0], "y_int8")]
    # A sample of the calibration: no value beyond the ranges.
    x = samples[0]
    simulated, compiled = _simulated_and_compiled(q, x)
    np.testing.assert_array_equal(simulated, compiled, err_msg=str(ops))
    # Within a step of ONNX Runtime's run of the float node between the
    # build's own quantisations (its optimisations off) and of its float
    # run: half a step of the input's rounding, half of the output's.
    step = entries[1][0]
    assert np.abs(compiled - _qdq_average(model, entries, x)).max() <= 1.001 * step
    assert np.abs(compiled - ort_session(model.SerializeToString()).run(None, {"x": x})[0]).max() <= \
        1.001 * (entries[0][0] + step) / 2


def _npu_average(sums, kernel, chip):
    """The codes the README gives for windows of ``kernel`` (whole, no pad)
    whose codes, zero point included, sum to ``sums``: each count's
    reciprocal 65536 / n truncated in single precision (V2's 0xFFFF and
    Lite's for a count of 1, 65536 on zv0710 and zv0720); Lite, zq1410 and
    zq1420, rounds after the width and again after the height, the other
    chips once after both."""
    def reciprocal(n):
        return (65536 if chip.startswith("zv") else 0xFFFF) if n == 1 else int(np.float32(65536) / np.float32(n))

    kh, kw = kernel
    sums = np.asarray(sums, np.int64)
    if chip in ("zq1410", "zq1420"):
        return np.rint(np.rint(sums * reciprocal(kw) / 2.0 ** 16) * reciprocal(kh) / 2.0 ** 16)
    return np.rint(sums * reciprocal(kw) * reciprocal(kh) / 2.0 ** 32)


# Whole windows: (kernel, the codes of their ties on Lite (zq1410, zq1420),
# on V2 (zq1530), on zv0710 and zv0720): "even", "to zero" or None (neither
# rule holds for every tie).
NPU_TIES = [
    ((2, 2), "even", "even", "even"),
    ((1, 4), "even", "to zero", "even"),   # V2's 0xFFFF for the one row
    ((4, 1), "even", "to zero", "even"),
    ((1, 6), "to zero", "to zero", "to zero"),
    ((2, 3), "even", "to zero", "to zero"),  # Lite: the width's 1/3 first, then the height's exact 1/2
    ((3, 2), None, "to zero", "to zero"),    # Lite: the width's mean rounded, then 1/3 of it
    ((2, 4), "even", "even", "even"),
]


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("kernel, lite, v2, zv", NPU_TIES, ids=["{}x{}".format(*t[0]) for t in NPU_TIES])
def test_an_integer_average_takes_each_chips_code_at_a_tie(kernel, lite, v2, zv, platform, tmp_path):
    # Windows whose codes sum to every value from -3n to 3n (n = kh kw):
    # both host runs give the codes of NumPy's model of the README's rule,
    # which at an exact half code is the even code, the code towards zero
    # or, where Lite rounds twice, neither for every tie; between ties the
    # rounding after each axis of Lite can land a code from the nearest.
    kh, kw = kernel
    n = kh * kw
    windows = 6 * n + 1
    shape = [1, 1, kh, kw * windows]
    node = _average_node("AveragePool", kernel_shape=list(kernel), strides=list(kernel))
    graph = helper.make_graph([node], "average", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(2)
    q = _build(tmp_path, path, 1, [[rng.uniform(-1, 1, shape).astype(np.float32)] for _ in range(3)],
               platform=platform)
    ir = q.qelv_base.ir
    assert [n.op_type for n in ir.node if n.op_type != "cxDataConvert"] == ["AveragePool"]
    tab = q.qelv_base.quantizer.quant_tab
    pool = next(m for m in ir.node if m.op_type == "AveragePool")
    (step, zero), (out_step, out_zero) = [(float(tab[t]["scale"][0]), int(tab[t]["zero_point"][0]))
                                          for t in (pool.input[0], pool.output[0])]
    assert step == out_step and zero == out_zero
    less_zero = np.arange(-3 * n, 3 * n + 1)
    codes = np.zeros((windows, kh, kw), np.int64)
    for k, s in enumerate(less_zero):
        base, rest = divmod(int(s), n)
        values = np.full(n, base)
        values[:rest] += 1
        codes[k] = values.reshape(kh, kw)
    x = (codes.transpose(1, 0, 2).reshape(shape) * step).astype(np.float32)
    sums = less_zero + n * zero
    want = _npu_average(sums, kernel, platform)
    exact = sums / n
    tie = (2 * sums) % (2 * n) == n
    for got in _simulated_and_compiled(q, x):
        got = np.rint(got.astype(np.float64).ravel() / step) + zero
        np.testing.assert_array_equal(got, want)
    rule = lite if platform in ("zq1410", "zq1420") else v2 if platform == "zq1530" else zv
    at_ties = {"even": np.rint(exact), "to zero": np.trunc(exact)}
    for name, codes_at_ties in at_ties.items():
        assert (want[tie] == codes_at_ties[tie]).all() == (rule == name), (name, want[tie], exact[tie])
    assert (want[~tie] == np.rint(exact[~tie])).all() == (platform not in ("zq1410", "zq1420") or
                                                          kernel not in ((2, 3), (2, 4)))


# One window each, the sum of its codes on (or next to) a half of its
# count: the NPU multiplies it by the coefficient the emitter writes,
# 65536 / n truncated (10922 for 6, 7281 for 9, 6553 for 10), which lands
# below the half where the rounded one (10923, 7282, 6554) lands above.
WINDOWS_BY_THE_WRITTEN_COEFFICIENT = [
    ("6", [1, 1, 1, 0, 0, 0], 0),
    ("6-negative", [-1, -1, -1, 0, 0, 0], 0),
    ("6-three-halves", [2, 2, 2, 2, 1, 0], 1),
    ("9-int16", [525] + [520] * 8, 520),
    ("9-int16-negative", [-525] + [-520] * 8, -520),
    ("10", [1] * 5 + [0] * 5, 0),
    ("10-negative", [-1] * 5 + [0] * 5, 0),
]


@pytest.mark.parametrize("generation", ["lite", "v2", "t3", "t4"])
@pytest.mark.parametrize("codes, want", [t[1:] for t in WINDOWS_BY_THE_WRITTEN_COEFFICIENT],
                         ids=[t[0] for t in WINDOWS_BY_THE_WRITTEN_COEFFICIENT])
def test_an_integer_average_takes_the_coefficient_the_emitter_writes(codes, want, generation):
    from qelv.api.simulator import integer_average_codes
    from qelv.base.from_compiler.TargetDescription import GENERATIONS

    x = np.array(codes, dtype=np.int64).reshape(1, 1, 1, -1)
    n = x.shape[3]
    got = integer_average_codes(x, (1, n, 1, 1, 0, 0, 0, 0), 0, False, GENERATIONS[generation]["code"],
                                [1, 1, 1, 1])
    assert got.ravel().tolist() == [want]


def _qdq_average(model, entries, x):
    """ONNX Runtime's output of the one-node ``model`` with its input and
    output quantised and dequantised with ``entries`` ((scale, zero point)
    each), its graph optimisations off."""
    import onnxruntime

    node = onnx.NodeProto()
    node.CopyFrom(model.graph.node[0])
    node.input[0], node.output[0] = "xd", "yf"
    consts = []
    for k, (scale, zero_point) in enumerate(entries):
        consts += [helper.make_tensor("s{}".format(k), TensorProto.FLOAT, [], [scale]),
                   helper.make_tensor("z{}".format(k), TensorProto.INT8, [], [zero_point])]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s0", "z0"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "s0", "z0"], ["xd"]), node,
             helper.make_node("QuantizeLinear", ["yf", "s1", "z1"], ["yq"]),
             helper.make_node("DequantizeLinear", ["yq", "s1", "z1"], ["y"])]
    graph = helper.make_graph(nodes, "qdq", list(model.graph.input),
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], consts)
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    qdq = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    return ort_session(qdq.SerializeToString(), options).run(None, {"x": x})[0]


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_int16_average_of_a_hybrid_build_simulated_as_compiled(platform, tmp_path):
    # The pool between two convolutions given int16 by the hybrid steps: the
    # NPU averages its int16 codes as it does int8 ones, and a step of the
    # average where it rounds a tie otherwise reached the int8 output.
    shape = [1, 8, 32, 10]
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"]),
             helper.make_node("AveragePool", ["a"], ["b"], kernel_shape=[3, 3], pads=[1, 0, 1, 0], strides=[1, 3]),
             helper.make_node("Conv", ["b", "w"], ["y"])]
    weights = (0.9 * np.eye(8) + 0.05).reshape(8, 8, 1, 1)
    graph = helper.make_graph(nodes, "hybrid", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [helper.make_tensor("w", TensorProto.FLOAT, weights.shape, weights.ravel().tolist())])
    path = str(tmp_path / "model.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    rng = np.random.default_rng(4)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(3)]
    q = hybrid_build(tmp_path, path, samples, ["a", "b"], platform)
    simulated, compiled = _simulated_and_compiled(q, samples[0])
    np.testing.assert_array_equal(simulated, compiled)
