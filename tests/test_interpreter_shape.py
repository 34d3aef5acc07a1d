"""The host interpreter's shape and data-movement kernels (Concat, the
reshape copies, Slice, Split, Pad, DepthToSpace, SpaceToDepth, MaxUnpool,
ReverseSequence, Gather, Tile, cxReorg).

References: the onnx package's operator test cases (their stored outputs,
in float and in float16), NumPy for the rearrangements and the worked values
of int8 and int16 requantisation (the NPU's 16-bit fixed point, ties to
even).
"""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as S  # noqa: E402
from test_interpreter import _check_case, one_node, qparams, vi  # noqa: E402

pytestmark = pytest.mark.skipif(S.INTERP is None, reason="libqelvc is not built")

I8, I16, I64, F16, F32 = (TensorProto.INT8, TensorProto.INT16, TensorProto.INT64,
                          TensorProto.FLOAT16, TensorProto.FLOAT)

SHAPE_OPS = {"Concat", "Slice", "Split", "Pad", "DepthToSpace", "SpaceToDepth", "MaxUnpool",
             "ReverseSequence", "Gather", "Tile", "Reshape", "Flatten", "Squeeze"}


def _cases(node_cases, names):
    """The one-node cases of the operators: float data, int64 operands."""
    for case in node_cases:
        m = case.model
        if len(m.graph.node) != 1 or m.graph.node[0].op_type not in names or not case.data_sets:
            continue
        ins, outs = case.data_sets[0]
        arrays = [np.asarray(a) for a in list(ins) + list(outs)]
        arrays += [numpy_helper.to_array(t) for t in m.graph.initializer]
        if all(a.dtype in (np.float32, np.bool_, np.int64) for a in arrays) and \
                any(a.dtype == np.float32 for a in arrays):
            yield case, [np.asarray(a) for a in ins], [np.asarray(a) for a in outs]


@pytest.mark.parametrize("setting,tol", [(1, 0.0), (10, 0.0)], ids=["float", "float16"])
def test_onnx_operator_cases_of_the_shape_kernels(node_cases, setting, tol):
    ran = set()
    for case, ins, outs in _cases(node_cases, SHAPE_OPS):
        # Elements only move: float16 results are the float16 patterns of the
        # expected values.
        if setting == 10:
            outs = [o.astype(np.float16) if o.dtype == np.float32 else o for o in outs]
        if _check_case(case, ins, outs, setting, tol, tol):
            ran.add(case.model.graph.node[0].op_type)
    # Squeeze's cases take their axes as an input, which is not lowered.
    assert SHAPE_OPS - {"Squeeze"} <= ran, SHAPE_OPS - ran


def run(op, inputs, outputs, over=None, inits=(), infer=True, **attrs):
    """inputs: (name, array[, element type]); outputs: (name, dims[, type]).
    (status, error, {name: array})."""
    spec = [(n, list(a.shape), t[0] if t else S.code_of(a)) for n, a, *t in inputs]
    m = one_node(op, spec, outputs, inits=inits, **attrs)
    return S.run(m, {n: a for n, a, *_ in inputs}, over, infer=infer, log_level=0)


def ok(op, inputs, outputs, over=None, **attrs):
    status, error, out = run(op, inputs, outputs, over, **attrs)
    assert status == 0, error
    return [out[o[0]] for o in outputs]


def i8(*v):
    return np.array(v, np.int8)


