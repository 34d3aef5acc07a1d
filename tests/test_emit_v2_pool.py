"""V2 pooling: the template task's fields, width segments, global pooling in
blocks and the refusals that leave a pool to the CPU."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from pool_replay import average_rescale, lite_pool_width_limit, ort_pool, replay_by_tiles
from v2_tasks import field, address, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
F16 = 10


def pool(kind, shape, out, dtype=F16, **attrs):
    node = oh.make_node(kind, ["x"], ["y"], **attrs)
    r = E.emit_model(model([node], [("x", dtype, shape)], [("y", dtype, out)]))
    assert r["status"] == 0, r["error"]
    return operator(r, kind)


def coefficient(n, code=2):
    return int(np.float16(1.0 / n).view(np.uint16)) + 0x4000 if code == 2 else (
        0xFFFF if n == 1 else int(65536.0 / n))


def test_template_fields():
    op = pool("MaxPool", [1, 16, 112, 112], [1, 16, 56, 56], kernel_shape=[3, 3], strides=[2, 2],
              pads=[1, 1, 1, 1])
    assert op["recorded"] and len(op["tasks"]) == 1
    t = op["tasks"][0]
    table = {"Reg6010Bits0_13": 111, "Reg601CBits0_13": 55, "Reg6040Bits4_3": 1,
             "Reg6040Bits12_3": 0, "Reg6040Bits0_3": 1, "Reg6040Bits8_3": 0,
             "Reg6034Bits0_4": 2, "Reg6034Bits8_4": 2, "Reg6034Bits16_4": 1,
             "Reg6034Bits20_4": 1, "Reg6024Bits0_2": 1, "Reg6014Bits0_13": 15,
             "Reg6020Bits0_13": 15, "Reg607CBits3_29": 56 * 56, "Reg7024Bits3_29": 112,
             "Reg7028Bits3_29": 112 * 112, "Reg6084Bits0_2": 2, "Reg60DCBits0_4": 3,
             "Reg7030Bits0_2": 2, "Reg600CBits0_13": 111, "Reg6018Bits0_13": 55}
    assert {k: field(t, k) for k in table} == table
    assert address(t, 0x701C) == ("x", 0) and address(t, 0x6070) == ("y", 0)
    small = pool("MaxPool", [1, 8, 7, 7], [1, 8, 3, 3], kernel_shape=[2, 2], strides=[2, 2])
    assert field(small["tasks"][0], "Reg6010Bits0_13") == 5  # the last row is dropped


def test_global_average_pool_in_one_task_and_in_blocks():
    op = pool("GlobalAveragePool", [2, 8, 7, 7], [2, 8, 1, 1])
    assert len(op["tasks"]) == 2  # one per batch
    t = op["tasks"][1]
    assert field(t, "Reg603CBits0_17") == field(t, "Reg6038Bits0_17") == coefficient(7)
    assert address(t, 0x701C) == ("x", 2 * 8 * 52) and address(t, 0x6070) == ("y", 2 * 8)

    op = pool("GlobalAveragePool", [1, 16, 16, 16], [1, 16, 1, 1], dtype=3)
    tasks = op["tasks"]
    assert len(tasks) == 5  # 2 x 2 blocks of 8 x 8, then the final 2 x 2 task
    for t in tasks[:4]:
        assert (field(t, "Reg6034Bits8_4"), field(t, "Reg6034Bits0_4")) == (7, 7)
        assert field(t, "Reg603CBits0_17") == field(t, "Reg6038Bits0_17") == 8192
        # Partial results go behind the output, never over the input.
        name, offset = address(t, 0x6070)
        assert name == "y" and offset >= 16
    assert [address(t, 0x701C)[1] for t in tasks[:4]] == [0, 8 * 16, 8 * 16 * 16, 8 * 16 * 17]
    last = tasks[4]
    assert field(last, "Reg603CBits0_17") == field(last, "Reg6038Bits0_17") == 32768
    assert (field(last, "Reg6010Bits0_13"), field(last, "Reg600CBits0_13")) == (1, 1)
    assert address(last, 0x701C)[0] == "y" and address(last, 0x6070) == ("y", 0)


def test_unequal_blocks_take_the_largest_blocks_coefficients():
    """20 rows in blocks of 6, 7, 7 (10 columns in 5, 5): every block is
    averaged over the largest block, so that no block's result passes the
    element type, and the last task's pair weighs each pixel 1/200."""
    op = pool("GlobalAveragePool", [1, 16, 20, 10], [1, 16, 1, 1], dtype=3)
    blocks = op["tasks"][:-1]
    assert len(blocks) == 6
    rows = [field(t, "Reg6034Bits8_4") + 1 for t in blocks]
    assert rows == [6, 6, 7, 7, 7, 7]
    assert {field(t, "Reg603CBits0_17") for t in blocks} == {coefficient(7, 0)}
    assert {field(t, "Reg6038Bits0_17") for t in blocks} == {coefficient(5, 0)}
    last = op["tasks"][-1]
    weight = coefficient(7, 0) * coefficient(5, 0) * field(last, "Reg603CBits0_17") * \
        field(last, "Reg6038Bits0_17") / 2.0 ** 64
    assert abs(weight * 200 - 1) < 2.0 ** -18


