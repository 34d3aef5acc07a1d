"""Caffe models written by the tests, converted to ONNX: the converted model
under ONNX Runtime gives what OpenCV's Caffe importer computes from the same
files, or, for layer kinds OpenCV does not read, a NumPy reference. Bad input
is reported with the layer's name."""

import numpy as np
import pytest
from scipy.special import erf

from caffe_support import L, convert, feeds_of, run_opencv, run_ort, write_model

X = {"data": [1, 4, 14, 14]}
X5 = {"data": [1, 3, 5, 5]}


def conv(name, bottom, params, top=None):
    return L(name, "Convolution", [bottom], [top or name], "convolution_param { %s }" % params)


def pool(name, bottom, params, tops=None):
    return L(name, "Pooling", [bottom], tops, "pooling_param { %s }" % params)


# OpenCV's forward is the reference: (case, inputs, layers, weight blob shapes per layer)
OPENCV = [
    ("conv_grouped_dilated", X, conv("c", "data", "num_output: 6 kernel_size: 3 pad: 2 dilation: 2 group: 2"),
     {"c": [[6, 2, 3, 3], [6]]}),
    ("conv_dilation_per_axis", X, conv("c", "data", "num_output: 2 kernel_size: 3 dilation: 1 dilation: 3"),
     {"c": [[2, 4, 3, 3], [2]]}),
    ("conv_hw_fields_no_bias", X,
     conv("c", "data", "num_output: 3 kernel_h: 3 kernel_w: 5 pad_h: 1 pad_w: 2 stride_h: 2 stride_w: 3 "
                       "bias_term: false"), {"c": [[3, 4, 3, 5]]}),
    ("conv_depthwise_stride", X, conv("c", "data", "num_output: 4 kernel_size: 3 stride: 2 group: 4"),
     {"c": [[4, 1, 3, 3], [4]]}),
    ("conv_depthwise_type", X, L("c", "ConvolutionDepthwise", ["data"], None,
                                 "convolution_param { num_output: 4 kernel_size: 3 }"), {"c": [[4, 1, 3, 3], [4]]}),
    ("deconv", X, L("d", "Deconvolution", ["data"], None,
                    "convolution_param { num_output: 6 kernel_size: 4 stride: 2 pad: 1 }"), {"d": [[4, 6, 4, 4], [6]]}),
    ("deconv_grouped", X, L("d", "Deconvolution", ["data"], None,
                            "convolution_param { num_output: 4 kernel_size: 3 stride: 2 group: 2 }"),
     {"d": [[4, 2, 3, 3], [4]]}),
    ("deconv_hw_fields", X, L("d", "Deconvolution", ["data"], None,
                              "convolution_param { num_output: 3 kernel_h: 3 kernel_w: 5 stride_h: 2 stride_w: 3 "
                              "pad_h: 1 pad_w: 2 }"), {"d": [[4, 3, 3, 5], [3]]}),
    ("max_pool_ceil", X, pool("p", "data", "kernel_size: 3 stride: 2"), {}),
    ("max_pool_floor", X, pool("p", "data", "kernel_size: 3 stride: 2 pad: 1 ceil_mode: false"), {}),
    ("max_pool_ceil_pad", X, pool("p", "data", "kernel_size: 3 stride: 2 pad: 1"), {}),
    ("max_pool_last_window_in_pad", X5, pool("p", "data", "kernel_size: 2 stride: 2 pad: 1"), {}),
    ("ave_pool_ceil", X, pool("p", "data", "pool: AVE kernel_size: 3 stride: 2"), {}),
    ("ave_pool_ceil_pad", X, pool("p", "data", "pool: AVE kernel_size: 3 stride: 2 pad: 1"), {}),
    ("ave_pool_last_window_in_pad", X5, pool("p", "data", "pool: AVE kernel_size: 2 stride: 2 pad: 1"), {}),
    ("pool_hw_fields", X, pool("p", "data", "kernel_h: 3 kernel_w: 2 stride_h: 2 stride_w: 1 pad_h: 1 pad_w: 0"), {}),
    ("global_pools", X, pool("g1", "data", "pool: AVE global_pooling: true") + pool("g2", "data",
                                                                                  "pool: MAX global_pooling: true"),
     {}),
    ("eltwise_sum_coeff", {"a": [1, 3, 4, 4], "b": [1, 3, 4, 4], "c": [1, 3, 4, 4]},
     L("e", "Eltwise", ["a", "b", "c"], None, "eltwise_param { operation: SUM coeff: 0.5 coeff: -2 coeff: 1 }"), {}),
    ("eltwise_sub_prod_max", {"a": [1, 3, 4, 4], "b": [1, 3, 4, 4], "c": [1, 3, 4, 4]},
     L("s", "Eltwise", ["a", "b"], None, "eltwise_param { operation: SUM coeff: 1 coeff: -1 }")
     + L("p", "Eltwise", ["a", "b", "c"], None, "eltwise_param { operation: PROD }")
     + L("m", "Eltwise", ["a", "b", "c"], None, "eltwise_param { operation: MAX }"), {}),
    ("batchnorm_then_scale", X,
     conv("c", "data", "num_output: 4 kernel_size: 1")
     + L("bn", "BatchNorm", ["c"], ["c"], "batch_norm_param { eps: 0.001 }")
     + L("sc", "Scale", ["c"], ["c"], "scale_param { bias_term: true }") + L("r", "ReLU", ["c"], ["c"]),
     {"c": [[4, 4, 1, 1], [4]], "bn": [np.arange(4, dtype=np.float32), np.arange(1, 5, dtype=np.float32) * 2,
                                        np.array([2.0], np.float32)], "sc": [[4], [4]]}),
    ("scale_without_bias", X, L("sc", "Scale", ["data"], None), {"sc": [[4]]}),
    ("scale_by_second_bottom", {"a": [1, 3, 4, 4], "b": [1, 3]},
     L("sc", "Scale", ["a", "b"], None, "scale_param { axis: 0 }"), {}),
    ("lrn_across", X, L("l", "LRN", ["data"], None, "lrn_param { local_size: 3 alpha: 0.3 beta: 0.6 }"), {}),
    ("lrn_within", X, L("l", "LRN", ["data"], None,
                        "lrn_param { local_size: 3 alpha: 0.4 beta: 0.7 norm_region: WITHIN_CHANNEL }"), {}),
    ("activations", X,
     L("r", "ReLU", ["data"]) + L("lr", "ReLU", ["data"], None, "relu_param { negative_slope: 0.1 }")
     + L("sg", "Sigmoid", ["data"]) + L("th", "TanH", ["data"]) + L("bl", "BNLL", ["data"])
     + L("el", "ELU", ["data"], None, "elu_param { alpha: 0.5 }") + L("ab", "AbsVal", ["data"])
     + L("pr", "PReLU", ["data"]) + L("pw", "Power", ["ab"], None,
                                      "power_param { power: 2 scale: 0.5 shift: 1 }"),
     {"pr": [[4]]}),
    ("exp_log_swish_mish", X,
     L("ex", "Exp", ["data"], None, "exp_param { base: 2 scale: 0.5 shift: 0.25 }") + L("e2", "Exp", ["data"])
     + L("l2", "Log", ["ex"])
     + L("sw", "Swish", ["data"]) + L("mi", "Mish", ["data"]), {}),
    ("softmax_axis_not_last", {"data": [1, 5, 3, 4]}, L("s", "Softmax", ["data"]), {}),
    ("softmax_trailing_ones", {"data": [2, 10, 1, 1]}, L("s", "Softmax", ["data"]), {}),
    ("softmax_axis_2", {"data": [1, 2, 6, 3]}, L("s", "Softmax", ["data"], None, "softmax_param { axis: 2 }"), {}),
    ("inner_product_after_conv", X,
     conv("c", "data", "num_output: 2 kernel_size: 3 stride: 2") + L("ip", "InnerProduct", ["c"], None,
                                                                     "inner_product_param { num_output: 5 }"),
     {"c": [[2, 4, 3, 3], [2]], "ip": [[5, 72], [5]]}),
    # Caffe's axis keeps the axes before it: (2, 3, 4) of a (2, 3, 6) input, (2, 4) at axis 1.
    ("inner_product_axes", {"data": [2, 3, 6]},
     L("ip1", "InnerProduct", ["data"], None, "inner_product_param { num_output: 4 axis: -1 }")
     + L("ip2", "InnerProduct", ["data"], None, "inner_product_param { num_output: 4 axis: 2 }")
     + L("ip3", "InnerProduct", ["data"], None, "inner_product_param { num_output: 4 axis: -2 }"),
     {"ip1": [[4, 6], [4]], "ip2": [[4, 6], [4]], "ip3": [[4, 18], [4]]}),
    ("concat_slice", X,
     L("cat", "Concat", ["data", "data"], None, "concat_param { axis: 1 }")
     + L("sl", "Slice", ["cat"], ["s1", "s2", "s3"], "slice_param { axis: 1 slice_point: 2 slice_point: 5 }")
     # One layer per slice, so that each output has a layer of its own.
     + "".join(L("o%d" % i, "Power", ["s%d" % i]) for i in (1, 2, 3)), {}),
    ("flatten_reshape_permute", X,
     L("f", "Flatten", ["data"]) + L("rs", "Reshape", ["data"], None,
                                     "reshape_param { shape { dim: 0 dim: -1 dim: 7 } }")
     + L("pm", "Permute", ["data"], None, "permute_param { order: 0 order: 2 order: 3 order: 1 }"), {}),
    ("negative_axes", X,
     L("c3", "Concat", ["data", "data"], None, "concat_param { axis: -3 }")
     + L("c1", "Concat", ["data", "data"], None, "concat_param { axis: -1 }")
     + L("s1", "Softmax", ["data"], None, "softmax_param { axis: -1 }")
     + L("s3", "Softmax", ["data"], None, "softmax_param { axis: -3 }"), {}),
    # Caffe keeps the axes before the flattened ones: (1, 4, 196), where ONNX's Flatten gives (4, 196).
    ("flatten_later_axes", X,
     L("f2", "Flatten", ["data"], None, "flatten_param { axis: 2 }")
     + L("fm", "Flatten", ["data"], None, "flatten_param { axis: -2 end_axis: -2 }"), {}),
    ("crop_dropout", {"data": [1, 3, 10, 10], "ref": [1, 3, 6, 7]},
     L("cr", "Crop", ["data", "ref"], None, "crop_param { axis: 2 offset: 1 offset: 2 }")
     + L("dr", "Dropout", ["cr"]), {}),
    ("crop_negative_axes", {"data": [1, 3, 10, 10], "ref": [1, 2, 6, 7]},
     L("c1", "Crop", ["data", "ref"], None, "crop_param { axis: -1 offset: 2 }")
     + L("c2", "Crop", ["data", "ref"], None, "crop_param { axis: -2 offset: 1 offset: 3 }"), {}),
    ("normalize", X, L("n", "Normalize", ["data"], None, "norm_param { across_spatial: false channel_shared: false }")
     + L("n2", "Normalize", ["data"], None, "norm_param { across_spatial: true channel_shared: true }"),
     {"n": [[4]], "n2": [[1]]}),
    ("split_cleared", X, L("sp", "Split", ["data"], ["a", "b"]) + conv("c1", "a", "num_output: 2 kernel_size: 1")
     + conv("c2", "b", "num_output: 2 kernel_size: 3"), {"c1": [[2, 4, 1, 1], [2]], "c2": [[2, 4, 3, 3], [2]]}),
    ("priorbox_cleared", X, conv("c", "data", "num_output: 2 kernel_size: 1")
     + L("pb", "PriorBox", ["c", "data"], None, "prior_box_param { min_size: 4 variance: 0.1 }")
     + L("cat", "Concat", ["pb"], None, "concat_param { axis: 2 }"), {"c": [[2, 4, 1, 1], [2]]}),
]


