"""The host interpreter's quantised LSTM (int8 and int16 LSTM and cxLSTM)
against a NumPy reference of its integer arithmetic, and against the float
LSTM of the dequantised operands within a stated bound.

The reference computes each step as the NPU does: the gate products W x + Wb
and R h + Rb as exact integer sums requantised to int32 at 2^-15 with the
16-bit fixed-point multiplier, their sum at 2^-12, the gates through the
NPU's int16 sigmoid and tanh tables (the emulation libqelvc._emit.lut_apply
exposes, tested with the look-up tables), the cell products at the run's
cell scale and 2^-15, the hidden state at 2^-7 (int8) or 2^-15 (int16), and
every output requantised into its own parameters. The fixed-point
multiplication is written out here and checked against the library's.
"""
import math
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as S  # noqa: E402
from test_interpreter import ort_run, qparams, vi  # noqa: E402
from test_lowering import _LIB  # noqa: E402

E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
pytestmark = pytest.mark.skipif(S.INTERP is None or E is None, reason="libqelvc is not built")

F32 = np.float32
GATE, SUM, HIDDEN8 = 2.0 ** -15, 2.0 ** -12, 2.0 ** -7


def f32(x):
    return float(np.float32(x))


def fixed(v, z, m):
    """v x m + z with m as a 16-bit mantissa and shift, rounded half to even
    and saturated to 32 bits (the NPU's requantisation)."""
    m = f32(m)
    if m == 0 or math.isnan(m):
        return int(z)
    s = 14 - math.floor(math.log2(abs(m)))
    q = round(m * 2.0 ** s)  # Python rounds half to even
    if q >= 32768 or q < -32768:
        q >>= 1
        s -= 1
    t = int(v) * q + int(z) * (1 << s)
    if s == 0:
        return max(-2 ** 31, min(2 ** 31 - 1, t))
    a = abs(t)
    r = a >> s
    rest = a - (r << s)
    half = 1 << (s - 1)
    if rest > half or (rest == half and r & 1):
        r += 1
    r = -r if t < 0 else r
    return max(-2 ** 31, min(2 ** 31 - 1, r))


def sat(v, bits):
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return np.clip(np.asarray(v, np.int64), lo, hi)


def vfix(values, z, m):
    return np.array([fixed(v, z, m) for v in np.asarray(values).ravel()], np.int64)


def test_the_reference_multiplier_is_the_librarys():
    for v, z, m in [(3, 5, 0.5), (-7, 0, 0.3), (123456, -3, 1.0 / 3), (5, 0, 2.0 ** -15),
                    (-40000, 2, 0.125), (2 ** 20, 0, 7.77), (1, 0, 0.0), (-5, 3, 16384.0)]:
        assert fixed(v, z, m) == E.npu_multiply_add(v, z, m), (v, z, m)


def lut(function, codes, in_scale):
    return E.lut_apply(function, "int16", np.asarray(codes, np.int16), in_scale=in_scale,
                       in_zero_point=0, out_scale=GATE, out_zero_point=0).astype(np.int64)


def product(w, x, b, sx, sw):
    """The 1 x 1 integer convolution with zero points 0 and a bias at sx x sw:
    int32 at 2^-15 (the exact sum is taken in single precision)."""
    exact = w.astype(np.int64) @ x.astype(np.int64)
    h = exact.astype(np.float32).astype(np.int64) + b.astype(np.int64)
    return vfix(h, 0, f32(f32(sx) * f32(sw)) / F32(GATE))


def add_aligned(a, sa, b, sb, so, bits):
    m = max(f32(sa), f32(sb))
    ka = f32(float(f32(sa)) * (16384.0 / m))
    kb = f32(float(f32(sb)) * (16384.0 / m))
    ko = f32((2.0 ** -14 * m) / f32(so))
    return sat(vfix(vfix(a, 0, ka) + vfix(b, 0, kb), 0, ko), bits)


def mul(a, sa, b, sb, so, za=0):
    return sat(vfix((a.astype(np.int64) - za) * b, 0, f32(f32(f32(sa) * f32(sb)) / f32(so))), 16)


