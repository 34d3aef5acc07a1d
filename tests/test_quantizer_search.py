"""The quantiser's range arithmetic: the two KL-divergence searches (against
plain-loop references of their steps and against ONNX Runtime's entropy
calibrator), distribution smoothing and the accumulation of observed ranges
into the quantisation table."""

import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import quantizer as qz
from qelv.api.quantizer import Quantizer


@pytest.fixture
def q():
    return Quantizer(None, {"qalgorithm": "normal", "dtype": "int8", "qtype": "asymmetric_quantized",
                            "qnbins": 1024})


# --------------------------------------------------------------------------
# Plain-loop references, one group at a time, with SciPy's relative entropy
# --------------------------------------------------------------------------

def ref_threshold(q, tensor, nbins, bit_width):
    t_max, t_min = tensor.max(), tensor.min()
    if t_max - t_min <= 1e-08 + 1e-05 * abs(t_min):
        return t_max, t_min
    m = np.abs(tensor).max()
    dist = np.histogram(np.abs(tensor), bins=nbins, range=(0, m))[0].astype(np.float32)[1:]
    tb = 2 ** (bit_width - 1)
    kl = []
    for t in range(tb, nbins - 1):
        td = dist[:t].copy()
        p = td.copy()
        p[t - 1] = float(p[t - 1]) + float(dist[t:].sum(dtype=np.float64))
        mt = t // tb
        groups = [int(td[i * mt:(i + 1) * mt].sum()) for i in range(tb)]
        groups[-1] += int(td[tb * mt:].sum())
        qd = np.zeros(t, np.float32)
        for i in range(tb):
            start, stop = i * mt, (i * mt + mt if i < tb - 1 else t - 1)
            norm = int(np.count_nonzero(p[start:stop]))
            if norm:
                qd[start:stop] = groups[i] / norm
        with np.errstate(invalid="ignore"):
            kl.append(stats.entropy(q._smooth_distribution(p), q._smooth_distribution(qd)))
    best = int(np.argmin(kl))
    big_t = (best + tb + 0.5) * (float(m) / nbins)
    if kl[best] < 0.1:
        bound = big_t / 127 * 2 ** bit_width / 2
        return min(float(t_max), bound), max(float(t_min), -bound)
    return t_max, t_min


def ref_kl(tensor, nbins, bit_width, threshold):
    abs_t = np.abs(tensor.flatten())
    abs_t[abs_t < np.float32(1e-4)] = 0
    hist = np.histogram(abs_t, bins=nbins)[0]
    hist[0] = 0
    qn = 2 ** (bit_width - 1)
    best, best_i = float("inf"), -1
    for i in range(max(qn, 128), nbins):
        hp = hist[:i].astype(np.float64)
        zp = hp.copy()
        zp[-1] += hist[i:].sum()
        mods, slots = i % qn, i // qn
        sizes = [slots + 1] * mods + [slots] * (qn - mods)
        qd, pos = [], 0
        for size in sizes:
            group = hp[pos:pos + size]
            nz = np.count_nonzero(group)
            qd.extend(np.where(group != 0, np.floor(group.sum() / max(nz, 1)), 0))
            pos += size
        qd = np.array(qd)
        with np.errstate(invalid="ignore"):
            qd = qd / qd.sum()
            qd[qd == 0] = 1e-10
            d = stats.entropy(zp / zp.sum(), qd)
        if d > 0 and best >= d:
            best, best_i = d, i
    lo, hi = np.float32(tensor.min()), np.float32(tensor.max())
    if best < threshold:
        width = (abs_t.max() - abs_t.min()) / nbins
        return min(hi, np.float32((best_i + 0.5) * width)), max(lo, np.float32(-(best_i + 0.5) * width)), best
    return hi, lo, best


def _worked_example():
    # Magnitude bins of width 1 over [0, 8]: bin 0 holds five zeros, then the
    # counts 4, 0, 2, 1, 0, 3, 1 (the last bin holds the maximum).
    values = [0.0] * 5 + [1.5] * 4 + [3.5] * 2 + [4.5] + [6.5] * 3 + [8.0]
    return np.array(values, np.float32)


