"""Models that cast between integers and floats at their ends (an image's
bytes or int8 codes cast to float, a float result cast to an integer
output): their builds for the host run on the compiler's interpreter and
give ONNX Runtime's values, instead of a build that returns 0 for a model
whose first run fails for want of the cast's (or a reshape's) kernel."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h

from qelv import QELV
from conftest import ort_session

SHAPE = [1, 3, 4, 4]
RNG = np.random.default_rng(0)


def _to_float(elem):
    return [h.make_node("Cast", ["x"], ["c"], to=T.FLOAT), h.make_node("Relu", ["c"], ["y"])], elem, T.FLOAT


def _from_float(elem):
    return [h.make_node("Relu", ["x"], ["r"]), h.make_node("Cast", ["r"], ["y"], to=elem)], T.FLOAT, elem


# (id, nodes / input type / output type, input values)
MODELS = [
    ("uint8-in", _to_float(T.UINT8), RNG.integers(0, 256, SHAPE).astype(np.uint8)),
    ("int8-in", _to_float(T.INT8), RNG.integers(-128, 128, SHAPE).astype(np.int8)),
    # truncated toward zero (the Relu leaves no negative value: a negative
    # one's uint8 is undefined)
    ("int32-out", _from_float(T.INT32), (RNG.standard_normal(SHAPE) * 40).astype(np.float32)),
    ("uint8-out", _from_float(T.UINT8), (RNG.standard_normal(SHAPE) * 60).astype(np.float32)),
]


def _save(tmp_path, nodes, x_elem, y_elem):
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", x_elem, SHAPE)],
                         [h.make_tensor_value_info("y", y_elem, SHAPE)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    return path


def _dataset(tmp_path):
    lines = []
    for i in range(3):
        sample = RNG.integers(0, 256, [SHAPE[0], SHAPE[2], SHAPE[3], SHAPE[1]]).astype(np.uint8)
        sample.reshape(-1)[:2] = (0, 255)
        np.save(tmp_path / "s{}.npy".format(i), sample)
        lines.append(str(tmp_path / "s{}.npy".format(i)))
    (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
    return str(tmp_path / "dataset.txt")


def _host_run(path, x, platform, dataset=None):
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=dataset is not None, dataset=dataset) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], data_format="nchw")
    finally:
        q.release()
    assert got is not None
    return got[0]


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("model, x", [m[1:] for m in MODELS], ids=[m[0] for m in MODELS])
def test_a_float_build_casting_at_its_ends_runs_as_onnx_runtime(tmp_path, platform, model, x):
    path = _save(tmp_path, *model)
    want = ort_session(path).run(None, {"x": x})[0]
    got = _host_run(path, x, platform).reshape(want.shape)
    if want.dtype.kind == "f":
        # float16 holds every byte and int8 code exactly
        np.testing.assert_array_equal(got, want)
    else:
        # the float16 result of the Relu is what is truncated
        half = np.trunc(np.maximum(x, 0).astype(np.float16).astype(np.float32)).astype(want.dtype)
        np.testing.assert_array_equal(got, half)
        assert np.abs(got.astype(np.int64) - want).max() <= 1


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
def test_an_int8_build_of_a_byte_input_runs_as_onnx_runtime(tmp_path, platform):
    path = _save(tmp_path, *MODELS[0][1])
    x = MODELS[0][2]
    want = ort_session(path).run(None, {"x": x})[0]
    got = _host_run(path, x, platform, _dataset(tmp_path)).reshape(want.shape)
    # within one step of 255 / 255
    assert np.abs(got - want).max() <= 1.0
