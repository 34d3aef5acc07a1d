"""Lite convolution tiles: every task of a convolution, read back from its
register fields (input tile and pads, kernels, output tile and address),
is run as its own ONNX Runtime convolution; the stitched tiles equal the
whole convolution, and every output element is written exactly once."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc, ort_session
from v2_tasks import address, field, model, turned, turned_attributes, turned_on_its_side

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
F16 = TensorProto.FLOAT16


def lf(task, name):
    return field(task, name, "lite")


def conv_model(x_shape, w_shape, y_shape, attrs, kind=F16):
    w = numpy_helper.from_array(np.zeros(w_shape, np.float16 if kind == F16 else np.int8), "w")
    node = oh.make_node("Conv", ["x", "w"], ["y"], **attrs)
    return model([node], [("x", kind, x_shape)], [("y", kind, y_shape)], [w])


def ort_conv(x, w, attrs, op="Conv"):
    node = oh.make_node(op, ["x", "w"], ["y"], **attrs)
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", TensorProto.FLOAT, x.shape),
                                    oh.make_tensor_value_info("w", TensorProto.FLOAT, w.shape)],
                      [oh.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    s = ort_session(m.SerializeToString())
    return s.run(None, {"x": x, "w": w})[0]


def surface(n):
    return n if n < 2 else -(-n // 4) * 4


def stitch(tasks, x, w, y_shape, attrs):
    """The output assembled from one ORT convolution per task."""
    n_, k_, oh_, ow_ = y_shape
    c2 = 4  # float16 elements of one 8-byte atom
    kal = -(-k_ // 4) * 4
    plane = surface(oh_ * ow_)
    group = attrs.get("group", 1)
    y = np.zeros(y_shape, np.float32)
    hits = np.zeros(y_shape, np.int32)
    for t in tasks:
        # The window the task slides: its kernel extent, strides and
        # dilations as its fields hold them, height before width.
        kh, kw = lf(t, "Reg1038Bits16_5"), lf(t, "Reg1038Bits24_5")
        assert (kh, kw) == w.shape[2:]
        strides = [lf(t, "Reg1014Bits3_3"), lf(t, "Reg1014Bits0_3")]
        dil = [lf(t, "Reg1014Bits21_5") + 1, lf(t, "Reg1014Bits16_5") + 1]
        _, in_off, col, row, chan = t["patches"][0x1070]
        ih, iw = lf(t, "Reg1020Bits0_11"), lf(t, "Reg1020Bits16_11")
        tc = lf(t, "Reg1024Bits16_14") + 1
        top, left = lf(t, "Reg1068Bits0_4"), lf(t, "Reg1068Bits4_4")
        kc = lf(t, "Reg403CBits16_13") + 1
        ow = lf(t, "Reg1028Bits0_11")
        oh = lf(t, "Reg102CBits0_22") // ow
        e = address(t, 0x4020)[1] // 2
        n, rem = divmod(e, kal * plane)
        grp, rem = divmod(rem, c2 * plane)
        pix = rem // c2
        r0, c0 = divmod(pix, ow_)
        k0 = grp * c2
        # The address the task reads is its window's first pixel: image,
        # channel group, row and column of the input's 8-byte atoms.
        in_plane = surface(x.shape[2] * x.shape[3])
        first = 2 * (n * -(-x.shape[1] // c2) * c2 * in_plane + chan * in_plane + c2 * (row * x.shape[3] + col))
        assert in_off == first, (in_off, first, n, row, col, chan)
        tile = x[n:n + 1, chan:chan + tc, row:row + ih, col:col + iw]
        a = dict(attrs, strides=strides, dilations=dil)
        a["pads"] = [top, left, dil[0] * (kh - 1) + 1, dil[1] * (kw - 1) + 1]
        if group > 1:
            a["group"] = tc
            wt = w[chan:chan + tc]
        else:
            wt = w[k0:k0 + kc]
        # The input rows fetched at a time: the rows of 16 output pixels'
        # windows, from the layer's row stride, row dilation and kernel height.
        sy, dy = attrs.get("strides", [1, 1])[0], attrs.get("dilations", [1, 1])[0]
        assert lf(t, "Reg1010Bits4_10") == min(ih, sy * (16 // ow + 1) + dy * (w.shape[2] - 1) + 1)
        out = ort_conv(np.ascontiguousarray(tile), np.ascontiguousarray(wt), a)[:, :, :oh, :ow]
        y[n, k0:k0 + kc, r0:r0 + oh, c0:c0 + ow] += out[0]
        hits[n, k0:k0 + kc, r0:r0 + oh, c0:c0 + ow] += 1
    return y, hits


def check_stitched(stitcher, op, x_shape, w_shape, y_shape, attrs, reference, seed):
    """The tiles stitcher puts together from the operator's tasks, on random
    operands, write every output element once and give reference's result."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(x_shape).astype(np.float32)
    w = rng.standard_normal(w_shape).astype(np.float32)
    y, hits = stitcher(op["tasks"], x, w, y_shape, attrs)
    assert (hits == 1).all(), (len(op["tasks"]), np.unique(hits))
    np.testing.assert_allclose(y, reference(x, w, attrs), rtol=1e-4, atol=1e-3)