# (operator, inputs, outputs, overrides, attributes, expected first output)
WORKED = [
    # int8 Concat: scales within a part in 10^4 copy; 0.5 -> 1 rounds half to even;
    # 4 -> 1 saturates.
    ("Concat", [("a", i8(3, -7)), ("b", i8(100))], [("y", [3], I8)],
     {"a": qparams(3, 0.5, 0), "b": qparams(3, 0.500001, 0), "y": qparams(3, 0.5, 0)},
     {"axis": 0}, [3, -7, 100]),
    # Small scales that differ by 9% are two scales (a test of 1e-5 in
    # absolute terms copied them): 100 x 0.97/1.06 = 91.5 -> 92.
    ("Concat", [("a", i8(100, -50)), ("b", i8(10))], [("y", [3], I8)],
     {"a": qparams(3, 9.7e-5, 0), "b": qparams(3, 1.06e-4, 0), "y": qparams(3, 1.06e-4, 0)},
     {"axis": 0}, [92, -46, 10]),
    ("Concat", [("a", i8(3, 5, -3, 127)), ("b", i8(100, -100))], [("y", [6], I8)],
     {"a": qparams(3, 0.5, 0), "b": qparams(3, 4.0, 0), "y": qparams(3, 1.0, 0)},
     {"axis": 0}, [2, 2, -2, 64, 127, -128]),
    # Mixed: int8 (0.1) and float16 into float16, and into an int8 output
    # without parameters (scale 1, ties to even, saturated).
    ("Concat", [("a", i8(10)), ("b", np.array([2.5], np.float16))], [("y", [2], F16)],
     {"a": qparams(3, 0.1, 0)}, {"axis": 0}, [1.0, 2.5]),
    ("Concat", [("a", np.array([2.5, 3.5, 300.0], np.float16)), ("b", i8(-4))],
     [("y", [4], I8)], {"b": qparams(3, 1.0, 0), "y": {"scale": [], "zero_point": []}},
     {"axis": 0}, [2, 4, 127, -4]),
    # Reshape rewrites int16 and int8 codes of other parameters.
    ("Reshape", [("x", np.array([[1000, 20000]], np.int16)), ("s", np.array([2], np.int64))],
     [("y", [2], I16)], {"x": qparams(5, 1.0, 0), "y": qparams(5, 0.5, 0)}, {},
     [2000, 32767]),
    ("Reshape", [("x", i8(-128, 5, 127).reshape(3, 1)), ("s", np.array([3], np.int64))],
     [("y", [3], I8)], {"x": qparams(3, 0.2, 1), "y": qparams(3, 0.2, 1)}, {}, [-128, 5, 127]),
    ("Squeeze", [("x", i8(1000 // 8, -128).reshape(1, 2))], [("y", [2], I8)],
     {"x": qparams(3, 1.0, 0), "y": qparams(3, 2.0, 0)}, {"axes": [0], "opset": 11}, [62, -64]),
    # int8 Split: output 0 at another scale is requantised, output 1 keeps
    # the bytes.
    ("Split", [("x", i8(3, 5, 7, 9))], [("a", [2], I8), ("b", [2], I8)],
     {"x": qparams(3, 0.5, 0), "a": qparams(3, 1.0, 0), "b": qparams(3, 0.5, 0)},
     {"axis": 0, "split": [2, 2]}, [2, 2]),
    # int16 Concat and Split (the 16-bit layers of a T3 hybrid build) as the
    # int8 kernels: scales within 10^-5 copy, 0.5 -> 1 rounds half to even,
    # 4 -> 1 saturates at the int16 ends.
    ("Concat", [("a", np.array([3, 5, -3, 20001], np.int16)), ("b", np.array([10000, -10000], np.int16)),
                ("c", np.array([-32768, 32767], np.int16))], [("y", [8], I16)],
     {"a": qparams(5, 0.5, 0), "b": qparams(5, 4.0, 0), "c": qparams(5, 1.000001, 0),
      "y": qparams(5, 1.0, 0)},
     {"axis": 0}, [2, 2, -2, 10000, 32767, -32768, -32768, 32767]),
    ("Split", [("x", np.array([3, 5, 30001, -7], np.int16))], [("a", [2], I16), ("b", [2], I16)],
     {"x": qparams(5, 0.5, 0), "a": qparams(5, 1.0, 0), "b": qparams(5, 0.5, 0)},
     {"axis": 0, "split": [2, 2]}, [2, 2]),
    ("Flatten", [("x", np.array([[1000], [20000]], np.int16))], [("y", [1, 2], I16)],
     {"x": qparams(5, 1.0, 0), "y": qparams(5, 0.5, 0)}, {"axis": 0}, [[2000, 32767]]),
    ("Squeeze", [("x", np.array([[1000, -20000]], np.int16))], [("y", [2], I16)],
     {"x": qparams(5, 1.0, 0), "y": qparams(5, 0.5, 0)}, {"axes": [0], "opset": 11}, [2000, -32768]),
    # int8 MaxUnpool: (q - zX) sX / sY + zY truncated; the rest zY.
    ("MaxUnpool", [("x", i8(3, 100, -100).reshape(1, 1, 1, 3)),
                   ("i", np.array([0, 1, 4], np.int64).reshape(1, 1, 1, 3))],
     [("y", [1, 1, 2, 3], I8)], {"x": qparams(3, 0.5, 0), "y": qparams(3, 0.25, 10)},
     {"kernel_shape": [2, 1]}, [[[[16, 127, 10], [10, -128, 10]]]]),
    # int8 Pad constant: quantised with the output's parameters, to the
    # nearest code (half to even), as the NPU's borders hold it.
    ("Pad", [("x", i8(1).reshape(1, 1, 1, 1)), ("p", np.array([0, 0, 0, 1, 0, 0, 0, 1])),
             ("c", np.array([0.0], np.float32))],
     [("y", [1, 1, 1, 3], I8)], {"x": qparams(3, 0.5, -3), "y": qparams(3, 0.5, -3)}, {},
     [[[[-3, 1, -3]]]]),
    ("Pad", [("x", i8(0).reshape(1, 1, 1, 1)), ("p", np.array([0, 0, 0, 1, 0, 0, 0, 1])),
             ("c", np.array([-1.7], np.float32))],
     [("y", [1, 1, 1, 3], I8)], {"x": qparams(3, 1.0, 0), "y": qparams(3, 1.0, 0)}, {},
     [[[[-2, 0, -2]]]]),
    ("Pad", [("x", np.array([0.0], np.float16).reshape(1, 1, 1, 1)),
             ("p", np.array([0, 0, 0, 1, 0, 0, 0, 1])),
             ("c", np.array([65520.0], np.float16).astype(np.float32))],
     [("y", [1, 1, 1, 3], F16)], None, {}, [[[[np.inf, 0.0, np.inf]]]]),
    # Gather of int8 codes moves bytes whatever the scales; negative indices
    # count from the end.
    ("Gather", [("x", i8(1, 2, 3, 4, 5, 6).reshape(3, 2)), ("i", np.array([-1, 0]))],
     [("y", [2, 2], I8)], {"x": qparams(3, 0.5, 0), "y": qparams(3, 2.0, 3)}, {"axis": 0},
     [[5, 6], [1, 2]]),
]


@pytest.mark.parametrize("op,inputs,outputs,over,attrs,expected", WORKED,
                         ids=[f"{w[0]}-{i}" for i, w in enumerate(WORKED)])
def test_worked_values(op, inputs, outputs, over, attrs, expected):
    # The float16 Pad constant is an initializer of float16 elements.
    if op == "Pad" and inputs[0][1].dtype == np.float16:
        inputs = inputs[:2] + [("c", np.array([65520.0], np.float32).astype(np.float16))]
    got = ok(op, inputs, outputs, over, **attrs)[0]
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=got.dtype).reshape(got.shape))


def test_float16_concat_passes_patterns_and_makes_nans_canonical():
    bits = np.array([0x7C00, 0x8000, 0x0001, 0x7C01, 0xFD00, 0x3C00], np.uint16)
    x = bits.view(np.float16)
    y = ok("Concat", [("a", x[:3]), ("b", x[3:])], [("y", [6], F16)], axis=0)[0]
    assert y.view(np.uint16).tolist() == [0x7C00, 0x8000, 0x0001, 0x7E00, 0xFE00, 0x3C00]


def test_split_leaves_an_unread_output_alone_and_rewrites_the_read_one():
    # Output b is no graph output and has no reader; a differs from x.
    x = i8(3, 5, 7, 9)
    nodes = [helper.make_node("Split", ["x"], ["a", "b"], axis=0, split=[2, 2]),
             helper.make_node("Relu", ["a"], ["y"])]
    g = helper.make_graph(nodes, "g", [vi("x", I8, [4])], [vi("y", I8, [2])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 11)])
    over = {"x": qparams(3, 0.5, 0), "a": qparams(3, 1.0, 0), "b": qparams(3, 9.0, 0),
            "y": qparams(3, 1.0, 0)}
    status, error, out = S.run(m, {"x": x}, over)
    assert status == 0, error
    assert out["y"].tolist() == [2, 2]


