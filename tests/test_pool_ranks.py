"""Pools over one axis or three, on every chip: a pool over one axis is built
as one over a plane whose added axis the window reads with extent, stride
and dilation 1, and runs on the host with ONNX Runtime's results; a pool over
three axes, which neither the NPU nor the interpreter pools, is refused
before emission, naming the node (both once built with status 0, and their
host run then stopped: "the interpreter pools two-dimensional planes only").
"""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB  # noqa: E402
from test_conv_limits import CHIP_BUILDS, chip_build, cosine  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")

# (operator, pooled extents, attributes)
POOLS = [
    ("MaxPool", [16], dict(kernel_shape=[3], strides=[2], pads=[1, 1])),
    ("MaxPool", [15], dict(kernel_shape=[2], strides=[2], ceil_mode=1)),
    ("MaxPool", [17], dict(kernel_shape=[3], strides=[1], pads=[2, 0])),
    ("AveragePool", [16], dict(kernel_shape=[3], strides=[1], pads=[1, 1])),
    ("AveragePool", [16], dict(kernel_shape=[3], strides=[2], pads=[1, 1], count_include_pad=1)),
    ("AveragePool", [16], dict(kernel_shape=[3], strides=[2], ceil_mode=1)),
    ("GlobalMaxPool", [20], {}),
    ("GlobalAveragePool", [20], {}),
    ("MaxPool", [4, 6, 6], dict(kernel_shape=[2, 2, 2], strides=[2, 2, 2])),
    ("AveragePool", [4, 6, 6], dict(kernel_shape=[3, 3, 3], pads=[1, 1, 1, 1, 1, 1], count_include_pad=1)),
    ("AveragePool", [5, 6, 6], dict(kernel_shape=[2, 2, 2], strides=[2, 2, 2], ceil_mode=1)),
    ("GlobalAveragePool", [4, 6, 6], {}),
    ("GlobalMaxPool", [4, 6, 6], {}),
]
C = 3


def pool_model(tmp_path, op, extents, attrs):
    """A model of an image input [1, C, 1, L] (or [1, C, D, H W]) reshaped to
    the pool's rank, the pool and its output; its path and input shape."""
    shape = [1, C, 1, extents[0]] if len(extents) == 1 else [1, C, extents[0], extents[1] * extents[2]]
    to = helper.make_tensor("to", TensorProto.INT64, [2 + len(extents)], [1, C] + extents)
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "to"], ["r"], name="reshape"),
         helper.make_node(op, ["r"], ["y"], name="pool", **attrs)], "pool",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [to])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    model = onnx.shape_inference.infer_shapes(model)
    path = str(tmp_path / "pool.onnx")
    onnx.save(model, path)
    return path, shape


@pytest.mark.parametrize("chip,quantise", CHIP_BUILDS)
@pytest.mark.parametrize("op,extents,attrs", POOLS)
def test_pools_over_one_axis_run_and_over_three_are_refused(tmp_path, monkeypatch, log, op, extents, attrs, chip,
                                                             quantise):
    path, shape = pool_model(tmp_path, op, extents, attrs)
    if len(extents) == 3:
        with pytest.raises(AssertionError):
            chip_build(path, shape, chip, quantise, tmp_path, monkeypatch)
        assert ("{}(name=\"pool\"): its input 'r' of shape {} is pooled over 3 axes; the NPU and the interpreter "
                "pool over one or two axes only".format(op, [1, C] + extents)) in log.text()
        assert "the interpreter pools" not in log.text()
        return
    _, outs, refs = chip_build(path, shape, chip, quantise, tmp_path, monkeypatch)
    assert isinstance(outs, list), outs
    assert np.asarray(outs[0]).size == refs[0].size
    assert cosine(outs[0], refs[0]) >= (0.999 if quantise else 0.9999), (chip, quantise)
    got = np.asarray(outs[0], np.float64).reshape(refs[0].shape)
    # int8: within two steps of a code over the reference's range.
    step = (refs[0].max() - min(refs[0].min(), 0)) / 255
    np.testing.assert_allclose(got, refs[0], atol=2 * step if quantise else 4e-3)


@pytest.mark.parametrize("op,extents,attrs", [p for p in POOLS if len(p[1]) == 1])
def test_pools_over_one_axis_compile_for_t4_and_run_on_the_host(tmp_path, op, extents, attrs):
    from test_emit_t4_models import FloatBuild, compile_t4

    path, shape = pool_model(tmp_path, op, extents, attrs)
    b = FloatBuild(path, [127.5] * C, [64.0] * C)
    status, errors, _ = compile_t4(b.config, b.norm, b.onnx_bytes)
    assert status == 0, errors
    x = np.random.default_rng(4).uniform(0, 255, shape).astype(np.float32)
    session = ort_session(path)
    ref = session.run(None, {"x": ((x - 127.5) / 64.0).astype(np.float32)})[0]
    got = b.simulate([x], tmp_path)["y"]
    assert cosine(got, ref) >= 0.9999
    np.testing.assert_allclose(np.asarray(got, np.float64).reshape(ref.shape), ref, atol=4e-3)
