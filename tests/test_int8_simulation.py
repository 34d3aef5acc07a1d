"""The compiled int8 model on the host: a model built int8 for zq1530 through
the package's road, run by the compiler's host simulation (libqelvc.simulator
with the annotated model, configuration and normalisation that the build
compiled), equals ONNX Runtime running the QDQ model of the same quantisation
table (qelv.api.qdq_model), and stays near the float model.

Bounds, and why they are not 0:
- within 2 quantisation steps of each output (the bundled example and the
  PyTorch road models): the NPU requantises through a 16-bit fixed-point
  multiplier and rounds the accumulator once more at the bias shift, where
  ONNX Runtime multiplies in float32; one step off at a rounding tie of a
  layer can move the next layer's result by one more. A float output behind
  the last int8 tensor (a float16 soft-max) is measured in that tensor's
  steps, scaled by the most its float tail can move a difference, plus the
  rounding of float16 itself (which int16 steps fall below);
- cosine >= 0.999 against the QDQ model on the light architecture models
  (tens of layers of those one-step differences);
- cosine >= 0.99 against the float model on the bundled example's images.
"""
import os
import sys

import numpy as np
import onnx
import pytest
import torch
from onnx import numpy_helper
from torch import nn

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, cosine, write_dataset  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "tiny_cnn")


# How far a float operator after the last int8 tensor can move a difference
# of its input (the largest row sum of its Jacobian): soft-max at most half of
# it, the shape operators and the conversion not at all.
_TAIL_GAIN = {"Softmax": 0.5, "Reshape": 1.0, "Flatten": 1.0, "Transpose": 1.0, "Squeeze": 1.0,
              "Unsqueeze": 1.0, "Identity": 1.0, "cxDataConvert": 1.0}


def output_step(build, name):
    """The quantisation step of output `name` in its own units: its own step
    for an int8 output; for a float output computed by a float tail (soft-
    max, shape operators) from an int8 tensor, that tensor's step times the
    most the tail can move a difference."""
    step = build.step(name)
    if step:
        return step
    model = onnx.load_from_string(build.onnx_bytes)
    producer = {o: n for n in model.graph.node for o in n.output}
    gain, tensor = 1.0, name
    while not build.step(tensor):
        node = producer[tensor]
        assert node.op_type in _TAIL_GAIN, "output {} has a float tail with {}".format(name, node.op_type)
        gain *= _TAIL_GAIN[node.op_type]
        tensor = node.input[0]
    return gain * build.step(tensor)


def output_bound(build, name, want):
    """How far output `name` may lie from the QDQ model's `want`: 2 of its
    steps, and for a float16 output also float16's own rounding, half a unit
    in the last place for each of a soft-max's exponent, sum and quotient
    (below the 2 steps of an int8 tensor, but above those of an int16 one)."""
    bound = 2.00001 * output_step(build, name)
    if build.table.get(name, {}).get("dtype") == "float16":
        bound += 3 * 2.0 ** -11 * float(np.abs(want).max())
    return bound


def example_images():
    """The bundled example's images as RGB pixels, NCHW float32."""
    import cv2

    with open(os.path.join(EXAMPLE, "dataset.txt")) as f:
        names = [line.strip() for line in f if line.strip()]
    return [cv2.imread(os.path.join(EXAMPLE, n))[:, :, ::-1].transpose(2, 0, 1)[None].astype(np.float32)
            for n in names]


@pytest.mark.parametrize("method", ["channel", "layer"])
def test_bundled_example_int8_on_the_host_equals_its_qdq_model(method, tmp_path):
    mean, std = 127.5, 127.5
    build = Int8Build(os.path.join(EXAMPLE, "tiny_cnn.onnx"), os.path.join(EXAMPLE, "dataset.txt"),
                      [[mean] * 3], [[std] * 3], method)
    float_model = ort_session(os.path.join(EXAMPLE, "tiny_cnn.onnx"))
    name = build.outputs[0]
    for pixels in example_images():
        x = (pixels - mean) / std
        got = build.simulate([pixels], tmp_path)[name]
        want = build.reference({build.inputs[0]: x})[name]
        got = got.reshape(want.shape)
        assert np.abs(got - want).max() <= output_bound(build, name, want)
        assert cosine(got, float_model.run(None, {build.inputs[0]: x})[0]) >= 0.99


# ---------------------------------------------------------------- PyTorch road models

def transformer_relu_block():
    """The road's transformer block with a Relu in place of its GELU: layer
    norms, attention products and soft-max without the custom GELU."""
    import test_road

    block = test_road.TransformerBlock()
    block.mlp[1] = nn.ReLU()
    return block


