"""The integer rules of the chip that the quantisation simulator mirrors,
each at its limits and past them, through both host runs of an int8 build
(init_runtime(target="compiler") and init_runtime()), code for code. The
simulator reads each rule from libqelvc, where the compiled model's kernels
and emitters find it too; each case checks in the build's own table that
it lies where it says (the README's table of integer rules names them).

- The bias shift: 0, the least the chip takes (a bias of the layer's
  products' scale), and a bias too large for 32 bits at that scale, whose
  scale the quantiser lifts by powers of two (a shift of several bits).
  A negative shift is refused by every door (tests/test_bias_shift_refusal.py).
- The channel factor of a per-channel layer: 2^14 for the largest channel,
  1 for a channel at the floor of the largest over 2^14, and for one far
  below the floor (raised to it) or of weights all 0.
- The working grid of an integer Add or Sub (both operands brought to
  2^-14 of the larger scale): operands of about one scale (2^14 for the
  larger), a second operand at about 2^-14 of the first's scale (a factor
  of about 1) and at 2^-16 (about a quarter, below one step of the grid a
  code).
- The input conversion of a normalised integer model input: its factor
  1 / (std x scale) where its fixed-point form in double precision and that
  of every run part by one mantissa step; the quantiser's own conversion of
  the raw input gives the compiled run's codes, and so does the simulator.
- The integer Softmax (the compiled model's CPU kernel): in int8 (a model
  of its own quantisation, on every chip) a row of equal codes, short and
  of 2^15, one code at the largest and the rest at the least (their
  exponentials far below the top's, or 0), rows of one element, a row
  that is not the last axis, and rows whose exponentials lie within a
  hair of a float rounding boundary, where the kernel's single-precision
  exp and a correctly rounded one part and a truncated code with them;
  each code ONNX Runtime's float Softmax of the same codes (optimisations
  off) truncated toward zero and saturated, either code where that value
  lies within a float rounding of a whole one. In int16 (zv0710
  and zv0720 keep attention scores so between int8 layers) rows of equal
  codes and of one code at the largest, every tensor code for code.
- The slope of an integer LeakyRelu below the zero point, its mantissa
  shifted to 14 fractional bits toward minus infinity: -0.01 and 0.2 over
  the whole input grid, each code within a step of ONNX Runtime's.
- The conversions of a float or float16 value to an int8 or int16 code,
  rounded (half to even, NaN at the largest code) and truncated (toward
  zero, NaN at either end, by x x (1 / s) or x / s): ties, +-0, the ends of
  the range and past them, +-inf and NaN, through the compiled run's
  kernels, the simulator's steps and (rounded int8) ONNX Runtime's
  QuantizeLinear; the simulator's one-pass grid gives the rule's bits in
  every SIMD form.
"""

import os
import sys

import numpy as np
import pytest
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
sys.path.insert(0, HERE)

import test_operator_pairs as pairs  # noqa: E402
from conftest import load_libqelvc, ort_session  # noqa: E402
from exact_reference import exact_options  # noqa: E402

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "bias_shift"), reason="libqelvc is not built")

CIN, COUT, SIZE = 8, 6, 8