def reference(bits, x, w, r, b, h0, c0, q, target=S.V2):
    """Y, Y_h, Y_c codes of a one-direction quantised LSTM (zero points 0 for
    x, weights and h0; q: the scales and zero points)."""
    steps, batch, _ = x.shape
    hidden = w.shape[1] // 4
    hscale = HIDDEN8 if bits == 8 else GATE
    qmin, qmax = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    cell = f32(max(abs(f32((qmax - q["yc_zp"]) * f32(q["yc"]))),
                   abs(f32((qmin - q["yc_zp"]) * f32(q["yc"])))) * f32(GATE))
    y = np.zeros((steps, 1, batch, hidden), np.int64)
    yh = np.zeros((1, batch, hidden), np.int64)
    yc = np.zeros((1, batch, hidden), np.int64)
    for n in range(batch):
        h, sh = h0[0, n].astype(np.int64), q["h0"]
        zc = 0  # the cell state's zero point
        if target == S.LITE:
            c, sc, zc = c0[0, n].astype(np.int64), q["c0"], q["c0_zp"]
        elif bits == 16:
            c, sc = c0[0, n].astype(np.int64), cell
        else:
            c, sc = sat(vfix(c0[0, n].astype(np.int64) - q["c0_zp"], 0, f32(q["c0"]) / cell), 16), cell
        for t in range(steps):
            gates = []
            for k, fn in ((0, "sigmoid"), (2, "sigmoid"), (3, "tanh"), (1, "sigmoid")):
                rows = slice(k * hidden, (k + 1) * hidden)
                a = product(w[0, rows], x[t, n], b[0, rows], q["x"], q["w"])
                bb = product(r[0, rows], h, b[0, 4 * hidden + k * hidden:][:hidden], sh, q["r"])
                s = vfix(vfix(a, 0, 1.0) + vfix(bb, 0, 1.0), 0, f32(GATE / SUM))
                gates.append(lut(fn, sat(vfix(s, 0, 1.0), 16), SUM))
            i, f, g, o = gates
            fc = mul(c, sc, f, GATE, cell, zc)
            ig = mul(i, GATE, g, GATE, GATE)
            c, sc, zc = add_aligned(fc, cell, ig, GATE, cell, 16), cell, 0
            ht = mul(o, GATE, lut("tanh", c, cell), GATE, GATE)
            if bits == 8:
                h = sat(vfix(ht, 0, f32(GATE / HIDDEN8)), 8)
            else:
                h = ht
            sh = hscale
            y[t, 0, n] = sat(vfix(h, q["y_zp"], f32(f32(sh) / f32(q["y"]))), bits)
        yh[0, n] = sat(vfix(h, q["y_zp"], f32(f32(sh) / f32(q["y"]))), bits)
        yc[0, n] = sat(vfix(c, q["yc_zp"], f32(cell / f32(q["yc"]))), bits)
    return y, yh, yc


def case(bits, steps=4, batch=2, size=5, hidden=3, rng=None):
    """Integer operands and their parameters: the biases on the scales of
    their products, so that the convolutions shift nothing."""
    # Each case draws from a generator of its own, so its operands do not
    # depend on which tests ran before it in the same process.
    rng = np.random.default_rng(5) if rng is None else rng
    dt = np.int8 if bits == 8 else np.int16
    top = 100 if bits == 8 else 20000
    hscale = HIDDEN8 if bits == 8 else GATE
    q = {"x": 0.02 if bits == 8 else 0.02 / 256, "w": 0.01 if bits == 8 else 0.01 / 256,
         "r": 0.02 if bits == 8 else 0.02 / 256, "h0": hscale, "c0": 0.03, "c0_zp": 2,
         "y": 1.0 / 127 if bits == 8 else 2.0 ** -15, "y_zp": 0,
         "yc": 0.05 if bits == 8 else 0.05 / 256, "yc_zp": 0}
    if bits == 16:
        q["c0"], q["c0_zp"] = q["yc"], 0  # the int16 initial cell is taken at the cell scale
    x = rng.integers(-top, top, (steps, batch, size)).astype(dt)
    w = rng.integers(-top, top, (1, 4 * hidden, size)).astype(dt)
    r = rng.integers(-top, top, (1, 4 * hidden, hidden)).astype(dt)
    b = rng.integers(-2000 * (1 if bits == 8 else 256), 2000 * (1 if bits == 8 else 256),
                     (1, 8 * hidden)).astype(np.int32)
    h0 = rng.integers(-top, top, (1, batch, hidden)).astype(dt)
    c0 = rng.integers(-top, top, (1, batch, hidden)).astype(dt)
    return x, w, r, b, h0, c0, q


def overrides(bits, q, names):
    k = 3 if bits == 8 else 5
    hscale = HIDDEN8 if bits == 8 else GATE
    o = {"x": qparams(k, q["x"], 0), "w": qparams(k, q["w"], 0, qmethod="layer"),
         "r": qparams(k, q["r"], 0, qmethod="layer"),
         "b": qparams(6, [f32(q["x"]) * f32(q["w"]), f32(hscale) * f32(q["r"])], [0, 0],
                      qmethod="layer"),
         "h0": qparams(k, q["h0"], 0), "c0": qparams(k, q["c0"], q["c0_zp"]),
         "y": qparams(k, q["y"], q["y_zp"]), "yh": qparams(k, q["y"], q["y_zp"]),
         "yc": qparams(k, q["yc"], q["yc_zp"])}
    return {n: o[n] for n in names}


