"""Lite Transpose: the verdicts the support-query pass records, the plans
(one "dull" copy or one "C1HWC2_T_HWC" unpack), the step task names and
addresses, and the unpack steps replayed on NumPy buffers of the NPU
layout against NumPy's transpose."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto

from conftest import load_libqelvc
from v2_replay import nbytes, pack, replay as replay_copies, unpack
from v2_tasks import address, field, model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, F16 = TensorProto.INT8, TensorProto.FLOAT16
ATOM = 8


def lf(task, name):
    return field(task, name, "lite")


def transpose(shape, perm, kind=F16):
    out = [shape[p] for p in perm] + list(shape[len(perm):])
    node = oh.make_node("Transpose", ["x"], ["y"], perm=list(perm))
    tensors = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.1], "zero_point": [0]}} \
        if kind == I8 else {}
    r = _LIB._emit.emit_model(model([node], [("x", kind, shape)], [("y", kind, out)]), tensors=tensors,
                              options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "Transpose")
    assert op["supported"] is op["recorded"]
    return op, out


@pytest.mark.parametrize("shape, perm, supported", [
    ([1, 8, 4, 4], (0, 1, 2, 3), True),
    ([1, 8, 1, 5], (0, 1, 3, 2), True),
    ([1, 8, 2, 5], (0, 1, 3, 2), False),
    ([2, 8, 4], (0, 2, 1), False),          # rank 3 is not planned
    ([4, 8, 2, 2], (1, 0, 2, 3), False),
    ([8, 16], (0, 1), False),               # rank 2: the plan has a copy, the CPU runs it
    ([8, 16], (1, 0), False),
    ([8, 16, 1, 1], (3, 1, 2, 0), True),
    ([6, 16, 1, 1], (3, 1, 2, 0), False),   # 6 is neither 1 nor a multiple of 4
    ([8, 10, 1, 1], (3, 1, 2, 0), False),   # 3 channel groups: the items' groups are no plane
    ([1, 10, 1, 7], (3, 1, 2, 0), True),
    ([4, 16, 1, 1], (2, 1, 0, 3), True),
    ([1, 10, 6, 1], (2, 1, 0, 3), True),
    ([2, 10, 6, 1], (2, 1, 0, 3), False),
])
def test_query_verdicts(shape, perm, supported):
    op, _ = transpose(shape, perm)
    assert op["supported"] is supported


def test_identity_is_one_dull_copy():
    op, _ = transpose([1, 8, 4, 4], (0, 1, 2, 3))
    assert op["tasks"] and {t["name"] for t in op["tasks"]} == {"_dull"}
    assert address(op["tasks"][0], 0x5018) == ("x", 0) and address(op["tasks"][0], 0x4020) == ("y", 0)


def move_lines(t, buffers):
    """One line-move task (the regroup flag 0x400C bit 30) over the buffers:
    it reads its lines' atoms group by group (0x500C + 1 atoms, then the
    0x504C jump) and writes them line by line, 0x4024 atoms apart."""
    assert lf(t, "Reg400CBits30_1") == 1
    k, lanes = lf(t, "Reg500CBits0_13") + 1, lf(t, "Reg5014Bits0_13") + 1
    assert lf(t, "Reg4050Bits2_3") == k - 1
    jump, pitch = lf(t, "Reg504CBits3_29"), lf(t, "Reg4024Bits3_29")
    (sname, s), (dname, d) = address(t, 0x5018), address(t, 0x4020)
    src, dst = buffers[sname], buffers[dname]
    for g in range(lanes // 4):
        for j in range(k):
            a = s + (g * (k + jump) + j) * ATOM
            b = d + (j * pitch + g) * ATOM
            assert a + ATOM <= len(src) and b + ATOM <= len(dst), (sname, a, dname, b)
            dst[b:b + ATOM] = src[a:a + ATOM]


def replay(tasks, x, out_shape):
    """The unpack tasks replayed on the NC1HWC2 bytes of x; the output bytes
    read back in the NC1HWC2 layout of out_shape."""
    e = ATOM // x.itemsize
    n, c, h, w = out_shape
    c1 = -(-c // e)
    hw = h * w
    plane = hw if hw < 2 else -(-hw // 4) * 4
    buffers = {"x": pack(x, ATOM), "y": bytearray(n * c1 * plane * ATOM)}
    for t in tasks:
        assert t["name"] == "_C1HWC2_T_HWC"
        assert address(t, 0x5018)[0] == "x" and address(t, 0x4020)[0] == "y"
        move_lines(t, buffers)
    dst = buffers["y"]
    buf = np.frombuffer(bytes(dst), x.dtype).reshape(n, c1, plane, e)[:, :, :hw]
    return buf.transpose(0, 1, 3, 2).reshape(n, c1 * e, h, w)[:, :c]


@pytest.mark.parametrize("shape, perm, kind", [
    ([8, 16, 1, 1], (3, 1, 2, 0), F16),
    ([4, 4, 1, 1], (3, 1, 2, 0), F16),      # one channel group
    ([16, 64, 1, 1], (3, 1, 2, 0), I8),
    ([4, 32, 1, 1], (2, 1, 0, 3), I8),
    ([1, 10, 1, 7], (3, 1, 2, 0), F16),
    ([4, 16, 1, 1], (2, 1, 0, 3), F16),
    ([1, 12, 6, 1], (2, 1, 0, 3), F16),
])
def test_unpack_steps_replay_to_the_transpose(shape, perm, kind):
    op, out = transpose(shape, perm, kind)
    assert op["recorded"]
    dtype = np.int8 if kind == I8 else np.float16
    x = np.random.default_rng(4).integers(-100, 100, shape).astype(dtype)
    np.testing.assert_array_equal(replay(op["tasks"], x, out), x.transpose(perm))


# ------------------------------------------------------------------ plans of the other step kinds
def planned(shape, plan, kind=F16):
    """An identity Transpose of shape emitted by the given Lite steps."""
    node = oh.make_node("Transpose", ["x"], ["y"], perm=[0, 1, 2, 3])
    r = _LIB._emit.emit_model(model([node], [("x", kind, shape)], [("y", kind, shape)]),
                              options={"target": "CORVU Lite", "transpose_plan": plan})
    op = next(o for o in r["operators"] if o["type"] == "Transpose") if r["status"] == 0 else None
    return r, op


def run_plan(op, buffers, dtype):
    for t in op["tasks"]:
        if lf(t, "Reg400CBits30_1"):
            move_lines(t, buffers)
        else:
            replay_copies([t], buffers, dtype, ATOM, "lite")


def hwc(x):
    """Pixel-major bytes of x (N, C, H, W): every pixel's channels, rounded up
    to the channel group, one after the other; items of aligned planes."""
    n, c, h, w = x.shape
    e = ATOM // x.itemsize
    plane = h * w if h * w < 2 else -(-(h * w) // 4) * 4
    buf = np.zeros((n, plane, -(-c // e) * e), x.dtype)
    buf[:, :h * w, :c] = x.reshape(n, c, h * w).transpose(0, 2, 1)
    return bytearray(buf.tobytes())


@pytest.mark.parametrize("shape, kind", [
    ([1, 16, 3, 4], F16),
    ([2, 24, 2, 4], I8),        # two items
    ([1, 80, 2, 2], F16),       # 20 channel atoms: tasks of 8, 8 and 4
])
def test_pack_step_replays_to_the_channel_groups(shape, kind):
    dtype = np.int8 if kind == I8 else np.float16
    x = np.random.default_rng(5).integers(-100, 100, shape).astype(dtype)
    r, op = planned(shape, [{"mode": 6, "in": shape, "out": shape}], kind)
    assert op["recorded"] and {t["name"] for t in op["tasks"]} == {"_HWC_T_C1HWC2"}
    assert max(lf(t, "Reg500CBits0_13") + 1 for t in op["tasks"]) <= 8
    buffers = {"x": hwc(x), "y": bytearray(r["values"]["y"]["npu_size"])}
    run_plan(op, buffers, dtype)
    np.testing.assert_array_equal(unpack(buffers["y"], shape, dtype, ATOM), x)


def test_unpack_then_pack_chains_through_the_output():
    """Two steps: the first writes pixels S bytes into the output, the second
    reads them there and packs them back into the output's own place."""
    shape = [2, 12, 2, 4]
    x = np.random.default_rng(6).standard_normal(shape).astype(np.float16)
    r, op = planned(shape, [{"mode": 2, "in": shape, "out": shape}, {"mode": 6, "in": shape, "out": shape}])
    names = [t["name"] for t in op["tasks"]]
    assert names[0] == "_C1HWC2_T_HWC" and names[-1] == "_HWC_T_C1HWC2"
    step = nbytes(shape, 2, ATOM)
    assert {address(t, 0x4020)[0] for t in op["tasks"]} == {"y"}
    assert min(address(t, 0x4020)[1] for t in op["tasks"] if t["name"] == "_C1HWC2_T_HWC") == step
    assert {address(t, 0x5018)[0] for t in op["tasks"] if t["name"] == "_HWC_T_C1HWC2"} == {"y"}
    buffers = {"x": pack(x, ATOM), "y": bytearray(r["values"]["y"]["npu_size"])}
    run_plan(op, buffers, np.float16)
    np.testing.assert_array_equal(unpack(buffers["y"], shape, np.float16, ATOM), x)