CASES = {
    "one tile": ([1, 16, 12, 12], [8, 16, 3, 3], {"pads": [1, 1, 1, 1]}),
    "stride and dilation": ([1, 8, 20, 20], [8, 8, 3, 3], {"pads": [2, 1, 0, 2], "strides": [2, 2],
                                                           "dilations": [2, 2]}),
    "width tiles": ([1, 8, 6, 3000], [8, 8, 3, 3], {"pads": [1, 1, 1, 1]}),
    "row tiles": ([1, 64, 300, 200], [8, 64, 3, 3], {"pads": [1, 1, 1, 1]}),
    # Rows 2 apart, columns 1 apart, and a last input row no window reads.
    "row tiles, strides 2, 1": ([1, 64, 302, 200], [8, 64, 3, 3], {"strides": [2, 1], "pads": [0, 1, 0, 1]}),
    "strided width tiles": ([1, 8, 4, 2600], [4, 8, 3, 3], {"pads": [0, 1, 0, 1], "strides": [1, 2]}),
    "kernel groups": ([1, 16, 2, 2], [8000, 16, 1, 1], {}),
    "depthwise": ([1, 32, 10, 10], [32, 1, 3, 3], {"pads": [1, 1, 1, 1], "group": 32}),
    "two images": ([2, 8, 6, 6], [4, 8, 3, 3], {"pads": [1, 1, 1, 1]}),
    "batched pointwise": ([4, 16, 1, 1], [8, 16, 1, 1], {}),
    # Height and width apart: a swapped kernel, stride or dilation field shows.
    "1 x k kernel": ([1, 8, 7, 13], [8, 8, 1, 3], {"pads": [0, 1, 0, 1]}),
    "k x 1 kernel": ([1, 8, 13, 7], [8, 8, 3, 1], {"pads": [1, 0, 1, 0]}),
    "strides 1, 2": ([1, 8, 9, 14], [4, 8, 3, 2], {"strides": [1, 2], "pads": [1, 0, 1, 0]}),
    "strides 2, 1": ([1, 8, 14, 9], [4, 8, 2, 3], {"strides": [2, 1], "pads": [0, 1, 1, 1]}),
    "dilations 1, 2": ([1, 8, 10, 12], [4, 8, 3, 3], {"dilations": [1, 2], "pads": [1, 2, 1, 2]}),
    "dilations 2, 1": ([1, 8, 30, 7], [4, 8, 3, 2], {"dilations": [2, 1], "pads": [2, 1, 2, 0]}),
    "strides 2, 1, dilations 1, 2": ([1, 8, 40, 5], [4, 8, 2, 3], {"strides": [2, 1], "dilations": [1, 2],
                                                                  "pads": [0, 2, 1, 2]}),
}


def out_shape(x_shape, w_shape, attrs):
    p = attrs.get("pads", [0, 0, 0, 0])
    s = attrs.get("strides", [1, 1])
    d = attrs.get("dilations", [1, 1])
    oh = (x_shape[2] + p[0] + p[2] - d[0] * (w_shape[2] - 1) - 1) // s[0] + 1
    ow = (x_shape[3] + p[1] + p[3] - d[1] * (w_shape[3] - 1) - 1) // s[1] + 1
    return [x_shape[0], w_shape[0], oh, ow]


@pytest.mark.parametrize("name", sorted(CASES))
def test_stitched_tiles_equal_the_whole_convolution(name):
    x_shape, w_shape, attrs = CASES[name]
    y_shape = out_shape(x_shape, w_shape, attrs)
    r = _LIB._emit.emit_model(conv_model(x_shape, w_shape, y_shape, attrs),
                              options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "Conv")
    assert op["recorded"] and op["tasks"]
    check_stitched(stitch, op, x_shape, w_shape, y_shape, attrs, ort_conv, 1)
    if name in ("width tiles", "row tiles", "kernel groups", "strided width tiles"):
        assert len(op["tasks"]) > 1


