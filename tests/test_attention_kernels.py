"""libvecmath's attention kernels (ordered_matmul, float16_softmax and their
exponential float32_exp, float16_layer_norm) and the one-pass grid steps
(fake_grid) against the NumPy steps the quantisation simulator took before
them, bit for bit, on each vector form this processor has and on the scalar
loops (child processes through QELV_SIMD)."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from simd_forms import VECTOR_FORMS, form_and_scalar  # noqa: E402


def numpy_ordered_matmul(a, b):
    y = np.zeros(a.shape[:-1] + (b.shape[-1],), dtype=np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        for t in range(a.shape[-1]):
            y += a[..., :, t:t + 1] * b[..., t:t + 1, :]
    return y


def numpy_float16_softmax(rows):
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        e = np.exp((rows - rows.max(axis=1, keepdims=True)).astype(np.float64)).astype(np.float32)
        total = np.cumsum(e, axis=1, dtype=np.float32)[:, -1:]
        y = e * (np.float32(1.0) / total)
    return y.astype(np.float16).astype(np.float32)


def numpy_layer_norm(rows, eps, scale, bias):
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        s1 = np.cumsum(rows, axis=1, dtype=np.float32)[:, -1:]
        s2 = np.cumsum(rows * rows, axis=1, dtype=np.float32)[:, -1:]
        k = np.float32(1.0) / np.float32(rows.shape[1])
        mean = s1 * k
        var = s2 * k - mean * mean
        y = (rows - mean) * (np.float32(1.0) / np.sqrt(var + eps))
        if scale is not None:
            y = y * scale + bias
    return y.astype(np.float16).astype(np.float32)


def codes(q):
    # Integer codes, read back as numbers: a code holds no sign of zero, so a
    # value that rounds or truncates to the zero point reads back as +0.
    return q.astype(np.int32).astype(np.float32)


def numpy_conversion(x, scale, zp, lo, hi, half):
    with np.errstate(invalid="ignore", over="ignore"):
        if half:
            x = x.astype(np.float16).astype(np.float32)
        q = np.rint(x * (np.float32(1.0) / scale) + zp)
        q = np.clip(np.where(np.isnan(q), np.float32(hi), q), lo, hi)
    return ((codes(q) - zp) * scale).astype(np.float32)


def numpy_truncated(t, scale, zp, lo, hi, quotient, nan_top):
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        v = (t / scale if quotient else t * (np.float32(1.0) / scale)) + zp
        q = np.where(v > hi, np.float32(hi), np.where(v > lo, np.trunc(v), np.float32(lo)))
        if nan_top:
            q = np.where(np.isnan(v), np.float32(hi), q)
    return ((codes(q) - zp) * scale).astype(np.float32)


# (scale, zero point, lo, hi) of the grids
GRIDS = [(0.05, 3.0, -128, 127), (0.0123, -128.0, -128, 127), (0.001, 0.0, -32768, 32767),
         (0.5, 0.0, -8, 7), (1.0, -3.0, -128, 127)]  # exact ties of both signs, saturation at both ends


def with_edges(x, rng, payloads=False):
    """x with zeros of both signs, subnormals, infinities and NaNs put in;
    with payloads NaNs of many payloads and both signs, quiet and
    signalling, as well (which of two NaNs a sum or product keeps shows in
    its payload)."""
    flat = x.reshape(-1)
    k = flat.size
    flat[rng.integers(0, k, max(1, k // 40))] = 0.0
    flat[rng.integers(0, k, max(1, k // 40))] = -0.0
    flat[rng.integers(0, k, max(1, k // 60))] = 1e-40
    flat[rng.integers(0, k, 4)] = [np.nan, -np.nan, np.inf, -np.inf]
    if not payloads:
        return x
    at = rng.integers(0, k, max(2, k // 50))
    payloads = rng.integers(1, 1 << 22, at.size).astype(np.uint32) | (rng.integers(0, 2, at.size) << 22).astype(
        np.uint32) | (rng.integers(0, 2, at.size) << 31).astype(np.uint32)
    flat.view(np.uint32)[at] = np.uint32(0x7F800000) | payloads
    return x


def exponent_inputs(rng):
    """Every kind of input of the exponential: values near float rounding
    boundaries are met among 200,000 random ones (about three), results
    below float's normal range, underflow to 0, and the values outside
    [-110, 0]."""
    edges = np.float32([0.0, -0.0, -1e-45, -1e-38, -1e-7, -0.5, -1.0, -87.0, -87.33, -87.34, -100.0, -103.9,
                        -103.98, -104.0, -109.99, -110.0, -110.01, -200.0, -np.inf, np.inf, np.nan, 1.0, 88.0, 89.0])
    spread = -np.abs(rng.standard_normal(200_000) * 12).astype(np.float32)
    return np.concatenate([edges, spread, -rng.random(50_000, dtype=np.float32) * 110])


def cases(rng):
    d = {}
    # Row counts that leave 3, 1, 1, 0 and 2 rows past their last four.
    matmuls = [(1, 7, 5, 3), (3, 13, 37, 29), (2, 9, 64, 50), (1, 4, 1, 24), (2, 6, 11, 17)]
    for i, (batch, m, k, n) in enumerate(matmuls):
        d["a%d" % i] = with_edges(rng.standard_normal((batch, m, k)).astype(np.float32), rng, True)
        d["b%d" % i] = with_edges(rng.standard_normal((batch, k, n)).astype(np.float32), rng, True)
    rows = (rng.standard_normal((23, 301)) * 8).astype(np.float32)
    rows[1, 7] = -np.inf                  # one weight of 0
    rows[2, :] = -np.inf                  # all of them: a NaN row
    rows[3, 11] = np.inf                  # a NaN row from inf - inf
    rows[4, :] = -0.0
    rows[5, 1::2] = rows[5, 0] - 95.0     # exponentials below float's normal range
    rows[6, ::3] = rows[6, 0] - 105.0     # and rounded to 0
    rows[7, :] = 3.5                      # all equal
    rows[8, 1:] = -np.inf                 # one weight left
    rows[9, 1:] = rows[9, 0] - 1e30       # far below the maximum: exponentials of 0
    d["rows"] = rows
    d["short"] = (rng.standard_normal((5, 3)) * 4).astype(np.float32)
    for width in (1, 7, 9, 17):                       # rows past the whole vectors
        d["tail%d" % width] = (rng.standard_normal((3, width)) * 20).astype(np.float32)
        d["tail%d" % width][1, -1] = -np.inf
    d["one"] = np.float32([[2.5]])
    d["nan"] = np.float32([[1.0, 2.0], [np.nan, 0.0]])
    d["exp"] = exponent_inputs(rng)
    norm = with_edges((rng.standard_normal((9, 384)) * 3 + 1).astype(np.float32), rng)[:8]
    norm[1] = -0.0                        # a row of zeros
    norm[2, :] = 7.25                     # of one value
    d["norm"] = np.concatenate([norm, np.full((1, 384), np.nan, np.float32)])
    d["gamma"] = rng.standard_normal(384).astype(np.float32)
    d["beta"] = rng.standard_normal(384).astype(np.float32)
    grid = rng.standard_normal(4001).astype(np.float32) * 9
    grid[::7] = np.round(grid[::7] * 20) / 20 + 0.025     # halves of the grid's steps
    grid[:6] = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e5]
    grid[6:406] = np.arange(-200, 200, dtype=np.float32) * 0.25   # x.5 steps, past both ends of small grids
    d["grid"] = grid
    return d


LOOP = ("for i in range(5):\n"
        "    out['y%d' % i] = libvecmath.ordered_matmul(d['a%d' % i], d['b%d' % i])\n"
        "for key in ('rows', 'short', 'one', 'tail1', 'tail7', 'tail9', 'tail17'):\n"
        "    out[key] = libvecmath.float16_softmax(d[key])\n"
        "out['nan'] = np.array(libvecmath.float16_softmax(d['nan']) is None)\n"
        "out['exp'] = libvecmath.float32_exp(d['exp'])\n"
        "out['norm'] = libvecmath.float16_layer_norm(d['norm'], np.float32(1e-5), d['gamma'], d['beta'])\n"
        "out['norm_plain'] = libvecmath.float16_layer_norm(d['norm'], np.float32(1e-12))\n"
        "for g, (s, z, lo, hi) in enumerate(GRIDS):\n"
        "    s, z = np.float32(s), np.float32(z)\n"
        "    for half in (False, True):\n"
        "        out['conv%d%d' % (g, half)] = libvecmath.fake_grid(d['grid'], s, z, lo, hi, False, half_input=half)\n"
        "    for q in (False, True):\n"
        "        for top in (False, True):\n"
        "            out['trunc%d%d%d' % (g, q, top)] = libvecmath.fake_grid(d['grid'], s, z, lo, hi, True,\n"
        "                                                                  quotient=q, nan_top=top)\n").replace(
    "GRIDS", repr(GRIDS))


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_attention_kernels_give_the_numpy_bits_on_every_form(tmp_path, form):
    d = cases(np.random.default_rng(3))
    got = form_and_scalar(tmp_path, form, d, LOOP)
    for i in range(5):
        # NumPy's bits where the product is a number, a NaN where it is one
        # (which NaN a sum of NaNs keeps is the forms' own: they agree above).
        want, y = numpy_ordered_matmul(d["a%d" % i], d["b%d" % i]), got["y%d" % i]
        assert np.array_equal(np.isnan(y), np.isnan(want)) and np.isnan(want).any(), i
        assert y[~np.isnan(want)].tobytes() == want[~np.isnan(want)].tobytes(), i
    for key in ("rows", "short", "one", "tail1", "tail7", "tail9", "tail17"):
        assert got[key].tobytes() == numpy_float16_softmax(d[key]).tobytes(), key
    assert bool(got["nan"])
    with np.errstate(over="ignore"):
        want = np.exp(d["exp"].astype(np.float64)).astype(np.float32)
    assert got["exp"].tobytes() == want.tobytes()
    assert got["norm"].tobytes() == numpy_layer_norm(d["norm"], np.float32(1e-5), d["gamma"], d["beta"]).tobytes()
    assert got["norm_plain"].tobytes() == numpy_layer_norm(d["norm"], np.float32(1e-12), None, None).tobytes()
    for g, (scale, zp, lo, hi) in enumerate(GRIDS):
        scale, zp = np.float32(scale), np.float32(zp)
        for half in (False, True):
            want = numpy_conversion(d["grid"], scale, zp, lo, hi, half)
            assert got["conv%d%d" % (g, half)].tobytes() == want.tobytes(), (g, half)
        for quotient in (False, True):
            for top in (False, True):
                want = numpy_truncated(d["grid"], scale, zp, lo, hi, quotient, top)
                assert got["trunc%d%d%d" % (g, quotient, top)].tobytes() == want.tobytes(), (g, quotient, top)
