"""Emission support (libqelvc._emit): fixed-point factors and the NPU's
rounding, auto-pad borders, constant data conversion, the activation look-up
tables and their host emulation, sub-operation chains and the square-root
Newton loop."""
import fractions
import math

import numpy as np
import onnx
import onnx.helper as oh
import pytest
import scipy.special

from conftest import load_libqelvc, ort_session

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None


def f32(bits):
    return float(np.array([bits], dtype=np.uint32).view(np.float32)[0])


def bits(x):
    return int(np.array([x], dtype=np.float32).view(np.uint32)[0])


# ------------------------------------------------------------------ fixed point
@pytest.mark.parametrize("x, m, s", [(1.0, 16384, 14), (0.75, 24576, 15), (-1.0, -16384, 14),
                                     (0.0, 0, 0), (0.999999, 16384, 14), (float("nan"), 0, 0)])
def test_fixed16_worked_values(x, m, s):
    assert E.float_to_fixed16(x) == (m, s)


def test_fixed16_is_within_one_part_in_2_to_15():
    rng = np.random.default_rng(7)
    values = np.concatenate([rng.uniform(-1, 1, 3000) * np.exp2(rng.integers(-40, 14, 3000)),
                             [2.0 ** -48, 32767.0, -2.0 ** -20]]).astype(np.float32)
    for x in values:
        m, s = E.float_to_fixed16(float(x))
        assert 2 ** 14 <= abs(m) <= 2 ** 15
        assert abs(m * 2.0 ** -s - float(x)) <= abs(float(x)) * 2.0 ** -15


def _npu_reference(u, z, x):
    m, s = E.float_to_fixed16(x)
    exact = fractions.Fraction(m * u) / fractions.Fraction(2) ** s + z
    r = round(exact)  # Python rounds halves to even
    return max(-2 ** 31, min(2 ** 31 - 1, r))


@pytest.mark.parametrize("u, z, x, want", [(3, 5, 0.5, 6), (5, 0, 0.5, 2), (-5, 0, 0.5, -2),
                                           (7, 9, 0.0, 9), (2 ** 40, 0, 0.75, 2 ** 31 - 1),
                                           (-2 ** 40, 0, 0.75, -2 ** 31)])
def test_npu_multiply_add_worked_values(u, z, x, want):
    assert E.npu_multiply_add(u, z, x) == want


def test_npu_multiply_add_rounds_like_exact_arithmetic():
    rng = np.random.default_rng(3)
    for _ in range(2000):
        u = int(rng.integers(-2 ** 20, 2 ** 20))
        z = int(rng.integers(-128, 128))
        x = float(np.float32(rng.uniform(-4, 4)))
        assert E.npu_multiply_add(u, z, x) == _npu_reference(u, z, x)


def test_npu_multiply_add_at_the_edges_of_its_64_bit_form():
    """Values of up to 36 bits with shifts of up to 24 (up to 46 for zero
    points of at most 2^15) are computed in 64 bits, the others in 128: both
    round as exact arithmetic does, at the borders between them, at exact
    ties and with zero points of any 32-bit value."""
    rng = np.random.default_rng(11)
    values = [2 ** 36 - 1, 2 ** 36, 2 ** 35 + 1, 1, 0, 3, 2 ** 40 + 7]
    values += [int(v) for v in rng.integers(-2 ** 37, 2 ** 37, 40)]
    values += [-v for v in values]
    # Shifts 23 to 26 about 2^-9 to 2^-12; factors of 2^15 and more shift by
    # less than 0.
    factors = [2.0 ** -9 * 1.5, 2.0 ** -10 * 1.25, 2.0 ** -10, 2.0 ** -11 * 1.75, 2.0 ** -12 * 1.001,
               0.5, 1.0, 40000.0, -3.0e-4, float(np.float32(rng.uniform(-1e-3, 1e-3)))]
    # Shifts 45 to 47 (2^-31 x 1.5, 2^-32 x 1.3 and x 1.999, 2^-33 x 1.3).
    factors += [2.0 ** -31 * 1.5, -(2.0 ** -32) * 1.3, 2.0 ** -32 * 1.999, 2.0 ** -33 * 1.3]
    zero_points = [0, 1, -1, 127, -128, 32767, 32768, -32768, 32769, -32769, 2 ** 31 - 1, -2 ** 31]
    for u in values:
        for x in factors:
            for z in zero_points:
                assert E.npu_multiply_add(u, z, x) == _npu_reference(u, z, x), (u, z, x)
    # Exact ties: 2^-s is m = 2^14 with a shift of s + 14, so u / 2^s is a
    # half for u = (2k + 1) 2^(s - 1).
    for s in (1, 5, 10, 11, 12, 20, 31, 32, 33):
        for k in (0, 1, 2, 5, -3, 2 ** 20):
            u = (2 * k + 1) * 2 ** (s - 1)
            for z in (3, -32768, 40000):
                assert E.npu_multiply_add(u, z, 2.0 ** -s) == _npu_reference(u, z, 2.0 ** -s), (u, z, s)


