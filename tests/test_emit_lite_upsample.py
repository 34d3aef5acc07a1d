"""Lite nearest Resize and Tile as expansions of the post-processing stage:
the register values of the plan and the stage, the tasks replayed on
NC1HWC2 buffers against NumPy's repeat and tile, and the refusals (a tile of
a plane, a plan the layout cannot take). (A whole model keeps no nearest
Resize: the optimiser turns it into a transposed convolution.)"""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from v2_replay import nbytes, pack, unpack
from v2_tasks import address, field, model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, F16 = TensorProto.INT8, TensorProto.FLOAT16


def lf(task, name):
    return field(task, name, "lite")


def emit(kind, shape, out, inits, names, dtype=F16, tensors=None):
    node = oh.make_node(kind, ["x"] + names, ["y"], **({"mode": "nearest"} if kind == "Resize" else {}))
    r = _LIB._emit.emit_model(model([node], [("x", dtype, shape)], [("y", dtype, out)], inits),
                              tensors=tensors or {}, options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    return next(o for o in r["operators"] if o["type"] == kind)


def resize(shape, out, scales=None, sizes=None, dtype=F16, tensors=None):
    inits = [numpy_helper.from_array(np.array([], np.float32), "roi"),
             numpy_helper.from_array(np.array(scales or [], np.float32), "scales")]
    names = ["roi", "scales"]
    if sizes is not None:
        inits.append(numpy_helper.from_array(np.array(sizes, np.int64), "sizes"))
        names.append("sizes")
    return emit("Resize", shape, out, inits, names, dtype, tensors)


def tile(shape, repeats):
    out = [s * r for s, r in zip(shape, repeats)]
    return emit("Tile", shape, out, [numpy_helper.from_array(np.array(repeats, np.int64), "r")], ["r"])


def test_resize_by_factor_repeats_every_element():
    """Factors (1, 1, 2, 2) on a 4 x 4 float16 plane: kernels and strides 2,
    an 8 x 8 output."""
    op = resize([1, 8, 4, 4], [1, 8, 8, 8], scales=[1, 1, 2, 2])
    assert op["recorded"] and len(op["tasks"]) == 1
    t = op["tasks"][0]
    want = {"Reg5048Bits0_3": 1, "Reg5048Bits3_3": 1, "Reg5048Bits6_3": 1, "Reg5048Bits9_3": 1,
            "Reg4030Bits0_13": 7, "Reg4034Bits0_13": 3, "Reg403CBits0_13": 7, "Reg500CBits0_13": 3,
            "Reg5010Bits0_13": 3, "Reg5014Bits0_13": 7, "Reg4024Bits3_29": 8, "Reg40C0Bits3_29": 64,
            "Reg4050Bits8_3": 1, "Reg4050Bits2_3": 1, "Reg4050Bits5_3": 1, "Reg4038Bits0_13": 8,
            "Reg4038Bits16_13": 8, "Reg504CBits3_29": 0, "Reg5034Bits0_1": 1, "Reg400CBits0_1": 1,
            "Reg5048Bits12_1": 1}
    assert {k: lf(t, k) for k in want} == want
    assert address(t, 0x5018) == ("x", 0) and address(t, 0x4020) == ("y", 0)


def test_resize_by_size_takes_the_whole_factor():
    """2 -> 4 rows: kernel 2, stride 2 (a kernel of 3 with stride 1 also
    gives 4 rows, but its windows overlap and the last element wins)."""
    op = resize([1, 8, 2, 3], [1, 8, 4, 9], sizes=[1, 8, 4, 9])
    assert op["recorded"]
    t = op["tasks"][0]
    assert (lf(t, "Reg5048Bits3_3") + 1, lf(t, "Reg5048Bits9_3") + 1) == (2, 2)
    assert (lf(t, "Reg5048Bits0_3") + 1, lf(t, "Reg5048Bits6_3") + 1) == (3, 3)


def test_int8_channels_in_int16_lanes_and_batch_items():
    q = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.1], "zero_point": [0]}}
    op = resize([2, 16, 2, 2], [2, 16, 4, 4], scales=[1, 1, 2, 2], dtype=I8, tensors=q)
    assert op["recorded"] and len(op["tasks"]) == 2
    assert lf(op["tasks"][0], "Reg5014Bits0_13") == 16 // 2 - 1
    assert address(op["tasks"][1], 0x5018) == ("x", 16 * 4)
    assert address(op["tasks"][1], 0x4020) == ("y", 16 * 16)


