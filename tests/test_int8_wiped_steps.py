"""An int8 step that an outlier widens so far that most of a tensor's
values become 0: one token of a residual stream 20,000 times the others, as
a language model's residual after its middle layers holds one. The RMS
norm after it then divides by a variance of 0, its float16 1 / sqrt(...)
is +inf, and the outputs are zeros. The build that calibrated on such
values names the tensor and the remedy; every host call of the build names
the float16 layer that made the infinity, and its outputs are the same as
an unwatched call's."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from test_float16_range import LIB  # noqa: E402
from test_runtime_inference import errors  # noqa: E402,F401

from qelv import QELV  # noqa: E402
from qelv.api.qelv_base import QELVBase  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

SHAPE = [1, 16, 64]


def _residual_rms_norm(path):
    nodes = [helper.make_node("MatMul", ["x", "w"], ["h"], name="proj"),
             helper.make_node("Add", ["h", "x"], ["res"], name="residual"),
             helper.make_node("Pow", ["res", "two"], ["sq"], name="square"),
             helper.make_node("ReduceMean", ["sq"], ["var"], axes=[-1], keepdims=1, name="mean"),
             helper.make_node("Add", ["var", "eps"], ["vare"], name="plus_eps"),
             helper.make_node("Sqrt", ["vare"], ["root"], name="root"),
             helper.make_node("Div", ["one", "root"], ["inv"], name="reciprocal"),
             helper.make_node("Mul", ["res", "inv"], ["n"], name="scaled"),
             helper.make_node("MatMul", ["n", "w2"], ["y"], name="head")]
    rng = np.random.default_rng(0)
    graph = helper.make_graph(
        nodes, "residual_rms_norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16, 32])],
        initializer=[numpy_helper.from_array(np.eye(64, dtype=np.float32) * 0.5, "w"),
                     numpy_helper.from_array(rng.normal(0, 0.1, (64, 32)).astype(np.float32), "w2"),
                     numpy_helper.from_array(np.array(2.0, np.float32), "two"),
                     numpy_helper.from_array(np.array(1e-6, np.float32), "eps"),
                     numpy_helper.from_array(np.array(1.0, np.float32), "one")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def _sample(seed, outlier):
    x = np.random.default_rng(seed).normal(0, 1, SHAPE).astype(np.float32)
    x[0, 0] *= outlier
    return x


def _dataset(tmp_path, outlier):
    with open(tmp_path / "dataset.txt", "w") as f:
        for i in range(4):
            np.save(tmp_path / "s{}.npy".format(i), _sample(i, outlier))
            f.write(str(tmp_path / "s{}.npy".format(i)) + "\n")
    return str(tmp_path / "dataset.txt")


def _warned(errors, text):
    return [m for lvl, m in errors if lvl == "w" and text in m]


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("outlier, wiped", [(20000.0, True), (1.0, False)])
def test_an_int8_step_that_wipes_most_values_is_told_at_the_build_and_each_call(platform, outlier, wiped, tmp_path,
                                                                                 errors, monkeypatch):
    path = _residual_rms_norm(str(tmp_path / "m.onnx"))
    x = _sample(9, outlier)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_dataset(tmp_path, outlier)) == 0
        built = _warned(errors, "calibration values (those looked at) to 0")
        if not wiped:
            assert built == []
        else:
            [built] = built
            assert "(Reshape 'proj" in built or "'res' (Add 'residual')" in built, built
            assert "is set by a few outlying values" in built and "proposal=True" in built, built
            assert ": int16' under custom_quantize_layers" in built, built
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            got = [np.asarray(q.inference([x])[0], np.float32) for _ in range(2)]
            with monkeypatch.context() as m:
                m.setattr(QELVBase, "_watches_float16", lambda self, inputs: False)
                unwatched = np.asarray(q.inference([x])[0], np.float32)
            for g in got:  # the watch changes no output
                np.testing.assert_array_equal(g, unwatched)
            warned = _warned(errors, "as infinity in this run")
            if not wiped:
                assert warned == [] and np.count_nonzero(got[0]) > got[0].size // 2
                continue
            assert not got[0].any()  # all zeros, finite
            assert len(warned) == 2, (target, warned)
            assert "computes 'inv' (Div 'reciprocal') as infinity in this run" in warned[0], warned
            assert "are computed from infinities" in warned[0] and "proposal=True" in warned[0], warned
            errors.clear()
    finally:
        q.release()