# ------------------------------------------------------------------ auto pad
def test_auto_pad_worked_values():
    assert E.compute_auto_pad([1, 8, 4, 4], [1, 8, 8, 8], [3, 3], [2, 2], 1, [], [1, 1],
                              "NOTSET") == [0, 0, 1, 1]
    assert E.compute_auto_pad([1, 8, 4, 4], [1, 8, 8, 8], [3, 3], [2, 2], 1, [], [],
                              "SAME_UPPER") == [0, 0, -1, -1]
    assert E.compute_auto_pad([1, 8, 4, 4], [1, 8, 8, 8], [3, 3], [2, 2], 1, [], [],
                              "SAME_LOWER") == [-1, -1, 0, 0]
    assert E.compute_auto_pad([1, 8, 4, 4], [1, 8, 8, 8], [3, 3], [2, 2], 1, [], [],
                              "VALID") == [0, 0, 0, 0]


def _conv_transpose(x, w, **attrs):
    node = oh.make_node("ConvTranspose", ["x", "w"], ["y"], **attrs)
    graph = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", 1, x.shape)],
                          [oh.make_tensor_value_info("y", 1, None)],
                          [onnx.numpy_helper.from_array(w, "w")])
    model = oh.make_model(graph, opset_imports=[oh.make_opsetid("", 13)])
    inferred = onnx.shape_inference.infer_shapes(model)
    dims = [d.dim_value for d in inferred.graph.output[0].type.tensor_type.shape.dim]
    y = ort_session(model.SerializeToString(),
                    providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
    return dims, y


@pytest.mark.parametrize("mode", ["SAME_UPPER", "SAME_LOWER"])
@pytest.mark.parametrize("size, kernel, stride", [((5, 4), (3, 3), (2, 2)), ((4, 7), (4, 2), (2, 3)),
                                                  ((3, 3), (5, 5), (1, 1)), ((6, 2), (2, 3), (3, 1))])
def test_auto_pad_moves_the_borders_as_onnx_does(mode, size, kernel, stride):
    """The borders the rule moves crop ONNX Runtime's full (VALID) result into
    the auto-padded one, whose size ONNX shape inference gives."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal((1, 2) + size).astype(np.float32)
    w = rng.standard_normal((2, 3) + kernel).astype(np.float32)
    out_dims, y = _conv_transpose(x, w, auto_pad=mode, strides=list(stride))
    _, full = _conv_transpose(x, w, strides=list(stride))
    top, left, bottom, right = E.compute_auto_pad([1, 2, *size], out_dims, list(kernel),
                                                  list(stride), 1, [], [], mode)
    assert full.shape[2] + top + bottom == out_dims[2]
    assert full.shape[3] + left + right == out_dims[3]
    cropped = full[:, :, -top:full.shape[2] + bottom, -left:full.shape[3] + right]
    np.testing.assert_allclose(cropped, y, rtol=1e-5, atol=1e-5)


# ------------------------------------------------------------------ conversion
def test_half_conversion_equals_numpy():
    rng = np.random.default_rng(5)
    values = np.concatenate([
        [0.0, -0.0, 65504.0, 65519.99, 65520.0, 70000.0, -70000.0, 1e-8, 2 ** -24, 2 ** -25,
         3 * 2 ** -26, 6.1e-5, np.inf, -np.inf],
        rng.standard_normal(5000) * np.exp2(rng.integers(-26, 17, 5000))]).astype(np.float32)
    got = E.convert("float16", values)
    want = values.astype(np.float16).view(np.uint16)
    np.testing.assert_array_equal(got, want)
    nan = E.convert("float16", np.array([np.nan, -np.nan], dtype=np.float32))
    assert list(nan & 0x7FFF) == [0x7E00, 0x7E00]


@pytest.mark.parametrize("to, dtype", [("int8", np.int8), ("int16", np.int16), ("int32", np.int32)])
def test_quantisation_rounds_to_nearest_and_saturates(to, dtype):
    info = np.iinfo(dtype)
    values = np.array([1.9, -1.9, 100.0, -100.0, 1.25, 1.75, 0.0, 3e9, -3e9, 1e5], dtype=np.float32)
    got = E.convert(to, values, [0.5], [3])
    want = np.clip(np.rint(values.astype(np.float64) * 2.0 + 3), info.min, info.max).astype(dtype)
    np.testing.assert_array_equal(got, want)
    # The decided fault: 100.0 saturates, it never wraps to -53.
    assert E.convert("int8", np.array([100.0], np.float32), [0.5], [3])[0] == 127


# ------------------------------------------------------------------ look-up tables
REFERENCE = {
    "sigmoid": lambda x: scipy.special.expit(x),
    "tanh": np.tanh,
    "softplus": lambda x: np.log1p(np.exp(x)),
    "hardswish": lambda x: x * np.clip(x + 3, 0, 6) / 6,
    "mish": lambda x: x * np.tanh(np.log1p(np.exp(x))),
    "swish": lambda x: x * scipy.special.expit(x),
    "gelu": lambda x: 0.5 * x * (1 + scipy.special.erf(x / np.sqrt(2))),
}


def _sample_points(t):
    i = np.arange(513, dtype=np.float32)
    lower = i * np.float32(t["lowerStep"]) + np.float32(t["rangeMin"])
    upper = i * np.float32(t["upperStep"]) + np.float32(t["upperStart"])
    return np.concatenate([lower, upper[1:]]).astype(np.float64)


@pytest.mark.parametrize("kind", sorted(REFERENCE))
def test_tables_sample_their_function(kind):
    t = E.lut(kind)
    table = np.array(t["table"])
    assert len(table) == 1025 and len(t["tableDeltas"]) == 1024
    assert len(t["lowerTable"]) == len(t["upperTable"]) == 513
    assert len(t["lowerDeltas"]) == len(t["upperDeltas"]) == 512
    assert table[512] == t["lowerTable"][512] == t["upperTable"][0]
    np.testing.assert_array_equal(np.diff(table), t["tableDeltas"])
    x = _sample_points(t)
    want = REFERENCE[kind](x) * 32767 * t["outputScale"]
    assert np.max(np.abs(table - want)) <= 1.0 + 1e-3 * np.max(np.abs(want)) / 1000
    if t["outputScale"] != 1.0:  # the table's largest value is the full scale
        assert abs(table[-1] - 32767) <= 1


def test_table_worked_values():
    # Sigmoid's range is 16384 / 1472: 32768 indices at the input scale
    # 1472, a float16 number; 512 entries a half.
    s = E.lut("sigmoid")
    r = np.float32(16384 / 1472)
    assert bits(s["rangeMax"]) == bits(-s["rangeMin"]) == bits(r) == 0x41321643
    assert bits(s["inputScale"]) == bits(np.float32(1472))
    assert bits(s["lowerStep"]) == bits(s["upperStep"]) == bits(r / np.float32(512))
    ends = np.rint(scipy.special.expit([-float(r), 0.0, float(r)]) * 32767)  # 0.48, 16383.5, 32766.52
    assert (s["table"][0], s["table"][512], s["table"][1024]) == tuple(ends) == (0, 16384, 32767)
    t = E.lut("tanh")
    r = np.float32(16384 / 2752)
    assert bits(t["rangeMax"]) == bits(r) == 0x40be82fa and bits(t["inputScale"]) == bits(np.float32(2752))
    assert (t["table"][0], t["table"][512], t["table"][1024]) == (-32767, 0, 32767)  # 1 - tanh(r) = 1.35e-5
    h = E.lut("hardswish")
    assert (h["rangeMin"], h["rangeMax"], h["inputScale"]) == (-4.0, 4.0, 4096.0)
    assert (h["table"][0], h["table"][512], h["table"][1024]) == (0, 0, 32767)
    assert h["rightSlopeFixed"] == 2.0  # 1 x (1 / 4) x 8
    m = E.lut("mish")
    assert m["midpoint"] == -4.0 and m["inputScale"] == 1600.0
    assert m["lowerStep"] == m["upperStep"] == np.float32(np.float32(-4) - np.float32(-14.24)) / np.float32(512)
    sp = E.lut("softplus")
    r = np.float32(16384 / 1808)
    assert bits(sp["rangeMax"]) == bits(r) and sp["inputScale"] == 1808.0
    assert sp["leftSlopeFixed"] == 0.0 and abs(sp["rightSlope"] - scipy.special.expit(float(r))) < 1e-7
    assert abs(sp["rightSlopeFixed"] - sp["rightSlope"] * sp["outputScale"] * 2 * float(r)) < 1e-6
    assert E.lut("swish")["inputScale"] == 1472.0
    assert (E.lut("gelu")["rangeMin"], E.lut("gelu")["rangeMax"]) == (-3.0, 3.0)
    assert E.lut("elu", [1.0])["inputScale"] == 3072.0
    # The output scale makes the largest value the full scale.
    for kind in ("softplus", "hardswish", "mish", "swish", "gelu"):
        t = E.lut(kind)
        assert abs(t["outputScale"] * REFERENCE[kind](float(np.float32(t["rangeMax"]))) - 1) < 2e-7, kind
    hs = E.lut("hardsigmoid", [0.2, 0.5])
    assert (hs["rangeMin"], hs["rangeMax"]) == (-2.5, 2.5)
    assert (hs["table"][0], hs["table"][1024]) == (0, 32767)
    assert hs["rightSlopeFixed"] == hs["leftSlopeFixed"] == 0.0
    assert s["rightSlopeFixed"] == s["leftSlopeFixed"] == 0.0  # saturating


# The limits each table's function tends to below and above its range: a
# value (saturating) or the line x (slope 1) and 0. An Elu of alpha above 1
# has entries beyond the 16-bit data word, which keep its layer on the CPU.
ASYMPTOTES = {
    "sigmoid": ([], lambda x: 0.0, lambda x: 1.0),
    "tanh": ([], lambda x: -1.0, lambda x: 1.0),
    "hardsigmoid": ([0.2, 0.5], lambda x: 0.0, lambda x: 1.0),
    "softplus": ([], lambda x: 0.0, lambda x: x),
    "hardswish": ([], lambda x: 0.0, lambda x: x),
    "mish": ([], lambda x: 0.0, lambda x: x),
    "swish": ([], lambda x: 0.0, lambda x: x),
    "gelu": ([], lambda x: 0.0, lambda x: x),
    "elu": ([1.0], lambda x: -1.0, lambda x: x),
    "elu_alpha_0.5": ([0.5], lambda x: -0.5, lambda x: x),
}


# GELU's table keeps its ends at -3 and 3 (its value there, -0.004, for every
# input below): a wider table moved a language model's int8 next token.
GELU_TAILS = pytest.mark.xfail(strict=True, reason="GELU's table ends at -3 and 3, -0.004 below -3")


def _gelu_tails_known(names):
    return [pytest.param(n, marks=GELU_TAILS) if n.startswith("gelu") else n for n in names]


@pytest.mark.parametrize("name", _gelu_tails_known(sorted(ASYMPTOTES)))
def test_a_tables_ends_lie_within_an_entry_of_the_functions_asymptotes(name):
    """What lies beyond a table's range takes its end value (and its end
    slope): the end entries must be the function's limit there to within an
    entry. Sigmoid's table ended at +-6.31 (entry 59 of 32767, 0.0018, where
    the limit is 0), tanh's at +-3.02 (32611), softplus' at -4 (0.018),
    swish's at +-5.8, mish's at -6, gelu's at +-3."""
    params, below, above = ASYMPTOTES[name]
    t = E.lut(name.split("_")[0], params)
    gain = 32767 * t["outputScale"]
    lo, hi = float(np.float32(t["rangeMin"])), float(np.float32(t["rangeMax"]))
    assert abs(t["table"][0] - below(lo) * gain) <= 1, (t["table"][0], below(lo) * gain)
    assert abs(t["table"][1024] - above(hi) * gain) <= 1, (t["table"][1024], above(hi) * gain)
    # Beyond the range the saturating tables stay; the others go on at 0
    # below and (about) 1 above.
    slope = 0.0 if t["saturating"] else 1.0
    assert t["leftSlope"] == 0.0 and abs(t["rightSlope"] - slope) < 2e-4, (t["leftSlope"], t["rightSlope"])