SEARCH_CASES = {
    "gaussian": (np.random.default_rng(0).standard_normal(20000).astype(np.float32), 300, 8),
    "relu": (np.maximum(np.random.default_rng(1).standard_normal(5000), 0).astype(np.float32), 260, 8),
    "worked example, 2 bits": (_worked_example(), 8, 2),
    "heavy tail": (np.random.default_rng(2).standard_t(2, 8000).astype(np.float32), 400, 8),
}


def test_relative_entropy_is_scipys():
    rng = np.random.default_rng(3)
    for dtype in (np.float32, np.float64):
        p = rng.random(50).astype(dtype)
        p[::7] = 0
        qd = rng.random(50).astype(dtype) + 0.01
        assert qz._relative_entropy(p, qd) == stats.entropy(p, qd)
    with np.errstate(invalid="ignore"):
        assert np.isnan(qz._relative_entropy(np.ones(4, np.float32), np.zeros(4, np.float32)))


@pytest.mark.parametrize("case", list(SEARCH_CASES))
def test_threshold_search_equals_the_stepwise_reference(q, case):
    tensor, nbins, bits = SEARCH_CASES[case]
    got = q._threshold_distribution(tensor, nbins, bits)
    want = ref_threshold(q, tensor, nbins, bits)
    assert got == pytest.approx(want, rel=1e-12, abs=0)


def _shared_search_tensors():
    rng = np.random.default_rng(9)
    channels = rng.standard_normal((16, 400)).astype(np.float32)
    channels[3] *= 40  # an outlier channel
    sparse = np.zeros(3000, np.float32)
    sparse[::50] = rng.standard_normal(60)
    return [
        rng.standard_normal(6000).astype(np.float32),
        np.maximum(rng.standard_normal(6000), 0).astype(np.float32),
        channels.ravel(),
        rng.uniform(-1, 3, 5000).astype(np.float32),
        np.concatenate([rng.normal(-4, 0.3, 2000), rng.normal(5, 1, 2000)]).astype(np.float32),
        sparse,
        np.append(np.zeros(500), 9.0).astype(np.float32),  # one magnitude: every divergence NaN
        np.full(40, 1.5, np.float32),  # constant: no search
    ]


@pytest.mark.parametrize("nbins", [300, 700])
def test_one_search_shared_by_many_tensors_gives_each_ones_own_range(q, nbins):
    """The divergences of all clipping points of all tensors are computed
    together; every range equals the step-by-step search of its tensor."""
    tensors = _shared_search_tensors()
    got = qz._kl_ranges([qz._kl_histogram(t, nbins) for t in tensors], nbins, 8)
    for tensor, ranges in zip(tensors, got):
        assert ranges == pytest.approx(ref_threshold(q, tensor, nbins, 8), rel=1e-12, abs=0)


def test_vectorised_divergences_follow_the_stepwise_arithmetic():
    tensors = _shared_search_tensors()[:5]
    hists = np.stack([qz._kl_histogram(t, 400)[3][1:] for t in tensors])
    kl = qz._kl_divergences(hists, 8)
    for row, dist in enumerate(hists):
        for c in (0, 1, 57, 200, kl.shape[1] - 1):
            want = qz._candidate_divergence(dist, c + 128, 128)
            assert kl[row, c] == pytest.approx(float(want), rel=2e-4, abs=1e-7)


def _closed_form_histograms():
    rng = np.random.default_rng(11)
    tensors = _shared_search_tensors()[:6] + [
        rng.standard_t(1, 40000).astype(np.float32),  # a long tail: most bins empty
        rng.uniform(5, 9, 8000).astype(np.float32),  # no magnitude below 5: NaN for the small clipping points
        rng.exponential(1, 300000).astype(np.float32),
        rng.standard_normal(150).astype(np.float32),  # few values, many empty bins
    ]
    return np.stack([qz._kl_histogram(t, 1024)[3][1:] for t in tensors])


