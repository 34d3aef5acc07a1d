"""V2 tiled copies: data conversion of one kind, replayed from the emitted
register fields on NC1HWC2 buffers and compared with NumPy."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from copy_cases import check_against_reference, expect_wide_rows_on_the_npu, run
from v2_tasks import address, field, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
I8, F16 = 3, 10
NP = {I8: np.int8, F16: np.float16}


def emit(nodes, inputs, outputs, tensors=None):
    r = E.emit_model(model(nodes, inputs, outputs), tensors=tensors or {})
    assert r["status"] == 0, r["error"]
    return r


def convert(x_shape, y_shape, kind, tensors=None):
    node = oh.make_node("cxDataConvert", ["x"], ["y"], input_type="int8", output_type="int8")
    tensors = dict(tensors or {})
    tensors.setdefault("x", {})["dims"] = list(x_shape)
    tensors.setdefault("y", {})["dims"] = list(y_shape)
    r = emit([node], [("x", kind, x_shape)], [("y", kind, y_shape)], tensors)
    return operator(r, "cxDataConvert")


@pytest.mark.parametrize("x_shape, y_shape, kind, tasks", [
    ([1, 40, 5, 6], [1, 40, 5, 6], I8, 1),
    ([2, 24, 3, 3], [2, 24, 3, 3], F16, 2),      # one task per batch item
    ([3, 20], [3, 20], I8, 3),                    # [N, C] as [N, C, 1, 1]
    ([1, 8, 7, 5], [4, 8, 7, 5], F16, 4),         # one source batch read for all four
    ([2, 8, 2, 2], [4, 8, 2, 2], I8, 4),          # source batch n // 2
    ([1, 16, 3, 8200], [1, 16, 3, 8200], I8, 6),  # a line jump of 8176: single rows
])
def test_same_kind_copy_replays_to_the_input(x_shape, y_shape, kind, tasks):
    op = convert(x_shape, y_shape, kind)
    assert op["recorded"] and len(op["tasks"]) == tasks
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(x_shape) * 50).astype(NP[kind])
    y = run(op, {"x": x}, {"y": y_shape}, kind)["y"]
    reps = y_shape[0] // x_shape[0]
    np.testing.assert_array_equal(y, np.repeat(x, reps, axis=0))


def test_channel_tiles_of_a_long_vector():
    op = convert([1, 8200, 1, 1], [1, 8200, 1, 1], I8)
    first, second = op["tasks"]
    assert (field(first, "Reg403CBits0_13"), field(first, "Reg403CBits16_13")) == (8191, 8191)
    # 8 channels, aligned to the atom of 16.
    assert (field(second, "Reg403CBits0_13"), field(second, "Reg403CBits16_13")) == (15, 7)
    assert address(second, 0x5018) == ("x", 8192) and address(second, 0x4020) == ("y", 8192)
    x = np.arange(8200).astype(np.int8).reshape(1, 8200, 1, 1)
    np.testing.assert_array_equal(run(op, {"x": x}, {"y": x.shape}, I8)["y"], x)


def test_requantising_copy_fields():
    same = convert([1, 16, 2, 2], [1, 16, 2, 2], I8,
                   {"x": {"scale": [0.1], "zero_point": [3]},
                    "y": {"scale": [0.1 + 5e-6], "zero_point": [3]}})
    plain = convert([1, 16, 2, 2], [1, 16, 2, 2], I8)
    # Scales within a part in 10^4 and equal zero points: a plain copy.
    assert same["tasks"][0]["registers"] == plain["tasks"][0]["registers"]
    # Small scales 9% apart are two scales, though they differ by less than 1e-5.
    small = convert([1, 16, 2, 2], [1, 16, 2, 2], I8,
                    {"x": {"scale": [9.7e-5], "zero_point": [3]},
                     "y": {"scale": [1.06e-4], "zero_point": [3]}})
    assert small["tasks"][0]["registers"] != plain["tasks"][0]["registers"]
    m, s = field(small["tasks"][0], "Reg4084Bits0_16"), field(small["tasks"][0], "Reg4088Bits0_12")
    assert abs(m * 2.0 ** -s - 9.7e-5 / 1.06e-4) < 2 ** -14
    diff = convert([1, 16, 2, 2], [1, 16, 2, 2], I8,
                   {"x": {"scale": [0.1], "zero_point": [3]},
                    "y": {"scale": [0.3], "zero_point": [-4]}})
    t = diff["tasks"][0]
    m, s = field(t, "Reg4084Bits0_16"), field(t, "Reg4088Bits0_12")
    assert abs(m * 2.0 ** -s - 0.1 / 0.3) < 2 ** -15 * (0.1 / 0.3) * 2
    assert field(t, "Reg4080Bits0_32") == (-4) & 0xFFFFFFFF


# ------------------------------------------------------------------ shape operators
def ints(name, values):
    return onnx.numpy_helper.from_array(np.array(values, np.int64), name)


@pytest.mark.parametrize("kind", [I8, F16])
def test_batch_concat(kind):
    node = oh.make_node("Concat", ["a", "b"], ["y"], axis=0)
    op = check_against_reference([node], [("a", kind, [1, 20, 4, 4]), ("b", kind, [2, 20, 4, 4])],
                                 [("y", kind, [3, 20, 4, 4])], kind)
    if kind == I8:  # 32 rows of 16 bytes before the second input
        assert [address(t, 0x4020) for t in op["tasks"]] == [("y", 0), ("y", 512)]


def test_batch_split_counts_the_batches_of_an_unused_output():
    node = oh.make_node("Split", ["x", "s"], ["y0", "y1", "y2"], axis=0)
    outs = [("y0", I8, [1, 8, 3, 3]), ("y1", I8, [2, 8, 3, 3]), ("y2", I8, [1, 8, 3, 3])]
    op = check_against_reference([node], [("x", I8, [4, 8, 3, 3])], outs, I8, [ints("s", [1, 2, 1])],
                                 graph_outputs=[outs[0], outs[2]])
    assert {address(t, 0x4020)[0] for t in op["tasks"]} == {"y0", "y2"}


@pytest.mark.parametrize("width", [16367, 16368])
def test_channel_concat_of_rows_wider_than_two_tiles(width):
    """Rows of 8176 + 8191 columns keep their two-row tiles (line skip 8191);
    a skip of 8192 does not fit the 13-bit fields and takes single rows."""
    node = oh.make_node("Concat", ["a", "b"], ["y"], axis=1)
    shape = [1, 16, 2, width]
    op = check_against_reference([node], [("a", I8, shape), ("b", I8, shape)],
                                 [("y", I8, [1, 32, 2, width])], I8)
    first = op["tasks"][0]
    assert field(first, "Reg5010Bits0_13") + 1 == (2 if width == 16367 else 1)


@pytest.mark.parametrize("axis, sizes, shape, kind", [
    (1, [16, 16, 8], [2, 40, 3, 5], I8),
    (1, [8, 16], [1, 24, 2, 2], F16),
    (2, [3, 5], [2, 8, 8, 4], I8),
    (3, [2, 7], [1, 16, 3, 9], F16),
])
def test_axis_split(axis, sizes, shape, kind):
    node = oh.make_node("Split", ["x", "s"], [f"y{i}" for i in range(len(sizes))], axis=axis)
    outs = []
    for i, n in enumerate(sizes):
        s = list(shape)
        s[axis] = n
        outs.append((f"y{i}", kind, s))
    check_against_reference([node], [("x", kind, shape)], outs, kind, [ints("s", sizes)])


@pytest.mark.parametrize("starts, ends, axes, steps, shape, kind", [
    ([2], [6], [2], None, [1, 16, 8, 5], I8),                     # rows 2 to 5
    ([16, 1, 2], [48, 3, 7], [1, 2, 3], None, [2, 48, 4, 9], I8),  # channels from 16
    ([1, 8], [2, 24], [0, 1], None, [3, 24, 2, 3], F16),          # one batch item, channels 8-23
    ([-1], [-2 ** 63], [3], [-1], [2, 16, 3, 4], I8),             # width reversed
    ([2], [5], [3], None, [1, 4, 7, 5], F16),                     # 4 channels of a group of 8
    ([16], [20], [1], None, [1, 20, 3, 3], I8),                   # the last group filled in part
])
def test_slice(starts, ends, axes, steps, shape, kind):
    inits = [ints("st", starts), ints("en", ends), ints("ax", axes)]
    names = ["x", "st", "en", "ax"]
    if steps:
        inits.append(ints("sp", steps))
        names.append("sp")
    node = oh.make_node("Slice", names, ["y"])
    x = np.zeros(shape)
    idx = [slice(None)] * 4
    for s, e, a, p in zip(starts, ends, axes, steps or [1] * len(axes)):
        idx[a] = slice(s, e if e > -2 ** 62 else None, p)
    out = list(x[tuple(idx)].shape)
    op = check_against_reference([node], [("x", kind, shape)], [("y", kind, out)], kind, inits)
    if steps:  # one task per column, input columns 3, 2, 1, 0 in that order
        cols = [(address(t, 0x5018)[1] // 16) % 4 for t in op["tasks"][:4]]
        assert cols == [3, 2, 1, 0]


@pytest.mark.parametrize("pads, shape, kind, value", [
    ([0, 0, 1, 2, 0, 0, 3, 1], [1, 8, 4, 5], F16, 1.5),
    ([0, 0, 0, 1, 0, 0, 2, 0], [2, 20, 3, 3], I8, 0),
])
def test_pad(pads, shape, kind, value):
    inits = [ints("p", pads)]
    names = ["x", "p"]
    if value:
        inits.append(onnx.numpy_helper.from_array(np.array(value, NP[kind]), "v"))
        names.append("v")
    node = oh.make_node("Pad", names, ["y"])
    out = [d + pads[i] + pads[i + 4] for i, d in enumerate(shape)]
    check_against_reference([node], [("x", kind, shape)], [("y", kind, out)], kind, inits)


@pytest.mark.parametrize("pads, width, mode, recorded", [
    ([0, 0, 0, 0, 0, 0, 0, 9], 8191, "constant", True),   # side borders skip 8191 pixels a row
    ([0, 0, 0, 0, 0, 0, 0, 8], 8192, "constant", False),  # 8192 does not fit the 13-bit skip
    ([0, 0, 0, 1, 0, 0, 0, 0], 8198, "constant", False),
    ([0, 0, 1, 0, 0, 0, 1, 0], 8300, "constant", True),   # top and bottom only: no side skip
    ([0, 0, 0, 1, 0, 0, 0, 0], 8191, "edge", True),       # edge columns skip Wo - 1
    ([0, 0, 0, 0, 0, 0, 0, 1], 8192, "edge", False),
])
def test_pad_of_wide_rows(pads, width, mode, recorded):
    """Side borders of rows too wide for their line skip are padded by the
    CPU; they were written into the rows' interior."""
    node = oh.make_node("Pad", ["x", "p"], ["y"], mode=mode)
    shape = [1, 16, 2, width]
    out = [d + pads[i] + pads[i + 4] for i, d in enumerate(shape)]
    if recorded and mode == "constant":
        check_against_reference([node], [("x", I8, shape)], [("y", I8, out)], I8, [ints("p", pads)])
    else:
        r, op = emit_one(node, [("x", I8, shape)], [("y", I8, out)], [ints("p", pads)])
        assert r["status"] == 0, r["error"]
        assert op["recorded"] == recorded