def test_a_convolution_of_32_bit_data_stays_on_the_cpu():
    w = numpy_helper.from_array(np.ones([4, 8, 3, 3], np.int32), "w")
    m = model([oh.make_node("Conv", ["x", "w"], ["y"])], [("x", TensorProto.INT32, [1, 8, 6, 6])],
              [("y", TensorProto.INT32, [1, 4, 4, 4])], [w])
    r = _LIB._emit.emit_model(m, options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    assert not next(o for o in r["operators"] if o["type"] == "Conv")["recorded"]


# ---------------------------------------------------------------- transposed convolutions

def ort_conv_transpose(x, w, attrs):
    return ort_conv(x, w, attrs, "ConvTranspose")


def deconv_out(x_shape, w_shape, attrs):
    p = attrs.get("pads", [0, 0, 0, 0])
    s = attrs.get("strides", [1, 1])
    op = attrs.get("output_padding", [0, 0])
    g = attrs.get("group", 1)
    return [x_shape[0], w_shape[1] * g] + [(x_shape[2 + i] - 1) * s[i] + w_shape[2 + i] - p[i] - p[2 + i] + op[i]
                                           for i in range(2)]


def stitch_transposed(tasks, x, w, y_shape, attrs):
    """The output assembled from one stride-1 ORT convolution of each task's
    zero-inserted, padded input tile."""
    if turned_on_its_side(tasks, x.shape, "lite"):
        # Stitched in the turned frame, the result turned back.
        y, hits = stitch_transposed(tasks, turned(x), turned(w), [*y_shape[:2], y_shape[3], y_shape[2]],
                                    turned_attributes(attrs))
        return turned(y), turned(hits)
    n_, k_, oh_, ow_ = y_shape
    N, C, H, W = x.shape
    kh, kw = w.shape[2:]
    group = attrs.get("group", 1)
    # The equivalent convolution's kernels: flipped, output channels first.
    if group > 1:
        flipped = np.ascontiguousarray(w[:, :, ::-1, ::-1])
    else:
        flipped = np.ascontiguousarray(w.transpose(1, 0, 2, 3)[:, :, ::-1, ::-1])
    plane, in_plane = surface(oh_ * ow_), surface(H * W)
    kal, cal = -(-k_ // 4) * 4, -(-C // 4) * 4
    per_kernel = w.shape[0] * kh * kw * 2
    y = np.zeros(y_shape, np.float32)
    hits = np.zeros(y_shape, np.int32)
    for t in tasks:
        assert (lf(t, "Reg1014Bits0_3"), lf(t, "Reg1014Bits3_3"), lf(t, "Reg100CBits16_1")) == (1, 1, 1)
        _, in_off, col, row, col2 = t["patches"][0x1070]
        assert col2 == col
        n = in_off // (2 * in_plane * cal)
        ih, iw = lf(t, "Reg1020Bits0_11"), lf(t, "Reg1020Bits16_11")
        top, left = lf(t, "Reg1068Bits0_4"), lf(t, "Reg1068Bits4_4")
        sy, sx = lf(t, "Reg1014Bits11_3") + 1, lf(t, "Reg1014Bits8_3") + 1
        kc = lf(t, "Reg403CBits16_13") + 1
        ow = lf(t, "Reg1028Bits0_11")
        ohh = lf(t, "Reg102CBits0_22") // ow
        e = address(t, 0x4020)[1] // 2
        nn, rem = divmod(e, kal * plane)
        assert nn == n
        grp, rem = divmod(rem, 4 * plane)
        r0, c0 = divmod(rem // 4, ow_)
        k0 = grp * 4
        assert group > 1 or address(t, 0x1110)[1] == k0 * per_kernel
        # The input rows fetched at a time, as for a convolution: the rows of
        # 16 output pixels' windows, from the layer's row stride and kernel
        # height (a transposed convolution is not dilated).
        assert lf(t, "Reg1010Bits4_10") == min(ih, attrs["strides"][0] * (16 // ow + 1) + kh)
        tile = x[n, :, row:row + ih, col:col + iw]
        spread = np.zeros((C, (ih - 1) * sy + 1, (iw - 1) * sx + 1), np.float32)
        spread[:, ::sy, ::sx] = tile
        need_h, need_w = ohh + kh - 1, ow + kw - 1
        padded = np.zeros((C, max(need_h, top + spread.shape[1]), max(need_w, left + spread.shape[2])),
                          np.float32)
        padded[:, top:top + spread.shape[1], left:left + spread.shape[2]] = spread
        window = np.ascontiguousarray(padded[None, :, :need_h, :need_w])
        a = {"group": C} if group > 1 else {}
        out = ort_conv(window, flipped if group > 1 else flipped[k0:k0 + kc], a)[0]
        ks = slice(0, k_) if group > 1 else slice(k0, k0 + kc)
        y[n, ks, r0:r0 + ohh, c0:c0 + ow] += out
        hits[n, ks, r0:r0 + ohh, c0:c0 + ow] += 1
    return y, hits


TRANSPOSED = {
    "one tile": ([1, 16, 8, 8], [16, 8, 4, 4], {"strides": [2, 2], "pads": [1, 1, 1, 1]}),
    "output padding": ([1, 16, 8, 8], [16, 8, 4, 4], {"strides": [2, 2], "pads": [1, 1, 1, 1],
                                                      "output_padding": [1, 1]}),
    "two images, odd kernel": ([2, 8, 5, 6], [8, 8, 3, 3], {"strides": [2, 2]}),
    "pads that crop whole input lines": ([1, 8, 8, 8], [8, 8, 2, 2], {"strides": [2, 2], "pads": [3, 3, 3, 3]}),
    "upsampling by 4 (kernel = stride)": ([1, 8, 6, 6], [8, 1, 4, 4], {"strides": [4, 4], "group": 8}),
    "depthwise": ([1, 16, 6, 6], [16, 1, 4, 4], {"strides": [2, 2], "pads": [1, 1, 1, 1], "group": 16}),
    "column and row tiles": ([1, 64, 40, 1500], [64, 16, 3, 3], {"strides": [2, 2], "pads": [1, 1, 1, 1]}),
    "kernel groups (9000 kernels)": ([1, 8, 2, 2], [8, 9000, 2, 2], {"strides": [2, 2]}),
    "strides 2, 4, kernel 3 x 4 over 5 x 7": ([1, 8, 5, 7], [8, 8, 3, 4], {"strides": [2, 4], "pads": [1, 0, 0, 1]}),
    "strides 4, 2, kernel 4 x 2 over 6 x 3": ([1, 8, 6, 3], [8, 8, 4, 2], {"strides": [4, 2]}),
    "row tiles, strides 4, 2": ([1, 64, 200, 40], [64, 8, 3, 2], {"strides": [4, 2], "pads": [1, 0, 1, 0]}),
    # One input column and a k x 1 kernel: run turned on its side.
    "one column, strides 2, 4": ([1, 8, 20, 1], [8, 8, 3, 1], {"strides": [2, 4], "pads": [1, 0, 1, 0]}),
    "one column, strides 4, 2": ([1, 8, 20, 1], [8, 8, 3, 1], {"strides": [4, 2], "pads": [1, 0, 1, 0]}),
    "one column, output padding": ([1, 8, 20, 1], [8, 8, 3, 1], {"strides": [2, 4], "pads": [1, 0, 2, 0],
                                                                 "output_padding": [1, 0]}),
    "one column, column tiles once turned": ([1, 64, 1500, 1], [64, 16, 3, 1], {"strides": [2, 2],
                                                                                "pads": [1, 0, 1, 0]}),
    # One input row and a 1 x k kernel: not turned.
    "one row, strides 4, 2": ([1, 8, 1, 20], [8, 8, 1, 3], {"strides": [4, 2], "pads": [0, 1, 0, 1]}),
    "one row, strides 2, 4": ([1, 8, 1, 20], [8, 8, 1, 3], {"strides": [2, 4], "pads": [0, 1, 0, 1]}),
}


def emit_deconv(x_shape, w_shape, attrs, target="CORVU Lite"):
    """The emitted ConvTranspose (behind a Relu, so no image input) of a
    float16 model for the generation (Lite unless named), or the record of
    one left to the CPU."""
    y_shape = deconv_out(x_shape, w_shape, attrs)
    w0 = numpy_helper.from_array(np.zeros(w_shape, np.float16), "w")
    m = model([oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("ConvTranspose", ["x", "w"], ["y"], **attrs)],
              [("x0", F16, x_shape)], [("y", F16, y_shape)], [w0], values=[("x", F16, x_shape)])
    r = _LIB._emit.emit_model(m, options={"target": target})
    assert r["status"] == 0, r["error"]
    return next(o for o in r["operators"] if o["type"] == "ConvTranspose"), y_shape


@pytest.mark.parametrize("name", sorted(TRANSPOSED))
def test_transposed_tiles_stitch_into_the_whole_transposed_convolution(name):
    x_shape, w_shape, attrs = TRANSPOSED[name]
    attrs = dict(attrs, kernel_shape=w_shape[2:])
    op, y_shape = emit_deconv(x_shape, w_shape, attrs)
    assert op["recorded"] and op["tasks"]
    check_stitched(stitch_transposed, op, x_shape, w_shape, y_shape, attrs, ort_conv_transpose, 2)
    if name in ("column and row tiles", "kernel groups (9000 kernels)"):
        assert len(op["tasks"]) > 1


@pytest.mark.parametrize("strides", [[1, 1], [2, 3]])
def test_transposed_strides_other_than_2_4_8_stay_on_the_cpu(strides):
    op, _ = emit_deconv([1, 8, 4, 4], [8, 8, 3, 3], {"strides": strides, "kernel_shape": [3, 3]})
    assert not op["recorded"]
