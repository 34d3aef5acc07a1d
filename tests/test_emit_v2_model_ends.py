"""V2 model ends: the row-padding fill of an image input and the float32
conversion of an after-processing node."""
import numpy as np
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from v2_replay import pack, replay_unpack
from v2_tasks import address, field, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
U8, I8, F16, F32 = 2, 3, 10, 1


def image_input(shape, kind=U8, means=None):
    node = oh.make_node("Cast", ["x"], ["y"], to=F32)  # a node the NPU leaves alone
    options = {"means": {"x": means}} if means else {}
    r = E.emit_model(model([node], [("x", kind, shape)], [("y", F32, shape)]), options=options)
    assert r["status"] == 0, r["error"]
    return r


def test_row_padding_fill_of_an_image_input():
    r = image_input([1, 3, 224, 300], means=[128.0, 127.5, 126.5])
    op = operator(r, "InputOperator")
    assert op["recorded"] and len(op["tasks"]) == 1
    t = op["tasks"][0]
    # f = 48 bytes a view pixel, Wv = 304 x 3 / 48 = 19, the last one at 18 x 48.
    assert address(t, 0x5018) == ("x", 864) and address(t, 0x4020) == ("x", 864)
    assert field(t, "Reg4038Bits0_13") == field(t, "Reg5048Bits19_13") == 19 * 3 - 1
    assert field(t, "Reg4024Bits3_29") == 1
    assert field(t, "Reg504CBits3_29") == (1 - 224) * 57  # back to the next row
    mask = np.frombuffer(r["tensors"]["x_fill_stride_mask"]["data"], np.int16)
    bias = np.frombuffer(r["tensors"]["x_fill_stride_bias"]["data"], np.int32)
    assert mask.tolist() == [1] * 36 + [0] * 12  # 900 mod 48 = 36 valid bytes
    # Means rounded to nearest even, wrapped into the int8 range.
    assert bias.tolist() == [0] * 36 + [-128, -128, 126] * 4


@pytest.mark.parametrize("shape, kind", [
    ([1, 3, 224, 224], U8),   # rows a multiple of the atom: no padding
    ([1, 16, 10, 10], U8),    # one whole atom of channels
    ([1, 3, 10, 10], F16),    # not 8-bit
])
def test_inputs_without_a_fill(shape, kind):
    assert not operator(image_input(shape, kind), "InputOperator")["recorded"]


@pytest.mark.parametrize("shape, chunks", [
    ([1, 16, 100, 50], [(5000, 1)]),
    ([1, 64, 50, 100], [(4096, 3), (7712, 1)]),  # 20000 positions of one atom
])
def test_after_processing_conversion_chunks(shape, chunks):
    node = oh.make_node("cxAfterProc", ["x"], ["y"])
    r = E.emit_model(model([node], [("x", I8, shape)], [("y", F32, shape)]),
                     tensors={"x": {"scale": [0.1], "zero_point": [0]}})
    assert r["status"] == 0, r["error"]
    op = operator(r, "cxAfterProc")
    assert op["recorded"]
    names = [t["name"] for t in op["tasks"]]
    unpack = names.count("_AfterProcUnpack")
    assert unpack >= 1 and names[:unpack] == ["_AfterProcUnpack"] * unpack
    casts = op["tasks"][unpack:]
    assert casts and {t["name"] for t in casts} == {"_AfterProcCast"}
    # The float32 values follow the reserved result: base = its float32 size.
    base = int(np.prod(shape)) * 4
    done = 0
    for width, rows in chunks:
        # The chunk's conversion reads the unpacked int8 values inside the
        # result and writes float32 values from the base on.
        first = [t for t in casts if address(t, 0x5018) == ("y", done * 16)]
        assert len(first) == 1, done
        t = first[0]
        assert address(t, 0x4020) == ("y", base + done * 16 * 4)
        assert (field(t, "Reg4030Bits0_13") + 1, field(t, "Reg4034Bits0_13") + 1) == (width, rows)
        assert field(t, "Reg400CBits9_16") == width * rows * 16 * 32 // 128
        assert field(t, "Reg400CBits25_1") == 1
        done += width * rows
    for t in casts:  # the other conversion tasks work in place in the float32 area
        if address(t, 0x5018)[1] >= base:
            assert address(t, 0x5018) == address(t, 0x4020)
            assert field(t, "Reg504CBits3_29") == 0


@pytest.mark.parametrize("shape, kind, jumps", [
    ([1, 16, 64, 64], F16, [4088]),
    ([1, 16, 64, 72], F16, [4600]),      # line jumps of 4096 and more
    ([1, 16, 64, 72], I8, [4600]),
    ([1, 16, 64, 128], F16, [8184, 8184]),  # the largest surface: 8176 + 16 positions
    ([2, 12, 4, 9], F16, [28, 32] * 2),  # padding lanes, a short tail, a second batch
])
def test_after_processing_unpack_moves_every_value(shape, kind, jumps):
    """The unpack reads every channel group's line a surface apart: the
    line jump (0x5048 bits 19-31) is a count of atoms up to 8191."""
    node = oh.make_node("cxAfterProc", ["x"], ["y"])
    r = E.emit_model(model([node], [("x", kind, shape)], [("y", F32, shape)]),
                     tensors={"x": {"scale": [0.1], "zero_point": [0]}})
    assert r["status"] == 0, r["error"]
    tasks = [t for t in operator(r, "cxAfterProc")["tasks"] if t["name"] == "_AfterProcUnpack"]
    assert [field(t, "Reg5048Bits19_13") for t in tasks] == jumps
    dtype = np.float16 if kind == F16 else np.int8
    n, c, h, w = shape
    c2 = 16 // np.dtype(dtype).itemsize
    ca = -(-c // c2) * c2
    x = np.random.default_rng(0).integers(-100, 100, shape).astype(dtype)
    want = np.zeros((n, h, w, ca), dtype)
    want[..., :c] = x.transpose(0, 2, 3, 1)
    buffers = {"x": pack(x), "y": bytearray(want.nbytes)}
    for t in tasks:
        replay_unpack(t, buffers, generation="v2", lane=2)
    np.testing.assert_array_equal(np.frombuffer(bytes(buffers["y"]), dtype).reshape(want.shape), want)