def emit_one(node, inputs, outputs, inits=()):
    r = E.emit_model(model([node], inputs, outputs, inits))
    return r, (operator(r, node.op_type) if r["status"] == 0 else None)


@pytest.mark.parametrize("node, inputs, outputs, inits", [
    # A channel split entry other than the last that is no multiple of 16.
    (oh.make_node("Split", ["x", "s"], ["a", "b", "c"], axis=1), [("x", I8, [1, 40, 2, 2])],
     [("a", I8, [1, 16, 2, 2]), ("b", I8, [1, 8, 2, 2]), ("c", I8, [1, 16, 2, 2])],
     [ints("s", [16, 8, 16])]),
    # Every second row.
    (oh.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"]), [("x", I8, [1, 16, 8, 4])],
     [("y", I8, [1, 16, 4, 4])],
     [ints("st", [0]), ints("en", [8]), ints("ax", [2]), ints("sp", [2])]),
    # A channel start inside an atom.
    (oh.make_node("Slice", ["x", "st", "en", "ax"], ["y"]), [("x", I8, [1, 32, 2, 2])],
     [("y", I8, [1, 24, 2, 2])], [ints("st", [8]), ints("en", [32]), ints("ax", [1])]),
    # Channel counts 24, 16, 8 on the channel axis.
    (oh.make_node("Concat", ["a", "b", "c"], ["y"], axis=1),
     [("a", I8, [1, 24, 2, 2]), ("b", I8, [1, 16, 2, 2]), ("c", I8, [1, 8, 2, 2])],
     [("y", I8, [1, 48, 2, 2])], []),
    # An empty slice: nothing to compute on the NPU.
    (oh.make_node("Slice", ["x", "st", "en", "ax"], ["y"]), [("x", I8, [1, 16, 8, 4])],
     [("y", I8, [1, 16, 0, 4])], [ints("st", [5]), ints("en", [5]), ints("ax", [2])]),
])
def test_left_to_the_cpu(node, inputs, outputs, inits):
    r, op = emit_one(node, inputs, outputs, inits)
    assert r["status"] == 0, r["error"]
    assert not op["recorded"]


