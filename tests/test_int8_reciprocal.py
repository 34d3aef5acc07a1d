"""An int8 build of a layer norm as T5 exports it: x * (1 / sqrt(mean(x^2) +
eps)), the reciprocal a Div of the scalar constant 1. The compiled model
leaves that Div to the CPU, whose kernels take no float dividend beside
integer codes: the build gives the Div the types a kernel takes on every
chip, and the host runs stay close to ONNX Runtime."""
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from test_runtime_inference import errors  # noqa: E402,F401
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

SHAPE = [1, 8, 32]


def _rms_norm(path):
    nodes = [helper.make_node("Mul", ["x", "x"], ["sq"], name="square"),
             helper.make_node("ReduceMean", ["sq"], ["var"], axes=[-1], keepdims=1, name="mean"),
             helper.make_node("Add", ["var", "eps"], ["vare"], name="plus_eps"),
             helper.make_node("Sqrt", ["vare"], ["root"], name="root"),
             helper.make_node("Div", ["one", "root"], ["inv"], name="reciprocal"),
             helper.make_node("Mul", ["x", "inv"], ["normed"], name="scaled"),
             helper.make_node("Mul", ["normed", "w"], ["y"], name="weighted")]
    rng = np.random.default_rng(3)
    graph = helper.make_graph(
        nodes, "rms_norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
        initializer=[numpy_helper.from_array(np.array(1e-6, np.float32), "eps"),
                     numpy_helper.from_array(np.array(1.0, np.float32), "one"),
                     numpy_helper.from_array(rng.uniform(0.5, 1.5, SHAPE[-1:]).astype(np.float32), "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_an_int8_layer_norm_whose_reciprocal_divides_a_float_constant_builds_and_runs(platform, tmp_path,
                                                                                      errors):
    path = _rms_norm(str(tmp_path / "m.onnx"))
    rng = np.random.default_rng(0)
    samples = [rng.uniform(-4, 4, SHAPE).astype(np.float32) for _ in range(5)]
    with open(tmp_path / "dataset.txt", "w") as f:
        for i, s in enumerate(samples[1:]):
            np.save(tmp_path / "cal{}.npy".format(i), s)
            f.write(str(tmp_path / "cal{}.npy".format(i)) + "\n")
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    want = ort_session(path, options).run(
        None, {"x": samples[0]})[0].ravel()
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0, errors
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            got = np.asarray(q.inference([samples[0]])[0], np.float32).ravel()
            cosine = float(got @ want / (np.linalg.norm(got) * np.linalg.norm(want)))
            assert cosine > 0.99, (target, cosine)
    finally:
        q.release()


@pytest.mark.parametrize("divisor, dividend, want", [
    ({"dtype": "int8"}, None, True),
    ({"dtype": "uint8"}, None, True),
    ({"dtype": "int16"}, None, True),
    ({"dtype": "float16"}, None, False),
    # A quantised dividend is no float one.
    ({"dtype": "int8"}, {"dtype": "int8"}, False),
])
def test_which_divs_of_a_float_constant_go_to_float16(tmp_path, divisor, dividend, want):
    from qelv.api.net_graph import IRGraph
    from qelv.api.quantizer import _float_dividends

    ir = IRGraph(onnx.load(_rms_norm(str(tmp_path / "m.onnx"))))
    tab = {"root": dict(divisor), "inv": {"dtype": divisor["dtype"]}}
    if dividend is not None:
        tab["one"] = dividend
    assert [(n.name, out) for n, out in _float_dividends(ir, tab)] == ([("reciprocal", "inv")] if want else [])


def test_a_div_of_two_constants_goes_nowhere():
    # A constant divisor is folded with the dividend, not converted.
    from qelv.api.net_graph import IRGraph
    from qelv.api.quantizer import _float_dividends

    graph = helper.make_graph(
        [helper.make_node("Div", ["one", "w"], ["inv"], name="reciprocal"),
         helper.make_node("Mul", ["x", "inv"], ["y"], name="scaled")], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
        initializer=[numpy_helper.from_array(np.array(1.0, np.float32), "one"),
                     numpy_helper.from_array(np.full(SHAPE[-1:], 2.0, np.float32), "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    ir = IRGraph(model)
    assert _float_dividends(ir, {"w": {"dtype": "int8"}, "inv": {"dtype": "int8"}}) == []
