"""Lite data movement: Concat, Split, Slice, Pad and Reshape copies, replayed
from the emitted register fields on NC1HWC2 buffers of 8-byte atoms and
compared with NumPy."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import numpy_helper

from copy_cases import F16, HAS_EMIT, I8, LIB, NP, check_concat_replay, data, emitter, i64, op_of
from copy_cases import NEGATIVE_AXIS_CONCATS, expect_wide_rows_on_the_npu
from v2_replay import nbytes, pack, replay, replay_outputs, unpack
from v2_tasks import model

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
ATOM = 8
emit = emitter("CORVU Lite")


def run(op, arrays, outputs, kind):
    return replay_outputs(op["tasks"], arrays, outputs, NP[kind], ATOM, "lite")


@pytest.mark.parametrize("shapes, axis, kind", [
    ([[1, 16, 4, 4], [1, 8, 4, 4]], 1, I8),
    ([[1, 8, 3, 7], [1, 8, 5, 7]], 2, I8),
    ([[1, 4, 5, 3], [1, 4, 5, 6], [1, 4, 5, 1]], 3, F16),
    ([[1, 20, 4, 4], [2, 20, 4, 4]], 0, I8),
    ([[1, 4, 2, 8000], [1, 4, 2, 12000]], 3, F16),   # an output 20000 wide: row by row
] + NEGATIVE_AXIS_CONCATS)
def test_concat_replays_to_numpy(shapes, axis, kind):
    check_concat_replay(emit, shapes, axis, kind, ATOM, "lite")


@pytest.mark.parametrize("feature, constant, axis, kind, first", [
    ([1, 4, 2, 2], [1, 6, 2, 2], 1, F16, False),     # the constant's last group half filled
    ([1, 16, 3, 3], [1, 8, 3, 3], 1, I8, True),      # the constant first; planes of 9 in 12
    ([1, 4, 3, 5], [1, 4, 2, 5], 2, F16, False),
    ([2, 8, 2, 3], [2, 8, 2, 4], 3, I8, False),
    ([1, 4, 2, 2], [1, 4, 2, 2], 0, F16, True),
])
def test_a_constant_concat_input_is_packed_where_the_copies_read_it(feature, constant, axis, kind, first):
    """The float32 constant is packed in the Concat's element type and layout
    (registered under its name), and the copies replayed over the feature and
    that packed record give NumPy's concatenation."""
    rng = np.random.default_rng(5)
    c = (rng.standard_normal(constant) * 3).astype(np.float32)
    scale = {"scale": [0.05], "zero_point": [0]}
    if kind == I8:
        c = np.round(c / 0.05).clip(-128, 127) * np.float32(0.05)
    names = ["c", "x"] if first else ["x", "c"]
    out = list(feature)
    out[axis] += constant[axis]
    overrides = {n: dict(scale) for n in ("x", "c", "y")} if kind == I8 else {}
    r = LIB._emit.emit_model(model([oh.make_node("Concat", names, ["y"], axis=axis)], [("x", kind, feature)],
                                   [("y", kind, out)], [numpy_helper.from_array(c, "c")]),
                             tensors=overrides, options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    op = op_of(r, "Concat")
    assert op["recorded"] and op["tasks"], "Concat left to the CPU"
    assert r["values"]["c"]["kind"] == kind                  # the graph's constant converted too
    want_c = np.round(c / 0.05).astype(np.int8) if kind == I8 else c.astype(np.float16)
    packed = r["tensors"]["c"]
    assert packed["category"] == 5 and packed["layout"] == 0x40
    assert bytes(packed["data"]) == bytes(pack(want_c, ATOM))
    x = data(feature, kind)
    buffers = {"x": pack(x, ATOM), "c": bytearray(packed["data"]),
               "y": bytearray(nbytes(out, np.dtype(NP[kind]).itemsize, ATOM))}
    replay(op["tasks"], buffers, NP[kind], ATOM, "lite")
    parts = [want_c, x] if first else [x, want_c]
    np.testing.assert_array_equal(unpack(buffers["y"], out, NP[kind], ATOM), np.concatenate(parts, axis=axis))


def test_a_constant_of_a_type_the_copies_cannot_read_leaves_the_concat_to_the_cpu():
    c = numpy_helper.from_array(np.ones([1, 4, 2, 2], np.float32), "c")
    r = LIB._emit.emit_model(model([oh.make_node("Concat", ["x", "c"], ["y"], axis=1)], [("x", F16, [1, 4, 2, 2])],
                                   [("y", F16, [1, 8, 2, 2])], [c]),
                             tensors={"c": {"dtype": "int16"}}, options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    assert not op_of(r, "Concat")["recorded"]
    assert r["values"]["c"]["kind"] == 1 and "c" not in r["tensors"]


@pytest.mark.parametrize("shape, axis, parts, kind", [
    ([1, 32, 8, 8], 1, [16, 16], I8),
    ([1, 12, 8, 8], 1, [4, 8], F16),
    ([1, 8, 9, 5], 2, [4, 5], I8),
    ([1, 4, 3, 20], 3, [7, 13], F16),
    ([4, 16, 8, 8], 0, [1, 3], I8),
    # Negative axes, counted from the last.
    ([1, 4, 3, 20], -1, [7, 13], F16),
    ([1, 8, 9, 5], -2, [4, 5], I8),
    ([1, 32, 8, 8], -3, [16, 16], I8),
])
def test_split_replays_to_numpy(shape, axis, parts, kind):
    outs = []
    for i, p in enumerate(parts):
        s = list(shape)
        s[axis] = p
        outs.append(("y%d" % i, kind, s))
    split = i64("split", parts)
    r = emit([oh.make_node("Split", ["x", "split"], [o[0] for o in outs], axis=axis)],
             [("x", kind, shape)], outs, [split])
    op = op_of(r, "Split")
    assert op["recorded"], "Split left to the CPU"
    x = data(shape, kind)
    ys = run(op, {"x": x}, {o[0]: o[2] for o in outs}, kind)
    for o, want in zip(outs, np.split(x, np.cumsum(parts)[:-1], axis=axis)):
        np.testing.assert_array_equal(ys[o[0]], want)


# Channel parts of which one before the last is not whole channel groups
# (8 int8 or 4 float16 channels): the copies move whole groups, so the NPU
# may take such a Concat or Split only if its copies still give NumPy's.
@pytest.mark.parametrize("op_type, parts, kind", [
    ("Concat", [8, 3, 8], I8),
    ("Concat", [4, 6, 2, 4], F16),
    ("Split", [8, 3, 5], I8),
    ("Split", [4, 2, 6, 4], F16),
])
def test_a_channel_part_off_the_groups_is_copied_as_numpy_does_or_left_to_the_cpu(op_type, parts, kind):
    shapes = [[1, p, 3, 5] for p in parts]
    whole = [1, sum(parts), 3, 5]
    names = ["p%d" % i for i in range(len(parts))]
    if op_type == "Concat":
        r = emit([oh.make_node("Concat", names, ["y"], axis=1)], [(n, kind, s) for n, s in zip(names, shapes)],
                 [("y", kind, whole)])
    else:
        r = emit([oh.make_node("Split", ["y", "split"], names, axis=1)], [("y", kind, whole)],
                 [(n, kind, s) for n, s in zip(names, shapes)], [i64("split", parts)])
    op = op_of(r, op_type)
    if not op["recorded"]:
        return
    if op_type == "Concat":
        xs = {n: data(s, kind, i) for i, (n, s) in enumerate(zip(names, shapes))}
        y = run(op, xs, {"y": whole}, kind)["y"]
        np.testing.assert_array_equal(y, np.concatenate([xs[n] for n in names], axis=1))
    else:
        x = data(whole, kind)
        ys = run(op, {"y": x}, dict(zip(names, shapes)), kind)
        for n, want in zip(names, np.split(x, np.cumsum(parts)[:-1], axis=1)):
            np.testing.assert_array_equal(ys[n], want)


@pytest.mark.parametrize("shape, starts, ends, axes, steps, kind", [
    ([1, 16, 10, 12], [8, 2, 3], [16, 7, 11], [1, 2, 3], None, I8),
    ([2, 8, 6, 6], [1, 0], [2, 4], [0, 2], None, F16),
    ([1, 8, 2, 5], [-1], [-6], [3], [-1], I8),     # the width reversed
    ([1, 4, 3, 9], [-4], [100000], [3], None, F16),
    ([1, 16, 4, 9], [-100], [2 ** 63 - 1], [3], None, I8),   # a start before the first column: from it
    ([1, 16, 10, 12], [2, 3], [7, 11], [-2, -1], None, I8),   # negative axes
    ([1, 8, 2, 5], [-1], [-6], [-1], [-1], I8),
])
def test_slice_replays_to_numpy(shape, starts, ends, axes, steps, kind):
    x = data(shape, kind)
    idx = [slice(None)] * 4
    for s, e, a, st in zip(starts, ends, axes, steps or [1] * len(starts)):
        idx[a] = slice(s, e if e > -len(x.shape[a:a + 1]) - shape[a] else None, st)
    want = x[tuple(idx)]
    inits = [i64("s", starts), i64("e", ends), i64("a", axes)] + ([i64("t", steps)] if steps else [])
    ins = ["x", "s", "e", "a"] + (["t"] if steps else [])
    r = emit([oh.make_node("Slice", ins, ["y"])], [("x", kind, shape)], [("y", kind, list(want.shape))],
             inits)
    op = op_of(r, "Slice")
    assert op["recorded"], "Slice left to the CPU"
    y = run(op, {"x": x}, {"y": list(want.shape)}, kind)["y"]
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("shape, pads, kind, value", [
    ([1, 16, 8, 8], [0, 0, 1, 1, 0, 0, 1, 1], I8, None),
    ([1, 4, 5, 6], [0, 0, 2, 0, 0, 0, 0, 3], F16, 1.5),
    ([2, 8, 3, 4], [0, 0, 0, 2, 0, 0, 1, 0], F16, None),
])
def test_pad_replays_to_numpy(shape, pads, kind, value):
    x = data(shape, kind)
    inits = [i64("p", pads)]
    ins = ["x", "p"]
    if value is not None:
        inits.append(numpy_helper.from_array(np.array([value], NP[kind]), "v"))
        ins.append("v")
    fill = 0 if value is None else value
    want = np.pad(x, list(zip(pads[:4], pads[4:])), constant_values=NP[kind](fill))
    r = emit([oh.make_node("Pad", ins, ["y"], mode="constant")], [("x", kind, shape)],
             [("y", kind, list(want.shape))], inits)
    op = op_of(r, "Pad")
    assert op["recorded"], "Pad left to the CPU"
    out = {"y": list(want.shape)}
    buffers_seed = np.full(want.shape, 99, NP[kind])  # the border must be overwritten
    itemsize = np.dtype(NP[kind]).itemsize
    buffers = {"x": pack(x, ATOM), "y": pack(buffers_seed, ATOM)}
    replay(op["tasks"], buffers, NP[kind], ATOM, "lite")
    np.testing.assert_array_equal(unpack(buffers["y"], out["y"], NP[kind], ATOM), want)
    assert len(buffers["y"]) == nbytes(out["y"], itemsize, ATOM)


@pytest.mark.parametrize("mode, pads, recorded", [
    ("constant", [0, 1, 0, 0, 0, 0, 0, 0], False),  # channel pads
    ("reflect", [0, 0, 1, 1, 0, 0, 1, 1], False),
    ("edge", [0, 0, 1, 1, 0, 0, 1, 1], False),
])
def test_pads_the_npu_leaves_to_the_cpu(mode, pads, recorded):
    shape = [1, 8, 4, 4]
    out = [s + a + b for s, a, b in zip(shape, pads[:4], pads[4:])]
    r = emit([oh.make_node("Pad", ["x", "p"], ["y"], mode=mode)], [("x", I8, shape)],
             [("y", I8, out)], [i64("p", pads)])
    assert op_of(r, "Pad")["recorded"] is recorded


def test_negative_pads_stop_the_compilation():
    r = LIB._emit.emit_model(model([oh.make_node("Pad", ["x", "p"], ["y"])], [("x", I8, [1, 8, 4, 4])],
                                    [("y", I8, [1, 8, 3, 4])], [i64("p", [0, 0, 0, 0, 0, 0, -1, 0])]),
                              options={"target": "CORVU Lite"})
    assert r["status"] != 0 and "Pad: unsupport pads < 0" in str(r["error"])


@pytest.mark.parametrize("shape, out, kind, recorded", [
    ([1, 8, 4, 6], [1, 8, 6, 4], I8, True),
    ([1, 8, 2, 8200], [1, 8, 8200, 2], F16, True),   # height and width tiles of the output
    ([1, 8, 4, 6], [1, 4, 8, 6], I8, False),         # the channels change: the CPU's
])
def test_reshape_copy_replays_to_numpy(shape, out, kind, recorded):
    x = data(shape, kind)
    r = emit([oh.make_node("Reshape", ["x", "s"], ["y"])], [("x", kind, shape)], [("y", kind, out)],
             [i64("s", out)])
    op = op_of(r, "Reshape")
    assert op["recorded"] is recorded
    if recorded:
        y = run(op, {"x": x}, {"y": out}, kind)["y"]
        # A copy of the planes: each channel plane keeps its pixels in order.
        np.testing.assert_array_equal(y.reshape(-1), x.reshape(-1))


@pytest.mark.parametrize("case", ["concat-channels", "concat-widths"])
def test_wide_rows_build_on_the_npu_as_onnx_runtime_computes(case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    expect_wide_rows_on_the_npu(case, "zq1410")