def test_elu_tables_sample_their_alpha_and_bad_parameters_are_refused():
    # Alpha 2 goes down to 2 (e^-10 - 1) x 32767: the entries are not
    # clamped to 16 bits (that cut elu at -1).
    for alpha in (0.5, 1.0, 2.0):
        elu = E.lut("elu", [alpha])
        table = np.array(elu["table"])
        np.testing.assert_array_equal(np.diff(table), elu["tableDeltas"])
        want = alpha * np.expm1(np.minimum(_sample_points(elu), 0)) * 32767
        assert np.max(np.abs(table - want)) <= 1.0, alpha
    with pytest.raises(RuntimeError, match="HardSigmoid.*alpha 0"):
        E.lut("hardsigmoid", [0.0, 0.5])
    with pytest.raises(IndexError):
        E.lut("elu", [])
    with pytest.raises(IndexError):
        E.lut("hardsigmoid", [0.2])


def test_input_mapping():
    t = E.lut("sigmoid", zero_point=3, scale=0.05)
    m, s = E.float_to_fixed16(float(np.float32(0.05) * np.float32(t["inputScale"])))
    assert (t["inputMultiplier"], t["inputShift"]) == (m, s)
    assert t["inputOffset"] == round(m * (float(np.float32(t["midpoint"]) / np.float32(0.05)) + 3))