def test_accepted_channel_splits_and_concats():
    split = oh.make_node("Split", ["x", "s"], ["a", "b", "c"], axis=1)
    _, op = emit_one(split, [("x", I8, [1, 40, 2, 2])],
                     [("a", I8, [1, 16, 2, 2]), ("b", I8, [1, 16, 2, 2]), ("c", I8, [1, 8, 2, 2])],
                     [ints("s", [16, 16, 8])])
    assert op["recorded"]  # the last entry need not be a multiple of the atom


def test_slice_index_types_must_be_int64():
    node = oh.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"])
    inits = [ints("st", [0]), ints("en", [4]), ints("ax", [2]),
             onnx.numpy_helper.from_array(np.array([1], np.int32), "sp")]
    r, _ = emit_one(node, [("x", I8, [1, 16, 8, 4])], [("y", I8, [1, 16, 4, 4])], inits)
    assert r["status"] == 1 and "Slice 'starts/ends/axes/steps' type" in r["error"]



@pytest.mark.parametrize("kind", [I8, F16])
def test_reshape_of_one_layout_is_a_plain_copy(kind):
    node = oh.make_node("Reshape", ["x", "s"], ["y"])
    op = check_against_reference([node], [("x", kind, [2, 16, 4, 6])], [("y", kind, [2, 16, 24, 1])],
                                 kind, [ints("s", [2, 16, 24, 1])])
    assert {t["name"] for t in op["tasks"]} == {"_dull"}


