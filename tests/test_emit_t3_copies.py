"""T3 data movement: Concat copies replayed from the emitted register fields
on NC1HWC2 buffers of 16-byte atoms (surfaces aligned to 4 pixels) and
compared with NumPy; the support rules of Concat."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from v2_replay import nbytes, pack, replay, unpack
from v2_tasks import model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, F16 = TensorProto.INT8, TensorProto.FLOAT16
NP = {I8: np.int8, F16: np.float16}
ATOM = 16


def emit(nodes, inputs, outputs, inits=()):
    r = _LIB._emit.emit_model(model(nodes, inputs, outputs, inits), options={"target": "CORVU T3"})
    assert r["status"] == 0, r["error"]
    return r


def op_of(r, kind):
    return next(o for o in r["operators"] if o["type"] == kind)


def run(op, arrays, outputs, kind):
    itemsize = np.dtype(NP[kind]).itemsize
    buffers = {name: pack(a, ATOM) for name, a in arrays.items()}
    for name, shape in outputs.items():
        buffers[name] = bytearray(nbytes(shape, itemsize, ATOM))
    replay(op["tasks"], buffers, NP[kind], ATOM, "t3")
    return {name: unpack(buffers[name], shape, NP[kind], ATOM) for name, shape in outputs.items()}


def data(shape, kind, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(shape) * 40).astype(NP[kind])


@pytest.mark.parametrize("shapes, axis, kind", [
    ([[1, 16, 4, 4], [1, 8, 4, 4]], 1, I8),
    ([[1, 8, 3, 7], [1, 8, 5, 7]], 2, I8),
    ([[1, 8, 5, 3], [1, 8, 5, 6], [1, 8, 5, 1]], 3, F16),
    ([[1, 20, 4, 4], [2, 20, 4, 4]], 0, I8),
    ([[1, 16, 1, 1], [1, 3, 1, 1]], 1, I8),             # one-pixel surfaces keep stride 1
    ([[1, 4, 2, 8000], [1, 4, 2, 12000]], 3, F16),      # an output 20000 wide: row by row
])
def test_concat_replays_to_numpy(shapes, axis, kind):
    names = ["x%d" % i for i in range(len(shapes))]
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    r = emit([oh.make_node("Concat", names, ["y"], axis=axis)],
             [(n, kind, s) for n, s in zip(names, shapes)], [("y", kind, out)])
    op = op_of(r, "Concat")
    assert op["supported"] and op["recorded"], op
    arrays = {n: data(s, kind, i) for i, (n, s) in enumerate(zip(names, shapes))}
    got = run(op, arrays, {"y": out}, kind)["y"]
    np.testing.assert_array_equal(got, np.concatenate([arrays[n] for n in names], axis))


@pytest.mark.parametrize("shapes, axis, supported", [
    ([[1, 32, 4, 4], [1, 16, 4, 4], [1, 3, 4, 4]], 1, True),   # only the last may be unaligned
    ([[1, 3, 4, 4], [1, 16, 4, 4]], 1, False),
    ([[1, 3, 4, 4], [1, 3, 2, 4]], 2, True),                   # no channel rule on axis 2
])
def test_concat_support(shapes, axis, supported):
    names = ["x%d" % i for i in range(len(shapes))]
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    r = emit([oh.make_node("Concat", names, ["y"], axis=axis)],
             [(n, I8, s) for n, s in zip(names, shapes)], [("y", I8, out)])
    assert op_of(r, "Concat")["supported"] is supported


def test_a_constant_concat_input_stays_on_the_cpu():
    c = numpy_helper.from_array(np.zeros((1, 16, 4, 4), np.float32), "c")
    r = emit([oh.make_node("Concat", ["x", "c"], ["y"], axis=1)], [("x", TensorProto.FLOAT, [1, 16, 4, 4])],
             [("y", TensorProto.FLOAT, [1, 32, 4, 4])], [c])
    assert op_of(r, "Concat")["supported"] is False