# ------------------------------------------------------------------ emulation
def h16(values):
    return np.asarray(values, dtype=np.float16).view(np.uint16)


def f16(words):
    return np.asarray(words, dtype=np.uint16).view(np.float16).astype(np.float64)


def test_float16_emulation_worked_values():
    # 8 (index 11776, between two entries), 100 (past the end: 32767 x 2^-15,
    # float16 1), -10 (index -14720, entry 52 of 512: rint(4.54e-5 x 32767)
    # = 1, 2^-15), -100 (past the end: 0).
    y = f16(E.lut_apply("sigmoid", "float16", h16([0.0, 8.0, 100.0, -10.0, -100.0])))
    np.testing.assert_array_equal(y, [0.5, np.float16(scipy.special.expit(8.0)), 1.0, 2.0 ** -15, 0.0])
    # Tables that do not saturate are scaled back by their output scale:
    # hard swish gives 3 at 3 (a power of two alone would give 3.998).
    y = f16(E.lut_apply("hardswish", "float16", h16([3.0, 1.0])))
    np.testing.assert_allclose(y, [3.0, 2 / 3], rtol=2e-3)


@pytest.mark.parametrize("kind", sorted(REFERENCE))
def test_float16_emulation_follows_the_function(kind):
    t = E.lut(kind)
    x = np.linspace(t["rangeMin"], t["rangeMax"], 400).astype(np.float16)
    got = f16(E.lut_apply(kind, "float16", x.view(np.uint16)))
    want = REFERENCE[kind](x.astype(np.float64))
    assert np.max(np.abs(got - want)) < 0.02 * max(1.0, np.max(np.abs(want)))


