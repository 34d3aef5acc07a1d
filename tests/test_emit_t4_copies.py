"""T4 data movement: Concat, Slice, Split and Pad copies, replayed from the emitted
register fields (at their T4 places) on NC1HWC2 buffers of 16-byte atoms and
compared with NumPy, and the steps of the Reshape plan; the forms the copies
and the plan cannot take stay on the CPU."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest
from onnx import numpy_helper

from copy_cases import F16, HAS_EMIT, I8, I16, LIB, NP, check_concat_replay, data, i64, op_of
from copy_cases import NEGATIVE_AXIS_CONCATS
from test_emit_t4_elementwise import SOURCE, f, in_t4_fields, signed
from v2_replay import nbytes, pack, replay, replay_outputs, unpack
from v2_tasks import model
import interpreter_support as S
from conftest import ort_session

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
ATOM = 16


def inner_model(nodes, inputs, outputs, inits=(), opset=13):
    """The model of the nodes whose inputs are inner tensors, each a Relu's
    output of the model input <name>_in: the copies read channel atoms of
    aligned surfaces, as inner tensors lie (model inputs may lie otherwise,
    test_copies_of_a_model_input_laid_out_otherwise_stay_on_the_cpu)."""
    relus = [oh.make_node("Relu", [n + "_in"], [n]) for n, _, _ in inputs]
    return model(relus + list(nodes), [(n + "_in", k, s) for n, k, s in inputs], outputs, inits, opset=opset,
                 values=list(inputs))


def emit(nodes, inputs, outputs, inits=(), tensors=None, target="CORVU T4"):
    r = LIB._emit.emit_model(inner_model(nodes, inputs, outputs, inits), tensors=tensors or {},
                             options={"target": target})
    assert r["status"] == 0, r["error"]
    return r


@pytest.mark.parametrize("shapes, axis, kind", [
    ([[1, 16, 10, 10], [1, 16, 10, 10]], 1, I8),
    ([[1, 8, 3, 7], [1, 8, 5, 7]], 2, F16),
    ([[1, 4, 5, 3], [1, 4, 5, 6], [1, 4, 5, 1]], 3, F16),
    ([[1, 16, 2, 100], [1, 16, 2, 8900]], 3, I8),    # an output 9000 wide: row by row
] + NEGATIVE_AXIS_CONCATS)
def test_concat_replays_to_numpy(shapes, axis, kind):
    check_concat_replay(emit, shapes, axis, kind, ATOM, "t4")


def stage_codes(t, x):
    """The int8 codes a copy task's stage makes of its source's codes x, read
    from the task's fields through the T4 register table: block 1's ALU
    operand (one value, added) when block 1 runs, blocks 2 and 3 passing, then
    the output conversion (multiplier, shift, zero point) and the int8 range."""
    v = x.astype(np.int64)
    assert f(t, "Reg4060Bits0_1") == 1 and f(t, "Reg4070Bits0_1") == 1  # blocks 2 and 3 pass
    if f(t, "Reg4040Bits0_1") == 0:
        assert f(t, "Reg4040Bits7_1") == 0 and f(t, "Reg4040Bits6_1") == 0  # one value, through the ALU
        assert f(t, "Reg4040Bits19_3") == 2 and f(t, "Reg4050Bits1_1_t3") == 1  # an add; no multiplier
        v = v + signed(f(t, "Reg4018Bits0_32"), 32)
    v = np.round(v * signed(f(t, "Reg4084Bits0_16"), 16) * 2.0 ** -f(t, "Reg4088Bits0_12"))
    return np.clip(v + signed(f(t, "Reg4080Bits0_32"), 32), -128, 127).astype(np.int8)


@pytest.mark.parametrize("shapes, axis, quants", [
    ([[1, 16, 6, 5], [1, 32, 6, 5]], 1, [(0.05, 3), (0.11, -7), (0.1, -2)]),
    # the second input already in the output's quantisation: copied as it is
    ([[1, 16, 3, 7], [1, 16, 4, 7], [1, 16, 2, 7]], 2, [(0.2, 0), (0.03, 0), (0.5, 10), (0.03, 0)]),
    ([[2, 16, 4, 3], [2, 16, 4, 9]], 3, [(0.013, -128), (0.4, 127), (0.07, 5)]),
    # scales a rounding apart: the stage takes them as one and copies
    ([[1, 16, 2, 2], [1, 16, 2, 2]], 1, [(0.1, 4), (0.1000001, 4), (0.1000001, 4)]),
    # one scale, other zero points: the codes move by the difference
    ([[1, 16, 3, 5], [1, 16, 3, 5]], 1, [(0.1, 3), (0.1, 0), (0.1, 0)]),
    ([[1, 16, 2, 7], [1, 16, 5, 7]], 2, [(0.1, 0), (0.1, -9), (0.1, 0)]),
    ([[1, 16, 4, 3], [1, 16, 4, 6]], 3, [(0.25, 20), (0.25, 20), (0.25, -6)]),
])
def test_int8_concat_of_other_quantisations_requantises_in_its_copies(shapes, axis, quants):
    """Each copy task's stage, applied to its source's codes as its fields
    program it, and its copy replayed from its fields give NumPy's
    concatenation of the inputs requantised to the output, within one step
    (the same codes where the quantisations agree)."""
    names = ["x%d" % i for i in range(len(shapes))]
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    tensors = {n: {"kind": I8, "scale": [q[0]], "zero_point": [q[1]]} for n, q in zip(names + ["y"], quants)}
    r = LIB._emit.emit_model(inner_model([oh.make_node("Concat", names, ["y"], axis=axis)],
                                   [(n, I8, s) for n, s in zip(names, shapes)], [("y", I8, out)]),
                             tensors=tensors, options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = op_of(r, "Concat")
    assert op["recorded"], "Concat left to the CPU"
    rng = np.random.default_rng(5)
    xs = {n: rng.integers(-128, 128, s).astype(np.int8) for n, s in zip(names, shapes)}
    buffers = {"y": bytearray(nbytes(out, 1, ATOM))}
    for t in op["tasks"]:
        assert in_t4_fields(t)
        src = t["patches"][SOURCE][0]
        buffers[src] = pack(stage_codes(t, xs[src]), ATOM)
        replay([t], buffers, np.int8, ATOM, "t4")
    got = unpack(buffers["y"], out, np.int8, ATOM).astype(np.int64)
    (sy, zy) = quants[-1]
    parts = []
    for n, (s, z) in zip(names, quants):
        real = s * (xs[n].astype(np.float64) - z)
        parts.append(xs[n] if (s, z) == (sy, zy) else np.clip(np.round(real / sy) + zy, -128, 127))
    want = np.concatenate(parts, axis=axis).astype(np.int64)
    assert np.abs(got - want).max() <= 1
    kept = [i for i, q in enumerate(quants[:-1]) if q == (sy, zy)]
    for i in kept:
        at = sum(s[axis] for s in shapes[:i])
        idx = [slice(None)] * 4
        idx[axis] = slice(at, at + shapes[i][axis])
        np.testing.assert_array_equal(got[tuple(idx)], xs[names[i]])


def test_int8_concat_input_a_rounding_apart_is_copied_as_in_one_quantisation():
    """An input whose scale is a rounding apart from the output's (the zero
    points equal) is copied by the tasks that copy an input of the output's
    own quantisation, register for register: no stage closes around them."""
    def tasks(scales):
        tensors = {n: {"kind": I8, "scale": [s], "zero_point": [4]} for n, s in zip(["a", "b", "y"], scales)}
        r = LIB._emit.emit_model(inner_model([oh.make_node("Concat", ["a", "b"], ["y"], axis=1)],
                                       [("a", I8, [1, 16, 2, 3]), ("b", I8, [1, 16, 2, 3])], [("y", I8, [1, 32, 2, 3])]),
                                 tensors=tensors, options={"target": "CORVU T4"})
        assert r["status"] == 0, r["error"]
        return [t["registers"] for t in op_of(r, "Concat")["tasks"]]

    assert tasks([0.1, 0.1000001, 0.1000001]) == tasks([0.1000001] * 3)


@pytest.mark.parametrize("a, b, y, axis, tensors, reason", [
    ([1, 8, 4, 4], [1, 8, 4, 4], [1, 16, 4, 4], 1, {}, "an input's channels end inside a channel group"),
    ([1, 16, 4, 4], [1, 16, 4, 4], [1, 32, 4, 4], 1,
     {"a": {"kind": I8, "scale": [0.1, 0.2], "zero_point": [0, 0]}, "b": {"kind": I8, "scale": [0.2], "zero_point": [0]},
      "y": {"kind": I8, "scale": [0.2], "zero_point": [0]}},
     "an input the stage cannot requantise (one scale and zero point each)"),
    ([1, 16, 4, 4], [1, 16, 4, 4], [2, 16, 4, 4], 0, {},
     "the copies join 4-D features along channels, rows or columns only"),
])
def test_concats_the_copies_cannot_take_stay_on_the_cpu_and_say_why(emit_logs, a, b, y, axis, tensors, reason):
    r = LIB._emit.emit_model(inner_model([oh.make_node("Concat", ["a", "b"], ["y"], axis=axis)],
                                   [("a", I8, a), ("b", I8, b)], [("y", I8, y)]),
                             tensors=tensors, options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    assert not op_of(r, "Concat")["recorded"]
    out = emit_logs()
    assert "Concat 'y' stays on the CPU: " + reason in out.out + out.err


def requantised(x, q_in, q_out):
    """NumPy's int8 codes of x's values (x in q_in) in q_out."""
    real = q_in[0] * (x.astype(np.float64) - q_in[1])
    return np.clip(np.round(real / q_out[0]) + q_out[1], -128, 127).astype(np.int64)


@pytest.mark.parametrize("kind", ["Slice", "Split", "Pad"])
@pytest.mark.parametrize("q_in, q_out", [
    ((0.1, 3), (0.1, 0)),       # one scale, other zero points
    ((0.1, -5), (0.1, 7)),
    ((0.1, 4), (0.2, 4)),       # one zero point, other scales
])
def test_int8_copies_into_another_quantisation_give_the_requantised_codes(emit_logs, kind, q_in, q_out):
    """An int8 Slice, Split or Pad whose output has another scale or zero
    point than its input: where the NPU copies it, each task's stage applied
    to the input's codes as its fields program it, and the copy replayed,
    give NumPy's copy of the codes requantised to the output (within a
    step); the codes themselves moved as they are would be off by the
    zero points' difference. Where T4 leaves it to the CPU, the log says
    so, with that reason."""
    shape = [1, 32, 5, 7]
    x = np.random.default_rng(2).integers(-128, 128, shape).astype(np.int8)
    xq = requantised(x, q_in, q_out)
    if kind == "Slice":
        nodes = [oh.make_node("Slice", ["x", "s", "e", "a"], ["y0"])]
        inits = [i64("s", [16, 1]), i64("e", [32, 6]), i64("a", [1, 3])]
        wants = [xq[:, 16:32, :, 1:6]]
    elif kind == "Split":
        nodes = [oh.make_node("Split", ["x"], ["y0", "y1"], axis=2, split=[2, 3])]
        inits = []
        wants = np.split(xq, [2], axis=2)
    else:
        pads = [0, 0, 1, 0, 0, 0, 0, 2]
        nodes = [oh.make_node("Pad", ["x", "p"], ["y0"], mode="constant")]
        inits = [i64("p", pads)]
        wants = [np.pad(xq, list(zip(pads[:4], pads[4:])), constant_values=q_out[1])]
    names = ["y%d" % i for i in range(len(wants))]
    tensors = {n: {"kind": I8, "scale": [q[0]], "zero_point": [q[1]]}
               for n, q in [("x", q_in)] + [(n, q_out) for n in names]}
    r = LIB._emit.emit_model(inner_model(nodes, [("x", I8, shape)], [(n, I8, list(w.shape)) for n, w in zip(names, wants)],
                                   inits), tensors=tensors, options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = op_of(r, kind)
    if not op["recorded"]:
        out = emit_logs()
        assert ("T4 %s '%s' stays on the CPU: an output in another quantisation than the input" % (kind, names[0])
                in out.out + out.err)
        return
    buffers = {n: pack(np.full(w.shape, 99, np.int8), ATOM) for n, w in zip(names, wants)}
    for t in op["tasks"]:
        buffers["x"] = pack(stage_codes(t, x) if SOURCE in t["patches"] else x, ATOM)
        replay([t], buffers, np.int8, ATOM, "t4")
    for n, w in zip(names, wants):
        got = unpack(buffers[n], list(w.shape), np.int8, ATOM).astype(np.int64)
        assert np.abs(got - w).max() <= 1, n


@pytest.mark.parametrize("shape, starts, ends, axes, kind", [
    ([1, 32, 10, 12], [16, 2, 3], [32, 7, 11], [1, 2, 3], I8),
    ([1, 16, 8, 10], [-3], [2 ** 63 - 1], [3], F16),
    ([2, 8, 6, 6], [1, 0], [2, 4], [0, 2], F16),
    ([1, 4, 7, 5], [2], [5], [3], F16),          # 4 channels of a group of 8
    ([1, 20, 3, 3], [16], [20], [1], I8),        # the last group filled in part
    # Negative ends count from the end of their axis.
    ([1, 16, 8, 10], [1], [-2], [3], F16),
    ([1, 8, 9, 5], [-7, 0], [-1, -1], [2, 3], F16),
    ([1, 48, 3, 4], [0], [-16], [1], I8),
    ([1, 16, 8, 10], [-100, 1], [2 ** 63 - 1, -1], [3, 2], F16),   # a start before the first column: from it
    # Negative axes count from the last.
    ([1, 32, 10, 12], [16, 2, 3], [32, 7, 11], [-3, -2, -1], I8),
])
def test_slice_replays_to_numpy(shape, starts, ends, axes, kind):
    x = data(shape, kind)
    idx = [slice(None)] * 4
    for s, e, a in zip(starts, ends, axes):
        idx[a] = slice(s, min(e, shape[a]))
    want = x[tuple(idx)]
    r = emit([oh.make_node("Slice", ["x", "s", "e", "a"], ["y"])], [("x", kind, shape)],
             [("y", kind, list(want.shape))], [i64("s", starts), i64("e", ends), i64("a", axes)])
    op = op_of(r, "Slice")
    assert op["recorded"], "Slice left to the CPU"
    y = replay_outputs(op["tasks"], {"x": x}, {"y": list(want.shape)}, NP[kind], ATOM, "t4")["y"]
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("starts, ends, axes, steps", [
    ([8], [16], [1], None),     # a channel start inside a group of 16
    ([0], [10], [3], [2]),      # a step
])
def test_slices_the_copies_cannot_take_stay_on_the_cpu(emit_logs, starts, ends, axes, steps):
    inits = [i64("s", starts), i64("e", ends), i64("a", axes)] + ([i64("t", steps)] if steps else [])
    ins = ["x", "s", "e", "a"] + (["t"] if steps else [])
    out = [1, 32, 4, 10]
    if axes == [1]:
        out[1] = ends[0] - starts[0]
    else:
        out[3] = 5
    r = emit([oh.make_node("Slice", ins, ["y"])], [("x", I8, [1, 32, 4, 10])], [("y", I8, out)], inits)
    assert not op_of(r, "Slice")["recorded"]
    reason = "a channel start inside a channel group of 16" if steps is None else \
        "a step other than 1 (the copies take every element of a box)"
    logged = emit_logs()
    assert "T4 Slice 'y' stays on the CPU: " + reason in logged.out + logged.err


@pytest.mark.parametrize("shape, sizes, axis, kind", [
    ([1, 32, 4, 6], [16, 16], 1, I8),
    ([1, 24, 3, 5], [8, 16], 1, F16),
    ([2, 4, 7, 5], [3, 4], 2, F16),
    ([1, 16, 3, 10], [2, 5, 3], 3, I8),
    # Negative axes, counted from the last.
    ([1, 24, 3, 5], [8, 16], -3, F16),
    ([2, 4, 7, 5], [3, 4], -2, F16),
    ([1, 16, 3, 10], [2, 5, 3], -1, I8),
])
def test_split_replays_to_numpy(shape, sizes, axis, kind):
    x = data(shape, kind)
    wants = np.split(x, np.cumsum(sizes)[:-1], axis=axis)
    names = ["y%d" % i for i in range(len(sizes))]
    r = emit([oh.make_node("Split", ["x"], names, axis=axis, split=sizes)], [("x", kind, shape)],
             [(n, kind, list(w.shape)) for n, w in zip(names, wants)])
    op = op_of(r, "Split")
    assert op["recorded"], "Split left to the CPU"
    got = replay_outputs(op["tasks"], {"x": x}, {n: list(w.shape) for n, w in zip(names, wants)},
                         NP[kind], ATOM, "t4")
    for n, w in zip(names, wants):
        np.testing.assert_array_equal(got[n], w)


def test_split_of_a_channel_part_inside_a_group_stays_on_the_cpu(emit_logs):
    r = emit([oh.make_node("Split", ["x"], ["a", "b"], axis=1, split=[8, 8])], [("x", I8, [1, 16, 4, 4])],
             [("a", I8, [1, 8, 4, 4]), ("b", I8, [1, 8, 4, 4])])
    assert not op_of(r, "Split")["recorded"]
    logged = emit_logs()
    assert "T4 Split 'a' stays on the CPU: a channel part that starts inside a channel group of 16" in \
        logged.out + logged.err


@pytest.mark.parametrize("shape, pads, kind, value", [
    ([1, 16, 8, 8], [0, 0, 1, 1, 0, 0, 1, 1], I8, None),
    ([1, 16, 8, 8], [0, 0, 1, 2, 0, 0, 0, 1], I8, 5),
    ([1, 4, 5, 6], [0, 0, 2, 0, 0, 0, 0, 3], F16, 1.5),
    ([2, 8, 3, 4], [0, 0, 0, 2, 0, 0, 1, 0], F16, None),
    # Several channel groups in one tile: every group padded, not the first only.
    ([1, 48, 5, 6], [0, 0, 1, 2, 0, 0, 2, 1], I8, 3),
    ([1, 24, 4, 3], [0, 0, 2, 1, 0, 0, 1, 3], F16, -2.0),
    ([2, 20, 3, 7], [0, 0, 1, 0, 0, 0, 0, 2], F16, None),
])
def test_pad_replays_to_numpy(shape, pads, kind, value):
    x = data(shape, kind)
    inits = [i64("p", pads)]
    ins = ["x", "p"]
    if value is not None:
        inits.append(numpy_helper.from_array(np.array([value], np.float16 if kind == F16 else np.float32), "v"))
        ins.append("v")
    fill = 0 if value is None else value
    want = np.pad(x, list(zip(pads[:4], pads[4:])), constant_values=NP[kind](fill))
    r = emit([oh.make_node("Pad", ins, ["y"], mode="constant")], [("x", kind, shape)],
             [("y", kind, list(want.shape))], inits)
    op = op_of(r, "Pad")
    assert op["recorded"], "Pad left to the CPU"
    buffers = {"x": pack(x, ATOM), "y": pack(np.full(want.shape, 99, NP[kind]), ATOM)}
    replay(op["tasks"], buffers, NP[kind], ATOM, "t4")
    np.testing.assert_array_equal(unpack(buffers["y"], list(want.shape), NP[kind], ATOM), want)
    assert len(buffers["y"]) == nbytes(list(want.shape), np.dtype(NP[kind]).itemsize, ATOM)


@pytest.mark.parametrize("generation, target, atom", [
    ("lite", "CORVU Lite", 8), ("v2", "CORVU v2", 16), ("t3", "CORVU T3", 16), ("t4", "CORVU T4", 16)])
@pytest.mark.parametrize("kind, shape, pads, quant, value", [
    (I8, [1, 16, 4, 5], [0, 0, 1, 2, 0, 0, 2, 1], (0.05, 7), None),      # the default 0: the zero point
    (I8, [1, 16, 4, 5], [0, 0, 1, 0, 0, 0, 0, 1], (0.1, -20), 1.5),
    (I8, [2, 20, 3, 3], [0, 0, 0, 1, 0, 0, 1, 0], (0.02, 100), -0.5),
    (I8, [1, 16, 3, 3], [0, 0, 1, 1, 0, 0, 1, 1], (0.1, 5), 100.0),      # beyond the codes: saturated
    (I8, [1, 16, 3, 3], [0, 0, 2, 0, 0, 0, 0, 2], (0.1, -5), -100.0),
    (I8, [1, 16, 3, 3], [0, 0, 1, 0, 0, 0, 1, 1], (0.5, -3), 1.25),      # 2.5 steps: to the even code
    (I8, [1, 16, 3, 3], [0, 0, 0, 1, 0, 0, 1, 0], (0.5, 4), -1.25),
    (I16, [1, 8, 3, 4], [0, 0, 1, 1, 0, 0, 1, 1], (0.01, 0), 1000.0),    # int16 saturates at 32767
    (I16, [1, 8, 3, 4], [0, 0, 1, 0, 0, 0, 0, 1], (0.01, 0), -2.5),
    # An int8 value: steps of the scale from the zero point, saturated.
    (I8, [1, 16, 3, 3], [0, 0, 1, 1, 0, 0, 1, 1], (0.1, 7), np.int8(5)),
    (I8, [1, 16, 3, 3], [0, 0, 1, 0, 0, 0, 0, 1], (0.1, 100), np.int8(100)),
    (I8, [1, 16, 3, 3], [0, 0, 0, 1, 0, 0, 1, 0], (0.05, -50), np.int8(-100)),
    (I16, [1, 8, 3, 4], [0, 0, 1, 1, 0, 0, 1, 1], (0.01, 32700), np.int8(127)),
    # A float16 value (a half-precision model quantised) likewise as its code.
    (I8, [1, 16, 3, 3], [0, 0, 1, 0, 0, 0, 1, 1], (0.1, -20), np.float16(1.5)),
    (I8, [1, 16, 3, 3], [0, 0, 0, 1, 0, 0, 1, 0], (0.5, 4), np.float16(-100.0)),
    # Values between two codes round to the nearest (not toward zero).
    (I8, [1, 16, 3, 3], [0, 0, 1, 1, 0, 0, 1, 1], (0.1, 0), 0.17),
    (I8, [1, 16, 3, 3], [0, 0, 1, 1, 0, 0, 1, 1], (0.1, 3), -0.17),
    (I8, [1, 16, 3, 3], [0, 0, 0, 1, 0, 0, 0, 1], (0.5, 0), -0.75),      # -1.5 steps: to -2
    (I8, [1, 16, 3, 3], [0, 0, 1, 0, 0, 0, 1, 0], (0.1, -2), np.float16(0.27)),
    (I16, [1, 8, 3, 4], [0, 0, 1, 0, 0, 0, 1, 0], (0.01, 3), 0.126),
])
def test_an_integer_pad_fills_with_the_code_of_its_value(generation, target, atom, kind, shape, pads, quant, value):
    """An int8 or int16 Pad of a quantised input (the output of the same
    scale and zero point), its fill a float32 value, an int8 value or the
    default 0, on every generation: the copies replayed from their fields
    give onnx.reference's QuantizeLinear(Pad(DequantizeLinear(x), value)),
    an int8 value taken as DequantizeLinear(value, scale, 0) and a float16
    one as its float32 value, the border the
    value's code in the output's quantisation, a half step to the even code,
    saturated."""
    from onnx.reference import ReferenceEvaluator

    dtype = np.dtype(NP[kind])
    scale, zero = quant
    inits = [i64("p", pads)]
    ins = ["x", "p"]
    steps = isinstance(value, np.int8)
    if value is not None:
        kinds = {np.int8: np.int8, np.float16: np.float16}
        inits.append(numpy_helper.from_array(np.array([value], kinds.get(type(value), np.float32)), "v"))
        ins.append("v")
    out = [d + pads[i] + pads[i + 4] for i, d in enumerate(shape)]
    q = {"scale": [scale], "zero_point": [zero]}
    r = LIB._emit.emit_model(inner_model([oh.make_node("Pad", ins, ["y"], mode="constant")], [("x", kind, shape)],
                                   [("y", kind, out)], inits),
                             tensors={"x": dict(q), "y": dict(q)}, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = op_of(r, "Pad")
    assert op["recorded"], "Pad left to the CPU"
    info = np.iinfo(dtype)
    x = np.random.default_rng(3).integers(info.min, info.max + 1, shape).astype(dtype)
    buffers = {"x": pack(x, atom), "y": pack(np.full(out, 99, dtype), atom)}
    replay(op["tasks"], buffers, dtype, atom, generation)
    qdq = [oh.make_node("DequantizeLinear", ["x", "s", "z"], ["xf"]),
           oh.make_node("Pad", ["xf"] + ins[1:], ["yf"], mode="constant"),
           oh.make_node("QuantizeLinear", ["yf", "s", "z"], ["y"])]
    # The reference pads float32 values with a float32 value.
    consts = [numpy_helper.from_array(np.array([value], np.float32), "v")
              if i.name == "v" and isinstance(value, np.float16) else i for i in inits]
    consts += [numpy_helper.from_array(np.array(scale, np.float32), "s"),
               numpy_helper.from_array(np.array(zero, dtype), "z")]
    if steps:
        qdq[1].input[2] = "vf"
        qdq.insert(0, oh.make_node("DequantizeLinear", ["v", "s"], ["vf"]))
    m = onnx.load_from_string(model(qdq, [("x", kind, shape)], [("y", kind, out)], consts, opset=21))
    want = ReferenceEvaluator(m).run(None, {"x": x})[0]
    np.testing.assert_array_equal(unpack(buffers["y"], out, dtype, atom), want)
    # The host run of the same model gives the same codes.
    np.testing.assert_array_equal(host_pad(ins, inits, kind, x, out, quant, quant, target), want)


def host_pad(ins, inits, kind, x, out, qx, qy, target):
    """The host interpreter's run of the Pad of x into out, x and y quantised
    (scale, zero point) as qx and qy, for the target's generation."""
    m = model([oh.make_node("Pad", ins, ["y"], mode="constant")], [("x", kind, list(x.shape))],
              [("y", kind, out)], inits)
    code = S.code_of(x)
    over = {n: {"kind": code, "scale": [q[0]], "zero_point": [q[1]]} for n, q in [("x", qx), ("y", qy)]}
    generation = {"CORVU Lite": S.LITE, "CORVU v2": S.V2, "CORVU T3": S.T3, "CORVU T4": S.T4}[target]
    status, error, got = S.run(m, {"x": x}, over, target=generation)
    assert status == 0, error
    return got["y"]


