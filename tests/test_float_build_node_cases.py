"""The onnx package's operator test cases that a float build for zq1530 got
wrong, through the whole road (load_onnx, build, the compiled model's host
run and the quantisation simulator) against the outputs stored with each
case. The cases are of newer opsets: each is
declared at opset 12, where ONNX Runtime gives the same stored outputs."""

import contextlib
import copy

import numpy as np
import onnx
import pytest

from conftest import onnx_test_cases, ort_session

CASES = [
    # A last window that starts on the end padding is dropped (onnx's
    # inference of the older pools counted it: 2 x 2 outputs where 1 x 1).
    "test_averagepool_2d_ceil_last_window_starts_on_pad",
    "test_maxpool_2d_ceil_output_size_reduce_by_one",
    # Rounding up that adds a window that stays.
    "test_averagepool_2d_ceil",
    "test_maxpool_2d_ceil",
    # alpha 2: elu(-1) = -1.264 (the table was cut at -1).
    "test_elu",
    "test_elu_example",
    # A vector of zeros gives zeros (was NaN).
    "test_l2normalization_axis_0",
    # Whole-number operators the host run had no kernel for.
    "test_div_int32_trunc",
    "test_equal",
    "test_equal_bcast",
    "test_max_int32",
    "test_max_int64",
    "test_min_int32",
    "test_min_int64",
    "test_pow_types_float32_int32",
    "test_pow_types_float32_int64",
    "test_pow_types_int32_float32",
    "test_pow_types_int32_int32",
    "test_pow_types_int64_float32",
    "test_pow_types_int64_int64",
    # A vector operand beside a batch of matrices; a product of two vectors
    # is of no dims.
    "test_matmul_1d_3d",
    "test_matmul_4d_1d",
    "test_matmul_1d_1d",
    # GRUs of three batch entries (the NPU's cell once per entry).
    "test_gru_defaults",
    "test_gru_seq_length",
    "test_gru_with_initial_bias",
    # int8 and uint8 inputs: values of the model's own type that the input
    # stage passes as they are (it refused them), compared and taken as
    # values (uint8 had no kernels; int8 without a scale was refused).
    "test_equal_int8",
    "test_equal_uint8",
    "test_greater_int8",
    "test_greater_uint8",
    "test_greater_equal_int8",
    "test_greater_equal_uint8",
    "test_less_int8",
    "test_less_uint8",
    "test_less_equal_int8",
    "test_less_equal_uint8",
    "test_max_uint8",
    "test_min_uint8",
]


def _at_opset_12(case):
    model = copy.deepcopy(case.model)
    inputs, outputs = case.data_sets[0]
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            o.version = min(o.version, 12)
    session = ort_session(model.SerializeToString())
    for got, want in zip(session.run(None, {i.name: a for i, a in zip(session.get_inputs(), inputs)}), outputs):
        np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-4)  # stored to 4 places
    return model, list(inputs), list(outputs)


@contextlib.contextmanager
def _zq1530(path, platform="zq1530"):
    """A session for zq1530 (or ``platform``) that has loaded the model at
    ``path`` (None when the load was refused); released on leaving."""
    from qelv import QELV

    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        yield q if q.load_onnx(path) == 0 else None
    finally:
        q.release()


# Cases whose inputs float16 does not hold (10001 reads 10000): the
# compiled model and the quantisation simulator both give ONNX Runtime's
# outputs for the inputs rounded to float16, not the stored ones.
FLOAT16_INPUTS = [
    "test_softmax_large_number",
    "test_logsoftmax_large_number",
]


# Cases a float build for another chip got wrong: (platform, case).
OTHER_PLATFORMS = [
    # Lite gives a float16 LSTM or GRU without initial states zeroed float
    # ones, which its emitter writes in float16; the host run's float16
    # cells refused them ("initial_h ... holds float elements").
    ("zq1410", "test_gru_defaults"),
    ("zq1420", "test_gru_with_initial_bias"),
    ("zq1410", "test_lstm_defaults"),
    ("zq1420", "test_lstm_with_initial_bias"),
]


@pytest.mark.parametrize("platform, name", [("zq1530", n) for n in CASES + FLOAT16_INPUTS] + OTHER_PLATFORMS,
                         ids=lambda v: v)