@pytest.mark.parametrize("kind", _gelu_tails_known(sorted(REFERENCE) + ["elu"]))
def test_float16_emulation_beyond_the_range_follows_the_function(kind):
    """Inputs up to 40 below and above a table's range, float16 as the NPU
    takes them, within 2e-4 (or an entry and a half where the entries are
    coarser: the interpolation's result is floored) beyond float16's
    rounding of the function. The tables ended far from the functions'
    limits (sigmoid 0.0018 below -6.31) and Elu's slope above 0 ran at 3276
    of 3276.8 index units (5.9986 for 6)."""
    params = [1.0] if kind == "elu" else []
    want_of = REFERENCE.get(kind, lambda x: np.where(x > 0, x, np.expm1(x)))
    t = E.lut(kind, params)
    entry = 1.0 / (32767 * t["outputScale"])
    x = np.concatenate([np.linspace(t["rangeMin"] - 40, t["rangeMin"], 2000),
                        np.linspace(t["rangeMax"], t["rangeMax"] + 40, 2000)]).astype(np.float16)
    got = f16(E.lut_apply(kind, "float16", x.view(np.uint16), params))
    want = want_of(x.astype(np.float64))
    half_ulp = np.spacing(np.abs(want).astype(np.float16)).astype(np.float64) / 2
    err = np.abs(got - want) - half_ulp
    worst = int(np.argmax(err))
    assert err.max() <= max(2e-4, 1.5 * entry), (float(x[worst]), got[worst], want[worst])