@pytest.mark.parametrize("shape, padded, pads, kind", [
    ([1, 8, 4, 4], [1, 8, 5, 6], [0, 0, 1, 1, 0, 0, 0, 1], F16),
    ([2, 8, 3, 4], [2, 8, 4, 4], [0, 0, 0, 0, 0, 0, 1, 0], I8),
])
def test_pad_then_unpad_steps_replay_to_numpy(shape, padded, pads, kind):
    """A "TP_Pad" step writes the input into the interior of the padded plane
    behind the output; a "TP_Unpad" step crops it back into the output."""
    dtype = np.int8 if kind == I8 else np.float16
    x = np.random.default_rng(7).integers(-100, 100, shape).astype(dtype)
    r, op = planned(shape, [{"mode": 10, "in": shape, "out": padded, "pads": pads},
                            {"mode": 11, "in": padded, "out": shape, "unpads": pads}], kind)
    assert op["recorded"]
    assert {t["name"] for t in op["tasks"]} == {"_TP_Pad", "_TP_Unpad"}
    buffers = {"x": pack(x, ATOM), "y": bytearray(r["values"]["y"]["npu_size"])}
    pad_tasks = [t for t in op["tasks"] if t["name"] == "_TP_Pad"]
    replay_copies(pad_tasks, buffers, dtype, ATOM, "lite")
    step = nbytes(shape, x.itemsize, ATOM)
    inner = unpack(buffers["y"][step:], padded, dtype, ATOM)
    t, l = pads[2], pads[3]
    np.testing.assert_array_equal(inner[:, :, t:t + shape[2], l:l + shape[3]], x)
    replay_copies([t for t in op["tasks"] if t["name"] == "_TP_Unpad"], buffers, dtype, ATOM, "lite")
    np.testing.assert_array_equal(unpack(buffers["y"], shape, dtype, ATOM), x)


