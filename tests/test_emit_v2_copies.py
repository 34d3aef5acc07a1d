"""V2 tiled copies: data conversion of one kind, replayed from the emitted
register fields on NC1HWC2 buffers and compared with NumPy."""
import numpy as np
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from v2_replay import nbytes, pack, replay, unpack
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


def run(op, arrays, outputs, kind):
    """Replays op's tasks with the given inputs; returns the outputs."""
    itemsize = np.dtype(NP[kind]).itemsize
    buffers = {name: pack(a) for name, a in arrays.items()}
    for name, shape in outputs.items():
        buffers[name] = bytearray(nbytes(shape, itemsize))
    replay(op["tasks"], buffers, itemsize)
    return {name: unpack(buffers[name], shape, NP[kind]) for name, shape in outputs.items()}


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
    # Scales within 1e-5 and equal zero points: a plain copy.
    assert same["tasks"][0]["registers"] == plain["tasks"][0]["registers"]
    diff = convert([1, 16, 2, 2], [1, 16, 2, 2], I8,
                   {"x": {"scale": [0.1], "zero_point": [3]},
                    "y": {"scale": [0.3], "zero_point": [-4]}})
    t = diff["tasks"][0]
    m, s = field(t, "Reg4084Bits0_16"), field(t, "Reg4088Bits0_12")
    assert abs(m * 2.0 ** -s - 0.1 / 0.3) < 2 ** -15 * (0.1 / 0.3) * 2
    assert field(t, "Reg4080Bits0_32") == (-4) & 0xFFFFFFFF
