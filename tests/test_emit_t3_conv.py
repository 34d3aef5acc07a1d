"""T3 convolutions: the tasks of every tile, stitched from ONNX Runtime
convolutions of each tile's window, equal the whole convolution (every
output element written once); the tile flags and the CBUF fields follow the
plan; what no task can take stays on the CPU."""
import os
import sys

import numpy as np
import onnx
import onnx.helper as oh
import pytest

from conftest import load_libqelvc, ort_session
from test_emit_v2_conv import ort_conv, out_size, pair, stitch
from v2_tasks import field, model, operator, turned, turned_on_its_side

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
T3 = {"target": "CORVU T3"}
I8, F32 = 3, 1


def t3(task, name):
    return field(task, name, "t3")


def data_in_lines(t, kh, sy, dy):
    """A convolution task's data-in lines (0x1010 bits 0-13), from the layer's
    row stride, kernel height and row dilation, the task's output tile width
    and entries."""
    b, e = max(t3(t, "Reg1028Bits0_11"), 1), max(t3(t, "Reg1044Bits0_13"), 1)
    lines = sy * (-(-16 // b) + (b <= 16)) + max(kh + (kh - 1) * (dy - 1), sy) + -(-1024 // e)
    return 4 * lines if t3(t, "Reg100CBits29_1") else -(-lines // 4) * 4


def emit_conv(shape, K, k, stride=1, pad=0, group=1, dilation=1, bias=True, kind=I8,
              per_channel=False, extra=()):
    N, C, H, W = shape
    kh, kw = pair(k)
    oH, oW = out_size(shape, k, stride, pad, dilation)
    inits = [onnx.numpy_helper.from_array(np.zeros((K, C // group, kh, kw), np.float32), "w")]
    ins = ["x", "w"]
    if bias:
        inits.append(onnx.numpy_helper.from_array(np.linspace(-1, 1, K).astype(np.float32), "b"))
        ins.append("b")
    pads = list(pad) if isinstance(pad, (tuple, list)) else [pad] * 4
    node = oh.make_node("Conv", ins, ["y"], kernel_shape=[kh, kw], strides=list(pair(stride)),
                        pads=pads, group=group, dilations=list(pair(dilation)))
    # The feature comes out of a Relu, so it is no model input.
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), node] + list(extra)
    q = {"kind": kind, "scale": [0.05], "zero_point": [0]}
    w_scale = list(np.linspace(0.01, 0.02, K)) if per_channel else [0.01]
    tensors = {"x": q, "y": dict(q, scale=[0.1]), "w": {"kind": kind, "scale": w_scale, "zero_point": [0] * len(w_scale)}}
    if bias:
        tensors["b"] = {"scale": [0.05 * 0.01 * 8]}
    r = E.emit_model(model(nodes, [("x0", F32, shape)], [("y", F32, [N, K, oH, oW])], inits,
                           values=[("x", F32, shape)]),
                     tensors=tensors, options=T3)
    assert r["status"] == 0, r["error"]
    return r, operator(r, "Conv"), (oH, oW)


@pytest.mark.parametrize("shape, K, k, stride, pad, group, dilation", [
    ([1, 16, 32, 32], 16, 3, 1, 1, 1, 1),          # one tile
    ([1, 64, 96, 96], 64, 3, 1, 1, 1, 1),          # row tiles
    ([1, 64, 96, 96], 64, 3, (2, 1), 1, 1, 1),     # row tiles, strides [2, 1]
    ([1, 64, 96, 96], 64, 3, (1, 2), 1, 1, 1),     # row tiles, strides [1, 2]
    ([1, 32, 12, 3000], 16, 3, 1, 1, 1, 1),        # column tiles, then row tiles
    ([2, 32, 12, 3000], 16, 3, 2, 1, 1, 1),        # stride 2, two batch items
    ([1, 256, 100, 100], 256, 3, 1, 1, 256, 2),    # depthwise, dilated: channel tiles
    ([1, 16, 17, 9], 48, 5, 2, 2, 1, 1),           # odd sizes
    ([1, 24, 9, 7], 40, (3, 1), (2, 1), (1, 0, 1, 0), 1, 1),  # non-square kernel and stride
    ([1, 16, 7, 13], 16, (1, 3), (1, 2), (0, 1, 0, 1), 1, 1),  # 1 x k, strides [1, 2]
    ([1, 16, 15, 16], 16, 3, (2, 1), 1, 1, (1, 2)),           # strides [2, 1], unequal dilations
    ([1, 16, 14, 9], 24, (2, 3), 1, (0, 1, 1, 1), 1, 1),      # kh != kw, H != W
    ([1, 16, 16, 15], 16, (3, 2), (1, 2), (2, 1, 2, 0), 1, (2, 1)),  # dilations [2, 1], strides [1, 2]
    ([1, 16, 30, 40], 16, (2, 3), (2, 1), (0, 2, 1, 2), 1, (1, 2)),  # kh != kw, strides [2, 1], dilations [1, 2]
    ([1, 16, 21, 18], 16, 3, 1, (3, 1, 3, 1), 1, (3, 1)),    # dilations [3, 1]: 4 more kernel rows
    ([1, 16, 18, 21], 16, 3, 1, (1, 3, 1, 3), 1, (1, 3)),    # dilations [1, 3]
    ([1, 16, 24, 11], 16, (5, 1), 1, (4, 0, 4, 0), 1, (2, 1)),  # k x 1, dilations [2, 1]
    ([4, 64, 1, 1], 32, 1, 1, 0, 1, 1),            # fully connected batch: one task per item
    # Output rows past the 2047 columns one task writes (0x1028): column
    # tiles that the banks alone would not cut.
    ([1, 16, 1, 3000], 16, (1, 3), 1, 0, 1, 1),
    ([1, 16, 1, 16000], 32, (1, 10), (1, 5), 0, 1, 1),           # a waveform's first layer
    ([1, 16, 2, 5000], 16, (2, 4), (1, 2), (0, 2, 1, 3), 1, 1),  # unequal side pads
    ([1, 32, 1, 2100], 32, (1, 3), 1, (0, 1, 0, 1), 32, (1, 2)),  # depthwise, dilated
])
def test_tiles_stitch_into_the_whole_convolution(shape, K, k, stride, pad, group, dilation):
    _, op, out_hw = emit_conv(shape, K, k, stride, pad, group, dilation)
    assert op["supported"] and op["recorded"] and op["tasks"]
    # Every value fits its field (a build refuses a task that holds one cut).
    assert [t["cut"] for t in op["tasks"]] == [[]] * len(op["tasks"])
    stitch(op, shape, K, k, stride, pad, group, dilation, out_hw, bytes_=1, generation="t3")
    for t in op["tasks"]:
        assert t3(t, "Reg1010Bits4_10") == data_in_lines(t, pair(k)[0], pair(stride)[0], pair(dilation)[0])
        # Only the softmax's channel sum counts kernel groups there.
        assert t3(t, "Reg1010Bits16_8") == 0


def test_many_kernels_are_grouped_and_keep_their_features():
    r, op, out_hw = emit_conv([1, 16, 8, 8], 10000, 1, bias=False)
    groups = [t3(t, "Reg403CBits16_13") + 1 for t in op["tasks"]]
    assert groups == [8176, 1824]
    assert [t3(t, "Reg1010Bits16_8") for t in op["tasks"]] == [0, 0]
    # The second group finds the feature rows in the CBUF.
    assert [t3(t, "Reg1040Bits12_1") for t in op["tasks"]] == [0, 1]
    assert r["values"]["y"]["split"]
    stitch(op, [1, 16, 8, 8], 10000, 1, 1, 0, 1, 1, out_hw, bytes_=1, generation="t3")


@pytest.mark.parametrize("channels", [10, 17, 300, 5000])
def test_the_softmax_channel_sum_counts_its_kernel_groups(channels):
    """A float16 softmax over the channels sums its exponentials with a 1 x 1
    convolution of a constant weight: its data-in lines are those of any
    convolution, and 0x1010 bits 16-23 hold its kernel groups of 32 bytes,
    less one."""
    shape = [1, channels, 1, 1]
    r = E.emit_model(model([oh.make_node("Softmax", ["x"], ["y"], axis=1)], [("x", 10, shape)],
                           [("y", 10, shape)]), options=T3)
    assert r["status"] == 0, r["error"]
    (op,) = [o for o in r["operators"] if o["recorded"]]
    (t,) = [t for t in op["tasks"] if t["name"] == "_reducesum"]
    weight = r["tensors"][t["patches"][0x1110][0]]
    kernels, bytes_ = weight["pre_dims"][0], {10: 2}[weight["elem_type"]]
    assert t3(t, "Reg1010Bits16_8") == -(-kernels // (32 // bytes_)) - 1
    assert t3(t, "Reg1010Bits4_10") == data_in_lines(t, weight["pre_dims"][2], 1, 1)


def test_one_tile_fields():
    _, op, _ = emit_conv([1, 16, 32, 32], 16, 3, pad=1)
    (t,) = op["tasks"]
    assert t3(t, "Reg1040Bits0_5") == 8 and t3(t, "Reg1040Bits12_1") == 0 and t3(t, "Reg1040Bits13_1") == 0
    assert (t3(t, "Reg1068Bits0_4"), t3(t, "Reg1068Bits4_4")) == (1, 1)
    assert t["patches"][0x1070][0] == "x" and t["patches"][0x4020][0] == "y"
    assert t["patches"][0x5020][0] == "b" and t["patches"][0x1110][0] == "w"
    # bias scale = 8 x weight scale x input scale: three bits of truncation.
    assert t3(t, "Reg301CBits0_5_t3") == 3


def test_float_features_stay_on_the_cpu(capfd):
    _, op, _ = emit_conv([1, 16, 8, 8], 16, 3, pad=1, kind=10)
    assert op["supported"] and not op["recorded"]


def test_a_feature_too_large_for_the_banks_stays_on_the_cpu():
    # 4096 channels of one row of 4000 columns: no column tile fits.
    _, op, _ = emit_conv([1, 4096, 3, 4000], 16, 3, pad=1, bias=False)
    assert not op["recorded"]


# ---------------------------------------------------------------- transposed convolutions

def ort_conv_transpose(x, w, strides, pads, output_padding=None, group=1):
    attrs = dict(kernel_shape=list(w.shape[2:]), strides=list(strides), pads=list(pads), group=group)
    if output_padding:
        attrs["output_padding"] = list(output_padding)
    node = oh.make_node("ConvTranspose", ["x", "w"], ["y"], **attrs)
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", 1, x.shape),
                                    oh.make_tensor_value_info("w", 1, w.shape)],
                      [oh.make_tensor_value_info("y", 1, None)])
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    return ort_session(m.SerializeToString()).run(None, {"x": x, "w": w})[0]


def pair(v):
    return (v, v) if isinstance(v, int) else tuple(v)


def emit_conv_transpose(shape, K, k, stride, pads, output_padding=None, group=1):
    """k and stride: one value for both axes or (rows, columns)."""
    N, C, H, W = shape
    (kh, kw), (sh, sw) = pair(k), pair(stride)
    oH = (H - 1) * sh - pads[0] - pads[2] + kh + (output_padding[0] if output_padding else 0)
    oW = (W - 1) * sw - pads[1] - pads[3] + kw + (output_padding[1] if output_padding else 0)
    attrs = dict(kernel_shape=[kh, kw], strides=[sh, sw], pads=list(pads), group=group)
    if output_padding:
        attrs["output_padding"] = list(output_padding)
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("ConvTranspose", ["x", "w"], ["y"], **attrs)]
    inits = [onnx.numpy_helper.from_array(np.zeros((C, K // group, kh, kw), np.float32), "w")]
    q = {"kind": I8, "scale": [0.05], "zero_point": [0]}
    r = E.emit_model(model(nodes, [("x0", F32, shape)], [("y", F32, [N, K, oH, oW])], inits,
                           values=[("x", F32, shape)]),
                     tensors={"x": q, "y": dict(q, scale=[0.1]), "w": dict(q, scale=[0.01])}, options=T3)
    assert r["status"] == 0, r["error"]
    return operator(r, "ConvTranspose"), (oH, oW)


@pytest.mark.parametrize("shape, K, k, stride, pads, output_padding, group", [
    ([1, 16, 8, 8], 16, 4, 2, (1, 1, 1, 1), None, 1),      # one tile: true pads 2
    ([1, 16, 8, 8], 16, 4, 2, (1, 1, 1, 1), (1, 1), 1),    # output padding: bottom and right 3
    ([2, 16, 6, 5], 8, 3, 1, (0, 0, 0, 0), None, 1),       # two batch items
    ([1, 64, 40, 1500], 16, 3, 2, (1, 1, 1, 1), None, 1),  # column and row tiles
    # Rows and columns apart: kernels and strides of unequal sides.
    ([1, 16, 7, 9], 16, (3, 4), (2, 1), (1, 1, 1, 2), None, 1),
    ([1, 16, 9, 7], 16, (4, 3), (1, 2), (2, 1, 1, 1), None, 1),
    ([1, 64, 40, 1500], 16, (3, 2), (2, 1), (1, 0, 1, 0), None, 1),
    ([1, 64, 40, 1500], 16, (2, 3), (1, 2), (0, 1, 0, 1), None, 1),
    ([1, 64, 40, 3000], 16, (2, 3), (1, 2), (0, 1, 0, 1), None, 1),  # column tiles, column stride 2
    # Output rows past the 2047 columns one task writes (0x1028): column
    # tiles that the banks alone would not cut.
    ([1, 8, 2, 1500], 8, 2, 2, (0, 0, 0, 0), None, 1),
    ([1, 16, 4, 2100], 16, 3, 1, (1, 1, 1, 1), None, 1),
    ([1, 16, 3, 1100], 16, (2, 4), (1, 2), (0, 1, 0, 2), None, 1),
    ([2, 8, 2, 1024], 8, 3, 2, (1, 1, 1, 1), (1, 1), 1),
    # Depthwise and grouped, their rows too past 2047 columns.
    ([1, 8, 2, 1100], 8, 3, 2, (1, 1, 1, 1), (1, 1), 8),
    ([1, 16, 2, 2100], 16, 3, 1, (1, 1, 1, 1), None, 16),
    ([1, 16, 2, 1100], 16, 2, 2, (0, 0, 0, 0), None, 2),
    ([1, 16, 6, 9], 16, 4, 2, (1, 1, 1, 1), None, 16),
    # One input column (k x 1 kernels): the layer is run turned on its side.
    ([1, 16, 20, 1], 16, (3, 1), (2, 1), (1, 0, 1, 0), None, 1),
    ([1, 16, 20, 1], 16, (3, 1), (1, 2), (1, 0, 1, 0), None, 1),
    ([1, 16, 20, 1], 16, (3, 1), (2, 1), (1, 0, 2, 0), (1, 0), 1),  # output padding
    ([1, 64, 4000, 1], 16, (3, 1), (2, 1), (1, 0, 1, 0), None, 1),  # column tiles once turned
    ([1, 16, 2100, 1], 16, (3, 1), (1, 1), (1, 0, 1, 0), None, 1),
    # One input row (1 x k kernels): not turned.
    ([1, 16, 1, 20], 16, (1, 3), (1, 2), (0, 1, 0, 1), None, 1),
    ([1, 16, 1, 20], 16, (1, 3), (2, 1), (0, 1, 0, 1), None, 1),
    # The largest strides the 3-bit zero-insertion fields hold.
    ([1, 16, 4, 5], 16, 3, (8, 1), (0, 0, 0, 0), None, 1),
    ([1, 16, 5, 4], 16, (2, 3), (1, 8), (0, 1, 0, 1), None, 1),
])
def test_transposed_tiles_stitch_into_the_whole_transposed_convolution(shape, K, k, stride, pads,
                                                                       output_padding, group):
    op, (oH, oW) = emit_conv_transpose(shape, K, k, stride, pads, output_padding, group)
    assert op["recorded"] and op["tasks"]
    # Every value fits its field (a build refuses a task that holds one cut).
    assert [t["cut"] for t in op["tasks"]] == [[]] * len(op["tasks"])
    N, C, H, W = shape
    rng = np.random.default_rng(0)
    x0 = rng.standard_normal(shape).astype(np.float32)
    (kh, kw), (sh, sw) = pair(k), pair(stride)
    w0 = rng.standard_normal((C, K // group, kh, kw)).astype(np.float32)
    # A layer run turned on its side is stitched in that frame and its
    # result turned back.
    on_side = turned_on_its_side(op["tasks"], shape, "t3")
    x, w = (turned(a) if on_side else a for a in (x0, w0))
    if on_side:
        H, W, kh, kw, oH, oW = W, H, kw, kh, oW, oH
    # Each group's kernels turned into those of a convolution: [K, C / group].
    g_, kh_, kw_ = group, w.shape[2], w.shape[3]
    flipped = np.ascontiguousarray(w.reshape(g_, C // g_, K // g_, kh_, kw_).transpose(0, 2, 1, 3, 4)
                                   .reshape(K, C // g_, kh_, kw_)[:, :, ::-1, ::-1])
    out = np.zeros((N, K, oH, oW), np.float32)
    writes = np.zeros(out.shape, np.int32)
    plane = oH * oW if oH * oW < 2 else -(-oH * oW // 4) * 4
    for t in op["tasks"]:
        _, in_off, col, row, _ = t["patches"][0x1070]
        n = in_off // ((H * W if H * W < 2 else -(-H * W // 4) * 4) * (-(-C // 16) * 16))
        h, wd = t3(t, "Reg1020Bits0_11"), t3(t, "Reg1020Bits16_11")
        top, left = t3(t, "Reg1068Bits0_4"), t3(t, "Reg1068Bits4_4")
        orows, ocols = t3(t, "Reg3014Bits16_16") + 1, t3(t, "Reg3014Bits0_16_v2") + 1
        sy, sx = t3(t, "Reg1014Bits11_3") + 1, t3(t, "Reg1014Bits8_3") + 1
        assert (t3(t, "Reg1014Bits3_3"), t3(t, "Reg1014Bits0_3")) == (1, 1)
        # A transposed task takes data-in lines of 1023 whatever its tile,
        # and counts no kernel groups.
        assert (t3(t, "Reg1010Bits4_10"), t3(t, "Reg1010Bits16_8")) == (1023, 0)
        tile = x[n, :, row:row + h, col:col + wd]
        spread = np.zeros((C, (h - 1) * sy + 1, (wd - 1) * sx + 1), np.float32)
        spread[:, ::sy, ::sx] = tile
        need_h, need_w = orows + kh - 1, ocols + kw - 1
        padded = np.zeros((C, max(need_h, top + spread.shape[1]), max(need_w, left + spread.shape[2])), np.float32)
        padded[:, top:top + spread.shape[1], left:left + spread.shape[2]] = spread
        window = padded[None, :, :need_h, :need_w]
        y = ort_conv(window, flipped, 1, (0, 0, 0, 0), group, 1)[0]
        off = t["patches"][0x4020][1] - n * plane * (-(-K // 16) * 16)
        r0, c0 = divmod(off // 16, oW)
        out[n, :, r0:r0 + orows, c0:c0 + ocols] = y
        writes[n, :, r0:r0 + orows, c0:c0 + ocols] += 1
    assert writes.min() == 1 and writes.max() == 1
    if on_side:
        out = turned(out)
    np.testing.assert_allclose(out, ort_conv_transpose(x0, w0, (sh, sw), pads, output_padding, group),
                               rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("stride", [(9, 1), (1, 9), (2, 16)])
def test_a_transposed_convolution_of_a_stride_above_8_stays_on_the_cpu(stride):
    # The zero-insertion fields hold the stride less one in 3 bits.
    op, _ = emit_conv_transpose([1, 16, 4, 5], 16, 3, stride, (0, 0, 0, 0))
    assert not op["recorded"] and not op["tasks"]


@pytest.mark.parametrize("k, stride, pads", [(2, 2, (0, 0, 0, 0)), (3, 1, (1, 1, 1, 1))])
def test_a_dilated_transposed_convolution_stays_on_the_cpu(k, stride, pads):
    # Its tiles would be padded and cut for the undilated kernel (wrong values).
    shape, d = [1, 16, 4, 4], 2
    o = [(shape[i] - 1) * stride - pads[i - 2] - pads[i] + d * (k - 1) + 1 for i in (2, 3)]
    nodes = [oh.make_node("Relu", ["x0"], ["x"]),
             oh.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[k, k], strides=[stride, stride],
                          pads=list(pads), dilations=[d, d])]
    inits = [onnx.numpy_helper.from_array(np.zeros((16, 16, k, k), np.float32), "w")]
    q = {"kind": I8, "scale": [0.05], "zero_point": [0]}
    r = E.emit_model(model(nodes, [("x0", F32, shape)], [("y", F32, [1, 16] + o)], inits,
                           values=[("x", F32, shape)]),
                     tensors={"x": q, "y": dict(q, scale=[0.1]), "w": dict(q, scale=[0.01])}, options=T3)
    assert r["status"] == 0, r["error"]
    op = operator(r, "ConvTranspose")
    assert not op["recorded"] and not op["tasks"]


@pytest.mark.parametrize("width, npu", [(1008, True), (1024, False), (1040, False)])
def test_an_image_input_transposed_convolution_past_2047_output_columns_stays_on_the_cpu(width, npu):
    # An image input's row is one column tile: an output row of 2048
    # columns and more has no task that writes it (0x1028 holds 11 bits).
    nodes = [oh.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[2, 2], strides=[2, 2])]
    inits = [onnx.numpy_helper.from_array(np.zeros((3, 16, 2, 2), np.float32), "w")]
    q = {"kind": I8, "scale": [0.05], "zero_point": [0]}
    r = E.emit_model(model(nodes, [("x", I8, [1, 3, 4, width])], [("y", F32, [1, 16, 8, 2 * width])], inits),
                     tensors={"x": q, "y": dict(q, scale=[0.1]), "w": dict(q, scale=[0.01])}, options=T3)
    assert r["status"] == 0, r["error"]
    op = operator(r, "ConvTranspose")
    assert op["recorded"] == npu and bool(op["tasks"]) == npu
    assert [t["cut"] for t in op["tasks"]] == [[]] * len(op["tasks"])


def test_a_one_column_transposed_convolution_is_turned_on_its_side():
    op, _ = emit_conv_transpose([1, 16, 20, 1], 16, 1, 1, (0, 0, 0, 0))
    (t,) = op["tasks"]
    assert (t3(t, "Reg1020Bits0_11"), t3(t, "Reg1020Bits16_11")) == (1, 20)


def test_a_value_cut_to_its_field_is_refused_naming_its_layer(tmp_path, monkeypatch, log):
    """A release build refuses a task that still holds a value wider than its
    field when its commands are made, in one line that names the layer, the
    register and the field, as an emitter's refusal names its layer. The
    value is planted: the table the compiler is given holds a zero point of
    70,000 for the transposed convolution's int8 input, which no 16-bit field
    (0x1068 bits 16-31, T3's 0x1184 bits 0-15) holds."""
    import logging

    import qelv.api.graph_edit_tools as edit
    from int8_support import write_dataset
    from qelv import QELV

    annotated = edit.add_quant_to_ir

    def planted(ir, tab, *args, **kwargs):
        tab["x_int8"] = dict(tab["x_int8"], zero_point=[70000])
        return annotated(ir, tab, *args, **kwargs)

    monkeypatch.setattr(edit, "add_quant_to_ir", planted)
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(0)
    w = onnx.numpy_helper.from_array((rng.standard_normal((8, 8, 2, 2)) * 0.3).astype(np.float32), "w")
    node = oh.make_node("ConvTranspose", ["x", "w"], ["y"], strides=[2, 2], kernel_shape=[2, 2], name="widen")
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 8, 2, 16])],
                      [oh.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 8, 4, 32])], [w])
    path = str(tmp_path / "m.onnx")
    onnx.save(oh.make_model(g, opset_imports=[oh.make_opsetid("", 12)]), path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zv0710", mean_values=[[0.0] * 8], std_values=[[1.0] * 8]) == 0
        assert q.load_onnx(path) == 0
        xs = [rng.standard_normal((1, 8, 2, 16)).astype(np.float32) for _ in range(2)]
        status = q.build(do_quantization=True, dataset=write_dataset(tmp_path, xs))
    finally:
        q.release()
    cut = [line for line in log.text(logging.ERROR).splitlines() if "does not fit" in line]
    assert status == -1
    assert len(cut) == 1 and "the layer 'ConvTranspose:widen' (ConvTranspose): setReg1068Bits16_16: the value " \
        "0x11170 does not fit the 16-bit field (bits 0-15 of register 0x1184)" in cut[0], cut


def _wide_case(kind, name, shape, k, stride, pads):
    """One Conv or ConvTranspose of drawn weights over as many spatial axes
    as its input has, and its ONNX Runtime result, as the graph road takes a
    case."""
    import types

    import attribute_sweep as sweep

    rng = np.random.default_rng(4)
    C, axes = shape[1], len(shape) - 2
    w = onnx.numpy_helper.from_array((rng.standard_normal((C, C) + (k,) * axes) * 0.3).astype(np.float32), "w")
    node = oh.make_node(kind, ["x", "w"], ["y"], kernel_shape=[k] * axes, strides=[stride] * axes,
                        pads=list(pads))
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", onnx.TensorProto.FLOAT, shape)],
                      [oh.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)], [w])
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 12)])
    m.ir_version = 7
    inputs = [rng.standard_normal(shape).astype(np.float32)]
    return types.SimpleNamespace(name=name, model=m, data_sets=[(inputs, sweep._reference(m, inputs))])


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
@pytest.mark.parametrize("kind, name, shape, k, stride, pads", [
    ("ConvTranspose", "3000 columns, stride 2", [1, 8, 2, 1500], 2, 2, (0, 0, 0, 0)),
    ("ConvTranspose", "2100 columns, stride 1", [1, 8, 3, 2100], 3, 1, (1, 1, 1, 1)),
    ("Conv", "1-D, 2998 columns", [1, 8, 3000], 3, 1, (0, 0)),
    ("Conv", "1-D, 3199 columns of stride 5", [1, 8, 16000], 10, 5, (0, 0)),
    ("Conv", "2100 columns, stride 1", [1, 8, 3, 2100], 3, 1, (1, 1, 1, 1)),
])
def test_a_convolution_to_rows_past_2047_columns_builds_and_computes_its_model(
        platform, kind, name, shape, k, stride, pads, tmp_path, monkeypatch):
    """Such rows go in column tiles that each write at most 2047 columns, the
    width of 0x1028, where a build refused the task that held the row's
    width cut to its field; both host runs give the same codes, what ONNX Runtime computes."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    row = road.run_case_int8(_wide_case(kind, name, shape, k, stride, pads), str(tmp_path), platform,
                             float_first=False, between=0)
    assert row["result"] == "match", row
