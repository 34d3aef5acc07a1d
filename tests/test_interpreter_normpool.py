"""The interpreter's normalisation, pooling, reduction, soft-max, region and
resize kernels beyond the onnx operator cases (which test_interpreter.py
runs): the quantised kernels against ONNX Runtime's QDQ models, index
outputs and reductions against NumPy, the NPU's fixed-point averages and the
requantisations on worked values, and the custom operators against their
definitions in standard ONNX operators under ONNX Runtime.
"""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as S  # noqa: E402
from test_interpreter import one_node, ort_run, qdq_reference, qparams  # noqa: E402

pytestmark = pytest.mark.skipif(S.INTERP is None, reason="libqelvc is not built")

RNG = np.random.default_rng(23)
F16, I8, I16, I64 = TensorProto.FLOAT16, TensorProto.INT8, TensorProto.INT16, TensorProto.INT64


def q8(shape, lo=-128, hi=128):
    return RNG.integers(lo, hi, shape).astype(np.int8)


def run_ok(model, feeds, over=None, **kw):
    status, error, got = S.run(model, feeds, over, **kw)
    assert status == 0, error
    return got


# ----------------------------------------------------------------- pooling

# (operator, input dims, attributes); the int8 result stays in the input's
# quantisation.
QDQ_POOLS = [
    ("AveragePool", (1, 3, 8, 8), dict(kernel_shape=[2, 2], strides=[2, 2])),
    ("AveragePool", (2, 2, 7, 7), dict(kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1])),
    ("AveragePool", (1, 2, 7, 7), dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1],
                                       count_include_pad=1)),
    ("AveragePool", (1, 2, 6, 6), dict(kernel_shape=[3, 2], strides=[3, 2])),
    ("MaxPool", (2, 3, 7, 7), dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    ("GlobalAveragePool", (1, 4, 7, 7), {}),
    ("GlobalAveragePool", (2, 3, 5, 3), {}),
    ("GlobalMaxPool", (1, 4, 5, 6), {}),
]


@pytest.mark.parametrize("target", [S.V2, S.LITE, S.T3])
@pytest.mark.parametrize("op,dims,attrs", QDQ_POOLS, ids=[c[0] for c in QDQ_POOLS])
def test_int8_pools_equal_a_qdq_model_within_one_step(op, dims, attrs, target):
    x = q8(dims)
    sx, zx = 0.05, -7
    ref = qdq_reference(op, [("x", x, sx, zx)], sx, zx, None, **attrs)
    m = one_node(op, [("x", list(dims), I8)], [("y", list(ref.shape), I8)], **attrs)
    got = run_ok(m, {"x": x}, {"x": qparams(3, sx, zx), "y": qparams(3, sx, zx)}, target=target)
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


# A float average whose last windows ceil_mode lets reach past the end pads:
# with count_include_pad the pads count, what lies beyond them does not (the
# whole kernel was counted). (input dims, attributes); rows of more than 64
# windows take the row kernels, the others the per-window path.
CEIL_AVERAGES = [
    ((2, 3, 10, 10), dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    ((1, 2, 9, 141), dict(kernel_shape=[3, 3], strides=[2, 2], pads=[0, 1, 1, 0])),
    ((1, 2, 8, 200), dict(kernel_shape=[3, 2], strides=[3, 2])),
    ((1, 2, 8, 8), dict(kernel_shape=[3, 3], strides=[3, 3], pads=[0, 1, 0, 0])),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("include", [1, 0])
@pytest.mark.parametrize("dims,attrs", CEIL_AVERAGES)
def test_ceil_mode_averages_count_the_pads_and_nothing_beyond(dims, attrs, include, dtype):
    x = RNG.standard_normal(dims).astype(np.float32)
    attrs = dict(attrs, ceil_mode=1, count_include_pad=include)
    ref = ort_run(one_node("AveragePool", [("x", list(dims))], [("y", None)], **attrs), {"x": x})[0]
    kind = TensorProto.FLOAT16 if dtype == np.float16 else TensorProto.FLOAT
    m = one_node("AveragePool", [("x", list(dims), kind)], [("y", None, kind)], **attrs)
    got = run_ok(m, {"x": x.astype(dtype)})["y"]
    assert got.shape == ref.shape
    tol = 1e-6 if dtype == np.float32 else 4e-3
    np.testing.assert_allclose(got.astype(np.float32), ref, rtol=tol, atol=tol)


def average_of(window, kernel, target, zp=0, pads=(0, 0, 0, 0), count_include_pad=0,
               plane=None):
    """The int8 AveragePool of one window (or of a plane) on a generation."""
    x = np.asarray(window if plane is None else plane, np.int8)
    if plane is None:
        x = x.reshape(1, 1, kernel[0], kernel[1])
    oh = (x.shape[2] + pads[0] + pads[2] - kernel[0]) + 1
    ow = (x.shape[3] + pads[1] + pads[3] - kernel[1]) + 1
    m = one_node("AveragePool", [("x", list(x.shape), I8)], [("y", [1, 1, oh, ow], I8)],
                 kernel_shape=list(kernel), pads=list(pads), count_include_pad=count_include_pad)
    over = {"x": qparams(3, 1.0, zp), "y": qparams(3, 1.0, zp)}
    return run_ok(m, {"x": x}, over, target=target)["y"]


@pytest.mark.parametrize("window,kernel,lite,v2,t3", [
    ([1, 2, 3, 4], (2, 2), 2, 2, 2),          # 2.5 to the even neighbour
    ([3, 3, 4, 4], (2, 2), 4, 4, 4),          # 3.5 likewise
    ([-127] * 5 + [-124], (3, 2), -127, -126, -126),  # -759: Lite rounds -379.5 on the way
    ([-77], (1, 1), -77, -77, -77),           # a 1 x 1 window returns the element
    # One column: V2 writes 0xFFFF for 1/1, so -127.5 rounds up; T3 writes
    # 65536, an exact -127.5 that goes to the even neighbour.
    ([-128, -127], (2, 1), -128, -127, -128),
    # One row of six: 1/6 is 10922 (65536 / 6 truncated), the exact half 0.5
    # rounds down.
    ([1, 1, 1, 0, 0, 0], (1, 6), 0, 0, 0),
])
def test_int8_average_divides_by_the_generations_fixed_point_reciprocals(window, kernel, lite, v2,
                                                                         t3):
    assert average_of(window, kernel, S.LITE).item() == lite
    assert average_of(window, kernel, S.V2).item() == v2
    assert average_of(window, kernel, S.T3).item() == t3


def test_int8_average_counts_missing_positions_only_with_count_include_pad():
    plane = np.arange(16).reshape(1, 1, 4, 4) % 5
    # Top and left pads: the top-left window holds 2 x 2 elements, divided by 4.
    y = average_of(None, (3, 3), S.V2, pads=(1, 1, 1, 1), plane=plane)
    assert y[0, 0, 0, 0] == np.round(plane[0, 0, :2, :2].mean())
    window = plane[0, 0, 2:, 2:].astype(int)
    # Only end pads: still the 2 x 2 elements inside the plane, as ONNX
    # averages them (not the whole kernel, which a pool with no leading pad
    # was once given).
    y = average_of(None, (3, 3), S.V2, zp=-5, pads=(0, 0, 1, 1), plane=plane)
    assert y[0, 0, -1, -1] == np.round(window.sum() / 4) == 1
    # With count_include_pad the missing positions count as the zero point (real 0).
    y = average_of(None, (3, 3), S.V2, zp=-5, pads=(0, 0, 1, 1), count_include_pad=1, plane=plane)
    assert y[0, 0, -1, -1] == np.round((window.sum() + 5 * -5) / 9)


@pytest.mark.parametrize("storage_order", [0, 1])
@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_maxpool_indices_count_from_the_batch_item(storage_order, dtype):
    x = RNG.standard_normal((2, 3, 6, 5)).astype(np.float32)
    x[0, 0, 1, 1] = x[0, 0, 1, 2] = 9.0       # a tie keeps the first in scan order
    code = S.code_of(x.astype(dtype))
    attrs = dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1],
                 storage_order=storage_order)
    m = one_node("MaxPool", [("x", [2, 3, 6, 5], code)],
                 [("y", [2, 3, 3, 3], code), ("i", [2, 3, 3, 3], I64)], **attrs)
    got = run_ok(m, {"x": x.astype(dtype)})
    ref_y, ref_i = ort_run(one_node("MaxPool", [("x", [2, 3, 6, 5])],
                                    [("y", [2, 3, 3, 3]), ("i", [2, 3, 3, 3], I64)], **attrs),
                           {"x": x.astype(dtype).astype(np.float32)})
    np.testing.assert_array_equal(got["y"].astype(np.float32), ref_y)
    # ONNX Runtime counts from the start of the tensor.
    batch = np.arange(2).reshape(2, 1, 1, 1) * 3 * 6 * 5
    np.testing.assert_array_equal(got["i"], ref_i - batch)