def test_width_segments():
    op = pool("MaxPool", [1, 8, 4, 100], [1, 8, 4, 100], kernel_shape=[3, 3], strides=[1, 1],
              pads=[1, 1, 1, 1])
    tasks = op["tasks"]
    assert len(tasks) == 4
    widths = [field(t, "Reg600CBits0_13") + 1 for t in tasks]
    outs = [field(t, "Reg6018Bits0_13") + 1 for t in tasks]
    assert sum(outs) == 100
    assert [field(t, "Reg6040Bits0_3") for t in tasks] == [1, 0, 0, 0]
    assert [field(t, "Reg6040Bits8_3") for t in tasks] == [0, 0, 0, 1]
    starts = [address(t, 0x701C)[1] // 16 for t in tasks]
    assert starts[0] == 0 and all(b > a for a, b in zip(starts, starts[1:]))
    # Neighbouring segments overlap by the kernel minus the stride.
    for (s, w), s2 in zip(zip(starts, widths), starts[1:]):
        assert s2 == s + w - 2
    assert [address(t, 0x6070)[1] // 16 for t in tasks] == list(np.cumsum([0] + outs[:-1]))


@pytest.mark.parametrize("n, dtype, want", [(1, 3, 0xFFFF), (2, 3, 32768), (8, 3, 8192),
                                            (3, F16, coefficient(3))])
def test_average_coefficients(n, dtype, want):
    op = pool("AveragePool", [1, 8, 8, 8], [1, 8, 9 - n, 8], dtype=dtype, kernel_shape=[n, 1],
              strides=[1, 1])
    assert field(op["tasks"][0], "Reg603CBits0_17") == want
    assert field(op["tasks"][0], "Reg6038Bits0_17") == coefficient(1, 2 if dtype == F16 else 0)


def test_refusals():
    excluded = pool("AveragePool", [1, 8, 5, 5], [1, 8, 5, 5], kernel_shape=[3, 3],
                    pads=[1, 1, 1, 1], count_include_pad=0)
    assert not excluded["recorded"]
    included = pool("AveragePool", [1, 8, 5, 5], [1, 8, 5, 5], kernel_shape=[3, 3],
                    pads=[1, 1, 1, 1], count_include_pad=1)
    assert included["recorded"]
    # Leading pads only: no window passes the end of the plane, but the first
    # one reaches into the pad, which the pooling unit would count.
    leading = pool("AveragePool", [1, 8, 5, 5], [1, 8, 2, 2], kernel_shape=[3, 3], strides=[2, 2],
                   pads=[1, 1, 0, 0], count_include_pad=0)
    assert not leading["recorded"]
    inside = pool("AveragePool", [1, 8, 5, 5], [1, 8, 2, 2], kernel_shape=[3, 3], strides=[2, 2],
                  pads=[0, 0, 0, 0], count_include_pad=0)
    assert inside["recorded"]
    big = pool("MaxPool", [1, 8, 20, 20], [1, 8, 2, 2], kernel_shape=[10, 10], strides=[10, 10])
    assert not big["recorded"]  # a kernel beyond 8 that is not global
    node = oh.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[2, 2])
    r = E.emit_model(model([node], [("x", F16, [1, 8, 8, 8])], [("y", F16, [1, 8, 6, 6])]))
    assert r["status"] == 1 and "dilations" in r["error"]
    ones = pool("MaxPool", [1, 8, 8, 8], [1, 8, 7, 7], kernel_shape=[2, 2], dilations=[1, 1])
    assert ones["recorded"]


# ------------------------------------------------------------------ nearest resize support
def _resize(shape, out, scales=None, sizes=None, roi=None, mode="nearest"):
    inits, names = [], ["x"]
    inits.append(onnx.numpy_helper.from_array(np.array(roi if roi is not None else [], np.float32),
                                              "roi"))
    inits.append(onnx.numpy_helper.from_array(np.array(scales or [], np.float32), "scales"))
    names += ["roi", "scales"]
    if sizes is not None:
        inits.append(onnx.numpy_helper.from_array(np.array(sizes, np.int64), "sizes"))
        names.append("sizes")
    node = oh.make_node("Resize", names, ["y"], mode=mode)
    r = E.emit_model(model([node], [("x", F16, shape)], [("y", F16, out)], inits))
    assert r["status"] == 0, r["error"]
    return operator(r, "Resize")["can_emit"]


@pytest.mark.parametrize("scales, width, ok", [([1, 1, 2, 2], 4096, True), ([1, 1, 2, 2], 8194, False),
                                               ([1, 1, 1.5, 2], 64, False), ([1, 2, 2, 2], 64, False),
                                               ([1, 1, 2, 9], 64, False)])
def test_resize_support_by_scales(scales, width, ok):
    assert _resize([1, 8, 4, width // int(scales[3])], [1, 8, 8, width], scales=scales) is ok


def test_resize_support_by_roi_mode_and_sizes():
    assert _resize([1, 8, 4, 4], [1, 8, 8, 8], scales=[1, 1, 2, 2], roi=[0, 0, 0, 0, 1, 1, 1, 1])
    assert not _resize([1, 8, 4, 4], [1, 8, 8, 8], scales=[1, 1, 2, 2],
                       roi=[0, 0, 0, 0.5, 1, 1, 1, 1])
    assert not _resize([1, 8, 4, 4], [1, 8, 8, 8], scales=[1, 1, 2, 2], mode="linear")
    assert _resize([1, 8, 4, 100], [1, 8, 8, 300], sizes=[1, 8, 8, 300])
    assert not _resize([1, 8, 4, 100], [1, 8, 8, 900], sizes=[1, 8, 8, 900])  # ratio 9
    assert not _resize([1, 8, 4, 4], [1, 16, 8, 8], sizes=[1, 16, 8, 8])  # channels
    assert not _resize([1, 8, 4, 5000], [1, 8, 8, 15000], sizes=[1, 8, 8, 15000])  # row gap


# ------------------------------------------------------------------ pooling replayed by tiles
@pytest.mark.parametrize("kind, shape, kernel, strides, pads", [
    ("MaxPool", [1, 8, 9, 20], (1, 3), (1, 2), (0, 1, 0, 1)),       # 1 x k
    ("MaxPool", [2, 16, 20, 9], (3, 1), (2, 1), (1, 0, 1, 0)),      # k x 1, two items
    ("MaxPool", [1, 8, 17, 23], (3, 2), (2, 1), (1, 0, 1, 1)),      # unequal kernel and strides
    ("AveragePool", [1, 8, 12, 15], (2, 3), (1, 3), (0, 1, 1, 1)),  # unequal, padded
    ("MaxPool", [1, 8, 6, 300], (2, 3), (1, 2), (0, 1, 0, 1)),      # width segments
    ("MaxPool", [1, 8, 6, 130], (2, 3), (1, 2), (0, 1, 0, 1)),      # 65 columns: one more than a task's 64
])
def test_pool_tasks_replayed_by_tiles_equal_the_whole_pool(kind, shape, kernel, strides, pads):
    """Each task's window (input address, width and height, pads), pooled by
    ONNX Runtime with the kernel and strides the task holds (0x6034), an
    average's row and column divisors those of its kernel's height and
    width, lands where its output address points; together the tiles give
    the whole pool, every output once."""
    N, C, H, W = shape
    oH = (H + pads[0] + pads[2] - kernel[0]) // strides[0] + 1
    oW = (W + pads[1] + pads[3] - kernel[1]) // strides[1] + 1
    attrs = {"count_include_pad": 1} if kind == "AveragePool" else {}
    op = pool(kind, shape, [N, C, oH, oW], kernel_shape=list(kernel), strides=list(strides),
              pads=list(pads), **attrs)
    assert op["recorded"] and op["tasks"]
    x = np.random.default_rng(3).standard_normal(shape).astype(np.float16).astype(np.float32)
    full = ort_pool(kind, x, kernel, strides, pads, **attrs)
    rescale = average_rescale(field, apply=False) if kind == "AveragePool" else None
    out, writes = replay_by_tiles(op["tasks"], x, full.shape, kind, attrs, field, address, 16, 8, rescale,
                                  lite_pool_width_limit(kernel[0], strides[0]))
    assert writes.min() == 1 and writes.max() == 1
    np.testing.assert_allclose(out, full, rtol=1e-6, atol=1e-6)
