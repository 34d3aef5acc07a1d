"""Whole models whose Concat has a constant input, or whose PRelu has a slope
per channel (alone or fused into a convolution, beside a fused LeakyRelu), compiled for the T3 chips: the constant is converted for the NPU,
so the Concat (or PRelu) runs there with its tasks. Float builds (zv0710) run
on the host equal to ONNX Runtime within float16 tolerance; int8 builds (and
V2's, whose host run the fused activations share) equal the QDQ model of their
quantisation table within 2 quantisation steps."""
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from int8_support import LIB, Int8Build, write_dataset
from test_emit_t3_elementwise_models import FLOAT_TOLERANCE, float_build, float_simulate, operators
from test_emit_t3_models import mini_operators
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
NPU = 2


def model(nodes, shape, inits):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)]))


def const(shape, name="c", seed=5):
    return numpy_helper.from_array(np.random.default_rng(seed).uniform(-1.5, 1.5, shape).astype(np.float32), name)


def concat(x_shape, c_shape, axis, const_first=False):
    """Relu(x) and a constant joined along axis."""
    inputs = ["c", "r"] if const_first else ["r", "c"]
    return model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Concat", inputs, ["y"], axis=axis)],
                 x_shape, [const(c_shape)])


def conv_with(activation, inits=()):
    """A convolution whose negative values reach far below those of its
    activation's output (slopes 0.05 to 0.4): the fused activation must see
    them before the output's requantisation."""
    return model([helper.make_node("Conv", ["x", "w"], ["t"], pads=[1, 1, 1, 1]), activation],
                 [1, 3, 8, 8], [const([16, 3, 3, 3], "w", 7), *inits])


def conv_prelu():
    slope = numpy_helper.from_array(np.linspace(0.05, 0.4, 16, dtype=np.float32).reshape(16, 1, 1), "s")
    return conv_with(helper.make_node("PRelu", ["t", "s"], ["y"]), [slope])


# name -> (model, operator type that must run on the NPU)
MODELS = {
    "ConstantLast": (lambda: concat([1, 16, 4, 4], [1, 5, 4, 4], 1), "Concat"),
    "ConstantFirst": (lambda: concat([1, 3, 4, 4], [1, 16, 4, 4], 1, const_first=True), "Concat"),
    "ConstantRows": (lambda: concat([1, 3, 4, 4], [1, 3, 2, 4], 2), "Concat"),
    "ConstantColumns": (lambda: concat([1, 3, 4, 5], [1, 3, 4, 7], 3), "Concat"),
    # The same constant read by an Add and by the Concat.
    "ConstantSharedWithAdd": (lambda: model([helper.make_node("Add", ["x", "c"], ["a"]),
                                             helper.make_node("Concat", ["a", "c"], ["y"], axis=1)],
                                            [1, 16, 4, 4], [const([1, 16, 4, 4])]), "Concat"),
    # ... and by an Add after the Concat (rows joined, then pooled back).
    "ConstantSharedAfterConcat": (lambda: model([helper.make_node("Relu", ["x"], ["r"]),
                                                 helper.make_node("Concat", ["r", "c"], ["j"], axis=2),
                                                 helper.make_node("MaxPool", ["j"], ["p"], kernel_shape=[2, 1],
                                                                  strides=[2, 1]),
                                                 helper.make_node("Add", ["p", "c"], ["y"])],
                                                [1, 16, 4, 4], [const([1, 16, 4, 4])]), "Concat"),
    "PReluPerChannel": (lambda: model([helper.make_node("PRelu", ["x", "s"], ["y"])], [1, 16, 4, 4],
                                      [const([16, 1, 1], "s", 2)]), "PRelu"),
    "ConvPRelu": (conv_prelu, "ConvPRelu"),  # the PRelu fused into the convolution's task
    "ConvLeakyRelu": (lambda: conv_with(helper.make_node("LeakyRelu", ["t"], ["y"], alpha=0.1)), "ConvLeakyRelu"),
}


# The T3 convolution takes integer features only: a float Conv stays on the CPU.
FLOAT = sorted(set(MODELS) - {"ConvPRelu", "ConvLeakyRelu"})


def shape_of(m):
    return [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]


def sample(m, seed=0):
    return np.random.default_rng(seed).uniform(-2, 2, shape_of(m)).astype(np.float32)


def npu_types(ops, mini):
    """The operator types the build runs on the NPU, with tasks."""
    if mini:
        return {o["type"] for o in ops if o["target"] != "CPU" and o["taskinfo"]["task_number"] > 0}
    return {t for t, o in ops.items() if o.get("ExecTarget") == NPU and o.get("Tasks")}


@pytest.mark.parametrize("name", FLOAT)
def test_float_build_runs_the_constant_operand_on_the_npu_and_equals_onnx_runtime(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    m, npu_type = MODELS[name][0](), MODELS[name][1]
    npu = npu_types(operators(float_build(m), tmp_path), mini=False)
    assert npu_type in npu, npu
    x = sample(m)
    want = ort_session(m.SerializeToString()).run(None, {"x": x})[0]
    got = float_simulate(m, x, tmp_path).reshape(want.shape)
    assert np.abs(got - want).max() <= FLOAT_TOLERANCE * max(1.0, np.abs(want).max())


@pytest.mark.parametrize("platform, model_type", [("zv0710", "mini"), ("zv0720", "full"), ("zq1530", "full")])
@pytest.mark.parametrize("name", sorted(MODELS))
def test_int8_build_runs_the_constant_operand_on_the_npu_within_two_steps(name, platform, model_type, tmp_path,
                                                                          monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
    m, npu_type = MODELS[name][0](), MODELS[name][1]
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    samples = [sample(m, seed) for seed in range(4)]
    channels = shape_of(m)[1]
    b = Int8Build(path, write_dataset(tmp_path, samples), [[0] * channels], [[1] * channels], platform=platform)
    mini = model_type == "mini"
    ops = mini_operators(b.qelv) if mini else operators(b.qelv, tmp_path)
    npu = npu_types(ops, mini)
    assert npu_type in npu, npu
    step = b.step("y")
    assert step > 0
    for x in samples[:2]:
        got = b.simulate([x], tmp_path)["y"]
        want = b.reference({"x": x})["y"]
        assert np.abs(got.reshape(want.shape) - want).max() <= 2.00001 * step