def lstm_model(op, x, w, r, b, h0, c0, **attrs):
    hidden = w.shape[1] // 4
    steps, batch, _ = x.shape
    ins = ["x", "w", "r", "b", "", "h0", "c0"]
    arrays = {"x": x, "w": w, "r": r, "b": b, "h0": h0, "c0": c0}
    node = helper.make_node(op, ins, ["y", "yh", "yc"], hidden_size=hidden, **attrs)
    # A cxLSTM's default output layout "sbnc" is the ONNX one.
    y_dims = [steps, 1, batch, hidden]
    g = helper.make_graph([node], "g", [vi(n, TensorProto.FLOAT, list(a.shape))
                                        for n, a in arrays.items()],
                          [vi("y", TensorProto.FLOAT, y_dims),
                           vi("yh", TensorProto.FLOAT, [1, batch, hidden]),
                           vi("yc", TensorProto.FLOAT, [1, batch, hidden])])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), arrays


def run_quantised(op, bits, target=S.V2):
    x, w, r, b, h0, c0, q = case(bits)
    m, arrays = lstm_model(op, x, w, r, b, h0, c0)
    over = overrides(bits, q, list(arrays) + ["y", "yh", "yc"])
    status, error, got = S.run(m, arrays, over, target=target, infer=op == "LSTM", log_level=0)
    assert status == 0, error
    return (x, w, r, b, h0, c0, q), got


@pytest.mark.parametrize("op,bits,target", [("LSTM", 8, S.V2), ("LSTM", 8, S.LITE),
                                            ("cxLSTM", 8, S.T3), ("cxLSTM", 16, S.V2),
                                            ("LSTM", 16, S.T3), ("LSTM", 16, S.LITE)])
def test_quantised_lstm_equals_the_reference_of_its_arithmetic(op, bits, target):
    operands, got = run_quantised(op, bits, target)
    y, yh, yc = reference(bits, *operands, target=target)
    np.testing.assert_array_equal(got["y"].astype(np.int64).reshape(y.shape), y)
    np.testing.assert_array_equal(got["yh"].astype(np.int64), yh)
    np.testing.assert_array_equal(got["yc"].astype(np.int64), yc)


# The quantised outputs are within this of the float LSTM of the dequantised
# operands (four steps; the int8 hidden state moves in steps of 2^-7 and Y
# in steps of 1/127, the tables add their error): about 0.005 and 1.2e-4 are
# seen on these operands.
FLOAT_BOUND = {8: 0.02, 16: 0.002}


@pytest.mark.parametrize("op,bits", [("LSTM", 8), ("cxLSTM", 16), ("LSTM", 16)])
def test_quantised_lstm_stays_near_the_float_lstm(op, bits):
    (x, w, r, b, h0, c0, q), got = run_quantised(op, bits)
    hscale = HIDDEN8 if bits == 8 else GATE
    real = {"x": x * F32(q["x"]), "w": w * F32(q["w"]), "r": r * F32(q["r"]),
            "h0": h0 * F32(q["h0"]), "c0": (c0.astype(F32) - q["c0_zp"]) * F32(q["c0"])}
    hidden = w.shape[1] // 4
    bias = b.astype(F32)
    bias[:, :4 * hidden] *= F32(q["x"]) * F32(q["w"])
    bias[:, 4 * hidden:] *= F32(hscale) * F32(q["r"])
    m, feeds = lstm_model("LSTM", real["x"].astype(F32), real["w"].astype(F32),
                          real["r"].astype(F32), bias, real["h0"].astype(F32),
                          real["c0"].astype(F32))
    want_y, want_h, want_c = ort_run(m, {k: v.astype(F32) for k, v in feeds.items()})
    y = got["y"].astype(F32) * F32(q["y"])
    if op == "cxLSTM":
        y = y.reshape(want_y.shape[0], want_y.shape[2], 1, hidden).transpose(0, 2, 1, 3)
    assert np.abs(y.reshape(want_y.shape) - want_y).max() <= FLOAT_BOUND[bits]
    assert np.abs(got["yh"].astype(F32) * F32(q["y"]) - want_h).max() <= FLOAT_BOUND[bits]
    # The cell state within the same bound relative to its range.
    cell = np.abs(got["yc"].astype(F32) * F32(q["yc"]) - want_c).max()
    assert cell <= FLOAT_BOUND[bits] * max(1.0, np.abs(want_c).max())