def test_pools_of_other_ranks_and_dilated_maxpool_are_refused():
    m = one_node("MaxPool", [("x", [1, 2, 8])], [("y", [1, 2, 4])], kernel_shape=[2],
                 strides=[2])
    status, error, _ = S.run(m, {"x": np.zeros((1, 2, 8), np.float32)}, log_level=-1)
    assert status == 1 and "two-dimensional" in error
    m = one_node("MaxPool", [("x", [1, 1, 6, 6])], [("y", [1, 1, 4, 4])], kernel_shape=[2, 2],
                 dilations=[2, 2])
    status, error, _ = S.run(m, {"x": np.zeros((1, 1, 6, 6), np.float32)}, log_level=-1)
    assert status == 1 and "dilations [2, 2]" in error


# ----------------------------------------------------------------- reductions

REDUCTIONS = {"ReduceMean": np.mean, "ReduceSum": np.sum, "ReduceMax": np.max,
              "ReduceMin": np.min}
AXES = [None, [1], [-1], [0, 2], [2, 0], [1, 3], [1, 1], [0, 1, 2, 3]]


@pytest.mark.parametrize("op", sorted(REDUCTIONS))
@pytest.mark.parametrize("axes", AXES, ids=[str(a) for a in AXES])
def test_float_reductions_equal_numpy(op, axes):
    x = RNG.standard_normal((2, 3, 1, 4)).astype(np.float32)
    ref = REDUCTIONS[op](x, axis=None if axes is None else tuple({a % 4 for a in axes}),
                         keepdims=True)
    attrs = {} if axes is None else {"axes": axes}
    # ReduceSum takes its axes as an attribute up to operator set 12.
    m = one_node(op, [("x", list(x.shape))], [("y", list(ref.shape))],
                 opset=11 if op == "ReduceSum" else 13, keepdims=1, **attrs)
    got = run_ok(m, {"x": x})
    np.testing.assert_allclose(got["y"], ref, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("op", sorted(REDUCTIONS))
def test_int8_reductions_requantise_as_their_family(op):
    # Its own data: drawn from the module's generator, it depended on the
    # tests run before it in the process (under -n 4 a mean whose value lay
    # a rounding away from an integer failed the share of equal codes).
    x = np.random.default_rng(7).integers(-128, 128, (2, 3, 4)).astype(np.int8)
    sx, zx, sy, zy = 0.05, 3, 0.04, -2
    d = (x.astype(np.float32) - zx) * np.float32(sx)
    if op in ("ReduceMean", "ReduceSum"):
        # Summed in order in single precision; the mean times 1/3.
        real = d[:, 0]
        for k in range(1, 3):
            real = real + d[:, k]
        if op == "ReduceMean":
            real = real * (np.float32(1) / np.float32(3))
    else:
        real = REDUCTIONS[op](d, axis=1)
    v = real / np.float32(sy) + np.float32(zy)
    # Mean and sum truncate toward zero; maximum and minimum round half to even.
    ref = np.clip(np.trunc(v) if op in ("ReduceMean", "ReduceSum") else np.rint(v), -128, 127)
    m = one_node(op, [("x", [2, 3, 4], I8)], [("y", [2, 4], I8)],
                 opset=11 if op == "ReduceSum" else 13, axes=[1], keepdims=0)
    got = run_ok(m, {"x": x}, {"x": qparams(3, sx, zx), "y": qparams(3, sy, zy)})
    np.testing.assert_array_equal(got["y"], ref.astype(np.int8))
    # NumPy's reduction in double precision, which owes nothing to the
    # kernel's order of summation: within a step.
    exact = REDUCTIONS[op]((x.astype(np.float64) - zx) * sx, axis=1) / sy + zy
    exact = np.clip(np.trunc(exact) if op in ("ReduceMean", "ReduceSum") else np.rint(exact), -128, 127)
    assert np.abs(got["y"].astype(int) - exact.astype(int)).max() <= 1


def test_int8_reduction_without_quantisation_parameters_fails_naming_it():
    m = one_node("ReduceMean", [("x", [2, 3], I8)], [("y", [2, 1], I8)], axes=[1])
    status, error, _ = S.run(m, {"x": np.zeros((2, 3), np.int8)}, log_level=-1)
    assert status == 1 and error == "ReduceMean: can not find quantize parameter!"


@pytest.mark.parametrize("op", ["ArgMax", "ArgMin"])
@pytest.mark.parametrize("last", [0, 1])
@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int8])
def test_argmax_and_argmin_equal_numpy_with_either_index_rule(op, last, dtype):
    x = RNG.integers(-3, 4, (3, 5, 4)).astype(dtype)   # many ties
    fn = np.argmax if op == "ArgMax" else np.argmin
    ref = fn(x[:, ::-1, :], axis=1)
    ref = 4 - ref if last else fn(x, axis=1)
    m = one_node(op, [("x", [3, 5, 4], S.code_of(x))], [("y", [3, 1, 4], I64)], axis=-2,
                 select_last_index=last)
    over = {"x": qparams(3, -0.5 if op == "ArgMax" else 0.5, 0)} if dtype == np.int8 else None
    got = run_ok(m, {"x": x}, over)
    if dtype == np.int8 and op == "ArgMax":   # a negative scale reverses the order
        ref = np.argmin(x[:, ::-1, :], axis=1)
        ref = 4 - ref if last else np.argmin(x, axis=1)
    np.testing.assert_array_equal(got["y"].reshape(3, 4), ref)


# ----------------------------------------------------------------- soft-max


@pytest.mark.parametrize("op,x,scale,zp,expected", [
    ("Softmax", [2, 4], 1 / 128, -128, [-93, -34]),      # -93.58, -34.42 truncated
    ("cxSoftmax13", [2, 4], 1 / 128, -128, [-93, -34]),
    ("Softmax", [3, 3], 1 / 256, -128, [0, 0]),
    ("Softmax", [5], 1 / 256, -128, [127]),             # 128 saturates
    ("LogSoftmax", [2, 4], 0.5, 0, [-2, 0]),            # -2.63, -0.63 truncated
])
def test_int8_softmax_requantises_by_truncation(op, x, scale, zp, expected):
    a = np.asarray(x, np.int8).reshape(1, -1)
    m = one_node(op, [("x", list(a.shape), I8)], [("y", list(a.shape), I8)], axis=-1)
    got = run_ok(m, {"x": a}, {"x": qparams(3, 0.5, 0), "y": qparams(3, scale, zp)})
    assert got["y"].ravel().tolist() == expected


def test_logsoftmax_of_one_element_rows_warns_and_writes_zero(capfd):
    m = one_node("LogSoftmax", [("x", [4, 1], I8)], [("y", [4, 1], I8)], axis=-1)
    capfd.readouterr()
    got = run_ok(m, {"x": q8((4, 1))}, {"x": qparams(3, 0.5, 0), "y": qparams(3, 0.1, -5)},
                 log_level=1)
    assert got["y"].ravel().tolist() == [-5] * 4
    assert "LogSoftmax check failed: dimesion(1) is 1 along axis" in capfd.readouterr().out