def _conv_model(w, b):
    """x [1, CIN, SIZE, SIZE] -> Conv 3 x 3 (pads 1) of weights ``w`` and
    bias ``b`` -> y."""
    node = helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    g = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, CIN, SIZE, SIZE])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, len(b), SIZE, SIZE])],
                          [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _weights(channel_gains, bias_values):
    rng = np.random.default_rng(7)
    w = rng.uniform(-0.5, 0.5, (COUT, CIN, 3, 3)) * np.asarray(channel_gains, np.float64)[:, None, None, None]
    return w.astype(np.float32), np.asarray(bias_values, np.float32)


# The rule's case: (weights' channel gains, bias values, the weights'
# quantisation, what the build's table must show).
CASES = {
    "bias shift 0": ([1.0] * COUT, [0.1, -0.2, 0.05, 0.0, 0.3, -0.1], "layer", ("shift", 0, 0)),
    "bias shift lifted": ([1e-6] * COUT, [3e4, -2e4, 1e4, 5e3, -3e4, 2e4], "layer", ("shift", 1, 31)),
    "channel factors at the largest and at the floor": (
        [1.0, 0.5, 2.0 ** -14, 1e-9, 0.0, 0.25], [0.1, -0.2, 0.05, 0.0, 0.3, -0.1], "channel", ("factors", 1, 16384)),
}


def _table_facts(base, xs):
    """The bias shift of the build's convolution and its channel factors,
    from the build's table through libqelvc."""
    tab = base.quantizer.quant_tab
    conv = next(n for n in base.ir.model.graph.node if n.op_type == "Conv")
    sx, sw, sb = (np.ravel(np.asarray(tab[name]["scale"], np.float32)) for name in conv.input[:3])
    return {"shift": _LIB.bias_shift(float(sb[0]), float(sw[0]), float(sx[0])),
            "factors": _LIB.channel_factors([float(s) for s in sw], float(sw.max()))}


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_each_integer_rule_at_its_limits_holds_the_same_codes_on_both_host_runs(case, platform, tmp_path,
                                                                                 monkeypatch):
    from qelv import QELV

    gains, bias, method, (fact, low, high) = CASES[case]
    w, b = _weights(gains, bias)
    xs = [np.random.default_rng(3).uniform(-2.0, 2.0, (1, CIN, SIZE, SIZE)).astype(np.float32)]
    config = QELV.config
    monkeypatch.setattr(QELV, "config", lambda self, **kwargs: config(self, quantized_method=method, **kwargs))
    runs = pairs._host_runs(_conv_model(w, b), xs, platform, True, str(tmp_path), inspect=_table_facts)
    assert not isinstance(runs, str), runs
    compiled, simulated, facts = runs
    values = np.ravel(facts[fact])
    assert low <= values.min() and values.max() <= high and (values.min() == low or fact == "shift"), values
    if fact == "factors":
        assert values.max() == high, values
    c, s = np.asarray(compiled[0], np.float64), np.asarray(simulated[0], np.float64)
    assert np.array_equal(c, s), (int(np.count_nonzero(c != s)), float(np.abs(c - s).max()))


def _sum_model(op):
    """a, b [1, CIN, SIZE, SIZE] -> ``op`` (Add or Sub) -> y."""
    shape = [1, CIN, SIZE, SIZE]
    g = helper.make_graph([helper.make_node(op, ["a", "b"], ["y"])], "g",
                          [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in ("a", "b")],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _sum_grid(base, xs):
    """The factors of the build's Add or Sub from its table through
    libqelvc."""
    tab = base.quantizer.quant_tab
    node = next(n for n in base.ir.model.graph.node if n.op_type in ("Add", "Sub"))
    sa, sb, so = (float(np.ravel(tab[name]["scale"])[0]) for name in list(node.input) + [node.output[0]])
    return _LIB.sum_grid(sa, sb, so)


# The second operand's values over the first's, and the bounds of the factor
# it enters the working grid by (the calibration's noise moves each range a
# little of its own).
SUM_CASES = {"one scale": (1.0, (16000.0, 16384.0)), "second at the grid's step": (2.0 ** -14, (0.98, 1.0)),
             "second below the grid's step": (2.0 ** -16, (0.245, 0.25))}


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("op", ["Add", "Sub"])
@pytest.mark.parametrize("case", sorted(SUM_CASES))
def test_the_working_grid_of_a_sum_holds_the_same_codes_on_both_host_runs(case, op, platform, tmp_path):
    ratio, (low, high) = SUM_CASES[case]
    rng = np.random.default_rng(5)
    a = rng.uniform(-2.0, 2.0, (1, CIN, SIZE, SIZE)).astype(np.float32)
    a.flat[:2] = [-2.0, 2.0]
    # The second operand's values those of the first, negated, times a power
    # of two: its scale exactly so.
    b = (a * np.float32(-ratio)).astype(np.float32)
    runs = pairs._host_runs(_sum_model(op), [a, b], platform, True, str(tmp_path), inspect=_sum_grid)
    assert not isinstance(runs, str), runs
    compiled, simulated, grid = runs
    assert grid[0] == 16384.0 and low <= grid[1] <= high, grid
    c, s = np.asarray(compiled[0], np.float64), np.asarray(simulated[0], np.float64)
    assert np.array_equal(c, s), (int(np.count_nonzero(c != s)), float(np.abs(c - s).max()))


# An int8 LeakyRelu of its own by its slope: its input on a grid of 256
# values from -100 (or -5) to 0, its output the negative side's alone. The
# chip multiplies a code below the zero point by the slope at 14 fractional
# bits, its 16-bit mantissa shifted right toward minus infinity: -0.01 is
# -20972 x 2^-21, -164 x 2^-14 (0.1% off; -163, the quotient toward 0, is
# 0.5% off, 1.3 codes at the end of the range, where LeakyRelu(-100) gave
# 0.9937 for ONNX Runtime's 1.0).
SLOPE_CASES = {"-0.01, a mantissa shifted by 7": (-0.01, -100.0), "0.2": (0.2, -5.0)}


@pytest.mark.parametrize("platform", ["zq1530", "zv0710", "zq1410"])
@pytest.mark.parametrize("case", sorted(SLOPE_CASES))
def test_a_negative_slope_is_taken_toward_minus_infinity_on_both_host_runs(case, platform, tmp_path):
    """Both host runs hold the same codes, each within an output step of
    ONNX Runtime's LeakyRelu of the input's codes (which lie on its grid)."""
    alpha, least = SLOPE_CASES[case]
    shape = [1, 1, 16, 16]
    x = (np.arange(256) * np.float32(-least / 255.0) + np.float32(least)).astype(np.float32).reshape(shape)
    g = helper.make_graph([helper.make_node("LeakyRelu", ["x"], ["y"], alpha=alpha)], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    runs = pairs._host_runs(m, [x], platform, True, str(tmp_path), inspect=pairs._qdq_and_output_step)
    assert not isinstance(runs, str), runs
    compiled, simulated, (_, step) = runs
    c, s = np.asarray(compiled[0], np.float64).ravel(), np.asarray(simulated[0], np.float64).ravel()
    assert np.array_equal(c, s), (int(np.count_nonzero(c != s)), float(np.abs(c - s).max()))
    want = ort_session(m.SerializeToString()).run(None, {"x": x})[0].ravel()
    off = np.abs(c - want) / step
    assert off.max() <= 1.0, [(float(v), float(a), float(b)) for v, a, b in zip(x.ravel(), c, want)][:: 51]


def _normalised_conv_model(channels, size):
    """x [1, channels, size, size] -> Conv 1 x 1 -> y."""
    w = np.random.default_rng(11).uniform(-0.5, 0.5, (2, channels, 1, 1)).astype(np.float32)
    node = helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[1, 1])
    g = helper.make_graph([node], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, size, size])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, size, size])],
                          [numpy_helper.from_array(w, "w")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


# (std, mean, the largest raw value): the input's scale, set by raw values
# from 0 to the largest, lies where 1 / (std x scale) in double precision and
# (1 / std in single precision) x (1 / scale of single precision) part by one
# step of the 16-bit mantissa (found by a numerical search of random triples).
CONVERSION_CASES = {
    "double form one step below, std near 97": (97.42306518554688, 125.71422576904297, 228.98358154296875),
    "double form one step below, std near 2": (1.8992040157318115, 29.47191047668457, 152.62644958496094),
    "double form one step above, shift 13": (92.10344696044922, 19.416431427001953, 66.38257598876953),
}


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("case", sorted(CONVERSION_CASES))
def test_the_normalised_input_has_the_compiled_runs_codes_in_the_quantiser_and_the_simulator(case, platform,
                                                                                            tmp_path):
    from types import SimpleNamespace

    from host_agreement import _compiled_dumps, compare_host_runs
    from qelv import QELV
    from qelv.api import qparam_tools as qt

    std, mean, top = CONVERSION_CASES[case]
    channels, size = 3, 32
    raw = np.random.default_rng(13).uniform(0.0, top, (1, channels, size, size)).astype(np.float32)
    raw.flat[:2] = [0.0, top]
    path = str(tmp_path / "model.onnx")
    onnx.save(_normalised_conv_model(channels, size), path)
    sample = str(tmp_path / "x.npy")
    np.save(sample, raw[0].transpose(1, 2, 0))
    dataset = str(tmp_path / "dataset.txt")
    with open(dataset, "w") as f:
        f.write(sample + "\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[mean] * channels],
                        std_values=[[std] * channels]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=dataset) == 0
        base = q.qelv_base
        entry = dict(base.quantizer.quant_tab["x_int8"])
        # The quantiser's own conversion of the raw input, as it takes an
        # integer model input with the normalisation folded in.
        ir = SimpleNamespace(qat=False, opt_level=3, inputs=["x"], node=[], consts=[])
        qt._add_qmode(ir, {"x": entry}, {"inputs_meta": {"attrs": {"x": {
            "shape": [1, channels, size, size], "mean": [mean] * channels, "std": [std] * channels}}}})
        assert entry.get("qmode") == "fuse_mean_std", entry
        scale, zp = np.float32(entry["scale"][0]), np.float32(entry["zero_point"][0])
        quantised = np.rint(qt.fake_tensor(raw, entry) / scale) + zp
        work = str(tmp_path / "dumps")
        os.makedirs(work)
        _, converted, _ = _compiled_dumps(base, [raw], ["nchw"], work)
        compiled = np.asarray(converted[_LIB.dump_name("x")][1], np.float64).reshape(raw.shape)
        assert np.array_equal(quantised, compiled), int(np.count_nonzero(quantised != compiled))
        rows = {r["name"]: r for r in compare_host_runs(q, [raw])}
        assert rows["x_int8"]["differ"] == 0, rows["x_int8"]
    finally:
        q.release()


def _qdq_softmax(x, axis, sx, zx, sy, zy):
    """x -> int8 codes (sx, zx) -> Softmax over ``axis`` -> int8 codes (sy,
    zy) -> y: a model of its own quantisation."""
    inits = [numpy_helper.from_array(np.array(v, t), n) for n, v, t in
             [("sx", sx, np.float32), ("zx", zx, np.int8), ("sy", sy, np.float32), ("zy", zy, np.int8)]]
    return pairs._model([helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"]),
                         helper.make_node("DequantizeLinear", ["xq", "sx", "zx"], ["xd"]),
                         helper.make_node("Softmax", ["xd"], ["p"], axis=axis),
                         helper.make_node("QuantizeLinear", ["p", "sy", "zy"], ["pq"]),
                         helper.make_node("DequantizeLinear", ["pq", "sy", "zy"], ["y"])], x, inits)


def _rows(shape, top, low, rows):
    """Codes of ``shape`` (rows along the last axis): row k is ``rows[k]``
    of the forms "equal" (every code ``top``), "one top" (the first code
    ``top``, the rest ``low``), or a list of codes; random codes between
    ``low`` and ``top`` after them."""
    codes = np.random.default_rng(17).integers(low, top + 1, shape).reshape(-1, shape[-1])
    for k, form in enumerate(rows):
        codes[k] = top if form == "equal" else low if form == "one top" else form
        if form == "one top":
            codes[k, 0] = top
    return codes.reshape(shape)


# The Softmax's case: (input shape, axis, input scale and zero point, output
# scale and zero point, the input's codes). The last three: e^-s for the
# input's step s (codes 0 and -1) lies within 5e-8 of a step of a float
# rounding boundary, where the compiled model's single-precision exp rounds
# the other way from the correctly rounded value; the output's step puts the
# truncated code right there (the simulator took a correctly rounded exp:
# one code apart).
_HAIR = [(-float.fromhex(d), float.fromhex(o)) for d, o in (
    ("-0x1.66000cp-9", "0x1.2c369ap-8"), ("-0x1.d75db8p-9", "0x1.03988ap-8"), ("-0x1.e2ae3ep-9", "0x1.1191c8p-8"))]
SOFTMAX_CASES = {
    "equal codes, short and long rows": ([1, 1, 2, 2 ** 15], 3, (0.05, 3), (1 / 255, -128), ["equal", "equal"]),
    "one code at the largest, the rest at the least": ([1, 2, 4, 32], 3, (0.05, 3), (1 / 256, -128),
                                                       ["one top"] * 8),
    "one at the largest, the rest's exponentials 0": ([1, 1, 2, 16], 3, (0.9, 0), (1 / 127, 0),
                                                      ["one top", "one top"]),
    "rows of one element": ([1, 4, 8, 1], 3, (0.05, 3), (1 / 256, -128), []),
    "rows from the second axis": ([1, 4, 8, 4], 1, (0.05, 3), (1 / 256, -128), ["equal", "one top"]),
}
SOFTMAX_CASES.update({"exp a hair off a rounding boundary {}".format(k): (
    [1, 1, 1, 2], 3, (sx, 0), (so, -128), [[0, -1]]) for k, (sx, so) in enumerate(_HAIR)})


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_an_int8_softmax_at_its_limits_holds_the_same_codes_on_both_host_runs(platform, tmp_path):
    bad = []
    for name, (shape, axis, (sx, zx), (sy, zy), rows) in SOFTMAX_CASES.items():
        x = ((_rows(shape, 127, -128, rows) - zx) * np.float32(sx)).astype(np.float32)
        model = _qdq_softmax(x, axis, sx, zx, sy, zy)
        work = tmp_path / "{}".format(len(bad)) / name.replace(" ", "_").replace(",", "")
        work.mkdir(parents=True)
        runs = pairs._host_runs(model, [x], platform, False, str(work))
        if isinstance(runs, str) or any(isinstance(r, str) for r in runs):
            bad.append("{}: {}".format(name, runs))
            continue
        step = np.float64(np.float32(sy))
        compiled, simulated = (np.rint(np.asarray(r[0], np.float64).ravel() / step) + zy for r in runs)
        if not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} codes apart".format(name, int((compiled != simulated).sum()), compiled.size))
        off = _not_truncated_by_onnx_runtime(model, x, compiled, step, zy)
        if off:
            bad.append("{}: {}".format(name, off))
    assert not bad, "\n".join(bad)