@pytest.mark.parametrize("perm, recorded", [([0, 2, 3, 1], True), ([0, 1, 3, 2], False)])
def test_transpose_follows_its_plan(perm, recorded):
    shape = [1, 16, 4, 6]
    node = oh.make_node("Transpose", ["x"], ["y"], perm=perm)
    r, op = emit_one(node, [("x", F16, shape)], [("y", F16, [shape[p] for p in perm])])
    assert r["status"] == 0, r["error"]
    assert op["recorded"] == recorded and bool(op["tasks"]) == recorded


# The unpack of a transpose (NC1HWC2 to HWC) takes up to the NPU's 8192
# channels and a surface of up to 8192: the layer beyond goes to the CPU,
# told before any task is added.
UNPACK_LIMITS = [
    ([1, 8192, 1, 1], [0, 2, 3, 1], True, None),
    ([1, 8193, 1, 1], [0, 2, 3, 1], False, "equiv_channels(8200) > limitations(8192)"),
    ([1, 16, 64, 64], [0, 3, 2, 1], True, None),
    ([1, 16, 96, 96], [0, 3, 2, 1], False, "align_surf(9216) > notch_limit(8192)"),
]


@pytest.mark.parametrize("shape, perm, recorded, why", UNPACK_LIMITS,
                         ids=["channels at the limit", "channels above", "surface below", "surface above"])