@pytest.mark.parametrize("generation, target, atom", [
    ("lite", "CORVU Lite", 8), ("v2", "CORVU v2", 16), ("t3", "CORVU T3", 16), ("t4", "CORVU T4", 16)])
@pytest.mark.parametrize("value, sx, zx, sy, zy", [
    (np.float32(1.0), 0.1, 5, 0.2, -3),
    (np.int8(10), 0.1, 5, 0.2, -3),       # 1.0 in steps of the input's scale
    (np.int8(-7), 0.25, 5, 0.5, -3),      # -1.75: 3.5 steps, to the even code
    (np.int8(120), 0.1, -20, 0.05, 10),   # 12.0: beyond the output's codes, saturated
    (np.int8(-128), 0.1, 60, 0.02, 0),
    (None, 0.1, 5, 0.2, -3),              # no value: the output's zero point
    (np.float16(-0.75), 0.1, 5, 0.2, -3),   # -3.75 steps of the output's scale
    (np.float32(0.3), 0.1, 5, 0.2, -3),     # 1.5 steps: to the even code
])
def test_a_pad_into_another_quantisation_fills_with_the_code_of_the_output(emit_logs, generation, target, atom,
                                                                          value, sx, zx, sy, zy):
    """An int8 Pad whose output has another scale and zero point than its
    input: where the NPU runs it, the border holds the fill's code in the
    output's quantisation, onnx.reference's QuantizeLinear of the value (a
    float32 value, or an int8 one as DequantizeLinear(value, input scale, 0))
    with the output's."""
    from onnx.reference import ReferenceEvaluator

    shape, pads = [1, 16, 3, 3], [0, 0, 1, 0, 0, 0, 1, 0]
    ins = ["x", "p"] + ([] if value is None else ["v"])
    inits = [i64("p", pads)] + ([] if value is None else [numpy_helper.from_array(np.array([value]), "v")])
    out = [1, 16, 5, 3]
    x = np.random.default_rng(4).integers(-128, 128, shape).astype(np.int8)
    # The reference: QuantizeLinear(Pad(DequantizeLinear(x), the fill's real value)).
    from_x = [oh.make_node("DequantizeLinear", ["x", "sx", "zx"], ["xf"])]
    fill = []
    if value is not None and value.dtype == np.int8:
        from_x.append(oh.make_node("DequantizeLinear", ["v", "sx"], ["vf"]))
        fill = ["vf"]
    elif value is not None:
        fill = ["vf"]
    consts = [i64("p", pads), numpy_helper.from_array(np.array(sx, np.float32), "sx"),
              numpy_helper.from_array(np.array(zx, np.int8), "zx"),
              numpy_helper.from_array(np.array(sy, np.float32), "sy"),
              numpy_helper.from_array(np.array(zy, np.int8), "zy")]
    if value is not None:
        consts.append(numpy_helper.from_array(np.array([value], np.int8 if value.dtype == np.int8 else np.float32),
                                              "v" if value.dtype == np.int8 else "vf"))
    ref = model(from_x + [oh.make_node("Pad", ["xf", "p"] + fill, ["yf"], mode="constant"),
                          oh.make_node("QuantizeLinear", ["yf", "sy", "zy"], ["y"])],
                [("x", I8, shape)], [("y", I8, out)], consts, opset=21)
    want = ReferenceEvaluator(onnx.load_from_string(ref)).run(None, {"x": x})[0]
    host = host_pad(ins, inits, I8, x, out, (sx, zx), (sy, zy), target)
    np.testing.assert_array_equal(host[:, :, [0, -1]], want[:, :, [0, -1]])
    # The interior, requantised with the copies' fixed-point factor.
    assert np.abs(host.astype(int) - want).max() <= 1
    r = LIB._emit.emit_model(inner_model([oh.make_node("Pad", ins, ["y"], mode="constant")],
                                   [("x", I8, shape)], [("y", I8, out)], inits),
                             tensors={"x": {"scale": [sx], "zero_point": [zx]},
                                      "y": {"scale": [sy], "zero_point": [zy]}}, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = op_of(r, "Pad")
    if target == "CORVU T4":
        # T4's pad pieces move the codes as they are: the host pads it.
        assert not op["recorded"]
        logged = emit_logs()
        assert "T4 Pad 'y' stays on the CPU: an output in another quantisation than the input" in \
            logged.out + logged.err
    if not op["recorded"]:
        return
    buffers = {"x": pack(x, atom), "y": pack(np.full(out, 99, np.int8), atom)}
    replay(op["tasks"], buffers, np.int8, atom, generation)
    y = unpack(buffers["y"], out, np.int8, atom)
    # The border rows only: the interior's requantisation is the stage's,
    # which the replay does not model.
    np.testing.assert_array_equal(y[:, :, [0, -1]], want[:, :, [0, -1]])


# T4 fills an output without quantisation with the value itself.
@pytest.mark.parametrize("target, value, quantised", [
    (t, v, q) for t in ["CORVU Lite", "CORVU v2", "CORVU T3", "CORVU T4"]
    for v, q in [(float("nan"), True), (float("-inf"), True), (3.0, False)] if q or t != "CORVU T4"])
def test_an_integer_pad_whose_fill_has_no_code_stays_on_the_cpu(target, value, quantised):
    """An int8 Pad whose float32 fill has no code in the output (NaN, an
    infinity, an output without quantisation) is left to the CPU, where the
    NPU would fill the border with something else (0 on Lite, 127 for a NaN
    on T4)."""
    shape, pads = [1, 16, 3, 3], [0, 0, 1, 0, 0, 0, 1, 0]
    q = {"scale": [0.1], "zero_point": [5]}
    inits = [i64("p", pads), numpy_helper.from_array(np.array([value], np.float32), "v")]
    r = LIB._emit.emit_model(inner_model([oh.make_node("Pad", ["x", "p", "v"], ["y"], mode="constant")],
                                   [("x", I8, shape)], [("y", I8, [1, 16, 5, 3])], inits),
                             tensors={"x": dict(q), "y": dict(q)} if quantised else {}, options={"target": target})
    assert r["status"] == 0, r["error"]
    assert not op_of(r, "Pad")["recorded"]
    if quantised:
        # The host pads it: an infinity saturates, as QuantizeLinear does;
        # a NaN has no code and takes 0, as the int8 kernels give it.
        x = np.arange(-72, 72, dtype=np.int8).reshape(shape)
        host = host_pad(["x", "p", "v"], inits, I8, x, [1, 16, 5, 3], (0.1, 5), (0.1, 5), target)
        np.testing.assert_array_equal(host[:, :, 1:4], x)
        assert (host[:, :, [0, 4]] == (0 if np.isnan(value) else -128)).all()


@pytest.mark.parametrize("mode, pads, reason", [
    ("constant", [0, 1, 0, 0, 0, 0, 0, 0], "a channel pad (the pieces pad rows and columns only)"),
    ("reflect", [0, 0, 1, 1, 0, 0, 1, 1], "mode reflect (the pieces fill borders with a constant only)"),
    ("edge", [0, 0, 1, 1, 0, 0, 1, 1], "mode edge (the pieces fill borders with a constant only)"),
    # a crop: the CPU's, the compilation goes on
    ("constant", [0, 0, 0, 0, 0, 0, -1, 0], "a negative pad (a crop)"),
    ("constant", [1, 0, 0, 0, 0, 0, 0, 0], "a batch pad (the pieces do not move images)"),
])
def test_pads_the_npu_leaves_to_the_cpu(emit_logs, mode, pads, reason):
    shape = [1, 16, 4, 4]
    out = [s + a + b for s, a, b in zip(shape, pads[:4], pads[4:])]
    r = emit([oh.make_node("Pad", ["x", "p"], ["y"], mode=mode)], [("x", I8, shape)],
             [("y", I8, out)], [i64("p", pads)])
    assert not op_of(r, "Pad")["recorded"]
    logged = emit_logs()
    assert "T4 Pad 'y' stays on the CPU: " + reason in logged.out + logged.err



def emit_reshape(shape, out_shape, kind, read=False, tensors=None):
    """The Reshape of a Relu's output (not a model input) to out_shape; with
    ``read`` its output y is read by another Relu (into z). ``reserved``:
    the memory of y as the memory plan places it."""
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("Reshape", ["x", "s"], ["y"])]
    values = [("x", kind, shape)]
    if read:
        nodes.append(oh.make_node("Relu", ["y"], ["z"]))
        values.append(("y", kind, out_shape))
    r = LIB._emit.emit_model(model(nodes, [("x0", kind, shape)], [("z" if read else "y", kind, out_shape)],
                                   [i64("s", out_shape)], values=values), tensors=tensors or {},
                             options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    return dict(op_of(r, "Reshape"), reserved=max(r["values"]["y"]["size"], r["values"]["y"]["npu_size"]))


@pytest.mark.parametrize("shape, out_shape, kind", [
    ([1, 16, 8, 8], [1, 64, 4, 4], F16),
    ([1, 32, 4, 4], [1, 16, 8, 4], I8),
    ([1, 16, 8, 8], [1, 16, 64, 1], F16),
    ([1, 16, 4, 8], [1, 32, 2, 8], F16),       # H != W on both sides
    ([1, 16, 2, 16], [1, 32, 16, 1], I8),
    ([2, 16, 8, 4], [2, 32, 4, 4], F16),       # two images
    ([2, 32, 2, 8], [2, 16, 8, 4], I8),
    ([2, 16, 4, 4], [1, 32, 4, 4], F16),       # the batch folded into the channels
    ([1, 48, 4, 4], [1, 16, 12, 4], I8),       # three groups into one, 48 pixels a plane
    ([1, 64, 4, 8], [1, 256, 2, 4], F16),      # a pack of 32 groups over one strip
    ([1, 16, 64, 80], [1, 32, 40, 64], I8),    # planes longer than one pack task's run
])
def test_reshape_replays_to_numpy(shape, out_shape, kind):
    """The unpack into channel planes and the pack in the output's shape,
    replayed from their fields over the output's reserved memory (its own
    bytes and the plan's slot behind them) that starts as noise."""
    op = emit_reshape(shape, out_shape, kind)
    assert op["recorded"], "Reshape left to the CPU"
    names = [t["name"] for t in op["tasks"]]
    unpacked = names.index("_CHW_T_C1HWC2")
    assert set(names[:unpacked]) == {"_C1HWC2_T_CHW"} and set(names[unpacked:]) == {"_CHW_T_C1HWC2"}
    x = data(shape, kind)
    itemsize = np.dtype(NP[kind]).itemsize
    noise = np.random.default_rng(3).integers(-100, 100, op["reserved"] // itemsize).astype(NP[kind])
    buffers = {"x": pack(x), "y": bytearray(noise.tobytes())}
    replay(op["tasks"], buffers, NP[kind], ATOM, "t4")
    np.testing.assert_array_equal(unpack(buffers["y"], out_shape, NP[kind]), x.reshape(out_shape))


@pytest.mark.parametrize("shape, out_shape, kind", [
    ([1, 16, 8, 8], [1, 64, 4, 4], F16),
    ([1, 32, 4, 4], [1, 16, 16, 2], I8),
    ([2, 16, 8, 4], [2, 32, 4, 4], F16),
    ([1, 16, 10, 8], [1, 32, 5, 8], F16),      # six tasks
    ([3, 32, 2, 8], [3, 16, 8, 4], I8),        # three images
    ([1, 16, 64, 80], [1, 32, 40, 64], I8),    # planes longer than one pack task's run
])
def test_a_reshape_keeps_the_tensor_placed_behind_its_output(shape, out_shape, kind):
    """The Reshape's output, read by a Relu, in memory as its reservation
    places it with the Relu's output right behind: the unpacked input that
    the steps leave behind the output's own bytes stays inside the
    reservation, and the tensor behind keeps every byte."""
    op = emit_reshape(shape, out_shape, kind, read=True)
    assert op["recorded"], "Reshape left to the CPU"
    reserved = op["reserved"]
    x = data(shape, kind)
    after = np.random.default_rng(5).integers(0, 256, len(pack(x))).astype(np.uint8).tobytes()
    memory = bytearray(np.random.default_rng(3).integers(0, 256, reserved).astype(np.uint8).tobytes()) + after
    replay(op["tasks"], {"x": pack(x), "y": memory}, NP[kind], ATOM, "t4")
    assert bytes(memory[reserved:]) == after, "the Reshape wrote over the tensor behind its output"
    np.testing.assert_array_equal(unpack(memory[:reserved], out_shape, NP[kind]), x.reshape(out_shape))


@pytest.mark.parametrize("shape, out_shape, kind, tensors, reason", [
    ([1, 12, 4, 4], [1, 48, 2, 2], F16, {}, "the channels or the channel planes are not whole lanes on both sides"),
    ([1, 16, 8, 8], [1, 1024], F16, {}, "the lane steps re-lay 4-D features only"),
    # The steps move codes: between two zero points they would keep the input's.
    ([1, 32, 4, 4], [1, 16, 8, 4], I8, {"x": {"scale": [0.1], "zero_point": [3]},
                                        "y": {"scale": [0.1], "zero_point": [0]}},
     "the lane steps move int8 or float16 elements of one quantisation"),
])
def test_reshapes_the_lane_steps_cannot_take_stay_on_the_cpu_and_say_why(emit_logs, shape, out_shape, kind, tensors,
                                                                         reason):
    assert not emit_reshape(shape, out_shape, kind, tensors=tensors)["recorded"]
    out = emit_logs()
    assert "Reshape 'y' stays on the CPU: " + reason in out.out + out.err


@pytest.mark.parametrize("scales, out_shape, recorded", [
    ([1, 1, 2, 2], [1, 16, 8, 12], True),
    ([1, 1, 3, 1], [1, 16, 12, 6], True),
    ([1, 1, 2, 2.5], [1, 16, 8, 15], False),
])
def test_resize_of_an_inner_tensor_follows_the_query_pass_answer(emit_logs, scales, out_shape, recorded):
    """The support check's answer comes from the query pass: a supported
    Resize of an inner tensor is one window task, replayed to NumPy's
    nearest up-sampling; another stays on the CPU and says why."""
    shape = [1, 16, 4, 6]
    node = oh.make_node("Resize", ["x", "roi", "sc"], ["y"], mode="nearest")
    r = LIB._emit.emit_model(model([oh.make_node("Relu", ["x0"], ["x"]), node], [("x0", F16, shape)],
                                   [("y", F16, out_shape)],
                                   [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
                                    numpy_helper.from_array(np.array(scales, np.float32), "sc")],
                                   values=[("x", F16, shape)]), options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = op_of(r, "Resize")
    assert op["recorded"] == recorded
    out = emit_logs()
    if not recorded:
        assert "Resize 'y' stays on the CPU: not a nearest resize by whole factors up to 8" in out.out + out.err
        return
    assert "Resize 'y' stays on the CPU" not in out.out + out.err
    x = data(shape, F16)
    fh, fw = int(scales[2]), int(scales[3])
    y = replay_outputs(op["tasks"], {"x": x}, {"y": out_shape}, np.float16, ATOM, "t4")["y"]
    np.testing.assert_array_equal(y, x.repeat(fh, axis=2).repeat(fw, axis=3))


@pytest.mark.parametrize("perm, shape, kind, tensors, reason", [
    ([0, 2, 3, 1], [1, 16, 4, 8], F16, {}, "perm [0, 2, 3, 1]: the lane steps swap height and width only ([0, 1, 3, 2])"),
    ([0, 1, 3, 2], [1, 16, 3, 3], I8, {}, "a channel plane of 9 elements: the lane steps take planes of at least 2 x 2, "
                                          "whole lanes of 16 and at most 65535 elements"),
    # The steps move codes: between two zero points they would keep the input's.
    ([0, 1, 3, 2], [1, 16, 4, 8], I8, {"x": {"scale": [0.1], "zero_point": [3]},
                                       "y": {"scale": [0.1], "zero_point": [0]}},
     "an output in another quantisation than the input (the steps move the codes as they are)"),
])
def test_transposes_the_lane_steps_cannot_take_stay_on_the_cpu_and_say_why(emit_logs, perm, shape, kind, tensors,
                                                                           reason):
    out = [shape[p] for p in perm]
    r = LIB._emit.emit_model(model([oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("Transpose", ["x"], ["y"], perm=perm)],
                                   [("x0", kind, shape)], [("y", kind, out)], values=[("x", kind, shape)]),
                             tensors=tensors, options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    assert not op_of(r, "Transpose")["recorded"]
    logged = emit_logs()
    assert "T4 Transpose 'y' stays on the CPU: " + reason in logged.out + logged.err


def model_input_copy(kind, shape):
    """(nodes, outputs, initializers) of a Concat, Slice, Split or Pad of
    the model input x of ``shape``, along the rows."""
    n, c, h, w = shape
    if kind == "Concat":
        return [oh.make_node("Concat", ["x", "x"], ["y"], axis=2)], [("y", [n, c, 2 * h, w])], []
    if kind == "Slice":
        return ([oh.make_node("Slice", ["x", "s", "e", "a"], ["y"])], [("y", [n, c, h - 1, w])],
                [i64("s", [1]), i64("e", [h]), i64("a", [2])])
    if kind == "Split":
        return ([oh.make_node("Split", ["x"], ["y", "y1"], axis=2, split=[1, h - 1])],
                [("y", [n, c, 1, w]), ("y1", [n, c, h - 1, w])], [])
    return ([oh.make_node("Pad", ["x", "p"], ["y"], mode="constant")], [("y", [n, c, h + 1, w])],
            [i64("p", [0, 0, 1, 0, 0, 0, 0, 0])])


@pytest.mark.parametrize("kind", ["Concat", "Slice", "Split", "Pad"])
@pytest.mark.parametrize("shape, reason", [
    ([1, 3, 8, 8], "a model input of 3 channels, laid out pixel by pixel, not in channel atoms"),
    ([1, 40, 3, 3], "a model input whose planes of 9 positions lie unpadded"),
    ([2, 16, 3, 5], "a model input whose planes of 15 positions lie unpadded"),
    ([1, 16, 4, 4], None),     # one channel group of an aligned plane: as an inner tensor lies
])
def test_copies_of_a_model_input_laid_out_otherwise_stay_on_the_cpu(emit_logs, kind, shape, reason):
    """A model input of 1, 3 or 4 channels lies pixel by pixel, and a model
    input's planes unpadded, where the copies read channel atoms of aligned
    surfaces (the tasks read the wrong bytes from a second channel group or
    image on); such a copy stays on the CPU saying why, as Resize does."""
    nodes, outs, inits = model_input_copy(kind, shape)
    r = LIB._emit.emit_model(model(nodes, [("x", I8, shape)], [(n, I8, s) for n, s in outs], inits),
                             options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = op_of(r, kind)
    if reason is None:
        assert op["recorded"], op
        x = data(shape, I8)
        y = replay_outputs(op["tasks"], {"x": x}, dict(outs), np.int8, ATOM, "t4")
        np.testing.assert_array_equal(y["y"], reference_copy(kind, x))
        return
    assert not op["recorded"] and not op["tasks"], op
    logged = emit_logs()
    assert "T4 {} 'y' stays on the CPU: {}".format(kind, reason) in logged.out + logged.err


def reference_copy(kind, x):
    """NumPy's output y of model_input_copy."""
    if kind == "Concat":
        return np.concatenate([x, x], axis=2)
    if kind == "Slice":
        return x[:, :, 1:]
    if kind == "Split":
        return x[:, :, :1]
    return np.pad(x, [(0, 0), (0, 0), (1, 0), (0, 0)])


def test_a_t4_build_of_copies_of_an_image_input_runs_on_the_host(tmp_path):
    """A float T4 build whose image input (3 channels) is concatenated and
    split, the results sliced and padded before its convolutions: the copies
    of the input stay on the CPU, those of inner tensors go to the NPU, and
    the host run gives ONNX Runtime's outputs."""
    from test_emit_t4_models import FloatBuild, compile_t4, npu_operators

    rng = np.random.default_rng(9)

    def weight(name, shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.2).astype(np.float32), name)

    nodes = [oh.make_node("Concat", ["x", "x"], ["cat"], axis=3, name="cat"),
             oh.make_node("Slice", ["cat", "s", "e", "a"], ["sl"], name="sl"),
             oh.make_node("Split", ["x"], ["top", "bottom"], axis=2, split=[6, 10], name="split"),
             oh.make_node("Pad", ["bottom", "p"], ["pad"], mode="constant", name="pad"),
             oh.make_node("Conv", ["sl", "w0"], ["c0"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], name="c0"),
             oh.make_node("Conv", ["top", "w1"], ["c1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], name="c1"),
             oh.make_node("Conv", ["pad", "w2"], ["c2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], name="c2"),
             # an inner tensor's copies: on the NPU
             oh.make_node("Concat", ["c1", "c2"], ["y"], axis=2, name="inner")]
    graph = oh.make_graph(
        nodes, "copies", [oh.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 3, 16, 16])],
        [oh.make_tensor_value_info("c0", onnx.TensorProto.FLOAT, [1, 16, 16, 20]),
         oh.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 16, 19, 16])],
        [i64("s", [1, 4]), i64("e", [16, 24]), i64("a", [2, 3]), i64("p", [0, 0, 1, 0, 0, 0, 2, 0]),
         weight("w0", [16, 3, 3, 3]), weight("w1", [16, 3, 3, 3]), weight("w2", [16, 3, 3, 3])])
    m = oh.make_model(graph, opset_imports=[oh.make_opsetid("", 12)])
    m.ir_version = 7
    path = str(tmp_path / "copies.onnx")
    onnx.save(m, path)
    b = FloatBuild(path, [127.5] * 3, [64.0] * 3)
    status, errors, compiled = compile_t4(b.config, b.norm, b.onnx_bytes)
    assert status == 0, errors
    on_npu = {(o["Type"], o["Name"]) for o in npu_operators(compiled, tmp_path)}
    assert {("Concat", "Concat:inner"), ("Slice", "Slice:sl"), ("Pad", "Pad:pad")} <= on_npu, sorted(on_npu)
    assert not {("Concat", "Concat:cat"), ("Split", "Split:split")} & on_npu, sorted(on_npu)
    x = rng.uniform(0, 255, (1, 3, 16, 16)).astype(np.float32)
    got = b.simulate([x], tmp_path)
    refs = ort_session(path).run(
        None, {"x": ((x - 127.5) / 64.0).astype(np.float32)})
    for name, ref in zip(["c0", "y"], refs):
        np.testing.assert_allclose(np.reshape(got[name], ref.shape), ref, rtol=1e-2, atol=1e-2 * np.abs(ref).max())
