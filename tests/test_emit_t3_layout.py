"""T3 Transpose and Reshape as plans of layout steps, and Reshape through the
surface stages (expand, unpack to planes, squeeze, insert, pack, shrink):
the steps the shapes give (named by the tasks of each step), and the tasks
replayed from their register fields over NC1HWC2 buffers of 16-byte atoms
(the slots and zones in the output's memory included) against NumPy."""
import numpy as np
import onnx.helper as oh
import pytest

from copy_cases import HAS_EMIT, F16, I8, LIB, NP, data, emitter, op_of
from v2_replay import nbytes, pack, replay, unpack
from v2_tasks import address, model

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
emit = emitter("CORVU T3")


def steps(op):
    """The step names of the plan, one per run of tasks."""
    names = []
    for t in op["tasks"]:
        if not names or names[-1] != t["name"]:
            names.append(t["name"])
    return names


def transpose(shape, perm, kind=I8):
    out = [shape[p] for p in perm]
    r = emit([oh.make_node("Transpose", ["x"], ["y"], perm=list(perm))], [("x", kind, shape)], [("y", kind, out)])
    return op_of(r, "Transpose"), out


def run(op, x, out_shape, kind):
    """The output of the tasks replayed over the packed input and an output
    buffer (its own bytes and the plan's slots behind them) that starts as
    noise, so that nothing relies on zeroed memory."""
    itemsize = np.dtype(NP[kind]).itemsize
    rng = np.random.default_rng(7)
    size = max(address(t, 0x4020)[1] for t in op["tasks"]) + 4 * nbytes(x.shape, itemsize) + 4096
    buffers = {"x": pack(x), "y": bytearray(rng.integers(0, 255, size, dtype=np.uint8).tobytes())}
    if kind == F16:  # noise without NaNs: the padding lanes are read by the copies
        buffers["y"] = bytearray(np.full(size // 2, 7.0, np.float16).tobytes())
    replay(op["tasks"], buffers, NP[kind], 16, "t3")
    return unpack(buffers["y"], out_shape, NP[kind])


@pytest.mark.parametrize("shape, perm, kind, plan", [
    ([1, 16, 16, 4], (0, 2, 3, 1), I8, ["_CHW_T_C1HWC2"]),                    # C within one group
    ([1, 16, 4, 4], (0, 2, 3, 1), I8, ["_C1HWC2_T_HWC", "_CHW_T_C1HWC2"]),    # H unaligned: unpacked first
    ([1, 20, 4, 4], (0, 2, 3, 1), I8, ["_C1HWC2_T_HWC", "_CHW_T_C1HWC2", "_TP_Unpad"]),
    ([2, 40, 8, 6], (0, 2, 3, 1), F16, ["_C1HWC2_T_HWC", "_CHW_T_C1HWC2"]),
    ([1, 8, 8, 30], (0, 3, 1, 2), I8, ["_TP_Pad", "_C1HWC2_T_CHW", "_HWC_T_C1HWC2", "_TP_Unpad"]),
    ([2, 24, 5, 16], (0, 3, 1, 2), F16, ["_C1HWC2_T_CHW", "_HWC_T_C1HWC2"]),
    ([1, 20, 6, 4], (0, 2, 1, 3), I8, ["_TP_Pad", "_C1HWC2_T_CWH", "_HWC_T_C1HWC2", "_TP_Unpad"]),
    ([2, 8, 8, 3], (0, 2, 1, 3), F16, ["_C1HWC2_T_CWH", "_HWC_T_C1HWC2"]),
    ([1, 20, 6, 5], (0, 3, 2, 1), I8, ["_TP_Pad", "_C1HWC2_T_CWH", "_CHW_T_C1HWC2", "_C1HWC2_T_HWC",
                                       "_CHW_T_C1HWC2", "_TP_Unpad"]),
    ([1, 20, 6, 5], (0, 1, 2, 3), I8, ["_dull"]),
    ([1, 20, 1, 5], (0, 1, 3, 2), F16, ["_dull"]),                           # H = 1: the bytes stay
])
def test_transpose_replays_to_numpy(shape, perm, kind, plan):
    op, out = transpose(shape, perm, kind)
    assert op["supported"] and op["recorded"], op
    assert steps(op) == plan
    x = data(shape, kind)
    np.testing.assert_array_equal(run(op, x, out, kind), np.transpose(x, perm))


@pytest.mark.parametrize("shape, perm, kind", [
    ([1, 20, 6, 5], (0, 1, 3, 2), I8),      # H and W above 1
    ([1, 16, 91, 90], (0, 2, 3, 1), I8),    # H x W = 8190, aligned 8192: above the tile width 8188
    ([1, 8, 4, 4, 4], (0, 1, 2, 4, 3), I8), # rank 5
    ([16, 32], (1, 0), I8),                 # two dims never
    ([2, 40, 3, 6], (0, 2, 3, 1), F16),     # batch entries with H unaligned
    ([1, 3, 4, 8], (0, 2, 3, 1), 1),  # float32 elements
    ([1, 1, 1, 20], (0, 3, 1, 2), F16),     # one channel into three groups: only the first was placed
    ([1, 1, 4, 40], (0, 3, 1, 2), I8),
])
def test_transposes_the_plans_leave_to_the_cpu(shape, perm, kind):
    op, _ = transpose(shape, perm, kind)
    assert not op["supported"] and not op["recorded"]


def test_a_transpose_without_perm_reverses_the_axes():
    r = emit([oh.make_node("Transpose", ["x"], ["y"])], [("x", I8, [1, 16, 4, 4])], [("y", I8, [4, 4, 16, 1])])
    assert not op_of(r, "Transpose")["supported"]


def test_plan_slots_chain_through_the_output():
    """Step i reads slot i (the input first), writes slot i + 1; the last
    step writes the output itself."""
    op, _ = transpose([1, 20, 6, 5], (0, 3, 2, 1))
    runs = []
    for t in op["tasks"]:
        if not runs or runs[-1][0] != t["name"]:
            runs.append((t["name"], []))
        runs[-1][1].append(t)
    reads = [{address(t, 0x5018)[0] for t in ts} for _, ts in runs]
    assert reads[0] == {"x"} and all(r == {"y"} for r in reads[1:])
    last_write = max(address(t, 0x4020)[1] for t in runs[-1][1])
    first_slot = min(address(t, 0x4020)[1] for t in runs[0][1])
    assert last_write < first_slot   # the output proper stays clear of the slots


def reshape(x_shape, y_shape, kind=I8):
    from onnx import numpy_helper
    shape = numpy_helper.from_array(np.array(y_shape, np.int64), "s")
    r = emit([oh.make_node("Reshape", ["x", "s"], ["y"])], [("x", kind, x_shape)], [("y", kind, y_shape)], [shape])
    return op_of(r, "Reshape")


@pytest.mark.parametrize("x_shape, y_shape, kind, plan", [
    ([1, 32, 4, 6], [1, 32, 8, 3], I8, ["_dull"]),                 # only H and W change
    ([2, 16, 1, 1], [2, 16], I8, ["_dull"]),
    ([1, 32, 4, 4], [32, 16, 1, 1], I8, ["_C1HWC2_T_CHW"]),        # the planes become batch entries
    ([16, 32, 1, 1], [1, 16, 4, 8], I8, ["_CHW_T_C1HWC2"]),        # batch entries become planes
    ([1, 16, 8, 8], [1, 32, 4, 8], I8, ["_C1HWC2_T_CHW", "_CHW_T_C1HWC2"]),
    ([1, 16, 4, 8], [1, 8, 8, 8], F16, ["_C1HWC2_T_CHW", "_CHW_T_C1HWC2"]),
    ([1, 16, 2, 8], [1, 16, 16, 1], F16, ["_dull"]),
])
def test_reshape_replays_to_numpy(x_shape, y_shape, kind, plan):
    op = reshape(x_shape, y_shape, kind)
    assert op["supported"] and op["recorded"], op
    assert steps(op) == plan
    x = data(x_shape, kind)
    np.testing.assert_array_equal(run(op, x, y_shape, kind), x.reshape(y_shape))


@pytest.mark.parametrize("x_shape, y_shape, kind, stages", [
    ([1, 32, 4, 4], [1, 512], I8, ["_TPNCHW"]),                                 # a flatten of aligned planes
    ([1, 16, 3, 3], [1, 144], I8, ["_ExpandSurfAlign", "_TPNCHW", "_BulbSqueeze"]),
    ([1, 20, 4, 4], [1, 320], I8, ["_TPNCHW", "_BulbSqueezeC"]),                # padding channels dropped
    ([2, 16, 3, 3], [2, 144], I8, ["_ExpandSurfAlign", "_TPNCHW", "_BulbSqueeze"]),
    ([1, 8, 5, 5], [1, 200], F16, ["_ExpandSurfAlign", "_TPNCHW", "_BulbSqueeze"]),
    ([1, 144], [1, 16, 3, 3], I8, ["_BulbInsertSurf", "_TPNative", "_ShrinkSurfAlign"]),   # an unflatten
    ([2, 40], [2, 8, 5, 1], F16, ["_BulbInsertSurf", "_TPNative"]),
    ([1, 16, 4, 4], [1, 32, 2, 4], I8, ["_TPNCHW", "_BulbInsertSurf", "_TPNative", "_ShrinkSurfAlign"]),
    ([1, 24, 4, 4], [1, 12, 8, 4], I8, ["_TPNCHW", "_BulbSqueezeC", "_BulbInsertC", "_TPNative"]),
    ([1, 32, 3, 3], [1, 16, 6, 3], I8, ["_ExpandSurfAlign", "_TPNCHW", "_BulbSqueeze", "_BulbInsertSurf",
                                        "_TPNative", "_ShrinkSurfAlign"]),      # every stage but the channel insert
    # The edges of the squeeze forms the NPU takes with channels off the group:
    ([2, 20, 4, 4], [2, 320], I8, ["_TPNCHW", "_BulbSqueezeC"]),                # whole planes, two batch entries
    ([1, 12, 2, 4], [1, 96], F16, ["_TPNCHW", "_BulbSqueezeC"]),                # whole planes of 8 halves
    ([1, 20, 1, 1], [1, 20], I8, ["_Copy"]),                                    # one pixel, one batch entry
])
def test_reshape_through_the_surface_stages_replays_to_numpy(x_shape, y_shape, kind, stages):
    op = reshape(x_shape, y_shape, kind)
    assert op["supported"] and op["recorded"], op
    assert steps(op) == stages
    x = data(x_shape, kind)
    np.testing.assert_array_equal(run(op, x, y_shape, kind), x.reshape(y_shape))


@pytest.mark.parametrize("x_shape, y_shape", [
    ([1, 16, 1, 9000], [1, 16, 9000, 1]),   # a width above 8188, a dense row beyond 65535 bytes
    ([1, 3, 5, 5], [1, 75]),                # unaligned planes of a channel count off the group
    ([2, 20, 1, 1], [2, 20]),               # one-pixel planes, channels off the group
])
def test_reshapes_the_npu_leaves_to_the_cpu(x_shape, y_shape):
    assert not reshape(x_shape, y_shape)["recorded"]


@pytest.mark.parametrize("x_shape, y_shape, kind", [
    ([1, 3, 5, 5], [1, 75], I8),            # planes of 25 pixels, 3 of 16 channels
    ([1, 20, 3, 3], [1, 180], I8),          # planes of 9, one whole group and 4 channels
    ([2, 3, 5, 5], [2, 75], I8),            # two batch entries
    ([1, 3, 5, 5], [1, 15, 5, 1], I8),      # an output of 4 dims as well
    ([1, 5, 3, 3], [1, 45], F16),           # 5 of 8 halves, planes of 9
    ([2, 20, 1, 1], [2, 20], I8),           # one-pixel planes of two batch entries
    ([3, 5, 1, 1], [3, 5], F16),
])
def test_a_squeeze_the_npu_has_no_form_for_is_refused_at_the_query(x_shape, y_shape, kind, capfd):
    # Refused by the verdict itself, not later by the emitter: no report may
    # count the Reshape as an NPU operator.
    level = LIB._backend.set_log_level(2)
    try:
        capfd.readouterr()
        op = reshape(x_shape, y_shape, kind)
    finally:
        LIB._backend.set_log_level(level)
    assert not op["supported"] and not op["recorded"], op
    assert "has no NPU form, left to the CPU" in "".join(capfd.readouterr())


def nan_scratch_padding_lanes(op, x, out_shape):
    """The output's channel padding lanes after the tasks ran over an output
    buffer (the slots included) that held NaNs, and the output proper."""
    size = max(address(t, 0x4020)[1] for t in op["tasks"]) + 4 * nbytes(x.shape, 2) + 4096
    buffers = {"x": pack(x), "y": bytearray(np.full(size // 2, np.nan, np.float16).tobytes())}
    replay(op["tasks"], buffers, np.float16, 16, "t3")
    c = out_shape[1]
    lanes = unpack(buffers["y"], [out_shape[0], -(-c // 8) * 8, *out_shape[2:]], np.float16)[:, c:]
    return lanes, unpack(buffers["y"], out_shape, np.float16)



@pytest.mark.parametrize("x_shape, perm_or_shape", [
    ([1, 8, 8, 30], (0, 3, 1, 2)),    # Transpose with a pad step: 30 of 32 lanes
    ([1, 8, 10, 1], (0, 2, 1, 3)),    # 10 of 16
    ([1, 16, 10, 1], (0, 2, 3, 1)),   # unpacked and packed, no pad step
    ([1, 2, 1, 20], (0, 3, 1, 2)),    # 20 of 24 lanes
    ([1, 40], [1, 10, 2, 2]),         # Reshape through the channel insert
    ([1, 16, 5, 1], [1, 10, 8, 1]),
])
def test_float16_padding_lanes_are_zero_whatever_the_slots_held(x_shape, perm_or_shape):
    # A NaN in a padding lane would reach a sum over the channels (the
    # softmax's convolution weights those lanes by zero: zero times NaN).
    if isinstance(perm_or_shape, tuple):
        op, out = transpose(x_shape, perm_or_shape, F16)
    else:
        op, out = reshape(x_shape, perm_or_shape, F16), perm_or_shape
    assert op["recorded"], op
    x = data(x_shape, F16)
    lanes, got = nan_scratch_padding_lanes(op, x, out)
    assert lanes.size and not np.isnan(lanes).any() and not lanes.any()
    assert steps(op)[0] == "_clear"
    want = np.transpose(x, perm_or_shape) if isinstance(perm_or_shape, tuple) else x.reshape(out)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("shape, perm", [([1, 3, 5, 7], (0, 2, 1, 3)), ([1, 20, 6, 9], (0, 3, 2, 1)),
                                         ([1, 40, 3, 5], (0, 2, 1, 3))])
def test_a_transpose_of_several_copies_between_zero_points_that_differ_stays_on_the_cpu(shape, perm):
    """The copies move codes unchanged: a Transpose whose output zero point
    differs from its input's is left to the CPU; the same layer of one
    zero point is taken."""
    out = [shape[p] for p in perm]
    for zero_point, taken in ((0, True), (5, False)):
        tensors = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.1], "zero_point": [zero_point]}}
        r = LIB._emit.emit_model(model([oh.make_node("Transpose", ["x"], ["y"], perm=list(perm))],
                                       [("x", I8, shape)], [("y", I8, out)]),
                                 tensors=tensors, options={"target": "CORVU T3"})
        assert r["status"] == 0, r["error"]
        op = op_of(r, "Transpose")
        assert bool(op["recorded"]) is taken, (zero_point, op)
        if taken:
            assert len(steps(op)) >= 2
