"""Whole models built for the Lite chips (zq1410, zq1420): the bundled
example, the PyTorch road models and the onnx package's light architecture
models, float and int8. Every build is accepted by the container reader and
every operator it places on the NPU has its tasks; float builds run through
the compiler's host simulation give ONNX Runtime's outputs within float16
tolerance; int8 builds give the outputs of the QDQ model of the same
quantisation table within 2 quantisation steps; the light models' outputs
also keep a cosine of at least 0.998 with it (near-uniform soft-max outputs of
random weights: Inception v2 reaches 0.99891 while within 0.02 steps)."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_host_inference_models as host  # noqa: E402
from int8_support import LIB, Int8Build, cosine, write_dataset  # noqa: E402
from test_int8_simulation import EXAMPLE, output_step, road_model  # noqa: E402
from test_model_file import flatc_json, split_container  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

# The light models whose builds and host runs fit the test time (AlexNet,
# VGG-19, ZFNet-512, DenseNet-121 and ResNet-50 take minutes each on the
# host simulation).
LIGHT = ["light_inception_v1.onnx", "light_inception_v2.onnx", "light_shufflenet.onnx",
         "light_squeezenet.onnx"]
ROAD = ["cnn", "resnet", "lstm", "transformer"]
NPU = 2


def placed(data, tmp_path):
    """(operators on the NPU, operators on the CPU) of a compiled model that
    the container reader accepts; every NPU operator has tasks, every NPU
    convolution lies within the generation's limits."""
    from test_conv_limits import check_layers_within

    assert LIB._model.load(data, check_platform=False)["ok"]
    graph = flatc_json(split_container(data)[1], tmp_path)["Subgraphs"][0]
    check_layers_within(graph, "lite")  # every convolution within the NPU's limits
    ops = graph["Operators"]
    for o in ops:
        if o.get("ExecTarget") == NPU:
            assert o.get("Tasks"), o["Type"]
    return ([o["Type"] for o in ops if o.get("ExecTarget") == NPU],
            [o["Type"] for o in ops if o.get("ExecTarget") != NPU])


def float_check(path, mean, std, samples, platform, tmp_path):
    """The float build on the host simulation equals ONNX Runtime within
    float16 tolerance; its compiled bytes are accepted."""

    data, outs, errs = host.host_build_and_run(path, None, False, mean, std, samples, platform)
    assert outs is not None, errs
    session = ort_session(path)
    name = session.get_inputs()[0].name
    for x, out in zip(samples, outs):
        if x.ndim == 4:
            x = ((x - np.float32(mean).reshape(1, -1, 1, 1)) / np.float32(std).reshape(1, -1, 1, 1))
        ref = session.run(None, {name: x.astype(np.float32)})
        assert len(out) == len(ref)
        for o, r in zip(out, ref):
            assert o.shape == r.shape
            np.testing.assert_allclose(o, r, rtol=2e-2, atol=2e-2 * np.abs(r).max())
    return placed(data, tmp_path)


def int8_check(build, feeds, raw, tmp_path, steps=2, min_cosine=None):
    """The int8 build's host run against its QDQ model: within `steps`
    quantisation steps, and at least `min_cosine` when one is given."""
    got = build.simulate(raw, tmp_path)
    want = build.reference(feeds)
    for out in build.outputs:
        g = got[out].reshape(want[out].shape)
        assert np.abs(g - want[out]).max() <= (steps + 1e-5) * output_step(build, out), out
        if min_cosine is not None:
            assert cosine(g, want[out]) >= min_cosine, out
    return placed(build.qelv, tmp_path)


@pytest.mark.parametrize("platform", ["zq1410", "zq1420"])
def test_bundled_example(platform, tmp_path):
    path, dataset = os.path.join(EXAMPLE, "tiny_cnn.onnx"), os.path.join(EXAMPLE, "dataset.txt")
    from qelv.api import qelv_utils

    samples = [qelv_utils.get_input_img(p[0], "nhwc", [1, 3, 32, 32], "nchw", False).astype(np.float32)
               for p in qelv_utils.get_input_paths(dataset)]
    npu, _ = float_check(path, [127.5] * 3, [127.5] * 3, samples[:1], platform, tmp_path)
    assert "Conv" in npu
    build = Int8Build(path, dataset, [[127.5] * 3], [[127.5] * 3], platform=platform)
    x = samples[0]
    int8_check(build, {build.inputs[0]: (x - 127.5) / 127.5}, [x], tmp_path, steps=2)


@pytest.mark.parametrize("platform", ["zq1410", "zq1420"])
@pytest.mark.parametrize("name", ROAD)
def test_pytorch_road_model(name, platform, tmp_path):
    path, shape = road_model(name, tmp_path)
    rng = np.random.default_rng(0)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(2)]
    channels = shape[1]
    float_check(path, [0] * channels, [1] * channels, samples[:1], platform, tmp_path)
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0] * channels], [[1] * channels],
                      platform=platform)
    int8_check(build, {build.inputs[0]: samples[0]}, [samples[0]], tmp_path, steps=2)


# The AveragePools each light model leaves to the CPU: those whose windows
# reach past the input while count_include_pad is 0 (the pooling unit divides
# every window by the whole kernel, pads included). Inception v1's 7 x 7
# window over a 6 x 6 input with a far pad; the 3 x 3 pools with pads of 1 in
# Inception v2 (7) and ShuffleNet (3).
CPU_AVERAGE_POOLS = {"light_inception_v1.onnx": 1, "light_inception_v2.onnx": 7, "light_shufflenet.onnx": 3,
                     "light_squeezenet.onnx": 0}


@pytest.mark.parametrize("platform", ["zq1410", "zq1420"])
@pytest.mark.parametrize("name", LIGHT)
def test_light_model(name, platform, tmp_path):
    # He-scaled weights that keep every activation within float16.
    path, shape = host.light(name, tmp_path)
    rng = np.random.default_rng(5)
    npu, cpu = float_check(path, [127.5] * 3, [64.0] * 3, [rng.uniform(0, 255, shape).astype(np.float32)],
                           platform, tmp_path)
    print(platform, name, "float, left to the CPU:", sorted(cpu))
    assert "Conv" in npu or "ConvRelu" in npu
    assert cpu.count("AveragePool") == CPU_AVERAGE_POOLS[name]
    images = [rng.uniform(0, 255, shape).astype(np.float32) for _ in range(2)]
    build = Int8Build(path, write_dataset(tmp_path, images), [[127.5] * 3], [[64.0] * 3], platform=platform)
    x = images[0]
    npu, cpu = int8_check(build, {build.inputs[0]: (x - 127.5) / 64.0}, [x], tmp_path, steps=2, min_cosine=0.998)
    print(platform, name, "int8, left to the CPU:", sorted(cpu))
    assert cpu.count("AveragePool") == CPU_AVERAGE_POOLS[name]