@pytest.mark.parametrize("values, nbins", [
    (np.random.default_rng(4).standard_normal(30000), 1024),
    # Values on the bin edges and on the right edge itself.
    (np.repeat(np.arange(-64, 65) / 4.0, 3), 256),
    (np.concatenate([np.full(100, 7.0), np.random.default_rng(5).uniform(-7, 7, 999)]), 300),
    (np.array([0.0, 1e-30, -3e-7, 2.5]), 8),
])
def test_magnitude_counts_are_numpys_histogram(values, nbins):
    values = values.astype(np.float32)
    parts = [values[:len(values) // 3], values[len(values) // 3:]]
    m = np.abs(values).max()
    want = np.histogram(np.abs(values), bins=nbins, range=(0, m))[0]
    got = qz._magnitude_counts(parts, m, nbins)
    assert got.dtype == np.int64 and np.array_equal(got, want)


def test_closed_form_divergences_match_the_bin_by_bin_ones_and_choose_the_same_clipping_points():
    """The divergences from prefix sums against those computed bin by bin,
    on histograms of calibration-like values, and the clipping point each
    search chooses; histograms that the series would not hold (counts that
    are not whole, nearly empty ones) are computed bin by bin."""
    dists = _closed_form_histograms()
    assert qz._kl_closed_form_rows(dists, 128).all()
    got = qz._kl_divergences(dists, 8)
    want = qz._kl_bin_by_bin(dists, 8)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.isnan(got[7, :300]).all()
    live = ~np.isnan(want)
    assert got[live] == pytest.approx(want[live], rel=1e-6)
    for dist, a, b in zip(dists, got, want):
        assert qz._best_candidate(dist, a, 128) == qz._best_candidate(dist, b, 128)
    # Large counts: group sums past 2^24 are rounded as float32 on both paths.
    heavy = (dists[:3] * 3000).astype(np.float32)
    assert qz._kl_divergences(heavy, 8) == pytest.approx(qz._kl_bin_by_bin(heavy, 8), rel=1e-6)
    fractional = dists[:2] / 7
    sparse = np.zeros((1, dists.shape[1]), np.float32)
    sparse[0, [3, 1000]] = 1  # shifts of 0.1 of the counts
    assert not qz._kl_closed_form_rows(np.concatenate([fractional, sparse]), 128).any()


@pytest.mark.parametrize("tensor, want", [
    (np.zeros(10, np.float32), (0.0, 0.0)),
    (np.full(7, 2.5, np.float32), (2.5, 2.5)),
    (np.array([3.0, 3.0 + 1e-6], np.float32), (3.000001, 3.0)),
    # Every magnitude in the last bin: every divergence is NaN; the own range.
    (np.array([0.0, 0.0, 1.75, 1.75], np.float32), (1.75, 0.0)),
])
def test_threshold_search_falls_back_to_the_tensors_own_range(q, tensor, want):
    assert q._threshold_distribution(tensor, 1024, 8) == pytest.approx(want)


def test_threshold_search_bin_counts(q):
    rng = np.random.default_rng(4)
    t = np.append(rng.standard_normal(4000), 20.0).astype(np.float32)
    with pytest.raises(ValueError, match="needs at least 130 histogram bins for 8 bits, got 129"):
        q._threshold_distribution(t, 129, 8)
    # 130 bins leave the single candidate 128; accepted, it gives T * 128/127
    # with T at the centre of bin 128, narrowed to the tensor's range.
    hi, lo = q._threshold_distribution(t, 130, 8)
    bound = (128.5 * 20.0 / 130) / 127 * 128
    assert bound < 20.0 and (hi, lo) == pytest.approx((bound, float(t.min())))


@pytest.mark.parametrize("dist", ["normal", "laplace", "student3"])
def test_kl_thresholds_lie_near_onnxruntimes_entropy_calibrator(q, dist):
    from onnxruntime.quantization.calibrate import HistogramCollector

    rng = np.random.default_rng(5)
    values = {"normal": rng.standard_normal(100000), "laplace": rng.laplace(size=100000),
              "student3": rng.standard_t(3, 100000)}[dist].astype(np.float32)
    ours, _ = q._threshold_distribution(values, 1024, 8)
    collector = HistogramCollector("entropy", True, 1024, 128, 99.99, "same")
    collector.collect({"t": [values]})
    ort_lo, ort_hi = collector.compute_collection_result()["t"][:2]
    assert 2 / 3 < ours / float(ort_hi) < 3 / 2
    assert ours < values.max()


@pytest.mark.parametrize("tensor, nbins", [
    (np.random.default_rng(6).standard_normal(3000).astype(np.float32), 300),
    (np.abs(np.random.default_rng(7).standard_normal((30, 40))).astype(np.float32), 200),
    # Magnitudes below 1e-4 only: all in the middle bin of [-0.5, 0.5].
    (np.array([-1e-05, 2e-05, 0.0, 3e-05], np.float32), 300),
])
def test_histogram_kl_search_equals_the_stepwise_reference(q, tensor, nbins):
    hi, lo, div = q.compute_kl_divergence(tensor, nbins)
    r_hi, r_lo, r_div = ref_kl(tensor, nbins, 8, 0.1)
    assert hi.dtype == np.float32 and hi.shape == (1,) and lo.shape == (1,)
    assert (float(hi[0]), float(lo[0]), div) == pytest.approx((float(r_hi), float(r_lo), r_div))
    assert lo[0] >= tensor.min() and hi[0] <= tensor.max()


def test_histogram_kl_search_refusals(q, qlog):
    t = np.random.default_rng(8).standard_normal(500).astype(np.float32)
    with pytest.raises(ValueError, match="Calibration data is not valid in tensor"):
        q.compute_kl_divergence(np.full((2, 3), 4.0, np.float32))
    for nbins, bits in [(128, 8), (100, 8), (2048, 12)]:
        with pytest.raises(ValueError, match="kl_divergence error:.*please use more than"):
            q.compute_kl_divergence(t, nbins, bits)
    assert not any("ZQ" in line for line in qlog.lines())
    # A bound of 0 accepts nothing: the tensor's own range and the divergence.
    hi, lo, div = q.compute_kl_divergence(t, 300, threshold=0)
    assert (hi[0], lo[0]) == (t.max(), t.min()) and 0 < div < float("inf")


# --------------------------------------------------------------------------
# Smoothing
# --------------------------------------------------------------------------

def test_smoothing_moves_mass_onto_the_empty_bins(q):
    p = np.array([0, 0, 3, 1], np.int64)
    out = q._smooth_distribution(p)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out, [0.0001, 0.0001, 2.9999, 0.9999], rtol=1e-6)
    assert out.sum() == pytest.approx(4.0) and p.tolist() == [0, 0, 3, 1]
    full = np.array([1.0, 2.0], np.float64)
    assert q._smooth_distribution(full).tolist() == [1.0, 2.0]
    for same in (np.zeros(5, np.int64), np.zeros(0)):
        assert q._smooth_distribution(same) is same
    nan = q._smooth_distribution(np.array([0.0, np.nan, 1.0]))
    assert np.isnan(nan[1]) and nan[0] == np.float32(1e-4)


@pytest.mark.parametrize("p, message", [
    (np.array([0.0] * 10000 + [1.0]), "n_zeros=10000, n_nonzeros=1, eps1=1.000000"),
    (np.array([0.0, -1.0, 2.0]), None),
])
def test_smoothing_refuses_what_it_cannot_smooth(q, p, message):
    with pytest.raises(AssertionError) as err:
        q._smooth_distribution(p)
    if message:
        assert str(err.value) == message


def test_smoothing_checks_hold_without_assertions():
    code = ("import numpy as np\nfrom qelv.api.quantizer import Quantizer\n"
            "try:\n    Quantizer(None, None)._smooth_distribution(np.array([0.0, -1.0, 2.0]))\n"
            "except AssertionError:\n    print('refused')\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused"


# --------------------------------------------------------------------------
# Range accumulation
# --------------------------------------------------------------------------

def _with(q, **param):
    q.param.update(param)
    return q


def test_ranges_widen_over_calls_and_keep_other_keys(q):
    tab = {}
    q._update_quant_tab(tab, "t", np.array([-1.5, 0.5, 3.0], np.float32))
    assert list(tab["t"]) == ["name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point", "ori_min",
                              "ori_max"]
    assert tab["t"]["min"] == [-1.5] and tab["t"]["max"] == [3.0] and tab["t"]["qmethod"] == "layer"
    q._update_quant_tab(tab, "t", np.array([-1.0, 4.0], np.float32))
    assert (tab["t"]["min"], tab["t"]["max"], tab["t"]["ori_min"], tab["t"]["ori_max"]) == ([-1.5], [4.0], [-1.5],
                                                                                           [4.0])
    assert tab["t"]["ori_min"] is not tab["t"]["min"]
    tab["u"] = {"name": "u", "custom": 1, "min": [], "max": []}
    q._update_quant_tab(tab, "u", np.array([2.0, 5.0], np.float32))
    assert tab["u"]["custom"] == 1 and tab["u"]["min"] == [2.0]
    tab["v"] = {"name": "v", "min": [1.0, -2.0, 3.0], "max": [4.0, 5.0, 6.0]}
    q._update_quant_tab(tab, "v", np.array([0.0, 4.5], np.float32))
    assert tab["v"]["min"] == [0.0, -2.0, 0.0] and tab["v"]["max"] == [4.5, 5.0, 6.0]


@pytest.mark.parametrize("alg", ["normal", "mmse"])
def test_a_list_of_runs_gives_the_joined_range(q, alg):
    _with(q, qalgorithm=alg, qmethod="channel", dtype="int16")
    for runs in ([[-3.0, 1.0], [0.0, 2.0]], [[0.0, 2.0], [-3.0, 1.0]]):
        tab = {}
        q._update_quant_tab(tab, "t", [np.array(r, np.float32) for r in runs])
        assert (tab["t"]["min"], tab["t"]["max"], tab["t"]["qmethod"], tab["t"]["dtype"]) == ([-3.0], [2.0],
                                                                                             "layer", "int16")
    tab = {}
    q._update_quant_tab(tab, "t", [np.array([np.nan], np.float32), np.array([5.0], np.float32)])
    assert np.isnan(tab["t"]["min"][0])


def test_kl_accumulation_searches_the_joined_runs_with_8_bits(q, monkeypatch):
    _with(q, qalgorithm="kl_divergence", dtype="int16", qnbins=512)
    calls = []
    monkeypatch.setattr(qz, "_magnitude_counts", lambda arrays, m, n: calls.append(
        ([a.tolist() for a in arrays], float(m), n)) or np.ones(n, np.int64))
    monkeypatch.setattr(qz, "_kl_ranges", lambda items, n, b: calls.append((items, n, b)) or [(2.0, -1.0)])
    tab = {}
    q._update_quant_tab(tab, "t", [np.array([[0, 1, 2]], np.float32), np.array([[-3, 0, 1]], np.float32)])
    (runs, m, nbins), (items, n, bits) = calls
    assert runs == [[[0, 1, 2]], [[-3, 0, 1]]] and m == 3.0 and nbins == 512 and (n, bits) == (512, 8)
    (t_max, t_min, top, hist), = items
    assert (t_max, t_min, top) == (2.0, -3.0, 3.0) and hist.dtype == np.float32 and (hist == 1).all()
    assert tab["t"]["min"] == [-1.0] and tab["t"]["max"] == [2.0]
    assert type(tab["t"]["min"][0]) is float


def test_an_unknown_algorithm_leaves_the_table(q):
    _with(q, qalgorithm="KL_divergence")
    tab = {}
    with pytest.raises(ValueError, match=r"Quant algorithm='KL_divergence' is not supported!"):
        q._update_quant_tab(tab, "t", np.ones(2, np.float32))
    assert tab == {}


@pytest.mark.parametrize("values, shown", [
    ([[1.0, np.inf], [0.5, -1.0]], r"\(-1.0, inf\)"),
    ([[1.0, 2.0], [np.nan, 0.0]], r"\(nan, nan\)"),
])
def test_kl_accumulation_refuses_non_finite_values_naming_the_tensor(q, values, shown):
    _with(q, qalgorithm="kl_divergence")
    tab = {}
    with pytest.raises(ValueError, match=shown + r" of 'conv3' is not finite, it can not be quantized!"):
        q._update_quant_tab(tab, "conv3", [np.array(v, np.float32) for v in values])
    assert tab == {}
