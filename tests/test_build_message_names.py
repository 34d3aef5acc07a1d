"""Build messages name what the user's model names: an int8 HardSigmoid
whose ramp lies beyond float32 is refused naming its layer (not its input
tensor, whose range it made infinite), and a build of a model whose nodes
all read the model input gives no warning about where a rewritten node was
put (the insertion's warning, test_net_graph, names a node that reads what
no node makes)."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
from test_float16_range import LIB  # noqa: E402
from test_runtime_inference import errors  # noqa: E402,F401

from qelv import QELV  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def _save(path, nodes, shape, out_shape):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)],
                              initializer=[onnx.numpy_helper.from_array(np.full(shape[-1:] + [8], 0.5, np.float32),
                                                                        "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def _build(path, platform, tmp_path, quantise=True):
    np.save(tmp_path / "s0.npy", np.random.default_rng(0).normal(size=(1, 8)).astype(np.float32))
    (tmp_path / "dataset.txt").write_text(str(tmp_path / "s0.npy") + "\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        return q.build(do_quantization=quantise, dataset=str(tmp_path / "dataset.txt") if quantise else None)
    finally:
        q.release()


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
def test_an_int8_hardsigmoid_of_a_ramp_beyond_float32_is_refused_naming_its_layer(platform, tmp_path, errors):
    path = _save(str(tmp_path / "m.onnx"), [helper.make_node("HardSigmoid", ["x"], ["y"], alpha=1e-30, beta=1e30,
                                                             name="gate")], [1, 8], [1, 8])
    assert _build(path, platform, tmp_path) == -1
    text = "\n".join(m for lvl, m in errors if lvl == "e")
    assert "the layer 'HardSigmoid:gate' (HardSigmoid) cannot be compiled" in text, text
    assert "tensor_name=x" not in text and "scale[0]=inf" not in text, text


def test_a_node_put_first_because_it_reads_only_the_model_input_is_no_warning(tmp_path, errors):
    # The product's rewrite inserts nodes over the model input alone.
    path = _save(str(tmp_path / "m.onnx"), [helper.make_node("MatMul", ["x", "w"], ["y"], name="product")],
                 [1, 4, 16], [1, 4, 8])
    assert _build(path, "zq1530", tmp_path, quantise=False) == 0
    assert not [m for lvl, m in errors if "insert" in m and lvl == "w"], errors
