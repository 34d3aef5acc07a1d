"""A float model built for zq1530 through the package's road, then run by the
compiler's host simulation (libqelvc.simulator with the configuration the
package compiles with): the output dumps it writes, found by name as the
package finds them, equal ONNX Runtime's outputs within float16 tolerance."""
import os
import re
import sys

import numpy as np
import onnx
from onnx import numpy_helper
import pytest
import torch
from torch import nn

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


class Elementwise(nn.Module):
    def forward(self, x):
        return torch.sigmoid(torch.relu(x) + x) * 2.0 - x


class Fused(nn.Module):
    """Pairs the NPU runs as one operator: an Add read only by a Relu and a
    Transpose read only by a Reshape."""

    def forward(self, x):
        return torch.relu(x + torch.sigmoid(x)).permute(0, 2, 3, 1).reshape(1, 16, 4, 3)


class CNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2))
        self.fc = nn.Linear(8 * 4 * 4, 10)

    def forward(self, x):
        return torch.softmax(self.fc(torch.flatten(self.features(x), 1)), 1)


def dumped_output(directory, name):
    """The float dump of graph output `name`, as the package looks it up."""
    key = "OutputOperator_" + name.replace("/", "_").replace(".", "_").replace(":", "_")
    found = [f for f in os.listdir(directory) if re.match(r"^\d+_{}_shape".format(key), f)
             and f.endswith("_float.npy")]
    assert len(found) == 1, os.listdir(directory)
    return np.load(os.path.join(directory, found[0]))


def simulate(model_path, x, tmp_path):
    """(status, errors, dump directory) of a float build and host run."""
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
        assert q.load_onnx(model_path) == 0
        assert q.build(do_quantization=False) == 0
        base = q.qelv_base
        config = base._compiler_config(LIB, base.ir)
        norm = base._compiler_normalize(LIB, {})
        config.dump_dir = str(tmp_path / "dumps") + "/"
        config.verbose_level = 4  # the level from which the outputs are dumped
        onnx_bytes = base.ir.model.SerializeToString()
    finally:
        q.release()
    status = LIB.simulator(config, norm, onnx_bytes, [np.ascontiguousarray(x.transpose(0, 2, 3, 1))])
    return status, LIB.last_errors(), str(tmp_path / "dumps")


@pytest.mark.parametrize("cls", [Elementwise, Fused, CNN], ids=["elementwise", "fused", "cnn"])
def test_float_model_simulated_for_zq1530_equals_onnx_runtime(cls, tmp_path):
    torch.manual_seed(0)
    path = str(tmp_path / "m.onnx")
    torch.onnx.export(cls().eval(), (torch.randn(1, 3, 8, 8),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    x = np.random.default_rng(0).standard_normal((1, 3, 8, 8)).astype(np.float32)
    status, errors, dumps = simulate(path, x, tmp_path)
    assert status == 0, errors
    ref = ort_session(path).run(None, {"x": x})[0]
    out = dumped_output(dumps, "y")
    assert out.dtype == np.float32 and out.shape == ref.shape
    np.testing.assert_allclose(out, ref, rtol=5e-3, atol=5e-3)


def test_light_squeezenet_simulated_for_zq1530_equals_onnx_runtime(tmp_path):
    """The onnx package's SqueezeNet (fused Conv and Relu, pooling, Concat,
    a global average and soft-max over 1000 classes) with random weights of
    He scale in place of its constant ones."""
    from test_model_build import light_model

    m = light_model("light_squeezenet.onnx")
    rng = np.random.default_rng(0)
    for t in m.graph.initializer:
        a = numpy_helper.to_array(t)
        if a.dtype == np.float32 and a.ndim == 4:
            a = rng.standard_normal(a.shape) * np.sqrt(2.0 / np.prod(a.shape[1:]))
        elif a.dtype == np.float32:
            a = rng.uniform(-0.1, 0.1, a.shape)
        t.CopyFrom(numpy_helper.from_array(a.astype(np.float32), t.name))
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    x = rng.standard_normal((1, 3, 224, 224)).astype(np.float32)
    status, errors, dumps = simulate(path, x, tmp_path)
    assert status == 0, errors
    name = m.graph.output[0].name
    ref = ort_session(path).run(None, {m.graph.input[0].name: x})[0]
    out = dumped_output(dumps, name).reshape(ref.shape)
    # Soft-max scores of float16 arithmetic through 26 convolutions.
    np.testing.assert_allclose(out, ref, rtol=2e-2, atol=5e-3)
    assert np.argmax(out) == np.argmax(ref)


@pytest.mark.parametrize("kind", ["npy", "png"])
def test_input_files_of_the_simulator_entry(kind, tmp_path):
    """The ten-argument form reads its inputs from files (an NHWC .npy array,
    an image) and normalises them with the given means and stds."""
    import cv2

    torch.manual_seed(0)
    path = str(tmp_path / "m.onnx")
    torch.onnx.export(Elementwise().eval(), (torch.randn(1, 3, 8, 8),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    onnx.save(onnx.shape_inference.infer_shapes(onnx.load(path)), path)  # the compiler needs typed values
    rng = np.random.default_rng(1)
    pixels = rng.integers(0, 255, (8, 8, 3), endpoint=True).astype(np.uint8)
    means, stds = [127.5, 100.0, 50.0], [64.0, 32.0, 16.0]
    if kind == "npy":
        source = str(tmp_path / "in.npy")
        np.save(source, pixels[None].astype(np.float32))
        nhwc = pixels[None].astype(np.float32)
    else:
        source = str(tmp_path / "in.png")
        cv2.imwrite(source, pixels[:, :, ::-1])  # OpenCV writes BGR
        nhwc = pixels[None].astype(np.float32)
    x = ((nhwc - np.float32(means)) / np.float32(stds)).transpose(0, 3, 1, 2).astype(np.float32)
    dumps = str(tmp_path / "dumps") + "/"
    status = LIB.simulator("CORVU v2", "float16", path, source, dumps, ",".join(map(str, means)),
                           ",".join(map(str, stds)), "0,1,2", "", 4)
    assert status == 0, LIB.last_errors()
    ref = ort_session(path).run(None, {"x": x})[0]
    np.testing.assert_allclose(dumped_output(dumps, "y"), ref, rtol=5e-3, atol=5e-3)