@pytest.mark.parametrize("requantised", [False, True], ids=["same-parameters", "other-parameters"])
@pytest.mark.parametrize("op", ["Concat", "Split", "Flatten", "Squeeze"])
def test_int16_data_movement_follows_the_int8_kernel_and_numpy(op, requantised):
    """Codes of int8's range through the int16 kernels give the int8 kernels'
    codes (requantised or copied alike); copied codes beyond int8's range
    land where NumPy puts them."""
    rng = np.random.default_rng(16)
    x = rng.integers(-128, 128, (2, 3, 4))
    wide = rng.integers(-32768, 32768, (2, 3, 4))
    sx, sy = (0.02, 0.05) if requantised else (0.02, 0.02)
    if op == "Concat":
        parts = [x[:, :1], x[:, 1:]]
        ins = [("a", parts[0]), ("b", parts[1])]
        outs, attrs = [("y", [2, 3, 4])], {"axis": 1}
        numpy = lambda v: [np.concatenate([v[:, :1], v[:, 1:]], axis=1)]  # noqa: E731
    elif op == "Split":
        ins, outs, attrs = [("x", x)], [("a", [2, 3, 1]), ("b", [2, 3, 3])], {"axis": -1, "split": [1, 3]}
        numpy = lambda v: np.split(v, [1], axis=-1)  # noqa: E731
    elif op == "Flatten":
        ins, outs, attrs = [("x", x)], [("y", [6, 4])], {"axis": 2}
        numpy = lambda v: [v.reshape(6, 4)]  # noqa: E731
    else:
        x, wide = x.reshape(2, 1, 12), wide.reshape(2, 1, 12)
        ins, outs, attrs = [("x", x)], [("y", [2, 12])], {"axes": [1], "opset": 11}
        numpy = lambda v: [v.reshape(2, 12)]  # noqa: E731

    def results(code, dtype, arrays):
        feed = [(n, a.astype(dtype)) for n, a in arrays]
        over = {n: qparams(code, sx, 1) for n, _ in feed}
        over.update({o[0]: qparams(code, sy, 1) for o in outs})
        return ok(op, feed, [(o[0], o[1], I8 if code == 3 else I16) for o in outs], over, **attrs)

    narrow = results(3, np.int8, ins)
    for got, want in zip(results(5, np.int16, ins), narrow):
        np.testing.assert_array_equal(got, want.astype(np.int16))
    if not requantised:
        if op == "Concat":
            ins16 = [("a", wide[:, :1]), ("b", wide[:, 1:])]
        else:
            ins16 = [("x", wide)]
        for got, want in zip(results(5, np.int16, ins16), numpy(wide)):
            np.testing.assert_array_equal(got, want.astype(np.int16))