def test_a_transpose_unpack_within_the_npu_limits(emit_logs, shape, perm, recorded, why):
    node = oh.make_node("Transpose", ["x"], ["y"], perm=perm)
    r, op = emit_one(node, [("x", F16, shape)], [("y", F16, [shape[p] for p in perm])])
    assert r["status"] == 0, r["error"]
    assert op["recorded"] == recorded and bool(op["tasks"]) == recorded
    log = "".join(emit_logs())
    assert "emitUnpackRegtasks" not in log
    if why:
        assert "the layer writing 'y': the unpack of 'x' needs %s, Fallback CPU" % why in log


VISITED_KINDS = ("Concat", "Split", "Slice", "Reshape", "Transpose", "Pad", "Relu", "LeakyRelu",
                 "ThresholdedRelu", "Clip", "PRelu", "Sigmoid", "Tanh", "Softplus", "HardSigmoid",
                 "HardSwish", "Elu", "MatMul")


def test_onnx_node_cases_either_carry_tasks_or_stay_on_the_cpu(node_cases):
    """onnx's own cases of the shape, activation and MatMul visits with float
    data taken as float16 (many below four dims, or with their indices as
    inputs): none ends the compilation, and a recorded operator has tasks."""
    seen = recorded = 0
    placed = {}
    for case in node_cases:
        m = case.model
        if m is None or {n.op_type for n in m.graph.node} - set(VISITED_KINDS):
            continue
        if len(m.graph.node) != 1:
            continue
        m2 = onnx.ModelProto()
        m2.CopyFrom(m)
        for vi in list(m2.graph.input) + list(m2.graph.output) + list(m2.graph.value_info):
            if vi.type.tensor_type.elem_type == onnx.TensorProto.FLOAT:
                vi.type.tensor_type.elem_type = onnx.TensorProto.FLOAT16
        r = E.emit_model(m2.SerializeToString())
        if r["status"] != 0 and "could not be lowered" in (r["error"] or ""):
            continue  # the reader's refusal (inputs it needs constant)
        assert r["status"] == 0, (case.name, r["error"])
        seen += 1
        op = [o for o in r["operators"] if o["type"] in VISITED_KINDS][0]
        assert op["recorded"] == bool(op["tasks"]), case.name
        recorded += op["recorded"]
        placed[case.name] = op["recorded"]
    # ThresholdedRelu, a Clip without a lower bound, and a PRelu whose slope
    # varies over the positions (the stage takes one slope a channel) stay on
    # the CPU: onnx's PRelu cases take the slopes [3, 4, 5] and [5] of a
    # [3, 4, 5] input, by broadcasting one over its last axis.
    assert placed.get("test_prelu_example") is False and placed.get("test_prelu_broadcast") is False
    assert seen > 80 and recorded >= 15, (seen, recorded)


@pytest.mark.parametrize("value, recorded", [(1.5, True), (-65504.0, True), (0.1, False), (1e6, False)])
def test_pad_fill_value_of_float32_on_float16_data(value, recorded):
    """A float32 fill value that half precision keeps exactly fills the
    borders on the NPU; any other goes to the CPU, which pads with it (it was
    replaced by 0)."""
    pads = [0, 0, 1, 2, 0, 0, 3, 1]
    shape = [1, 8, 4, 5]
    out = [d + pads[i] + pads[i + 4] for i, d in enumerate(shape)]
    node = oh.make_node("Pad", ["x", "p", "v"], ["y"])
    inits = [ints("p", pads), onnx.numpy_helper.from_array(np.array(value, np.float32), "v")]
    if recorded:
        check_against_reference([node], [("x", F16, shape)], [("y", F16, out)], F16, inits)
    else:
        r, op = emit_one(node, [("x", F16, shape)], [("y", F16, out)], inits)
        assert r["status"] == 0, r["error"]
        assert not op["recorded"]


@pytest.mark.parametrize("case", ["concat-channels", "concat-widths", "pad-rows", "pad-wide-rows"])
def test_wide_rows_build_on_the_npu_as_onnx_runtime_computes(case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    expect_wide_rows_on_the_npu(case, "zq1530")