def _not_truncated_by_onnx_runtime(model, x, codes, step, zero_point, rounded=False):
    """What of the int8 ``codes`` is not ONNX Runtime's float result "p" of
    ``model`` on ``x`` (optimisations off) on the grid of ``step`` and
    ``zero_point``, truncated toward zero and saturated (either code where
    that value lies within the two runtimes' float rounding of a whole
    one); ``rounded``: rounded to the nearest code instead (either code
    within 10^-2 of a step of a half one); "" where every code is."""
    floats = onnx.ModelProto()
    floats.CopyFrom(model)
    floats.graph.output.append(helper.make_tensor_value_info("p", TensorProto.FLOAT, None))
    p = ort_session(floats.SerializeToString(), exact_options()).run(["p"], {"x": x})[0]
    v = p.astype(np.float64).ravel() / step + zero_point
    low, high = (np.clip(np.rint(v + d) if rounded else np.trunc(v + d), -128, 127)
                 for d in ((-1e-2, 1e-2) if rounded else (-1e-3, 1e-3)))
    off = (codes != low) & (codes != high)
    return "{} of {} codes not ONNX Runtime's result {} (at {:.4f}: {:g})".format(
        int(off.sum()), off.size, "rounded" if rounded else "truncated", v[off][0], codes[off][0]) \
        if off.any() else ""


