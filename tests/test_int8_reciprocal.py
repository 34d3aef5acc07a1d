"""An int8 build of a layer norm as T5 exports it: x * (1 / sqrt(mean(x^2) +
eps)), the reciprocal a Div of the scalar constant 1. The compiled model
leaves that Div to the CPU, whose kernels take no float dividend beside
integer codes: the build gives the Div the types a kernel takes on every
chip, and the host runs stay close to ONNX Runtime. So with a float16
model's own float16 region (Cast -> float16 MatMul -> Cast): the Cast out of
it stays float16 and a conversion quantises its output."""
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


def _host_runs(path, platform, samples, tmp_path, errors):
    """ONNX Runtime's output of ``samples[0]`` (optimisations off) and the
    simulator's and the compiled model's of an int8 build on ``platform``
    calibrated on the others."""
    with open(tmp_path / "dataset.txt", "w") as f:
        for i, s in enumerate(samples[1:]):
            np.save(tmp_path / "cal{}.npy".format(i), s)
            f.write(str(tmp_path / "cal{}.npy".format(i)) + "\n")
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    want = ort_session(path, options).run(None, {"x": samples[0]})[0].ravel()
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0, errors
        got = {}
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            got[target] = np.asarray(q.inference([samples[0]])[0], np.float32).ravel()
    finally:
        q.release()
    return want, got


def _cosine(a, b):
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_an_int8_layer_norm_whose_reciprocal_divides_a_float_constant_builds_and_runs(platform, tmp_path,
                                                                                      errors):
    rng = np.random.default_rng(0)
    samples = [rng.uniform(-4, 4, SHAPE).astype(np.float32) for _ in range(5)]
    want, got = _host_runs(_rms_norm(str(tmp_path / "m.onnx")), platform, samples, tmp_path, errors)
    for target, values in got.items():
        assert _cosine(values, want) > 0.99, (target, _cosine(values, want))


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


def _float16_region(path):
    rng = np.random.default_rng(5)
    nodes = [helper.make_node("Cast", ["x"], ["x16"], to=TensorProto.FLOAT16, name="to_half"),
             helper.make_node("MatMul", ["x16", "w"], ["m16"], name="product"),
             helper.make_node("Cast", ["m16"], ["y"], to=TensorProto.FLOAT, name="to_float")]
    graph = helper.make_graph(
        nodes, "half", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8])],
        initializer=[numpy_helper.from_array(rng.normal(0, 0.3, (16, 8)).astype(np.float16), "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("platform", ["zq1410", "zq1530", "zv0720"])
def test_an_int8_build_of_a_float16_region_builds_and_runs(platform, tmp_path, errors):
    # The compiled model had no Cast kernel from float16 to int8 codes: the
    # build failed in compilation with the interpreter's words.
    rng = np.random.default_rng(1)
    samples = [rng.normal(0, 1, (1, 4, 16)).astype(np.float32) for _ in range(5)]
    want, got = _host_runs(_float16_region(str(tmp_path / "m.onnx")), platform, samples, tmp_path, errors)
    # An int8 step of y's range over the samples (about): x's and y's own
    # rounding stay within a few.
    step = (want.max() - want.min()) / 255
    for target, values in got.items():
        assert _cosine(values, want) > 0.999, (target, _cosine(values, want))
        assert np.abs(values - want).max() < 4 * step, (target, np.abs(values - want).max(), step)
