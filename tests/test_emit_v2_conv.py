"""V2 convolution: the tiles of the emitter's own plan stitched from ONNX
Runtime convolutions of each tile equal the whole convolution (every output
element written once), and the worked register values of the core."""
import numpy as np
import onnx
import onnx.helper as oh
import onnxruntime as ort
import pytest

from conftest import load_libqelvc, ort_session
from v2_tasks import field, field as read_field, model, operator, turned, turned_on_its_side

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
F16, I8 = 10, 3


def round4(x):
    return x if x < 2 else -(-x // 4) * 4


def pair(v):
    return tuple(v) if isinstance(v, (tuple, list)) else (v, v)


def out_size(shape, k, stride, pad, dilation):
    """The output rows and columns of a convolution; pad is one number or
    (top, left, bottom, right)."""
    (kh, kw), (sh, sw), (dh, dw) = pair(k), pair(stride), pair(dilation)
    t, l, b, r = pad if isinstance(pad, (tuple, list)) else (pad,) * 4
    H, W = shape[2], shape[3]
    return (H + t + b - dh * (kh - 1) - 1) // sh + 1, (W + l + r - dw * (kw - 1) - 1) // sw + 1


def emit_conv(shape, K, k, stride=1, pad=0, group=1, dtype=F16, dilation=1, bias=False,
              tensors=None, **options):
    """k, stride and dilation: one number or (height, width); pad: one number
    or (top, left, bottom, right)."""
    N, C, H, W = shape
    (kh, kw), pads = pair(k), list(pad) if isinstance(pad, (tuple, list)) else [pad] * 4
    oH, oW = out_size(shape, k, stride, pad, dilation)
    inits = [onnx.numpy_helper.from_array(np.zeros((K, C // group, kh, kw), np.float32), "w")]
    names = ["x", "w"]
    if bias:
        inits.append(onnx.numpy_helper.from_array(np.zeros(K, np.float32), "b"))
        names.append("b")
    node = oh.make_node("Conv", names, ["y"], kernel_shape=[kh, kw], strides=list(pair(stride)),
                        pads=pads, group=group, dilations=list(pair(dilation)))
    over = {"w": {"kind": dtype}}
    if bias:
        over["b"] = {"kind": 6 if dtype == I8 else dtype}
    over.update(tensors or {})
    r = E.emit_model(model([node], [("x", dtype, shape)], [("y", dtype, [N, K, oH, oW])], inits),
                     tensors=over, options={"direct_conv": True, **options})
    assert r["status"] == 0, r["error"]
    return operator(r, "Conv"), (oH, oW)


def ort_conv(x, w, stride, pads, group, dilation):
    node = oh.make_node("Conv", ["x", "w"], ["y"], kernel_shape=list(w.shape[2:]),
                        strides=list(pair(stride)), pads=list(pads), group=group,
                        dilations=list(pair(dilation)))
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", 1, x.shape),
                                    oh.make_tensor_value_info("w", 1, w.shape)],
                      [oh.make_tensor_value_info("y", 1, None)])
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    s = ort_session(m.SerializeToString(), options)
    return s.run(None, {"x": x, "w": w})[0]


def stitch(op, shape, K, k, stride, pad, group, dilation, out_hw, bytes_=2, generation="v2"):
    """Rebuilds the output from ORT convolutions of every tile's window. The
    kernel, strides and dilations of each tile's convolution are the ones its
    task holds (0x1038, 0x1014), so a task that swaps height and width
    computes something else than the whole convolution. The fields are read
    in the generation's register map."""
    def field(task, name):
        return read_field(task, name, generation)

    N, C, H, W = shape
    oH, oW = out_hw
    c2 = 16 // bytes_
    (kh, kw), (sh, sw), (dh, dw) = pair(k), pair(stride), pair(dilation)
    pads = tuple(pad) if isinstance(pad, (tuple, list)) else (pad,) * 4
    rng = np.random.default_rng(0)
    x = rng.standard_normal(shape).astype(np.float32)
    w = rng.standard_normal((K, C // group, kh, kw)).astype(np.float32)
    out = np.zeros((N, K, oH, oW), np.float32)
    writes = np.zeros(out.shape, np.int32)
    depthwise = group == C and group != 1
    mult = K // C if depthwise else 1
    ca = -(-C // c2) * c2
    ka = -(-K // c2) * c2
    for t in op["tasks"]:
        _, in_off, col, row, chan = t["patches"][0x1070]
        n = in_off // (round4(H * W) * ca * bytes_)
        # The address the task reads is its window's first pixel: row and
        # column of the input's planes of 16-byte atoms, the channel group.
        first = n * round4(H * W) * ca * bytes_ + 16 * (row * W + col) + round4(H * W) * chan * bytes_
        assert in_off == first, (in_off, first, row, col, chan)
        h, wd = field(t, "Reg1020Bits0_11"), field(t, "Reg1020Bits16_11")
        top, left = field(t, "Reg1068Bits0_4"), field(t, "Reg1068Bits4_4")
        oh_, ow_ = field(t, "Reg3014Bits16_16") + 1, field(t, "Reg3014Bits0_16_v2") + 1
        kernels = field(t, "Reg403CBits16_13") + 1
        tk = field(t, "Reg1038Bits16_5"), field(t, "Reg1038Bits24_5")
        ts = field(t, "Reg1014Bits3_3"), field(t, "Reg1014Bits0_3")
        td = field(t, "Reg1014Bits21_5") + 1, field(t, "Reg1014Bits16_5") + 1
        assert tk == (kh, kw), "the task's kernel (height, width) is {}".format(tk)
        if depthwise:
            k0 = chan * mult
        else:
            k0 = t["patches"][0x1110][1] // field(t, "Reg1034Bits0_19")
        dkh, dkw = td[0] * (kh - 1) + 1, td[1] * (kw - 1) + 1
        bottom = max(0, (oh_ - 1) * ts[0] + dkh - (h + top))
        right = max(0, (ow_ - 1) * ts[1] + dkw - (wd + left))
        chans = slice(chan, chan + kernels // mult) if depthwise else slice(0, C)
        window = x[n:n + 1, chans, row:row + h, col:col + wd]
        tile = ort_conv(window, w[k0:k0 + kernels], ts, (top, left, bottom, right),
                        kernels // mult if depthwise else group, td)
        assert tile.shape[2:] == (oh_, ow_)
        out_off = t["patches"][0x4020][1]
        out_off -= ka * round4(oH * oW) * bytes_ * n
        if depthwise and mult == 1:
            out_off -= round4(oH * oW) * k0 * bytes_
        else:
            out_off -= (k0 % c2 + (k0 // c2) * round4(oH * oW) * c2) * bytes_
        q, rem = divmod(out_off, 16)
        assert rem == 0
        r0, c0 = divmod(q, oW)
        # Within the input and the output (NumPy's slices would clip).
        assert row + h <= H and col + wd <= W, (row, h, col, wd)
        assert r0 + oh_ <= oH and c0 + ow_ <= oW, (r0, oh_, c0, ow_)
        out[n, k0:k0 + kernels, r0:r0 + oh_, c0:c0 + ow_] = tile[0]
        writes[n, k0:k0 + kernels, r0:r0 + oh_, c0:c0 + ow_] += 1
    assert writes.min() == 1 and writes.max() == 1
    full = ort_conv(x, w, stride, pads, group, dilation)
    np.testing.assert_allclose(out, full, rtol=1e-4, atol=1e-4)


def line_bytes(bits, a):
    """Bytes of one CBUF line of a channels at the tile's input width."""
    return {8: 2 * a + (32 if a % 64 == 48 else 0), 16: 4 * a + (32 if a % 32 == 24 else 0)}[bits]


def data_in_lines(t, kh, sy, dy, bits):
    """A convolution task's data-in lines (0x1010 bits 0-13), from the layer's
    row stride, kernel height and row dilation, and the task's tile: the
    windows of 16 output pixels and the rows of two CBUF banks of its line
    span, up to the tile's rows below its top pad, and the kernel height more
    while that stays within the 10-bit field."""
    cb = line_bytes(bits, field(t, "Reg1024Bits0_16"))
    span = field(t, "Reg1020Bits16_11") * cb
    lines = (kh * (sy if sy > kh else 1) + (kh - 1) * (dy - 1)
             + sy * (16 // (field(t, "Reg1028Bits0_11") + 1)) + -(-2 * 32768 // span))
    lines = min(-(-lines // 4) * 4, field(t, "Reg1020Bits0_11")) + field(t, "Reg1068Bits0_4")
    return min(lines + (kh if lines <= 1022 else 0), 1023)


@pytest.mark.parametrize("shape, K, k, stride, pad, group, dilation, kind", [
    ([1, 16, 32, 32], 16, 3, 1, 1, 1, 1, F16),          # one tile
    ([1, 64, 96, 96], 64, 3, 1, 1, 1, 1, F16),          # row slices
    ([1, 128, 12, 1500], 16, 3, 1, 1, 1, 1, F16),       # column segments and row slices
    ([2, 128, 12, 1500], 16, 3, 2, 1, 1, 1, F16),       # the same with stride 2, two batches
    ([1, 256, 100, 100], 256, 3, 1, 1, 256, 2, F16),    # depthwise channel passes, dilated
    ([1, 2048, 4, 4], 256, 3, 1, 1, 1, 1, F16),         # kernel groups
    ([1, 16, 12, 20], 16, (1, 5), 1, (0, 2, 0, 2), 1, 1, F16),          # 1 x k
    ([1, 16, 20, 12], 32, (5, 1), 1, (2, 0, 2, 0), 1, 1, F16),          # k x 1
    ([1, 16, 17, 23], 16, (3, 2), (2, 1), (1, 0, 1, 1), 1, 1, F16),     # unequal kernel and strides
    ([1, 16, 15, 16], 16, 3, (1, 3), 1, 1, (2, 1), F16),                # unequal strides, dilations
    ([2, 32, 13, 130], 32, (1, 7), (1, 2), (0, 3, 0, 3), 1, 1, F16),   # wide 1 x k over segments
    ([1, 16, 9, 11], 32, (3, 1), (2, 1), (1, 0, 1, 0), 16, 1, F16),    # depthwise, multiplier 2
    ([1, 32, 10, 10], 32, (2, 3), 1, (0, 1, 1, 1), 4, 1, F16),          # grouped
    # Tiles of more rows than the data-in lines: the lines show the layer's
    # row stride, row dilation and kernel height, not the column ones.
    ([1, 16, 120, 40], 16, (1, 3), (2, 1), (0, 1, 0, 1), 1, 1, F16),    # 1 x k, strides [2, 1]
    ([1, 16, 120, 40], 16, (3, 1), (1, 2), (1, 0, 1, 0), 1, 1, F16),    # k x 1, strides [1, 2]
    ([1, 24, 150, 40], 16, 3, (2, 1), (1, 2, 1, 2), 1, (1, 2), F16),    # dilations [1, 2]; a line of 24 channels
    ([1, 16, 160, 30], 16, (3, 2), (1, 2), (2, 1, 2, 0), 1, (2, 1), F16),  # dilations [2, 1]
    ([1, 8, 1500, 6], 16, (5, 1), 1, (2, 0, 2, 0), 1, 1, F16),         # tall and narrow
    ([1, 8, 1200, 2], 16, 3, 1, 1, 1, 1, F16),                          # lines capped at 1023
    # Taller than a tile's 2047 rows (an 11-bit field): row slices.
    ([1, 8, 3000, 2], 16, 3, 1, 1, 1, 1, F16),
    ([1, 8, 2048, 5], 16, 3, 2, 0, 1, 1, F16),     # 2047 rows read, and a last one no window reads
    ([1, 8, 3, 2048], 16, 1, (1, 2), 0, 1, 1, F16),  # the first 2047 columns give every output column
    # int8 lines: 2 bytes a channel, a line of 48 channels 32 more.
    ([1, 48, 90, 30], 32, (3, 1), (2, 1), (1, 0, 1, 0), 1, 1, I8),
    ([1, 48, 90, 30], 32, (1, 3), (1, 2), (0, 1, 0, 1), 1, 1, I8),
    ([1, 64, 8, 8], 64, 1, 1, 0, 64, 1, I8),
])
def test_tiles_stitch_into_the_whole_convolution(shape, K, k, stride, pad, group, dilation, kind):
    quant = {"scale": [0.1], "zero_point": [0]}
    op, out_hw = emit_conv(shape, K, k, stride, pad, group, kind, dilation=dilation,
                           tensors={"x": quant, "y": quant, "w": dict(quant, kind=I8)} if kind == I8 else None)
    assert op["recorded"] and op["tasks"]
    stitch(op, shape, K, k, stride, pad, group, dilation, out_hw, bytes_=1 if kind == I8 else 2)
    for t in op["tasks"]:
        assert field(t, "Reg1010Bits4_10") == data_in_lines(t, pair(k)[0], pair(stride)[0],
                                                            pair(dilation)[0], 8 if kind == I8 else 16)


def test_every_batch_item_is_emitted():
    """The decided fault: batch 3 without batch tiles still emits all items."""
    op, out_hw = emit_conv([3, 16, 10, 10], 16, 3, 1, 1, batch_tiles=False)
    stitch(op, [3, 16, 10, 10], 16, 3, 1, 1, 1, 1, out_hw)
    surface, _ = emit_conv([4, 16, 1, 1], 32, 1)
    assert len(surface["tasks"]) == 4  # one per item of the kernel group


def test_too_wide_a_feature_is_left_to_the_cpu():
    # A dilated kernel 2001 wide: not even one kernel width of columns fits.
    op, _ = emit_conv([1, 16, 2001, 2001], 16, 3, 1, 0, dilation=1000)
    assert not op["recorded"]


@pytest.mark.parametrize("group, zero_point, pad", [
    # The zero point as it stands; an 8-bit depthwise input's low byte twice
    # in bits 0-15. -128 was cut to 16 bits (0x0000ff80).
    (1, 3, 3), (1, -128, 0xFFFFFF80), (1, 127, 127), (16, 3, 0x0303), (16, -128, 0xFFFF8080),
])
def test_the_pad_value_is_the_input_zero_point(group, zero_point, pad):
    op, _ = emit_conv([1, 16, 8, 8], 16, 3, 1, 1, group=group, dtype=I8,
                      tensors={"x": {"scale": [0.1], "zero_point": [zero_point]},
                               "w": {"scale": [0.05], "zero_point": [0]}, "y": {"scale": [0.2], "zero_point": [0]}})
    assert op["recorded"]
    assert {t["registers"].get(0x1184, 0) for t in op["tasks"]} == {pad}


def test_core_fields():
    op, _ = emit_conv([1, 64, 8, 8], 64, 1, group=64, dtype=I8,
                      tensors={"x": {"scale": [0.1], "zero_point": [3]},
                               "w": {"scale": [0.05], "zero_point": [0]},
                               "y": {"scale": [0.2], "zero_point": [-2]}})
    t = op["tasks"][0]
    assert field(t, "Reg100CBits0_3") == 3 and field(t, "Reg1038Bits0_14") == 1
    assert field(t, "Reg3018Bits0_16") == 64 - 1  # roundUp(C2 x C1, 2 x 32) - 1
    assert field(t, "Reg4080Bits0_32") == (-2) & 0xFFFFFFFF
    m, s = E.float_to_fixed16(float(np.float32(0.05) * np.float32(0.1) / np.float32(0.2)))
    assert (field(t, "Reg4084Bits0_16"), field(t, "Reg4088Bits0_12")) == (m & 0xFFFF, s)
    assert field(t, "Reg1068Bits16_16") == 0x0303  # the 8-bit zero point in both bytes

    half, _ = emit_conv([1, 16, 10, 10], 16, 3, 1, 1, bias=True)
    t = half["tasks"][0]
    assert field(t, "Reg301CBits0_5") == 0
    assert field(t, "Reg4084Bits16_1") == 1 and field(t, "Reg3010Bits0_1") == 0
    # A full-width tile: line stride 4W, surface round4(H x W) - 4w.
    assert field(t, "Reg107CBits0_28") == 40 and field(t, "Reg1080Bits0_28") == 100 - 40
    assert field(t, "Reg1040Bits0_3") + field(t, "Reg1040Bits4_3") == 12

    argb, _ = emit_conv([1, 3, 224, 224], 16, 3, 1, 1, dtype=I8,
                        tensors={"x": {"scale": [1.0], "zero_point": [0]},
                                 "w": {"scale": [1.0], "zero_point": [0]},
                                 "y": {"scale": [1.0], "zero_point": [0]}})
    t = argb["tasks"][0]
    assert field(t, "Reg100CBits12_4") == 10 and field(t, "Reg100CBits30_1") == 1
    assert field(t, "Reg1044Bits0_13") == field(t, "Reg1020Bits0_11") * 224
    assert len({tt["patches"][0x1070][2] for tt in argb["tasks"]}) == 1  # one column segment


def test_negative_requantisation_shift_is_refused():
    shape = [1, 16, 4, 4]
    r_tensors = {"x": {"scale": [0.5], "zero_point": [0]}, "w": {"scale": [0.5], "zero_point": [0]},
                 "b": {"kind": 6, "scale": [0.01], "zero_point": [0]},
                 "y": {"scale": [0.5], "zero_point": [0]}}
    inits = [onnx.numpy_helper.from_array(np.zeros((16, 16, 1, 1), np.float32), "w"),
             onnx.numpy_helper.from_array(np.zeros(16, np.float32), "b")]
    node = oh.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[1, 1])
    r_tensors["w"]["kind"] = I8
    r = E.emit_model(model([node], [("x", I8, shape)], [("y", I8, shape)], inits),
                     tensors=r_tensors, options={"direct_conv": True})
    assert r["status"] == 1 and "clip_truncate must >=0" in r["error"]


# ------------------------------------------------------------------ transposed convolution
def emit_conv_transpose(shape, Cout, k, stride, pad, dtype=F16, out_pad=0, auto_pad=None):
    """k and stride: one number or (rows, columns); pad: one number or (top,
    left, bottom, right)."""
    N, C, H, W = shape
    inits = [onnx.numpy_helper.from_array(np.zeros((C, Cout) + pair(k), np.float32), "w")]
    attrs = dict(kernel_shape=list(pair(k)), strides=list(pair(stride)))
    if auto_pad:
        attrs["auto_pad"] = auto_pad
    else:
        attrs["pads"] = list(pad) if isinstance(pad, (tuple, list)) else [pad] * 4
        if out_pad:
            attrs["output_padding"] = list(pair(out_pad))
    node = oh.make_node("ConvTranspose", ["x", "w"], ["y"], **attrs)
    probe = oh.make_model(oh.make_graph([node], "g", [oh.make_tensor_value_info("x", 1, shape)],
                                        [oh.make_tensor_value_info("y", 1, None)], inits),
                          opset_imports=[oh.make_opsetid("", 13)])
    dims = [d.dim_value for d in
            onnx.shape_inference.infer_shapes(probe).graph.output[0].type.tensor_type.shape.dim]
    r = E.emit_model(model([node], [("x", dtype, shape)], [("y", dtype, dims)], inits),
                     tensors={"w": {"kind": dtype}})
    assert r["status"] == 0, r["error"]
    return operator(r, "ConvTranspose"), dims, attrs


def ort_run(node, feeds):
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info(n, 1, v.shape) for n, v in feeds.items()],
                      [oh.make_tensor_value_info(node.output[0], 1, None)])
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    s = ort_session(m.SerializeToString())
    return s.run(None, feeds)[0]


@pytest.mark.parametrize("shape, Cout, k, stride, pad, out_pad, auto_pad", [
    ([1, 16, 8, 8], 16, 3, 2, 1, 1, None),
    ([1, 16, 6, 7], 8, 4, 2, 1, 0, None),
    ([2, 16, 5, 5], 16, 3, 1, 0, 0, None),
    ([1, 16, 4, 4], 16, 3, 2, 0, 0, "SAME_UPPER"),
    ([1, 16, 6, 6], 16, 2, 2, 2, 0, None),      # pads beyond the kernel: the input is cropped
    ([1, 128, 10, 600], 16, 3, 2, 1, 1, None),  # column segments and row slices
    # Rows and columns apart.
    ([1, 16, 7, 9], 16, (3, 4), (2, 1), (1, 1, 1, 2), 0, None),
    ([1, 16, 9, 7], 16, (4, 3), (1, 2), (2, 1, 1, 1), 0, None),
    # One input column and a k x 1 kernel: run turned on its side.
    ([1, 16, 20, 1], 16, (3, 1), (2, 1), (1, 0, 1, 0), 0, None),
    ([1, 16, 20, 1], 16, (3, 1), (1, 2), (1, 0, 1, 0), 0, None),
    ([1, 16, 20, 1], 16, (3, 1), (2, 1), (1, 0, 2, 0), (1, 0), None),  # output padding
    ([1, 128, 1200, 1], 16, (3, 1), (2, 1), (1, 0, 1, 0), 0, None),  # column segments once turned
    ([1, 16, 2100, 2], 16, 3, 1, 1, 0, None),   # taller than a tile's 2047 rows: row slices
    ([1, 16, 2, 2048], 16, 3, 1, 1, 0, None),   # wider than a tile's 2047 columns: segments
    # One input row and a 1 x k kernel: not turned.
    ([1, 16, 1, 20], 16, (1, 3), (1, 2), (0, 1, 0, 1), 0, None),
    ([1, 16, 1, 20], 16, (1, 3), (2, 1), (0, 1, 0, 1), 0, None),
    # The largest strides the 3-bit zero-insertion fields hold.
    ([1, 16, 4, 5], 16, 3, (2, 8), 0, 0, None),
    ([1, 16, 5, 4], 16, (2, 3), (8, 1), (0, 1, 0, 1), 0, None),
])
def test_transposed_tiles_stitch_into_the_whole(shape, Cout, k, stride, pad, out_pad, auto_pad):
    """Each task's window, zero-inserted by the strides and padded by its true
    pads, convolved (ONNX Runtime) with the flipped, transposed kernel, gives
    its part of ONNX Runtime's transposed convolution."""
    op, out_dims, attrs = emit_conv_transpose(shape, Cout, k, stride, pad, out_pad=out_pad,
                                              auto_pad=auto_pad)
    assert op["recorded"] and op["tasks"]
    N, C, H, W = shape
    rng = np.random.default_rng(2)
    x = rng.standard_normal(shape).astype(np.float32)
    w = rng.standard_normal((C, Cout) + pair(k)).astype(np.float32)
    full = ort_run(oh.make_node("ConvTranspose", ["x", "w"], ["y"], **attrs), {"x": x, "w": w})
    oN, K, oH, oW = out_dims
    # A layer run turned on its side is stitched in that frame and its
    # result turned back.
    on_side = turned_on_its_side(op["tasks"], shape, "v2")
    if on_side:
        x, w, full = turned(x), turned(w), turned(full)
        H, W, oH, oW = W, H, oW, oH
    kh, kw = w.shape[2:]
    equivalent = np.ascontiguousarray(w.transpose(1, 0, 2, 3)[:, :, ::-1, ::-1])
    out = np.zeros(full.shape, np.float32)
    writes = np.zeros(full.shape, np.int32)
    ca = -(-C // 8) * 8
    for t in op["tasks"]:
        _, in_off, col, row, _ = t["patches"][0x1070]
        n = in_off // (2 * ca * round4(H * W))
        h, wd = field(t, "Reg1020Bits0_11"), field(t, "Reg1020Bits16_11")
        top, left = field(t, "Reg1068Bits0_4"), field(t, "Reg1068Bits4_4")
        zh, zw = field(t, "Reg1014Bits11_3") + 1, field(t, "Reg1014Bits8_3") + 1
        oh_, ow_ = field(t, "Reg3014Bits16_16") + 1, field(t, "Reg3014Bits0_16_v2") + 1
        kernels = field(t, "Reg403CBits16_13") + 1
        k0 = t["patches"][0x1110][1] // (ca * kh * kw * 2)
        window = x[n:n + 1, :, row:row + h, col:col + wd]
        z = np.zeros((1, C, (h - 1) * zh + 1, (wd - 1) * zw + 1), np.float32)
        z[:, :, ::zh, ::zw] = window
        bottom = (oh_ - 1) + kh - (z.shape[2] + top)
        right = (ow_ - 1) + kw - (z.shape[3] + left)
        z = np.pad(z, ((0, 0), (0, 0), (top, max(0, bottom)), (left, max(0, right))))
        z = z[:, :, :oh_ + kh - 1, :ow_ + kw - 1]
        tile = ort_run(oh.make_node("Conv", ["x", "w"], ["y"]),
                       {"x": z, "w": equivalent[k0:k0 + kernels]})
        assert tile.shape[2:] == (oh_, ow_)
        off = t["patches"][0x4020][1] - (-(-K // 8) * 8) * n * 2 * round4(oH * oW)
        off -= (k0 // 8) * round4(oH * oW) * 8 * 2
        r0, c0 = divmod(off // 16, oW)
        out[n, k0:k0 + kernels, r0:r0 + oh_, c0:c0 + ow_] = tile[0]
        writes[n, k0:k0 + kernels, r0:r0 + oh_, c0:c0 + ow_] += 1
    assert writes.min() == 1 and writes.max() == 1
    np.testing.assert_allclose(out, full, rtol=1e-4, atol=1e-4)


def test_transposed_core_fields():
    op, _, _ = emit_conv_transpose([1, 16, 8, 8], 16, 3, 2, 1, out_pad=1)
    t = op["tasks"][0]
    assert (field(t, "Reg1014Bits0_3"), field(t, "Reg1014Bits3_3")) == (1, 1)
    assert (field(t, "Reg1014Bits8_3"), field(t, "Reg1014Bits11_3")) == (1, 1)
    assert field(t, "Reg4010Bits29_3") == 2 and field(t, "Reg3010Bits0_1") == 0
    assert field(t, "Reg100CBits16_1") == 1  # the transposed convolution's input mode


@pytest.mark.parametrize("stride", [(1, 9), (2, 9), (9, 1), (2, 16)])
def test_a_transposed_convolution_of_a_stride_above_8_stays_on_the_cpu(stride):
    # The zero-insertion fields hold the stride less one in 3 bits; the
    # rewrite into a padding and a convolution looks at the first stride only.
    op, _, _ = emit_conv_transpose([1, 16, 4, 5], 16, 3, stride, 0)
    assert not op["recorded"] and not op["tasks"]


def test_transposed_image_input_places_each_batch_item_by_output_channel_groups():
    """An image input (3 channels, int8): batch item n's output starts after n
    whole output features of 16 channel groups' width, not a width rounded to
    the image's 3 channels."""
    shape, K = [2, 3, 6, 16], 16
    inits = [onnx.numpy_helper.from_array(np.zeros((3, K, 2, 2), np.float32), "w")]
    node = oh.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[2, 2], strides=[2, 2])
    quant = {"scale": [1.0], "zero_point": [0]}
    r = E.emit_model(model([node], [("x", I8, shape)], [("y", I8, [2, K, 12, 32])], inits),
                     tensors={"x": quant, "y": quant, "w": {"kind": I8, **quant}})
    assert r["status"] == 0, r["error"]
    op = operator(r, "ConvTranspose")
    assert op["recorded"] and op["tasks"]
    starts = sorted({t["patches"][0x4020][1] for t in op["tasks"] if t["patches"][0x1070][1] > 0})
    assert starts and starts[0] == K * round4(12 * 32)


@pytest.mark.parametrize("target", ["CORVU v2", "CORVU T3"])
@pytest.mark.parametrize("width, on_npu", [(6, False), (16, True)])
def test_a_transposed_image_input_wider_once_aligned_than_its_output_row_stays_on_the_cpu(target, width, on_npu):
    """An image input's columns are read aligned: 6 of them as 16 make a tile
    of 32 output columns over a row of 12, which the writer's forward row
    gap cannot hold (it came out at -20). Such a transposed convolution
    stays on the CPU; an aligned width stays on the NPU."""
    shape, K = [1, 3, 6, width], 16
    inits = [onnx.numpy_helper.from_array(np.zeros((3, K, 2, 2), np.float32), "w")]
    node = oh.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[2, 2], strides=[2, 2])
    quant = {"scale": [1.0], "zero_point": [0]}
    r = E.emit_model(model([node], [("x", I8, shape)], [("y", I8, [1, K, 12, 2 * width])], inits),
                     tensors={"x": quant, "y": quant, "w": {"kind": I8, **quant}}, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = operator(r, "ConvTranspose")
    assert bool(op["recorded"] and op["tasks"]) == on_npu, op
    for t in op["tasks"]:
        gap = t["registers"][0x4038] & 0x1FFF
        assert gap + (t["registers"][0x4030] & 0x1FFF) + 1 == 2 * width or t["registers"][0x4034] & 0x1FFF == 0
