"""One precision per float build: a float32 constant in front of a feature
(a query table, positions, a numerator, a Gather from a constant table) in a
float16 build reaches an operator that has the kernel for it; the compiled
model runs on the host with ONNX Runtime's results within float16 precision.
Before, "The interpreter has no kernel for MatMul ... with input 0 float,
input 1 float16, output 0 float16" (and for Div and Pow) stopped the run."""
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
RNG = np.random.default_rng(8)


def const(name, shape, low=0.5, high=1.5):
    return numpy_helper.from_array(RNG.uniform(low, high, shape).astype(np.float32), name)


# name: (nodes after Relu(x) -> "r", constants, input shape, output shape)
CASES = {
    "matmul_table_first": ([helper.make_node("MatMul", ["C", "r"], ["y"])],
                           [const("C", [1, 16, 8])], [1, 8, 24], [1, 16, 24]),
    "matmul_positions": ([helper.make_node("Add", ["Q", "P"], ["qp"]), helper.make_node("MatMul", ["qp", "r"], ["y"])],
                         [const("Q", [1, 10, 8]), const("P", [1, 10, 8])], [1, 8, 24], [1, 10, 24]),
    "gather_table_matmul": ([helper.make_node("Gather", ["E", "I"], ["g"], axis=0),
                             helper.make_node("MatMul", ["g", "r"], ["y"])],
                            [const("E", [50, 8]), numpy_helper.from_array(np.array([[3, 1, 4, 1, 5]], np.int64), "I")],
                            [1, 8, 6], [1, 5, 6]),
    "div_numerator": ([helper.make_node("Div", ["C", "r"], ["y"])], [const("C", [1, 8, 4, 6])], [1, 8, 4, 6],
                      [1, 8, 4, 6]),
    "pow_base": ([helper.make_node("Pow", ["C", "r"], ["y"])], [const("C", [1, 8, 4, 6])], [1, 8, 4, 6],
                 [1, 8, 4, 6]),
    "sub_concat": ([helper.make_node("Sub", ["C", "r"], ["s"]), helper.make_node("Concat", ["C", "s"], ["y"], axis=1)],
                   [const("C", [1, 8, 4, 6])], [1, 8, 4, 6], [1, 16, 4, 6]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_float32_constant_in_front_of_a_feature_runs_in_a_float16_build(tmp_path, name):
    nodes, inits, shape, out = CASES[name]
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"])] + nodes, name,
                              [helper.make_tensor_value_info("x", F, shape)],
                              [helper.make_tensor_value_info("y", F, out)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    x = RNG.uniform(0.5, 2.0, shape).astype(np.float32)
    _, outs, errors = host_build_and_run(path, None, False, [0.0] * shape[1], [1.0] * shape[1], [x])
    assert outs is not None, errors
    ref = ort_session(path).run(None, {"x": x})[0]
    got = outs[0][0].reshape(ref.shape)
    assert float(np.abs(got - ref).max()) <= 4e-3 * float(np.abs(ref).max())