def _int16_softmax_model(x, v):
    """x -> Mul by 0.5 -> Softmax over the last axis -> MatMul by v -> y,
    which zv0710 and zv0720 keep in int16 between int8 layers."""
    return pairs._model([helper.make_node("Mul", ["x", "half"], ["t"]),
                         helper.make_node("Softmax", ["t"], ["p"], axis=3),
                         helper.make_node("MatMul", ["p", "v"], ["y"])], {"x": x, "v": v},
                        [numpy_helper.from_array(np.array(0.5, np.float32), "half")])


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
def test_an_int16_softmax_at_its_limits_holds_the_same_codes_on_both_host_runs(platform, tmp_path, monkeypatch):
    from host_agreement import build, compare_host_runs

    monkeypatch.chdir(tmp_path)
    shape, depth = [1, 1, 8, 2048], 8
    rng = np.random.default_rng(19)

    def sample():
        # Rows of equal values at the range's top and at its bottom, of one
        # value at the top and the rest at the bottom, then random ones.
        x = rng.uniform(-6.0, 6.0, shape).astype(np.float32)
        x[0, 0, :4] = [[6.0], [-6.0], [-6.0], [-6.0]]
        x[0, 0, 2:4, 0] = 6.0
        return [x, rng.standard_normal(shape[:2] + [shape[3], depth]).astype(np.float32)]

    calibration = [sample() for _ in range(3)]
    path = str(tmp_path / "model.onnx")
    onnx.save(_int16_softmax_model(*calibration[0]), path)
    q = build(path, calibration, platform, str(tmp_path))
    try:
        table = q.qelv_base.quantizer.quant_tab
        assert table["p"]["dtype"] == "int16", table["p"]
        rows = compare_host_runs(q, sample())
    finally:
        q.release()
    assert any(r["name"] == "p" and r["dtype"] == "int16" for r in rows), rows
    bad = ["{name} ({operator[0]}, {dtype}): {differ} of {size} codes apart".format(**r) for r in rows if r["differ"]]
    assert not bad, "\n".join(bad)


# The conversions of a float to an integer code, at their limits and past
# them: ties on both sides of a code (even and odd), the codes next to 0 from
# both signs and +-0, the ends of the range and a half and one past them,
# far past, +-inf and NaN (of both signs). In code steps; a step of 2^-2
# makes every value and its product by 1 / step exact.
def _limit_steps(least, largest):
    steps = [0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.999, -0.999, 1.0, -1.0, 7.49, -7.51,
             largest - 0.5, largest, largest + 0.49, largest + 0.5, largest + 1.0, largest + 2.0,
             least + 0.5, least, least - 0.49, least - 0.5, least - 1.0, least - 2.0, 1e30, -1e30]
    return np.array(steps + [np.inf, -np.inf, np.nan, -np.nan], np.float32)


STEP = 0.25
# (source type, code type, zero point): each of the compiled run's
# conversions of a float or float16 tensor to codes.
CONVERSION_RULE_CASES = {
    "float32 to int8": (TensorProto.FLOAT, TensorProto.INT8, 0),
    "float32 to int8, a zero point": (TensorProto.FLOAT, TensorProto.INT8, -3),
    "float16 to int8": (TensorProto.FLOAT16, TensorProto.INT8, 0),
    "float32 to int16": (TensorProto.FLOAT, TensorProto.INT16, 0),
    "float32 to int16, a zero point": (TensorProto.FLOAT, TensorProto.INT16, 5),
    "float16 to int16": (TensorProto.FLOAT16, TensorProto.INT16, 0),
}
_RANGE = {TensorProto.INT8: (-128, 127), TensorProto.INT16: (-32768, 32767)}
_KIND = {TensorProto.FLOAT: 1, TensorProto.FLOAT16: 10, TensorProto.INT8: 3, TensorProto.INT16: 5}
_NAME = {TensorProto.FLOAT: "float32", TensorProto.FLOAT16: "float16", TensorProto.INT8: "int8",
         TensorProto.INT16: "int16"}


