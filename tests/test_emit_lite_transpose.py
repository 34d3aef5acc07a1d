"""Lite Transpose: the verdicts the support-query pass records, the plans
(one "dull" copy or one "C1HWC2_T_HWC" unpack), the step task names and
addresses, and the unpack steps replayed on NumPy buffers of the NPU
layout against NumPy's transpose."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto

from conftest import load_libqelvc
from v2_replay import pack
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


def replay(tasks, x, out_shape):
    """The line-move tasks replayed on the NC1HWC2 bytes of x: each reads its
    lines' atoms group by group (0x500C + 1 atoms, then the 0x504C jump) and
    writes them line by line, 0x4024 atoms apart; the output bytes read back
    in the NC1HWC2 layout of out_shape."""
    src = bytes(pack(x, ATOM))
    e = ATOM // x.itemsize
    n, c, h, w = out_shape
    c1 = -(-c // e)
    hw = h * w
    plane = hw if hw < 2 else -(-hw // 4) * 4
    dst = bytearray(n * c1 * plane * ATOM)
    for t in tasks:
        assert t["name"] == "_C1HWC2_T_HWC"
        k, lanes = lf(t, "Reg500CBits0_13") + 1, lf(t, "Reg5014Bits0_13") + 1
        jump, pitch = lf(t, "Reg504CBits3_29"), lf(t, "Reg4024Bits3_29")
        assert address(t, 0x5018)[0] == "x" and address(t, 0x4020)[0] == "y"
        s, d = address(t, 0x5018)[1], address(t, 0x4020)[1]
        for g in range(lanes // 4):
            for j in range(k):
                a = s + (g * (k + jump) + j) * ATOM
                b = d + (j * pitch + g) * ATOM
                dst[b:b + ATOM] = src[a:a + ATOM]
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