def test_quantised_lstm_refusals():
    x, w, r, b, h0, c0, q = case(8)
    m, arrays = lstm_model("LSTM", x, w, r, b, h0, c0)
    over = overrides(8, q, list(arrays) + ["y", "yh", "yc"])
    over["w"]["qmethod"] = "block"
    status, error, _ = S.run(m, arrays, over, log_level=0)
    assert (status, error) == (1, "unsupported quantize method")
    over = overrides(8, q, list(arrays) + ["y", "yh", "yc"])
    over["b"]["scale"] = [1e-9, 1e-9]  # below the product's scale
    status, error, _ = S.run(m, arrays, over, log_level=0)
    assert status == 1 and "quantize parameter error, clip_truncate must >=0" in error


def test_bidirectional_int8_lstm_by_channel_stays_near_the_float_lstm():
    # Each direction takes its half of the per-channel scales of W, R and B.
    steps, batch, size, hidden = 4, 2, 5, 3
    sx, hs = 0.02, HIDDEN8
    RNG = np.random.default_rng(5)
    x = RNG.integers(-100, 100, (steps, batch, size)).astype(np.int8)
    w = RNG.integers(-100, 100, (2, 4 * hidden, size)).astype(np.int8)
    r = RNG.integers(-100, 100, (2, 4 * hidden, hidden)).astype(np.int8)
    sw = RNG.uniform(0.005, 0.015, 2 * 4 * hidden).astype(F32)
    sr = RNG.uniform(0.01, 0.03, 2 * 4 * hidden).astype(F32)
    b = RNG.integers(-2000, 2000, (2, 8 * hidden)).astype(np.int32)
    bias_scale = np.concatenate([np.concatenate([sw[d * 4 * hidden:(d + 1) * 4 * hidden] * F32(sx),
                                                 sr[d * 4 * hidden:(d + 1) * 4 * hidden] * F32(hs)])
                                 for d in range(2)]).astype(F32)
    h0 = RNG.integers(-100, 100, (2, batch, hidden)).astype(np.int8)
    c0 = RNG.integers(-100, 100, (2, batch, hidden)).astype(np.int8)
    def two_directions(model):
        for o in model.graph.output:
            o.type.tensor_type.shape.dim[1 if o.name == "y" else 0].dim_value = 2
        return model

    m, arrays = lstm_model("LSTM", x, w, r, b, h0, c0, direction="bidirectional")
    two_directions(m)
    over = {"x": qparams(3, sx, 0), "w": qparams(3, sw, [0] * len(sw), qmethod="channel"),
            "r": qparams(3, sr, [0] * len(sr), qmethod="channel"),
            "b": qparams(6, bias_scale, [0] * len(bias_scale), qmethod="channel"),
            "h0": qparams(3, hs, 0), "c0": qparams(3, 0.03, 0), "y": qparams(3, 1 / 127, 0),
            "yh": qparams(3, 1 / 127, 0), "yc": qparams(3, 0.05, 0)}
    status, error, got = S.run(m, arrays, over, log_level=0)
    assert status == 0, error
    real = dict(x=x * F32(sx), w=w * sw.reshape(2, -1, 1), r=r * sr.reshape(2, -1, 1),
                b=b * bias_scale.reshape(2, -1), h0=h0 * F32(hs), c0=c0 * F32(0.03))
    mf, feeds = lstm_model("LSTM", *(real[k].astype(F32) for k in ("x", "w", "r", "b", "h0", "c0")),
                           direction="bidirectional")
    want_y, want_h, _ = ort_run(two_directions(mf), feeds)
    assert got["y"].shape == want_y.shape
    assert np.abs(got["y"] * F32(1 / 127) - want_y).max() <= FLOAT_BOUND[8]
    assert np.abs(got["yh"] * F32(1 / 127) - want_h).max() <= FLOAT_BOUND[8]