@pytest.mark.parametrize("setting", [1, 10])
def test_pad_modes_on_the_worked_plane(setting):
    x = np.arange(1, 10, dtype=np.float32).reshape(1, 1, 3, 3)
    if setting == 10:
        x = x.astype(np.float16)
    pads = np.array([0, 0, 1, 1, 0, 0, 1, 1])
    for mode, want in [
        ("reflect", [[5, 4, 5, 6, 5], [2, 1, 2, 3, 2], [5, 4, 5, 6, 5], [8, 7, 8, 9, 8],
                     [5, 4, 5, 6, 5]]),
        ("edge", [[1, 1, 2, 3, 3], [1, 1, 2, 3, 3], [4, 4, 5, 6, 6], [7, 7, 8, 9, 9],
                  [7, 7, 8, 9, 9]])]:
        y = ok("Pad", [("x", x), ("p", pads)], [("y", [1, 1, 5, 5], S.code_of(x))], mode=mode)[0]
        np.testing.assert_array_equal(y[0, 0], want)
    # Constant 9 around the plane, a channel of constants in front, and a
    # negative pad that crops the first column.
    c = np.array([9.0], np.float32).astype(x.dtype)
    y = ok("Pad", [("x", x), ("p", np.array([0, 1, 0, -1, 0, 0, 0, 0])), ("c", c)],
           [("y", [1, 2, 3, 2], S.code_of(x))])[0]
    np.testing.assert_array_equal(y[0, 0], np.full((3, 2), 9))
    np.testing.assert_array_equal(y[0, 1], x[0, 0, :, 1:])


@pytest.mark.parametrize("mode,dims,pads", [
    ("constant", (1, 2, 3, 3), [1, 0, 0, 0, 1, 0, 0, 0]),
    ("edge", (1, 2, 3, 3), [1, 0, 0, 0, 1, 0, 0, 0]),
    ("edge", (2, 2, 3, 3), [2, 0, 1, 0, 0, 0, 0, 1]),
    ("reflect", (3, 2, 3, 3), [1, 0, 0, 1, 2, 0, 1, 0]),
    ("constant", (2, 3, 4), [1, 0, 1, 0, 2, 0]),
])
def test_pads_of_the_batch_axis_as_onnx_runtime_pads_them(mode, dims, pads):
    # Found by a sweep of list attributes: a Pad of the batch axis built and
    # its host run then refused it.
    x = np.arange(np.prod(dims), dtype=np.float32).reshape(dims) - 7
    p = np.array(pads, np.int64)
    r = len(dims)
    want = np.pad(x, list(zip(pads[:r], pads[r:])), mode=mode)
    y = ok("Pad", [("x", x), ("p", p)], [("y", list(want.shape))], mode=mode)[0]
    np.testing.assert_array_equal(y, want)


def test_reverse_sequence_time_and_batch_major():
    t, b = np.meshgrid(np.arange(3), np.arange(2), indexing="ij")
    x = (10 * t + b).astype(np.float32).reshape(3, 2, 1)
    lens = np.array([2, 3], np.int64)
    y = ok("ReverseSequence", [("x", x), ("l", lens)], [("y", [3, 2, 1])], time_axis=0,
           batch_axis=1)[0]
    assert y[:, 0, 0].tolist() == [10, 0, 20] and y[:, 1, 0].tolist() == [21, 11, 1]
    xb = np.ascontiguousarray(x.transpose(1, 0, 2))
    yb = ok("ReverseSequence", [("x", xb), ("l", lens)], [("y", [2, 3, 1])], time_axis=1,
            batch_axis=0)[0]
    np.testing.assert_array_equal(yb, y.transpose(1, 0, 2))
    # A length of 0 copies the entry as a length of 1 does; blocks of 6.
    x4 = np.arange(2 * 2 * 6, dtype=np.float32).reshape(2, 2, 2, 3)
    y4 = ok("ReverseSequence", [("x", x4), ("l", np.array([0, 2], np.int64))],
            [("y", [2, 2, 2, 3])], time_axis=0, batch_axis=1)[0]
    np.testing.assert_array_equal(y4[:, 0], x4[:, 0])
    np.testing.assert_array_equal(y4[:, 1], x4[::-1, 1])


