"""T3 pooling: one task, column tiles of a wide output, the two-stage global
pooling over more than the largest kernel, and the support rules."""
import numpy as np
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from pool_replay import average_rescale, ort_pool, replay_by_tiles, stage_pool_width_limit
from v2_tasks import address, field, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
F16, I8 = 10, 3


def t3(task, name):
    return field(task, name, "t3")


def reg(task, r, lsb, width):
    return (task["registers"].get(r, 0) >> lsb) & ((1 << width) - 1)


def quant(kind, scale=0.1, zero_point=0):
    q = {"kind": kind}
    if kind == I8:
        q.update(scale=[scale], zero_point=[zero_point])
    return q


def emit(op_type, shape, out_shape, kind=F16, zero_point=0, out_kind=None, **attrs):
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), oh.make_node(op_type, ["x"], ["y"], **attrs)]
    q = quant(kind, zero_point=zero_point)
    qy = quant(out_kind, 0.05, 3) if out_kind not in (None, kind) else dict(q)
    r = E.emit_model(model(nodes, [("x0", 1, shape)], [("y", 1, out_shape)], values=[("x", 1, shape)]),
                     tensors={"x": q, "y": qy}, options={"target": "CORVU T3"})
    assert r["status"] == 0, r["error"]
    return operator(r, op_type)


def test_maxpool_one_task_with_derived_pads():
    op = emit("MaxPool", [1, 16, 112, 112], [1, 16, 56, 56], kernel_shape=[3, 3], strides=[2, 2],
              pads=[1, 1, 1, 1])
    (t,) = op["tasks"]
    assert (reg(t, 0x6040, 4, 3), reg(t, 0x6040, 0, 3)) == (1, 1)      # top, left
    assert (reg(t, 0x6040, 12, 3), reg(t, 0x6040, 8, 3)) == (0, 0)     # bottom, right
    assert [reg(t, r, 0, 19) for r in (0x6044, 0x6048, 0x604C, 0x6050)] == [0xFBFF] * 4
    assert reg(t, 0x6024, 0, 2) == 1 and reg(t, 0x6034, 20, 4) == 1
    assert t["patches"][0x701C][:2] == ("x", 0) and t["patches"][0x6070][:2] == ("y", 0)


