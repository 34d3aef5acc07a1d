"""A model whose input is an image's bytes (a uint8 input that the network
casts to float first): its float and int8 builds for the host run on the
compiler's interpreter and give ONNX Runtime's values, instead of a build
that returns 0 for a model whose first run fails for want of the cast's
kernel."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h

from qelv import QELV

SHAPE = [1, 3, 4, 4]


@pytest.fixture
def byte_model(tmp_path):
    nodes = [h.make_node("Cast", ["x"], ["c"], to=T.FLOAT), h.make_node("Relu", ["c"], ["y"])]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.UINT8, SHAPE)],
                         [h.make_tensor_value_info("y", T.FLOAT, SHAPE)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "bytes.onnx")
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("platform, quantised", [("zq1530", False), ("zq1410", False), ("zq1530", True),
                                                 ("zv0710", True)])
def test_a_byte_input_cast_to_float_builds_and_runs(tmp_path, byte_model, platform, quantised):
    rng = np.random.default_rng(0)
    dataset = tmp_path / "dataset.txt"
    lines = []
    for i in range(3):
        sample = rng.integers(0, 256, [SHAPE[0], SHAPE[2], SHAPE[3], SHAPE[1]]).astype(np.uint8)
        sample.reshape(-1)[:2] = (0, 255)
        np.save(tmp_path / "s{}.npy".format(i), sample)
        lines.append(str(tmp_path / "s{}.npy".format(i)))
    dataset.write_text("\n".join(lines) + "\n")
    x = rng.integers(0, 256, SHAPE).astype(np.uint8)
    want = ort.InferenceSession(byte_model, providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(byte_model) == 0
        assert q.build(do_quantization=quantised, dataset=str(dataset) if quantised else None) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], data_format="nchw")
    finally:
        q.release()
    assert got is not None
    err = np.abs(got[0].reshape(want.shape) - want).max()
    # float16 holds every byte exactly; int8 is within one step of 255 / 255
    assert err <= (1.0 if quantised else 0.0), err