def _one_node_model(node, inputs, output):
    g = helper.make_graph([node], "g", [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
                          [helper.make_tensor_value_info(*output)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _read_back(codes, scale, zero_point):
    """The float32 values of ``codes`` as the compiled run dequantises
    them: (q - z) x s of the whole number q - z (so never -0)."""
    return (np.asarray(codes, np.int64) - zero_point).astype(np.float32) * np.float32(scale)


@pytest.mark.parametrize("case", sorted(CONVERSION_RULE_CASES))
def test_a_conversion_at_its_limits_gives_the_rules_codes_on_both_host_runs(case):
    """A cxDataConvert of a float or float16 tensor to int8 or int16: the
    compiled run's codes are the rule's (grid_codes), NaN at the largest
    code; the simulator's read-back values have their bits. Beside ONNX
    Runtime's QuantizeLinear (float32 to int8, the finite values): the same
    codes, but where the zero point is odd and x / s a tie: ONNX Runtime
    rounds x / s and adds the zero point, the chip rounds the sum, a code
    apart there."""
    import interpreter_support as isup
    from types import SimpleNamespace

    from qelv.api.simulator import fake_float_conversion

    source, target, zp = CONVERSION_RULE_CASES[case]
    least, largest = _RANGE[target]
    steps = _limit_steps(least - zp, largest - zp)
    with np.errstate(over="ignore"):
        x = (steps * np.float32(STEP)).astype(np.float16 if source == TensorProto.FLOAT16 else np.float32)
    shape = [1, x.size]
    node = helper.make_node("cxDataConvert", ["x"], ["y"], i_dtype=_NAME[source], o_dtype=_NAME[target])
    model = _one_node_model(node, [("x", source, shape)], ("y", target, shape))
    overrides = {"x": {"kind": _KIND[source]}, "y": {"kind": _KIND[target], "scale": [STEP], "zero_point": [zp]}}
    status, error, out = isup.run(model, {"x": x.reshape(shape)}, overrides)
    assert status == 0, error
    compiled = out["y"].ravel().astype(np.int64)
    rule = _LIB.grid_codes(x.astype(np.float32), STEP, zp, least, largest).astype(np.int64)
    assert np.array_equal(compiled, rule), [(float(v), int(c), int(r)) for v, c, r in zip(x, compiled, rule) if c != r]
    assert rule[np.isnan(x)].tolist() == [largest, largest]
    par = {"dtype": _NAME[target], "scale": [STEP], "zero_point": [zp]}
    simulated = fake_float_conversion(node, {"x": x.astype(np.float32)}, SimpleNamespace(inputs=[]),
                                      {"x": {"dtype": _NAME[source]}}, par)
    want = _read_back(compiled, STEP, zp)
    assert np.array_equal(simulated.view(np.uint32), want.view(np.uint32)), \
        [(float(v), float(s), float(w)) for v, s, w in zip(x, simulated, want) if s.tobytes() != w.tobytes()]
    if target == TensorProto.INT8 and source == TensorProto.FLOAT:
        from conftest import ort_session
        import onnxruntime

        q = helper.make_node("QuantizeLinear", ["x", "s", "z"], ["y"])
        g = helper.make_graph([q], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.INT8, shape)],
                              [numpy_helper.from_array(np.array(STEP, np.float32), "s"),
                               numpy_helper.from_array(np.array(zp, np.int8), "z")])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
        m.ir_version = 7
        options = onnxruntime.SessionOptions()
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
        ort = ort_session(m.SerializeToString(), options).run(None, {"x": x.reshape(shape)})[0].ravel()
        finite = np.isfinite(x)
        apart = ort[finite].astype(np.int64) - compiled[finite]
        ties = np.abs(steps[finite] - np.trunc(steps[finite])) == 0.5
        assert np.all((apart == 0) | (ties & (np.abs(apart) == 1) & (zp % 2 == 1))), \
            [(float(v), int(a)) for v, a in zip(x[finite], apart) if a]


# The truncating results of the CPU's int8 kernels built around a float
# computation, at their limits: the output's step 0.8 of the input's, so
# that the input codes lie on wholes, quarters and halves of the output grid
# (1.25 steps a code), up to and past both ends. (operator, scaling form of
# the rule). The steps (input, output): on steps of 1 and 0.8 x / s and
# x x (1 / s) give the same codes; on 0.375 and 0.3 they part at 24 of the
# 256 (x / 0.3 a hair below a whole number where x x (1 / 0.3) is on it).
TRUNCATION_RULE_CASES = {"Pow of exponent 1 (reciprocal)": ("Pow", False), "Div by 1 (quotient)": ("Div", True),
                         "ReduceMean of one row (quotient)": ("ReduceMean", True),
                         "ReduceSum of one row (quotient)": ("ReduceSum", True)}


@pytest.mark.parametrize("case", sorted(TRUNCATION_RULE_CASES))
@pytest.mark.parametrize("zp", [0, 7])
@pytest.mark.parametrize("sx, sy, parted", [(1.0, 0.8, 0), (0.375, 0.3, 24)])
def test_a_truncated_result_at_its_limits_gives_the_rules_codes_on_both_host_runs(case, zp, sx, sy, parted):
    """The int8 codes of a truncated result: the compiled run's kernel, the
    rule (grid_codes with truncate), NumPy's truncation of the same single
    precision form and the simulator's fake_truncated (read back) hold the
    same codes, -128 at and below the least and 127 above the largest."""
    import interpreter_support as isup

    from qelv.api.simulator import fake_truncated

    op, quotient = TRUNCATION_RULE_CASES[case]
    codes = np.arange(-128, 128, dtype=np.int8)
    shape = [1, codes.size]
    overrides = {"x": {"kind": 3, "scale": [sx], "zero_point": [0]},
                 "y": {"kind": 3, "scale": [sy], "zero_point": [zp]}}
    inputs = {"x": codes.reshape(shape)}
    if op == "Pow":
        node = helper.make_node("Pow", ["x", "e"], ["y"])
        model = _one_node_model(node, [("x", TensorProto.INT8, shape)], ("y", TensorProto.INT8, shape))
        model.graph.initializer.append(numpy_helper.from_array(np.array([1.0], np.float32), "e"))
    elif op != "Div":
        node = helper.make_node(op, ["x"], ["y"], axes=[0])
        model = _one_node_model(node, [("x", TensorProto.INT8, shape)], ("y", TensorProto.INT8, shape))
    else:
        node = helper.make_node("Div", ["x", "d"], ["y"])
        model = _one_node_model(node, [("x", TensorProto.INT8, shape), ("d", TensorProto.INT8, [1])],
                                ("y", TensorProto.INT8, shape))
        overrides["d"] = {"kind": 3, "scale": [1.0 / 64], "zero_point": [0]}
        inputs["d"] = np.array([64], np.int8)
    status, error, out = isup.run(model, inputs, overrides)
    assert status == 0, error
    compiled = out["y"].ravel().astype(np.int64)
    # Pow(x, 1), x / 1 and a reduction of one row give the dequantised input
    # itself.
    values = (codes.astype(np.float32) * np.float32(sx)).astype(np.float32)
    forms = {True: values / np.float32(sy), False: values * (np.float32(1) / np.float32(sy))}
    assert np.count_nonzero(np.trunc(forms[True]) != np.trunc(forms[False])) == parted
    rule = _LIB.grid_codes(values, sy, zp, -128, 127, truncate=True, quotient=quotient).astype(np.int64)
    assert np.array_equal(rule, np.clip(np.trunc(forms[quotient] + np.float32(zp)), -128, 127))
    assert np.array_equal(compiled, rule), [(float(v), int(c), int(r)) for v, c, r in zip(values, compiled, rule)
                                            if c != r]
    assert rule.min() == -128 and rule.max() == 127
    par = {"dtype": "int8", "scale": [sy], "zero_point": [zp]}
    simulated = fake_truncated(values, par, ("quotient" if quotient else "reciprocal", "bottom"))
    want = _read_back(compiled, sy, zp)
    assert np.array_equal(simulated.view(np.uint32), want.view(np.uint32)), \
        [(float(v), float(s), float(w)) for v, s, w in zip(values, simulated, want) if s.tobytes() != w.tobytes()]


# The simulator's one-pass grid (libvecmath.fake_grid) in each of its forms
# against the rule's codes read back: (truncate, quotient, NaN at the top),
# int8 and int16, zero points 0 and off 0, over the limit values repeated so
# that the vector loops and the tail both take each.
GRID_FORMS = {"rounded": (False, False, False), "truncated": (True, False, False),
              "truncated quotient": (True, True, False), "truncated, NaN at the top": (True, False, True)}


@pytest.mark.parametrize("form", ["avx512", "avx2", "scalar"])
def test_the_simulators_grid_gives_the_rules_bits_in_every_simd_form(form, tmp_path):
    import subprocess

    import libvecmath

    forms = ("avx512", "avx2", "scalar")
    if form not in forms[forms.index(libvecmath.cpu_simd_form()):]:
        pytest.skip("this processor has no {} form".format(form))
    cases = []
    for (least, largest) in ((-128, 127), (-32768, 32767)):
        for zp in (0, -3):
            for scale in (STEP, 0.1):
                x = np.tile(_limit_steps(least - zp, largest - zp) * np.float32(scale), 3)[:-5]
                cases.append((x.astype(np.float32), scale, zp, least, largest))
    np.save(str(tmp_path / "values.npy"), np.stack([c[0] for c in cases]))
    child = (
        "import numpy as np, libvecmath\n"
        f"assert libvecmath.simd_form() == {form!r}, libvecmath.simd_form()\n"
        f"xs = np.load({str(tmp_path / 'values.npy')!r})\n"
        "out = []\n"
        f"for x, (scale, zp, lo, hi) in zip(xs, {[c[1:] for c in cases]!r}):\n"
        f"    for truncate, quotient, nan_top in {sorted(GRID_FORMS.values())!r}:\n"
        "        out.append(libvecmath.fake_grid(x, np.float32(scale), np.float32(zp), lo, hi, truncate,\n"
        "                                        quotient=quotient, nan_top=nan_top))\n"
        f"np.save({str(tmp_path / 'out.npy')!r}, np.stack(out))\n")
    env = dict(os.environ, QELV_SIMD=form, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for older in ("QELV_VECMATH_NO_AVX512", "QELV_INTERPRETER_NO_AVX512"):
        env.pop(older, None)
    done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = iter(np.load(str(tmp_path / "out.npy")))
    bad = []
    for x, scale, zp, lo, hi in cases:
        for truncate, quotient, nan_top in sorted(GRID_FORMS.values()):
            codes = _LIB.grid_codes(x, scale, zp, lo, hi, truncate=truncate, quotient=quotient, nan_top=nan_top)
            want, y = _read_back(codes, np.float32(scale), zp), next(got)
            off = y.view(np.uint32) != want.view(np.uint32)
            bad += [(lo, zp, scale, truncate, quotient, nan_top, float(v), float(a), float(b))
                    for v, a, b in zip(x[off], y[off], want[off])][:3]
    assert not bad, bad


# The conversion of a float model input to its integer codes: (means, stds,
# code type, zero point, source shape NCHW, or a three-dimensional one the
# compiled run converts per tensor). At most four channels take the
# fixed-point form, more the single-precision one.
INPUT_CONVERSION_CASES = {
    "fixed point, int8": ([0.5, -1.0, 2.0], [0.25, 0.5, 1.5], "int8", 0, (1, 3, 3, 23)),
    "fixed point, int8, a zero point": ([0.5, -1.0, 2.0], [0.25, 0.5, 1.5], "int8", -3, (1, 3, 3, 23)),
    "fixed point, int16": ([0.5], [0.25], "int16", 0, (1, 1, 3, 23)),
    "single precision, int8": ([-1.0] * 5, [0.5] * 5, "int8", 0, (1, 5, 3, 23)),
    "single precision, int16": ([1.0] * 6, [0.75] * 6, "int16", 0, (1, 6, 3, 23)),
    "per tensor, int8": ([0.5], [0.25], "int8", 0, (1, 3, 23)),
    # Factors 1 / (std x scale) at the fixed-point form's limit (a scale of
    # 1/16): 2^15 and one float step past it, and 32767.75, whose mantissa
    # rounds to 2^15 (a shift of -1), take the single-precision form, every
    # channel with them; 2^15 - 16 is the largest that the form holds here.
    "a factor of 2^15, int8": ([0.5], [2.0 ** -11], "int8", 0, (1, 1, 3, 23)),
    "a factor of 2^15, int16": ([0.5], [2.0 ** -11], "int16", 5, (1, 1, 3, 23)),
    "a factor one past 2^15": ([-0.25], [0.0004882811917923391], "int8", -3, (1, 1, 3, 23)),
    "a factor whose mantissa rounds to 2^15": ([0.5], [0.0004882849752902985], "int8", 0, (1, 1, 3, 23)),
    "a factor of 2^15 in one channel of three": ([0.5, -1.0, 2.0], [0.25, 2.0 ** -11, 1.5], "int8", 2,
                                                  (1, 3, 3, 23)),
    "the largest factor the fixed point holds": ([0.5], [1 / 2047.0], "int16", 0, (1, 1, 3, 23)),
}


@pytest.mark.parametrize("form", ["avx512", "avx2", "scalar", "NumPy steps"])
@pytest.mark.parametrize("case", sorted(INPUT_CONVERSION_CASES))
def test_the_simulators_input_conversion_reads_back_the_compiled_runs_codes(case, form, tmp_path):
    """A float model input at the conversion's limits (the codes next to the
    zero point from both sides, ties of both parities, the range's ends and
    past them): the simulator's conversion, natively in each SIMD form and
    by its NumPy steps, reads back the codes of the compiled run's input
    conversion bit for bit (+0 at the zero point, never -0)."""
    import subprocess

    import libvecmath
    from simruntime_support import R, tensor, values

    forms = ("avx512", "avx2", "scalar")
    if form in forms and form not in forms[forms.index(libvecmath.cpu_simd_form()):]:
        pytest.skip("this processor has no {} form".format(form))
    means, stds, dtype, zp, shape = INPUT_CONVERSION_CASES[case]
    scale = 0.0625
    least, largest = (-128, 127) if dtype == "int8" else (-32768, 32767)
    c = shape[1]
    mean = np.resize(np.float64(means), c).reshape(1, c, *[1] * (len(shape) - 2))
    std = np.resize(np.float64(stds), c).reshape(mean.shape)
    steps = np.resize(_limit_steps(least - zp, largest - zp)[:-4], int(np.prod(shape))).reshape(shape)
    # The raw values whose normalised value lies those steps from the zero point.
    raw = (mean + steps * std * scale).astype(np.float32)
    if len(shape) == 4:
        # The simulator takes the input normalised and undoes it in double.
        given = ((raw - mean) / std).astype(np.float32)
        raw = (given.astype(np.float64) * std + mean).astype(np.float32)
        source = tensor(np.ascontiguousarray(raw.transpose(0, 2, 3, 1)), layout=1)
    else:
        given = raw
        source = tensor(raw, layout=0)
    status, out, errors = R.normalize(
        source, tensor(dims=list(shape), code=3 if dtype == "int8" else 5, size=raw.size * (1 if dtype == "int8" else 2),
                       layout=2 if len(shape) == 4 else 0, scales=[scale], zero_points=[zp]),
        [float(m) for m in means], [float(s) for s in stds])
    assert status == 0, errors
    want = _read_back(values(out).reshape(shape), scale, zp)
    assert np.count_nonzero(want == 0) > 0
    np.save(str(tmp_path / "given.npy"), given)
    child = (
        "import numpy as np, libvecmath\n"
        "from qelv.api.simulator import fake_input_conversion\n"
        + ("libvecmath.input_conversion = lambda *a: None\n" if form not in forms else
           f"assert libvecmath.simd_form() == {form!r}, libvecmath.simd_form()\n") +
        f"x = np.load({str(tmp_path / 'given.npy')!r})\n"
        f"par = {{'dtype': {dtype!r}, 'scale': [{scale!r}], 'zero_point': [{zp!r}]}}\n"
        f"np.save({str(tmp_path / 'out.npy')!r}, fake_input_conversion(x, {means!r}, {stds!r}, par))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env["QELV_SIMD"] = form if form in forms else libvecmath.cpu_simd_form()
    for older in ("QELV_VECMATH_NO_AVX512", "QELV_INTERPRETER_NO_AVX512"):
        env.pop(older, None)
    done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = np.load(str(tmp_path / "out.npy")).reshape(shape)
    off = got.view(np.uint32) != want.view(np.uint32)
    assert not off.any(), [(float(s), float(a), float(b)) for s, a, b in zip(steps[off], got[off], want[off])][:6]


def _qdq(name, scale, zero_point):
    """QuantizeLinear and DequantizeLinear of ``name`` into ``name`` + "d"
    (int8 of ``scale`` and ``zero_point``) and their constants."""
    inits = [numpy_helper.from_array(np.array(scale, np.float32), name + "_s"),
             numpy_helper.from_array(np.array(zero_point, np.int8), name + "_z")]
    return [helper.make_node("QuantizeLinear", [name, name + "_s", name + "_z"], [name + "q"]),
            helper.make_node("DequantizeLinear", [name + "q", name + "_s", name + "_z"], [name + "d"])], inits


# The CPU's float kernels whose int8 results the compiled model truncates,
# each in a model of its own quantisation: (input shape, the nodes from the
# dequantised input "xd" to the float result "p", their constants, input
# and output grids). InstanceNormalization alone (scale and bias of every
# sign) and as the opset-12 export of GroupNorm (channels folded into two
# groups of a 3-D tensor, scale 1 and bias 0); a MatMul that the CPU keeps
# with a constant operand: the constant first, or a constant of a batch
# axis second (the NPU runs a constant second operand without one as a
# convolution, which rounds). A RoiAlign, which no NPU runs.
def _truncating_cases():
    rng = np.random.default_rng(23)
    const = lambda name, v: numpy_helper.from_array(np.asarray(v, np.float32), name)  # noqa: E731
    # The constant's own quantisation: codes of 1/64 (exact in float).
    w_q, w_inits = _qdq("w", 1 / 64, 0)
    w_first = np.round(rng.uniform(-1, 1, (1, 1, 5, 6)) * 64) / 64
    w_batch = np.round(rng.uniform(-1, 1, (2, 7, 5)) * 64) / 64
    # Regions inside the map (x1, y1, x2, y2 before the spatial scale of 0.5),
    # where ONNX Runtime's samples and the CPU kernel's read the same pixels.
    rois = [[0.6, 1.3, 9.8, 12.5], [3.1, 0.2, 14.0, 7.7], [5.5, 4.4, 11.1, 13.9]]
    return {
        "InstanceNormalization": ([1, 4, 6, 6], [helper.make_node("InstanceNormalization", ["xd", "g", "b"], ["p"],
                                                                  epsilon=1e-5)],
                                  [const("g", [0.7, -1.3, 1.0, 0.2]), const("b", [0.25, -0.4, 0.0, 1.1])],
                                  (0.03, 5), (0.025, -3)),
        "GroupNorm's opset-12 export": ([1, 8, 4, 4], [
            helper.make_node("Reshape", ["xd", "groups"], ["r"]),
            helper.make_node("InstanceNormalization", ["r", "ones", "zeros"], ["p"], epsilon=1e-5)],
            [numpy_helper.from_array(np.array([1, 2, -1], np.int64), "groups"), const("ones", [1, 1]),
             const("zeros", [0, 0])], (0.04, -2), (1 / 32, 0)),
        "MatMul of a constant first operand": ([1, 1, 6, 7], w_q + [helper.make_node("MatMul", ["wd", "xd"], ["p"])],
                                               [const("w", w_first)] + w_inits, (0.02, 3), (0.03, -1)),
        "MatMul of a constant of a batch axis": ([2, 6, 7], w_q + [helper.make_node("MatMul", ["xd", "wd"], ["p"])],
                                                 [const("w", w_batch)] + w_inits, (0.02, -4), (0.025, 2)),
        "RoiAlign": ([1, 4, 8, 8], [helper.make_node("RoiAlign", ["xd", "rois", "items"], ["p"], output_height=3,
                                                     output_width=2, sampling_ratio=2, spatial_scale=0.5)],
                     [const("rois", rois), numpy_helper.from_array(np.zeros(len(rois), np.int64), "items")],
                     (0.03, 4), (0.02, -5)),
    }


TRUNCATING_CASES = _truncating_cases()


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("case", sorted(TRUNCATING_CASES))
def test_a_truncating_cpu_kernel_holds_the_same_codes_on_both_host_runs(case, platform, tmp_path):
    """Both host runs hold the same int8 codes, each ONNX Runtime's float
    result of the same codes truncated toward zero and saturated (either
    code where that value lies within a float rounding of a whole one)."""
    shape, nodes, inits, (sx, zx), (sy, zy) = TRUNCATING_CASES[case]
    rng = np.random.default_rng(29)
    x = (rng.integers(-128, 128, shape) - zx).astype(np.float32) * np.float32(sx)
    into, into_inits = _qdq("x", sx, zx)
    out, out_inits = _qdq("p", sy, zy)
    model = pairs._model(into + nodes + out + [helper.make_node("Identity", ["pd"], ["y"])], x,
                         list(inits) + into_inits + out_inits)
    runs = pairs._host_runs(model, [x], platform, False, str(tmp_path))
    assert not isinstance(runs, str) and not any(isinstance(r, str) for r in runs), runs
    step = np.float64(np.float32(sy))
    compiled, simulated = (np.rint(np.asarray(r[0], np.float64).ravel() / step) + zy for r in runs)
    assert np.array_equal(compiled, simulated), "{} of {} codes apart".format(
        int((compiled != simulated).sum()), compiled.size)
    off = _not_truncated_by_onnx_runtime(model, x, compiled, step, zy)
    assert not off, off


# An int8 PRelu of a constant slope of one value a channel, which the NPU's
# activation stage runs alone, on the grid of 1/64 in and out: every code
# of the input in each channel, each channel's slope a hair (under half a
# step of the int16 slope's grid of 2^-14, or 2^-13 where a slope passes 2)
# from one whose product with some code lies just below a half code, so
# that a slope rounded to the stage's grid and the slope itself give that
# product each another code. (input shape, slope shape, the largest code a
# slope's product is sought for, sign of the slopes.)
def _crossing_slopes(count, grid, start):
    slopes = []
    for c in range(count):
        d = 97 + 5 * c
        q = int(np.floor(start / grid)) + 37 * c
        while True:
            near, far = d * q * grid, d * (q + 0.45) * grid
            if np.floor(near + 0.5) != np.floor(far + 0.5) and min(abs(near % 1 - 0.5), abs(far % 1 - 0.5)) > 1e-4:
                break
            q += 1
        slopes.append(np.float32((q + 0.45) * grid))
    return np.array(slopes, np.float32)


CHANNEL_PRELUS = {
    "[C, 1, 1] below 1": ([1, 4, 16, 16], _crossing_slopes(4, 2.0 ** -14, 0.3).reshape(4, 1, 1)),
    "[1, C, 1, 1] above 2, of both signs": ([1, 3, 16, 16], (_crossing_slopes(3, 2.0 ** -13, 0.9) *
                                                             np.array([-1, 3, 1], np.float32)).reshape(1, 3, 1, 1)),
    "[C, 1] of a 3-D input": ([1, 5, 256], _crossing_slopes(5, 2.0 ** -14, 0.05).reshape(5, 1)),
}


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("case", sorted(CHANNEL_PRELUS))
def test_an_int8_prelu_of_a_slope_a_channel_holds_the_same_codes_on_both_host_runs(case, platform, tmp_path):
    """Both host runs hold the same codes, ONNX Runtime's float PRelu of the
    same codes rounded but within a hair of a half code (the stage's 16-bit
    slope)."""
    shape, slope = CHANNEL_PRELUS[case]
    zx, zy = 5, -9
    step = 1 / 64
    x = (np.tile(np.arange(-128, 128, dtype=np.float32), shape[1]).reshape(shape) - zx) * np.float32(step)
    into, into_inits = _qdq("x", step, zx)
    out, out_inits = _qdq("p", step, zy)
    nodes = into + [helper.make_node("PRelu", ["xd", "slope"], ["p"])] + out + \
        [helper.make_node("Identity", ["pd"], ["y"])]
    model = pairs._model(nodes, x, [numpy_helper.from_array(slope, "slope")] + into_inits + out_inits)
    runs = pairs._host_runs(model, [x], platform, False, str(tmp_path))
    assert not isinstance(runs, str) and not any(isinstance(r, str) for r in runs), runs
    compiled, simulated = (np.rint(np.asarray(r[0], np.float64).ravel() / step) + zy for r in runs)
    assert np.array_equal(compiled, simulated), "{} of {} codes apart".format(
        int((compiled != simulated).sum()), compiled.size)
    off = _not_truncated_by_onnx_runtime(model, x, compiled, step, zy, rounded=True)
    assert not off, off