class StandingBatchNorm(nn.Module):
    """A batch normalisation that no convolution absorbs (after a Concat, one
    of whose inputs is an affine map that becomes one too)."""

    def __init__(self):
        super().__init__()
        self.c, self.bn, self.c2 = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(16), nn.Conv2d(16, 8, 1)

    def forward(self, x):
        a = torch.relu(self.c(x))
        return self.c2(torch.relu(self.bn(torch.cat([a, a * 0.5 + 0.1], 1))))


def road_model(name, directory):
    """(model path, input shape) of one of the road's PyTorch exports."""
    import test_road

    path = os.path.join(str(directory), name + ".onnx")
    if name == "transformer_relu":
        torch.manual_seed(0)
        torch.onnx.export(transformer_relu_block().eval(), (torch.randn(1, 8, 16),), path, opset_version=12,
                          dynamo=False, input_names=["x"], output_names=["y"])
        return path, (1, 8, 16)
    if name == "batchnorm":
        torch.manual_seed(0)
        net = StandingBatchNorm().eval()
        net.bn.running_mean.uniform_(-1, 1)
        net.bn.running_var.uniform_(0.5, 2)
        net.bn.weight.data.uniform_(0.5, 1.5)
        torch.onnx.export(net, (torch.randn(1, 3, 8, 8),), path, opset_version=12, dynamo=False,
                          input_names=["x"], output_names=["y"])
        return path, (1, 3, 8, 8)
    test_road.export(name, path)
    return path, test_road.MODELS[name][1]


def road_build(name, directory, **kwargs):
    """(model path, samples, Int8Build) of a road model calibrated on four
    random samples."""
    path, shape = road_model(name, directory)
    rng = np.random.default_rng(0)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(4)]
    channels = shape[1]
    return path, samples, Int8Build(path, write_dataset(directory, samples), [[0] * channels], [[1] * channels],
                                    **kwargs)


def check_road_build(build, path, samples, workdir):
    """Each output of the host run within its bound of the QDQ model's, and
    the first output near the float model's."""
    float_model = ort_session(path)
    for x in samples:
        got = build.simulate([x], workdir)
        want = build.reference({build.inputs[0]: x})
        for out in build.outputs:
            g = got[out].reshape(want[out].shape)
            assert np.abs(g - want[out]).max() <= output_bound(build, out, want[out]), out
        assert cosine(got[build.outputs[0]], float_model.run(None, {"x": x})[0]) >= 0.99


@pytest.mark.parametrize("name,method", [
    ("cnn", "channel"), ("cnn", "layer"), ("resnet", "channel"), ("resnet", "layer"),
    ("lstm", "channel"), ("lstm", "layer"), ("transformer", "channel"), ("transformer_relu", "channel"),
    ("batchnorm", "channel"),
])
def test_pytorch_road_model_int8_on_the_host_equals_its_qdq_model(name, method, tmp_path):
    path, samples, build = road_build(name, tmp_path, method=method)
    check_road_build(build, path, samples[:2], tmp_path)


# ---------------------------------------------------------------- int16 layers of a hybrid table

@pytest.mark.parametrize("name,layers", [
    ("cnn", {"/features/features.4/Conv_output_0": "int16"}),  # between int8 layers
    ("cnn", {"/fc/Gemm_2conv_output": "int16"}),  # the logits, read by the float16 soft-max
    ("cnn", {"/features/features.0/Conv_output_0": "int16", "/features/features.2/Relu_output_0": "int16",
             "/features/features.3/MaxPool_output_0": "int16"}),  # an int16 run of three operators
])
def test_int16_layers_of_a_hybrid_table_on_the_host_equal_their_qdq_model(name, layers, tmp_path):
    path, samples, build = road_build(name, tmp_path, hybrid=layers)
    for tensor in layers:
        assert build.table[tensor]["dtype"] == "int16"
        assert build.table[tensor]["scale"][0] < 1e-3  # its own int16 parameters, not the int8 ones
    check_road_build(build, path, samples[:2], tmp_path)


# ---------------------------------------------------------------- per-channel axes of square operands

