"""A float build holds its constants in float16 on the NPU: a constant
beyond float16's range (the optimiser's product 300 x 300 = 90000, or one
given so) is infinite there. Both host targets compute with that infinity,
as the board does, and the build's float16 range check names the constant
and what the outputs become; a mask's minimum that a Softmax or a Max reads
is no overflow, and both targets give ONNX Runtime's outputs for it."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from test_float16_range import LIB  # noqa: E402
from test_runtime_inference import errors  # noqa: E402,F401
from conftest import ort_session  # noqa: E402
from qelv import QELV  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

SHAPE = [1, 4, 8]


def _const(name, value):
    return numpy_helper.from_array(np.asarray(value, np.float32), name)


def _model(path, kind):
    """y from x (float32 [1, 4, 8]) and constants, by ``kind``."""
    mask = np.zeros([1, 1, 8], np.float32)
    mask[..., 5:] = 1.0
    cases = {
        # x * (300 * 300): the optimiser folds the product into 90000.
        "folded": ([helper.make_node("Mul", ["c1", "c2"], ["c"]), helper.make_node("Mul", ["x", "c"], ["y"])],
                   [_const("c1", 300.0), _const("c2", 300.0)]),
        "given": ([helper.make_node("Mul", ["x", "c"], ["y"])], [_const("c", 90000.0)]),
        # One value of the row beyond the range, the others in it.
        "row": ([helper.make_node("Mul", ["c1", "c2"], ["c"]), helper.make_node("Mul", ["x", "c"], ["y"])],
                [_const("c1", [1.0, 300.0, 2.0, 300.0, 1.0, 1.0, 0.5, 1.0]), _const("c2", np.full([8], 300.0))]),
        # softmax(x + mask * (-300 * 300)): the folded mask's minimum.
        "softmax_mask": ([helper.make_node("Mul", ["c1", "c2"], ["c"]), helper.make_node("Mul", ["m", "c"], ["mm"]),
                          helper.make_node("Add", ["x", "mm"], ["s"]),
                          helper.make_node("Softmax", ["s"], ["y"], axis=-1)],
                         [_const("c1", -300.0), _const("c2", 300.0), _const("m", mask)]),
        # max(x, -300 * 300): the lowest value of the float32 model.
        "max_floor": ([helper.make_node("Mul", ["c1", "c2"], ["c"]), helper.make_node("Max", ["x", "c"], ["y"])],
                      [_const("c1", -300.0), _const("c2", 300.0)]),
        # clip(x, -1, float32's largest value): a bound as open as inf.
        "clip_open": ([helper.make_node("Clip", ["x", "lo", "hi"], ["y"])],
                      [_const("lo", -1.0), _const("hi", np.finfo(np.float32).max)]),
    }
    nodes, inits = cases[kind]
    graph = helper.make_graph(nodes, kind, [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def _host_runs(path, platform, x):
    """The outputs of a float build of ``path`` for ``platform`` on both
    host targets: {None (the simulator): y, "compiler": y}."""
    got = {}
    for target in (None, "compiler"):
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=platform) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=False) == 0
            assert q.init_runtime(target=target) == 0
            out = q.inference([x])
            assert out is not None
            got[target] = np.asarray(out[0], np.float32).reshape(SHAPE)
        finally:
            q.release()
    return got


def _warned(errors, text):
    return [m for lvl, m in errors if lvl == "w" and text in m]


X = np.random.default_rng(3).uniform(-0.5, 0.5, SHAPE).astype(np.float32)


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("kind, factor", [
    ("folded", np.full([8], 90000.0)),
    ("given", np.full([8], 90000.0)),
    ("row", np.array([300.0, 90000.0, 600.0, 90000.0, 300.0, 300.0, 150.0, 300.0])),
])
def test_a_constant_beyond_float16_is_infinite_on_both_host_targets(kind, factor, platform, tmp_path, errors):
    path = _model(str(tmp_path / "m.onnx"), kind)
    want = ort_session(path).run(None, {"x": X})[0]
    assert np.isfinite(want).all()  # |x| <= 0.5: 45000 at most
    # The board: the input and the constant in float16, their product
    # rounded to float16.
    with np.errstate(over="ignore", invalid="ignore"):
        board = (X.astype(np.float16) * factor.astype(np.float32).astype(np.float16)).astype(np.float32)
    got = _host_runs(path, platform, X)
    for target, y in got.items():
        np.testing.assert_array_equal(y, board, err_msg=str(target))
    assert not np.isfinite(got[None]).all()
    warned = _warned(errors, "The float16 model holds the constant 'c' as infinity")
    assert len(warned) == 2, errors  # once per build
    assert "range from 90000 to 90000" in warned[0] or kind == "row", warned[0]
    assert "beyond float16's largest value 65504, so the output(s) 'y' become inf or NaN" in warned[0], warned[0]


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("kind", ["softmax_mask", "max_floor", "clip_open"])
def test_a_mask_minimum_or_an_open_bound_beyond_float16_is_no_overflow(kind, platform, tmp_path, errors):
    path = _model(str(tmp_path / "m.onnx"), kind)
    want = ort_session(path).run(None, {"x": X})[0]
    got = _host_runs(path, platform, X)
    for target, y in got.items():
        np.testing.assert_allclose(y, want, atol=2e-3, err_msg=str(target))
    assert not _warned(errors, "The float16 model"), errors


def test_the_watch_tells_an_infinity_below_float16s_range(tmp_path, errors):
    """-300 relu(x) for x of 300 is -90000: float16 makes -inf alone, which
    reaches the output."""
    nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Mul", ["a", "k"], ["y"], name="scaled")]
    graph = helper.make_graph(nodes, "below", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)], [_const("k", -300.0)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    x = np.full(SHAPE, 300.0, np.float32)
    x[0, 0, :4] = 1.0
    got = _host_runs(path, "zq1530", x)
    for y in got.values():
        assert np.isneginf(y[0, 1:]).all() and np.isfinite(y[0, 0, :4]).all()
    warned = _warned(errors, "as infinity in this run")
    assert len(warned) == 2, errors
    for line in warned:
        assert "its values pass below float16's lowest value (-65504)" in line, line
        assert "65504 (" not in line.replace("(-65504)", ""), line