def test_tile_and_gather_against_numpy():
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    for reps in ([2, 2], [1, 2], [2, 1], [1, 1], [3, 0]):
        r = np.array(reps, np.int64)
        want = np.tile(x, reps)
        got = ok("Tile", [("x", x), ("r", r)], [("y", list(want.shape))])[0]
        np.testing.assert_array_equal(got, want)
    x3 = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    idx = np.array([[1, 0], [-2, -1]], np.int64)
    for axis in (0, 1, 2, -1):
        want = np.take(x3, idx % x3.shape[axis], axis=axis)
        got = ok("Gather", [("x", x3), ("i", idx)], [("y", list(want.shape))], axis=axis)[0]
        np.testing.assert_array_equal(got, want)


BIG, SMALL = np.iinfo(np.int64).max, np.iinfo(np.int64).min


@pytest.mark.parametrize("start,end,step", [
    (0, 5, BIG), (1, 1000, 2), (4, SMALL, SMALL), (BIG, SMALL, -1), (-1, -6, -1), (3, 1, -2),
    (SMALL, BIG, 3), (2, 2, 1), (0, 5, -1),
])
def test_slice_bounds_and_steps_against_numpy(start, end, step):
    x = np.arange(5, dtype=np.float32)
    want = x[start:end:step]
    status, error, out = run("Slice", [("x", x), ("s", np.array([start])), ("e", np.array([end])),
                                       ("a", np.array([0])), ("st", np.array([step]))],
                             [("y", list(want.shape))], infer=False)
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], want)


def test_depth_and_space_round_trip_and_bit_patterns():
    x = np.arange(2 * 8 * 3 * 2, dtype=np.float32).reshape(2, 8, 3, 2).astype(np.float16)
    x.view(np.uint16)[0, 0, 0, 0] = 0x7C01  # a signalling NaN moves as it is
    for mode in ("DCR", "CRD"):
        d = ok("DepthToSpace", [("x", x)], [("y", [2, 2, 6, 4], F16)], blocksize=2, mode=mode)[0]
        if mode == "DCR":
            want = x.reshape(2, 2, 2, 2, 3, 2).transpose(0, 3, 4, 1, 5, 2).reshape(2, 2, 6, 4)
        else:
            want = x.reshape(2, 2, 2, 2, 3, 2).transpose(0, 1, 4, 2, 5, 3).reshape(2, 2, 6, 4)
        np.testing.assert_array_equal(d.view(np.uint16), want.view(np.uint16))
    # The last d is the CRD one: SpaceToDepth in that order takes it back.
    back = ok("SpaceToDepth", [("x", d)], [("y", [2, 8, 3, 2], F16)], blocksize=2, mode="CRD")[0]
    np.testing.assert_array_equal(back.view(np.uint16), x.view(np.uint16))
    d_dcr = ok("DepthToSpace", [("x", x)], [("y", [2, 2, 6, 4], F16)], blocksize=2)[0]
    back = ok("SpaceToDepth", [("x", d_dcr)], [("y", [2, 8, 3, 2], F16)], blocksize=2)[0]
    np.testing.assert_array_equal(back.view(np.uint16), x.view(np.uint16))