def test_softmax_exponentials_table_is_exact_at_the_largest_one():
    """The T3 softmax looks e^(x - max) up in its "expNeg" table over -10 .. 0,
    float16 inputs by the index scale 3276 (float16's 3276.8): its mapping
    is exact at 0, every row's largest exponential, and within 2e-4 of
    NumPy beyond float16's rounding below it. Exact at the midpoint -5, e^0
    came out 0.9988 (index 4 units low)."""
    x = np.concatenate([[0.0], np.linspace(-10.0, 0.0, 2001)]).astype(np.float16)
    got = f16(E.lut_apply("expneg", "float16", x.view(np.uint16)))
    want = np.exp(x.astype(np.float64))
    assert got[0] == 1.0
    half_ulp = np.spacing(want.astype(np.float16)).astype(np.float64) / 2
    err = np.abs(got - want) - half_ulp
    worst = int(np.argmax(err))
    assert err.max() <= 2e-4, (float(x[worst]), got[worst], want[worst])


def test_non_saturating_tables_extrapolate():
    x = np.array([5.0, 6.0, 8.0], dtype=np.float16)
    got = f16(E.lut_apply("hardswish", "float16", x.view(np.uint16)))
    np.testing.assert_allclose(got, [5.0, 6.0, 8.0], rtol=2e-3)


def test_integer_emulation_clamps_and_tracks_the_function():
    q = np.arange(-128, 128, dtype=np.int8)
    y = E.lut_apply("sigmoid", "int8", q, in_scale=0.05, in_zero_point=0, out_scale=1 / 255,
                    out_zero_point=-128)
    want = np.clip(np.rint(scipy.special.expit(q * 0.05) * 255 - 128), -128, 127)
    assert np.max(np.abs(y.astype(int) - want)) <= 1
    y16 = E.lut_apply("tanh", "int16", np.arange(-3000, 3000, 7, dtype=np.int16),
                      in_scale=1e-3, out_scale=1 / 32767)
    want16 = np.tanh(np.arange(-3000, 3000, 7) * 1e-3) * 32767
    assert np.max(np.abs(y16 - want16)) <= 8
    big = E.lut_apply("hardswish", "int8", np.array([127], np.int8), in_scale=0.1,
                      out_scale=0.01)
    assert big[0] == 127


# (function, input scale, input zero point): the int8 tables over every
# input code, each output range taken from the function's values there. The
# first row is the int8 Tanh of a concatenation of two convolutions (input
# step 6.4 / 255, output step 2 / 255): its output step is 3.2 times finer
# than its input's, so one step of difference in what it reads (a
# convolution's value at a rounding midpoint) moves it 3 steps; the table
# itself gives round(tanh) at every code.
INT8_TABLES = [("tanh", 6.4 / 255, 0), ("tanh", 0.05, 7), ("sigmoid", 0.0251, 0), ("sigmoid", 0.05, -20),
               ("softplus", 0.0251, 0), ("softplus", 0.05, 7), ("swish", 0.05, 0), ("gelu", 0.03, -5),
               ("mish", 0.04, 3)]


@pytest.mark.parametrize("kind, in_scale, in_zero", INT8_TABLES)
def test_int8_tables_give_the_rounded_function_at_every_code(kind, in_scale, in_zero):
    q = np.arange(-128, 128, dtype=np.int8)
    y = REFERENCE[kind]((q.astype(np.float64) - in_zero) * in_scale)
    out_scale = (y.max() - y.min()) / 255
    out_zero = int(np.round(-128 - y.min() / out_scale))
    got = E.lut_apply(kind, "int8", q, in_scale=in_scale, in_zero_point=in_zero, out_scale=out_scale,
                      out_zero_point=out_zero)
    want = np.clip(np.rint(y / out_scale) + out_zero, -128, 127)
    assert np.max(np.abs(got.astype(int) - want)) <= 1


