"""T3 data movement: Concat, Split, Slice and Pad copies and the general
copies (tiled, channel-group repeat, unpad) replayed from the emitted
register fields on NC1HWC2 buffers of 16-byte atoms (surfaces aligned to 4
pixels) and compared with NumPy or onnx.reference; their support rules."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from copy_cases import HAS_EMIT, F16, I8, LIB, NP, check_against_reference, check_concat_replay, data, emitter, i64, op_of
from copy_cases import NEGATIVE_AXIS_CONCATS, expect_wide_rows_on_the_npu
from v2_replay import pack, replay, replay_outputs, unpack
from v2_tasks import address, field, model

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
ATOM = 16
emit = emitter("CORVU T3")


@pytest.mark.parametrize("shapes, axis, kind", [
    ([[1, 16, 4, 4], [1, 8, 4, 4]], 1, I8),
    ([[1, 8, 3, 7], [1, 8, 5, 7]], 2, I8),
    ([[1, 8, 5, 3], [1, 8, 5, 6], [1, 8, 5, 1]], 3, F16),
    ([[1, 20, 4, 4], [2, 20, 4, 4]], 0, I8),
    ([[1, 16, 1, 1], [1, 3, 1, 1]], 1, I8),             # one-pixel surfaces keep stride 1
    ([[1, 4, 2, 8000], [1, 4, 2, 12000]], 3, F16),      # an output 20000 wide: row by row
] + NEGATIVE_AXIS_CONCATS)
def test_concat_replays_to_numpy(shapes, axis, kind):
    check_concat_replay(emit, shapes, axis, kind, ATOM, "t3")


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


def check(nodes, inputs, outputs, kind, inits=(), graph_outputs=None):
    return check_against_reference(nodes, inputs, outputs, kind, inits, graph_outputs, "CORVU T3", "t3")


def split_outputs(shape, axis, sizes, kind):
    outs = []
    for i, n in enumerate(sizes):
        s = list(shape)
        s[axis] = n
        outs.append(("y%d" % i, kind, s))
    return outs


@pytest.mark.parametrize("axis, sizes, shape, kind", [
    (0, [1, 2, 1], [4, 20, 2, 2], I8),              # blocks of channel lines (a model input: whole surfaces)
    (1, [16, 16, 8], [2, 40, 3, 5], I8),
    (1, [8, 16], [1, 24, 2, 2], F16),
    (2, [3, 5], [2, 8, 8, 4], I8),
    (3, [2, 7], [1, 16, 3, 9], F16),
    (-1, [4000, 5000], [1, 16, 2, 9000], I8),     # 9000 wide: column tiles, one row a task
])
def test_split_replays_to_the_reference(axis, sizes, shape, kind):
    node = oh.make_node("Split", ["x", "s"], ["y%d" % i for i in range(len(sizes))], axis=axis)
    check([node], [("x", kind, shape)], split_outputs(shape, axis % 4, sizes, kind), kind, [i64("s", sizes)])


def test_split_output_without_users_moves_the_window_but_gets_no_task():
    outs = split_outputs([1, 48, 2, 2], 1, [16, 16, 16], I8)
    node = oh.make_node("Split", ["x", "s"], ["y0", "y1", "y2"], axis=1)
    op = check([node], [("x", I8, [1, 48, 2, 2])], outs, I8, [i64("s", [16, 16, 16])], [outs[0], outs[2]])
    assert {address(t, 0x4020)[0] for t in op["tasks"]} == {"y0", "y2"}
    # The third output starts 32 channels (two groups of 4 pixels) in.
    assert [address(t, 0x5018) for t in op["tasks"]] == [("x", 0), ("x", 2 * 4 * 16)]


@pytest.mark.parametrize("starts, ends, axes, shape, kind", [
    ([2], [6], [2], [1, 16, 8, 5], I8),                     # rows 2 to 5
    ([16, 1, 2], [48, 3, 7], [1, 2, 3], [2, 48, 4, 9], I8),  # channels from 16
    ([1, 8], [2, 24], [0, 1], [3, 24, 2, 3], F16),          # one batch item, channels 8-23
    ([-3], [2 ** 63 - 1], [3], [1, 16, 3, 9000], I8),           # the last 3 columns of 9000
    ([0, 100], [2, 9100], [2, 3], [1, 16, 2, 9200], F16),   # 9000 columns: two column tiles
    ([2], [6], [-2], [1, 16, 8, 5], I8),                    # rows 2 to 5 by a negative axis
    ([16, 2], [48, 7], [-3, -1], [2, 48, 4, 9], I8),        # channels and columns
    ([1], [-1], [3], [1, 16, 4, 9], I8),                    # negative ends: x[..., 1:-1]
    ([1, 0], [-2, -1], [2, 3], [1, 16, 6, 5], F16),         # rows 1 to 3, columns to the last but one
    ([-100], [2 ** 63 - 1], [3], [1, 16, 4, 9], I8),         # a start before the first column: from it
])
def test_slice_replays_to_the_reference(starts, ends, axes, shape, kind):
    node = oh.make_node("Slice", ["x", "st", "en", "ax"], ["y"])
    idx = [slice(None)] * 4
    for s, e, a in zip(starts, ends, axes):
        idx[a] = slice(s, e)
    out = list(np.zeros(shape, np.int8)[tuple(idx)].shape)
    check([node], [("x", kind, shape)], [("y", kind, out)], kind, [i64("st", starts), i64("en", ends), i64("ax", axes)])


@pytest.mark.parametrize("node, inputs, outputs, inits, supported", [
    # Split sizes on channel groups but the last.
    (oh.make_node("Split", ["x", "s"], ["a", "b", "c"], axis=1), [("x", I8, [1, 37, 2, 2])],
     [("a", I8, [1, 16, 2, 2]), ("b", I8, [1, 16, 2, 2]), ("c", I8, [1, 5, 2, 2])], [i64("s", [16, 16, 5])], True),
    (oh.make_node("Split", ["x", "s"], ["a", "b"], axis=1), [("x", I8, [1, 32, 2, 2])],
     [("a", I8, [1, 8, 2, 2]), ("b", I8, [1, 24, 2, 2])], [i64("s", [8, 24])], False),
    (oh.make_node("Split", ["x", "s"], ["a", "b"], axis=1), [("x", I8, [1, 32, 2])],
     [("a", I8, [1, 16, 2]), ("b", I8, [1, 16, 2])], [i64("s", [16, 16])], False),      # 3-D
    # Every second row; a channel start inside a group.
    (oh.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"]), [("x", I8, [1, 16, 8, 4])],
     [("y", I8, [1, 16, 4, 4])], [i64("st", [0]), i64("en", [8]), i64("ax", [2]), i64("sp", [2])], False),
    (oh.make_node("Slice", ["x", "st", "en", "ax"], ["y"]), [("x", F16, [1, 32, 2, 2])],
     [("y", F16, [1, 28, 2, 2])], [i64("st", [4]), i64("en", [32]), i64("ax", [1])], False),
    (oh.make_node("Slice", ["x", "st", "en", "ax"], ["y"]), [("x", F16, [1, 32, 2, 2])],
     [("y", F16, [1, 24, 2, 2])], [i64("st", [8]), i64("en", [32]), i64("ax", [1])], True),
    # Only N, H or W cut with step 1.
    (oh.make_node("Slice", ["x", "st", "en", "ax"], ["y"]), [("x", I8, [3, 3, 8, 8])],
     [("y", I8, [1, 3, 2, 8])], [i64("st", [1, 3]), i64("en", [2, 5]), i64("ax", [0, 2])], True),
])
def test_split_and_slice_support(node, inputs, outputs, inits, supported):
    r = emit([node], inputs, outputs, inits)
    op = op_of(r, node.op_type)
    assert op["supported"] is supported and op["recorded"] is supported


def test_slice_index_types_must_be_int64():
    from copy_cases import LIB
    from v2_tasks import model

    node = oh.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"])
    inits = [i64("st", [0]), i64("en", [4]), i64("ax", [2]), numpy_helper.from_array(np.array([1], np.int32), "sp")]
    r = LIB._emit.emit_model(model([node], [("x", I8, [1, 16, 8, 4])], [("y", I8, [1, 16, 4, 4])], inits),
                             options={"target": "CORVU T3"})
    assert r["status"] == 1 and "Meet unsupported Slice 'starts/ends/axes/steps' type!" in r["error"]


@pytest.mark.parametrize("pads, shape, kind, value", [
    ([0, 0, 1, 2, 0, 0, 3, 1], [1, 8, 4, 5], F16, 1.5),
    ([0, 0, 0, 1, 0, 0, 2, 0], [2, 20, 3, 3], I8, -3),
    ([0, 0, 2, 0, 0, 0, 0, 0], [1, 16, 3, 3], I8, None),    # the quantised zero: one (top) band
    ([0, 0, 0, 0, 0, 0, 0, 0], [1, 16, 2, 2], I8, None),    # the interior copy alone
    ([0, 0, 1, 1, 0, 0, 1, 1], [1, 4, 2, 8190], F16, 0.5),  # two column tiles, one row a task
])
def test_pad_replays_to_the_reference(pads, shape, kind, value):
    inits = [i64("p", pads)]
    names = ["x", "p"]
    if value is not None:
        inits.append(numpy_helper.from_array(np.array(value, NP[kind]), "v"))
        names.append("v")
    out = [d + pads[i] + pads[i + 4] for i, d in enumerate(shape)]
    op = check([oh.make_node("Pad", names, ["y"])], [("x", kind, shape)], [("y", kind, out)], kind, inits)
    # The bands of every batch entry first, then the interior.
    borders = shape[0] * sum(1 for p in (pads[2], pads[6], pads[3], pads[7]) if p)
    fills = [t for t in op["tasks"] if field(t, "Reg4060Bits2_2", "t3") == 2]
    assert op["tasks"][:borders] == fills


@pytest.mark.parametrize("mode, pads, value, supported", [
    ("constant", [0, 0, 1, 1, 0, 0, 1, 1], None, True),
    ("reflect", [0, 1, 0, 0, 0, 0, 0, 0], None, False),
    ("edge", [0, 0, 1, 1, 0, 0, 1, 1], None, False),
    ("constant", [0, 16, 0, 0, 0, 0, 0, 0], None, False),    # channels
    ("constant", [1, 0, 0, 0, 0, 0, 0, 0], None, False),     # new batch entries
    ("constant", [0, 0, -1, 0, 0, 0, 0, 0], None, False),    # a crop
    ("constant", [0, 0, 1, 0, 0, 0, 0, 0], 0.1, False),      # 0.1 has no float16 form
])
def test_pad_support(mode, pads, value, supported):
    shape = [1, 16, 4, 4]
    out = [d + pads[i] + pads[i + 4] for i, d in enumerate(shape)]
    inits, names = [i64("p", pads)], ["x", "p"]
    if value is not None:
        inits.append(numpy_helper.from_array(np.array(value, np.float32), "v"))
        names.append("v")
    r = emit([oh.make_node("Pad", names, ["y"], mode=mode)], [("x", F16, shape)], [("y", F16, out)], inits)
    op = op_of(r, "Pad")
    assert op["supported"] is supported and op["recorded"] is supported


def copy_tasks(copy, x_shape, y_shape, kind):
    """The tasks of one general copy emitter run on x and y of a model."""
    node = oh.make_node("Relu", ["x"], ["y"])
    r = LIB._emit.emit_model(model([node], [("x", kind, x_shape)], [("y", kind, x_shape)]),
                             tensors={"y": {"dims": y_shape}}, options={"target": "CORVU T3", "t3_copy": copy})
    assert r["status"] == 0, r["error"]
    return r["copy_tasks"]


def packed_with_surface(x, s):
    """NC1HWC2 bytes of x whose surfaces are s positions apart."""
    n, c, h, w = x.shape
    c2 = ATOM // x.itemsize
    c1 = -(-c // c2)
    buf = np.zeros((n, c1, s, c2), x.dtype)
    xp = np.zeros((n, c1 * c2, h * w), x.dtype)
    xp[:, :c] = x.reshape(n, c, h * w)
    buf[:, :, :h * w, :] = xp.reshape(n, c1, c2, h * w).transpose(0, 1, 3, 2)
    return bytearray(buf.tobytes())


@pytest.mark.parametrize("x_shape, y_shape, kind", [
    ([1, 20, 5, 5], [1, 20, 5, 5], I8),
    ([2, 12, 3, 3], [2, 12, 3, 3], F16),
    ([1, 16, 2, 2], [4, 16, 2, 2], I8),           # one input entry read for every output entry
    ([1, 40], [1, 40], I8),                       # a rank-2 tensor: one pixel a channel group
    ([1, 16, 2, 8189], [1, 16, 2, 8189], I8),     # column tiles 8188 and 1, one row a task
    ([1, 8, 8200, 1], [1, 8, 8200, 1], F16),      # row tiles 8192 and 8
])
def test_tiled_copy_replays_to_numpy(x_shape, y_shape, kind):
    tasks = copy_tasks({"emitter": "tiled", "input": "x", "output": "y"}, x_shape, y_shape, kind)
    x = data(x_shape, kind)
    y = replay_outputs(tasks, {"x": x}, {"y": y_shape}, NP[kind], ATOM, "t3")["y"]
    np.testing.assert_array_equal(y, np.broadcast_to(x, y_shape))


def test_tiled_copy_reads_and_writes_the_surface_strides_it_is_given():
    # x stored with surfaces of 32 positions, y with surfaces of 25 (5 x 5 unrounded).
    shape = [2, 20, 5, 5]
    x = data(shape, I8)
    tasks = copy_tasks({"emitter": "tiled", "input": "x", "output": "y", "strides": [32, 25]}, shape, shape, I8)
    buffers = {"x": packed_with_surface(x, 32), "y": bytearray(2 * 2 * 25 * 16)}
    replay(tasks, buffers, np.int8, ATOM, "t3")
    got = np.frombuffer(bytes(buffers["y"]), np.int8).reshape(2, 2, 25, 16).transpose(0, 1, 3, 2)
    np.testing.assert_array_equal(got.reshape(2, 32, 5, 5)[:, :20], x)


def test_tiled_copy_onto_itself_keeps_the_tensor():
    x = data([1, 20, 3, 3], I8)
    tasks = copy_tasks({"emitter": "tiled", "input": "x", "output": "x"}, [1, 20, 3, 3], [1, 20, 3, 3], I8)
    assert {address(t, 0x5018)[0] for t in tasks} == {address(t, 0x4020)[0] for t in tasks} == {"x"}
    buffers = {"x": pack(x)}
    replay(tasks, buffers, np.int8, ATOM, "t3")
    np.testing.assert_array_equal(unpack(buffers["x"], [1, 20, 3, 3], np.int8), x)


@pytest.mark.parametrize("x_shape, y_shape, kind", [
    ([1, 20, 3, 3], [1, 32, 3, 3], I8),       # two int8 groups: both get channels 0-15
    ([1, 24, 2, 2], [1, 24, 2, 2], F16),      # three float16 groups
    ([1, 8, 1, 1], [1, 8, 1, 1], F16),        # the softmax's one atom
    ([1, 16, 2, 8189], [1, 16, 2, 8189], I8), # surface tiles
])
def test_group_repeat_copy_writes_the_first_group_into_every_group(x_shape, y_shape, kind):
    tasks = copy_tasks({"emitter": "group_repeat", "input": "x", "output": "y"}, x_shape, y_shape, kind)
    x = data(x_shape, kind)
    y = replay_outputs(tasks, {"x": x}, {"y": y_shape}, NP[kind], ATOM, "t3")["y"]
    c2 = ATOM // np.dtype(NP[kind]).itemsize
    groups = -(-x_shape[1] // c2)
    want = np.concatenate([x[:, :c2]] * groups, axis=1)[:, :y_shape[1]]
    np.testing.assert_array_equal(y[:, :groups * c2], want)


@pytest.mark.parametrize("x_shape, unpads, kind", [
    ([1, 16, 6, 7], [0, 0, 1, 2, 0, 0, 1, 0], I8),
    ([2, 24, 3, 5], [0, 8, 0, 1, 0, 0, 2, 1], F16),       # a channel group off the front, two batch entries
    ([1, 16, 2, 9000], [0, 0, 0, 100, 0, 0, 1, 0], I8),    # 8900 columns: tiles, one row a task
])
def test_unpad_copy_replays_to_numpy(x_shape, unpads, kind):
    y_shape = [d - unpads[i] - unpads[i + 4] for i, d in enumerate(x_shape)]
    tasks = copy_tasks({"emitter": "unpad", "input": "x", "output": "y", "unpads": unpads}, x_shape, y_shape, kind)
    x = data(x_shape, kind)
    y = replay_outputs(tasks, {"x": x}, {"y": y_shape}, NP[kind], ATOM, "t3")["y"]
    window = tuple(slice(unpads[i], d - unpads[i + 4]) for i, d in enumerate(x_shape))
    np.testing.assert_array_equal(y, x[window])


@pytest.mark.parametrize("case", ["concat-widths", "slice-columns"])
def test_wide_rows_build_on_the_npu_as_onnx_runtime_computes(case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    expect_wide_rows_on_the_npu(case, "zv0710")