@pytest.mark.parametrize("case, inputs, text, blobs", OPENCV, ids=[c[0] for c in OPENCV])
def test_converted_model_equals_opencv(tmp_path, case, inputs, text, blobs):
    prototxt, caffemodel, _ = write_model(tmp_path, inputs, text, blobs)
    model, conv_ = convert(tmp_path, prototxt, caffemodel)
    assert conv_.infer_by_opencv
    feeds = feeds_of(inputs)
    names, got = run_ort(model, feeds)
    want = run_opencv(prototxt, caffemodel, model, feeds)
    assert len(got) == len(want)
    for name, g, w in zip(names, got, want):
        assert g.shape == w.shape, name
        np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-4, err_msg=name)


def test_roi_pooling_equals_opencv(tmp_path):
    inputs = {"data": [1, 3, 12, 12], "rois": [2, 5]}
    prototxt, caffemodel, _ = write_model(tmp_path, inputs, L("roi", "ROIPooling", ["data", "rois"], None,
                                          "roi_pooling_param { pooled_h: 3 pooled_w: 2 spatial_scale: 0.5 }"), {})
    model, conv_ = convert(tmp_path, prototxt, caffemodel)
    feeds = feeds_of({"data": inputs["data"]})
    feeds["rois"] = np.array([[0, 2, 2, 18, 14], [0, 0, 4, 22, 22]], np.float32)
    got = run_ort(model, feeds)[1]
    want = run_opencv(prototxt, caffemodel, model, feeds)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-5, atol=1e-5)