def test_refusals():
    # A plane the expansion writes unpadded while the output pads it.
    assert not resize([1, 8, 1, 1], [1, 8, 3, 3], scales=[1, 1, 3, 3])["recorded"]
    assert resize([1, 4, 1, 1], [1, 4, 3, 3], scales=[1, 1, 3, 3])["recorded"]  # one channel group
    # Tile repeats a whole plane: only single-element axes are an expansion.
    assert not tile([1, 8, 2, 2], [1, 1, 2, 2])["recorded"]
    op = tile([1, 8, 1, 1], [1, 1, 2, 2])
    assert op["recorded"] and lf(op["tasks"][0], "Reg5048Bits6_3") == 1


def replay_expansion(tasks, x, out_shape, atom=8):
    """Replays expansion tasks on NC1HWC2 bytes of x: every source atom of a
    channel group (plane 0x500C+1 by 0x5010+1, padded by 0x504C atoms) is
    written over its kernel window (0x5048: kernel and stride minus one per
    axis) into a destination of rows 0x4024 atoms long and planes 0x40C0
    atoms apart."""
    src = bytes(pack(x, atom))
    dst = bytearray(nbytes(out_shape, x.itemsize, atom))
    for t in tasks:
        (sname, soff), (dname, doff) = address(t, 0x5018), address(t, 0x4020)
        assert (sname, dname) == ("x", "y")
        in_w, in_h = lf(t, "Reg500CBits0_13") + 1, lf(t, "Reg5010Bits0_13") + 1
        k_w, k_h = lf(t, "Reg5048Bits0_3") + 1, lf(t, "Reg5048Bits3_3") + 1
        s_w, s_h = lf(t, "Reg5048Bits6_3") + 1, lf(t, "Reg5048Bits9_3") + 1
        groups = (lf(t, "Reg403CBits0_13") + 1) * x.itemsize // atom
        plane_in = in_w * in_h + lf(t, "Reg504CBits3_29")
        row_out, plane_out = lf(t, "Reg4024Bits3_29"), lf(t, "Reg40C0Bits3_29")
        for g, y, c in np.ndindex(groups, in_h, in_w):
            a = soff + (g * plane_in + y * in_w + c) * atom
            for dy, dx in np.ndindex(k_h, k_w):
                b = doff + (g * plane_out + (y * s_h + dy) * row_out + c * s_w + dx) * atom
                dst[b:b + atom] = src[a:a + atom]
    return unpack(dst, out_shape, x.dtype, atom)


@pytest.mark.parametrize("shape, factors, dtype", [
    ([1, 8, 4, 4], [1, 1, 2, 2], F16),
    ([1, 8, 2, 3], [1, 1, 2, 2], F16),     # an input plane padded to the surface
    ([1, 8, 2, 3], [1, 1, 2, 3], F16),     # unequal factors
    ([2, 16, 2, 2], [1, 1, 2, 2], I8),     # int8 in int16 lanes, one task per item
    ([1, 4, 1, 1], [1, 1, 3, 3], F16),     # one channel group, odd factor
])
def test_resize_tasks_replay_to_a_nearest_upsampling(shape, factors, dtype):
    out = [s * f for s, f in zip(shape, factors)]
    q = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.1], "zero_point": [0]}}
    op = resize(shape, out, scales=factors, dtype=dtype, tensors=q if dtype == I8 else None)
    assert op["recorded"]
    np_type = np.int8 if dtype == I8 else np.float16
    x = np.arange(np.prod(shape)).astype(np_type).reshape(shape)
    want = x.repeat(factors[2], axis=2).repeat(factors[3], axis=3)
    np.testing.assert_array_equal(replay_expansion(op["tasks"], x, out), want)


