"""Integer averages over a whole plane beyond the pooling kernel's limit.

The emitters cut such a window (more than 8 rows or columns) into
near-equal blocks: each block's task divides its sum by the largest
block's count, its result stored in the element type, and a last task
weighs the sum of the blocks' results by the largest block over the plane.
The host runs averaged the whole window at once, so their codes were not
the board's where the two roundings fall otherwise. Here the emitted tasks
themselves give the reference: their kernels and coefficients, the
generation's rounding (Lite after each product at 2^-16, the others once
at 2^-32, ties to even); the compiled run (the interpreter) and the
simulator must give its codes, and ONNX Runtime's float average of the same
codes lies within a step of them.
"""
import os
import sys

import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as S  # noqa: E402
from conftest import load_libqelvc, ort_session  # noqa: E402
from test_interpreter import one_node, qparams  # noqa: E402
from v2_tasks import field, model, operator  # noqa: E402

_LIB = load_libqelvc()
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
pytestmark = pytest.mark.skipif(E is None or S.INTERP is None, reason="libqelvc with its entries is not built")

# generation: (the emitter's target name, the interpreter's code, the
# register map's name)
GENERATIONS = {"lite": ("CORVU Lite", S.LITE, "lite"), "v2": ("CORVU v2", S.V2, "v2"),
               "t3": ("CORVU T3", S.T3, "t3"), "t4": ("CORVU T4", S.T4, "t4")}


def _round(v, shift):
    q = v >> shift
    rest, half = v - (q << shift), 1 << (shift - 1)
    return q + ((rest > half) | ((rest == half) & ((q & 1) == 1)))


def _unit(generation, s, cw, ch):
    if generation == "lite":
        return _round(_round(s * cw, 16) * ch, 16)
    return _round(s * cw * ch, 32)


