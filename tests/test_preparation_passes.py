"""The NPU preparation passes (libqelvc._npu): batch-norm folding, explicit
pads for auto_pad, zero biases, fusion of operator pairs, secondary nodes
behind graph outputs, and the dropping of conversions between equal types.
Rewritten graphs are checked against ONNX Runtime on the original model."""
import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import load_libqelvc

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_npu"),
                                reason="libqelvc with its NPU passes entry is not built")
NPU = getattr(_LIB, "_npu", None)


def model_of(nodes, x_shape, inits, outputs=("y",)):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    return onnx.shape_inference.infer_shapes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]))


def run(model, x):
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(None, {"x": x})


def passes(model, steps, target="CORVU v2"):
    r = NPU.run(model.SerializeToString(), target, steps)
    assert r["status"] == 0, r["error"]
    return r


def ops(r, kind=None):
    return [o for o in r["operators"] if kind is None or o["type"] == kind]


def array(r, name):
    v = r["values"][name]
    return np.frombuffer(v["data"], dtype=np.float32).reshape(v["dims"])


def test_batch_norm_folds_mean_and_variance():
    rng = np.random.default_rng(0)
    c = 8
    inits = {"s": rng.uniform(0.5, 2, c).astype(np.float32), "b": rng.standard_normal(c).astype(np.float32),
             "m": rng.standard_normal(c).astype(np.float32), "v": rng.uniform(0.1, 3, c).astype(np.float32)}
    bn = helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=1e-3)
    model = model_of([bn], [2, c, 5, 5], inits)
    r = passes(model, ["QELVBnQuant"])
    (op,) = ops(r, "BatchNormalization")
    assert op["attributes"]["epsilon"] == 0
    folded = {k: array(r, n) for k, n in zip("sbmv", op["inputs"][1:])}
    np.testing.assert_array_equal(folded["m"], 0)
    np.testing.assert_array_equal(folded["v"], 1)
    again = model_of([helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=0.0)],
                     [2, c, 5, 5], folded)
    x = rng.standard_normal([2, c, 5, 5]).astype(np.float32)
    np.testing.assert_allclose(run(again, x)[0], run(model, x)[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("auto_pad,strides,kernel", [
    ("SAME_UPPER", [2, 2], [4, 4]), ("SAME_LOWER", [2, 2], [4, 4]), ("SAME_UPPER", [1, 1], [3, 2]),
    ("VALID", [2, 1], [3, 3]),
])
def test_auto_pad_becomes_explicit_pads(auto_pad, strides, kernel):
    rng = np.random.default_rng(1)
    w = rng.standard_normal([4, 3] + kernel).astype(np.float32)
    conv = helper.make_node("Conv", ["x", "w"], ["y"], auto_pad=auto_pad, strides=strides)
    model = model_of([conv], [1, 3, 9, 10], {"w": w})
    r = passes(model, ["QELVTurnAutoPad"])
    (op,) = ops(r, "Conv")
    assert op["attributes"]["auto_pad"] == b"NOTSET"
    explicit = model_of([helper.make_node("Conv", ["x", "w"], ["y"], pads=op["attributes"]["pads"],
                                          strides=strides)], [1, 3, 9, 10], {"w": w})
    x = rng.standard_normal([1, 3, 9, 10]).astype(np.float32)
    np.testing.assert_allclose(run(explicit, x)[0], run(model, x)[0], rtol=1e-5, atol=1e-5)


def test_convolution_without_bias_gets_a_zero_bias():
    w = np.ones([6, 3, 1, 1], np.float32)
    model = model_of([helper.make_node("Conv", ["x", "w"], ["y"])], [1, 3, 4, 4], {"w": w})
    r = passes(model, ["QELVAddConvBias"])
    (op,) = ops(r, "Conv")
    assert len(op["inputs"]) == 3 and op["inputs"][2] == "w_bias"
    np.testing.assert_array_equal(array(r, "w_bias"), np.zeros(6, np.float32))


def test_fusion_of_operator_pairs():
    rng = np.random.default_rng(2)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], "conv"), helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("Add", ["r", "r"], ["a"]), helper.make_node("Relu", ["a"], ["ar"]),
             helper.make_node("Transpose", ["ar"], ["t"], perm=[0, 2, 3, 1]),
             helper.make_node("Reshape", ["t", "shape"], ["y"])]
    model = model_of(nodes, [1, 3, 4, 4], {"w": rng.standard_normal([6, 3, 1, 1]).astype(np.float32),
                                           "shape": np.array([1, 96], np.int64)})
    r = passes(model, ["QELVFuseOptimizerPass"])
    kinds = [o["type"] for o in ops(r) if o["type"] != "Initializer"]
    assert kinds == ["InputOperator", "ConvRelu", "AddRelu", "TransposeReshape", "OutputOperator"]
    conv = ops(r, "ConvRelu")[0]
    assert conv["inputs"] == ["x", "w"] and conv["outputs"] == ["r"] and conv["name"] == "Conv:conv"
    # A result that is also a graph output is not fused away.
    model = model_of(nodes[:2], [1, 3, 4, 4], {"w": rng.standard_normal([6, 3, 1, 1]).astype(np.float32)},
                     outputs=("c", "r"))
    kinds = [o["type"] for o in ops(passes(model, ["QELVFuseOptimizerPass"]))]
    assert "Conv" in kinds and "Relu" in kinds and "ConvRelu" not in kinds


@pytest.mark.parametrize("target,expected", [("CORVU v2", 1), ("CORVU lite", 1), ("CORVU t4", 0)])
def test_secondary_node_behind_graph_outputs(target, expected):
    model = model_of([helper.make_node("Relu", ["x"], ["y"])], [1, 3, 4, 4], {})
    r = passes(model, ["QELVAddSecondaryNode"], target)
    (out,) = ops(r, "OutputOperator")
    assert len(ops(r, "cxSecondary")) == expected
    assert out["inputs"] == (["y", "y_cxSecondary"] if expected else ["y"])
    if expected:
        assert r["values"]["y_cxSecondary"]["dims"] == [1, 3, 4, 4]


def test_secondary_node_of_a_t3_softmax():
    model = model_of([helper.make_node("Softmax", ["x"], ["s"]), helper.make_node("Relu", ["s"], ["y"])],
                     [1, 10], {})
    r = passes(model, ["QELVAddSecondaryNode"], "CORVU t3")
    assert len(ops(r, "cxSecondary")) == 2
    assert ops(r, "Softmax")[0]["inputs"] == ["x", "s_cxSecondary"]
