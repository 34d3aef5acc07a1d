"""An int8 zq1530 build of a feature combined with a constant (Add, Sub,
Max; a scalar, a per-channel and a full-size constant), run by the host
simulation beside the QDQ model of its table and beside NumPy's int8
arithmetic (dequantise, combine, requantise with the table's scales and zero
points). An int32 constant with a step far below the feature's once made the
integer Add and Sub overflow. A one-element factor of shape [1] (a Mul, a
Div made a Mul by its reciprocal) builds on every chip, both host runs
beside the QDQ model."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from int8_support import LIB, Int8Build, write_dataset
from qelv import QELV

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

SHAPE = [1, 3, 8, 8]
CONSTANTS = {
    "scalar": lambda op: np.array(-0.25 if op == "Max" else 0.3, np.float32),
    "channel": lambda op: np.linspace(0.5, 1.5, 3).reshape(1, 3, 1, 1).astype(np.float32),
    "full": lambda op: np.random.default_rng(5).uniform(-1, 1, SHAPE).astype(np.float32),
}
FUNCTIONS = {"Add": np.add, "Sub": np.subtract, "Max": np.maximum}


def fake(v, entry):
    """``v`` through the int8 (or int32) codes of table ``entry``."""
    info = np.iinfo(np.int32 if entry["dtype"] == "int32" else np.int8)
    scale, zp = np.array(entry["scale"], np.float64), np.array(entry["zero_point"], np.float64)
    if scale.size > 1:
        scale, zp = scale.reshape([-1] + [1] * (v.ndim - 1)), zp.reshape([-1] + [1] * (v.ndim - 1))
    return (np.clip(np.rint(v / scale) + zp, info.min, info.max) - zp) * scale


def cases():
    return [(op, shape) for op in FUNCTIONS for shape in CONSTANTS]


@pytest.mark.parametrize("op,shape", cases())
def test_int8_feature_and_constant_on_the_host_match_numpy_and_the_qdq_model(op, shape, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = CONSTANTS[shape](op)
    g = helper.make_graph([helper.make_node(op, ["x", "c"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                          [numpy_helper.from_array(c, "c")])
    m = onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)]))
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    samples = [np.random.default_rng(s).uniform(-2, 2, SHAPE).astype(np.float32) for s in range(4)]
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3], platform="zq1530")
    # The build hands its input and output over in int8: their entries are
    # the converted tensors'.
    tx, ty = build.table["x_int8"], build.table["y_int8"]
    tc = build.table.get("c")
    step = ty["scale"][0]
    for x in samples[:2]:
        got = build.simulate([x], tmp_path)["y"].reshape(SHAPE)
        want = build.reference({"x": x})["y"]
        cq = fake(c.astype(np.float64), tc) if tc and tc["dtype"] in ("int8", "int32") else c
        ours = fake(FUNCTIONS[op](fake(x.astype(np.float64), tx), cq), ty)
        assert np.abs(want - ours).max() <= 1.00001 * step
        assert np.abs(got - ours).max() <= 2.00001 * step
        assert np.abs(got - want).max() <= 2.00001 * step


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("op, value", [("Mul", 1e-3), ("Mul", 0.5), ("Mul", 3.0), ("Mul", 300.0), ("Mul", -2.0),
                                       ("Div", 3.0), ("Div", -300.0)])
def test_a_one_element_factor_builds_and_both_host_runs_follow_the_qdq_model(op, value, platform, tmp_path,
                                                                               monkeypatch):
    # A factor of shape [1] is kept as int16 codes of its own; the Lite
    # output conversion once took its code for its value (a shift below 0,
    # refused by the register check) where the chips have no trouble.
    monkeypatch.chdir(tmp_path)
    shape = [1, 3, 8, 8]
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["r"]), helper.make_node(op, ["r", "k"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                          [numpy_helper.from_array(np.full([1], value, np.float32), "k")])
    m = onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)]))
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    samples = [np.random.default_rng(s).uniform(-2, 2, shape).astype(np.float32) for s in range(4)]
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3], platform=platform)
    step = build.table["y_int8"]["scale"][0]
    x = samples[3]
    want = build.reference({"x": x})["y"]
    compiled = build.simulate([x], tmp_path)["y"].reshape(want.shape)
    assert np.abs(compiled - want).max() <= 1.00001 * step
    q = QELV(verbose=False)
    assert q.config(target_platform=platform, mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=True, dataset=write_dataset(tmp_path, samples)) == 0
    assert q.init_runtime() == 0
    simulated = np.asarray(q.inference([x], ["nchw"])[0], np.float32).reshape(want.shape)
    q.release()
    assert np.abs(simulated - want).max() <= 1.00001 * step
