"""Lite pooling: the register values worked out by hand, the tasks of every
pooling replayed by tiles (ONNX Runtime pools each task's window; the
tiles give the whole pool, every output once), the block-by-block global
pool replayed with the divisors the tasks hold, the refusals that leave a
pool to the CPU, and a model of pools built for zq1410 (float against ONNX
Runtime, int8 against its QDQ model)."""
import os
import sys

import numpy as np
import onnx
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from pool_replay import average_rescale, lite_pool_width_limit, ort_pool, replay_by_tiles
from v2_tasks import address, field, model

sys.path.insert(0, os.path.dirname(__file__))

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, F16, F32 = TensorProto.INT8, TensorProto.FLOAT16, TensorProto.FLOAT
ATOM = 8  # bytes of one Lite channel-group pixel


def lf(task, name):
    return field(task, name, "lite")


def emit(kind, shape, out, dtype=F16, tensors=None, out_dtype=None, outputs=("y",), **attrs):
    node = oh.make_node(kind, ["x"], list(outputs), **attrs)
    outs = [("y", out_dtype or dtype, out)]
    r = _LIB._emit.emit_model(model([node], [("x", dtype, shape)], outs), tensors=tensors or {},
                              options={"target": "CORVU Lite"})
    return r


def pool(kind, shape, out, **kw):
    r = emit(kind, shape, out, **kw)
    assert r["status"] == 0, r["error"]
    return next(o for o in r["operators"] if o["type"] == kind)


def half_code(n):
    return int(np.float16(np.float32(1.0 / n)).view(np.uint16)) + 0x4000


def q(zero_point=0):
    return {"x": {"scale": [0.1], "zero_point": [zero_point]},
            "y": {"scale": [0.1], "zero_point": [zero_point]}}