def test_resize_by_size_and_tile_replay_to_numpy():
    x = np.arange(48).astype(np.float16).reshape(1, 8, 2, 3)
    op = resize([1, 8, 2, 3], [1, 8, 4, 9], sizes=[1, 8, 4, 9])
    np.testing.assert_array_equal(replay_expansion(op["tasks"], x, [1, 8, 4, 9]),
                                  x.repeat(2, axis=2).repeat(3, axis=3))
    x = np.arange(8).astype(np.float16).reshape(1, 8, 1, 1)
    np.testing.assert_array_equal(replay_expansion(tile([1, 8, 1, 1], [1, 1, 2, 2])["tasks"], x, [1, 8, 2, 2]),
                                  np.tile(x, (1, 1, 2, 2)))


@pytest.mark.parametrize("shape, repeats, recorded", [
    ([1, 8, 1, 4], [1, 1, 1, 2], False),    # a row of 4 tiled along its columns
    ([1, 8, 4, 1], [1, 1, 2, 1], False),    # a column of 4 tiled along its rows
    ([1, 8, 2, 3], [1, 1, 2, 1], False),
    ([1, 8, 3, 2], [1, 1, 1, 2], False),
    ([1, 8, 1, 4], [1, 1, 3, 1], True),     # one row repeated: an expansion
    ([1, 8, 4, 1], [1, 1, 1, 3], True),     # one column repeated
    ([1, 8, 1, 1], [1, 1, 2, 4], True),
    ([1, 8, 1, 1], [1, 1, 4, 2], True),
])
def test_tiles_replay_to_numpy_or_stay_on_the_cpu(shape, repeats, recorded):
    """A float16 Tile that the expansion takes replays to NumPy's tile; a
    plane of more than one element along a repeated axis stays on the CPU."""
    op = tile(shape, repeats)
    assert op["recorded"] is recorded
    if recorded:
        x = np.arange(np.prod(shape)).astype(np.float16).reshape(shape)
        out = [s * r for s, r in zip(shape, repeats)]
        np.testing.assert_array_equal(replay_expansion(op["tasks"], x, out), np.tile(x, repeats))


@pytest.mark.parametrize("by", ["sizes", "scales"])
@pytest.mark.parametrize("shape, out, recorded", [
    ([1, 8, 2, 2], [1, 8, 16, 16], True),     # factors 8: the largest kernel the stage holds
    ([1, 8, 2, 3], [1, 8, 16, 6], True),      # 8 along the rows, 2 along the columns
    ([1, 8, 3, 2], [1, 8, 6, 16], True),      # and the other way round
    ([1, 8, 2, 2], [1, 8, 18, 4], False),     # a factor of 9 stays on the CPU
    ([1, 8, 2, 2], [1, 8, 4, 18], False),
])
def test_resize_up_to_the_largest_factor(shape, out, recorded, by):
    """Whole factors up to 8 along either axis, given as sizes or as scales,
    replay to NumPy's repeat; a larger factor is left to the CPU."""
    factors = [o // s for o, s in zip(out, shape)]
    op = resize(shape, out, sizes=out) if by == "sizes" else resize(shape, out, scales=factors)
    assert op["recorded"] is recorded
    if recorded:
        x = np.arange(np.prod(shape)).astype(np.float16).reshape(shape)
        want = x.repeat(factors[2], axis=2).repeat(factors[3], axis=3)
        np.testing.assert_array_equal(replay_expansion(op["tasks"], x, out), want)