def cx_run(op, x, out_dims, **attrs):
    node = helper.make_node(op, ["x"], ["y"], **attrs)
    g = helper.make_graph([node], "g", [vi("x", S.code_of(x), list(x.shape))],
                          [vi("y", S.code_of(x), out_dims)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    return S.run(m, {"x": x}, infer=False, log_level=0)


@pytest.mark.parametrize("shape,reverse,want", [
    ((1, 8, 1, 1), 1, [0, 2, 4, 6, 1, 3, 5, 7]),
    ((1, 8, 1, 1), 0, [0, 4, 1, 5, 2, 6, 3, 7]),
    ((1, 4, 2, 2), 1, [0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15]),
    ((1, 4, 2, 2), 0, [0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15]),
])
def test_cx_reorg_worked_examples(shape, reverse, want):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    status, error, out = cx_run("cxReorg", x, list(shape), Stride=2.0,
                                Reverse=float(reverse))
    assert status == 0, error
    assert out["y"].ravel().tolist() == want


# (operator, inputs, outputs, attributes, message)
REFUSED = [
    ("Slice", [("x", np.zeros(5, np.float32)), ("s", np.array([0])), ("e", np.array([5])),
               ("a", np.array([0])), ("st", np.array([0]))], [("y", [5])], {},
     "Meet unsupported slice attribute 'steps' 0"),
    ("Pad", [("x", np.zeros((1, 1, 2, 2), np.float32)), ("p", np.array([0, 0, 1, 1, 0, 0, 1, 1]))],
     [("y", [1, 1, 4, 4])], {"mode": "wrap"},
     "Pad: Invalid mode of wrap. Must be a string in ['constant', 'reflect', 'edge']"),
    ("Pad", [("x", np.zeros((1, 1, 2, 2), np.float32)), ("p", np.array([0, 1, 0, 0, 0, 0, 0, 0]))],
     [("y", [1, 2, 2, 2])], {"mode": "reflect"}, "ReflectPad input_channel=1 output_channel=2"),
    ("ReverseSequence", [("x", np.zeros((3, 2), np.float32)), ("l", np.array([1, 2, 3]))],
     [("y", [3, 2])], {"time_axis": 0, "batch_axis": 1},
     "The sequence_lens shape must be [2]. Got: [3]."),
    ("ReverseSequence", [("x", np.zeros((3, 2), np.float32)), ("l", np.array([1, 4]))],
     [("y", [3, 2])], {"time_axis": 0, "batch_axis": 1},
     "ReverseSequence: Invalid sequence length of 4. Must be an integer in [0, 3]"),
    # ONNX's axes of the two are 0 or 1: -1 is no axis counted from the end.
    ("ReverseSequence", [("x", np.zeros((3, 2), np.float32)), ("l", np.array([1, 2]))],
     [("y", [3, 2])], {"time_axis": 0, "batch_axis": -1}, "Invalid batch_axis of -1. Must be 0 or 1!"),
    ("ReverseSequence", [("x", np.zeros((3, 2), np.float32)), ("l", np.array([1, 2, 3]))],
     [("y", [3, 2])], {"time_axis": -1, "batch_axis": 1}, "Invalid time_axis of -1. Must be 0 or 1!"),
    ("Gather", [("x", np.zeros((3, 2), np.float32)), ("i", np.array([3]))], [("y", [1, 2])],
     {"axis": 0}, "Gather: index 3 lies outside [-3, 2] of axis 0"),
    ("MaxUnpool", [("x", np.zeros((1, 1, 1, 2), np.float32)),
                   ("i", np.array([0, 4]).reshape(1, 1, 1, 2))], [("y", [1, 1, 2, 2])],
     {"kernel_shape": [2, 1]},
     "MaxUnpool: index 4 lies outside the 4 elements of a batch item of the output"),
]


@pytest.mark.parametrize("op,inputs,outputs,attrs,message", REFUSED,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSED)])
def test_forms_the_kernels_refuse(op, inputs, outputs, attrs, message):
    status, error, _ = run(op, inputs, outputs, infer=False, **attrs)
    assert (status, error) == (1, message)


def test_refusals_of_quantisation():
    x = np.zeros(4, np.float32)
    status, error, _ = run("Split", [("x", x)], [("a", [2]), ("b", [2])],
                           {"a": {"scale": [0.5], "zero_point": [1]}}, axis=0, split=[2, 2])
    assert (status, error) == (1, "Meet unsupported split")
    status, error, _ = run("MaxUnpool", [("x", i8(1).reshape(1, 1, 1, 1)),
                                         ("i", np.zeros((1, 1, 1, 1), np.int64))],
                           [("y", [1, 1, 1, 1], I8)], {"x": {"scale": []}},
                           kernel_shape=[1, 1])
    assert (status, error) == (1, "MaxUnPool: can not find quantize parameter!")


def test_the_transposed_convolution_pad_spreads_its_input_on_a_zero_grid():
    # Rows a stride of 2 apart and columns 1 apart, behind borders of
    # kernel - pad - 1 (1 row, 2 columns) and before the same after them.
    x = np.array([[[[1, 2], [3, 4]]]], np.float32)
    status, error, outs = cx_run("cxConvTransposePad", x, [1, 1, 5, 6], kernel_shape=[2, 3], strides=[2, 1],
                                 pads=[0, 0, 0, 0])
    assert status == 0, error
    want = np.zeros((1, 1, 5, 6), np.float32)
    want[0, 0, 1, 2:4] = [1, 2]
    want[0, 0, 3, 2:4] = [3, 4]
    np.testing.assert_array_equal(outs["y"], want)


# ------------------------------------------------------------ run-time shapes (int64)

INT64_A = np.array([[3, -7, 12, 2 ** 40], [5, 0, -2, -(2 ** 33) + 1]], np.int64)


@pytest.mark.parametrize("op", ["Add", "Sub", "Mul", "Div"])
@pytest.mark.parametrize("b_dims", [[2, 4], [4], [1, 1]])
def test_int64_arithmetic_of_run_time_shapes_follows_onnx_runtime(op, b_dims):
    from test_interpreter import ort_run

    rng = np.random.default_rng(11)
    b = rng.integers(-9, 10, b_dims).astype(np.int64)
    b[b == 0] = 3
    m = one_node(op, [("a", [2, 4], I64), ("b", b_dims, I64)], [("y", [2, 4], I64)])
    status, error, out = S.run(m, {"a": INT64_A, "b": b})
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], ort_run(m, {"a": INT64_A, "b": b})[0])


def test_int64_division_by_zero_is_refused_naming_the_operator():
    m = one_node("Div", [("a", [2, 4], I64), ("b", [4], I64)], [("y", [2, 4], I64)])
    status, error, _ = S.run(m, {"a": INT64_A, "b": np.array([1, 2, 0, 4], np.int64)})
    assert status != 0 and error.startswith("Div: Integer division by zero"), error