# ------------------------------------------------------------------ worked register values
TABLE = {
    "3x3 stride 2 float16 max pool: the template":
        (lambda: pool("MaxPool", [1, 16, 112, 112], [1, 16, 56, 56], kernel_shape=[3, 3],
                      strides=[2, 2], pads=[1, 1, 1, 1]),
         1, 0, {"Reg6004Bits1_1": 1, "Reg6008Bits0_1": 1, "Reg6024Bits4_1": 1, "Reg6024Bits0_2": 1,
                "Reg6084Bits0_2": 2, "Reg60DCBits0_4": 3, "Reg7008Bits0_1": 1, "Reg7018Bits0_1": 1,
                "Reg7030Bits0_2": 2, "Reg6024Bits31_1": 0, "Reg6014Bits0_13": 15,
                "Reg6020Bits0_13": 15, "Reg7014Bits0_13": 15, "Reg6034Bits0_4": 2,
                "Reg6034Bits8_4": 2, "Reg6034Bits16_4": 1, "Reg6034Bits20_4": 1,
                "Reg6010Bits0_13": 111, "Reg601CBits0_13": 55, "Reg7010Bits0_13": 111,
                "Reg6040Bits4_3": 1, "Reg6040Bits12_3": 0, "Reg6040Bits0_3": 1, "Reg6040Bits8_3": 0,
                "Reg607CBits3_29": 56 * 56, "Reg600CBits0_13": 111, "Reg6018Bits0_13": 55,
                "Reg6084Bits3_29": 56 * 56, "Reg7024Bits3_29": 112, "Reg7028Bits3_29": 112 * 112,
                "Reg6044Bits0_19": 0xFBFF, "Reg6050Bits0_19": 0xFBFF,
                0x701C: ("x", 0), 0x6070: ("y", 0)}),
    "int8 max pool pads with -128":
        (lambda: pool("MaxPool", [1, 8, 8, 8], [1, 8, 8, 8], dtype=I8, tensors=q(), kernel_shape=[3, 3],
                      pads=[1, 1, 1, 1]),
         1, 0, {"Reg6044Bits0_19": -128, "Reg604CBits0_19": -128,
                "Reg6014Bits0_13": 7, "Reg6084Bits0_2": 0, "Reg7030Bits0_2": 0}),
    "global average over 7x7 int8: one task, divisors 65536 / 7":
        (lambda: pool("GlobalAveragePool", [1, 8, 7, 7], [1, 8, 1, 1], dtype=I8, tensors=q()),
         1, 0, {"Reg6034Bits0_4": 6, "Reg6034Bits8_4": 6, "Reg603CBits0_17": 9362,
                "Reg6038Bits0_17": 9362, "Reg6024Bits0_2": 0, "Reg607CBits3_29": 1}),
    "float16 average of kernel 2: the half of 0.5 plus 0x4000":
        (lambda: pool("AveragePool", [1, 8, 8, 8], [1, 8, 7, 7], kernel_shape=[2, 2]),
         1, 0, {"Reg603CBits0_17": 0x7800, "Reg6038Bits0_17": 0x7800, "Reg6044Bits0_19": 0}),
    "int8 average with zero point 3: pad values z, 2z, 3z, 4z":
        (lambda: pool("AveragePool", [1, 8, 8, 8], [1, 8, 8, 8], dtype=I8, tensors=q(3), kernel_shape=[3, 3],
                      pads=[1, 1, 1, 1], count_include_pad=1),
         1, 0, {"Reg6044Bits0_19": 3, "Reg6048Bits0_19": 6, "Reg604CBits0_19": 9, "Reg6050Bits0_19": 12,
                "Reg603CBits0_17": 21845}),
    "int8 average of x zero point 3 into y zero point -5: the pads read x's codes":
        (lambda: pool("AveragePool", [1, 8, 8, 8], [1, 8, 8, 8], dtype=I8,
                      tensors={"x": {"scale": [0.1], "zero_point": [3]}, "y": {"scale": [0.1], "zero_point": [-5]}},
                      kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1),
         1, 0, {"Reg6044Bits0_19": 3, "Reg6048Bits0_19": 6, "Reg604CBits0_19": 9, "Reg6050Bits0_19": 12}),
    "padded int8 average of zero point 3 into float16: the pads read x's codes":
        (lambda: pool("AveragePool", [1, 8, 4, 4], [1, 8, 4, 4], dtype=I8, out_dtype=F16,
                      tensors={"x": {"scale": [0.1], "zero_point": [3]}}, kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                      count_include_pad=1),
         3, 0, {"Reg6044Bits0_19": 3, "Reg6048Bits0_19": 6, "Reg604CBits0_19": 9, "Reg6050Bits0_19": 12}),
    "global average over 20x20: nine blocks and a 3x3 last task":
        (lambda: pool("GlobalAveragePool", [1, 8, 20, 20], [1, 8, 1, 1], dtype=I8, tensors=q()),
         10, 9, {"Reg6034Bits0_4": 2, "Reg6034Bits8_4": 2, "Reg6010Bits0_13": 2, "Reg600CBits0_13": 2,
                 "Reg607CBits3_29": 1, "Reg7024Bits3_29": 3, "Reg7028Bits3_29": 12, 0x6070: ("y", 0)}),
    "second batch item: its own input and output":
        (lambda: pool("MaxPool", [2, 8, 6, 6], [2, 8, 3, 3], kernel_shape=[2, 2], strides=[2, 2]),
         2, 1, {0x701C: ("x", 2 * 36 * ATOM), 0x6070: ("y", 2 * 12 * ATOM)}),
    "int8 max pool into float16: pooled behind the output's 64 bytes":
        (lambda: pool("MaxPool", [1, 8, 4, 4], [1, 8, 2, 2], dtype=I8, out_dtype=F16,
                      tensors={"x": {"scale": [0.1], "zero_point": [0]}}, kernel_shape=[2, 2],
                      strides=[2, 2]),
         3, 0, {0x701C: ("x", 0), 0x6070: ("y", 64), "Reg6014Bits0_13": 7, "Reg7030Bits0_2": 0}),
    "int8 max pool into float16: the conversion reads the pooled bytes":
        (lambda: pool("MaxPool", [1, 8, 4, 4], [1, 8, 2, 2], dtype=I8, out_dtype=F16,
                      tensors={"x": {"scale": [0.1], "zero_point": [0]}}, kernel_shape=[2, 2],
                      strides=[2, 2]),
         3, 1, {0x5018: ("y", 64), 0x4020: ("y", 0), "Reg4010Bits26_3": 0, "Reg4010Bits29_3": 2}),
    "a window beyond the padded input shrinks, its stride grows":
        (lambda: pool("MaxPool", [1, 8, 1, 9], [1, 8, 1, 9], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
         1, 0, {"Reg6034Bits8_4": 1, "Reg6034Bits20_4": 1, "Reg6034Bits0_4": 2, "Reg6040Bits4_3": 1,
                "Reg6010Bits0_13": 0}),
}


@pytest.mark.parametrize("name", sorted(TABLE))
def test_register_values(name):
    make, count, index, want = TABLE[name]
    op = make()
    assert op["recorded"] and len(op["tasks"]) == count
    t = op["tasks"][index]
    got = {k: (address(t, k) if isinstance(k, int) else lf(t, k)) for k in want}
    assert got == want


def test_wide_output_is_cut_into_width_segments():
    """3x3, stride 1, pads 1 on a 200-wide int8 input: 32 columns a task at
    most, so ceil(200 / (3 + 31 - 2)) = 7 segments; only the first carries the
    left pad, only the last the right one."""
    op = pool("MaxPool", [1, 8, 4, 200], [1, 8, 4, 200], dtype=I8, tensors=q(), kernel_shape=[3, 3],
              pads=[1, 1, 1, 1])
    tasks = op["tasks"]
    assert len(tasks) == 7
    outs = [lf(t, "Reg6018Bits0_13") + 1 for t in tasks]
    assert sum(outs) == 200 and max(outs) <= 32
    assert [lf(t, "Reg6040Bits0_3") for t in tasks] == [1] + [0] * 6
    assert [lf(t, "Reg6040Bits8_3") for t in tasks] == [0] * 6 + [1]
    assert [address(t, 0x6070)[1] // ATOM for t in tasks] == list(np.cumsum([0] + outs[:-1]))


def test_refusals_leave_the_pool_to_the_cpu():
    assert not pool("MaxPool", [1, 8, 20, 20], [1, 8, 2, 2], kernel_shape=[9, 9], strides=[9, 9])["recorded"]
    assert not pool("AveragePool", [1, 8, 5, 5], [1, 8, 5, 5], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                    count_include_pad=0)["recorded"]
    assert pool("AveragePool", [1, 8, 5, 5], [1, 8, 5, 5], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                count_include_pad=1)["recorded"]
    # A leading pad alone puts the first window into it.
    assert not pool("AveragePool", [1, 8, 5, 5], [1, 8, 2, 2], kernel_shape=[3, 3], strides=[2, 2],
                    pads=[1, 1, 0, 0])["recorded"]
    # An average whose window is beyond the padded input would change its divisor.
    assert not pool("AveragePool", [1, 8, 1, 9], [1, 8, 1, 9], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                    count_include_pad=1)["recorded"]
    # The same for a maximum with unequal pads around it.
    assert not pool("MaxPool", [1, 8, 1, 9], [1, 8, 1, 9], kernel_shape=[3, 3], pads=[0, 1, 2, 1])["recorded"]
    # A global pool whose last task would need a window above 8.
    assert not pool("GlobalMaxPool", [1, 8, 80, 8], [1, 8, 1, 1])["recorded"]
    # An output type the NPU does not convert into.
    assert not pool("MaxPool", [1, 8, 4, 4], [1, 8, 2, 2], out_dtype=TensorProto.INT32,
                    kernel_shape=[2, 2], strides=[2, 2])["recorded"]
    # 3-D pools.
    assert not pool("MaxPool", [1, 8, 4, 4, 4], [1, 8, 2, 2, 2], kernel_shape=[2, 2, 2],
                    strides=[2, 2, 2])["recorded"]
    # A stride past its four-bit field in either direction; 16 fits.
    for strides, taken in (([1, 17], False), ([17, 1], False), ([1, 16], True), ([16, 1], True)):
        shape = [1, 8, 4, 40] if strides[0] == 1 else [1, 8, 40, 4]
        out = [1, 8] + [(n - 2) // s + 1 for n, s in zip(shape[2:], strides)]
        assert pool("MaxPool", shape, out, kernel_shape=[2, 2], strides=strides)["recorded"] == taken, strides
    # Dilations of one are no dilation; others stop the build.
    assert pool("MaxPool", [1, 8, 8, 8], [1, 8, 7, 7], kernel_shape=[2, 2], dilations=[1, 1])["recorded"]
    r = emit("MaxPool", [1, 8, 8, 8], [1, 8, 6, 6], kernel_shape=[2, 2], dilations=[2, 2])
    assert r["status"] == 1 and "Meet unsupported MaxPool attribute 'dilations'!" in r["error"]


@pytest.mark.parametrize("kind, shape, out, attrs", [
    ("AveragePool", [1, 6, 8, 8], [1, 6, 6, 8], {"kernel_shape": [3, 1]}),
    ("MaxPool", [1, 8, 4, 4], [1, 8, 2, 2], {"kernel_shape": [2, 2], "strides": [2, 2]}),
    ("GlobalAveragePool", [1, 4, 7, 7], [1, 4, 1, 1], {}),
    ("GlobalAveragePool", [1, 4, 20, 10], [1, 4, 1, 1], {}),  # in blocks
    ("GlobalMaxPool", [1, 4, 20, 10], [1, 4, 1, 1], {}),
])
def test_a_pool_of_float32_elements_stays_on_the_cpu(kind, shape, out, attrs, emit_logs):
    """The pooling unit's reader takes a 2-bit element code (0x7030: int8,
    int16, float16, bfloat16): float32's precision code 5 does not fit it,
    and a build refused the task that held it. One warning line says why,
    naming the layer (its result, y)."""
    emit_logs()
    op = pool(kind, shape, out, dtype=F32, **attrs)
    assert not op["recorded"] and not op["tasks"]
    said = [line for line in "".join(emit_logs()).splitlines() if line.startswith("W ")]
    assert len(said) == 1 and said[0].endswith("pooling of float32 elements into 'y' runs on the CPU: the pooling "
                                               "unit reads int8, int16 and float16"), said
    # A float16 pool into float32 reads float16 and converts behind it.
    assert pool(kind, shape, out, dtype=F16, out_dtype=F32, **attrs)["recorded"]


@pytest.mark.parametrize("kind, din, dout, attrs", [
    ("MaxPool", F16, F32, {"kernel_shape": [2, 2], "strides": [2, 2]}),
    ("AveragePool", F16, I8, {"kernel_shape": [2, 2], "strides": [2, 2]}),
    ("MaxPool", I8, F16, {"kernel_shape": [2, 2], "strides": [2, 2]}),
    ("GlobalAveragePool", F16, I8, {}),                         # in blocks: partials further behind
])
def test_pool_into_another_type_is_converted_from_behind_the_output(kind, din, dout, attrs):
    """The pool writes its values in the input's type behind the output's own
    bytes, one item after the other; the conversion that follows is the one a
    cxDataConvert of the pooled shape emits, reading them there."""
    shape = [2, 8, 20, 20] if kind.startswith("Global") else [2, 8, 4, 4]
    out = [2, 8, 1, 1] if kind.startswith("Global") else [2, 8, 2, 2]
    quant = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.05], "zero_point": [3]}}
    tensors = {k: v for k, v in quant.items() if (din if k == "x" else dout) == I8}
    op = pool(kind, shape, out, dtype=din, out_dtype=dout, tensors=tensors, **attrs)
    assert op["recorded"]
    ref = emit("cxDataConvert", out, out, dtype=din, out_dtype=dout, tensors=tensors)
    ref = next(o for o in ref["operators"] if o["type"] == "cxDataConvert")["tasks"]
    tasks = op["tasks"]
    pools, convert = tasks[:len(tasks) - len(ref)], tasks[len(tasks) - len(ref):]
    assert pools and all(t["name"] == "" for t in pools)
    e = ATOM // np.dtype(np.int8 if din == I8 else np.float16).itemsize
    item = -(-out[1] // e) * plane(out[2] * out[3]) * ATOM
    base = address(convert[0], 0x5018)[1]
    c2, pixel = {I8: (8, 8), F16: (4, 8), F32: (4, 16)}[dout]  # Lite groups 4-byte types by 4
    assert base >= out[0] * -(-out[1] // c2) * plane(out[2] * out[3]) * pixel
    finals = [t for t in pools if address(t, 0x6070)[1] < base + out[0] * item]
    assert sorted(address(t, 0x6070) for t in finals) == [("y", base + i * item) for i in range(out[0])]
    for t, r in zip(convert, ref):
        assert t["name"] == r["name"]
        for reg, (name, offset) in ((k, address(r, k)) for k in r["patches"]):
            assert address(t, reg) == (("y", base + offset) if name == "x" else ("y", offset))
        fixed = lambda task: {k: v for k, v in task["registers"].items() if k not in task["patches"]}
        assert fixed(t) == fixed(r)


# ------------------------------------------------------------------ replays
def plane(n):
    return n if n < 2 else -(-n // 4) * 4


@pytest.mark.parametrize("kind, shape, kernel, strides, pads", [
    ("MaxPool", [1, 8, 9, 20], (1, 3), (1, 2), (0, 1, 0, 1)),        # 1 x k
    ("MaxPool", [2, 16, 20, 9], (3, 1), (2, 1), (1, 0, 1, 0)),       # k x 1, two items
    ("MaxPool", [1, 8, 17, 23], (3, 2), (2, 1), (1, 0, 1, 1)),       # unequal kernel and strides
    ("AveragePool", [1, 8, 12, 15], (2, 3), (1, 3), (0, 1, 1, 1)),   # unequal, padded
    ("MaxPool", [1, 8, 6, 300], (2, 3), (1, 2), (0, 1, 0, 1)),       # width segments
    ("MaxPool", [1, 8, 6, 130], (2, 3), (1, 2), (0, 1, 0, 1)),       # 65 columns: one more than a task's 64
    ("MaxPool", [1, 8, 13, 70], (3, 2), (2, 1), (1, 0, 1, 1)),       # 70 columns of a 64-column limit
    ("AveragePool", [2, 6, 7, 130], (3, 3), (1, 1), (1, 1, 1, 1)),   # segments of two items
    ("MaxPool", [1, 8, 1, 9], (3, 3), (1, 1), (1, 1, 1, 1)),         # window shrunk to the input
])
def test_pool_tasks_replayed_by_tiles_equal_the_whole_pool(kind, shape, kernel, strides, pads):
    N, C, H, W = shape
    oH = (H + pads[0] + pads[2] - kernel[0]) // strides[0] + 1
    oW = (W + pads[1] + pads[3] - kernel[1]) // strides[1] + 1
    attrs = {"count_include_pad": 1} if kind == "AveragePool" else {}
    op = pool(kind, shape, [N, C, oH, oW], kernel_shape=list(kernel), strides=list(strides),
              pads=list(pads), **attrs)
    assert op["recorded"] and op["tasks"]
    x = np.random.default_rng(3).standard_normal(shape).astype(np.float16).astype(np.float32)
    full = ort_pool(kind, x, kernel, strides, pads, **attrs)

    def rescale(t, tile, kh, kw):
        # The unit divides by the divisor codes, not by the window it reads;
        # the reader walks the whole input's lines and planes.
        assert (lf(t, "Reg7010Bits0_13") + 1, lf(t, "Reg700CBits0_13") + 1) == \
            (lf(t, "Reg6010Bits0_13") + 1, lf(t, "Reg600CBits0_13") + 1)
        assert lf(t, "Reg7024Bits3_29") == W and lf(t, "Reg7028Bits3_29") == plane(H * W)
        if kind != "AveragePool":
            return tile
        return average_rescale(lf)(t, tile, kh, kw)

    out, writes = replay_by_tiles(op["tasks"], x, full.shape, kind, attrs, lf, address, ATOM, 4, rescale,
                                  lite_pool_width_limit(kernel[0], strides[0]))
    assert writes.min() == 1 and writes.max() == 1
    np.testing.assert_allclose(out, full, rtol=2e-3, atol=2e-3)


def factor(code, half):
    if half:
        return float(np.uint16(code - 0x4000).view(np.float16))
    return 1.0 if code == 0xFFFF else code / 65536.0


@pytest.mark.parametrize("kind, dtype, shape", [
    ("GlobalAveragePool", F16, [1, 8, 20, 20]),   # blocks of 6, 7, 7
    ("GlobalMaxPool", F16, [2, 8, 17, 30]),       # two items, blocks of 8, 8, 1 -> 6, 6, 5
    ("GlobalAveragePool", F16, [1, 8, 64, 9]),    # the largest block count
])
def test_global_pool_in_blocks_replays_to_the_whole_pool(kind, dtype, shape):
    """The block tasks pool their windows into a scratch plane behind the
    output, each block weighted by its size; the last task pools that plane
    into the output. Replayed with NumPy on the buffers the tasks address,
    with the divisors they hold, the result is the mean (maximum) of every
    pixel; the input is never written."""
    N, C, H, W = shape
    op = pool(kind, shape, [N, C, 1, 1], dtype=dtype)
    assert op["recorded"]
    half = dtype == F16
    e = 4
    atom = ATOM
    c1 = -(-C // e)
    rng = np.random.default_rng(1)
    x = rng.standard_normal(shape).astype(np.float32)
    # Buffers as [item/planes..., pixel, channel in group] of the NC1HWC2 layout.
    xin = np.zeros((N * c1 * plane(H * W), e), np.float64)
    for n in range(N):
        for g in range(c1):
            base = (n * c1 + g) * plane(H * W)
            block = x[n, g * e:(g + 1) * e].reshape(-1, H * W).T
            xin[base:base + H * W, :block.shape[1]] = block
    buffers = {"x": xin.copy(), "y": np.zeros((4096, e), np.float64)}
    for t in op["tasks"]:
        kh, kw = lf(t, "Reg6034Bits8_4") + 1, lf(t, "Reg6034Bits0_4") + 1
        assert (lf(t, "Reg6034Bits20_4") + 1, lf(t, "Reg6034Bits16_4") + 1) == (kh, kw)
        assert kh <= 8 and kw <= 8
        pitch, src_plane = lf(t, "Reg7024Bits3_29"), lf(t, "Reg7028Bits3_29")
        dst_plane = lf(t, "Reg607CBits3_29")
        name, off = address(t, 0x701C)
        dname, doff = address(t, 0x6070)
        assert dname == "y"
        src = buffers[name]
        for g in range(c1):
            s0 = off // atom + g * src_plane
            rows = [src[s0 + r * pitch: s0 + r * pitch + kw] for r in range(kh)]
            win = np.stack(rows)
            if lf(t, "Reg6024Bits0_2") == 1:
                v = win.max(axis=(0, 1))
            else:
                v = win.sum(axis=(0, 1)) * factor(lf(t, "Reg603CBits0_17"), half) * \
                    factor(lf(t, "Reg6038Bits0_17"), half)
            buffers["y"][doff // atom + g * dst_plane] = v
    assert np.array_equal(buffers["x"], xin)
    want = x.max(axis=(2, 3)) if kind == "GlobalMaxPool" else x.mean(axis=(2, 3))
    got = np.zeros((N, C))
    for n in range(N):
        for g in range(c1):
            got[n, g * e:(g + 1) * e] = buffers["y"][(n * c1 + g)][:min(e, C - g * e)]
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=2e-3)


# ------------------------------------------------------------------ a model of pools
def pool_model(path):
    rng = np.random.default_rng(7)
    w1 = numpy_helper.from_array((rng.standard_normal([8, 3, 3, 3]) * 0.3).astype(np.float32), "w1")
    w2 = numpy_helper.from_array((rng.standard_normal([16, 8, 3, 3]) * 0.2).astype(np.float32), "w2")
    nodes = [
        oh.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1]),
        oh.make_node("Relu", ["c1"], ["r1"]),
        oh.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]),
        oh.make_node("Conv", ["p1", "w2"], ["c2"], pads=[1, 1, 1, 1]),
        oh.make_node("AveragePool", ["c2"], ["p2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                     count_include_pad=1),
        oh.make_node("MaxPool", ["p2"], ["p3"], kernel_shape=[2, 2], strides=[2, 2]),
        oh.make_node("GlobalMaxPool", ["p3"], ["y"]),
    ]
    g = oh.make_graph(nodes, "pools", [oh.make_tensor_value_info("x", F32, [1, 3, 40, 40])],
                      [oh.make_tensor_value_info("y", F32, [1, 16, 1, 1])], [w1, w2])
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, path)
    return path


def test_pool_model_builds_and_runs_for_zq1410(tmp_path):
    import test_emit_lite_models as whole
    from int8_support import Int8Build, write_dataset

    path = pool_model(str(tmp_path / "pools.onnx"))
    rng = np.random.default_rng(2)
    samples = [rng.standard_normal([1, 3, 40, 40]).astype(np.float32) for _ in range(2)]
    # The optimiser turns the global pool into max pools of the NPU's windows.
    npu, cpu = whole.float_check(path, [0] * 3, [1] * 3, samples[:1], "zq1410", tmp_path)
    assert npu.count("MaxPool") >= 3 and "AveragePool" in npu
    assert cpu == ["InputOperator"]  # the result is unpacked and cast on the NPU too
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3], platform="zq1410")
    npu, _ = whole.int8_check(build, {build.inputs[0]: samples[0]}, [samples[0]], tmp_path, steps=2)
    assert npu.count("MaxPool") >= 3 and "AveragePool" in npu
