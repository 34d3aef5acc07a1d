"""What the copy tests of every generation share: the emission entry of one
target, the element types and sample data, and the Concat case whose tasks,
replayed from their register fields, must give NumPy's concatenation."""
import numpy as np
import onnx
import onnx.helper as oh
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from v2_replay import nbytes, pack, replay, replay_outputs, unpack
from v2_tasks import model, operator

LIB = load_libqelvc()
HAS_EMIT = LIB is not None and hasattr(LIB, "_emit")
I8, I16, F16 = TensorProto.INT8, TensorProto.INT16, TensorProto.FLOAT16
NP = {I8: np.int8, I16: np.int16, F16: np.float16}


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


# Concats along a negative axis, counted from the last as ONNX counts it
# (-1 the columns, -2 the rows, -3 the channels), for every generation's table.
NEGATIVE_AXIS_CONCATS = [
    ([[1, 8, 5, 3], [1, 8, 5, 6]], -1, F16),
    ([[1, 8, 3, 7], [1, 8, 5, 7]], -2, I8),
    ([[1, 16, 4, 4], [1, 16, 4, 4]], -3, I8),
]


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


def run(op, arrays, outputs, kind, generation="v2"):
    """Replays op's tasks with the given inputs; returns the outputs."""
    itemsize = np.dtype(NP[kind]).itemsize
    buffers = {name: pack(a) for name, a in arrays.items()}
    for name, shape in outputs.items():
        buffers[name] = bytearray(nbytes(shape, itemsize))
    replay(op["tasks"], buffers, NP[kind], 16, generation)
    return {name: unpack(buffers[name], shape, NP[kind]) for name, shape in outputs.items()}


def reference(nodes, inputs, outputs, arrays, initializers=()):
    """onnx.reference's results of the model on the arrays."""
    from onnx.reference import ReferenceEvaluator
    m = onnx.load_from_string(model(nodes, inputs, outputs, initializers))
    return dict(zip([o[0] for o in outputs], ReferenceEvaluator(m).run(None, arrays)))


def check_against_reference(nodes, inputs, outputs, kind, initializers=(), graph_outputs=None,
                            target=None, generation="v2"):
    """Emits the model (for ``target``, V2 by default), replays the
    operator's tasks and compares every graph output with onnx.reference;
    returns the operator."""
    graph_outputs = graph_outputs or outputs
    inner = [o for o in outputs if o not in graph_outputs]
    options = {"target": target} if target else {}
    r = LIB._emit.emit_model(model(nodes, inputs, graph_outputs, initializers, values=inner), options=options)
    assert r["status"] == 0, r["error"]
    op = operator(r, nodes[0].op_type)
    assert op["recorded"], op
    rng = np.random.default_rng(1)
    arrays = {n: (rng.standard_normal(s) * 40).astype(NP[kind]) for n, _, s in inputs}
    got = run(op, arrays, {n: s for n, _, s in graph_outputs}, kind, generation)
    want = reference(nodes, inputs, graph_outputs, arrays, initializers)
    for name in got:
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)
    return op


# Rows of 8192 columns and more past a tile leave line gaps that the 13-bit
# fields cannot hold: their tiles go one row at a time, which read no gap;
# rows wider than a tile go in tiles (name: nodes, inputs, output, constants).
WIDE_ROWS = {
    "concat-channels": ([oh.make_node("Concat", ["a", "b"], ["y"], axis=1)],
                        [("a", [1, 16, 2, 16368]), ("b", [1, 16, 2, 16368])], ("y", [1, 32, 2, 16368]), ()),
    "concat-widths": ([oh.make_node("Concat", ["a", "b"], ["y"], axis=3)],
                      [("a", [1, 16, 2, 8200]), ("b", [1, 16, 2, 8200])], ("y", [1, 16, 2, 16400]), ()),
    "slice-columns": ([oh.make_node("Slice", ["x", "st", "en", "ax"], ["y"])], [("x", [1, 16, 2, 16368])],
                      ("y", [1, 16, 2, 16360]), [i64(n, v) for n, v in (("st", [8]), ("en", [16368]), ("ax", [3]))]),
    "pad-rows": ([oh.make_node("Pad", ["x", "p"], ["y"])], [("x", [1, 16, 2, 8300])], ("y", [1, 16, 4, 8300]),
                 [i64("p", [0, 0, 1, 0, 0, 0, 1, 0])]),
    "pad-wide-rows": ([oh.make_node("Pad", ["x", "p"], ["y"])], [("x", [1, 16, 2, 16400])],
                      ("y", [1, 16, 5, 16400]), [i64("p", [0, 0, 2, 0, 0, 0, 1, 0])]),
    "relu": ([oh.make_node("Relu", ["x"], ["y"])], [("x", [1, 16, 2, 16368])], ("y", [1, 16, 2, 16368]), ()),
}


def expect_wide_rows_on_the_npu(name, platform):
    """WIDE_ROWS[name] built for ``platform`` as
    `expect_on_the_npu_as_onnx_runtime` expects."""
    nodes, inputs, output, inits = WIDE_ROWS[name]
    expect_on_the_npu_as_onnx_runtime(nodes, inputs, output, platform, nodes[0].op_type, inits)


def expect_on_the_npu_as_onnx_runtime(nodes, inputs, output, platform, layer, inits=(), seed=0):
    """An int8 build for ``platform`` of the float model of ``nodes`` (inputs
    and output as (name, shape)) keeps the layer of kind ``layer`` on the NPU
    (no register value cut to its field refuses the build), and both host
    runs, the compiled model's and the quantisation simulator's, give ONNX
    Runtime's outputs within 3 % of their range."""
    import tempfile

    import test_operator_pairs as pairs
    import attribute_sweep as sweep

    graph = oh.make_graph(nodes, "g", [oh.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                          [oh.make_tensor_value_info(output[0], TensorProto.FLOAT, output[1])], list(inits))
    m = oh.make_model(graph, opset_imports=[oh.make_opsetid("", 12)])
    rng = np.random.default_rng(seed)
    xs = [rng.uniform(-4.0, 4.0, s).astype(np.float32) for _, s in inputs]
    want = sweep._reference(m, xs)[0]
    with tempfile.TemporaryDirectory() as work:
        runs = pairs._host_runs(m, xs, platform, True, work,
                                inspect=lambda base, _: list(base.cpu_operators or []))
    assert not isinstance(runs, str), runs
    compiled, simulated, cpu = runs
    assert layer not in [kind for kind, _ in cpu], cpu
    spread = float(want.max() - want.min()) or 1.0
    for which, got in (("compiled", compiled), ("simulated", simulated)):
        assert not isinstance(got, str), (which, got)
        err = np.abs(np.asarray(got[0], np.float64).reshape(want.shape) - want)
        assert err.max() <= 0.03 * spread, (which, float(err.max()), spread)