@pytest.mark.parametrize("op,bits,target", [("LSTM", 8, S.V2), ("LSTM", 8, S.LITE), ("cxLSTM", 16, S.V2)])
def test_quantised_lstm_without_bias_computes_on_zero_biases(op, bits, target):
    # The recurrent products of a B-less layer reach the accumulator
    # unshifted, as with a zero B on the hidden state's grid.
    x, w, r, b, h0, c0, q = case(bits, rng=np.random.default_rng(7))
    m, arrays = lstm_model(op, x, w, r, b, h0, c0)
    m.graph.node[0].input[3] = ""
    keep = [i for i in m.graph.input if i.name != "b"]
    del m.graph.input[:]
    m.graph.input.extend(keep)
    del arrays["b"]
    over = overrides(bits, q, list(arrays) + ["y", "yh", "yc"])
    status, error, got = S.run(m, arrays, over, target=target, infer=op == "LSTM", log_level=0)
    assert status == 0, error
    y, yh, yc = reference(bits, x, w, r, np.zeros_like(b), h0, c0, q, target=target)
    if op == "cxLSTM":
        y = y.transpose(0, 2, 1, 3)
    np.testing.assert_array_equal(got["y"].astype(np.int64).reshape(y.shape), y)
    np.testing.assert_array_equal(got["yh"].astype(np.int64), yh)
    np.testing.assert_array_equal(got["yc"].astype(np.int64), yc)


@pytest.mark.parametrize("bits,target", [(8, S.V2), (16, S.LITE)])
def test_an_unread_final_cell_keeps_its_calibrated_range_for_the_cell(bits, target):
    """A build drops the readers of Y_c; the quantisation then leaves Y_c of
    the float model's type, but its calibrated range stays: the cell is
    computed at the scale it has where Y_c is read, so Y and Y_h are the
    codes of the layer whose Y_c is read (and the unread float Y_c does not
    stop the run)."""
    x, w, r, b, h0, c0, q = case(bits)
    m, arrays = lstm_model("LSTM", x, w, r, b, h0, c0)
    keep = [o for o in m.graph.output if o.name != "yc"]
    del m.graph.output[:]
    m.graph.output.extend(keep)
    over = overrides(bits, q, list(arrays) + ["y", "yh"])
    over["yc"] = qparams(TensorProto.FLOAT, q["yc"], q["yc_zp"])
    status, error, got = S.run(m, arrays, over, target=target, log_level=0)
    assert status == 0, error
    assert "yc" not in got
    y, yh, _ = reference(bits, x, w, r, b, h0, c0, q, target=target)
    np.testing.assert_array_equal(got["y"].astype(np.int64).reshape(y.shape), y)
    np.testing.assert_array_equal(got["yh"].astype(np.int64), yh)


# The cell scale at its limits: (bits, steps, Y_c's scale or None, its zero
# point). A zero point at an end of the range leaves one end code at 0 and
# the other at the whole span; 0.1 rounds in single precision at each product.
CELL_SCALE_CASES = {
    "int16, zero point at the lowest code": (16, 5, 0.1, -32768),
    "int16, zero point at the highest code": (16, 5, 0.1, 32767),
    "int8, zero point at the lowest code": (8, 5, 0.1, -128),
    "int8, zero point at the highest code": (8, 5, 0.05, 127),
    "int8, symmetric": (8, 5, 0.05, 0),
    "no Y_c, one step": (8, 1, None, 0),
    "no Y_c, 1000 steps": (16, 1000, None, 0),
}


@pytest.mark.parametrize("case", sorted(CELL_SCALE_CASES))
def test_the_cell_scale_at_its_limits_is_the_one_the_quantiser_reads(case):
    """The cell scale of the integer rules (libqelvc.lstm_cell_scale, which
    the NPU's chain and the compiled run's LSTM take) is NumPy's 2^-15 of
    the larger magnitude of Y_c's end codes, each product in single
    precision, or the step count x 2^-15; the quantiser gives an int16
    layer's initial cell that scale."""
    from types import SimpleNamespace

    from qelv.api import qparam_tools as qt

    bits, steps, scale, zp = CELL_SCALE_CASES[case]
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    if scale is None:
        want = f32(steps * f32(GATE))
        got = _LIB.lstm_cell_scale(bits, steps)
    else:
        want = f32(max(abs(f32(f32(hi - zp) * f32(scale))), abs(f32(f32(lo - zp) * f32(scale)))) * f32(GATE))
        got = _LIB.lstm_cell_scale(bits, steps, scale, zp)
    assert f32(got) == want, (got, want)
    if bits != 16:
        return
    node = SimpleNamespace(output=["y", "yh", "yc" if scale is not None else ""], input=["x"])
    ir = SimpleNamespace(get_attr=lambda n, a: None, get_shape=lambda name: [steps, 1, 8])
    table = {"yc": {"dtype": "int16", "scale": [scale], "zero_point": [zp]}} if scale is not None else {}
    assert qt._lstm_cell_scale(ir, node, table) == got


def test_the_cell_scale_refuses_elements_of_no_integer_width():
    with pytest.raises(ValueError, match="2 to 32 bits, not 0"):
        _LIB.lstm_cell_scale(0, 5)
