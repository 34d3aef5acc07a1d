"""T3 batch normalisation: y = x x scale + bias on the element-wise stage,
with the mean and variance folded into scale and bias first; one that still
carries them stays on the CPU instead of being computed without them."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from v2_tasks import model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
F16, I8 = 10, 3


def reg(task, r, lsb, width):
    return (task["registers"].get(r, 0) >> lsb) & ((1 << width) - 1)


def emit(shape, mean, var, kind=F16, eps=0.0):
    C = shape[1]
    inits = [onnx.numpy_helper.from_array(np.full(C, v, np.float32), n)
             for n, v in (("s", 1.5), ("b", 0.25), ("m", mean), ("v", var))]
    nodes = [oh.make_node("Relu", ["x0"], ["x"]),
             oh.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=eps)]
    q = {"kind": kind}
    tensors = {"x": dict(q), "y": dict(q)}
    if kind == I8:
        tensors = {"x": dict(q, scale=[0.5], zero_point=[0]), "y": dict(q, scale=[0.125], zero_point=[3]),
                   "s": {"scale": [0.25]}}
    r = E.emit_model(model(nodes, [("x0", 1, shape)], [("y", 1, shape)], inits, values=[("x", 1, shape)]),
                     tensors=tensors, options={"target": "CORVU T3"})
    assert r["status"] == 0, r["error"]
    return operator(r, "BatchNormalization")


def test_folded_batch_normalisation_is_one_task_per_tile():
    op = emit([1, 64, 56, 56], 0.0, 1.0)
    assert op["supported"] and op["recorded"]
    (t,) = op["tasks"]
    assert t["patches"][0x4020][0] == "y"
    assert t["patches"][0x5020][0] == "s" and t["patches"][0x502C][0] == "b"
    assert len(emit([2, 64, 8, 8], 0.0, 1.0)["tasks"]) == 2


def test_int8_requantisation():
    (t,) = emit([1, 16, 8, 8], 0.0, 1.0, kind=I8)["tasks"]
    # 0.5 x 0.25 / 0.125 = 1: 16384 x 2^-14; the output's zero point.
    assert (reg(t, 0x4084, 0, 16), reg(t, 0x4088, 0, 12), reg(t, 0x4080, 0, 32)) == (16384, 14, 3)


@pytest.mark.parametrize("mean, var, eps", [(0.5, 1.0, 0.0), (0.0, 4.0, 0.0), (0.0, 1.0, 1e-3)])
def test_mean_and_variance_are_never_ignored(mean, var, eps):
    op = emit([1, 16, 8, 8], mean, var, eps=eps)
    assert op["supported"] is False and not op["recorded"]
