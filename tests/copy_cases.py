"""What the copy tests of every generation share: the emission entry of one
target, the element types and sample data, and the Concat case whose tasks,
replayed from their register fields, must give NumPy's concatenation."""
import numpy as np
import onnx.helper as oh
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from v2_replay import replay_outputs
from v2_tasks import model

LIB = load_libqelvc()
HAS_EMIT = LIB is not None and hasattr(LIB, "_emit")
I8, F16 = TensorProto.INT8, TensorProto.FLOAT16
NP = {I8: np.int8, F16: np.float16}


def emitter(target):
    """emit(nodes, inputs, outputs, inits=()) through the emission entry of
    ``target`` ("CORVU Lite", "CORVU T3", ...); a failed emission fails the
    test with the library's error."""
    def emit(nodes, inputs, outputs, inits=()):
        r = LIB._emit.emit_model(model(nodes, inputs, outputs, inits), options={"target": target})
        assert r["status"] == 0, r["error"]
        return r
    return emit


def op_of(r, kind):
    return next(o for o in r["operators"] if o["type"] == kind)


def data(shape, kind, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(shape) * 40).astype(NP[kind])


def i64(name, values):
    return numpy_helper.from_array(np.array(values, np.int64), name)


def check_concat_replay(emit, shapes, axis, kind, atom, generation):
    """A Concat of inputs of ``shapes`` along ``axis``: it is recorded on the
    NPU, and its tasks replayed over packed buffers of ``atom``-byte atoms give
    NumPy's concatenation."""
    names = ["x%d" % i for i in range(len(shapes))]
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    r = emit([oh.make_node("Concat", names, ["y"], axis=axis)],
             [(n, kind, s) for n, s in zip(names, shapes)], [("y", kind, out)])
    op = op_of(r, "Concat")
    assert op["recorded"], "Concat left to the CPU: {}".format(op)
    xs = {n: data(s, kind, i) for i, (n, s) in enumerate(zip(names, shapes))}
    y = replay_outputs(op["tasks"], xs, {"y": out}, NP[kind], atom, generation)["y"]
    np.testing.assert_array_equal(y, np.concatenate([xs[n] for n in names], axis=axis))