def square_operand_model(path, kind):
    """A constant operand whose two candidate channel axes have one length,
    with ranges that differ by 100 times along the axis the quantiser takes
    (and not along the other): a 4-D MatMul B [1, C, K, N] with N == C
    (channels on axis 1), or Gemm's A, square, with transA=1 (axis 1)."""
    rng = np.random.default_rng(4)
    if kind == "matmul4d":
        w = rng.uniform(-1, 1, (1, 4, 6, 4)) * np.array([1, 0.1, 0.01, 0.3]).reshape(1, 4, 1, 1)
        node = onnx.helper.make_node("MatMul", ["x", "w"], ["y"])
        x, y = [1, 4, 3, 6], [1, 4, 3, 4]
    else:
        w = rng.uniform(-1, 1, (8, 8)) * np.array([1, 0.1, 0.01, 0.3, 1, 0.05, 0.5, 0.02]).reshape(1, 8)
        node = onnx.helper.make_node("Gemm", ["w", "x"], ["y"], transA=1)
        x, y = [8, 5], [8, 5]
    graph = onnx.helper.make_graph([node], "square", [onnx.helper.make_tensor_value_info("x", 1, x)],
                                   [onnx.helper.make_tensor_value_info("y", 1, y)],
                                   [numpy_helper.from_array(w.astype(np.float32), "w")])
    onnx.save(onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 12)]), path)
    return x


@pytest.mark.parametrize("kind", ["matmul4d", "gemm_trans_a"])
def test_square_operands_are_quantised_along_the_quantisers_axis(kind, tmp_path):
    path = str(tmp_path / "square.onnx")
    shape = square_operand_model(path, kind)
    rng = np.random.default_rng(0)
    samples = [rng.uniform(-1, 1, shape).astype(np.float32) for _ in range(4)]
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0] * shape[1]], [[1] * shape[1]])
    assert len(build.table["w"]["scale"]) > 1
    for x in samples[:2]:
        got = build.simulate([x], tmp_path)["y"]
        want = build.reference({"x": x})["y"]
        assert np.abs(got.reshape(want.shape) - want).max() <= output_bound(build, "y", want)
        assert cosine(got, ort_session(path).run(None, {"x": x})[0]) >= 0.999


# ---------------------------------------------------------------- average pools over the pad area

def pool_model(path, size, kernel, strides, pads, include):
    """A convolution (3 -> 8 channels) and then an AveragePool over a
    size x size plane."""
    rng = np.random.default_rng(2)
    w = numpy_helper.from_array((rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32), "w")
    b = numpy_helper.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), "b")
    nodes = [onnx.helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             onnx.helper.make_node("AveragePool", ["c"], ["y"], kernel_shape=kernel, strides=strides,
                                   pads=pads, count_include_pad=include)]
    graph = onnx.helper.make_graph(nodes, "pool", [onnx.helper.make_tensor_value_info("x", 1, [1, 3, size, size])],
                                   [onnx.helper.make_tensor_value_info("y", 1, None)], [w, b])
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 12)])
    onnx.save(onnx.shape_inference.infer_shapes(model), path)


@pytest.mark.parametrize("size,kernel,strides,pads,include", [
    (6, [7, 7], [1, 1], [0, 0, 1, 1], 0),  # a 7 x 7 pool over 6 x 6: 36 positions, not 49
    (5, [3, 3], [2, 2], [1, 1, 0, 0], 0),  # leading pads only
    (5, [3, 3], [1, 1], [1, 1, 1, 1], 0),
    (6, [7, 7], [1, 1], [0, 0, 1, 1], 1),  # the pad counts: 49
    (7, [7, 7], [1, 1], [0, 0, 0, 0], 0),  # no pad at all
])
def test_average_pool_over_the_pad_area_equals_its_qdq_model(size, kernel, strides, pads, include, tmp_path):
    path = str(tmp_path / "pool.onnx")
    pool_model(path, size, kernel, strides, pads, include)
    rng = np.random.default_rng(0)
    samples = [rng.uniform(-1, 1, (1, 3, size, size)).astype(np.float32) for _ in range(4)]
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3])
    step = build.step("y")
    assert step > 0
    for x in samples[:2]:
        got = build.simulate([x], tmp_path)["y"]
        want = build.reference({"x": x})["y"]
        assert np.abs(got.reshape(want.shape) - want).max() <= 1.00001 * step
        assert cosine(got, ort_session(path).run(None, {"x": x})[0]) >= 0.99


# ---------------------------------------------------------------- light architecture models