@pytest.mark.parametrize("alpha", [0.7, 5.0, 50.0, 5000.0])
def test_float16_elu_emulation_of_any_alpha(alpha):
    # Beyond an alpha of a few the table's entries no longer fit its 16-bit
    # data word: the emulation computes the function itself.
    x = np.linspace(-8, 8, 801).astype(np.float16)
    got = f16(E.lut_apply("elu", "float16", x.view(np.uint16), [alpha]))
    want = np.where(x >= 0, x, alpha * np.expm1(x.astype(np.float64)))
    assert np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want))) <= 4e-3


def test_hardsigmoid_emulation_without_a_table_range():
    # An alpha so small that the bounds (1 - beta) / alpha and -beta / alpha
    # are infinite has no table: the emulation computes the function.
    x = np.linspace(-8, 8, 801).astype(np.float16)
    np.testing.assert_array_equal(f16(E.lut_apply("hardsigmoid", "float16", x.view(np.uint16), [1e-40, 0.5])),
                                  np.full(x.shape, 0.5))
    q = np.arange(-128, 128, dtype=np.int8)
    got = E.lut_apply("hardsigmoid", "int8", q, [1e-40, 0.5], in_scale=0.05, out_scale=1 / 255,
                      out_zero_point=-128)
    assert np.max(np.abs(got.astype(int) - (np.rint(0.5 * 255) - 128))) <= 1


@pytest.mark.parametrize("kind, x, want", [("hardswish", [-3, 0, 1, 3, 5], [0, 0, 0.6666667, 3, 5]),
                                           ("elu", [0.5, -1], [0.5, 0.5 * (math.exp(-1) - 1)])])
def test_float_kernels(kind, x, want):
    params = [0.5] if kind == "elu" else []
    got = E.lut_apply(kind, "float", np.array(x, np.float32), params)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)


# ------------------------------------------------------------------ sub-operation chains
def test_compute_zones():
    lstm = E.sub_graph(0)
    names = [n for n, _, _ in lstm["order"]]
    assert len(names) == 32 and names[:5] == ["fc_ii", "fc_io", "fc_if", "fc_ic", "prec_xc"]
    sizes = {n: 1 for n in names}
    sizes.update({"fc_ii": 100, "fc_io": 16, "fc_if": 0})
    z = E.sub_graph(0, sizes)
    assert z["zones"]["fc_ii"] == (0, 112) and z["zones"]["fc_io"] == (112, 16)
    assert z["zones"]["fc_if"] == (128, 0) and z["zones"]["fc_ic"] == (128, 16)
    assert z["size"] == 112 + 16 + 29 * 16
    assert E.sub_graph(8, {"sqrt": 33})["size"] == 48
    gru = [n for n, _, _ in E.sub_graph(5)["order"]]
    assert gru[5:7] == ["linear_br", "fc_rh_lbr"] and "fc_rh" not in gru and "linear_r" not in gru
    assert E.fetch_rnn_map(4)["linear_r"] == (2, 5)
    assert len(E.sub_graph(7)["order"]) == 10 and E.sub_graph(7)["order"][-1] == ("eltwise", 11, 9)


@pytest.mark.parametrize("call, message", [
    (lambda: E.sub_graph(2), "SubGraphManager: not support yet"),
    (lambda: E.sub_graph(8, {}), "SubGraphManager: sub_op has no size"),
    (lambda: E.sub_graph(20, {}), "has no SubGraphMap, Cannot init ComputeZoneMap"),
    (lambda: E.fetch_rnn_map(20), "cannot fetch RNN Map")])
def test_chain_errors(call, message):
    with pytest.raises(RuntimeError, match=message):
        call()


# ------------------------------------------------------------------ Newton loop
def test_square_root_loop_stays_within_1e_3():
    """The decided fault: 8 steps from 1.0 are far off for small variances;
    the loop the square-root users get stays within 1e-3 relative."""
    a = np.logspace(-6, np.log10(65504), 400).astype(np.float32)
    got = np.array([E.newton_sqrt(float(v)) for v in a])
    assert np.max(np.abs(got / np.sqrt(a.astype(np.float64)) - 1)) < 1e-3
    old = E.newton_sqrt(1e-5, iterations=8, initial=1.0)
    assert abs(old / math.sqrt(1e-5) - 1) > 0.4