def test_shape_arithmetic_at_run_time_follows_onnx_runtime():
    """Extents given at run time (an int64 input), a Gather of two of them,
    their product and difference and a Concat of the results: int64 Gather,
    Mul, Sub and Concat on the host."""
    from test_interpreter import ort_run

    def const(name, values):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(
            np.array(values, np.int64), name + "_value"))

    nodes = [
        const("i0", [0]), const("i12", [1, 2]), const("one", [1]),
        helper.make_node("Gather", ["dims", "i0"], ["d0"], axis=0),
        helper.make_node("Gather", ["dims", "i12"], ["d12"], axis=0),
        helper.make_node("Mul", ["d12", "d0"], ["p"]),
        helper.make_node("Sub", ["p", "one"], ["q"]),
        helper.make_node("Concat", ["d0", "q", "p"], ["y"], axis=0),
    ]
    g = helper.make_graph(nodes, "g", [vi("dims", I64, [3])], [vi("y", I64, [5])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    dims = np.array([2, 3, 4], np.int64)
    status, error, out = S.run(m, {"dims": dims})
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], ort_run(m, {"dims": dims})[0])


_I64 = np.iinfo(np.int64)
INT64_EDGES = [
    # Sums, differences and products beyond the range wrap; quotients of
    # mixed signs are truncated toward zero.
    ("Add", [_I64.max, _I64.min, 1, -1], [1, -1, _I64.max, _I64.min]),
    ("Sub", [_I64.min, _I64.max, 0, 5], [1, -1, _I64.min, 7]),
    ("Mul", [2 ** 62, -(2 ** 62), _I64.max, _I64.min], [4, 3, 2, -1]),
    ("Div", [-7, 7, -7, 7, -1, 1, -9, 2 ** 40 + 3, _I64.min, _I64.max], [2, -2, -2, 2, 2, -2, 4, -3, 2, -1]),
]


@pytest.mark.parametrize("op,a,b", INT64_EDGES, ids=[c[0] for c in INT64_EDGES])
def test_int64_arithmetic_at_the_ends_of_the_range_follows_onnx_runtime(op, a, b):
    from test_interpreter import ort_run

    a, b = np.array(a, np.int64), np.array(b, np.int64)
    m = one_node(op, [("a", list(a.shape), I64), ("b", list(b.shape), I64)], [("y", list(a.shape), I64)])
    status, error, out = S.run(m, {"a": a, "b": b})
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], ort_run(m, {"a": a, "b": b})[0])


INT64_DATA = np.arange(24, dtype=np.int64).reshape(2, 3, 4) * 2 ** 35 - 5


@pytest.mark.parametrize("op,axis,indices", [
    ("Gather", 1, np.array([-1, 0, -3], np.int64)),
    ("Gather", -1, np.array([[-4, 3], [1, -1]], np.int64)),
    ("Gather", 2, np.array([-1, 2, -2], np.int32)),
    ("Concat", 1, None), ("Concat", -1, None), ("Concat", -3, None),
])
def test_int64_gather_with_negative_indices_and_concat_follow_onnx_runtime(op, axis, indices):
    from test_interpreter import ort_run

    if op == "Gather":
        feeds = {"x": INT64_DATA, "i": indices}
        kind = I64 if indices.dtype == np.int64 else TensorProto.INT32
        ins = [vi("x", I64, [2, 3, 4]), vi("i", kind, list(indices.shape))]
        ref_shape = list(np.take(INT64_DATA, indices, axis=axis).shape)
    else:
        feeds = {"x": INT64_DATA, "i": -INT64_DATA[:, :, ::-1].copy()}
        ins = [vi("x", I64, [2, 3, 4]), vi("i", I64, [2, 3, 4])]
        ref_shape = list(np.concatenate([INT64_DATA] * 2, axis=axis).shape)
    g = helper.make_graph([helper.make_node(op, ["x", "i"], ["y"], axis=axis)], "g", ins, [vi("y", I64, ref_shape)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    status, error, out = S.run(m, feeds)
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], ort_run(m, feeds)[0])


_I32 = np.iinfo(np.int32)
# (input, output element type, output scale and zero point for int8):
# widened integers keep their values, narrowed ones their low 32 bits; int32
# made float rounds to the nearest float (2^24 + 1) or float16 (65519 and
# past overflow); into int8 each integer is put on the output's grid (ties
# to even with an even zero point, saturated).
INTEGER_CASTS = [
    (np.array([_I32.min, -1, 0, 7, _I32.max], np.int32), I64, None),
    (np.array([_I32.min, _I32.max, -1, 2 ** 31, -(2 ** 31) - 1, 2 ** 40 + 5, _I64.min], np.int64),
     TensorProto.INT32, None),
    (np.array([2 ** 24 + 1, -(2 ** 24) - 3, _I32.max, _I32.min, 5], np.int32), F32, None),
    (np.array([2049, 65504, 65519, 70000, -70000, -3], np.int32), F16, None),
    (np.array([-300, -2, 2, 6, 40, 600], np.int32), I8, (4.0, 10)),
    (np.array([-2 ** 40, -9, 0, 3, 5, 2 ** 40], np.int64), I8, (0.5, -4)),
    # Scales whose reciprocal has no short binary form: quotients a few
    # millionths from a half (229 / 1.839397 = 124.49732, 286 / 2.5198047 =
    # 113.50086) round to the nearest step as the float quotient does.
    (np.array([-286, -229, -3, 229, 249, 286], np.int32), I8, (1.839397, 0)),
    (np.array([-286, -249, 0, 249, 286, 2 ** 33], np.int64), I8, (2.5198047, 7)),
]