def test_float_build_gives_the_stored_outputs(platform, name, tmp_path):
    """The compiled model's host run and the quantisation simulator of the
    same build, each against the stored outputs."""
    case = {c.name: c for c in onnx_test_cases("node")}[name]
    model, inputs, outputs = _at_opset_12(case)
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    if name in FLOAT16_INPUTS:
        session = ort_session(path)
        outputs = session.run(None, {i.name: a.astype(np.float16).astype(np.float32)
                                     for i, a in zip(session.get_inputs(), inputs)})
    layouts = ["nchw"] * len(inputs) if inputs[0].ndim == 4 else None
    runs = {}
    with _zq1530(path, platform) as q:
        assert q is not None
        assert q.build(do_quantization=False) == 0
        for target in ("compiler", None):
            assert q.init_runtime(target=target) == 0
            runs[target] = q.inference(list(inputs), layouts)
    for target, got in runs.items():
        assert got is not None and len(got) == len(outputs), target
        for g, w in zip(got, outputs):
            assert np.asarray(g).shape == w.shape, target
            if w.dtype.kind != "f":
                np.testing.assert_array_equal(np.asarray(g).reshape(w.shape).astype(w.dtype), w)
                continue
            # float16 throughout: within 1e-2.
            np.testing.assert_allclose(np.asarray(g, np.float64).reshape(w.shape), w, rtol=1e-2, atol=1e-2,
                                       err_msg=str(target))


# Ceil-mode pools beside ONNX Runtime: (kind, input plane, kernel, strides,
# pads, dilations, count_include_pad). Per axis rounding up adds no window,
# one that starts on the end padding (dropped) or one that stays; the mixed
# cases have both, on different axes.
CEIL_POOLS = [
    (op, *case) for op in ("MaxPool", "AveragePool") for case in [
        ([4, 4], [3, 3], [2, 2], [1, 1, 1, 1], None, 0),
        ([5, 6], [2, 3], [3, 2], [1, 0, 0, 2], None, 1),
        ([7, 7], [3, 3], [4, 4], [2, 2, 2, 2], None, 1),
        ([6, 6], [3, 3], [4, 4], [0, 0, 2, 2], None, 1),
        ([4, 6], [2, 2], [3, 3], [0, 0, 0, 1], None, 0),  # the same
        ([4, 5], [3, 2], [2, 3], [1, 0, 1, 1], None, 0),  # rows keep, columns drop
        ([5], [2], [2], [0, 0], None, 0),
        ([4], [2], [3], [1, 0], None, 0),
        ([3, 4, 5], [2, 2, 2], [2, 2, 2], [0, 1, 0, 1, 0, 1], None, 0),
        ([3, 4, 5], [2, 3, 2], [2, 3, 2], [1, 1, 1, 0, 1, 1], None, 0),
    ]
] + [
    ("MaxPool", [8, 7], [2, 2], [3, 3], [1, 0, 1, 0], None, 0),  # rows drop, columns keep
    ("MaxPool", [9, 9], [3, 3], [3, 3], [1, 1, 2, 2], [2, 2], 0),
    ("MaxPool", [9, 7], [3, 2], [3, 3], [1, 0, 1, 0], [2, 2], 0),  # dilated: columns keep
]


def _pool_model(op, plane, kernel, strides, pads, dilations, cip):
    attrs = dict(kernel_shape=kernel, strides=strides, pads=pads, ceil_mode=1)
    if dilations:
        attrs["dilations"] = dilations
    if cip and op == "AveragePool":
        attrs["count_include_pad"] = 1
    graph = onnx.helper.make_graph(
        [onnx.helper.make_node(op, ["x"], ["y"], **attrs)], "pool",
        [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 2] + plane)],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)])
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 12)])
    model.ir_version = 7
    return model


