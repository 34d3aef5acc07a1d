"""What ``inference`` takes as a model's inputs, on the quantisation
simulator and on the compiler's host run: inputs of no axes, the element
types each back-end runs, and the inputs of a cut model in the order that
the user named them."""
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc  # noqa: E402
from test_runtime_inference import errors, logged  # noqa: E402,F401
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def _save(tmp_path, nodes, inputs, outputs, name="m.onnx", initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / name)
    onnx.save(model, path)
    return path


def _ort(path, feed):
    return ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, feed)


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("target", [None, "compiler"], ids=["simulator", "compiler"])
def test_an_input_of_no_axes_runs_and_gives_an_output_of_no_axes(quantise, target, tmp_path):
    path = _save(tmp_path, [helper.make_node("Mul", ["x", "x"], ["y"]), helper.make_node("Sigmoid", ["y"], ["z"])],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [])],
                 [helper.make_tensor_value_info("z", TensorProto.FLOAT, [])])
    dataset = None
    if quantise:
        for k, v in enumerate((0.7, -1.3, 1.6)):
            np.save(str(tmp_path / "x{}.npy".format(k)), np.array(v, np.float32))
        dataset = str(tmp_path / "ds.txt")
        with open(dataset, "w") as f:
            f.write("x0.npy\nx1.npy\nx2.npy\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset) == 0
        assert q.init_runtime(target=target) == 0
        x = np.array(1.1, np.float32)
        got = q.inference([x])
    finally:
        q.release()
    assert got is not None and len(got) == 1
    assert isinstance(got[0], np.ndarray) and got[0].shape == ()
    np.testing.assert_allclose(got[0], _ort(path, {"x": x})[0], atol=2e-2 if quantise else 2e-3)