@pytest.mark.parametrize("x,to,quant", INTEGER_CASTS,
                         ids=["i32-i64", "i64-i32", "i32-f32", "i32-f16", "i32-i8", "i64-i8", "i32-i8-near-halves",
                              "i64-i8-near-halves"])
def test_integer_casts_follow_onnx_runtime(x, to, quant):
    from test_interpreter import ort_run

    kind = S.code_of(x)
    if quant is None:
        m = one_node("Cast", [("x", list(x.shape), kind)], [("y", list(x.shape), to)], to=to)
        over, reference = None, ort_run(m, {"x": x})[0]
    else:
        # The reference quantises the integer's float value.
        scale, zp = quant
        g = helper.make_graph(
            [helper.make_node("Cast", ["x"], ["f"], to=F32), helper.make_node("QuantizeLinear", ["f", "s", "z"], ["y"])],
            "g", [vi("x", kind, list(x.shape))], [vi("y", I8, list(x.shape))],
            [helper.make_tensor("s", F32, [], [scale]), helper.make_tensor("z", I8, [], [zp])])
        reference = ort_run(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), {"x": x})[0]
        m = one_node("Cast", [("x", list(x.shape), kind)], [("y", list(x.shape), I8)], to=I8)
        over = {"y": qparams(3, scale, zp)}
    status, error, out = S.run(m, {"x": x}, over)
    assert status == 0, error
    assert out["y"].dtype == reference.dtype
    np.testing.assert_array_equal(out["y"], reference)


# (input dims, pads): a reflect pad reaches at most the axis length less one
# (the edge itself is not repeated). Pads at that limit, on the rows and on
# the columns, at both ends, and as large as the axis or larger.
REFLECT_LIMITS = [
    ((1, 1, 3, 4), [0, 0, 2, 3, 0, 0, 2, 3], True), ((1, 2, 1, 5), [0, 0, 0, 4, 0, 0, 0, 4], True),
    ((2, 5), [1, 4, 1, 4], True), ((4, 2), [3, 1, 3, 0], True),
    ((1, 1, 3, 4), [0, 0, 3, 0, 0, 0, 0, 0], False), ((1, 1, 3, 4), [0, 0, 0, 0, 0, 0, 3, 0], False),
    ((1, 1, 3, 4), [0, 0, 0, 4, 0, 0, 0, 0], False), ((1, 1, 3, 4), [0, 0, 0, 0, 0, 0, 0, 4], False),
    ((1, 1, 3, 4), [0, 0, 0, 5, 0, 0, 0, 0], False), ((1, 2, 1, 5), [0, 0, 1, 0, 0, 0, 0, 0], False),
    ((2, 5), [2, 0, 0, 0], False), ((2, 5), [0, 0, 0, 5], False),
    # The batch axis of a 4-D input, at its limit and past it, at both ends.
    ((2, 1, 3, 4), [1, 0, 0, 0, 1, 0, 0, 0], True), ((3, 1, 2, 2), [2, 0, 0, 0, 0, 0, 0, 0], True),
    ((2, 1, 3, 4), [2, 0, 0, 0, 0, 0, 0, 0], False), ((2, 1, 3, 4), [0, 0, 0, 0, 2, 0, 0, 0], False),
    ((1, 1, 3, 4), [1, 0, 0, 0, 0, 0, 0, 0], False)]


@pytest.mark.parametrize("dims, pads, within", REFLECT_LIMITS)
def test_reflect_pads_up_to_the_axis_less_one_against_numpy(dims, pads, within):
    x = np.arange(1, np.prod(dims) + 1, dtype=np.float32).reshape(dims)
    r = len(dims)
    widths = list(zip(pads[:r], pads[r:]))
    out_dims = [d + a + b for d, (a, b) in zip(dims, widths)]
    status, error, out = run("Pad", [("x", x), ("p", np.array(pads))], [("y", out_dims)], infer=False,
                             mode="reflect")
    if within:
        assert status == 0, error
        np.testing.assert_array_equal(out["y"], np.pad(x, widths, mode="reflect"))
    else:
        assert (status, error) == (1, "Pad: reflect pads [{}] reach beyond the input's dims [{}]".format(
            ", ".join(map(str, pads)), ", ".join(map(str, dims))))
