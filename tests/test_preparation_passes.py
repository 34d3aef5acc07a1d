"""The NPU preparation passes (libqelvc._npu): batch-norm folding, explicit
pads for auto_pad, zero biases, fusion of operator pairs, secondary nodes
behind graph outputs, and the dropping of conversions between equal types.
Rewritten graphs are checked against ONNX Runtime on the original model."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import load_libqelvc, ort_session
from refiner_models import signed_variants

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
    sess = ort_session(model.SerializeToString())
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


@pytest.mark.parametrize("op,attrs", [("Conv", {}), ("MaxPool", {}), ("AveragePool", {}),
                                      ("AveragePool", {"count_include_pad": 1})])
@pytest.mark.parametrize("auto_pad,strides,kernel", [
    ("SAME_UPPER", [2, 2], [4, 4]), ("SAME_LOWER", [2, 2], [4, 4]), ("SAME_UPPER", [1, 1], [3, 2]),
    ("VALID", [2, 1], [3, 3]),
])
def test_auto_pad_becomes_explicit_pads(op, attrs, auto_pad, strides, kernel):
    rng = np.random.default_rng(1)
    if op == "Conv":
        inits = {"w": rng.standard_normal([4, 3] + kernel).astype(np.float32)}
        inputs, attrs = ["x", "w"], dict(attrs)
    else:
        inits, inputs, attrs = {}, ["x"], dict(attrs, kernel_shape=kernel)
    model = model_of([helper.make_node(op, inputs, ["y"], auto_pad=auto_pad, strides=strides, **attrs)],
                     [1, 3, 9, 10], inits)
    r = passes(model, ["QELVTurnAutoPad"])
    (made,) = ops(r, op)
    assert made["attributes"]["auto_pad"] == b"NOTSET"
    explicit = model_of([helper.make_node(op, inputs, ["y"], pads=made["attributes"]["pads"], strides=strides,
                                          **attrs)], [1, 3, 9, 10], inits)
    x = rng.standard_normal([1, 3, 9, 10]).astype(np.float32)
    # values of both signs, all below 0 and all above 0: a max pool's
    # padding takes no part, an average's counts as its count_include_pad says
    for feeds in signed_variants({"x": x}):
        np.testing.assert_allclose(run(explicit, feeds["x"])[0], run(model, feeds["x"])[0], rtol=1e-5, atol=1e-5)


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


def typed_model(nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
                              [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs], list(inits))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])


@pytest.mark.parametrize("kind, inputs, hidden, at, zones", [
    # 24 zones of the LSTM chain and 2 per gate and time step (5 -> 8 rows).
    ("LSTM", ["x", "W", "R", "B"], 16, 8, 24 + 2 * 4 * 8),
    ("GRU", ["x", "W", "R"], 20, 6, 18 + 2 * 3 * 8),
    ("GRU", ["x", "W", "R", "B", "", "h0"], 20, 6, 18 + 2 * 3 * 8),
])
def test_recurrent_layers_get_their_compute_zone(kind, inputs, hidden, at, zones):
    gates = 4 if kind == "LSTM" else 3
    rng = np.random.default_rng(3)
    inits = [numpy_helper.from_array(rng.standard_normal(s).astype(np.float32), n)
             for n, s in (("W", (1, gates * hidden, 8)), ("R", (1, gates * hidden, hidden)),
                          ("B", (1, 2 * gates * hidden)), ("h0", (1, 1, hidden)))
             if n in inputs]
    node = helper.make_node(kind, inputs, ["y"], hidden_size=hidden)
    m = typed_model([node], [("x", TensorProto.FLOAT, [5, 1, 8])],
                    [("y", TensorProto.FLOAT, [5, 1, 1, hidden])], inits)
    r = passes(m, ["QELVInitRNNConst"])
    (op,) = ops(r, kind)
    assert len(op["inputs"]) == at + 1
    zone = r["values"][op["inputs"][at]]
    assert op["inputs"][at] == "y_compute_zone" and zone["dims"] == [1, 1, zones, hidden]
    # Its bytes: 2 x align(hidden, 64) for each zone.
    assert len(zone["data"]) == 2 * zones * 64 and not any(zone["data"])
    # The positions between the given inputs and the zone stand for
    # omitted inputs: empty constants.
    for name in op["inputs"][len(inputs):at]:
        assert r["values"][name]["data"] is None and r["values"][name]["definer"] is not None
    again = passes(m, ["QELVInitRNNConst", "QELVInitRNNConst"])
    assert len(ops(again, kind)[0]["inputs"]) == at + 1


def test_float_to_integer_conversions_get_a_buffer_of_their_own():
    nodes = [helper.make_node("cxDataConvert", ["x"], ["q"], i_dtype="float16", o_dtype="int8"),
             helper.make_node("cxDataConvert", ["q"], ["y"], i_dtype="int8", o_dtype="float16")]
    m = typed_model(nodes, [("x", TensorProto.FLOAT16, [2, 24, 3, 4])],
                    [("y", TensorProto.FLOAT16, [2, 24, 3, 4])])
    m.graph.value_info.append(helper.make_tensor_value_info("q", TensorProto.INT8, [2, 24, 3, 4]))
    r = passes(m, ["QELVInitCastConst"])
    narrow, widen = ops(r, "cxDataConvert")
    assert narrow["inputs"] == ["x", "x_cast"] and widen["inputs"] == ["q"]
    cast = r["values"]["x_cast"]
    assert cast["dims"] == [2, 24, 3, 4] and cast["kind"] == TensorProto.FLOAT16
