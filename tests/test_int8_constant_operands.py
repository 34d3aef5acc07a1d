"""An int8 zq1530 build of a feature combined with a constant (Add, Sub,
Max; a scalar, a per-channel and a full-size constant), run by the host
simulation beside the QDQ model of its table and beside NumPy's int8
arithmetic (dequantise, combine, requantise with the table's scales and zero
points). An int32 constant with a step far below the feature's once made the
integer Add and Sub overflow."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from int8_support import LIB, Int8Build, write_dataset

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