def test_wide_average_pool_is_cut_into_column_tiles():
    op = emit("AveragePool", [1, 8, 100, 200], [1, 8, 100, 200], kernel_shape=[3, 3],
              pads=[1, 1, 1, 1], count_include_pad=1)
    tasks = op["tasks"]
    assert len(tasks) == 13
    cols = [reg(t, 0x6018, 0, 13) + 1 for t in tasks]
    assert cols == [15] * 8 + [16] * 4 + [16] and sum(cols) == 200
    starts = [t["patches"][0x701C][1] // 16 for t in tasks]
    assert starts[1] == 14
    outs = [t["patches"][0x6070][1] // 16 for t in tasks]
    assert outs == [sum(cols[:i]) for i in range(13)]
    # The reciprocal of 3 in float16 plus 0x4000.
    assert reg(tasks[0], 0x603C, 0, 17) == 0x3555 + 0x4000


# The value a window reads where it reaches into a pad: an average's real
# zero (the zero point, summed up to four times), a maximum's lowest value of
# the element type (-128 as a 19-bit field for int8, the float16 -65504).
@pytest.mark.parametrize("op_type, kind, zero_point, pads", [
    ("AveragePool", F16, 0, [0] * 4), ("AveragePool", I8, 3, [3, 6, 9, 12]),
    ("MaxPool", I8, 3, [(-128) & 0x7FFFF] * 4), ("MaxPool", F16, 0, [0xFBFF] * 4)])
def test_average_pad_values(op_type, kind, zero_point, pads):
    attrs = {"count_include_pad": 1} if op_type == "AveragePool" else {}
    op = emit(op_type, [1, 16, 8, 8], [1, 16, 8, 8], kind=kind, zero_point=zero_point,
              kernel_shape=[3, 3], pads=[1, 1, 1, 1], **attrs)
    (t,) = op["tasks"]
    assert [reg(t, r, 0, 19) for r in (0x6044, 0x6048, 0x604C, 0x6050)] == pads


def test_global_pool_over_a_large_input_takes_two_stages():
    op = emit("GlobalAveragePool", [1, 64, 14, 14], [1, 64, 1, 1])
    tasks = op["tasks"]
    assert len(tasks) == 5
    assert [t["patches"][0x6070][:2] for t in tasks[:4]] == [("x", 0), ("x", 16), ("x", 224), ("x", 240)]
    final = tasks[4]
    assert final["patches"][0x6070][:2] == ("y", 0)
    assert (reg(final, 0x6034, 8, 4), reg(final, 0x6034, 0, 4)) == (1, 1)
    assert reg(final, 0x603C, 0, 17) == 0x3800 + 0x4000   # 1/2
    (one,) = emit("GlobalAveragePool", [1, 64, 7, 7], [1, 64, 1, 1])["tasks"]
    assert reg(one, 0x6034, 8, 4) == 6
    last = emit("GlobalAveragePool", [1, 8, 128, 9], [1, 8, 1, 1])["tasks"][-1]
    assert (reg(last, 0x6034, 8, 4), reg(last, 0x6034, 0, 4)) == (15, 1)
    # Seventeen rows of tiles took a kernel of 1 (the field is 4 bits).
    assert not emit("GlobalAveragePool", [1, 8, 136, 9], [1, 8, 1, 1])["recorded"]


@pytest.mark.parametrize("shape", [[1, 8, 20, 12], [1, 8, 12, 20], [1, 8, 9, 100], [1, 8, 100, 9]])
def test_global_pool_tiles_read_the_whole_input_once(shape):
    # The first stage's tasks read windows of rows x columns (their kernel
    # fields) at their source address, over an input whose lines are W
    # pixels long: together they read every pixel once, also where H and W
    # differ. Their partial maxima, pooled again by the last task, give the
    # NumPy maximum.
    H, W = shape[2:]
    tasks = emit("GlobalMaxPool", shape, [1, 8, 1, 1])["tasks"]
    assert len(tasks) > 2
    x = np.random.default_rng(5).standard_normal((H, W))
    seen = np.zeros((H, W), np.int64)
    partial = {}
    for t in tasks[:-1]:
        assert t["patches"][0x701C][0] == "x"
        h, w = reg(t, 0x6034, 8, 4) + 1, reg(t, 0x6034, 0, 4) + 1
        r0, c0 = divmod(t["patches"][0x701C][1] // 16, W)
        seen[r0:r0 + h, c0:c0 + w] += 1
        partial[t["patches"][0x6070][1] // 16] = x[r0:r0 + h, c0:c0 + w].max()
    assert (seen == 1).all()
    last = tasks[-1]
    rows, cols = reg(last, 0x6034, 8, 4) + 1, reg(last, 0x6034, 0, 4) + 1
    assert rows * cols == len(partial)
    pooled = max(partial[r * W + c] for r in range(rows) for c in range(cols))
    assert pooled == x.max()


def test_support_rules():
    refused = emit("AveragePool", [1, 16, 8, 8], [1, 16, 8, 8], kernel_shape=[3, 3],
                   pads=[1, 1, 1, 1], count_include_pad=0)
    assert refused["supported"] is False and not refused["recorded"]
    big = emit("MaxPool", [1, 16, 20, 20], [1, 16, 11, 11], kernel_shape=[10, 10])
    assert big["supported"] is False
    whole = emit("MaxPool", [1, 16, 10, 10], [1, 16, 1, 1], kernel_shape=[10, 10])
    assert whole["supported"] and whole["recorded"]
    # Whole-input pools beyond the kernel limit whose height and width differ.
    for shape in ([1, 16, 4, 10], [1, 16, 10, 4]):
        tall = emit("MaxPool", shape, [1, 16, 1, 1], kernel_shape=shape[2:])
        assert tall["supported"] and tall["recorded"], shape
    # Dilations of 1 (as exporters write them) pool on the NPU; others end
    # the build naming the layer (neither the block nor the host pools them).
    ones = emit("MaxPool", [1, 16, 8, 8], [1, 16, 4, 4], kernel_shape=[2, 2], strides=[2, 2], dilations=[1, 1])
    assert ones["recorded"]
    # (A dilation of one axis only is a dilation too.)
    for dilations in ([2, 2], [1, 2], [2, 1]):
        out = [1, 16] + [(8 - d - 1) // 2 + 1 for d in dilations]
        nodes = [oh.make_node("Relu", ["x0"], ["x"]),
                 oh.make_node("MaxPool", ["x"], ["y"], name="dil", kernel_shape=[2, 2], strides=[2, 2],
                              dilations=dilations)]
        two = E.emit_model(model(nodes, [("x0", 1, [1, 16, 8, 8])], [("y", 1, out)],
                                 values=[("x", 1, [1, 16, 8, 8])]), tensors={"x": quant(F16), "y": quant(F16)},
                           options={"target": "CORVU T3"})
        assert two["status"] == 1, dilations
        assert "Meet unsupported MaxPool attribute 'dilations'! MaxPool 'MaxPool:dil' has dilations [{}, {}]".format(
            *dilations) in two["error"], two["error"]


def _pool_out(shape, kernel, strides, pads):
    H, W = shape[2:]
    return [shape[0], shape[1], (H + pads[0] + pads[2] - kernel[0]) // strides[0] + 1,
            (W + pads[1] + pads[3] - kernel[1]) // strides[1] + 1]


@pytest.mark.parametrize("shape, kernel, strides, pads, supported, recorded", [
    # Pads of 7 on every side are taken (the fields hold 3 bits), 8 on any one side are not.
    ([1, 16, 8, 9], (8, 8), (1, 1), (7, 7, 7, 7), True, True),
    ([1, 16, 8, 9], (8, 8), (1, 1), (8, 0, 0, 0), True, False),
    ([1, 16, 8, 9], (8, 8), (1, 1), (0, 8, 0, 0), True, False),
    ([1, 16, 8, 9], (8, 8), (1, 1), (0, 0, 8, 0), True, False),
    ([1, 16, 8, 9], (8, 8), (1, 1), (0, 0, 0, 8), True, False),
    # Strides up to 16 (4 bits); above, only along a side of one output pixel.
    ([1, 16, 33, 34], (2, 3), (16, 1), (0, 0, 0, 0), True, True),
    ([1, 16, 5, 35], (2, 2), (1, 17), (0, 0, 0, 0), True, False),
    ([1, 16, 35, 5], (2, 2), (17, 1), (0, 0, 0, 0), True, False),
    ([1, 16, 4, 18], (2, 2), (1, 17), (0, 0, 0, 0), True, True),
    ([1, 16, 18, 4], (2, 2), (17, 1), (0, 0, 0, 0), True, True),
    # Kernels up to 8 rows and 8 columns, each side on its own.
    ([1, 16, 20, 12], (8, 1), (1, 1), (0, 0, 0, 0), True, True),
    ([1, 16, 12, 20], (1, 8), (1, 1), (0, 0, 0, 0), True, True),
    ([1, 16, 12, 20], (9, 1), (1, 1), (0, 0, 0, 0), False, False),
    ([1, 16, 12, 20], (1, 9), (1, 1), (0, 0, 0, 0), False, False),
])
def test_pool_bounds_of_pads_strides_and_kernels(shape, kernel, strides, pads, supported, recorded):
    # A max pool that the fields can hold is recorded with its kernel,
    # strides and pads in their own fields (rows and columns apart); one
    # that they cannot hold is declined, never written cut to the field.
    op = emit("MaxPool", shape, _pool_out(shape, kernel, strides, pads), kernel_shape=list(kernel),
              strides=list(strides), pads=list(pads))
    assert (op["supported"], bool(op["recorded"])) == (supported, recorded)
    if not recorded:
        return
    (t,) = op["tasks"]
    assert t["cut"] == []
    assert (reg(t, 0x6034, 8, 4), reg(t, 0x6034, 0, 4)) == (kernel[0] - 1, kernel[1] - 1)
    # A stride along a side of one output pixel moves no window: its field is not read.
    for side, at in ((0, 20), (1, 16)):
        if _pool_out(shape, kernel, strides, pads)[2 + side] > 1:
            assert reg(t, 0x6034, at, 4) == strides[side] - 1, side
    assert [reg(t, 0x6040, at, 3) for at in (4, 0, 12, 8)] == list(pads)


@pytest.mark.parametrize("op_type, attrs", [
    ("MaxPool", dict(kernel_shape=[2, 2, 2], strides=[2, 2, 2])),
    ("AveragePool", dict(kernel_shape=[2, 2, 2], strides=[2, 2, 2])),
    ("GlobalMaxPool", {}),
    ("GlobalAveragePool", {}),
])
def test_a_pooling_over_a_volume_stays_on_the_cpu(op_type, attrs):
    # Pooling D x H x W is not the block's H x W pooling: neither an end of
    # the build nor a pooling of the first H x W positions only.
    out = [1, 16, 1, 1, 1] if op_type.startswith("Global") else [1, 16, 2, 4, 4]
    op = emit(op_type, [1, 16, 4, 8, 8], out, **attrs)
    assert op["supported"] is False and not op["recorded"]


def data_convert(shape, kinds):
    """The tasks of a standalone cxDataConvert of the pooled shape (of an
    inner tensor, as the pooled values are: a graph input has no gap behind
    its plane)."""
    nodes = [oh.make_node("Relu", ["x0"], ["x"]),
             oh.make_node("cxDataConvert", ["x"], ["y"], i_dtype="in", o_dtype="out")]
    tensors = {"x": quant(kinds[0]), "y": quant(kinds[1], 0.05, 3)}
    r = E.emit_model(model(nodes, [("x0", 1, shape)], [("y", 1, shape)], values=[("x", 1, shape)]),
                     tensors=tensors, options={"target": "CORVU T3"})
    assert r["status"] == 0, r["error"]
    return operator(r, "cxDataConvert")["tasks"]


def own_bytes(shape, kind):
    """The bytes of a tensor in the NPU layout: channels to whole 16-byte
    atoms, the plane to a multiple of 4 pixels."""
    n, c, h, w = shape
    unit = 16 // (1 if kind == I8 else 2)
    plane = h * w if h * w < 2 else -(-h * w // 4) * 4
    return n * -(-c // unit) * unit * plane * (16 // unit)


def fixed(task):
    return {k: v for k, v in task["registers"].items() if k not in task["patches"]}


@pytest.mark.parametrize("op_type, shape, out_shape, kinds, attrs", [
    ("MaxPool", [2, 16, 4, 4], [2, 16, 2, 2], (I8, F16), dict(kernel_shape=[2, 2], strides=[2, 2])),
    ("AveragePool", [1, 40, 6, 6], [1, 40, 3, 3], (F16, I8), dict(kernel_shape=[2, 2], strides=[2, 2])),
    # column tiles of a wide output
    ("MaxPool", [1, 8, 4, 200], [1, 8, 4, 200], (F16, I8), dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1])),
    # two stages: the partial results go into the input, the last task into the output
    ("GlobalAveragePool", [1, 64, 14, 14], [1, 64, 1, 1], (F16, I8), {}),
    ("GlobalMaxPool", [1, 32, 5, 5], [1, 32, 1, 1], (I8, F16), {}),
])
def test_pool_into_another_type_is_converted_from_behind_the_output(op_type, shape, out_shape, kinds, attrs):
    """The pool's tasks are those of the same pool in the input's type, with
    the output's writes moved behind the output's own bytes; the conversion
    that follows equals a standalone data convert of the pooled shape,
    register for register, reading where the pool wrote."""
    op = emit(op_type, shape, out_shape, kind=kinds[0], out_kind=kinds[1], **attrs)
    assert op["supported"] and op["recorded"]
    same = emit(op_type, shape, out_shape, kind=kinds[0], **attrs)["tasks"]
    ref = data_convert(out_shape, kinds)
    tasks = op["tasks"]
    assert len(tasks) == len(same) + len(ref)
    base = own_bytes(out_shape, kinds[1])
    for t, r in zip(tasks, same):
        assert fixed(t) == fixed(r)
        for reg in r["patches"]:
            name, offset = address(r, reg)
            assert address(t, reg) == (name, offset + base if name == "y" else offset)
    for t, r in zip(tasks[len(same):], ref):
        assert t["name"] == r["name"]
        assert fixed(t) == fixed(r)
        assert sorted(t["patches"]) == sorted(r["patches"])
        for reg in r["patches"]:
            name, offset = address(r, reg)
            assert address(t, reg) == ("y", offset + base if name == "x" else offset)


def test_pool_into_a_type_the_npu_does_not_convert_into_stays_on_the_cpu():
    op = emit("MaxPool", [1, 16, 4, 4], [1, 16, 2, 2], out_kind=7, kernel_shape=[2, 2], strides=[2, 2])
    assert not op["recorded"]


@pytest.mark.parametrize("kinds, names, size", [
    # 128 bytes of float16 output, then the 64 pooled int8 bytes
    ((I8, F16), ["", "_prectrans", "_dequant"], 128 + 64),
    # 64 bytes of int8 output, then the 128 pooled float16 bytes
    ((F16, I8), ["", "_dequant", "_prectrans"], 64 + 128),
])
def test_pool_into_another_type_reserves_room_for_the_pooled_values(kinds, names, size):
    nodes = [oh.make_node("Relu", ["x0"], ["x"]),
             oh.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2])]
    r = E.emit_model(model(nodes, [("x0", 1, [1, 16, 4, 4])], [("y", 1, [1, 16, 2, 2])],
                           values=[("x", 1, [1, 16, 4, 4])]),
                     tensors={"x": quant(kinds[0]), "y": quant(kinds[1], 0.05, 3)},
                     options={"target": "CORVU T3"})
    assert r["status"] == 0, r["error"]
    assert [t["name"] for t in operator(r, "MaxPool")["tasks"]] == names
    assert r["values"]["y"]["npu_size"] == size
    # The name the conversion read the pooled values by is gone.
    assert set(r["values"]) == {"x0", "x", "y"} and not r["tensors"]


@pytest.mark.parametrize("shape, kinds, supported", [
    ([3, 40, 4, 4], (F16, I8), False),   # float16 entries of 40 channels (5 atoms), scaled as 48
    ([2, 24, 6, 6], (F16, I8), False),
    ([1, 40, 4, 4], (F16, I8), True),    # one entry: within the room reserved behind the output
    ([3, 48, 4, 4], (F16, I8), True),    # whole atoms of both kinds
    ([3, 20, 4, 4], (I8, F16), True),    # an integer source: each side at its own stride
])
@pytest.mark.parametrize("op_type", ["MaxPool", "AveragePool", "GlobalMaxPool", "GlobalAveragePool"])
def test_batched_pool_into_another_type_converts_each_entry_at_its_place(shape, kinds, supported, op_type,
                                                                        emit_logs):
    """The pooled entries lie behind the output's own bytes at the stride of
    the input's type. Either each entry is converted from its own place (a
    float one scaled in place within it, or within the room reserved for
    the pooled values when there is one entry), or the pool stays on the
    CPU and the log names it. Before, each float16 entry of [3, 40] was
    scaled as 48 channels, entry 0 over entry 1's first atom group before
    that was read, and entry 1 was written 64 bytes past its place."""
    n, c = shape[:2]
    windows = op_type in ("MaxPool", "AveragePool")
    out = [n, c, shape[2] // 2, shape[3] // 2] if windows else [n, c, 1, 1]
    attrs = dict(kernel_shape=[2, 2], strides=[2, 2]) if windows else {}
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), oh.make_node(op_type, ["x"], ["y"], name="pool", **attrs)]
    r = E.emit_model(model(nodes, [("x0", 1, shape)], [("y", 1, out)], values=[("x", 1, shape)]),
                     tensors={"x": quant(kinds[0]), "y": quant(kinds[1], 0.05, 3)}, options={"target": "CORVU T3"})
    assert r["status"] == 0, r["error"]
    op = operator(r, op_type)
    logs = emit_logs()
    lines = [line for line in (logs.out + logs.err).splitlines() if "fallback to CPU" in line]
    if op["supported"]:
        # The output's own bytes: its channels to 16-channel atoms of either kind.
        plane = own_bytes([1, 16] + out[2:], I8) // 16
        base = n * -(-c // 16) * 16 * plane * (1 if kinds[1] == I8 else 2)
        pooled = own_bytes([1] + out[1:], kinds[0])
        written = own_bytes([1] + out[1:], kinds[1])
        room = r["values"]["y"]["npu_size"] - base
        for b in range(n):
            if kinds[0] == F16:
                (t,) = [t for t in op["tasks"] if t["name"] == "_dequant"][b:b + 1]
                assert address(t, 0x5018) == address(t, 0x4020) == ("y", base + b * pooled), b
                size = (t3(t, "Reg403CBits16_13") + 1) * 2 * plane
                assert size <= (pooled if n > 1 else room), (b, size)
            else:
                (t,) = [t for t in op["tasks"] if t["name"] == "_prectrans"][b:b + 1]
                assert (address(t, 0x5018), address(t, 0x4020)) == (("y", base + b * pooled), ("y", b * written))
    assert op["supported"] is supported
    if supported:
        assert op["recorded"] and lines == []
    else:
        assert len(lines) == 1 and "pool" in lines[0] and str(out) in lines[0], lines
        assert not op["recorded"]


@pytest.mark.parametrize("kind, shape, kernel, strides, pads", [
    ("AveragePool", [1, 8, 9, 20], (1, 3), (1, 2), (0, 1, 0, 1)),   # 1 x k
    ("AveragePool", [1, 16, 20, 9], (3, 1), (2, 1), (1, 0, 1, 0)),  # k x 1
    ("AveragePool", [1, 8, 12, 15], (2, 3), (1, 3), (0, 1, 1, 1)),  # unequal, padded
    ("MaxPool", [1, 8, 17, 23], (3, 2), (2, 1), (1, 0, 1, 1)),      # unequal kernel and strides
    ("AveragePool", [1, 8, 4, 200], (2, 3), (1, 1), (0, 1, 1, 1)),  # column tiles
    ("MaxPool", [2, 20, 9, 7], (3, 2), (1, 2), (1, 0, 1, 0)),       # a batch of two over a part group
    ("AveragePool", [2, 8, 4, 200], (8, 3), (2, 1), (2, 1, 2, 1)),  # a batch of two in column tiles
    ("MaxPool", [1, 8, 4, 200], (2, 3), (1, 1), (0, 2, 1, 0)),      # column tiles, a left pad only
    ("MaxPool", [1, 8, 6, 200], (2, 3), (1, 2), (0, 1, 0, 1)),      # 100 columns: tiles of 64 at row stride 1
])
def test_pool_tasks_replayed_by_tiles_equal_the_whole_pool(kind, shape, kernel, strides, pads):
    """ONNX Runtime pools each task's window with the kernel, strides and
    pads the task holds, scaled by its row and column divisors; the tiles
    give the whole pool, every output once."""
    N, C, H, W = shape
    oH = (H + pads[0] + pads[2] - kernel[0]) // strides[0] + 1
    oW = (W + pads[1] + pads[3] - kernel[1]) // strides[1] + 1
    attrs = {"count_include_pad": 1} if kind == "AveragePool" else {}
    op = emit(kind, shape, [N, C, oH, oW], kernel_shape=list(kernel), strides=list(strides),
              pads=list(pads), **attrs)
    assert op["recorded"] and op["tasks"]
    x = np.random.default_rng(3).standard_normal(shape).astype(np.float16).astype(np.float32)
    full = ort_pool(kind, x, kernel, strides, pads, **attrs)
    rescale = average_rescale(t3) if kind == "AveragePool" else None
    out, writes = replay_by_tiles(op["tasks"], x, full.shape, kind, attrs, t3, address, 16, 8, rescale,
                                  stage_pool_width_limit(kernel[0], strides[0]))
    assert writes.min() == 1 and writes.max() == 1
    np.testing.assert_allclose(out, full, rtol=2e-3, atol=2e-3)
