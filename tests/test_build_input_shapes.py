"""Model inputs without a shape: an ONNX graph input that records no shape
(an unknown rank) is not a scalar. The load refuses it, naming the input and
how to give its shape, instead of a build that returns 0 for a model whose
host run then refuses every input; the same model with the shape given by
the load builds and runs as ONNX Runtime does, and a true scalar input still
loads."""

import logging
import re

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from qelv import QELV
from conftest import ort_session

_ANSI = re.compile(r"\x1b\[[0-9;]*m")
SHAPE = [1, 3, 4, 4]


def _save(tmp_path, nodes, inits=(), x_shape=None, name="m.onnx"):
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, x_shape)],
                         [h.make_tensor_value_info("y", T.FLOAT, None)], list(inits))
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / name)
    onnx.save(model, path)
    return path


def _relu(tmp_path, x_shape=None):
    return _save(tmp_path, [h.make_node("Relu", ["x"], ["y"])], x_shape=x_shape)


def _conv(tmp_path, x_shape=None):
    w = nh.from_array(np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    nodes = [h.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), h.make_node("Relu", ["c"], ["y"])]
    return _save(tmp_path, nodes, [w], x_shape=x_shape)


def _torch_dynamic_axes(tmp_path, x_shape=None):
    # A PyTorch export with dynamic axes: the input records its rank, its
    # batch and spatial sizes by name only.
    import torch

    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU()).eval()
    path = str(tmp_path / "dynamic.onnx")
    torch.onnx.export(net, (torch.randn(*SHAPE),), path, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["y"], dynamic_axes={"x": {0: "n", 2: "h", 3: "w"}, "y": {0: "n", 2: "h", 3: "w"}})
    return path


MODELS = [("relu", _relu), ("conv", _conv)]
# Models whose input shape the load's sizes give.
GIVEN = MODELS + [("torch-dynamic-axes", _torch_dynamic_axes)]


def _errors(log):
    return [_ANSI.sub("", line) for line in log.text(logging.ERROR).splitlines()]


@pytest.mark.parametrize("make", [m[1] for m in MODELS], ids=[m[0] for m in MODELS])
def test_an_input_without_shape_fails_the_load_naming_it(tmp_path, log, make):
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(make(tmp_path)) == -1
        assert q.build(do_quantization=False) == -1
    finally:
        q.release()
    refusal = [e for e in _errors(log) if "Invalid input_shape = None for input 0" in e]
    assert refusal, _errors(log)
    assert "'x'" in refusal[0] and "input_size_list" in refusal[0]


def test_a_loader_given_the_sizes_reports_the_shapeless_input_against_them(tmp_path, log):
    # The framework loaders hand the graph build the sizes they were given
    # (they take no ``inputs``): the refusal is the conflict with them.
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        with pytest.raises(Exception):
            q.qelv_base._create_ir_and_inputs_meta(onnx.load(_relu(tmp_path)), None, [SHAPE])
    finally:
        q.release()
    errors = _errors(log)
    assert any("Invalid input_shape = None for input 0, it's conflict with input_size_list = [1, 3, 4, 4]!" in e
               for e in errors), errors
    assert not any("inputs=" in e for e in errors), errors


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("make", [m[1] for m in GIVEN], ids=[m[0] for m in GIVEN])
def test_the_shape_given_by_the_load_builds_and_runs(tmp_path, platform, make):
    path = make(tmp_path)
    x = np.random.default_rng(1).standard_normal(SHAPE).astype(np.float32)
    so = ort.SessionOptions()
    so.log_severity_level = 3
    want = ort_session(path, so).run(None, {"x": x})[0]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path, inputs=["x"], input_size_list=[SHAPE]) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], data_format="nchw")[0].reshape(want.shape)
    finally:
        q.release()
    # float16 inside the compiled model
    assert np.abs(got - want).max() <= 2.0 ** -9 * max(1.0, np.abs(want).max())


def test_a_scalar_input_is_not_taken_for_one_without_shape(tmp_path):
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(_relu(tmp_path, x_shape=[])) == 0
        assert q.qelv_base.inputs_meta["attrs"]["x"]["shape"] == []
    finally:
        q.release()
