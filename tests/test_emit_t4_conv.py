"""T4 convolution tiles: every task of a float16 convolution, read back from
its register fields at their T4 places (input tile, pads, kernel extent,
strides and dilations, output tile and address, kernels), is run as its own
ONNX Runtime convolution; the stitched tiles equal the whole convolution,
every output element written once; likewise the tasks of a transposed
convolution, each run as its own ONNX Runtime transposed convolution. The
tables keep height and width apart:
1 x k and k x 1 kernels, strides [1, 2] and [2, 1], inputs of H != W."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from test_emit_lite_conv import check_stitched, emit_deconv, ort_conv, ort_conv_transpose, out_shape
from v2_tasks import address, field, generation_fields, model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
F16 = TensorProto.FLOAT16
ATOM, C2 = 16, 8  # bytes of one pixel of a channel group, float16 channels of a group


def tf(task, name):
    return field(task, name, "t4")


def surface(n):
    return n if n < 2 else -(-n // 4) * 4


def emit_conv(x_shape, w_shape, attrs):
    """The emitted Conv (behind a Relu, so no image input) of a float16 model."""
    y_shape = out_shape(x_shape, w_shape, attrs)
    w = numpy_helper.from_array(np.zeros(w_shape, np.float16), "w")
    m = model([oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("Conv", ["x", "w"], ["y"], **attrs)],
              [("x0", F16, x_shape)], [("y", F16, y_shape)], [w], values=[("x", F16, x_shape)])
    r = _LIB._emit.emit_model(m, options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    return next(o for o in r["operators"] if o["type"] == "Conv"), y_shape


def check_first_pixel(task, x_shape, n, row, col):
    """The address a task reads is its window's first pixel: image n, row and
    column of the input's planes of 16-byte atoms."""
    fields = generation_fields("t4")
    off = task["patches"][fields["Reg1070TensorAddress"][0]][1]
    first = ATOM * (n * -(-x_shape[1] // C2) * surface(x_shape[2] * x_shape[3]) + row * x_shape[3] + col)
    assert off == first, (off, first, n, row, col)


def stitch(tasks, x, w, y_shape, attrs):
    n_, k_, oh_, ow_ = y_shape
    fields = generation_fields("t4")
    src, dst = fields["Reg1070TensorAddress"][0], fields["Reg4020TensorAddress"][0]
    groups_out = -(-k_ // C2)
    plane = surface(oh_ * ow_)
    y = np.zeros(y_shape, np.float32)
    hits = np.zeros(y_shape, np.int32)
    for t in tasks:
        kh, kw = tf(t, "Reg1038Bits16_5"), tf(t, "Reg1038Bits24_5")
        assert (kh, kw) == w.shape[2:]
        strides = [tf(t, "Reg1014Bits3_3"), tf(t, "Reg1014Bits0_3")]
        dil = [tf(t, "Reg1014Bits21_5") + 1, tf(t, "Reg1014Bits16_5") + 1]
        ih, iw = tf(t, "Reg1020Bits0_11"), tf(t, "Reg1020Bits16_11")
        pads = [tf(t, "Reg1068Bits0_4"), tf(t, "Reg1068Bits4_4"),
                tf(t, "Reg1080Bits16_6"), tf(t, "Reg1080Bits24_6")]
        ow, oh = tf(t, "Reg4030Bits0_13") + 1, tf(t, "Reg4034Bits0_13") + 1
        assert tf(t, "Reg1028Bits0_11") == ow
        kc = tf(t, "Reg403CBits0_13") + 1
        name, _, col, row, chan = t["patches"][src]
        assert name == "x" and chan == 0
        dname, off = address(t, dst)
        assert dname == "y" and off % ATOM == 0
        n, rem = divmod(off // ATOM, groups_out * plane)
        grp, pix = divmod(rem, plane)
        r0, c0 = divmod(pix, ow_)
        k0 = grp * C2
        check_first_pixel(t, x.shape, n, row, col)
        tile = np.ascontiguousarray(x[n:n + 1, :, row:row + ih, col:col + iw])
        a = dict(attrs, strides=strides, dilations=dil, pads=pads)
        out = ort_conv(tile, np.ascontiguousarray(w[k0:k0 + kc]), a)
        assert out.shape[2:] == (oh, ow), (out.shape, oh, ow)
        y[n, k0:k0 + kc, r0:r0 + oh, c0:c0 + ow] += out[0]
        hits[n, k0:k0 + kc, r0:r0 + oh, c0:c0 + ow] += 1
    return y, hits


CASES = {
    "one tile": ([1, 16, 12, 12], [8, 16, 3, 3], {"pads": [1, 1, 1, 1]}),
    "1 x k kernel": ([1, 16, 7, 13], [8, 16, 1, 3], {"pads": [0, 1, 0, 1]}),
    "k x 1 kernel": ([1, 16, 13, 7], [8, 16, 3, 1], {"pads": [1, 0, 1, 0]}),
    "strides 1, 2": ([1, 16, 9, 14], [16, 16, 3, 2], {"strides": [1, 2], "pads": [1, 0, 1, 0]}),
    "strides 2, 1": ([1, 16, 14, 9], [16, 16, 2, 3], {"strides": [2, 1], "pads": [0, 1, 1, 1]}),
    "dilations 2, 1": ([1, 16, 12, 10], [8, 16, 3, 3], {"dilations": [2, 1], "pads": [2, 1, 2, 1]}),
    "dilations 1, 3": ([1, 16, 10, 12], [8, 16, 3, 3], {"dilations": [1, 3], "pads": [1, 3, 1, 3]}),
    "5 x 1 kernel, dilations 2, 1": ([1, 16, 24, 11], [8, 16, 5, 1], {"dilations": [2, 1], "pads": [4, 0, 4, 0]}),
    "strided wide input": ([1, 16, 6, 5000], [8, 16, 3, 3], {"strides": [2, 1], "pads": [1, 1, 1, 1]}),
    "strided tall input": ([1, 64, 400, 300], [8, 64, 3, 3], {"strides": [1, 2], "pads": [1, 1, 1, 1]}),
    "two images": ([2, 16, 6, 10], [8, 16, 3, 3], {"pads": [1, 1, 1, 1]}),
    "40 kernels": ([1, 16, 9, 7], [40, 16, 3, 3], {"pads": [1, 1, 1, 1]}),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_stitched_tiles_equal_the_whole_convolution(name):
    x_shape, w_shape, attrs = CASES[name]
    op, y_shape = emit_conv(x_shape, w_shape, attrs)
    assert op["recorded"] and op["tasks"]
    check_stitched(stitch, op, x_shape, w_shape, y_shape, attrs, ort_conv, 1)
    if name.startswith("strided "):
        assert len(op["tasks"]) > 1
    # The data-in lines of every task, from the layer's row stride, kernel
    # height and row dilation, the task's output tile width and the CBUF
    # entries of its input tile's rows (64-byte entries of 32 halves; a
    # row's last 8, 16 or 24 channels share an entry by 4, 2 or 1 pixels).
    kh, sh, dh = w_shape[2], attrs.get("strides", [1, 1])[0], attrs.get("dilations", [1, 1])[0]
    for t in op["tasks"]:
        b, w = max(tf(t, "Reg1028Bits0_11"), 1), tf(t, "Reg1020Bits16_11")
        c = -(-x_shape[1] // C2) * C2
        e = max(w * (c // 32) + {0: 0, 8: -(-w // 4), 16: -(-w // 2), 24: w}[c % 32], 1)
        lines = max(kh + (kh - 1) * (dh - 1), sh) + sh * (-(-16 // b) + (b <= 16)) + -(-1024 // e)
        assert tf(t, "Reg1010Bits4_10") == (4 * lines if tf(t, "Reg100CBits29_1") else -(-lines // 4) * 4)
        # Bits 16-23 (a count of kernel groups on T3) are left empty on T4.
        assert tf(t, "Reg1010Bits16_8_t4") == 0


def emit_image_conv(H, W, K=8):
    """The int8 3 x 3 Conv of a three-channel model input H x W (columns a
    multiple of 16: read two output rows at a time)."""
    w = numpy_helper.from_array(np.ones([K, 3, 3, 3], np.int8), "w")
    m = model([oh.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], [("x", TensorProto.INT8, [1, 3, H, W])],
              [("y", TensorProto.INT8, [1, K, H, W])], [w])
    q = {"scale": [0.1], "zero_point": [0]}
    r = _LIB._emit.emit_model(m, tensors={"x": q, "y": dict(q), "w": {"scale": [0.05], "zero_point": [0]}},
                              options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    return next(o for o in r["operators"] if o["type"] == "Conv")


@pytest.mark.parametrize("H, W", [(16, 32), (15, 32), (301, 64), (7, 16)])
def test_image_rows_read_in_pairs_are_all_written(H, W):
    """Every output row of an image convolution is written once: a task
    that pairs rows (twice the kernels, 0x403C) writes two rows for each
    row it counts, so only a task of an even count of rows may pair them;
    the tasks' rows follow each other from the output's first row."""
    K = 8
    op = emit_image_conv(H, W, K)
    assert op["recorded"]
    fields = generation_fields("t4")
    dst = fields["Reg4020TensorAddress"][0]
    row = 0
    for t in op["tasks"]:
        paired = tf(t, "Reg403CBits0_13") + 1 == 2 * K
        counted, width = tf(t, "Reg4034Bits0_13") + 1, tf(t, "Reg4030Bits0_13") + 1
        assert width == W and tf(t, "Reg102CBits0_22") == counted * width
        assert address(t, dst) == ("y", row * W * ATOM)
        row += counted * (2 if paired else 1)
    assert row == H


def stitch_transposed(tasks, x, w, y_shape, attrs):
    """The output assembled from one ONNX Runtime transposed convolution per
    task, of the input tile, zeros inserted (0x1014 bits 11-13 and 8-10:
    rows and columns apart, less one), pads and kernel the task's fields
    give, over the kernels it computes (the core then convolves at stride 1)."""
    n_, k_, oh_, ow_ = y_shape
    fields = generation_fields("t4")
    src, dst = fields["Reg1070TensorAddress"][0], fields["Reg4020TensorAddress"][0]
    plane = surface(oh_ * ow_)
    y = np.zeros(y_shape, np.float32)
    hits = np.zeros(y_shape, np.int32)
    for t in tasks:
        assert (tf(t, "Reg1014Bits3_3"), tf(t, "Reg1014Bits0_3")) == (1, 1)
        kernel = [tf(t, "Reg1038Bits16_5"), tf(t, "Reg1038Bits24_5")]
        strides = [tf(t, "Reg1014Bits11_3") + 1, tf(t, "Reg1014Bits8_3") + 1]
        pads = [tf(t, "Reg1068Bits0_4"), tf(t, "Reg1068Bits4_4"), tf(t, "Reg1080Bits16_6"), tf(t, "Reg1080Bits24_6")]
        ih, iw = tf(t, "Reg1020Bits0_11"), tf(t, "Reg1020Bits16_11")
        ow, oh = tf(t, "Reg4030Bits0_13") + 1, tf(t, "Reg4034Bits0_13") + 1
        kc = tf(t, "Reg403CBits0_13") + 1
        # The weight bytes the task loads (0x101c): its kernels over the
        # channels in groups of 8 halves, or one over them for a depthwise one.
        depthwise = attrs.get("group", 1) > 1
        assert t["registers"].get(0x101c) == -(-x.shape[1] // C2) * C2 * (1 if depthwise else kc) * w[0, 0].size * 2
        name, _, col, row, _ = t["patches"][src]
        assert name == "x"
        dname, off = address(t, dst)
        assert dname == "y" and off % ATOM == 0
        n, rem = divmod(off // ATOM, -(-k_ // C2) * plane)
        grp, pix = divmod(rem, plane)
        r0, c0 = divmod(pix, ow_)
        k0 = grp * C2
        check_first_pixel(t, x.shape, n, row, col)
        a = dict(kernel_shape=kernel, strides=strides, pads=pads)
        if depthwise:  # kernel k reads channel k
            chans, wt, a["group"] = slice(k0, k0 + kc), w[k0:k0 + kc], min(kc, k_ - k0)
        else:
            chans, wt = slice(None), w[:, k0:k0 + kc]
        tile = np.ascontiguousarray(x[n:n + 1, chans, row:row + ih, col:col + iw])
        out = ort_conv_transpose(tile, np.ascontiguousarray(wt), a)
        assert out.shape[2:] == (oh, ow), (out.shape, oh, ow)
        y[n, k0:k0 + kc, r0:r0 + oh, c0:c0 + ow] += out[0]
        hits[n, k0:k0 + kc, r0:r0 + oh, c0:c0 + ow] += 1
    return y, hits


# Input, weights ([C, K, kh, kw]), attributes, taken: a stride of up to 8
# along either side is inserted zeros (3-bit fields); one of 9 along either
# side has no field value, and the ConvTranspose stays on the CPU.
TRANSPOSED = {
    "strides 2, 1, kernel 3 x 4, pads": ([1, 16, 4, 5], [16, 8, 3, 4], {"strides": [2, 1], "pads": [1, 2, 0, 1]}, True),
    "strides 1, 3, kernel 4 x 2, pads": ([1, 16, 5, 4], [16, 8, 4, 2], {"strides": [1, 3], "pads": [2, 1, 1, 0]}, True),
    "strides 8, 1": ([1, 16, 4, 5], [16, 8, 3, 3], {"strides": [8, 1]}, True),
    "strides 1, 8": ([1, 16, 4, 5], [16, 8, 2, 3], {"strides": [1, 8]}, True),
    "two images": ([2, 16, 3, 6], [16, 8, 2, 2], {"strides": [2, 2]}, True),
    # Image n lies n whole images of channel groups on: 12 channels and 20
    # kernels fill no group.
    "three images, 12 channels to 20": ([3, 12, 3, 5], [12, 20, 2, 3], {"strides": [1, 2]}, True),
    "24 kernels": ([1, 16, 3, 6], [16, 24, 2, 2], {"strides": [2, 2]}, True),
    "16 kernels over 8 channels": ([1, 8, 3, 6], [8, 16, 3, 2], {"strides": [1, 2], "pads": [1, 0, 1, 0]}, True),
    "depthwise": ([1, 16, 4, 5], [16, 1, 3, 3], {"strides": [2, 1], "group": 16}, True),
    "strides 9, 1": ([1, 16, 4, 5], [16, 8, 3, 3], {"strides": [9, 1]}, False),
    "strides 1, 9": ([1, 16, 4, 5], [16, 8, 3, 3], {"strides": [1, 9]}, False),
    "strides 2, 9": ([1, 16, 4, 5], [16, 8, 3, 3], {"strides": [2, 9]}, False),
}


@pytest.mark.parametrize("name", sorted(TRANSPOSED))
def test_transposed_tasks_equal_the_whole_transposed_convolution(name):
    x_shape, w_shape, attrs, taken = TRANSPOSED[name]
    attrs = dict(attrs, kernel_shape=w_shape[2:])
    op, y_shape = emit_deconv(x_shape, w_shape, attrs, "CORVU T4")
    assert bool(op["recorded"]) is taken
    if taken:
        check_stitched(stitch_transposed, op, x_shape, w_shape, y_shape, attrs, ort_conv_transpose, 2)
    else:
        assert not op["tasks"]


@pytest.mark.parametrize("x_shape, w_shape", [([2, 8, 3, 6], [8, 16, 2, 2]), ([3, 24, 3, 5], [24, 8, 2, 2])])
def test_int8_transposed_tasks_read_their_image_whole_groups_of_16_on(x_shape, w_shape):
    """An int8 ConvTranspose of several images: image n's input lies n
    images of 16-channel groups on (one byte a channel), whatever the
    channel count; every image's task reads its own."""
    from test_emit_lite_conv import deconv_out

    attrs = {"strides": [2, 2], "kernel_shape": w_shape[2:]}
    y_shape = deconv_out(x_shape, w_shape, attrs)
    q = {"kind": TensorProto.INT8, "scale": [0.05], "zero_point": [0]}
    m = model([oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("ConvTranspose", ["x", "w"], ["y"], **attrs)],
              [("x0", TensorProto.FLOAT, x_shape)], [("y", TensorProto.FLOAT, y_shape)],
              [numpy_helper.from_array(np.zeros(w_shape, np.float32), "w")],
              values=[("x", TensorProto.FLOAT, x_shape)])
    r = _LIB._emit.emit_model(m, tensors={"x": q, "y": dict(q, scale=[0.1]), "w": dict(q, scale=[0.01])},
                              options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "ConvTranspose")
    assert op["recorded"] and op["tasks"]
    fields = generation_fields("t4")
    src, dst = fields["Reg1070TensorAddress"][0], fields["Reg4020TensorAddress"][0]
    groups = 16
    images = set()
    for t in op["tasks"]:
        _, off = address(t, dst)
        n = off // (ATOM * -(-y_shape[1] // groups) * surface(y_shape[2] * y_shape[3]))
        _, _, col, row, _ = t["patches"][src]
        first = ATOM * (n * -(-x_shape[1] // groups) * surface(x_shape[2] * x_shape[3]) + row * x_shape[3] + col)
        assert t["patches"][src][1] == first, (n, t["patches"][src][1], first)
        images.add(n)
    assert images == set(range(x_shape[0]))


def test_a_convolution_whose_weights_do_not_fit_the_buffer_stays_on_the_cpu_and_says_why(emit_logs):
    """3 x 3 kernels of 2048 float16 channels, 16 of them: one kernel group
    alone takes more banks than the convolution buffer has."""
    op, _ = emit_conv([1, 2048, 4, 4], [16, 2048, 3, 3], {"pads": [1, 1, 1, 1]})
    assert not op["recorded"] and not op["tasks"]
    out = emit_logs()
    assert "T4 Conv 'y' stays on the CPU: the weights do not fit the CBUF" in out.out + out.err


def emit_int8_conv(x_zero_point=0, bias_shift=None):
    """The int8 3 x 3 Conv of eight channels of a model input (15 rows: read
    one at a time) with the input zero point given; with ``bias_shift`` a bias
    whose scale is 2^bias_shift input steps times weight steps."""
    w = numpy_helper.from_array(np.ones([8, 8, 3, 3], np.int8), "w")
    ins, inits = ["x", "w"], [w]
    q = {"x": {"scale": [0.5], "zero_point": [x_zero_point]}, "y": {"scale": [0.5], "zero_point": [0]},
         "w": {"scale": [0.5], "zero_point": [0]}}
    if bias_shift is not None:
        inits.append(numpy_helper.from_array(np.zeros([8], np.int32), "b"))
        ins.append("b")
        q["b"] = {"scale": [0.25 * 2.0 ** bias_shift], "zero_point": [0]}
    m = model([oh.make_node("Conv", ins, ["y"], pads=[1, 1, 1, 1])], [("x", TensorProto.INT8, [1, 8, 15, 16])],
              [("y", TensorProto.INT8, [1, 8, 15, 16])], inits)
    r = _LIB._emit.emit_model(m, tensors=q, options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    return next(o for o in r["operators"] if o["type"] == "Conv")


@pytest.mark.parametrize("zero_point", [3, -128, 127])
def test_the_pad_value_is_the_input_zero_point_as_it_stands(zero_point):
    # -128 was cut to 16 bits (0x0000ff80) before the 32-bit field.
    op = emit_int8_conv(zero_point)
    assert op["recorded"]
    assert {t["registers"].get(0x1084, 0) for t in op["tasks"]} == {zero_point & 0xFFFFFFFF}


# The output's requantisation factor 0.5 x 0.5 / 0.5 takes the shift 15,
# less the truncation: at 31 it is -16, which the 12-bit field's mask made
# 4080. (truncation, the refusal or None)
TRUNCATIONS = [(12, None), (31, "the output shift -16 does not fit its 12-bit field"),
               (32, "the accumulator truncation 32 does not fit its 5-bit field"),
               (40, "the accumulator truncation 40 does not fit its 5-bit field")]


@pytest.mark.parametrize("shift, refusal", TRUNCATIONS)
def test_a_truncation_or_output_shift_past_its_field_stays_on_the_cpu_and_says_why(shift, refusal, emit_logs):
    # 32 was written into 0x3024 bits 0-4 as 0.
    op = emit_int8_conv(bias_shift=shift)
    if refusal is None:
        assert op["recorded"] and {tf(t, "Reg301CBits0_5_t3") for t in op["tasks"]} == {shift}
        assert {tf(t, "Reg4088Bits0_12") for t in op["tasks"]} == {15 - shift}
        return
    assert not op["recorded"] and not op["tasks"]
    out = emit_logs()
    assert "T4 Conv 'y' stays on the CPU: " + refusal in out.out + out.err


@pytest.mark.parametrize("transposed", [False, True])
@pytest.mark.parametrize("zero_point", [0, 3, -3, 127])
def test_the_weight_zero_point_is_negated_into_its_sixteen_bits(transposed, zero_point):
    # A transposed core wrote 2^17 - 3 for 3, past the 16-bit field (refused
    # where the commands are made).
    x_shape, w_shape = ([1, 8, 3, 6], [8, 16, 2, 2]) if transposed else ([1, 8, 15, 16], [8, 8, 3, 3])
    kind = "ConvTranspose" if transposed else "Conv"
    attrs = {"strides": [2, 2], "kernel_shape": [2, 2]} if transposed else {"pads": [1, 1, 1, 1]}
    y_shape = [1, 16, 6, 12] if transposed else [1, 8, 15, 16]
    q = {"kind": TensorProto.INT8, "scale": [0.05], "zero_point": [0]}
    m = model([oh.make_node("Relu", ["x0"], ["x"]), oh.make_node(kind, ["x", "w"], ["y"], **attrs)],
              [("x0", TensorProto.FLOAT, x_shape)], [("y", TensorProto.FLOAT, y_shape)],
              [numpy_helper.from_array(np.zeros(w_shape, np.float32), "w")],
              values=[("x", TensorProto.FLOAT, x_shape)])
    r = _LIB._emit.emit_model(m, tensors={"x": q, "y": dict(q, scale=[0.1]), "w": dict(q, scale=[0.01],
                                                                                      zero_point=[zero_point])},
                              options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == kind)
    assert op["recorded"] and op["tasks"]
    assert [t["cut"] for t in op["tasks"]] == [[]] * len(op["tasks"])
    assert {tf(t, "Reg4054Bits0_17") for t in op["tasks"]} == {-zero_point}


# An image input's means and the pad pixel each channel's conversion takes
# to the zero point (about the mean; 0.1 x std steps of a byte), or the
# refusal where one lies outside a pixel's 0-255 (written & 0xff before:
# -20 as 236, 300 as 44).
PAD_PIXELS = [([20.0, 128.0, 255.0], None), ([-20.0, 128.0, 0.0], "the pad pixel of channel 0 (-20)"),
              ([0.0, 128.0, 300.0], "the pad pixel of channel 2 (300)")]


@pytest.mark.parametrize("means, refusal", PAD_PIXELS)
def test_an_image_inputs_pad_pixel_is_a_byte_or_the_layer_stays_on_the_cpu(means, refusal, emit_logs):
    w = numpy_helper.from_array(np.ones([8, 3, 3, 3], np.int8), "w")
    m = model([oh.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], [("x", TensorProto.INT8, [1, 3, 15, 32])],
              [("y", TensorProto.INT8, [1, 8, 15, 32])], [w])
    q = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.1], "zero_point": [0]},
         "w": {"scale": [0.05], "zero_point": [0]}}
    r = _LIB._emit.emit_model(m, tensors=q, options={"target": "CORVU T4", "means": {"x": means},
                                                     "stds": {"x": [1.0, 1.0, 1.0]}})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "Conv")
    if refusal is None:
        assert op["recorded"] and op["tasks"]
        # Each channel's byte converts to the zero point: (p - mean) x 10.
        assert {tf(t, "Reg1064Bits0_17") for t in op["tasks"]} == {int(means[0]) | int(means[1]) << 8 |
                                                                  int(means[2]) << 16}
        return
    assert not op["recorded"] and not op["tasks"]
    out = emit_logs()
    assert "T4 Conv 'y' stays on the CPU: " + refusal + " lies outside a pixel's 0 to 255" in out.out + out.err