@pytest.mark.parametrize("op", ["LogSoftmax", "Softmax"])
@pytest.mark.parametrize("dims,axis", [((1, 3), -2), ((2, 1, 3), 1), ((1, 1, 2, 3), -3), ((4, 1), 1)])
@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_opset_12_softmax_rows_run_from_an_axis_of_extent_1_to_the_end(op, dims, axis, dtype):
    # Opset 12 coerces the input to two dimensions at the axis: an axis of
    # extent 1 still heads rows of the dims after it (LogSoftmax of [1, 3]
    # at axis -2 gave 0, 0, 0). Only a row of one element is 0 (LogSoftmax).
    x = np.random.default_rng(5).standard_normal(dims).astype(np.float32)
    m = one_node(op, [("x", list(dims))], [("y", list(dims))], opset=12, axis=axis)
    want = ort_run(m, {"x": x})[0]
    code = TensorProto.FLOAT if dtype == np.float32 else TensorProto.FLOAT16
    m = one_node(op, [("x", list(dims), code)], [("y", list(dims), code)], opset=12, axis=axis)
    status, error, got = S.run(m, {"x": x.astype(dtype)}, log_level=0)
    assert status == 0, error
    tol = 1e-5 if dtype == np.float32 else 3e-3
    np.testing.assert_allclose(got["y"].astype(np.float32), want, rtol=tol, atol=tol)


@pytest.mark.parametrize("dims,axis", [((2, 3, 4), 1), ((3, 2), 0), ((1, 2, 3, 4), 2),
                                       ((2, 3), -1)])
@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_cxsoftmax13_equals_softmax_of_opset_13(dims, axis, dtype):
    x = RNG.standard_normal(dims).astype(dtype)
    code = S.code_of(x)
    m = one_node("cxSoftmax13", [("x", list(dims), code)], [("y", list(dims), code)], axis=axis)
    got = run_ok(m, {"x": x})
    ref = ort_run(one_node("Softmax", [("x", list(dims))], [("y", list(dims))], axis=axis),
                  {"x": x.astype(np.float32)})[0]
    tol = 1e-6 if dtype == np.float32 else 2e-3
    np.testing.assert_allclose(got["y"].astype(np.float32), ref, rtol=tol, atol=tol)


# ----------------------------------------------------------------- resize

# Resize computes from the input and output sizes; these cases give scales
# whose ratio is not the sizes' (0.6 of 4 is 2.4), or antialiasing, which
# the lowering does not keep.
RESIZE_NOT_COMPARED = {"test_resize_downsample_scales_linear",
                       "test_resize_downsample_scales_linear_align_corners",
                       "test_resize_downsample_scales_linear_antialias",
                       "test_resize_downsample_sizes_linear_antialias"}
RESIZE_REFUSED = ("Meet unsupported", "Must be 0", "the interpreter does not support",
                  "is not part of this library yet")


def _resize_cases(node_cases):
    for case in node_cases:
        m = case.model
        if len(m.graph.node) != 1 or m.graph.node[0].op_type != "Resize" or not case.data_sets:
            continue
        ins, outs = case.data_sets[0]
        if np.asarray(ins[0]).dtype == np.float32 and case.name not in RESIZE_NOT_COMPARED:
            yield case, [np.asarray(a) for a in ins], [np.asarray(a) for a in outs]


@pytest.mark.parametrize("setting", [1, 10])
def test_onnx_resize_cases_in_the_modes_the_npu_computes(node_cases, setting):
    ran = set()
    for case, ins, outs in _resize_cases(node_cases):
        m = case.model
        names = [i.name for i in m.graph.input]
        feeds = {n: (a.astype(np.float16) if setting == 10 and a.dtype == np.float32 else a)
                 for n, a in zip(names, ins)}
        status, error, got = S.run(m, feeds, setting=setting, log_level=-1)
        if status != 0:
            assert any(r in error for r in RESIZE_REFUSED), (case.name, error)
            continue
        tol = 1e-5 if setting == 1 else 4e-3
        np.testing.assert_allclose(got[m.graph.output[0].name].astype(np.float32), outs[0],
                                   rtol=tol, atol=tol, err_msg=case.name)
        ran.add(case.name)
    assert {"test_resize_upsample_scales_linear", "test_resize_upsample_sizes_nearest",
            "test_resize_downsample_sizes_linear_pytorch_half_pixel",
            "test_resize_upsample_scales_linear_align_corners",
            "test_resize_upsample_sizes_nearest_ceil_half_pixel",
            "test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric"} <= ran


def resize_model(x_dims, y_dims, code=TensorProto.FLOAT, **attrs):
    """A Resize to y_dims (by its sizes input)."""
    sizes = numpy_helper.from_array(np.asarray(y_dims, np.int64), "sizes")
    roi = numpy_helper.from_array(np.zeros(0, np.float32), "roi")
    scales = numpy_helper.from_array(np.zeros(0, np.float32), "scales")
    node = helper.make_node("Resize", ["x", "roi", "scales", "sizes"], ["y"], **attrs)
    g = helper.make_graph([node], "r", [helper.make_tensor_value_info("x", code, list(x_dims))],
                          [helper.make_tensor_value_info("y", code, list(y_dims))],
                          [roi, scales, sizes])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


# (input height and width, output height and width, attributes)
RESIZES = [
    ((4, 4), (8, 8), dict(mode="linear")),
    ((5, 3), (15, 9), dict(mode="linear")),
    ((4, 6), (6, 9), dict(mode="linear", coordinate_transformation_mode="pytorch_half_pixel")),
    ((4, 4), (9, 9), dict(mode="linear")),                          # 81 phases: width, then height
    ((3, 5), (7, 11), dict(mode="linear", coordinate_transformation_mode="align_corners")),
    ((8, 8), (4, 4), dict(mode="linear")),
    ((16, 4), (2, 8), dict(mode="nearest")),                        # 16/2 falls back
    ((4, 4), (12, 8), dict(mode="nearest", nearest_mode="floor")),
    ((3, 3), (9, 9), dict(mode="nearest", coordinate_transformation_mode="asymmetric")),
    ((6, 6), (4, 4), dict(mode="linear", coordinate_transformation_mode="asymmetric")),
]


@pytest.mark.parametrize("x_hw,y_hw,attrs", RESIZES, ids=[f"{c[0]}-{c[1]}-{c[2]['mode']}"
                                                          for c in RESIZES])