def emitted_windows(generation, op_type, kind, shape, tensors):
    """The (kernel rows, kernel columns, column coefficient, row
    coefficient) of each emitted task of the whole-plane pool of ``shape``."""
    target, _, regs = GENERATIONS[generation]
    n, c, h, w = shape
    attrs = {} if op_type == "GlobalAveragePool" else {"kernel_shape": [h, w]}
    node = oh.make_node(op_type, ["x"], ["y"], **attrs)
    r = E.emit_model(model([node], [("x", kind, list(shape))], [("y", kind, [n, c, 1, 1])]),
                     tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = operator(r, op_type)
    assert op["recorded"], "the pool was left to the CPU"
    return [(field(t, "Reg6034Bits8_4", regs) + 1, field(t, "Reg6034Bits0_4", regs) + 1,
             field(t, "Reg6038Bits0_17", regs), field(t, "Reg603CBits0_17", regs)) for t in op["tasks"]]


def emitted_average(generation, op_type, codes, kind, scale, zero_point):
    """The codes the emitted tasks of the pool of ``codes`` (NCHW) give:
    the blocks in the order of their tasks (rows of blocks), each block of
    its task's kernel averaged by its coefficients and stored in the
    element type, then the last task's average of the block results; one
    task averages the window at once."""
    n, c, h, w = codes.shape
    q = {"kind": kind, "scale": [scale], "zero_point": [zero_point]}
    tasks = emitted_windows(generation, op_type, kind, codes.shape, {"x": q, "y": dict(q)})
    lo, hi = (-128, 127) if kind == TensorProto.INT8 else (-32768, 32767)
    x = codes.astype(np.int64)
    if len(tasks) == n:
        kh, kw, cw, ch = tasks[0]
        assert (kh, kw) == (h, w)
        return np.clip(_unit(generation, x.sum(axis=(2, 3)), cw, ch), lo, hi)
    *blocks, last = tasks
    results, r0, c0 = [], 0, 0
    for t in blocks:
        kh, kw, cw, ch = t
        results.append(np.clip(_unit(generation, x[:, :, r0:r0 + kh, c0:c0 + kw].sum(axis=(2, 3)), cw, ch), lo, hi))
        c0 += kw
        if c0 == w:
            r0, c0 = r0 + kh, 0
    assert (r0, c0) == (h, 0), "the blocks do not tile the plane"
    rows, cols, cw, ch = last
    assert rows * cols == len(results)
    return np.clip(_unit(generation, np.sum(results, axis=0), cw, ch), lo, hi)


# name: (operator, element type, plane, whether ONNX Runtime's mean lies
# within a step): just below the cut (one task), just above it, blocks of
# unequal sizes, planes of 2 x 2 and 3 x 2 blocks.
PLANES = {
    "8x8": ("GlobalAveragePool", TensorProto.INT8, (8, 8), True),
    "9x9": ("GlobalAveragePool", TensorProto.INT8, (9, 9), False),
    "8x9": ("AveragePool", TensorProto.INT8, (8, 9), False),
    "20x10": ("GlobalAveragePool", TensorProto.INT8, (20, 10), True),
    "16x16": ("AveragePool", TensorProto.INT8, (16, 16), True),
    "int16-8x8": ("AveragePool", TensorProto.INT16, (8, 8), True),
    "int16-9x17": ("AveragePool", TensorProto.INT16, (9, 17), False),
}


def _host_runs(name, generation):
    """(codes, the emitted tasks' codes, compiled run, simulator, ONNX
    Runtime's float mean over the step) of the plane ``name``: 24 channels
    of random codes, the first four near the element type's top, so that
    the blocks' results and their sums reach its edge."""
    from qelv.api.simulator import integer_average

    op_type, kind, (h, w), _ = PLANES[name]
    rng = np.random.default_rng(h * 31 + w)
    dtype = np.int8 if kind == TensorProto.INT8 else np.int16
    top = 120 if dtype == np.int8 else 30000
    codes = rng.integers(-top, top, (1, 24, h, w)).astype(dtype)
    codes[0, :4] = top - rng.integers(0, 3, (4, h, w))
    scale, zero_point = 0.02, -5
    want = emitted_average(generation, op_type, codes, kind, scale, zero_point).reshape(1, 24, 1, 1)
    attrs = {} if op_type == "GlobalAveragePool" else {"kernel_shape": [h, w]}
    m = one_node(op_type, [("x", [1, 24, h, w], kind)], [("y", [1, 24, 1, 1], kind)], **attrs)
    over = {n: qparams(3 if kind == TensorProto.INT8 else 5, scale, zero_point) for n in "xy"}
    status, error, got = S.run(m, {"x": codes}, over, target=GENERATIONS[generation][1])
    assert status == 0, error
    lo, hi = np.iinfo(dtype).min, np.iinfo(dtype).max
    simulated = integer_average(codes.astype(np.int64), (h, w, 1, 1, 0, 0, 0, 0), zero_point, False,
                                GENERATIONS[generation][1], [1, 24, 1, 1], 1, lo, hi)
    x = ((codes.astype(np.float32) - zero_point) * scale).astype(np.float32)
    ref_model = oh.make_model(oh.make_graph(
        [oh.make_node("GlobalAveragePool", ["x"], ["y"])], "g",
        [oh.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [oh.make_tensor_value_info("y", TensorProto.FLOAT, None)]), opset_imports=[oh.make_opsetid("", 13)])
    reference = ort_session(ref_model.SerializeToString()).run(None, {"x": x})[0] / scale + zero_point
    return want, got["y"].astype(np.int64), simulated, reference


@pytest.mark.parametrize("generation", list(GENERATIONS))
@pytest.mark.parametrize("name", list(PLANES))
def test_a_whole_plane_average_gives_the_codes_of_the_emitted_tasks(name, generation):
    want, compiled, simulated, reference = _host_runs(name, generation)
    assert (compiled != want).sum() == 0, "compiled run: {} of {} codes off the tasks'".format(
        int((compiled != want).sum()), want.size)
    assert (simulated != want).sum() == 0, "simulator: {} of {} codes off the tasks'".format(
        int((simulated != want).sum()), want.size)
    if PLANES[name][3]:
        # ONNX Runtime's float mean of the same codes: within a step.
        assert np.abs(compiled - reference).max() <= 1.001


# Blocks of unequal sizes (a block of 4 rows beside one of 5): the mean of
# the blocks' own means is not the plane's, and a block weighed for the
# average block passes the element type's top where it is larger.

@pytest.mark.parametrize("generation", list(GENERATIONS))
@pytest.mark.parametrize("name", [n for n, p in PLANES.items() if not p[3]])
def test_a_whole_plane_average_in_unequal_blocks_follows_onnx_runtime(name, generation):
    _, compiled, _, reference = _host_runs(name, generation)
    assert np.abs(compiled - reference).max() <= 1.001


def _half(code):
    """The value of a float16 coefficient field (the half's bits + 0x4000)."""
    return float(np.array([code - 0x4000], np.uint16).view(np.float16)[0])


@pytest.mark.parametrize("generation", list(GENERATIONS))
@pytest.mark.parametrize("h, w", [(9, 9), (20, 10), (8, 9), (17, 30)])
def test_a_float16_whole_plane_average_in_blocks_is_the_planes_mean(h, w, generation):
    # The emitted tasks of a float16 pool, each block's result stored in
    # float16 and the last task's average of them: ONNX Runtime's mean of
    # the same values within float16's rounding, values of both signs and a
    # channel of one sign near a large magnitude.
    tasks = emitted_windows(generation, "GlobalAveragePool", TensorProto.FLOAT16, (1, 8, h, w), {})
    x = np.random.default_rng(h * 7 + w).standard_normal((1, 8, h, w)).astype(np.float16)
    x[0, 0] = (1000 + 50 * np.abs(x[0, 0])).astype(np.float16)
    # A slope across the plane: the blocks' means differ widely.
    x[0, 1] = (np.add.outer(np.linspace(-4, 3, h), np.linspace(-2, 1, w))).astype(np.float16)
    v = x.astype(np.float64)
    *blocks, last = tasks
    results, r0, c0 = [], 0, 0
    for kh, kw, cw, ch in blocks:
        s = v[:, :, r0:r0 + kh, c0:c0 + kw].sum(axis=(2, 3))
        results.append((s * _half(cw) * _half(ch)).astype(np.float16).astype(np.float64))
        c0 += kw
        if c0 == w:
            r0, c0 = r0 + kh, 0
    assert (r0, c0) == (h, 0), "the blocks do not tile the plane"
    got = np.sum(results, axis=0) * _half(last[2]) * _half(last[3])
    ref_model = oh.make_model(oh.make_graph(
        [oh.make_node("GlobalAveragePool", ["x"], ["y"])], "g",
        [oh.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [oh.make_tensor_value_info("y", TensorProto.FLOAT, None)]), opset_imports=[oh.make_opsetid("", 13)])
    want = ort_session(ref_model.SerializeToString()).run(None, {"x": x.astype(np.float32)})[0][:, :, 0, 0]
    # Each channel within float16's rounding of its largest magnitude.
    assert (np.abs(got - want) <= 2.0 ** -8 * np.abs(v).max(axis=(2, 3))).all()


# (generation, plane rows): a plane of 8 columns at the number of blocks of
# rows that the last task's kernel holds (8 on T4, 16 on T3) and one block
# past it, where the pool is left to the CPU.
TILE_LIMITS = {("t4", 64): True, ("t4", 65): False, ("t3", 128): True, ("t3", 129): False,
               ("t3", 65): True}


@pytest.mark.parametrize("generation, rows", list(TILE_LIMITS))
def test_a_whole_plane_average_at_the_block_limit_runs_where_the_compiled_model_does(generation, rows):
    from qelv.api.simulator import integer_average

    shape, scale, zero_point = (1, 24, rows, 8), 0.02, -5
    rng = np.random.default_rng(rows)
    codes = rng.integers(-120, 120, shape).astype(np.int8)
    q = {"kind": TensorProto.INT8, "scale": [scale], "zero_point": [zero_point]}
    r = E.emit_model(model([oh.make_node("GlobalAveragePool", ["x"], ["y"])], [("x", TensorProto.INT8, list(shape))],
                           [("y", TensorProto.INT8, [1, 24, 1, 1])]),
                     tensors={"x": q, "y": dict(q)}, options={"target": GENERATIONS[generation][0]})
    assert r["status"] == 0, r["error"]
    assert operator(r, "GlobalAveragePool")["recorded"] is TILE_LIMITS[generation, rows]
    m = one_node("GlobalAveragePool", [("x", list(shape), TensorProto.INT8)], [("y", [1, 24, 1, 1], TensorProto.INT8)])
    over = {n: qparams(3, scale, zero_point) for n in "xy"}
    status, error, got = S.run(m, {"x": codes}, over, target=GENERATIONS[generation][1])
    assert status == 0, error
    simulated = integer_average(codes.astype(np.int64), (rows, 8, 1, 1, 0, 0, 0, 0), zero_point, False,
                                GENERATIONS[generation][1], [1, 24, 1, 1], 1, -128, 127)
    compiled = got["y"].astype(np.int64)
    if TILE_LIMITS[generation, rows]:
        want = emitted_average(generation, "GlobalAveragePool", codes, TensorProto.INT8, scale, zero_point)
        assert (compiled.reshape(want.shape) != want).sum() == 0
    assert (simulated.reshape(compiled.shape) != compiled).sum() == 0, "simulator: {} of 24 codes off".format(
        int((simulated.reshape(compiled.shape) != compiled).sum()))