def test_pad_step_of_channels_is_left_to_the_cpu():
    _, op = planned([1, 8, 4, 4], [{"mode": 10, "in": [1, 8, 4, 4], "out": [1, 16, 4, 4],
                                    "pads": [0, 0, 0, 0, 0, 8, 0, 0]}])
    assert not op["recorded"]


def test_transposed_unpack_step_values():
    """"C1HWC2_T_WHC": one grouped task per item of 32-bit lanes, the second
    at the item's stride; a plane of 12 pixels stops the compilation; a
    pixel of less than one group of lanes leaves the Transpose to the CPU."""
    shape = [2, 8, 4, 4]
    _, op = planned(shape, [{"mode": 3, "in": shape, "out": shape}])
    tasks = op["tasks"]
    assert op["recorded"] and [t["name"] for t in tasks] == ["_C1HWC2_T_WHC"] * 2
    # 8 float16 channels = 4 lanes of 32 bits = one group: q = 1.
    assert [lf(tasks[0], k) for k in ("Reg5010Bits0_13", "Reg5014Bits0_13", "Reg5048Bits19_13",
                                      "Reg4024Bits3_29", "Reg40C0Bits3_29", "Reg4038Bits0_13",
                                      "Reg4050Bits5_3")] == [3, 15, 3, 1, 8, 7, 7]
    assert [address(t, 0x5018) for t in tasks] == [("x", 0), ("x", 16 * 4 * 4)]
    assert [address(t, 0x4020) for t in tasks] == [("y", 0), ("y", 16 * 4 * 4)]
    r, _ = planned([1, 8, 3, 4], [{"mode": 3, "in": [1, 8, 3, 4], "out": [1, 8, 3, 4]}])
    assert r["status"] == 1 and "Unpack_T: not support width*height % 8 !=0" in r["error"]
    _, op = planned([1, 2, 4, 4], [{"mode": 3, "in": [1, 2, 4, 4], "out": [1, 2, 4, 4]}])
    assert not op["recorded"]


def test_step_overrides_reach_the_tasks():
    shape = [1, 8, 4, 4]
    _, op = planned(shape, [{"mode": 3, "in": shape, "out": shape,
                             "params": [-2 ** 31, 6, 5, -2 ** 31, -2 ** 31]}])
    t = op["tasks"][0]
    assert (lf(t, "Reg5048Bits19_13"), lf(t, "Reg4038Bits0_13"), lf(t, "Reg4038Bits16_13"),
            lf(t, "Reg4024Bits3_29")) == (6, 5, 5, 1)