def test_float_resize_equals_onnx_runtime(x_hw, y_hw, attrs):
    x = RNG.standard_normal((1, 3) + x_hw).astype(np.float32)
    m = resize_model(x.shape, (1, 3) + y_hw, **attrs)
    got = run_ok(m, {"x": x})
    np.testing.assert_allclose(got["y"], ort_run(m, {"x": x})[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("x_hw,y_hw,attrs", RESIZES, ids=[f"{c[0]}-{c[1]}-{c[2]['mode']}"
                                                          for c in RESIZES])
def test_int8_resize_equals_a_qdq_model_within_one_step(x_hw, y_hw, attrs):
    x = q8((1, 2) + x_hw)
    sx, zx, sy, zy = 0.05, 4, 0.04, -3
    dims = (1, 2) + y_hw
    sizes = np.asarray(dims, np.int64)
    ref = qdq_reference("Resize", [("x", x, sx, zx), ("roi", np.zeros(0, np.float32)),
                                   ("scales", np.zeros(0, np.float32)), ("sizes", sizes)],
                        sy, zy, list(dims), **attrs)
    m = resize_model(x.shape, dims, I8, **attrs)
    got = run_ok(m, {"x": x}, {"x": qparams(3, sx, zx), "y": qparams(3, sy, zy)})
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


# Nearest Resizes whose source coordinate is an exact half (or an exact
# whole number) at some outputs, where single precision lands a hair past
# it: (input hw, output hw, coordinate mode, nearest mode). align_corners
# from 22 to 11 rows puts row 5 at 5 x 21 / 10 = 10.5, which round_prefer_floor
# takes to row 10 (its single-precision form, 10.500001, read row 11).
NEAREST_HALVES = [
    ((22, 3), (11, 3), "align_corners", "round_prefer_floor"),
    ((26, 3), (13, 3), "align_corners", "round_prefer_floor"),
    ((30, 3), (15, 3), "align_corners", "round_prefer_floor"),
    ((4, 2), (15, 4), "align_corners", "round_prefer_floor"),
    ((4, 4), (16, 31), "align_corners", "ceil"),
    ((6, 11), (26, 26), "align_corners", "floor"),
    ((6, 6), (7, 7), "pytorch_half_pixel", "round_prefer_floor"),
    ((3, 4), (14, 4), "asymmetric", "round_prefer_floor"),
]


@pytest.mark.parametrize("code", [TensorProto.FLOAT, I8], ids=["float", "int8"])
@pytest.mark.parametrize("x_hw,y_hw,coordinates,rounding", NEAREST_HALVES,
                         ids=[f"{c[2]}-{c[3]}-{c[0]}-{c[1]}" for c in NEAREST_HALVES])
def test_a_nearest_resize_reads_the_row_onnx_runtime_reads_at_an_exact_half(x_hw, y_hw, coordinates, rounding,
                                                                           code):
    # Every source pixel its own value: a wrong pick shows as a wrong value.
    x = (np.arange(2 * x_hw[0] * x_hw[1]) % 251 - 125).reshape((1, 2) + x_hw)
    x = x.astype(np.float32 if code == TensorProto.FLOAT else np.int8)
    attrs = dict(mode="nearest", coordinate_transformation_mode=coordinates, nearest_mode=rounding)
    m = resize_model(x.shape, (1, 2) + y_hw, code, **attrs)
    over = None if code == TensorProto.FLOAT else {"x": qparams(3, 0.05, 0), "y": qparams(3, 0.05, 0)}
    got = run_ok(m, {"x": x}, over)
    np.testing.assert_array_equal(got["y"], ort_run(m, {"x": x})[0])


# int8 linear Resizes with taps of 1/2, or of 1/4 and 3/4, among their
# phases, in two passes (both ratios of large denominators) and in one, by
# zero points odd, even and of both signs:
# (input hw, output hw, coordinate mode, zero point).
TIES = [
    ((11, 9), (33, 27), "align_corners", 5),    # 5/16 and 4/13: rows 8 of 16 at 1/2
    ((11, 9), (33, 27), "align_corners", -8),
    ((3, 3), (33, 17), "align_corners", -7),     # 1/16 and 1/8: taps of sixteenths
    ((3, 3), (33, 17), "align_corners", 12),
    # one pass: x2 of half_pixel, taps 1/4 and 3/4 on both axes
    ((4, 6), (8, 12), "half_pixel", -7),
    ((4, 6), (8, 12), "half_pixel", 3),
    ((5, 4), (10, 4), "pytorch_half_pixel", 9),  # the rows alone
]


@pytest.mark.parametrize("x_hw,y_hw,mode,zp", TIES, ids=[f"{c[2]}-{c[1]}-{c[3]}" for c in TIES])
def test_an_int8_linear_resize_rounds_its_exact_ties_from_the_zero_point_half_to_even(x_hw, y_hw, mode, zp):
    # QuantizeLinear rounds value / scale half to even and adds the zero
    # point: with an odd zero point a tie of the codes themselves rounded to
    # even is the other code. The exact interpolation is onnx's reference
    # Resize in double precision of the codes' steps from the zero point.
    # Where both axes' taps are quarters a half is an exact tie and takes
    # QuantizeLinear's code; every other code is the nearest.
    from onnx.reference import ReferenceEvaluator

    x = np.random.default_rng(17).integers(-100, 100, (1, 2) + x_hw).astype(np.int8)
    dims = (1, 2) + y_hw
    m = resize_model(x.shape, dims, I8, mode="linear", coordinate_transformation_mode=mode)
    got = run_ok(m, {"x": x}, {"x": qparams(3, 0.05, zp), "y": qparams(3, 0.05, zp)})["y"].astype(int)
    f = ReferenceEvaluator(resize_model(x.shape, dims, TensorProto.DOUBLE, mode="linear",
                                        coordinate_transformation_mode=mode))
    steps = f.run(None, {"x": x.astype(np.float64) - zp})[0]
    # Each output's source coordinates: the Resize of a ramp along each axis.
    rows, cols = (f.run(None, {"x": np.broadcast_to(r, x.shape).astype(np.float64)})[0]
                  for r in (np.arange(x_hw[0])[:, None], np.arange(x_hw[1])[None, :]))
    quarters = np.all([np.abs(4 * c - np.rint(4 * c)) < 1e-9 for c in (rows, cols)], axis=0)
    tie = quarters & (np.abs(steps - np.floor(steps) - 0.5) < 1e-9)
    assert tie.sum() > 10
    np.testing.assert_array_equal(got[tie], np.rint(steps[tie]) + zp)
    far = np.abs(steps - np.floor(steps) - 0.5) > 1e-9
    np.testing.assert_array_equal(got[far], np.rint(steps[far]) + zp)

# int8 Resizes whose exact values lie near half codes: (input hw, output hw,
# attributes, input step and zero point, output step and zero point). The
# same step puts the value on a rational of the taps' denominator (208 for
# align_corners 11 -> 33 and 9 -> 27), another one anywhere.
EXACT = [
    ((11, 9), (33, 27), dict(coordinate_transformation_mode="align_corners"), (0.05, 5), (0.05, 5)),
    ((11, 9), (33, 27), dict(coordinate_transformation_mode="align_corners"), (0.05, -3), (0.04, 6)),
    ((12, 10), (36, 29), dict(coordinate_transformation_mode="align_corners"), (0.05, -6), (0.05, -6)),
    ((12, 10), (36, 29), dict(coordinate_transformation_mode="align_corners"), (0.05, 7), (0.0437, -1)),
    ((4, 4), (9, 9), {}, (0.03, -8), (0.03, -8)),                                   # two passes, 4/9
    ((8, 4), (13, 9), dict(coordinate_transformation_mode="asymmetric"), (0.02, 1), (0.02, 1)),
    ((8, 4), (13, 9), dict(coordinate_transformation_mode="pytorch_half_pixel"), (0.02, 0), (0.03, -2)),
    ((16, 16), (9, 9), {}, (0.1, 3), (0.1, 3)),                                     # down, 16/9
    ((9, 7), (7, 5), {}, (0.05, -1), (0.05, -1)),                                   # odd sizes down
    ((5, 7), (12, 11), dict(coordinate_transformation_mode="align_corners"), (0.05, 2), (0.05, 2)),  # 4/11, 3/5
    ((7, 5), (21, 15), dict(coordinate_transformation_mode="asymmetric"), (0.05, 0), (0.07, 9)),
    ((1, 6), (3, 13), {}, (0.05, 4), (0.05, 4)),                                    # a row of one
    ((4, 4), (9, 9), dict(mode="nearest"), (0.05, 3), (0.035, -4)),                 # nearest, two passes
    ((4, 6), (9, 13), dict(mode="nearest", nearest_mode="round_prefer_ceil",
                           coordinate_transformation_mode="asymmetric"), (0.05, 3), (0.03, 1)),
    ((4, 6), (9, 13), dict(mode="nearest", nearest_mode="ceil"), (0.05, -2), (0.07, 0)),
]


@pytest.mark.parametrize("x_hw,y_hw,attrs,qx,qy", EXACT,
                         ids=["{}-{}-{}-{}".format(c[0], c[1], c[2].get("mode", "linear"),
                                                   c[2].get("coordinate_transformation_mode", "half_pixel"))
                              + ("" if c[3] == c[4] else "-requantised") for c in EXACT])
def test_an_int8_resize_gives_the_code_of_its_exact_interpolation(x_hw, y_hw, attrs, qx, qy):
    # NumPy's interpolation of the dequantised codes in double precision
    # over the output's step, rounded half to even from its zero point and
    # saturated, wherever it is not within 1e-9 of a half code; the codes
    # have both signs. 14-bit taps and a 16-bit requantisation factor put
    # codes a few thousandths of a step from a half on the wrong side.
    from resize_taps import exact_resize

    attrs = dict({"mode": "linear"}, **attrs)
    x = np.random.default_rng(7132).integers(-128, 128, (2, 8) + x_hw).astype(np.int8)
    (sx, zx), (sy, zy) = qx, qy
    dims = x.shape[:2] + y_hw
    m = resize_model(x.shape, dims, I8, **attrs)
    got = run_ok(m, {"x": x}, {"x": qparams(3, sx, zx), "y": qparams(3, sy, zy)})["y"].astype(int)
    exact = exact_resize((x.astype(np.float64) - zx) * np.float64(np.float32(sx)), y_hw,
                         attrs.get("coordinate_transformation_mode", "half_pixel"), attrs["mode"],
                         attrs.get("nearest_mode", "round_prefer_floor")) / np.float64(np.float32(sy))
    far = np.abs(exact - np.floor(exact) - 0.5) > 1e-9
    want = np.clip(np.rint(exact) + zy, -128, 127)
    if attrs["mode"] == "linear":
        assert np.abs(exact - np.floor(exact) - 0.5).min() < 0.02
    np.testing.assert_array_equal(got[far], want[far])

# Large planes: the product of the taps' denominators (twice the output's
# length for half_pixel: 4,078 x 4,058 for 2039 x 2029) times a code's 255
# passes 2^31 in the exact sums, which 32-bit sums lose; align_corners of
# primes and a downscale keep denominators of their own.
LARGE = [
    ((511, 1023), (1022, 2046), "half_pixel", (0.05, -17), (0.07398844, 23)),
    ((1021, 1019), (2039, 2029), "pytorch_half_pixel", (0.05, 9), (0.05, 9)),
    ((1021, 1019), (2039, 2029), "align_corners", (0.03, -4), (0.05, 2)),
    ((2039, 2029), (1021, 1019), "asymmetric", (0.05, 0), (0.02, -7)),
]


@pytest.mark.parametrize("x_hw,y_hw,coordinates,qx,qy", LARGE, ids=["{}-{}-{}".format(*c[:3]) for c in LARGE])
def test_an_int8_resize_of_large_planes_gives_the_code_of_its_exact_interpolation(x_hw, y_hw, coordinates, qx, qy):
    from resize_taps import exact_taps

    x = np.random.default_rng(1023).integers(-128, 128, (1, 1) + x_hw).astype(np.int8)
    (sx, zx), (sy, zy) = qx, qy
    m = resize_model(x.shape, (1, 1) + y_hw, I8, mode="linear", coordinate_transformation_mode=coordinates)
    got = run_ok(m, {"x": x}, {"x": qparams(3, sx, zx), "y": qparams(3, sy, zy)})["y"].astype(int)[0, 0]
    exact = exact_taps(x_hw[0], y_hw[0], coordinates) @ (x[0, 0].astype(np.float64) - zx) @ \
        exact_taps(x_hw[1], y_hw[1], coordinates).T * (np.float64(np.float32(sx)) / np.float64(np.float32(sy)))
    far = np.abs(exact - np.floor(exact) - 0.5) > 1e-9
    want = np.clip(np.rint(exact) + zy, -128, 127)
    np.testing.assert_array_equal(got[far], want[far])


def test_resize_refuses_what_the_npu_does_not_compute(capfd):
    x = np.zeros((1, 1, 2, 2), np.float32)
    for attrs, message in [
            (dict(mode="cubic"), "Resize: the interpreter does not support mode cubic"),
            (dict(mode="linear", exclude_outside=1), "Resize: Invalid exclude_outside of 1, Must be 0"),
            (dict(mode="nearest", coordinate_transformation_mode="tf_crop_and_resize"),
             "Resize: Meet unsupported resize param: tf_crop_and_resize")]:
        status, error, _ = S.run(resize_model(x.shape, (1, 1, 4, 4), **attrs), {"x": x},
                                 log_level=-1)
        assert (status, error) == (1, message)
    # A region other than the identity is warned about, once per value, and ignored.
    m = resize_model(x.shape, (1, 1, 4, 4), mode="nearest")
    m.graph.initializer[0].CopyFrom(numpy_helper.from_array(
        np.array([0, 0, 0, 0, 1, 1, 1, 0.5], np.float32), "roi"))
    capfd.readouterr()
    got = run_ok(m, {"x": np.arange(4, dtype=np.float32).reshape(1, 1, 2, 2)}, log_level=1)
    assert capfd.readouterr().out.count("Resize: Unsupport rois yet") == 1
    assert got["y"][0, 0, 3, 3] == 3.0


# ----------------------------------------------------------------- regions


def boxes(n, size, low=0.0, least=0.5, rng=None):
    """n rois [x1, y1, x2, y2] inside a map of size x size, each side at
    least ``least`` long, drawn from ``rng`` (the module's generator by
    default)."""
    rng = RNG if rng is None else rng
    a = rng.uniform(low, size - 1 - least, (n, 2))
    b = a + rng.uniform(least, size - 1 - a.max(), (n, 2))
    return np.concatenate([a, b], axis=1).astype(np.float32)


@pytest.mark.parametrize("sampling_ratio", [0, 2])
@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("hw", [(10, 12), (12, 10)], ids=["wider", "higher"])
def test_roialign_equals_onnx_runtime_inside_the_map(sampling_ratio, dtype, hw):
    # A roi is at least one map unit on each side (2 before the spatial
    # scale of 0.5): a thinner one is widened to one unit, which near the
    # bottom edge reaches past the map, where ONNX Runtime counts the
    # samples outside as zeros and the kernel reads the last row (values
    # twice ONNX Runtime's in one of 13 draws). The data are the test's own,
    # not what the tests run before it left in the module's generator. The
    # rois spread over the whole map, higher than wide or wider than high:
    # their samples reach the columns past the last row's index and the
    # rows past the last column's.
    rng = np.random.default_rng(29)
    H, W = hw
    x = rng.standard_normal((2, 3, H, W)).astype(dtype).astype(np.float32)
    rois = boxes(4, 20, least=2.0, rng=rng) * 0.5 * np.array([W, H, W, H], np.float32) / 10
    items = np.array([0, 1, 1, 0], np.int64)
    attrs = dict(output_height=3, output_width=4, sampling_ratio=sampling_ratio,
                 spatial_scale=0.5)
    code = S.code_of(x.astype(dtype))
    m = one_node("RoiAlign", [("x", [2, 3, H, W], code), ("rois", [4, 4]), ("b", [4], I64)],
                 [("y", [4, 3, 3, 4], code)], opset=16, **attrs)
    got = run_ok(m, {"x": x.astype(dtype), "rois": rois * 2, "b": items})
    ref = ort_run(one_node("RoiAlign", [("x", [2, 3, H, W]), ("rois", [4, 4]), ("b", [4], I64)],
                           [("y", [4, 3, 3, 4])], opset=16,
                           coordinate_transformation_mode="output_half_pixel", **attrs),
                  {"x": x, "rois": rois * 2, "b": items})[0]
    tol = 1e-5 if dtype == np.float32 else 3e-3
    np.testing.assert_allclose(got["y"].astype(np.float32), ref, rtol=tol, atol=tol)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("spatial_scale", [1e30, 2e9])
def test_a_roialign_of_rois_far_past_the_map_reads_its_border(spatial_scale, dtype):
    """Samples of rois scaled far past the map read its last row and column,
    as those just past it do; at a spatial scale of 1e30 a sample's row no
    longer fitted int32 and the host run read outside the map (a crash)."""
    rng = np.random.default_rng(31)
    x = rng.standard_normal((1, 2, 6, 6)).astype(dtype)
    rois = np.array([[0, 0, 4, 4], [1, 1, 5, 3]], np.float32)
    code = S.code_of(x)
    m = one_node("RoiAlign", [("x", [1, 2, 6, 6], code), ("rois", [2, 4]), ("b", [2], I64)],
                 [("y", [2, 2, 2, 2], code)], output_height=2, output_width=2, spatial_scale=spatial_scale)
    y = run_ok(m, {"x": x, "rois": rois, "b": np.zeros(2, np.int64)})["y"].astype(np.float32)
    # The first bin of each roi spans the map from its origin (the second
    # roi's from its scaled corner, clamped to the map's edge) and samples
    # only past it; the others start past the map and are empty.
    corner = x[0, :, 5, 5].astype(np.float32)
    np.testing.assert_allclose(y[0, :, 0, 0], corner, rtol=1e-6)
    np.testing.assert_array_equal(y[:, :, 1, :], 0)
    np.testing.assert_array_equal(y[:, :, :, 1], 0)


@pytest.mark.parametrize("op, item", [("RoiAlign", 2), ("RoiAlign", -1), ("cxRoiAlign", 2), ("cxRoiAlign", -1)])
def test_a_roi_of_a_batch_item_the_map_lacks_is_refused_naming_it(op, item):
    """A map of 2 batch items: a roi of item 1 runs, one of item 2 or -1 is
    refused naming the item."""
    x = RNG.standard_normal((2, 2, 6, 8)).astype(np.float32)
    corners = np.array([[1, 1, 5, 4], [0, 0, 6, 5]], np.float32)
    attrs = dict(output_height=2, output_width=2, sampling_ratio=2)
    for items, status in (([0, 1], 0), ([1, item], 1)):
        if op == "RoiAlign":
            inputs, feeds = [("x", [2, 2, 6, 8]), ("rois", [2, 4]), ("b", [2], I64)], \
                {"x": x, "rois": corners, "b": np.array(items, np.int64)}
        else:
            inputs = [("x", [2, 2, 6, 8]), ("rois", [2, 5])]
            feeds = {"x": x, "rois": np.concatenate([np.array(items, np.float32)[:, None], corners], axis=1)}
        m = one_node(op, inputs, [("y", [2, 2, 2, 2])], opset=16 if op == "RoiAlign" else 13, **attrs)
        got, error, _ = S.run(m, feeds, log_level=-1)
        assert got == status, error
    assert error == "{}: a roi names batch item {} of a map of 2".format(op, item)


@pytest.mark.parametrize("roi_type", [np.float32, np.float16, np.int8])
def test_cxroialign_takes_the_batch_index_in_front_of_the_corners(roi_type):
    x = q8((1, 2, 9, 9))
    corners = np.round(boxes(3, 9))
    rows = np.concatenate([np.zeros((3, 1), np.float32), corners], axis=1)
    over = {"x": qparams(3, 0.05, 2), "y": qparams(3, 0.04, -1)}
    if roi_type == np.int8:
        over["rois"] = qparams(3, 0.5, 0)
        feed = (rows * 2).astype(np.int8)
    else:
        feed = rows.astype(roi_type)
    m = one_node("cxRoiAlign", [("x", [1, 2, 9, 9], I8), ("rois", [3, 5], S.code_of(feed))],
                 [("y", [3, 2, 2, 2], I8)], output_height=2, output_width=2, sampling_ratio=2)
    got = run_ok(m, {"x": x, "rois": feed}, over)
    ref = qdq_reference("RoiAlign", [("x", x, 0.05, 2), ("rois", corners),
                                     ("b", np.zeros(3, np.int64))], 0.04, -1, [3, 2, 2, 2],
                        output_height=2, output_width=2, sampling_ratio=2)
    # ONNX Runtime rounds to nearest where the kernel truncates.
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


@pytest.mark.parametrize("x_type", [np.float32, np.float16, np.int8])
@pytest.mark.parametrize("hw", [(8, 8), (6, 10), (10, 6)], ids=["square", "wider", "higher"])
def test_maxroipool_equals_onnx_runtime(x_type, hw):
    # Maps higher than wide and wider than high: a roi over the whole map,
    # one inside it and one whose corners are the wrong way round.
    H, W = hw
    x = RNG.standard_normal((2, 3, H, W)).astype(np.float32)
    if x_type == np.int8:
        x = q8((2, 3, H, W))
    rows = np.concatenate([np.array([[0], [1], [1]], np.float32),
                           np.array([[0, 0, W - 1, H - 1], [2.4, 1, W - 3, H - 1.4], [W - 2, H - 2, 3, 2]],
                                    np.float32)],
                          axis=1)
    code = S.code_of(x.astype(x_type))
    m = one_node("MaxRoiPool", [("x", [2, 3, H, W], code), ("rois", [3, 5])],
                 [("y", [3, 3, 2, 3], code)], pooled_shape=[2, 3], spatial_scale=1.0)
    over = {"x": qparams(3, 0.1, 0), "y": qparams(3, 0.1, 0)} if x_type == np.int8 else None
    got = run_ok(m, {"x": x.astype(x_type), "rois": rows}, over)
    ref = ort_run(one_node("MaxRoiPool", [("x", [2, 3, H, W]), ("rois", [3, 5])],
                           [("y", [3, 3, 2, 3])], pooled_shape=[2, 3]),
                  {"x": x.astype(x_type).astype(np.float32), "rois": rows})[0]
    np.testing.assert_array_equal(got["y"].astype(np.float32), ref)


# ----------------------------------------------------------------- proposals


def proposals_reference(scores, deltas, anchors, stride, image, min_size, pre, post, thresh):
    """Decoding, clipping, the top pre_nms_topn and greedy suppression with
    the pixel-inclusive IoU (corners + 1), in float32."""
    f = np.float32
    A = len(anchors)
    _, _, H, W = scores.shape
    rows = []
    for h in range(H):
        for w in range(W):
            sx, sy = f(w * stride), f(h * stride)
            for k in range(A):
                ax1, ay1, ax2, ay2 = anchors[k]
                x1, y1, x2 = ax1 + sx, ay1 + sy, ax2 + sx
                width, height = (x2 + f(1)) - x1, ((sy + f(1)) + ay2) - y1
                dx, dy, dw, dh = deltas[0, 4 * k:4 * k + 4, h, w]
                cx, cy = (dx + f(0.5)) * width + x1, (dy + f(0.5)) * height + y1
                hw, hh = width * (np.exp(dw) * f(0.5)), (np.exp(dh) * f(0.5)) * height
                box = np.clip(np.array([cx - hw, cy - hh, cx + hw, cy + hh], f), 0,
                              [image[3] - 1, image[2] - 1, image[3] - 1, image[2] - 1])
                large = box[2] + (1 - box[0]) >= min_size and box[3] + (1 - box[1]) >= min_size
                rows.append(np.append(box, scores[0, A + k, h, w] * f(large)))
    rows = np.array(rows, f)
    rows = rows[np.argsort(-rows[:, 4], kind="stable")][:pre]
    x1, y1, x2, y2 = rows[:, 0], rows[:, 1], rows[:, 2], rows[:, 3]
    area = (x2 + 1 - x1) * (y2 + 1 - y1)
    keep, alive = [], np.ones(len(rows), bool)
    for i in range(len(rows)):
        if not alive[i]:
            continue
        keep.append(i)
        if len(keep) == post:
            break
        iw = np.maximum(np.minimum(x2, x2[i]) - np.maximum(x1, x1[i]) + 1, 0)
        ih = np.maximum(np.minimum(y2, y2[i]) - np.maximum(y1, y1[i]) + 1, 0)
        inter = iw * ih
        suppressed = inter / (area + area[i] - inter) > thresh
        suppressed[:i + 1] = False
        alive &= ~suppressed
    return rows[keep]


@pytest.mark.parametrize("delta_type", [np.float32, np.int8])
@pytest.mark.parametrize("boxes", ["decoded", "at min_size", "at the overlap threshold"])
def test_cxproposal_equals_a_numpy_reference(delta_type, boxes):
    """Boxes decoded by random deltas; boxes of zero deltas whose anchors
    make them exactly min_size (16) on both sides (kept), or one pixel less
    on either side (dropped); and boxes of zero deltas of 16 x 32, 16 x 16
    and 32 x 16 pixels, whose overlaps (at one position and with the next
    row's) are exactly nms_thresh (0.5): kept, as only a larger one
    suppresses."""
    # A generator of the case's own: the scores decide which boxes survive,
    # and the module's generator is drawn in whatever order the workers run
    # the tests, which left no pair at the threshold one run in ten.
    rng = np.random.default_rng(0)
    A, H, W, stride = 3, 5, 6, 16
    scores = rng.permutation(2 * A * H * W).reshape(1, 2 * A, H, W).astype(np.float32) / 200
    if boxes == "decoded":
        anchors = np.array([[-8, -8, 23, 23], [-24, -8, 39, 23], [-8, -24, 23, 39]], np.float32)
        deltas = (rng.standard_normal((1, 4 * A, H, W)) * 0.3).astype(np.float32)
    elif boxes == "at min_size":
        anchors = np.array([[0, 0, 14, 14], [0, 0, 13, 14], [0, 0, 14, 13]], np.float32)
        deltas = np.zeros((1, 4 * A, H, W), np.float32)
    else:
        anchors = np.array([[0, 0, 14, 30], [0, 0, 14, 14], [0, 0, 30, 14]], np.float32)
        deltas = np.zeros((1, 4 * A, H, W), np.float32)
    over = None
    if delta_type == np.int8:
        q = np.clip(np.rint(deltas / 0.01), -128, 127).astype(np.int8)
        deltas, over = q.astype(np.float32) * np.float32(0.01), {"d": qparams(3, 0.01, 0)}
        feed = q
    else:
        feed = deltas
    image, pre, post, thresh = [1, 3, 80, 96], 40, 12, 0.5
    node = helper.make_node("cxProposal", ["s", "d", "anchors"], ["rois", "scores"],
                            feat_stride=stride, min_size=16, post_nms_topn=post,
                            pre_nms_topn=pre, image_size=image, ratio=[0.5, 1.0, 2.0],
                            scale=[1.0], nms_thresh=thresh, base_size=16)
    g = helper.make_graph(
        [node], "p",
        [helper.make_tensor_value_info("s", TensorProto.FLOAT, list(scores.shape)),
         helper.make_tensor_value_info("d", S.code_of(feed), list(deltas.shape))],
        [helper.make_tensor_value_info("rois", TensorProto.FLOAT, [post, 5]),
         helper.make_tensor_value_info("scores", TensorProto.FLOAT, [post])],
        [numpy_helper.from_array(anchors, "anchors")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    got = run_ok(m, {"s": scores, "d": feed}, over, infer=False)
    ref = proposals_reference(scores, deltas, anchors, stride, image, 16, pre, post, thresh)
    n = len(ref)
    assert 1 < n <= post
    if boxes == "at min_size":
        assert (ref[:, 4] > 0).all() and (ref[:, 2] - ref[:, 0] == 15).all()
    if boxes == "at the overlap threshold":
        x1, y1, x2, y2 = ref[:, 0], ref[:, 1], ref[:, 2], ref[:, 3]
        area = (x2 + 1 - x1) * (y2 + 1 - y1)
        iw = np.maximum(np.minimum(x2[:, None], x2) - np.maximum(x1[:, None], x1) + 1, 0)
        ih = np.maximum(np.minimum(y2[:, None], y2) - np.maximum(y1[:, None], y1) + 1, 0)
        assert (iw * ih / (area[:, None] + area - iw * ih) == np.float32(thresh)).any()
    np.testing.assert_allclose(got["rois"][:n, 1:], ref[:, :4], rtol=1e-5, atol=1e-4)
    assert (got["rois"][:n, 0] == 0).all()
    np.testing.assert_array_equal(got["scores"][:n], ref[:, 4])


# ----------------------------------------------------------------- normalisation


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("shape,normalized", [((2, 3, 8), [8]), ((1, 4, 3, 5), [3, 5])])
def test_cxlayernorm_equals_layernormalization(dtype, shape, normalized):
    x = RNG.standard_normal(shape).astype(dtype)
    d = int(np.prod(normalized))
    scale = RNG.uniform(0.5, 1.5, d).astype(np.float32)
    bias = RNG.standard_normal(d).astype(np.float32)
    inits = [numpy_helper.from_array(scale.reshape(normalized), "s"),
             numpy_helper.from_array(bias.reshape(normalized), "b")]
    code = S.code_of(x)
    m = one_node("cxLayerNorm", [("x", list(shape), code)], [("y", list(shape), code)],
                 inits=inits, elementwise_affine=1, normalized_shape=normalized, eps=1e-5)
    got = run_ok(m, {"x": x}, infer=False)
    ref = ort_run(one_node("LayerNormalization", [("x", list(shape))], [("y", list(shape))],
                           inits=inits, opset=17, axis=-len(normalized), epsilon=1e-5),
                  {"x": x.astype(np.float32)})[0]
    tol = 1e-5 if dtype == np.float32 else 4e-3
    np.testing.assert_allclose(got["y"].astype(np.float32), ref, rtol=tol, atol=tol)


def layer_norm_reference(x, axes, eps, scale=None, bias=None):
    """Layer normalisation over the last `axes` axes, in float64."""
    x = x.astype(np.float64)
    keep = tuple(range(x.ndim - axes, x.ndim))
    y = (x - x.mean(axis=keep, keepdims=True)) / np.sqrt(x.var(axis=keep, keepdims=True) + eps)
    if scale is not None:
        y = y * scale + bias
    return y


# (input dims, normalised dims, epsilon, scale and bias: None, "float" or
# "int16" (quantised, as an int8 build for the T3 chips gives them), x and y
# zero points)
INT16_LAYER_NORMS = [
    ((2, 3, 8), [8], 1e-5, "float", (0, 0)),
    ((1, 4, 3, 5), [3, 5], 1e-5, "float", (7, -3)),
    ((3, 16), [16], 1e-5, None, (0, 0)),
    ((2, 5, 6), [5, 6], 0.5, None, (-20, 11)),
    ((1, 2, 4, 6), [6], 0.5, "float", (0, 0)),
    ((1, 8, 16), [16], 1e-5, "int16", (171, 80)),
    ((2, 3, 8), [8], 0.5, "int16", (0, -9)),
]


@pytest.mark.parametrize("dims,normalized,eps,affine,zps", INT16_LAYER_NORMS,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}-{c[3] or 'plain'}" for c in INT16_LAYER_NORMS])
def test_int16_cxlayernorm_equals_numpy_on_the_dequantised_input_within_one_step(
        dims, normalized, eps, affine, zps):
    zx, zy = zps
    sx, sy = 4e-4, 2e-4  # the input spans about +-13, the output about +-6.5
    x = RNG.integers(-32768, 32768, dims).astype(np.int16)
    d = int(np.prod(normalized))
    scale = RNG.uniform(0.5, 1.5, d).astype(np.float32).reshape(normalized)
    bias = RNG.uniform(-1, 1, d).astype(np.float32).reshape(normalized)
    over = {"x": qparams(5, sx, zx), "y": qparams(5, sy, zy)}
    if affine == "int16":
        # Per tensor for the scale, one step per element for the bias.
        qs, zs = 1.5 / 32767, 5
        qb = RNG.uniform(1e-5, 4e-5, d).astype(np.float32)
        s16 = (np.round(scale / qs) + zs).astype(np.int16)
        b16 = np.round(bias / qb.reshape(normalized)).astype(np.int16)
        inits = [numpy_helper.from_array(s16, "s"), numpy_helper.from_array(b16, "b")]
        over.update(s=qparams(5, qs, zs), b=qparams(5, qb, [0] * d))
        scale, bias = (s16.astype(np.float64) - zs) * qs, b16 * qb.reshape(normalized)
    else:
        inits = ([numpy_helper.from_array(scale, "s"), numpy_helper.from_array(bias, "b")]
                 if affine else [])
    m = one_node("cxLayerNorm", [("x", list(dims), I16)], [("y", list(dims), I16)], inits=inits,
                 elementwise_affine=int(bool(affine)), normalized_shape=normalized, eps=eps)
    got = run_ok(m, {"x": x}, over, infer=False)["y"]
    f = layer_norm_reference((x.astype(np.float64) - zx) * sx, len(normalized), eps,
                             *((scale, bias) if affine else ()))
    want = np.clip(np.round(f / sy) + zy, -32768, 32767)
    assert got.dtype == np.int16
    assert np.abs(got.astype(np.int64) - want).max() <= 1


def test_int16_cxlayernorm_saturates_and_needs_its_quantisation():
    # An output step too coarse for the normalised values saturates at both ends.
    x = np.array([[-30000, 30000] * 4], dtype=np.int16)
    m = one_node("cxLayerNorm", [("x", [1, 8], I16)], [("y", [1, 8], I16)],
                 elementwise_affine=0, normalized_shape=[8], eps=1e-5)
    got = run_ok(m, {"x": x}, {"x": qparams(5, 1e-3, 0), "y": qparams(5, 1e-5, 0)}, infer=False)
    np.testing.assert_array_equal(got["y"], np.where(x > 0, 32767, -32768))
    status, error, _ = S.run(m, {"x": x}, {"x": qparams(5, 1e-3, 0)}, infer=False)
    assert status != 0 and "cxLayerNorm: can not find quantize parameter!" in error


@pytest.mark.parametrize("size", [1, 3, 4, 5])
def test_cxlrn_equals_its_definition_in_standard_operators(size):
    x = RNG.standard_normal((2, 3, 6, 7)).astype(np.float32)
    alpha, beta, bias = 0.02, 0.75, 2.0
    half = (size - 1) // 2
    side = 2 * half + 1
    # The sum of squares over the clipped side x side neighbourhood in the plane.
    nodes = [helper.make_node("Mul", ["x", "x"], ["sq"]),
             helper.make_node("AveragePool", ["sq"], ["avg"], kernel_shape=[side, side],
                              pads=[half] * 4, count_include_pad=1),
             helper.make_node("Mul", ["avg", "k"], ["scaled"]),
             helper.make_node("Add", ["scaled", "bias"], ["base"]),
             helper.make_node("Pow", ["base", "negbeta"], ["factor"]),
             helper.make_node("Mul", ["x", "factor"], ["y"])]
    consts = [numpy_helper.from_array(np.float32(v), n) for v, n in
              [(side * side * alpha / (size * size), "k"), (bias, "bias"), (-beta, "negbeta")]]
    g = helper.make_graph(nodes, "lrn", [helper.make_tensor_value_info("x", TensorProto.FLOAT,
                                                                       list(x.shape))],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(x.shape))],
                          consts)
    ref = ort_run(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), {"x": x})[0]
    m = one_node("cxLRN", [("x", list(x.shape))], [("y", list(x.shape))], size=size,
                 alpha=alpha, beta=beta, bias=bias)
    np.testing.assert_allclose(run_ok(m, {"x": x}, infer=False)["y"], ref, rtol=1e-5, atol=1e-6)


# (operator, int8 input dims, attributes, float initializers by name)
QDQ_NORMS = [
    ("LRN", (1, 6, 4, 5), dict(size=3, alpha=0.3, beta=0.75, bias=1.0), {}),
    ("InstanceNormalization", (2, 3, 4, 5), dict(epsilon=1e-3),
     {"s": RNG.uniform(0.5, 1.5, 3).astype(np.float32),
      "b": RNG.standard_normal(3).astype(np.float32)}),
    ("LpNormalization", (2, 3, 6), dict(axis=-1, p=2), {}),
    ("LpNormalization", (2, 3, 6), dict(axis=1, p=1), {}),
]


@pytest.mark.parametrize("op,dims,attrs,inits", QDQ_NORMS, ids=[c[0] for c in QDQ_NORMS])
def test_int8_normalisations_equal_a_qdq_model_within_one_step(op, dims, attrs, inits):
    x = q8(dims)
    sx, zx, sy, zy = 0.05, 2, 0.02, -1
    if op == "LpNormalization":
        sy = 1 / 120
        # One vector of zeros: it stays zeros (its norm is 0).
        vector = [0] * len(dims)
        vector[attrs["axis"]] = slice(None)
        x[tuple(vector)] = zx
    ref = qdq_reference(op, [("x", x, sx, zx)] + list(inits.items()), sy, zy, list(dims), **attrs)
    m = one_node(op, [("x", list(dims), I8)], [("y", list(dims), I8)],
                 inits=[numpy_helper.from_array(a, n) for n, a in inits.items()], **attrs)
    got = run_ok(m, {"x": x}, {"x": qparams(3, sx, zx), "y": qparams(3, sy, zy)})
    # The kernels truncate where QuantizeLinear rounds to nearest.
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


def test_int8_batchnorm_requantises_in_the_npus_fixed_point():
    x = q8((2, 4, 3, 3))
    w = RNG.integers(-3000, 3000, 4).astype(np.int16)
    b = RNG.integers(-20000, 20000, 4).astype(np.int32)
    sx, sw, sy, zy = 0.05, 0.001, 0.03, 3
    inits = [numpy_helper.from_array(a, n) for a, n in
             [(w, "w"), (b, "b"), (np.zeros(4, np.float32), "m"), (np.ones(4, np.float32), "v")]]
    m = one_node("BatchNormalization", [("x", list(x.shape), I8)], [("y", list(x.shape), I8)],
                 inits=inits, epsilon=0.0)
    over = {"x": qparams(3, sx, 0), "w": qparams(5, sw, 0), "y": qparams(3, sy, zy)}
    got = run_ok(m, {"x": x}, over, infer=False)
    acc = b.reshape(1, 4, 1, 1) + w.reshape(1, 4, 1, 1).astype(np.int64) * x
    ref = np.clip(np.rint(acc * (np.float32(sx * sw) / np.float32(sy)) + zy), -128, 127)
    assert np.abs(got["y"].astype(int) - ref).max() <= 1
    assert np.mean(got["y"] == ref) > 0.95


def test_batchnorm_computes_unfolded_parameters_and_ignores_epsilon_once_folded():
    x = RNG.standard_normal((2, 3, 4, 4)).astype(np.float32)
    s, b = RNG.uniform(0.5, 2, 3).astype(np.float32), RNG.standard_normal(3).astype(np.float32)
    mean, var = RNG.standard_normal(3).astype(np.float32), RNG.uniform(0.5, 2, 3).astype(np.float32)
    for params, eps in [((s, b, mean, var), 1e-3), ((s, b, np.zeros(3, np.float32),
                                                     np.ones(3, np.float32)), 0.0)]:
        inits = [numpy_helper.from_array(a, n) for a, n in zip(params, "sbmv")]
        m = one_node("BatchNormalization", [("x", [2, 3, 4, 4])], [("y", [2, 3, 4, 4])],
                     inits=inits, epsilon=eps)
        got = run_ok(m, {"x": x})["y"]
        np.testing.assert_allclose(got, ort_run(m, {"x": x})[0], rtol=1e-5, atol=1e-5)
    # Folded parameters: exactly scale x X + B.
    np.testing.assert_array_equal(got, x * s.reshape(1, 3, 1, 1) + b.reshape(1, 3, 1, 1))


@pytest.mark.parametrize("op,ref_op,dims,axis", [
    ("Softmax", "Softmax", (3, 10), -1), ("LogSoftmax", "LogSoftmax", (2, 7), 1),
    ("cxSoftmax13", "Softmax", (2, 5, 3), 1)])
def test_int8_softmax_equals_a_qdq_model_within_one_step(op, ref_op, dims, axis):
    x = q8(dims)
    sy, zy = (1 / 256, -128) if op != "LogSoftmax" else (0.05, 60)
    ref = qdq_reference(ref_op, [("x", x, 0.04, 3)], sy, zy, list(dims), axis=axis)
    m = one_node(op, [("x", list(dims), I8)], [("y", list(dims), I8)], axis=axis)
    got = run_ok(m, {"x": x}, {"x": qparams(3, 0.04, 3), "y": qparams(3, sy, zy)})
    # Truncation where QuantizeLinear rounds to nearest.
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


# ----------------------------------------------------------------- batch norm

# (planes of S elements, factor sx ss / sy): planes of up to 256 elements
# are requantised as rows (four codes at a time with AVX2 for shifts of up
# to 36, with tails), longer ones map through the table of 256 codes;
# factors whose fixed-point shifts lie below 24, between 24 and 46 and above.
INT8_BATCH_NORMS = [(7 * 7, 0.3), (50, 2e-5), (16 * 16, 2e-5), (255, 0.3), (257, 2e-5), (56 * 56, 0.3),
                    (28 * 28, 3e-11), (5, 3e-11)]


@pytest.mark.parametrize("size,factor", INT8_BATCH_NORMS)
def test_int8_batch_norm_is_the_fixed_point_multiply_add_of_each_element(size, factor):
    from conftest import load_libqelvc

    rng = np.random.default_rng(size)
    C = 5
    x = rng.integers(-128, 128, (2, C, size)).astype(np.int8)
    # Weights and biases that reach about +-100 codes (not all saturated).
    top = max(2, min(32768, int(100 / (factor * 128))))
    w = rng.integers(-top, top, C).astype(np.int16)
    top = max(2, min(2 ** 31 - 1, int(100 / factor)))
    b = rng.integers(-top, top, C).astype(np.int32)
    sx, ss, zy = 0.05, 0.001, -3
    sy = float(np.float32(sx) * np.float32(ss) / np.float32(factor))
    inits = [numpy_helper.from_array(w, "s"), numpy_helper.from_array(b, "b"),
             numpy_helper.from_array(np.zeros(C, np.float32), "m"),
             numpy_helper.from_array(np.ones(C, np.float32), "v")]
    m = one_node("BatchNormalization", [("x", [2, C, size], I8)], [("y", [2, C, size], I8)], inits)
    got = run_ok(m, {"x": x}, {"x": qparams(3, sx, 0), "s": qparams(5, ss, 0), "y": qparams(3, sy, zy)})
    # The kernel's factor, in single precision, and npuMultiplyAdd per element.
    f = float(np.float32(np.float32(sx) * np.float32(ss)) / np.float32(sy))
    E = load_libqelvc()._emit
    acc = b[None, :, None].astype(np.int64) + w[None, :, None].astype(np.int64) * x
    ref = np.array([E.npu_multiply_add(int(a), zy, f) for a in acc.ravel()]).reshape(acc.shape)
    np.testing.assert_array_equal(got["y"], np.clip(ref, -128, 127).astype(np.int8))
