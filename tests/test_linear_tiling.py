"""A linear layer over many tokens (a speech encoder's 384 x 384 layers over
700 or 1,500 frames) compiles to a convolution that tiles the tokens, not to
one set of tasks per token; the host run gives ONNX Runtime's results."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from test_host_inference_models import LIB, host_build_and_run  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

F = TensorProto.FLOAT
RNG = np.random.default_rng(9)


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("tokens", [700, 1500])
def test_a_linear_layer_over_many_tokens_is_tiled_by_rows(tmp_path, tokens, quantise):
    """A 384 x 384 linear layer over 700 or 1,500 tokens: the tokens run along
    the convolution's width, tiled, not one set of tasks per token (4,200
    and 9,000 tasks, 5.6 and 11.8 MB of file for 0.59 MB of weights)."""
    from test_conv_limits import npu_layers

    weight = (RNG.standard_normal((384, 384)) / 20).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["m"]), helper.make_node("Add", ["m", "B"], ["y"])], "linear",
        [helper.make_tensor_value_info("x", F, [1, tokens, 384])],
        [helper.make_tensor_value_info("y", F, [1, tokens, 384])],
        [numpy_helper.from_array(weight, "W"), numpy_helper.from_array(RNG.uniform(-0.1, 0.1, 384).astype(np.float32), "B")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "linear.onnx")
    onnx.save(model, path)
    x = RNG.standard_normal((1, tokens, 384)).astype(np.float32)
    dataset = None
    if quantise:
        np.save(tmp_path / "x.npy", x)
        (tmp_path / "data.txt").write_text("x.npy\n")
        dataset = str(tmp_path / "data.txt")
    data, outs, errors = host_build_and_run(path, dataset, quantise, [0.0] * tokens, [1.0] * tokens, [x])
    assert outs is not None, errors
    _, ops = npu_layers(data, tmp_path)
    tasks = sum(len(o.get("Tasks", [])) for o in ops)
    assert 0 < tasks <= 200, tasks
    assert len(data) <= (weight.nbytes + 384 * 4) * (0.5 if quantise else 1.0), len(data)
    ref = ort_session(path).run(None, {"x": x})[0]
    got, want = np.ravel(outs[0][0]).astype(np.float64), np.ravel(ref).astype(np.float64)
    assert got @ want / (np.linalg.norm(got) * np.linalg.norm(want)) >= (0.999 if quantise else 0.9999)