def light_with_random_weights(name):
    """A light architecture model of the onnx package with He-scaled random
    weights and small random biases and normalisation parameters in place of
    its constant ones (positive variances)."""
    from test_model_build import light_model

    m = light_model(name)
    rng = np.random.default_rng(0)
    params = {}
    # A weight that reaches its reader through a Reshape (Inception v1's
    # classifier) is drawn too: left constant, it makes every logit equal.
    reshaped = {n.output[0]: n.input[0] for n in m.graph.node if n.op_type == "Reshape"}
    for n in m.graph.node:
        if n.op_type in ("Conv", "Gemm", "BatchNormalization"):
            for i, t in enumerate(n.input[1:], 1):
                params[reshaped.get(t, t)] = (n.op_type, i)
    for t in m.graph.initializer:
        if t.name not in params:
            continue
        a = numpy_helper.to_array(t)
        if a.dtype != np.float32:
            continue
        if a.ndim >= 2:
            a = rng.standard_normal(a.shape) * np.sqrt(2.0 / np.prod(a.shape[1:]))
        elif params[t.name] == ("BatchNormalization", 4):
            a = rng.uniform(0.5, 1.5, a.shape)
        elif params[t.name] == ("BatchNormalization", 1):
            a = rng.uniform(0.5, 1.5, a.shape)
        else:
            a = rng.uniform(-0.1, 0.1, a.shape)
        t.CopyFrom(numpy_helper.from_array(a.astype(np.float32), t.name))
    # The last weighted layer scaled so that the logits stay about 8 in size:
    # deep residual nets of such weights reach logits beyond what a float16
    # soft-max holds, and soft-max makes any large logits one-hot.
    x = ((rng.uniform(0, 255, [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim])
          - 127.5) / 64.0).astype(np.float32)
    probe = onnx.ModelProto()
    probe.CopyFrom(m)
    last = probe.graph.node[-1]
    logits = last.input[0] if last.op_type == "Softmax" else last.output[0]
    del probe.graph.output[:]
    probe.graph.output.append(onnx.helper.make_tensor_value_info(logits, onnx.TensorProto.FLOAT, None))
    size = np.abs(ort_session(probe.SerializeToString()).run(None, {m.graph.input[0].name: x})[0]).max()
    layer = [n for n in m.graph.node if n.op_type in ("Conv", "Gemm")][-1]
    scaled = {reshaped.get(t, t) for t in layer.input[1:]}
    for t in m.graph.initializer:
        if t.name in scaled:
            t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t) * np.float32(8.0 / size), t.name))
    return m


# AlexNet, VGG-19 and ZFNet-512 hold 60 to 140 million float weights in their
# fully connected layers: one int8 build of each takes five to eight minutes
# (the graph passes serialise the whole model for every shape inference), so
# they run when QELV_LONG_TESTS is set.
_LONG = pytest.mark.skipif(not os.environ.get("QELV_LONG_TESTS"),
                           reason="a build of several minutes; set QELV_LONG_TESTS=1 to run it")


@pytest.mark.parametrize("name", [
    "light_squeezenet.onnx", "light_shufflenet.onnx", "light_inception_v1.onnx", "light_inception_v2.onnx",
    "light_densenet121.onnx", "light_resnet50.onnx",
    pytest.param("light_bvlc_alexnet.onnx", marks=_LONG), pytest.param("light_vgg19.onnx", marks=_LONG),
    pytest.param("light_zfnet512.onnx", marks=_LONG),
])
def test_light_model_int8_on_the_host_follows_its_qdq_model(name, tmp_path):
    m = light_with_random_weights(name)
    # The logits too, where a soft-max ends the model: random weights make
    # them large enough for a one-hot soft-max that would hide any fault.
    last = m.graph.node[-1]
    softmax = last.op_type == "Softmax"
    if softmax:
        m.graph.output.append(onnx.helper.make_tensor_value_info(last.input[0], onnx.TensorProto.FLOAT, None))
    path = str(tmp_path / name)
    onnx.save(m, path)
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(1)
    images = [rng.uniform(0, 255, shape).astype(np.float32) for _ in range(3)]
    build = Int8Build(path, write_dataset(tmp_path, images), [[127.5] * shape[1]], [[64.0] * shape[1]])
    x = images[0]
    got = build.simulate([x], tmp_path)
    want = build.reference({build.inputs[0]: (x - 127.5) / 64.0})
    assert len(build.outputs) == len(m.graph.output)
    # The soft-max follows the host's own logits, which follow the QDQ model
    # as every other output does. Its exponentials turn the logits' last
    # steps of difference (values near the middle of two codes, which the
    # layers pass on and which move with the machine's float kernels) into
    # relative differences of the probabilities, so it is not held to the
    # QDQ model's soft-max.
    probs = last.output[0] if softmax else None
    for out in build.outputs:
        if out != probs:
            assert cosine(got[out], want[out]) >= 0.999, out
    if softmax:
        x_info = onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, None)
        y_info = onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)
        node = onnx.helper.make_node("Softmax", ["x"], ["y"])
        node.attribute.extend(last.attribute)
        one = onnx.helper.make_model(onnx.helper.make_graph([node], "softmax", [x_info], [y_info]),
                                     opset_imports=[o for o in m.opset_import if o.domain in ("", "ai.onnx")])
        session = ort_session(one.SerializeToString())
        own = session.run(None, {"x": got[last.input[0]].astype(np.float32)})[0]
        assert cosine(got[probs], own) >= 0.999, probs
