"""The register values of the Lite emitters that their design works out by
hand: one table for the convolution core, one for the copies (Concat,
Split, Slice, Pad)."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from v2_tasks import address, field, model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, F16, F32, I32 = TensorProto.INT8, TensorProto.FLOAT16, TensorProto.FLOAT, TensorProto.INT32


def tasks_of(nodes, inputs, outputs, inits=(), tensors=None, kind=None, values=(), **options):
    options["target"] = "CORVU Lite"
    r = _LIB._emit.emit_model(model(nodes, inputs, outputs, list(inits), values=values), tensors=tensors or {},
                              options=options)
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == (kind or nodes[0].op_type))
    assert op["recorded"], "left to the CPU"
    return op["tasks"]


def lf(task, name):
    return field(task, name, "lite")


def weights(shape, kind):
    dtype = {I8: np.int8, F16: np.float16, F32: np.float32, I32: np.int32}[kind]
    return numpy_helper.from_array(np.ones(shape, dtype), "w")


def conv(x, w, y, kind=I8, out_kind=None, bias=None, tensors=None, means=None, **attrs):
    inits = [weights(w, kind)]
    ins = ["x", "w"]
    if bias is not None:
        inits.append(numpy_helper.from_array(np.zeros([w[0]], np.int32 if kind == I8 else np.float16), "b"))
        ins.append("b")
    return tasks_of([oh.make_node("Conv", ins, ["y"], **attrs)], [("x", kind, x)],
                    [("y", out_kind or kind, y)], inits, tensors, **({"means": means} if means else {}))


def deconv(x, w, y, kind=I8, bias=None, tensors=None, **attrs):
    """A transposed convolution behind a Relu (so its input is no image input)."""
    inits = [weights(w, kind)]
    ins = ["x", "w"]
    if bias is not None:
        inits.append(numpy_helper.from_array(np.zeros([y[1]], np.int32 if kind == I8 else np.float16), "b"))
        ins.append("b")
    attrs.setdefault("kernel_shape", w[2:])
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("ConvTranspose", ins, ["y"], **attrs)]
    return tasks_of(nodes, [("x0", kind, x)], [("y", kind, y)], inits, tensors, kind="ConvTranspose",
                    values=[("x", kind, x)])


# The table pass's two factors: float16 of sqrt(1 / 32767), Elu's output scale 1.
RESCALE = int(np.array(np.sqrt(np.float32(1 / 32767)), np.float16).view(np.uint16))


def conv_elu(x, y, kind=F16, tensors=None):
    """A 3x3 convolution (pads 1) fused with the Elu that reads it (float16
    only: an integer Elu stays an operator of its own)."""
    nodes = [oh.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             oh.make_node("Elu", ["c"], ["y"], alpha=0.5)]
    return tasks_of(nodes, [("x", kind, x)], [("y", kind, y)], [weights([y[1], x[1], 3, 3], kind)], tensors,
                    kind="ConvElu", values=[("c", kind, y)], fuse=True)


Q = {"x": {"scale": [0.1], "zero_point": [0]}, "w": {"scale": [0.25]}, "y": {"scale": [0.2], "zero_point": [0]}}
QZ = {"x": {"scale": [0.1], "zero_point": [5]}, "w": {"scale": [0.25]}, "y": {"scale": [0.2], "zero_point": [3]}}
QPC = {"x": {"scale": [0.5], "zero_point": [0]}, "w": {"scale": [0.25] * 8},
       "b": {"scale": [0.25]}, "y": {"scale": [0.2], "zero_point": [0]}}

# name -> (tasks, index, {field or address: value})
CONV = {
    "image input of 3 int8 channels: image layout and its normalisation":
        (lambda: conv([1, 3, 8, 8], [8, 3, 3, 3], [1, 8, 6, 6], tensors=Q, means={"x": [1.0, 1.0, 1.0]}),
         0, {"Reg100CBits12_4": 10, "Reg1018Bits0_24": 3 * 8 * 8 * 3, "Reg104CBits0_1_lite": 1,
             "Reg104CBits1_1": 0, "Reg1050Bits0_16": -10, "Reg1050Bits16_16": 20480,
             "Reg104CBits4_6": 11}),
    "float16 image input: image layout, the common normalisation":
        (lambda: conv([1, 3, 8, 8], [8, 3, 3, 3], [1, 8, 6, 6], kind=F16),
         0, {"Reg100CBits12_4": 10, "Reg104CBits1_1": 1, "Reg104CBits3_1": 1, "Reg1050Bits0_16": 0,
             "Reg1050Bits16_16": 1}),
    "pointwise tile": (lambda: conv([1, 16, 1, 1], [8, 16, 1, 1], [1, 8, 1, 1], kind=F16),
                       0, {"Reg107CBits0_28": 1, "Reg1080Bits0_28": 1, "Reg1084Bits0_11_lite": 1,
                           "Reg400CBits25_1": 1}),
    "second of two kernel groups (10000 kernels)":
        (lambda: conv([1, 16, 1, 1], [10000, 16, 1, 1], [1, 10000, 1, 1], kind=F16, bias=True),
         1, {"Reg403CBits16_13": 10000 - 7168 - 1, "Reg1040Bits12_1": 1, 0x5020: 4 * 7168}),
    "first of two kernel groups": (lambda: conv([1, 16, 1, 1], [10000, 16, 1, 1], [1, 10000, 1, 1],
                                                kind=F16, bias=True),
                                   0, {"Reg403CBits16_13": 7167, "Reg1040Bits12_1": 0, 0x5020: 0}),
    "int8 to float32 output doubles the plane stride":
        (lambda: conv([1, 8, 6, 6], [8, 8, 3, 3], [1, 8, 4, 4], out_kind=F32, tensors=Q),
         0, {"Reg4024Bits3_29": 32}),
    "per-channel int8 with bias":
        (lambda: conv([1, 8, 6, 6], [8, 8, 3, 3], [1, 8, 4, 4], bias=True, tensors=QPC),
         0, {"Reg4040Bits4_1_lite": 0, "Reg4048Bits0_1_lite": 1, "Reg4050Bits0_1": 1,
             "Reg4048Bits8_6_lite": 14 - 1, "Reg4010Bits4_6": 13, "Reg302CBits0_5": 1}),
    "float16 with bias: the bias stage, no clip": (lambda: conv([1, 8, 6, 6], [8, 8, 3, 3], [1, 8, 4, 4],
                                                                kind=F16, bias=True),
                                                   0, {"Reg4050Bits1_1": 1, "Reg4040Bits8_1": 1,
                                                       "Reg5008Bits0_1": 1, "Reg302CBits0_5": 0}),
    "pads and strides of one tile": (lambda: conv([1, 8, 9, 9], [8, 8, 3, 3], [1, 8, 5, 4], kind=F16,
                                                  pads=[2, 1, 0, 0], strides=[2, 2]),
                                     0, {"Reg1068Bits0_4": 2, "Reg1068Bits4_4": 1, "Reg1014Bits0_3": 2,
                                         "Reg1014Bits3_3": 2, "Reg1028Bits0_11": 4, "Reg102CBits0_22": 20}),
    "transposed, stride 2: unit steps, one zero inserted per gap":
        (lambda: deconv([1, 8, 6, 6], [8, 8, 3, 3], [1, 8, 13, 13], kind=F16, strides=[2, 2]),
         0, {"Reg1014Bits0_3": 1, "Reg1014Bits3_3": 1, "Reg1014Bits8_3": 1, "Reg1014Bits11_3": 1,
             "Reg100CBits16_1": 1, "Reg4050Bits2_3": 1, "Reg1068Bits0_4": 2, "Reg1068Bits4_4": 2}),
    "transposed 4x4, pads 1, output padding 1: true pads 2, 2, 3, 3":
        (lambda: deconv([1, 8, 6, 6], [8, 8, 4, 4], [1, 8, 13, 13], kind=F16, strides=[2, 2],
                        pads=[1, 1, 1, 1], output_padding=[1, 1]),
         0, {"Reg1068Bits0_4": 2, "Reg1068Bits4_4": 2, "Reg1020Bits0_11": 6, "Reg1020Bits16_11": 6,
             "Reg1028Bits0_11": 13, "Reg102CBits0_22": 169, "Reg1088Bits0_16_lite": 8,
             "Reg1080Bits0_28": 36, "Reg4024Bits3_29": 172}),
    "transposed depthwise: the kernels are the input channels":
        (lambda: deconv([1, 16, 4, 4], [16, 1, 2, 2], [1, 16, 8, 8], kind=F16, strides=[2, 2], group=16),
         0, {"Reg1038Bits0_14": 1, "Reg403CBits16_13": 15, "Reg4050Bits2_3": 3, "Reg4050Bits5_3": 3,
             "Reg100CBits0_3": 3}),
    "transposed image input of 3 float16 channels: image layout, one column tile":
        (lambda: tasks_of([oh.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[2, 2], strides=[2, 2])],
                          [("x", F16, [1, 3, 8, 40])], [("y", F16, [1, 8, 16, 80])], [weights([3, 8, 2, 2], F16)]),
         0, {"Reg100CBits12_4": 10, "Reg1020Bits16_11": 40, "Reg1028Bits0_11": 80, "Reg1080Bits0_28": 320}),
    "float16 Elu fused: the second image's float32 results at twice its offset (8 x 28 x 2 bytes)":
        (lambda: conv_elu([2, 8, 5, 5], [2, 8, 5, 5]), 1, {0x4020: 2 * 448, "Reg4010Bits29_3": 5,
                                                         "Reg4060Bits2_2": 2}),
    "float16 Elu fused, then the table pass: the second image's plane of 5 in 8, read at twice its offset":
        (lambda: conv_elu([2, 8, 1, 5], [2, 8, 1, 5]), -1,
         {0x5018: 2 * 128, 0x4020: 128, "Reg4030Bits0_13": 4, "Reg4034Bits0_13": 0, "Reg4024Bits3_29": 8,
          "Reg4048Bits16_16_lite": RESCALE, "Reg4068Bits16_16": RESCALE}),
    "transposed int8 without bias: requantised all the same":
        (lambda: deconv([1, 8, 6, 6], [8, 8, 3, 3], [1, 8, 13, 13], strides=[2, 2], tensors=QZ),
         0, {"Reg4084Bits0_16": 16384, "Reg4088Bits0_12": 17, "Reg4080Bits0_32": 3,
             "Reg1068Bits16_16": 5, "Reg4050Bits1_1": 0, "Reg4010Bits29_3": 0}),
}


def check(tasks, index, want):
    t = tasks[index]
    got = {k: (address(t, k)[1] if isinstance(k, int) else lf(t, k)) for k in want}
    assert got == want


@pytest.mark.parametrize("name", sorted(CONV))
def test_convolution_core_values(name):
    make, index, want = CONV[name]
    check(make(), index, want)


# An int16 image input of step 1e-4: the offset of mean m is -m x 10^4, which
# 16 bits hold up to a mean of 3.2768. (mean, the offset written, or None
# where the convolution stays on the CPU)
IMAGE_OFFSETS = [(3.0, -30000), (-3.0, 30000), (3.5, None), (-10.0, None)]


# V2 reads the pixels as they come, and its job writes the same conversion
# into 16-bit offset fields when the input is given as pixels.
@pytest.mark.parametrize("target", ["CORVU Lite", "CORVU v2"])
@pytest.mark.parametrize("mean, offset", IMAGE_OFFSETS)
def test_an_int16_image_offset_is_written_whole_or_the_convolution_stays_on_the_cpu(target, mean, offset, emit_logs):
    w = numpy_helper.from_array(np.ones([8, 3, 3, 3], np.int16), "w")
    q = {"x": {"scale": [1e-4], "zero_point": [0]}, "w": {"scale": [0.25]}, "y": {"scale": [0.2], "zero_point": [0]}}
    I16 = TensorProto.INT16
    r = _LIB._emit.emit_model(model([oh.make_node("Conv", ["x", "w"], ["y"])], [("x", I16, [1, 3, 8, 8])],
                                    [("y", I16, [1, 8, 6, 6])], [w]),
                              tensors=q, options={"target": target, "means": {"x": [mean] * 3},
                                                  "direct_conv": target == "CORVU v2"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "Conv")
    if offset is None:
        assert not op["recorded"]
        out = emit_logs()
        assert "the input normalisation offset of channel 0 ({}) does not fit its 16-bit field".format(
            round(-mean * 1e4)) in out.out + out.err
    else:
        assert op["recorded"]
        if target == "CORVU Lite":
            assert [lf(op["tasks"][0], "Reg%sBits0_16" % r) for r in ("1050", "1054", "1058")] == [offset] * 3


# The same input and a std s on each chip of image inputs: the factor
# 1 / (s x 10^-4) is written as a 16-bit mantissa and a shift of 0 or more
# below 2^15 (s = 0.5: 20000); at and past 2^15 (s = 0.25: 40000, and
# 1 / 2^15 / 10^-4 itself) the fields cannot hold it, and the convolution
# stays on the CPU, where the input takes the single-precision form.
IMAGE_FACTORS = [(0.5, True), (0.25, False), (1e4 / 2 ** 15, False)]


@pytest.mark.parametrize("target", ["CORVU Lite", "CORVU v2", "CORVU T3", "CORVU T4"])
@pytest.mark.parametrize("std, fixed", IMAGE_FACTORS)
def test_an_image_factor_past_the_fixed_point_form_leaves_the_convolution_on_the_cpu(target, std, fixed, emit_logs):
    w = numpy_helper.from_array(np.ones([8, 3, 3, 3], np.int16), "w")
    q = {"x": {"scale": [1e-4], "zero_point": [0]}, "w": {"scale": [0.25]}, "y": {"scale": [0.2], "zero_point": [0]}}
    I16 = TensorProto.INT16
    r = _LIB._emit.emit_model(model([oh.make_node("Conv", ["x", "w"], ["y"])], [("x", I16, [1, 3, 8, 8])],
                                    [("y", I16, [1, 8, 6, 6])], [w]),
                              tensors=q, options={"target": target, "means": {"x": [0.0] * 3},
                                                  "stds": {"x": [std] * 3}, "direct_conv": target == "CORVU v2"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "Conv")
    assert op["recorded"] == fixed
    if not fixed:
        out = emit_logs()
        text = out.out + out.err
        assert "the input normalisation factor of channel 0 (" in text
        assert "does not fit the 16-bit fixed-point form" in text
    elif target == "CORVU Lite":
        t = op["tasks"][0]
        assert [lf(t, "Reg%sBits16_16" % r) for r in ("1050", "1054", "1058")] == [20000] * 3
        assert [lf(t, "Reg104CBits%d_6" % b) for b in (4, 10, 16)] == [0] * 3


def i64(name, values):
    return numpy_helper.from_array(np.array(values, np.int64), name)


def concat(shapes, axis, kind=I8):
    names = ["x%d" % i for i in range(len(shapes))]
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    return tasks_of([oh.make_node("Concat", names, ["y"], axis=axis)],
                    [(n, kind, s) for n, s in zip(names, shapes)], [("y", kind, out)])


def split(shape, axis, parts, used=None, kind=I8):
    outs = []
    for i, p in enumerate(parts):
        s = list(shape)
        s[axis] = p
        outs.append(("y%d" % i, kind, s))
    nodes = [oh.make_node("Split", ["x", "s"], [o[0] for o in outs], axis=axis)]
    graph_outs = outs if used is None else [outs[i] for i in used]
    values = [] if used is None else [outs[i] for i in range(len(outs)) if i not in used]
    return tasks_of(nodes, [("x", kind, shape)], graph_outs, [i64("s", parts)], values=values)


def reverse(shape):
    return tasks_of([oh.make_node("Slice", ["x", "s", "e", "a", "t"], ["y"])], [("x", I8, shape)],
                    [("y", I8, shape)], [i64("s", [-1]), i64("e", [-shape[3] - 1]), i64("a", [3]), i64("t", [-1])])


def pad(shape, pads, zero_point=None):
    out = [s + a + b for s, a, b in zip(shape, pads[:4], pads[4:])]
    tensors = {"x": {"scale": [0.1], "zero_point": [zero_point]}, "y": {"scale": [0.1], "zero_point": [zero_point]}} \
        if zero_point is not None else None
    return tasks_of([oh.make_node("Pad", ["x", "p"], ["y"])], [("x", I8, shape)], [("y", I8, out)],
                    [i64("p", pads)], tensors)


# name -> (tasks, {task index: {field or address: value}}, task count)
COPIES = {
    "concat along channels: the second input after 16 planes of 16":
        (lambda: concat([[1, 16, 4, 4], [1, 8, 4, 4]], 1), {1: {0x4020: 256}}, 2),
    "concat along rows: plane offsets not aligned": (lambda: concat([[1, 8, 3, 7], [1, 8, 5, 7]], 2),
                                                     {1: {0x4020: 8 * 3 * 7}}, 2),
    "concat along batches: 24 rows of 16 pixels each": (lambda: concat([[1, 20, 4, 4], [1, 20, 4, 4]], 0),
                                                        {1: {0x4020: 384}}, 2),
    "split along channels": (lambda: split([1, 32, 8, 8], 1, [16, 16]), {1: {0x5018: 1024}}, 2),
    "split along batches": (lambda: split([4, 16, 8, 8], 0, [1, 3]), {1: {0x5018: 1024}}, 2),
    "split along batches, first part unused": (lambda: split([4, 16, 8, 8], 0, [1, 3], used=[1]),
                                               {0: {0x5018: 1024}}, 1),
    "width reversal: one column a task, mirrored":
        (lambda: reverse([1, 8, 2, 5]), {0: {0x5018: 0, 0x4020: 32}, 4: {0x5018: 32, 0x4020: 0}}, 5),
    "pad by one pixel: four borders, then the interior at row 1, column 1":
        (lambda: pad([1, 16, 8, 8], [0, 0, 1, 1, 0, 0, 1, 1]),
         {4: {0x4020: 8 * (1 + 10), "Reg4034Bits0_13": 7}, 0: {"Reg4060Bits2_2": 2}}, 5),
    "pad value of an int8 input: its zero point": (lambda: pad([1, 8, 4, 4], [0, 0, 0, 2, 0, 0, 0, 0], -3),
                                                   {0: {"Reg4064Bits0_32": 0xFFFFFFFD, 0x4020: 0,
                                                        "Reg4030Bits0_13": 1}}, 2),
}


def _deconv_out(w, k, s=1, pad=0, out_pad=0):
    return s * (w - 1) + out_pad + k - 2 * pad


# An int8 transposed convolution of a model input: an image input of 1, 3 or
# 4 channels reads its rows at their aligned width, and a unit-stride layer
# reads every aligned column, so its tile is wider than the output's row (the
# writer's row gap would count back): that form stays on the CPU. Its
# neighbours: a width of aligned rows, strides, pads, output padding, a
# channel count of no image layout. name -> (channels, width, kernel,
# attributes, compiled on the NPU).
IMAGE_DECONVS = {
    "4 channels, width 6, unit stride": (4, 6, 3, {}, False),
    "3 channels, width 6, unit stride": (3, 6, 3, {}, False),
    "1 channel, width 6, unit stride": (1, 6, 3, {}, False),
    # pads 1: the output reads no aligned column.
    "4 channels, width 6, unit stride, pads 1": (4, 6, 3, {"pads": [1, 1, 1, 1]}, True),
    "4 channels, width 8, unit stride": (4, 8, 3, {}, True),
    "8 channels, width 6, unit stride": (8, 6, 3, {}, True),
    "4 channels, width 6, stride 2": (4, 6, 3, {"strides": [2, 2]}, True),
    "4 channels, width 6, stride 2, pads 1": (4, 6, 3, {"strides": [2, 2], "pads": [1, 1, 1, 1]}, True),
    "4 channels, width 6, stride 2, output padding 1":
        (4, 6, 3, {"strides": [2, 2], "pads": [1, 1, 1, 1], "output_padding": [1, 1]}, True),
    # width 7 of stride 2: the aligned eighth column is read too.
    "4 channels, width 7, stride 2, kernel 4": (4, 7, 4, {"strides": [2, 2]}, False),
}


@pytest.mark.parametrize("name", sorted(IMAGE_DECONVS))
def test_a_transposed_convolution_of_an_image_input_writes_within_its_output_rows(name):
    c, w, k, attrs, compiled = IMAGE_DECONVS[name]
    s = attrs.get("strides", [1])[0]
    pad = attrs.get("pads", [0])[0]
    out_pad = attrs.get("output_padding", [0])[0]
    o = _deconv_out(w, k, s, pad, out_pad)
    m = model([oh.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[k, k], **attrs)],
              [("x", I8, [1, c, 6, w])], [("y", I8, [1, 8, _deconv_out(6, k, s, pad, out_pad), o])],
              [weights([c, 8, k, k], I8)])
    r = _LIB._emit.emit_model(m, tensors=Q, options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "ConvTranspose")
    assert bool(op["recorded"]) == compiled
    for task in op["tasks"]:
        # Every tile's row plus the row gap is one output row.
        assert lf(task, "Reg4030Bits0_13") + 1 + lf(task, "Reg4038Bits0_13") == o
        assert lf(task, "Reg4038Bits16_13") == lf(task, "Reg4038Bits0_13")


@pytest.mark.parametrize("name", sorted(COPIES))
def test_copy_values(name):
    make, want, count = COPIES[name]
    check_all(make(), count, want)


def check_all(tasks, count, want):
    """count tasks, and the values of {task index: {field: value}}."""
    assert len(tasks) == count
    for index, fields in want.items():
        check(tasks, index, fields)
