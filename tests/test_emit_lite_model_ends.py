"""Lite data conversion and results leaving the NPU: the requantising
cxDataConvert's register values, the precision conversion's chunks, the
unpack into the pixel-major layout replayed on NumPy buffers, and the
float32 cast chunks of an after-processing node."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto

from conftest import load_libqelvc
from v2_tasks import address, field, model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, F16, F32 = TensorProto.INT8, TensorProto.FLOAT16, TensorProto.FLOAT


def lf(task, name):
    return field(task, name, "lite")


def emit(kind, shape, x_type, y_type, tensors=None, out_shape=None):
    node = oh.make_node(kind, ["x"], ["y"])
    r = _LIB._emit.emit_model(model([node], [("x", x_type, shape)], [("y", y_type, out_shape or shape)]),
                              tensors=tensors or {}, options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == kind)
    assert op["recorded"], "left to the CPU"
    return op["tasks"]


REQ = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.2], "zero_point": [3]}}


@pytest.mark.parametrize("shape, plane, jump", [([1, 32, 10, 10], 100, 0), ([1, 8, 3, 3], 12, 3)])
def test_requantising_conversion(shape, plane, jump):
    tasks = emit("cxDataConvert", shape, I8, I8, REQ)
    assert len(tasks) == 1
    t = tasks[0]
    h, w = shape[2:]
    assert (lf(t, "Reg4030Bits0_13"), lf(t, "Reg4034Bits0_13")) == (w - 1, h - 1)
    assert lf(t, "Reg403CBits16_13") == shape[1] - 1
    assert lf(t, "Reg4024Bits3_29") == plane
    assert lf(t, "Reg504CBits3_29") == jump and lf(t, "Reg5048Bits19_13") == 0
    # The requantisation of 0.1 / 0.2 onto zero point 3.
    assert lf(t, "Reg4080Bits0_32") == 3
    assert address(t, 0x5018) == ("x", 0) and address(t, 0x4020) == ("y", 0)


def test_precision_conversion_per_batch_item_and_channel_chunk():
    """float16 to int8 over two items of 9000 channels: two chunks (8192 +
    808 channels) per item, each a rescaling and a width change."""
    tasks = emit("cxDataConvert", [2, 9000, 1, 1], F16, I8, {"y": {"scale": [0.1], "zero_point": [0]}})
    names = [t["name"] for t in tasks]
    assert names.count("_prectrans") == 4 and names.count("_dequant") == 4
    pre = [t for t in tasks if t["name"] == "_prectrans"]
    assert [lf(t, "Reg403CBits16_13") + 1 for t in pre] == [8192, 808, 8192, 808]


def replay_unpack_task(t, src, dst, atom=8):
    """One Lite unpack task over the byte buffers: it reads its pixels'
    atoms group by group (a line of 0x500C + 1 atoms, then the 0x504C jump
    to the next group) and writes them pixel by pixel (0x4024 atoms a
    pixel)."""
    k, lanes = lf(t, "Reg500CBits0_13") + 1, lf(t, "Reg5014Bits0_13") + 1
    assert lf(t, "Reg4050Bits2_3") == k - 1 and lanes % 4 == 0
    jump, pitch = lf(t, "Reg504CBits3_29"), lf(t, "Reg4024Bits3_29")
    assert lf(t, "Reg40C0Bits3_29") == k * pitch
    s = address(t, 0x5018)[1]
    d = address(t, 0x4020)[1]
    for g in range(lanes // 4):
        for j in range(k):
            a = s + (g * (k + jump) + j) * atom
            b = d + (j * pitch + g) * atom
            assert a + atom <= len(src) and b + atom <= len(dst)
            dst[b:b + atom] = src[a:a + atom]


def unpack_replay(tasks, x, plane):
    """The unpack tasks replayed on NumPy buffers holding x in NC1HWC2."""
    n, c, h, w = x.shape
    atom = 8
    e = atom // x.itemsize
    c1 = -(-c // e)
    src = np.zeros((n, c1, plane, e), x.dtype)
    xp = np.zeros((n, c1 * e, h * w), x.dtype)
    xp[:, :c] = x.reshape(n, c, h * w)
    src[:, :, :h * w, :] = xp.reshape(n, c1, e, h * w).transpose(0, 1, 3, 2)
    src = src.tobytes()
    dst = bytearray(n * h * w * c1 * atom)
    for t in tasks:
        replay_unpack_task(t, src, dst, atom)
    return np.frombuffer(bytes(dst), x.dtype).reshape(n, h, w, c1 * e)[..., :c]


@pytest.mark.parametrize("shape, kind, counts", [
    ([1, 16, 3, 5], I8, [8, 7]),         # 15 pixels of 8 int8 lanes
    ([1, 3, 4, 4], F16, [8, 8]),         # 3 channels rounded up to 4
    ([2, 6, 5, 5], F16, [8, 8, 8, 1] * 2),  # two items of unaligned planes
])
def test_unpack_replays_to_the_pixel_major_layout(shape, kind, counts):
    tensors = {"x": {"scale": [0.1], "zero_point": [0]}} if kind == I8 else None
    tasks = emit("cxAfterProc", shape, kind, F32, tensors)
    unpack = [t for t in tasks if t["name"] == "_AfterProcUnpack"]
    assert tasks[:len(unpack)] == unpack
    assert [lf(t, "Reg500CBits0_13") + 1 for t in unpack] == counts
    if shape == [1, 16, 3, 5]:
        assert address(unpack[1], 0x5018) == ("x", 64) and address(unpack[1], 0x4020) == ("y", 128)
    dtype = np.int8 if kind == I8 else np.float16
    x = np.random.default_rng(0).integers(-100, 100, shape).astype(dtype)
    hw = shape[2] * shape[3]
    plane = hw if hw < 2 else -(-hw // 4) * 4
    np.testing.assert_array_equal(unpack_replay(unpack, x, plane), x.transpose(0, 2, 3, 1))


@pytest.mark.parametrize("shape, chunks", [
    ([1, 6, 20, 20], [(800, 1)]),               # 2 groups x 400 pixels
    ([1, 1600, 5, 5], [(2048, 4), (1808, 1)]),   # 400 groups x 25 pixels = 10000 vectors
])
def test_after_processing_cast_chunks(shape, chunks):
    tasks = emit("cxAfterProc", shape, F16, F32)
    names = [t["name"] for t in tasks]
    unpack = names.count("_AfterProcUnpack")
    casts = tasks[unpack:]
    assert casts and {t["name"] for t in casts} == {"_AfterProcCast"}
    # The float32 values follow the result's reserved bytes, at least the
    # unpacked values and the float32 result itself.
    c1 = -(-shape[1] // 4)
    base = address(casts[0], 0x4020)[1]
    assert base >= max(int(np.prod(shape)) * 4, shape[0] * c1 * 4 * shape[2] * shape[3] * 2)
    done = 0
    for width, rows in chunks:
        first = [t for t in casts if address(t, 0x5018) == ("y", done * 4 * 2)]
        assert len(first) == 1, done
        t = first[0]
        assert address(t, 0x4020) == ("y", base + done * 4 * 4)
        assert (lf(t, "Reg4030Bits0_13") + 1, lf(t, "Reg4034Bits0_13") + 1) == (width, rows)
        assert lf(t, "Reg400CBits25_1") == 1
        assert lf(t, "Reg400CBits9_16") == width * rows * 4 * 32 // 64
        done += width * rows
    assert done == c1 * shape[2] * shape[3]


@pytest.mark.parametrize("shape, kind, supported", [
    ([1, 8192, 1, 1], I8, True),      # channels at the channel limit
    ([1, 8193, 1, 1], I8, False),     # and above it
    ([1, 4, 8200, 1], F16, True),     # positions at the row gap limit and its 8 pixels more
    ([1, 4, 8201, 1], F16, False),
    ([1, 4, 1, 8201], F16, False),
    ([1, 16, 4, 4], F32, False),
])
def test_after_processing_support(shape, kind, supported):
    r = _LIB._emit.emit_model(model([oh.make_node("cxAfterProc", ["x"], ["y"])], [("x", kind, shape)],
                                    [("y", F32, shape)]), tensors={"x": {"scale": [0.1], "zero_point": [0]}},
                              options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    assert next(o for o in r["operators"] if o["type"] == "cxAfterProc")["recorded"] is supported


def test_conversions_of_other_types_stay_on_the_cpu():
    node = oh.make_node("cxDataConvert", ["x"], ["y"])
    r = _LIB._emit.emit_model(model([node], [("x", TensorProto.INT64, [1, 8, 2, 2])],
                                    [("y", F16, [1, 8, 2, 2])]), options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    assert not next(o for o in r["operators"] if o["type"] == "cxDataConvert")["recorded"]