@pytest.mark.parametrize("op, plane, kernel, strides, pads, dilations, cip", CEIL_POOLS)
def test_ceil_mode_pools_give_onnxruntime_outputs(op, plane, kernel, strides, pads, dilations, cip, tmp_path):
    """The loaded graph gives each pool ONNX Runtime's output shape, and a
    float build of an undilated pool over planes gives its outputs (the
    others the build takes no further)."""
    model = _pool_model(op, plane, kernel, strides, pads, dilations, cip)
    x = np.random.default_rng(3).standard_normal([1, 2] + plane).astype(np.float32)
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    path = str(tmp_path / "pool.onnx")
    onnx.save(model, path)
    with _zq1530(path) as q:
        assert q is not None
        graph = q.qelv_base.ir.model.graph
        shape = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
                 for v in list(graph.value_info) + list(graph.output)}["y"]
        assert shape == list(want.shape)
        if len(plane) != 2 or dilations:
            return
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], ["nchw"])
    np.testing.assert_allclose(np.asarray(got[0], np.float64).reshape(want.shape), want, rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize("op, plane, kernel, strides, pads, cip, reason", [
    # rows drop their last window, columns keep one
    ("AveragePool", [8, 7], [2, 2], [3, 3], [1, 0, 1, 0], 1, "its average counts the padding"),
    ("MaxPool", [3, 3], [2, 2], [3, 3], [0, 1, 1, 0], 0, "the end padding that would keep it reaches the kernel"),
])
def test_ceil_mode_pool_that_no_rewrite_keeps_exact_is_refused(op, plane, kernel, strides, pads, cip, reason,
                                                               tmp_path, caplog):
    model = _pool_model(op, plane, kernel, strides, pads, [2, 2] if op == "MaxPool" else None, cip)
    path = str(tmp_path / "pool.onnx")
    onnx.save(model, path)
    with _zq1530(path) as q:
        assert q is None
    assert any("%s 'y' with ceil_mode 1" % op in r.getMessage() and reason in r.getMessage() for r in caplog.records)


# ---------------------------------------------------------------- float16 bounds
#
# Cases whose compiled host run differs from the stored outputs by more than
# the float16 rounding of a value, each by the arithmetic of the NPU that the
# host run computes: the bound of that arithmetic per element, or the
# case computed in that arithmetic by NumPy.

U16 = 2.0 ** -11  # float16's unit roundoff


def _host_run(name, tmp_path):
    case = {c.name: c for c in onnx_test_cases("node")}[name]
    model, inputs, outputs = _at_opset_12(case)
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    with _zq1530(path) as q:
        assert q is not None
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference(inputs, ["nchw"] * len(inputs) if inputs[0].ndim == 4 else None)
    return inputs, [np.asarray(g, np.float64).reshape(w.shape) for g, w in zip(got, outputs)], \
        [w.astype(np.float64) for w in outputs]


def _half_ulp(y):
    return np.spacing(np.abs(y).astype(np.float16)).astype(np.float64) / 2


@pytest.mark.parametrize("name", ["test_elu", "test_elu_example"])
def test_an_elu_whose_table_the_npu_cannot_hold_runs_as_onnx_computes_it(name, tmp_path):
    """An Elu of alpha 2 has table entries beyond the table unit's 16-bit data
    word, so it stays on the CPU, which has no table: the host run is ONNX's
    Elu of the float16 input, rounded to float16 (the input itself is rounded
    to float16 first, a relative 2^-11 of x, and the slope is at most alpha)."""
    (x,), (got,), (want,) = _host_run(name, tmp_path)
    x = x.astype(np.float64)
    slope = np.where(x > 0, 1.0, 2.0 * np.exp(np.minimum(x, 0)))
    bound = slope * np.abs(x) * U16 + 2 * _half_ulp(want) + 1e-6
    err = np.abs(got - want)
    assert (err <= bound).all(), (err.max(), bound.ravel()[np.argmax(err - bound)])


@pytest.mark.parametrize("name, alpha", [("test_elu_default", 1.0)])
def test_elu_within_the_bound_of_the_npu_table(name, alpha, tmp_path):
    """A float16 Elu is the NPU's table over [-10, 0] (two halves of 256
    steps around -5, the slope 1 above 0), indexed by t = (x + 5) x s with
    the index scale s = 32768 / 10 = 3276.8 taken in float16 (3276): an input
    x is looked up at -5 + t / 3276.8, |x + 5| x 0.8 / 3276.8 away (at x = 0,
    alpha 2: 0.00244; at x = 2.24: 0.00177), plus half an index step, the
    table's linear steps of 5 / 256 on a convex curve and the output's float16
    rounding."""
    (x,), (got,), (want,) = _host_run(name, tmp_path)
    x = x.astype(np.float64)
    scale = 32768 / 10
    shift = np.abs(x + 5) * abs(1 - float(np.float16(scale)) / scale) + 0.5 / scale
    slope = np.where(x > 0, 1.0, alpha * np.exp(np.minimum(x, 0) + shift))
    step = 5 / 256
    bound = slope * shift + alpha * step ** 2 / 8 + _half_ulp(want) + 1e-6
    err = np.abs(got - want)
    assert (err <= bound).all(), (err.max(), bound.ravel()[np.argmax(err - bound)])
    # More than float16's rounding of the stored values: the table's shift.
    assert (err > 2 * _half_ulp(want)).any()


def test_mvn_expanded_within_float16_cancellation(tmp_path):
    """The expanded MeanVarianceNormalization takes the variance as
    E[x^2] - E[x]^2 in float16: each of the two terms carries a rounding of
    u E[x^2], so the variance is off by about 2u (E[x^2] + E[x]^2) and the
    output, x - E[x] over its square root, by half that relative to the
    variance, beside the few roundings of the other steps; x - E[x] carries
    the rounding of both terms, over the deviation."""
    (x,), (got,), (want,) = _host_run("test_mvn_expanded", tmp_path)
    x = x.astype(np.float64)
    axes = (0, 2, 3)
    mean = x.mean(axis=axes, keepdims=True)
    square = (x * x).mean(axis=axes, keepdims=True)
    var = square - mean ** 2
    rel = U16 * (6 + (square + mean ** 2) / var)
    # x - E[x] rounded in float16 (and E[x] itself), over the deviation.
    shift = 2 * U16 * (np.abs(x) + np.abs(mean)) / np.sqrt(var)
    bound = np.abs(want) * rel + shift + _half_ulp(want)
    err = np.abs(got - want)
    assert (err <= bound).all(), (err.max(), bound.ravel()[np.argmax(err - bound)])
    assert (err > 2 * _half_ulp(want)).any()


def _saturated_rnn(kind, x, w, r, hidden):
    """The ONNX LSTM or GRU (default gates, no bias) as the NPU computes it:
    every product and sum rounded to float16, sigmoid and tanh through
    tables that end at +-16384/1472 and +-16384/2752 and keep their end
    values beyond."""
    f16 = lambda v: np.asarray(v, np.float32).astype(np.float16).astype(np.float64)  # noqa: E731
    sigmoid = lambda v: f16(1 / (1 + np.exp(-np.clip(v, -16384 / 1472, 16384 / 1472))))  # noqa: E731
    tanh = lambda v: f16(np.tanh(np.clip(v, -16384 / 2752, 16384 / 2752)))  # noqa: E731
    x, w, r = (f16(a) for a in (x, w, r))
    steps, directions = x.shape[0], w.shape[0]
    ys, states, cells = np.zeros((steps, directions, x.shape[1], hidden)), [], []
    for d in range(directions):
        h = np.zeros((x.shape[1], hidden))
        c = np.zeros_like(h)
        for t in (range(steps) if d == 0 else reversed(range(steps))):
            gx, gh = f16(x[t] @ w[d].T), f16(h @ r[d].T)
            if kind == "LSTM":
                i, o, f, g = np.split(f16(gx + gh), 4, axis=1)
                i, o, f, g = sigmoid(i), sigmoid(o), sigmoid(f), tanh(g)
                c = f16(f16(f * c) + f16(i * g))
                h = f16(o * tanh(c))
            else:
                z = sigmoid(f16(gx[:, :hidden] + gh[:, :hidden]))
                rr = sigmoid(f16(gx[:, hidden:2 * hidden] + gh[:, hidden:2 * hidden]))
                cand = tanh(f16(gx[:, 2 * hidden:] + f16(f16(rr * h) @ r[d][2 * hidden:].T)))
                h = f16(f16(f16(1 - z) * cand) + f16(z * h))
            ys[t, d] = h
        states.append(h)
        cells.append(c)
    return ys, np.stack(states), np.stack(cells)


@pytest.mark.parametrize("name, kind", [("test_lstm_bidirectional", "LSTM"), ("test_gru_bidirectional", "GRU")])
def test_bidirectional_rnn_cases_saturate_at_the_functions_limits(name, kind, tmp_path):
    """test_lstm_bidirectional's gates' inputs (11.8 to 22) lie beyond the
    NPU's tables, which keep their end values there. The tables ended at
    sigmoid(6.31) = 0.99818 and tanh(3.02) = 0.99524, and Y_c came out
    2.9727 for 3.0 (three steps of c = f c + i g); the GRU's update gate
    left 1 - z = 0.0018 where about 0 is expected. Now the ends lie within
    half an entry of 1: the host run is the NPU's arithmetic to a few
    float16 steps, and ONNX's outputs to float16's rounding."""
    (x, w, r), got, want = _host_run(name, tmp_path)
    hidden = r.shape[-1]
    ys, hs, cs = _saturated_rnn(kind, x, w, r, hidden)
    ref = {"LSTM": [hs, cs], "GRU": [ys, hs]}[kind]
    for g, e, s in zip(got, ref, want):
        np.testing.assert_allclose(g, e.reshape(s.shape), rtol=2 * U16, atol=4 * U16)
    for g, s in zip(got, want):
        np.testing.assert_allclose(g, s, rtol=2 * U16, atol=4 * U16)


def _binary_model(op, dtype, n, path):
    from onnx import helper

    info = [helper.make_tensor_value_info(k, dtype, [n]) for k in ("a", "b")]
    graph = helper.make_graph([helper.make_node(op, ["a", "b"], ["y"], name=op.lower())], op, info,
                              [helper.make_tensor_value_info("y", dtype, [n])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)


_I32, _I64 = np.iinfo(np.int32), np.iinfo(np.int64)


# Whole-number Div and Pow at their edges, the compiled host run beside
# ONNX Runtime: quotients truncated toward zero (not NumPy's floor), powers
# below 1 and beyond the type.
@pytest.mark.parametrize("op, dtype, a, b", [
    ("Div", np.int32, [-7, 7, -7, 7, -(2 ** 24), 0], [2, -2, -2, 2, 3, 5]),
    ("Div", np.int64, [-7, 7, -7, _I64.max, _I64.min, 0], [2, -2, -2, -1, 3, 5]),
    ("Pow", np.int32, [2, 3, -2, 2, 10, -3, 7], [31, 21, -1, -2, 19, 3, 0]),
    ("Pow", np.int64, [2, 3, -2, 2, 10, -3, 7], [62, 39, -1, -2, 19, 3, 0]),
], ids=["div_int32", "div_int64", "pow_int32", "pow_int64"])
def test_whole_number_div_and_pow_at_their_edges_give_onnxruntime_outputs(op, dtype, a, b, tmp_path):
    path = str(tmp_path / "m.onnx")
    _binary_model(op, onnx.helper.np_dtype_to_tensor_dtype(np.dtype(dtype)), len(a), path)
    a, b = np.array(a, dtype), np.array(b, dtype)
    want = ort_session(path).run(None, {"a": a, "b": b})[0]
    with _zq1530(path) as q:
        assert q is not None
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([a, b])
    assert got is not None
    np.testing.assert_array_equal(np.asarray(got[0]).reshape(want.shape).astype(dtype), want)


def test_whole_number_int32_outputs_keep_their_type_and_value(tmp_path):
    path = str(tmp_path / "m.onnx")
    _binary_model("Add", onnx.TensorProto.INT32, 2, path)
    with _zq1530(path) as q:
        assert q is not None
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([np.array([2 ** 24, 2 ** 30], np.int32), np.array([1, 1], np.int32)])
    assert got is not None
    assert np.asarray(got[0]).dtype == np.int32
    np.testing.assert_array_equal(np.asarray(got[0]).ravel(), [2 ** 24 + 1, 2 ** 30 + 1])


def test_whole_number_division_by_zero_fails_the_run_and_names_it(tmp_path, caplog):
    """A zero divisor fails the run with a message, and the lowest int32 over
    -1 (which ends ONNX Runtime's process) wraps; neither ends this one."""
    path = str(tmp_path / "m.onnx")
    _binary_model("Div", onnx.TensorProto.INT32, 3, path)
    with _zq1530(path) as q:
        assert q is not None
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([np.array([1, 2, 3], np.int32), np.array([1, 0, 1], np.int32)])
        assert got is None
        assert any("division by zero" in r.getMessage() for r in caplog.records)
        # The session stays usable.
        got = q.inference([np.array([1, 2, _I32.min], np.int32), np.array([1, 1, -1], np.int32)])
    assert got is not None
    np.testing.assert_array_equal(np.asarray(got[0]).ravel(), [1, 2, _I32.min])