def _nearest(x, sh, sw):
    return np.repeat(np.repeat(x, sh, axis=2), sw, axis=3)


def _bilinear_half_pixel(x, oh, ow):
    n, c, h, w = x.shape

    def coords(out, size):
        src = np.clip((np.arange(out) + 0.5) * size / out - 0.5, 0, size - 1)
        lo = np.floor(src).astype(int)
        hi = np.minimum(lo + 1, size - 1)
        return lo, hi, src - lo

    y0, y1, fy = coords(oh, h)
    x0, x1, fx = coords(ow, w)
    top = x[:, :, y0][:, :, :, x0] * (1 - fx) + x[:, :, y0][:, :, :, x1] * fx
    bot = x[:, :, y1][:, :, :, x0] * (1 - fx) + x[:, :, y1][:, :, :, x1] * fx
    return top * (1 - fy[:, None]) + bot * fy[:, None]


def _unpool_ref(f, w):
    x = f["data"]
    n, c, h, w_ = x.shape
    oh, ow = -(-(h - 2) // 2) + 1, -(-(w_ - 2) // 2) + 1
    pooled = np.full((n, c, oh, ow), -np.inf, np.float32)
    where = np.zeros((n, c, oh, ow, 2), int)
    for i in range(oh):
        for j in range(ow):
            win = x[:, :, 2 * i:2 * i + 2, 2 * j:2 * j + 2]
            flat = win.reshape(n, c, -1)
            k = flat.argmax(-1)
            pooled[:, :, i, j] = flat.max(-1)
            where[:, :, i, j, 0] = 2 * i + k // win.shape[3]
            where[:, :, i, j, 1] = 2 * j + k % win.shape[3]
    out = np.zeros_like(x)
    for b in range(n):
        for ch in range(c):
            for i in range(oh):
                for j in range(ow):
                    yy, xx = where[b, ch, i, j]
                    out[b, ch, yy, xx] = pooled[b, ch, i, j]
    return [out]


def _lrn_across(x, n, alpha, beta, k):
    sq = np.pad(x * x, ((0, 0), ((n - 1) // 2, n // 2), (0, 0), (0, 0)))
    s = sum(sq[:, i:i + x.shape[1]] for i in range(n))
    return x / (k + alpha / n * s) ** beta


def _sigmoid(x):
    return 1 / (1 + np.exp(-x))


# NumPy is the reference: (case, inputs, layers, weight blob shapes, reference(feeds, weights) -> outputs)
NUMPY = [
    ("upsample", X, L("u", "Upsample", ["data"], None, "upsample_param { scale: 2 }"), {},
     lambda f, w: [_nearest(f["data"], 2, 2)]),
    ("resize_sizes_nearest", X, L("r", "Resize", ["data"], None,
                                  "resize_param { interp_mode: 3 height: 28 width: 42 }"), {},
     lambda f, w: [_nearest(f["data"], 2, 3)]),
    ("resize_scales_linear", X, L("r", "Resize", ["data"], None,
                                  "resize_param { interp_mode: 1 height_scale: 2 width_scale: 1.5 }"), {},
     lambda f, w: [_bilinear_half_pixel(f["data"], 28, 21)]),
    ("max_unpool_of_pooling_indices", {"data": [1, 2, 7, 9]},
     pool("p", "data", "kernel_size: 2 stride: 2", ["p", "mask"]) + L("u", "Upsample", ["p", "mask"], None), {},
     _unpool_ref),
    # Odd rows and even columns (and back): the unpooled output loses a row only (a column only).
    ("max_unpool_of_odd_rows", {"data": [1, 2, 7, 8]},
     pool("p", "data", "kernel_size: 2 stride: 2", ["p", "mask"]) + L("u", "Upsample", ["p", "mask"], None), {},
     _unpool_ref),
    ("max_unpool_of_odd_columns", {"data": [1, 2, 8, 7]},
     pool("p", "data", "kernel_size: 2 stride: 2", ["p", "mask"]) + L("u", "Upsample", ["p", "mask"], None), {},
     _unpool_ref),
    ("argmax_axes", X, L("a1", "ArgMax", ["data"], None, "argmax_param { axis: 1 }")
     + L("a2", "ArgMax", ["data"], None, "argmax_param { axis: -1 }"), {},
     lambda f, w: [f["data"].argmax(1)[:, None].astype(np.float32),
                   f["data"].argmax(-1)[..., None].astype(np.float32)]),
    ("tile", X, L("t", "Tile", ["data"], None, "tile_param { axis: 2 tiles: 3 }"), {},
     lambda f, w: [np.tile(f["data"], (1, 1, 3, 1))]),
    ("reverse", {"data": [5, 2, 3]}, L("r0", "Reverse", ["data"], None, "reverse_param { axis: 0 }")
     + L("r1", "Reverse", ["data"], None, "reverse_param { axis: 1 }"), {},
     lambda f, w: [f["data"][::-1], f["data"][:, ::-1]]),
    ("hardsigmoid_clip", X, L("hs", "HardSigmoid", ["data"], None, "hardsigmoid_param { alpha: 0.3 beta: 0.4 }")
     + L("cl", "Clip", ["data"], None, "clip_param { min: -0.5 max: 0.7 }"), {},
     lambda f, w: [np.clip(0.3 * f["data"] + 0.4, 0, 1), np.clip(f["data"], -0.5, 0.7)]),
    ("activations_without_operator", X,
     L("sw", "Swish", ["data"], None, "swish_param { beta: 1.5 }")
     + L("ge", "GELU", ["data"]) + L("hw", "HardSwish", ["data"]), {},
     lambda f, w: [f["data"] * _sigmoid(1.5 * f["data"]), f["data"] * (1 + erf(f["data"] / np.sqrt(2))) / 2,
                   f["data"] * np.clip(f["data"] / 6 + 0.5, 0, 1)]),
    # OpenCV gives only the first top of a layer: the check cannot run there.
    ("slice_outputs", X, L("sl", "Slice", ["data"], ["s1", "s2"], "slice_param { axis: 2 slice_point: 5 }"), {},
     lambda f, w: [f["data"][:, :, :5], f["data"][:, :, 5:]]),
    # OpenCV takes no negative Scale or Bias axis, and gives a Slice's first top only.
    ("slice_scale_bias_negative_axes", X,
     L("sl", "Slice", ["data"], ["s1", "s2"], "slice_param { axis: -1 slice_point: 5 }")
     + L("b", "Bias", ["data"], None, "bias_param { axis: -2 num_axes: 1 }")
     + L("sc", "Scale", ["data"], None, "scale_param { axis: -2 num_axes: 2 bias_term: true }"),
     {"b": [[14]], "sc": [[14, 14], [14, 14]]},
     lambda f, w: [f["data"][..., :5], f["data"][..., 5:], f["data"] + w["b"][0].reshape(1, 1, 14, 1),
                   f["data"] * w["sc"][0] + w["sc"][1]]),
    ("log_with_base", X, L("ab", "AbsVal", ["data"]) + L("lg", "Log", ["ab"], None,
                                                         "log_param { base: 10 scale: 2 shift: 3 }"), {},
     lambda f, w: [np.log10(3 + 2 * np.abs(f["data"]))]),
    ("matmul", {"a": [2, 3, 4], "b": [2, 4, 5]}, L("mm", "MatMul", ["a", "b"]), {},
     lambda f, w: [f["a"] @ f["b"]]),
    ("bias", X, L("b", "Bias", ["data"]), {"b": [[4]]}, lambda f, w: [f["data"] + w["b"][0].reshape(1, 4, 1, 1)]),
    # OpenCV's LRN leaves k out; Caffe's is x / (k + alpha / n * sum of squares) ^ beta.
    ("lrn_across_with_k", {"data": [1, 5, 3, 3]},
     L("l", "LRN", ["data"], None, "lrn_param { local_size: 3 alpha: 0.3 beta: 0.6 k: 2 }"), {},
     lambda f, w: [_lrn_across(f["data"], 3, 0.3, 0.6, 2.0)]),
]


@pytest.mark.parametrize("case, inputs, text, blobs, ref", NUMPY, ids=[c[0] for c in NUMPY])
def test_converted_model_equals_numpy(tmp_path, case, inputs, text, blobs, ref):
    prototxt, caffemodel, weights = write_model(tmp_path, inputs, text, blobs)
    model, conv_ = convert(tmp_path, prototxt, caffemodel)
    assert not conv_.infer_by_opencv
    feeds = feeds_of(inputs)
    names, got = run_ort(model, feeds)
    want = ref(feeds, weights)
    assert len(got) == len(want)
    for name, g, w in zip(names, got, want):
        np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-5, err_msg=name)


@pytest.mark.parametrize("params, shape", [
    # Caffe counts a negative axis from after the last one (axis + rank + 1):
    # -1 appends, -2 replaces the last axis. OpenCV takes no negative axis.
    ("shape { dim: 2 dim: -1 } axis: -2 num_axes: 1", [1, 4, 14, 2, 7]),
    ("shape { dim: 7 dim: -1 } axis: -2", [1, 4, 14, 7, 2]),
    ("shape { dim: 1 } axis: -1 num_axes: 0", [1, 4, 14, 14, 1]),
    ("shape { dim: 0 dim: 2 dim: 98 } axis: -4 num_axes: 3", [1, 4, 2, 98]),
    ("shape { dim: 2 dim: 7 } axis: 3 num_axes: 1", [1, 4, 14, 2, 7]),
])
def test_reshape_of_an_axis_range(tmp_path, params, shape):
    prototxt, caffemodel, _ = write_model(tmp_path, X, L("r", "Reshape", ["data"], None,
                                                          "reshape_param { %s }" % params), {})
    model, _ = convert(tmp_path, prototxt, caffemodel)
    feeds = feeds_of(X)
    _, (got,) = run_ort(model, feeds)
    assert list(got.shape) == shape
    np.testing.assert_array_equal(got, feeds["data"].reshape(shape))


def test_a_legacy_description_converts_as_opencv_reads_it(tmp_path):
    from qelv.base.convertor.caffe.proto import caffe_pb2
    from google.protobuf import text_format

    text = ('name: "v1" input: "data" input_dim: 1 input_dim: 3 input_dim: 8 input_dim: 8\n'
            'layers { name: "conv" type: CONVOLUTION bottom: "data" top: "conv" '
            'convolution_param { num_output: 2 kernel_size: 3 } }\n'
            'layers { name: "relu" type: RELU bottom: "conv" top: "conv" }\n'
            'layers { name: "pool" type: POOLING bottom: "conv" top: "pool" '
            'pooling_param { pool: MAX kernel_size: 2 stride: 2 } }\n')
    (tmp_path / "v1.prototxt").write_text(text)
    net = text_format.Parse(text, caffe_pb2.NetParameter())
    rng = np.random.RandomState(0)
    for shape in ([2, 3, 3, 3], [1, 1, 1, 2]):
        blob = net.layers[0].blobs.add()
        blob.num, blob.channels, blob.height, blob.width = shape
        blob.data.extend(rng.standard_normal(int(np.prod(shape))).tolist())
    (tmp_path / "v1.caffemodel").write_bytes(net.SerializeToString())
    prototxt, caffemodel = str(tmp_path / "v1.prototxt"), str(tmp_path / "v1.caffemodel")
    model, conv_ = convert(tmp_path, prototxt, caffemodel)
    assert [n.op_type for n in model.graph.node] == ["Conv", "Relu", "MaxPool"]
    feeds = feeds_of({"data": [1, 3, 8, 8]})
    got = run_ort(model, feeds)[1]
    np.testing.assert_allclose(got[0], run_opencv(prototxt, caffemodel, model, feeds)[0], rtol=1e-5, atol=1e-5)


def test_without_weights_the_converter_draws_them(tmp_path):
    prototxt, _, _ = write_model(tmp_path, X, conv("c", "data", "num_output: 3 kernel_size: 3")
                                 + L("bn", "BatchNorm", ["c"], ["c"]), {})
    model, _ = convert(tmp_path, prototxt, None)
    names, got = run_ort(model, feeds_of(X))
    assert got[0].shape == (1, 3, 12, 12) and np.isfinite(got[0]).all()


BAD = [
    ("no_builder", L("x", "Threshold", ["data"]), {}, r'Caffe layer "x" \(Threshold\): no builder'),
    ("weights_shape", conv("c1", "data", "num_output: 2 kernel_size: 3"), {"c1": [[2, 4, 1, 1], [2]]},
     r'layer "c1" \(Convolution\): weights blob 0 has the shape \[2, 4, 1, 1\] but the description needs '
     r'\[2, 4, 3, 3\]'),
    ("weights_missing", conv("c1", "data", "num_output: 2 kernel_size: 3") + L("ip", "InnerProduct", ["c1"], None,
                                                                          "inner_product_param { num_output: 2 }"),
     {"c1": [[2, 4, 3, 3], [2]]}, r'layer "ip" \(InnerProduct\): has no weights in the caffemodel'),
    ("too_few_blobs", conv("c1", "data", "num_output: 2 kernel_size: 3"), {"c1": [[2, 4, 3, 3]]},
     r'layer "c1" .*holds 1 weight blobs, the description needs 2'),
    ("unknown_bottom", L("r", "ReLU", ["nothing"]), {}, r'layer "r" \(ReLU\): reads the blob "nothing"'),
    ("bad_group", conv("c1", "data", "num_output: 3 kernel_size: 1 group: 3"), {"c1": [[3, 1, 1, 1], [3]]},
     r'layer "c1" .*group 3 does not divide 4 input'),
    ("stochastic_pool", pool("p", "data", "pool: STOCHASTIC kernel_size: 2"), {},
     r'Pooling layer "p": pooling method 2'),
    ("argmax_without_axis", L("a", "ArgMax", ["data"]), {}, r'layer "a" \(ArgMax\): only an ArgMax along one axis'),
    ("bad_reshape", L("rs", "Reshape", ["data"], None, "reshape_param { shape { dim: 5 dim: -1 } }"), {},
     r'layer "rs" \(Reshape\): cannot reshape'),
    ("reshape_past_the_axes", L("rs", "Reshape", ["data"], None, "reshape_param { shape { dim: 0 dim: 0 dim: 0 } "
                                                                 "axis: 2 num_axes: 3 }"), {},
     r'layer "rs" \(Reshape\): axis 2 and num_axes 3 lie outside the input \[1, 4, 14, 14\]'),
    ("uneven_slice", L("sl", "Slice", ["data"], ["s1", "s2", "s3"], "slice_param { axis: 1 }"), {},
     r'layer "sl" \(Slice\): 3 tops do not split the extent 4'),
    ("repeated_slice_point", L("sl", "Slice", ["data"], ["s1", "s2", "s3"], "slice_param { axis: 1 slice_point: 2 "
                                                                              "slice_point: 2 }"), {},
     r'layer "sl" \(Slice\): slice points \[2, 2\] do not fit 3 tops over the extent 4'),
    ("stride_zero", conv("c1", "data", "num_output: 1 kernel_size: 1 stride_h: 2"), {"c1": [[1, 4, 1, 1], [1]]},
     r'layer "c1" \(Convolution\): cannot be converted'),
]


@pytest.mark.parametrize("case, text, blobs, message", BAD, ids=[c[0] for c in BAD])
def test_bad_layers_are_named(tmp_path, case, text, blobs, message):
    prototxt, caffemodel, _ = write_model(tmp_path, X, text, blobs)
    with pytest.raises(ValueError, match=message):
        convert(tmp_path, prototxt, caffemodel)


def _shape_of(value):
    return [d.dim_value for d in value.type.tensor_type.shape.dim]


MIXED = "The Caffe description gives both input_shape and input_dim: Caffe takes the shapes of its inputs from one or the other"


@pytest.mark.parametrize("head, names, result", [
    # input fields with input_shape records, and with input_dim in fours
    ('input: "a" input_shape { dim: 1 dim: 3 dim: 5 dim: 9 } input: "b" input_shape { dim: 1 dim: 2 dim: 7 dim: 4 }',
     None, {"a": [1, 3, 5, 9], "b": [1, 2, 7, 4]}),
    ('input: "a" input_dim: 1 input_dim: 3 input_dim: 5 input_dim: 9 '
     'input: "b" input_dim: 1 input_dim: 2 input_dim: 7 input_dim: 4', None, {"a": [1, 3, 5, 9], "b": [1, 2, 7, 4]}),
    # an Input layer: a shape per top, or the first for every top
    ('layer { name: "in" type: "Input" top: "a" top: "b" input_param { shape { dim: 1 dim: 3 dim: 5 dim: 9 } '
     'shape { dim: 1 dim: 2 dim: 7 dim: 4 } } }', None, {"a": [1, 3, 5, 9], "b": [1, 2, 7, 4]}),
    ('layer { name: "in" type: "Input" top: "a" top: "b" input_param { shape { dim: 1 dim: 3 dim: 5 dim: 9 } } }',
     None, {"a": [1, 3, 5, 9], "b": [1, 3, 5, 9]}),
    # names given for the first input only
    ('input: "a" input_dim: 1 input_dim: 3 input_dim: 5 input_dim: 9 '
     'input: "b" input_dim: 1 input_dim: 2 input_dim: 7 input_dim: 4', ["first"],
     {"first": [1, 3, 5, 9], "b": [1, 2, 7, 4]}),
    ('layer { name: "in" type: "Input" top: "a" top: "b" input_param { } }', None,
     'Caffe layer "in" (Input): has no input shape'),
    ('input: "a" input_dim: 1 input_dim: 3 input_dim: 0 input_dim: 9 '
     'input: "b" input_dim: 1 input_dim: 2 input_dim: 7 input_dim: 4', None,
     'The Caffe input "a" has no complete shape: [1, 3, 0, 9]'),
    # Caffe reads input_dim in fours: a short last group is no 2-D input
    ('input: "a" input_dim: 1 input_dim: 3 input_dim: 5 input_dim: 9 input: "b" input_dim: 1 input_dim: 2', None,
     'The Caffe input "b" has 2 input_dim values: Caffe reads four for each input'),
    # ... and values past the last group are no part of any input (the 6 was dropped)
    ('input: "a" input_dim: 1 input_dim: 3 input_dim: 5 input_dim: 9 '
     'input: "b" input_dim: 1 input_dim: 2 input_dim: 7 input_dim: 4 input_dim: 6', None,
     'The Caffe description has 9 input_dim values for 2 inputs: Caffe reads four for each input'),
    # input_shape and input_dim mixed, either way round or both whole: Caffe refuses them
    ('input: "a" input_shape { dim: 1 dim: 3 dim: 5 dim: 9 } '
     'input: "b" input_dim: 1 input_dim: 2 input_dim: 7 input_dim: 4', None, MIXED),
    ('input: "a" input_dim: 1 input_dim: 3 input_dim: 5 input_dim: 9 '
     'input: "b" input_shape { dim: 1 dim: 2 dim: 7 dim: 4 }', None, MIXED),
    ('input: "a" input_shape { dim: 1 dim: 3 dim: 5 dim: 9 } input: "b" input_shape { dim: 1 dim: 2 dim: 7 dim: 4 } '
     'input_dim: 1 input_dim: 3 input_dim: 5 input_dim: 9 input_dim: 1 input_dim: 2 input_dim: 7 input_dim: 4',
     None, MIXED),
])
def test_every_form_of_input_gives_its_own_shape(tmp_path, head, names, result):
    # Each input takes its own shape in the order written, rows and columns
    # apart; an input without a whole shape is refused naming it.
    from qelv.base.convertor.caffe.src.caffe2onnx import Caffe2Onnx
    from qelv.base.convertor.caffe.src.caffe_model_io import loadcaffemodel

    prototxt = tmp_path / "m.prototxt"
    # (A first layer's tops that nothing reads go: "ra" is read.)
    prototxt.write_text('name: "m"\n' + head + "\n" + L("ra", "Sigmoid", ["a"]) + L("rb", "Sigmoid", ["b"])
                        + L("ta", "TanH", ["ra"]))
    net, weights, _ = loadcaffemodel(str(prototxt), None, str(tmp_path))
    conv_ = Caffe2Onnx(net, weights, "tmp.onnx", inputname=names)
    if isinstance(result, str):
        with pytest.raises(ValueError) as err:
            conv_.createOnnxModel()
        assert result in str(err.value)
        return
    model = conv_.createOnnxModel()
    assert {i.name: _shape_of(i) for i in model.graph.input} == result
    assert [i.name for i in model.graph.input] == list(result)
    assert sorted(_shape_of(o) for o in model.graph.output) == sorted(result.values())
