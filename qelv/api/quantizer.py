"""Post-training quantisation: class ``Quantizer``.

A ``Quantizer`` is bound to one graph IR and one parameter dictionary
``param`` (``dtype``, ``qtype``, ``qmethod``, ``qalgorithm``, ``qnbins``,
``inputs_meta``) and fills the quantisation table ``quant_tab`` of that graph:

- ``run``: by calibration over the dataset of ``inputs_meta`` (min/max or a
  KL-divergence threshold per tensor), then constant ranges, float16 hybrid
  layers, parameter balancing and the scale computation; for a float dtype
  ("float16", "bfloat16", "tfloat32") it builds the float table instead;
- ``load_qat_inf``: from the parameters of a quantisation-aware-trained model;
- ``save_hybrid_cfg`` / ``load_hybrid_cfg``: the editable hybrid-quantisation
  file of the two-step hybrid quantisation.

``run``, ``load_qat_inf`` and the balancing step bind a new table object: a
holder reads ``quant_tab`` again after them.

It re-exports what ``quant_kinds`` answers for the rest of the package:
``skip_no_quant`` (does an input of a node stay unquantised?, over the table
``tab_input_no_quant``) and ``get_want_need_fp16`` (which operator types run
in float16 in a hybrid build?), and float16's limits of ``float16_limits``.

The parameter balancer (``qparam_balancer``), the MMSE search
(``error_tuner``) and the mixed-precision advisor (``mixed_precision_advisor``)
are looked up when they are needed. Without the balancer the table is left
unbalanced; the MMSE search and the advisor are reported as not available when
they are asked for. Failed checks go through ``qelvLog.e``, which raises
``ValueError``.
"""

import copy
import io
import math
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

from qelv.base.from_compiler.TargetDescription import capability

from .config_defaults import QUANTIZED_ALGORITHMS
from .graph_rewrites import service_import
from .lstm_cells import cell_range_values, has_cell_steps
from .qelv_log import qelvLog, shown
from .qelv_utils import (ADVISED_SAMPLES, MEASURED_SAMPLES, NotRegularFile, absent_module, calibration_samples,
                         check_dataset, get_input_img, npy_file_fault, open_regular, preprocess_input, required_module)
from .qparam_tools import (apply_hybrid_cfg, check_range_edit, compute_param, get_const_min_max,
                           get_min_max_from_scale_zp, keep_float32)
from .layer_batch import BatchedLayer, exact_layer, joined_base, merged_layers
from .net_graph import LARGE_MODEL_BYTES, resident_bytes, return_free_memory, value_bytes
from .session import is_lent
from .quant_kinds import get_want_need_fp16, skip_no_quant, tab_input_no_quant
from .float16_limits import (CARRIES_MASK, FLOAT16_INFINITE, MASK_LEVEL, MASK_MARGIN, SOFTMAX_KINDS, TAKE_MINUS_INFINITY,
                             infinity_maker, only_mask_takers)

__all__ = ["Quantizer", "tab_input_no_quant", "skip_no_quant", "get_want_need_fp16"]


# Calibration keeps one batch of the largest releasable tensor (float32)
# within this many bytes.
_BATCH_BYTES = 0x20000000
# ... and one batch of the tensors that are held at once while the layers run
# (float32) within this many: a batch holds every tensor that a later layer
# reads, not only the largest. A text detector at 736 x 736 holds 65 MB of
# a sample at once across its feature pyramid, 17 MB in its largest tensor:
# 32 samples in one batch (the largest tensor allowed 39) peaked at 3.3 GB.
_LIVE_BYTES = 0x20000000
# A joined run of a layer whose outputs are the same in any run (moves of
# data, maxima, exact element-wise steps: layer_batch's _IMAGE_BY_IMAGE)
# keeps its largest tensor within this many bytes (at least one sample a
# run), so that the run's tensors stay in the caches.
_RUN_BYTES = 8 << 20

# A calibration hands the allocator's free pages back to the system before
# a layer run once the process has grown by this much since it last did
# (``_FreePages``).
_TRIM_GROWTH = 32 << 20
# Models of at least this many bytes of weights: their calibration hands
# free pages back (``_FreePages``) and writes the outputs of element-wise
# layers over the inputs they read last (``BatchedLayer.over_inputs``).
_LARGE_WEIGHTS = LARGE_MODEL_BYTES
_FLOAT_BUILDS = ("float16", "bfloat16", "tfloat32")
# Soft-max operators that want float16 also inside the graph: their int8
# results the compiled model stores truncated toward zero.
_TRUNCATED_IN_INT8 = ("Softmax", "cxSoftmax13")
# The largest finite float16 value.
_FLOAT16_LARGEST = 65504.0
_HYBRID_KEYS = ("qtype", "qmethod", "dtype", "min", "max", "scale", "zero_point", "ori_min", "ori_max")


class _FreePages:
    """Called before each layer run of a calibration batch: hands the pages
    that the C allocator holds free back to the system
    (``net_graph.return_free_memory``) at the first run and whenever the
    process's resident size has grown by ``_TRIM_GROWTH`` since then (the
    mark follows the size down). The stages before the calibration leave
    the heap with resident holes of freed weights and copies, in which a
    layer output of several MiB seldom fits: each such output grew the heap
    while small blocks filled the holes. Handing them back at every run
    would cost the page faults of the memory that the next layer reuses,
    and a model of less than ``_LARGE_WEIGHTS`` of weights (``weight_bytes``)
    leaves no holes worth them: it never hands any back, unless the layer
    sessions are ``kept`` for the next batch. Their small blocks, left
    between the freed outputs of a batch, keep those resident: a detector's
    second batch of 8 found 950 of 1,170 MB free in the allocator."""

    def __init__(self, weight_bytes, kept=False):
        self.mark = None
        self.on = weight_bytes >= _LARGE_WEIGHTS or kept

    def __call__(self):
        size = resident_bytes() if self.on else None
        if size is None:
            return
        if self.mark is None or size > self.mark + _TRIM_GROWTH:
            return_free_memory()
            self.mark = resident_bytes()
        elif size < self.mark:
            self.mark = size


def _given_up(pieces, others):
    """The array whose consecutive parts along axis 0 the samples' arrays
    ``pieces`` (a list) are (``joined_base``), where nothing else holds it
    or them: each piece has no reference but its place in ``pieces`` and
    ``others`` more (the caller's own), the array none but the pieces'.
    None otherwise: a later reader would see it overwritten."""
    base = joined_base(pieces)
    if base is None:
        return None
    for k in range(len(pieces)):
        # Its place in the list, the call's argument and the caller's.
        if sys.getrefcount(pieces[k]) != 2 + others:
            return None
    # The pieces' bases, this name and the call's argument.
    if sys.getrefcount(base) != len(pieces) + 2:
        return None
    return base


_COUNTS_HOLD = None


def _counts_hold():
    """Whether this interpreter's ``sys.getrefcount`` counts as
    ``_given_up`` reckons (CPython 3.11: each holder once, and the call's
    argument), tried once on a few arrays of known holders: their joined
    array is given up, and not once a list keeps one of them or something
    a view of one. Where it counts otherwise (an interpreter that lends a
    call its arguments, or has no such counts), a holder could go unseen
    and read its array overwritten: nothing is written over."""
    global _COUNTS_HOLD
    if _COUNTS_HOLD is None:
        _COUNTS_HOLD = False
        if hasattr(sys, "getrefcount"):
            pieces = list(np.split(np.zeros((3, 2), np.float32), 3))
            feeds = [{"x": p} for p in pieces]  # the caller's own references
            free = _given_up(pieces, 1) is not None
            view = pieces[1][...]
            seen = _given_up(pieces, 1) is None
            del view
            kept = [pieces[2]]
            seen = seen and _given_up(pieces, 1) is None
            del kept, feeds
            _COUNTS_HOLD = free and seen
    return _COUNTS_HOLD


_INTEGER_DTYPES = ("int8", "uint8", "int16")


def _float_dividends(ir, quant_tab):
    """(node, output) of every Div whose dividend is a float constant that
    stays unquantised (a scalar: the 1 of a reciprocal, 1 / sqrt(variance)
    in a T5 layer norm) while its divisor is quantised to integers: the
    compiled model leaves such a Div to the CPU, whose Div kernels take
    (float, float16, float16) but no float dividend beside integer codes, so
    the divisor and the quotient go to float16 (through conversions)."""
    consts = set(ir.consts)
    found = []
    for n in ir.node:
        if n.op_type != "Div" or len(n.input) < 2 or not n.output or not n.output[0]:
            continue
        dividend, divisor = n.input[0], n.input[1]
        if dividend not in consts or dividend in quant_tab or divisor in consts:
            continue
        if ir.get_dtype(dividend) != np.float32:
            continue
        if (quant_tab.get(divisor) or {}).get("dtype") in _INTEGER_DTYPES and n.output[0] in quant_tab:
            found.append((n, n.output[0]))
    return found


def _float16_casts(ir, quant_tab):
    """The outputs of every Cast out of a float16 tensor that stays
    unquantised (a float16 model's own, which calibration gives no entry)
    into a float tensor that the table quantises to integers: the compiled
    model's Cast kernels take float16 to float or float16 but not to integer
    codes, so the output stays float16 and a conversion quantises it for its
    readers (the edge of the model's float16 region)."""
    found = []
    for n in ir.node:
        if n.op_type != "Cast" or not n.input or not n.output or not n.output[0]:
            continue
        if n.input[0] in quant_tab or ir.get_dtype(n.input[0]) != np.float16:
            continue
        if (quant_tab.get(n.output[0]) or {}).get("dtype") in _INTEGER_DTYPES:
            found.append(n.output[0])
    return found


def _verbose():
    """True when the package log shows information lines (a verbose session)."""
    return qelvLog.h_stdout.level <= 20


def _is_set(value):
    """A range or parameter value that holds something: not None, not an empty
    sequence, not a number equal to zero."""
    if value is None:
        return False
    if isinstance(value, (bool, int, float, np.number)):
        return value != 0
    if hasattr(value, "__len__"):
        return len(value) > 0
    return True


def _relative_entropy(p, q):
    """D(p||q) with natural logarithms, both sides normalised first, in the
    common element type of ``p`` and ``q``: what ``scipy.stats.entropy(p, q)``
    gives for real vectors (NaN when ``q`` sums to 0), without its per-call
    overhead, which dominates the threshold searches."""
    from scipy import special

    dtype = np.result_type(p, q)
    p = np.asarray(p, dtype)
    q = np.asarray(q, dtype)
    q = q / q.sum()
    p = p / p.sum()
    return special.rel_entr(p, q).sum()


# Elements of one working array of the KL search: candidates are processed
# in chunks of (tensor, clipping point) pairs that keep each array near 2 MiB.
_KL_CHUNK_ELEMENTS = 1 << 18


def _kl_histogram(tensor, nbins):
    """What the KL search needs of one tensor: (maximum, minimum, largest
    magnitude, magnitude histogram of ``nbins`` bins over [0, largest
    magnitude] as float32), or (maximum, minimum) alone for a tensor whose
    values are all (nearly) equal."""
    tensor = np.asarray(tensor)
    t_max, t_min = tensor.max(), tensor.min()
    if t_max - t_min <= 1e-08 + 1e-05 * abs(t_min):
        return t_max, t_min
    m = max(abs(t_max), abs(t_min))
    return _kl_histogram_item(t_max, t_min, _magnitude_counts([tensor], m, nbins), m)


def _magnitude_counts(arrays, m, nbins):
    """The counts (int64) of the magnitudes of all ``arrays`` over ``nbins``
    equal bins of [0, ``m``], as ``np.histogram`` gives them, in one pass
    over each array where the native helper is there."""
    arrays = [np.asarray(a) for a in arrays]
    try:
        import libvecmath
    except ImportError as e:
        if not absent_module(e, "libvecmath"):
            raise
        libvecmath = None
    if libvecmath is None or any(a.dtype != np.float32 for a in arrays):
        return sum(np.histogram(np.abs(a), bins=nbins, range=(0, m))[0] for a in arrays)
    # The edges of NumPy's histogram of float32 values over [0, m].
    edges = np.linspace(0, m, nbins + 1, endpoint=True, dtype=np.result_type(0, m, np.float32))
    return sum(libvecmath.magnitude_histogram(a, m, edges) for a in arrays)


def _kl_histogram_item(t_max, t_min, counts, m=None):
    """The ``_kl_histogram`` of a tensor given by its extremes and its
    magnitude counts over [0, largest magnitude ``m``] (by default the
    larger magnitude of the extremes)."""
    if t_max - t_min <= 1e-08 + 1e-05 * abs(t_min):
        return t_max, t_min
    if m is None:
        m = max(abs(t_max), abs(t_min))
    return t_max, t_min, m, np.asarray(counts).astype(np.float32)


def _smoothed(values, inside, count):
    """The smoothing of ``_smooth_distribution`` applied to every row of
    ``values`` (float32) over its first ``count`` entries (``inside``)."""
    nonzero = (values != 0) & inside
    n_nonzeros = nonzero.sum(axis=1)
    n_zeros = count - n_nonzeros
    with np.errstate(divide="ignore", invalid="ignore"):
        eps1 = 0.0001 * n_zeros / n_nonzeros
    live = n_nonzeros > 0
    if not (eps1[live] < 1.0).all():
        k = int(np.argmax(live & ~(eps1 < 1.0)))
        raise AssertionError("n_zeros=%d, n_nonzeros=%d, eps1=%f" % (n_zeros[k], n_nonzeros[k], eps1[k]))
    step = np.where(nonzero, (-eps1.astype(np.float32))[:, None], np.float32(0.0001))
    smoothed = inside & live[:, None]
    out = np.where(smoothed, values + step, values)
    if ((out <= 0) & smoothed).any():
        raise AssertionError()
    return out, live


def _kl_divergences(dists, bit_width):
    """The relative entropies of every clipping point of every histogram:
    ``dists`` holds one magnitude histogram per row (float32, bin 0 already
    dropped, L bins each); the result has one row per histogram and one
    column per clipping point 2^(bit_width-1) .. L-1. The arithmetic of each
    candidate is that of the step-by-step search: the clipped tail folded
    into the last kept bin, the kept bins coarsened to 2^(bit_width-1)
    groups and spread back over their non-zero bins, both sides smoothed,
    then D(p||q) (NaN where the coarse side is all zeros).

    Histograms of whole counts whose smoothing shifts stay small beside
    their counts (every histogram of calibration values but nearly empty
    ones) take the closed form of ``_kl_from_sums``, a few operations per
    candidate and coarse group; the others are computed bin by bin."""
    dists = np.asarray(dists, np.float32)
    target_bin = 2 ** (bit_width - 1)
    out = np.empty((dists.shape[0], dists.shape[1] - target_bin))
    summed = _kl_closed_form_rows(dists, target_bin)
    if summed.any():
        # Candidates whose coarse side is empty give NaN on the way.
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            out[summed] = _kl_from_sums(dists[summed], target_bin)
    if not summed.all():
        out[~summed] = _kl_bin_by_bin(dists[~summed], bit_width)
    return out


# The closed form expands (d - e) log(d - e) around each count d, and the
# coarse side's log(v - e) around each group value v, to the seventh power
# of the smoothing shift e; it is taken where e / d stays below this bound
# for every candidate, so the rest of the series is below 1e-11.
_KL_SHIFT_BOUND = 0.05
_KL_SERIES = 7
# The smoothing's value of an empty bin, as the step-by-step search holds it.
_KL_EPS = float(np.float32(0.0001))


def _kl_closed_form_rows(dists, target_bin):
    """Which histograms (rows) the closed form of ``_kl_from_sums`` takes:
    whole non-negative counts, and a largest smoothing shift of at most
    ``_KL_SHIFT_BOUND`` of the smallest non-zero count over the candidates
    whose coarse side has a non-zero bin."""
    n, length = dists.shape
    if n == 0:
        return np.zeros(0, bool)
    whole = ((dists >= 0) & (dists == np.floor(dists))).all(axis=1)
    positive = np.where(dists > 0, dists, np.inf).min(axis=1)
    # Both sides hold at least the non-zero bins below t - 1 at clipping
    # point t, so 1e-4 * (t - those) / those bounds both smoothing shifts.
    t = np.arange(target_bin, length)
    counts = np.zeros((n, length + 1))
    np.cumsum(dists != 0, axis=1, out=counts[:, 1:])
    counts = counts[:, t - 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        shift = np.where(counts > 0, 1e-4 * (t - counts) / counts, 0).max(axis=1)
    return whole & np.isfinite(positive) & (shift <= _KL_SHIFT_BOUND * positive)


def _kl_from_sums(dists, target_bin):
    """``_kl_divergences`` of histograms of whole counts, from prefix sums.

    With p the kept side and q the coarse side (both smoothed), the
    divergence is (sum p log p - sum p log q) / sum p + log(sum q / sum p).
    On the coarse side q is one value per group, so sum p log q is a sum
    over the groups. On the kept side every non-zero count d loses the same
    shift e, and sum (d - e) log(d - e) is a series in e whose coefficients
    are prefix sums of d log d, log d + 1 and the powers of 1/d."""
    n, length = dists.shape
    n_cand = length - target_bin
    d64 = dists.astype(np.float64)
    nonzero = dists != 0
    logs = np.log(np.where(nonzero, d64, 1.0))
    inverse = np.where(nonzero, 1.0 / np.where(nonzero, d64, 1.0), 0.0)

    def prefix(values):
        sums = np.zeros((n, length + 1))
        np.cumsum(values, axis=1, out=sums[:, 1:])
        return sums

    sums = prefix(d64)
    counts = prefix(nonzero.astype(np.float64))
    series = [prefix(d64 * logs), prefix(np.where(nonzero, logs + 1.0, 0.0))]
    power = inverse
    for _ in range(2, _KL_SERIES + 1):
        series.append(prefix(power))
        power = power * inverse
    t = np.arange(target_bin, length)
    last = t - 1
    tails = np.stack([_tail_sums(dists[r], target_bin) for r in range(n)])
    # The last kept bin holds the clipped tail (rounded to float32 there).
    p_last = (d64[:, last] + tails).astype(np.float32).astype(np.float64)
    below = counts[:, last]  # non-zero bins below t - 1
    nnz_p = below + (p_last != 0)
    zeros_p = t - nnz_p
    with np.errstate(divide="ignore", invalid="ignore"):
        e_p = (1e-4 * zeros_p / nnz_p).astype(np.float32).astype(np.float64)
    total_p = sums[:, last] + p_last
    # sum p log p: the bins below t - 1 by the series, the last kept bin and
    # the empty bins directly.
    a = series[0][:, last] - e_p * series[1][:, last]
    e_power = e_p
    for k in range(2, _KL_SERIES + 1):
        e_power = e_power * e_p
        a += e_power / (k * (k - 1)) * series[k][:, last]
    ps_last = np.where(p_last != 0, p_last - e_p, _KL_EPS)
    a += np.where(p_last != 0, ps_last * np.log(ps_last), 0.0) + zeros_p * _KL_EPS * np.log(_KL_EPS)
    # sum p log q: each group's value q meets all its bins (the empty ones
    # of p hold the smoothing's value); the last kept bin, and a group
    # without counts, meet an empty bin of q.
    log_eps = np.log(_KL_EPS)
    b = ps_last * log_eps
    total_q = np.zeros((n, n_cand))
    nnz_q = np.zeros((n, n_cand))
    for m_t in range(1, length // target_bin + 1):
        first, stop = target_bin * m_t, min(target_bin * (m_t + 1), length)
        if first >= stop:
            continue
        cols = slice(first - target_bin, stop - target_bin)
        tc = t[cols]
        ep = e_p[:, cols]
        # The groups of width m_t before the last: fixed for these candidates.
        edges = np.arange(target_bin) * m_t
        mass = sums[:, edges[1:]] - sums[:, edges[:-1]]
        norms = counts[:, edges[1:]] - counts[:, edges[:-1]]
        filled = norms != 0
        value = np.where(filled, mass.astype(np.float32).astype(np.int64) / np.maximum(norms, 1), 1)
        value = value.astype(np.float32).astype(np.float64)
        # The last group: bins head .. t - 2 spread the mass of head .. t - 1.
        head = (target_bin - 1) * m_t
        last_whole = (sums[:, [first]] - sums[:, [head]]).astype(np.float32).astype(np.int64) \
            + (sums[:, tc] - sums[:, [first]]).astype(np.float32).astype(np.int64)
        last_norm = counts[:, tc - 1] - counts[:, [head]]
        last_width = (tc - 1 - head)[None, :]
        live = (last_width > 0) & (last_norm != 0)
        last_value = np.where(live, last_whole / np.maximum(last_norm, 1), 0).astype(np.float32)
        nnz = (filled * m_t).sum(axis=1)[:, None] + np.where(live, last_width, 0)
        nnz_q[:, cols] = nnz
        with np.errstate(divide="ignore", invalid="ignore"):
            e_q = (1e-4 * (tc - nnz) / nnz).astype(np.float32)
        # Each group adds (its mass + its bins * eps - its counts * (eps +
        # e_p)) * log(value - e_q), the logarithm as a series in e_q / value.
        weight = np.where(filled, mass + m_t * _KL_EPS, 0.0)
        counted = np.where(filled, norms, 0.0)
        shrink = _KL_EPS + ep
        eq = e_q.astype(np.float64)
        power = np.where(filled, np.log(value), 0.0)
        b[:, cols] += (weight * power).sum(axis=1)[:, None] - shrink * (counted * power).sum(axis=1)[:, None] \
            + (m_t * ~filled).sum(axis=1)[:, None] * _KL_EPS * log_eps
        inverse_value = np.where(filled, 1.0 / value, 0.0)
        power = np.ones_like(value)
        eq_power = np.ones_like(eq)
        for k in range(1, _KL_SERIES + 1):
            power = power * inverse_value
            eq_power = eq_power * eq
            b[:, cols] -= eq_power / k * ((weight * power).sum(axis=1)[:, None]
                                          - shrink * (counted * power).sum(axis=1)[:, None])
        total_q[:, cols] += (m_t * np.where(filled, value, 0.0)).sum(axis=1)[:, None] - eq * nnz
        with np.errstate(divide="ignore", invalid="ignore"):
            last_smoothed = (last_value - e_q).astype(np.float64)
            last_log = np.where(live, np.log(last_smoothed), log_eps)
        last_kept = sums[:, tc - 1] - sums[:, [head]] + (last_width - last_norm) * _KL_EPS - last_norm * ep
        b[:, cols] += last_kept * last_log
        total_q[:, cols] += np.where(live, last_width * (last_smoothed + eq), 0.0)
    # Each side's mass after smoothing (the steps rounded as they are added).
    total_q += (t - nnz_q) * _KL_EPS
    total_p = total_p - nnz_p * e_p + zeros_p * _KL_EPS
    with np.errstate(divide="ignore", invalid="ignore"):
        kl = (a - b) / total_p + np.log(total_q) - np.log(total_p)
    kl[below == 0] = np.nan
    return kl


def _kl_bin_by_bin(dists, bit_width):
    """``_kl_divergences`` bin by bin, for any histogram."""
    n, length = dists.shape
    target_bin = 2 ** (bit_width - 1)
    n_cand = length - target_bin
    d64 = dists.astype(np.float64)
    sums = np.zeros((n, length + 1))
    np.cumsum(d64, axis=1, out=sums[:, 1:])
    nonzero_counts = np.zeros((n, length + 1), np.int64)
    np.cumsum(dists != 0, axis=1, out=nonzero_counts[:, 1:])
    # The tail mass folded into bin t-1 for clipping point t, subtracted bin
    # by bin in double precision as the step-by-step search does.
    tails = np.stack([_tail_sums(dists[r], target_bin) for r in range(n)])
    out = np.empty((n, n_cand))
    # Clipping points of one group width m (t // target_bin == m) share
    # their coarsening pattern and need the first (m + 1) * target_bin bins.
    for m_t in range(1, length // target_bin + 1):
        first, stop = target_bin * m_t, min(target_bin * (m_t + 1), length)
        if first >= stop:
            continue
        width = stop - 1
        cand = np.arange(first, stop)
        pairs_r = np.repeat(np.arange(n), cand.size)
        pairs_t = np.tile(cand, n)
        positions = np.arange(width)[None, :]
        head = (target_bin - 1) * m_t
        starts = np.arange(target_bin) * m_t
        spread = np.minimum(np.arange(width) // m_t, target_bin - 1)
        # Per histogram: the float32 group sums and non-zero bins of the
        # groups of width m_t (the last group's sum also takes the bins
        # from target_bin * m_t up to the clipping point).
        group_sums = (sums[:, starts + m_t] - sums[:, starts]).astype(np.float32).astype(np.int64)
        group_norms = nonzero_counts[:, starts + m_t] - nonzero_counts[:, starts]
        chunk = max(1, _KL_CHUNK_ELEMENTS // width)
        for lo in range(0, pairs_r.size, chunk):
            r, t = pairs_r[lo:lo + chunk], pairs_t[lo:lo + chunk]
            k = r.size
            inside = positions < t[:, None]
            p = np.where(inside, dists[:, :width][r], np.float32(0))
            p[np.arange(k), t - 1] = (d64[r, t - 1] + tails[r, t - target_bin]).astype(np.float32)
            # Group sums (float32 counts, as the coarsening sums them) and
            # the non-zero bins of each group.
            quantized = group_sums[r]
            quantized[:, -1] += (sums[r, t] - sums[r, first]).astype(np.float32).astype(np.int64)
            norms = group_norms[r]
            values = np.where(norms != 0, quantized / np.maximum(norms, 1), 0).astype(np.float32)
            # The last group spreads over the bins head .. t-2 (bin t-1 keeps 0).
            last_norm = nonzero_counts[r, t - 1] - nonzero_counts[r, head]
            values[:, -1] = np.where((t - 1 > head) & (last_norm != 0),
                                     quantized[:, -1] / np.maximum(last_norm, 1), 0).astype(np.float32)
            q = values[:, spread]
            q[positions >= (t - 1)[:, None]] = 0
            ps, _ = _smoothed(p, inside, t)
            qs, q_live = _smoothed(q, inside, t)
            # Both sides normalised over the kept bins; the bins past the
            # clipping point hold 1 on both sides and add log(1) = 0.
            pads = (width - t)[:, None]
            ps = np.where(inside, ps, np.float32(1)).astype(np.float64)
            qs = np.where(inside, qs, np.float32(1)).astype(np.float64)
            with np.errstate(divide="ignore", invalid="ignore"):
                ps_total = ps.sum(axis=1, keepdims=True) - pads
                qs_total = qs.sum(axis=1, keepdims=True) - pads
                ratio = np.where(inside, (ps / ps_total) / (qs / qs_total), 1.0)
                kl = (np.where(inside, ps / ps_total, 0.0) * np.log(ratio)).sum(axis=1)
            kl[~q_live] = np.nan
            out[r, t - target_bin] = kl
    return out


# Candidates whose double-precision divergence lies this close to the
# smallest are compared again in the single-precision arithmetic of the
# step-by-step search, which decides between them.
_KL_NEAR = 1e-3


def _candidate_divergence(dist, threshold, target_bin, tails=None):
    """The divergence of one clipping point in single precision, step by
    step (the arithmetic that decides between near-equal candidates);
    ``tails`` are the histogram's ``_tail_sums`` when known."""
    if tails is None:
        tails = _tail_sums(dist, target_bin)
    t_distribution = dist[:threshold].copy()
    p = t_distribution.copy()
    p[threshold - 1] = float(p[threshold - 1]) + tails[threshold - target_bin]
    is_nonzeros = (p != 0).astype(np.int64)
    m_t = threshold // target_bin
    split = target_bin * m_t
    quantized_bins = t_distribution[:split].reshape(target_bin, m_t).sum(axis=1, dtype=np.float32).astype(np.int64)
    quantized_bins[-1] += np.int64(t_distribution[split:].sum(dtype=np.float32))
    q = np.zeros(threshold, dtype=np.float32)
    head = (target_bin - 1) * m_t
    norms = is_nonzeros[:head].reshape(target_bin - 1, m_t).sum(axis=1)
    values = np.where(norms != 0, quantized_bins[:-1] / np.maximum(norms, 1), 0)
    q[:head] = np.repeat(values.astype(np.float32), m_t)
    if threshold - 1 > head:
        norm = is_nonzeros[head:threshold - 1].sum()
        if norm != 0:
            q[head:threshold - 1] = np.float32(quantized_bins[-1] / norm)
    smooth = Quantizer._smooth_distribution
    return _relative_entropy(smooth(None, p), smooth(None, q))


def _tail_sums(dist, target_bin):
    """For every clipping point t from target_bin on, the mass of the bins
    from t on, subtracted bin by bin in double precision."""
    start = float(np.sum(dist[target_bin:], dtype=np.float64))
    rest = np.asarray(dist[target_bin:len(dist) - 1], np.float64)
    return np.subtract.accumulate(np.concatenate(([start], rest)))


def _best_candidate(dist, kl, target_bin):
    """The index of the chosen clipping point among the divergences ``kl``
    of one histogram: the first NaN when there is one (such a search keeps
    the tensor's own range), else the smallest divergence, near-equal
    candidates decided by the single-precision step-by-step arithmetic."""
    if np.isnan(kl).any():
        return int(np.argmax(np.isnan(kl)))
    low = kl.min()
    near = np.flatnonzero(kl <= low + abs(low) * _KL_NEAR + 1e-12)
    if near.size == 1:
        return int(near[0])
    with np.errstate(divide="ignore", invalid="ignore"):
        tails = _tail_sums(dist, target_bin)
        exact = [_candidate_divergence(dist, int(c) + target_bin, target_bin, tails) for c in near]
    return int(near[int(np.argmin(exact))])


def _kl_ranges(items, nbins, bit_width):
    """The KL ranges (upper, lower) of several tensors, each given by
    ``_kl_histogram``, from one search shared by all of them."""
    target_bin = 2 ** (bit_width - 1)
    length = nbins - 1
    searched = [i for i, item in enumerate(items) if len(item) == 4]
    results = [(item[0], item[1]) for item in items]
    if not searched:
        return results
    if length - target_bin < 1:
        qelvLog.e("The KL threshold search needs at least {} histogram bins for {} bits, got {}!".format(
            target_bin + 2, bit_width, nbins))
    kl = _kl_divergences(np.stack([items[i][3][1:] for i in searched]), bit_width)
    for row, i in enumerate(searched):
        t_max, t_min, m, hist = items[i]
        best = _best_candidate(hist[1:], kl[row], target_bin)
        threshold_value = best + target_bin
        interval = float(m) / nbins
        scale = (threshold_value + 0.5) * interval / 127
        if kl[row, best] < 0.1:
            max_val = min(float(t_max), scale * 2 ** bit_width / 2)
            min_val = max(float(t_min), -scale * 2 ** bit_width / 2)
            results[i] = (max_val, min_val)
    return results


def _whole_runs(tensor):
    """The arrays of a layer output's runs, the samples of a joined run as
    that run's one array (ranges and magnitude counts add up over the
    parts, so one pass over the whole gives the same)."""
    if isinstance(tensor, (list, tuple)):
        base = joined_base(tensor)
        if base is not None:
            return [base]
    return tensor


class _RunExtremes(list):
    """The (minimum, maximum) pairs of the arrays of a layer output's
    samples, in sample order, taken right after each joined run (while the
    run's outputs were in the processor's caches)."""


def _one_pass():
    """libvecmath's extremes (None where the native helper is missing)."""
    global _ONE_PASS
    if _ONE_PASS is False:
        try:
            import libvecmath

            _ONE_PASS = libvecmath.extremes
        except (ImportError, AttributeError):
            _ONE_PASS = None
    return _ONE_PASS


_ONE_PASS = False


def _extremes(values):
    """(minimum, maximum) of an array as floats: those of NumPy's own
    reductions. A float32 array is read once for both (libvecmath's
    extremes), where that gives NumPy's values; otherwise, and for NaN or
    zeros of both signs, through the array's methods (np.min's dispatch
    costs more than the reduction of a small run's array)."""
    if type(values) is not np.ndarray:
        values = np.asarray(values)
    if values.dtype == np.float32 and values.size >= 64:
        one_pass = _one_pass()
        found = one_pass(values) if one_pass is not None else None
        if found is not None:
            return found
    return float(values.min()), float(values.max())


# Operators of the default domain whose layer a merged min/max calibration
# run computes as the layer's own session does (``_merged_units``).
_MERGED_OPS = frozenset(("Add", "AveragePool", "BatchNormalization", "Concat", "Conv", "Dropout", "Flatten", "Gemm",
                         "GlobalAveragePool", "LRN", "MaxPool", "Mul", "Relu", "Reshape", "Softmax", "Sum",
                         "Transpose", "Unsqueeze"))
# A merged run's constants, and the layer outputs of one of its samples,
# within this many bytes each.
_UNIT_BYTES = 64 << 20
# Layers that begin a merged run: the runtime's blocked layout, which a
# convolution before them in the same session would hand on, changes how
# they compute (their sums, or a batch normalisation made a convolution),
# while their own layer's session reads its input in the plain layout.
_UNIT_FIRST = frozenset(("AveragePool", "BatchNormalization", "GlobalAveragePool"))


def _merged_units(ir, ir_layers):
    """The runs of consecutive layers, (first, after the last), of a merged
    min/max calibration (``Quantizer._merged_extremes``): each layer one
    node of ``_MERGED_OPS`` (a Dropout of one input), without subgraphs;
    each run within ``_UNIT_BYTES`` of constants and of one sample's layer
    outputs (of known sizes), a layer of ``_UNIT_FIRST`` the first of its
    run. None where a layer does not merge."""
    from qelv.api.session import lender

    units = []
    start = 0
    weights = outputs = 0
    for i, layer in enumerate(ir_layers):
        nodes = layer.graph.node
        if len(nodes) != 1 or nodes[0].domain not in ("", "ai.onnx") or nodes[0].op_type not in _MERGED_OPS or \
                (nodes[0].op_type == "Dropout" and len(nodes[0].input) > 1) or \
                any(a.type in (a.GRAPH, a.GRAPHS) for a in nodes[0].attribute):
            return None
        w = sum(value_bytes(lender(ir, t)) for t in layer.graph.initializer)
        o = 0
        for vi in layer.graph.output:
            size = ir.get_size(vi.name)
            if size is None:
                return None
            o += 4 * size
        if i > start and (nodes[0].op_type in _UNIT_FIRST or weights + w > _UNIT_BYTES or
                          outputs + o > _UNIT_BYTES):
            units.append((start, i))
            start, weights, outputs = i, 0, 0
        weights += w
        outputs += o
    if ir_layers:
        units.append((start, len(ir_layers)))
    return units


def _merged_model(ir_layers, start, stop):
    """One model of the layers ``start`` to ``stop`` (excluded) and the
    initializers it takes (``runtime_session``'s ``constants``): their nodes
    in order, the inputs that no layer of the run produces (constants among
    them, as in the layers' own models) and every layer output as an
    output."""
    model, constants, _ = merged_layers(ir_layers, start, stop)
    for k in range(start, stop):
        model.graph.output.extend(ir_layers[k].graph.output)
    return model, constants


def _squared_error(outs, ref):
    """The sum over the outputs of each one's mean squared error against its
    reference."""
    return sum(float(np.mean((np.asarray(o, np.float64) - np.asarray(r, np.float64)) ** 2))
               for o, r in zip(outs, ref))


def _lstm_cells(model, ir, feeds):
    """For a layer model of one LSTM with Y_c (``has_cell_steps``): {Y_c's
    name: the values its range is calibrated on (``cell_range_values``) for
    each sample of ``feeds``}; else empty. The integer cell holds c at a
    scale of Y_c's range at every step, so calibration ranges Y_c over the
    cells of all of them, not over the last step alone."""
    nodes = model.graph.node
    if len(nodes) != 1 or not has_cell_steps(nodes[0]):
        return {}
    node = nodes[0]
    # (A constant that the graph IR lent the layer is read from the IR.)
    inits = {t.name: t for t in model.graph.initializer if not is_lent(t)}

    def value(feed, name):
        if not name:
            return None
        if name in feed:
            return feed[name]
        if name in inits:
            return numpy_helper.to_array(inits[name])
        return ir.get_const(name)

    return {node.output[2]: [cell_range_values(node, [value(feed, name) for name in node.input]) for feed in feeds]}


def _mmse_search():
    """The MMSE search class, reported as not available when it is missing."""
    with required_module("error_tuner", "The quantized_algorithm 'mmse' needs the MMSE search "
                         "(error_tuner.MmseQaunt), which is not available in this installation!"):
        from .error_tuner import MmseQaunt
    return MmseQaunt


_yaml_representer = None


def _yaml():
    """The YAML reader and writer of hybrid-quantisation files: round trip
    (insertion order and comments kept), 4 columns per level, block lists with
    the dash at the key's column; floats in their shortest exact form,
    NumPy scalars as plain numbers, non-ASCII text escaped."""
    global _yaml_representer
    from ruamel.yaml import YAML

    if _yaml_representer is None:
        from ruamel.yaml.representer import RoundTripRepresenter

        class _Representer(RoundTripRepresenter):
            pass

        def float_text(rep, value):
            value = float(value)
            if value != value:
                text = ".nan"
            elif value in (float("inf"), float("-inf")):
                text = ".inf" if value > 0 else "-.inf"
            else:
                text = repr(value)
            return rep.represent_scalar("tag:yaml.org,2002:float", text)

        # Every value is written where it stands, never as an anchor and its
        # aliases (the reader refuses both): a table whose entries share a
        # list writes it twice.
        _Representer.ignore_aliases = lambda self, data: True
        _Representer.add_representer(float, float_text)
        _Representer.add_multi_representer(np.floating, float_text)
        _Representer.add_multi_representer(np.integer, lambda rep, value: rep.represent_int(int(value)))
        _Representer.add_representer(np.bool_, lambda rep, value: rep.represent_bool(bool(value)))
        _Representer.add_representer(np.str_, lambda rep, value: rep.represent_str(str(value)))
        _yaml_representer = _Representer

    yaml = YAML(typ="rt")
    yaml.Representer = _yaml_representer
    yaml.indent(mapping=4, sequence=4, offset=0)
    yaml.allow_unicode = False
    return yaml


def _is_number(value):
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


# The largest hybrid-quantisation file taken for a table of n entries:
# HYBRID_CFG_BYTES[0] + n * HYBRID_CFG_BYTES[1] bytes. The first step writes
# 300 to 500 bytes for an entry (a long tensor name, seventeen digits a
# number), and a proposal or the user's comments add a line or two; the rest
# is room for edits. The round-trip reader takes about 6 s a MB: without a
# bound a range list of a million numbers (5 MB) held the second step for
# over a minute.
HYBRID_CFG_BYTES = (256 << 10, 2 << 10)


def hybrid_cfg_bound(quant_tab):
    """The most bytes that the hybrid-quantisation file of the table
    ``quant_tab`` may hold (``HYBRID_CFG_BYTES``)."""
    return HYBRID_CFG_BYTES[0] + HYBRID_CFG_BYTES[1] * len(quant_tab or ())


# The deepest nesting of mappings and lists taken in a hybrid-quantisation
# file; the first step writes 3 (sections, tensors, their keys and lists).
MAX_HYBRID_CFG_NESTING = 32


class _HybridForm(Exception):
    """What the scanner refuses of a hybrid-quantisation file, in words."""


def _hybrid_scanner():
    """A round-trip scanner that refuses anchors and aliases, and nests
    deeper than ``MAX_HYBRID_CFG_NESTING``, where it meets them, before any
    node is built. The first step writes neither, and an alias shares its
    node wherever it stands: nine levels of ten aliases are 10^9 leaves in a
    few KB, which every walk of the value visits; the reader builds a nest
    by recursion, so 100,000 brackets exhaust it."""
    from ruamel.yaml import tokens
    from ruamel.yaml.scanner import RoundTripScanner

    class HybridScanner(RoundTripScanner):
        def fetch_alias(self):
            self._refuse_alias("alias", tokens.AliasToken)

        def fetch_anchor(self):
            self._refuse_alias("anchor", tokens.AnchorToken)

        def _refuse_alias(self, what, kind):
            token = self.scan_anchor(kind)
            raise _HybridForm("holds the YAML {} '{}{}' at line {}: anchors and aliases are not taken (the first "
                              "hybrid-quantisation step writes none); write each value out in full".format(
                                  what, "&" if what == "anchor" else "*", shown(token.value, 60, plain=True),
                                  token.start_mark.line + 1))

        def _deepest(self):
            if len(self.flow_context) + len(self.indents) > MAX_HYBRID_CFG_NESTING:
                raise _HybridForm("nests its mappings and lists more than {} levels deep at line {} (the first "
                                  "hybrid-quantisation step writes 3)".format(MAX_HYBRID_CFG_NESTING,
                                                                             self.reader.line + 1))

        def fetch_flow_collection_start(self, TokenClass, to_push):
            super().fetch_flow_collection_start(TokenClass, to_push)
            self._deepest()

        def add_indent(self, column):
            more = super().add_indent(column)
            self._deepest()
            return more
    return HybridScanner


def _read_hybrid_cfg(path, bound=None):
    """The hybrid-quantisation file at ``path``, read and checked for its form
    before anything of it is applied: at most ``bound`` bytes (when given),
    no anchors or aliases, no deep nests, a mapping with the two sections, and in every
    entry of ``quantize_parameters`` ranges that are non-empty lists of
    numbers with ``min`` not above ``max``. What the values may be, compared
    with the table, is checked where the file is applied."""
    from ruamel.yaml import YAMLError

    try:
        with open_regular(path, read_as="hybrid quantisation file") as f:
            raw = f.read() if bound is None else f.read(bound + 1)
    except NotRegularFile as e:
        qelvLog.e("The hybrid-quantisation file '{}' {}!".format(path, e.strerror))
    except OSError as e:
        qelvLog.e("The hybrid-quantisation file '{}' can not be read: {}".format(path, e))
    if bound is not None and len(raw) > bound:
        qelvLog.e("The hybrid-quantisation file '{}' holds more than {} bytes, the most taken for a table of {} "
                  "entries ({} KiB and {} KiB for each entry; quantizer.HYBRID_CFG_BYTES sets the bound)!".format(
                      path, bound, (bound - HYBRID_CFG_BYTES[0]) // HYBRID_CFG_BYTES[1],
                      HYBRID_CFG_BYTES[0] >> 10, HYBRID_CFG_BYTES[1] >> 10))
    try:
        text = raw.decode("utf8")
    except UnicodeDecodeError as e:
        qelvLog.e("The hybrid-quantisation file '{}' is not UTF-8 text: its byte {} ({:#04x}) is {}!".format(
            path, e.start, raw[e.start], e.reason))
    yaml = _yaml()
    yaml.Scanner = _hybrid_scanner()
    try:
        hybrid_cfg = yaml.load(text)
    except YAMLError as e:
        qelvLog.e("The hybrid-quantisation file '{}' is not valid YAML: {}".format(
            path, shown(str(e), 600, plain=True)))
    except _HybridForm as e:
        qelvLog.e("The hybrid-quantisation file '{}' {}!".format(path, e))
    if not isinstance(hybrid_cfg, dict) or "quantize_parameters" not in hybrid_cfg \
            or "custom_quantize_layers" not in hybrid_cfg:
        qelvLog.e("The hybrid-quantisation file '{}' must map 'custom_quantize_layers' and 'quantize_parameters', "
                  "as the first hybrid-quantisation step wrote it!".format(path))
    layers = hybrid_cfg["custom_quantize_layers"]
    if layers is not None and not isinstance(layers, dict):
        qelvLog.e("The custom_quantize_layers must map tensor names to dtypes, got {}!".format(shown(layers)))
    params = hybrid_cfg["quantize_parameters"]
    if not isinstance(params, dict):
        qelvLog.e("The quantize_parameters must map tensor names to their parameters, got {}!".format(
            shown(params)))
    for name, entry in params.items():
        if not isinstance(entry, dict):
            qelvLog.e("The quantize_parameters['{}'] must be a mapping of its parameters, got {}!".format(
                shown(name, plain=True), shown(entry)))
        for key in ("min", "max"):
            value = entry.get(key)
            if value is None:
                continue
            if not isinstance(value, list) or len(value) == 0 or not all(_is_number(v) for v in value):
                qelvLog.e("The quantize_parameters['{}']['{}'] must be a list of numbers, such as [{}], got {}!"
                          .format(name, key, "-1.5" if key == "min" else "2.5", shown(value)))
            # An infinity, a NaN or an integer of 400 digits: no range's end.
            check_range_edit(name, key, value)
        if entry.get("min") and entry.get("max") and entry["min"][0] > entry["max"][0]:
            qelvLog.e("The quantize_parameters['{}'] range ({}, {}) has its min above its max!".format(
                name, float(entry["min"][0]), float(entry["max"][0])))
    return hybrid_cfg


def _dropped_edit(name, entry, quant_tab):
    """Why the range edit recorded in ``entry`` (of the tensor ``name``) is
    not the final range, where the final range is the one before the edit;
    None where the edit is kept."""
    from .qparam_tools import number_text, seq_equal

    c = entry["custom"]
    if not (seq_equal(entry["min"], c["min_from"]) and seq_equal(entry["max"], c["max_from"])):
        return None
    if seq_equal(c["min_to"], c["min_from"]) and seq_equal(c["max_to"], c["max_from"]):
        return ("only the first value of its min and of its max is taken, and the file changes neither (it "
                "changes other values of the lists, or their length)")
    shared = [other for other, e in quant_tab.items() if other != name and e.get("min") and e.get("max")
              and seq_equal(e["min"], entry["min"]) and seq_equal(e["max"], entry["max"])]
    whole = len(entry["min"]) >= 2
    rng = "({}, {})".format(number_text(entry["min"] if whole else entry["min"][0]),
                            number_text(entry["max"] if whole else entry["max"][0]))
    why = "the balancing of the parameters gives it back the range {}".format(rng)
    if shared:
        why += ", which it shares with {} through the operators between them".format(
            ", ".join("'{}'".format(n) for n in shared[:4]) + (" and others" if len(shared) > 4 else ""))
    return why


def _refuse_dropped_edits(path, hybrid_cfg, quant_tab, earlier):
    """Refuses the file at ``path`` when a range edit that it makes (a
    ``custom`` record new since ``earlier``, the records' ids before) did
    not reach the final range: the model would not have the range asked
    for. The message names the tensor, its line and why."""
    lines = []
    for name, entry in quant_tab.items():
        if "custom" not in entry or id(entry["custom"]) == earlier.get(name):
            continue
        why = _dropped_edit(name, entry, quant_tab)
        if why:
            at = _at(path, _cfg_line(hybrid_cfg["quantize_parameters"], name))
            lines.append("the range edit of quantize_parameters['{}']{} is not kept: {}".format(name, at, why))
    if lines:
        qelvLog.e("The hybrid-quantisation file '{}' asks for ranges that the model would not have: {}; edit "
                  "the range of the tensors it shares too, or leave it as it was!".format(path, "; ".join(lines)))


def _cfg_line(mapping, key, value=False):
    """The 1-based line of ``key`` (or of its value) in the file that the
    round-trip reader read ``mapping`` from; None when unknown."""
    try:
        pos = mapping.lc.value(key) if value else mapping.lc.key(key)
        return pos[0] + 1
    except (AttributeError, KeyError, TypeError):
        return None


def _at(path, line):
    return " (line {} of {})".format(line, path) if line else " (in {})".format(path)


def _did_you_mean(name, names):
    import difflib

    close = difflib.get_close_matches(str(name), [str(n) for n in names], n=1, cutoff=0.5)
    return ", did you mean '{}'?".format(close[0]) if close else ""


def _check_hybrid_names(path, hybrid_cfg, quant_tab, npu_target, fixed=()):
    """Refuses, naming the line, a tensor of the edited file that the table
    does not hold (a misspelt name), a layer named by a model input or
    constant (``fixed``) and a dtype that a layer can not take."""
    from .qparam_tools import CUSTOM_DTYPES

    params = hybrid_cfg["quantize_parameters"]
    for name, entry in params.items():
        if name not in quant_tab:
            qelvLog.e("The quantize_parameters['{}'] is invalid! It is no quantised tensor of this model{}{}".format(
                shown(name, plain=True), _did_you_mean(name, quant_tab), _at(path, _cfg_line(params, name))))
        dtype = entry.get("dtype") if isinstance(entry, dict) else None
        if dtype is not None and dtype != quant_tab[name].get("dtype"):
            qelvLog.e("The quantize_parameters['{}']['dtype'] is not allowed to be modified! It is '{}'; set a "
                      "layer's dtype in custom_quantize_layers{}".format(
                          name, quant_tab[name].get("dtype"), _at(path, _cfg_line(entry, "dtype"))))
    layers = hybrid_cfg["custom_quantize_layers"] or {}
    for name, dtype in layers.items():
        if name not in params and name not in quant_tab:
            qelvLog.e("Invalid operands name '{}' in custom_quantize_layers{}{}".format(
                shown(name, plain=True), _did_you_mean(name, params or quant_tab), _at(path, _cfg_line(layers, name))))
        if name in fixed:
            # A model input or constant has no producing layer to move: refused
            # here, before any range edit of the file is applied.
            qelvLog.e("Invalid operands name '{}' in custom_quantize_layers! It is a model input or constant, not "
                      "the output of a layer{}".format(shown(name, plain=True), _at(path, _cfg_line(layers, name))))
        no_tf32 = capability(npu_target, "tfloat32_layers") is False
        if dtype not in CUSTOM_DTYPES or (no_tf32 and dtype == "tfloat32"):
            allowed = [d for d in CUSTOM_DTYPES if not (no_tf32 and d == "tfloat32")]
            qelvLog.e("'{}' not supported in custom_quantize_layers (supported: {}){}{}".format(
                shown(dtype, plain=True), ", ".join(allowed), _did_you_mean(dtype, allowed),
                _at(path, _cfg_line(layers, name, True))))


# How many calibration values of a tensor the quantiser keeps for its look
# at what the int8 steps wipe (``Quantizer.wiped_tensors``), in all and of
# one run.
_NOTED_VALUES = 2048
_NOTED_PER_RUN = 256


def _spread_stride(size, take):
    """The stride at which ``take`` values of a flat array of ``size`` stand
    for all of it: the largest that keeps ``take`` of them and shares no
    factor with ``size``. The places spread over the whole array, and as
    every axis length divides ``size`` they go round all the positions of
    the innermost axes too (a stride of the channel count, as 256 places of
    256 positions x 256 channels give, would read channel 0 alone)."""
    stride = max(1, size // max(1, take))
    while stride > 1 and math.gcd(stride, size) != 1:
        stride -= 1
    return stride


# Layers whose outputs span a range fixed by their function.
_FIXED_RANGE_KINDS = frozenset(("Softmax", "cxSoftmax13", "LogSoftmax", "Sigmoid", "HardSigmoid", "Tanh"))
# Layers that only move or convert their first input's values: their output
# keeps the range of the layer before them (a soft-max's probabilities
# reshaped for the product after it).
_MOVES_VALUES = frozenset(("Reshape", "Transpose", "Squeeze", "Unsqueeze", "Flatten", "Identity", "cxDataConvert"))


# What a user can do about a float build whose float16 tensors overflow: the
# advice of every warning that reports such an overflow (a float build's
# range check, a run of a float build). Each of its remedies takes effect:
# ``config`` takes no 16-bit quantisation of the whole model, a hybrid
# configuration takes int16 layers on every chip.
FLOAT16_RANGE_REMEDY = (
    "Scale the values down before the layer that makes them (attention: multiply the queries by 1/sqrt(d) "
    "before the product of queries and keys), or quantise the build (do_quantization=True: int8, whose "
    "scales come from the calibrated ranges; a layer that loses too much in int8 goes in int16 through the "
    "hybrid steps, 'name: int16' under custom_quantize_layers); see the README: float16 range")


# The same advice for a quantised or hybrid build, whose float16 layers
# read what the integer layers before them hand on: zeros of an int8 step
# that an outlier widened, whose variance a normalisation then divides by.
QUANTISED_FLOAT16_REMEDY = (
    "Let the advisor choose what to keep in a wider type (hybrid_quantization_step1(..., proposal=True), then "
    "step 2), or give the tensors before that layer a wider type yourself ('name: int16' under "
    "custom_quantize_layers, through the hybrid steps); see the README: Quantising a transformer")
# The same where the generation keeps no layer in float16: the advisor
# makes no proposal there.
QUANTISED_INT16_REMEDY = (
    "Give the tensors before that layer int16 ('name: int16' under custom_quantize_layers, through the hybrid "
    "steps; the advisor makes no proposal for this generation); see the README: Quantising a transformer")


def _float32_extremes(ir, feed):
    """{tensor: (minimum, maximum, all finite)} of every float32 model input
    and layer output of the graph IR run once in float32 on ``feed`` (model
    input name to array): runs of layers merged into one session where they
    merge (``_merged_units``), else one session per layer. A tensor is
    released once no later layer reads it."""
    from qelv.api.session import Session, lender, runtime_session

    ir_layers = ir.create_ir_layers(log=False, lent=True)[0]
    units = _merged_units(ir, ir_layers)
    merged = units is not None
    if not merged:
        units = [(i, i + 1) for i in range(len(ir_layers))]
    read_after = [None] * len(ir_layers)
    later = set(ir.outputs)
    for i in range(len(ir_layers) - 1, -1, -1):
        read_after[i] = set(later)
        later.update(vi.name for vi in ir_layers[i].graph.input)
    values = dict(feed)
    found = {}

    def note(name, value):
        value = np.asarray(value)
        if value.dtype == np.float32 and value.size and name not in found:
            # The extremes of the finite values: float16 overflows where
            # they pass its range, whatever infinities the float32 model
            # holds beside them (a mask's -inf fused into a product).
            finite = bool(np.isfinite(value).all())
            held = value if finite else value[np.isfinite(value)]
            lo, hi = (float(held.min()), float(held.max())) if held.size else (0.0, 0.0)
            found[name] = (lo, hi, finite)

    for name, value in feed.items():
        note(name, value)
    for start, stop in units:
        if merged:
            model, constants = _merged_model(ir_layers, start, stop)
            session = runtime_session(model, [lender(ir, t) for t in constants], threads=1, arena=False,
                                      spinning=False)
            names = [d.name for d in session.get_inputs()]
            outs = session.run(None, {n: values[n] for n in names})
            out_names = [o.name for o in session.get_outputs()]
        else:
            session = Session(ir_layers[start], ir)
            outs = session.run({d.name: values[d.name] for d in session.get_inputs()})
            out_names = [o.name for o in session.get_outputs()]
        for name, value in zip(out_names, outs):
            note(name, value)
            values.setdefault(name, value)
        session = outs = None
        keep = read_after[stop - 1]
        for name in [n for n in values if n not in keep]:
            values.pop(name)
    return found


def _readers_of(ir, name, readers=None):
    """The nodes that read the tensor ``name``: its operand's readers, or
    for a constant (of which the graph IR keeps no operand) the nodes that
    take it (``readers``: a map of them by name, from ``_constant_readers``)."""
    operand = ir.operands.get(name)
    if operand is not None:
        return operand.outputs
    if readers is None:
        return [node for node in ir.node if name in node.input]
    return readers.get(name, [])


def _negatives_dropped(ir, name):
    """Whether every reader of the tensor ``name`` takes its negative values
    to 0 (a Relu, a Clip from 0 up), so that the float32 model itself
    keeps none of them: no model output, and read at least once."""
    if name in ir.outputs:
        return False
    nodes = _readers_of(ir, name)
    if not nodes:
        return False
    for node in nodes:
        if node.op_type == "Relu":
            continue
        if node.op_type != "Clip" or not node.input or node.input[0] != name:
            return False
        low = ir.get_attr(node, "min", False) if len(node.input) < 2 or not node.input[1] else \
            ir.get_const(node.input[1])
        if low is None or not float(np.min(np.asarray(low, np.float64))) >= 0:
            return False
    return True


def _constant_readers(ir):
    readers = {}
    for node in ir.node:
        for inp in set(node.input):
            if inp and inp not in ir.operands:
                readers.setdefault(inp, []).append(node)
    return readers


# The constant inputs that the compiled model reads in single precision in a
# float build, by operator and input position: a layer normalisation's scale
# and bias.
_SINGLE_PRECISION_INPUTS = {"cxLayerNorm": (1, 2)}


def float16_constants(ir, quant_tab):
    """The float constants of a float build that pass float16's range, which
    the NPU holds in float16 as infinities: those of a float16 entry, and
    those of no entry that only layers of float16 outputs read (a scalar
    factor), but for the inputs read in single precision
    (``_SINGLE_PRECISION_INPUTS``). A list of (constant, minimum, maximum
    of its finite values, its readers) in the order of their first readers."""
    readers = _constant_readers(ir)
    tensors = {t.name: t for t in ir.model.graph.initializer}
    found = []
    for name in readers:
        nodes = readers[name]
        if any(name in [n.input[k] for k in _SINGLE_PRECISION_INPUTS.get(n.op_type, ()) if k < len(n.input)]
               for n in nodes):
            continue
        if all(n.op_type == "Clip" and name not in n.input[:1] for n in nodes):
            continue  # a bound of inf clips as the float32 bound beyond the range does
        par = quant_tab.get(name)
        if par is not None:
            if par.get("dtype") != "float16" or any(k.startswith("qmode") for k in par):
                continue
        elif not all((quant_tab.get(out) or {}).get("dtype") == "float16" for n in nodes for out in n.output if out):
            continue
        arr = ir.read_array(tensors[name]) if name in tensors else None
        if arr is None or np.asarray(arr).dtype != np.float32 or not np.asarray(arr).size:
            continue
        finite = np.asarray(arr)[np.isfinite(arr)]
        if finite.size and float(np.abs(finite).max()) >= FLOAT16_INFINITE:
            found.append((name, float(finite.min()), float(finite.max()), nodes))
    return found


def float16_overflows(ir, quant_tab, feed):
    """The tensors that a float16 table computes as infinity (and then NaN)
    where the float32 model is finite, for the inputs ``feed``: every tensor
    of float16 dtype in ``quant_tab`` whose float32 values are finite and
    reach 65520 in magnitude, after the constants that float16 cannot hold
    (``float16_constants``; the optimiser's product of two constants, say),
    but a mask's minimum that only a Softmax or a Max takes (``_masked_only``).
    A list of (tensor, minimum, maximum) in the order in which the model
    reads them."""
    overflows = []
    extremes = _float32_extremes(ir, feed)
    # The constants that float16 cannot hold come first: the model reads
    # them before it computes anything from them.
    readers = _constant_readers(ir)
    constants = set()
    found = float16_constants(ir, quant_tab)
    # A constant's minimum is a mask's where the layers after it take it on
    # to a Softmax or a Max, whatever the other operands of those layers
    # pass the range by: their overflows are their own findings.
    below = {k: (v[0], min(v[1], 0.0), v[2]) for k, v in extremes.items()} if found else {}
    for name, lo, hi, _ in found:
        constants.add(name)
        below[name] = (lo, hi, True)
        if not _masked_only(ir, name, below, readers=readers):
            overflows.append((name, lo, hi))
    for name, (lo, hi, finite) in extremes.items():
        if name in constants:
            continue
        par = quant_tab.get(name) or {}
        if par.get("dtype") != "float16":
            continue
        if max(abs(lo), abs(hi)) >= FLOAT16_INFINITE and not _masked_only(ir, name, extremes):
            overflows.append((name, lo, hi))
    return overflows


# The readers for which a value below float16's range is as good as -inf,
# and the layers that carry a mask's values on to them.
_TAKE_MINUS_INFINITY = TAKE_MINUS_INFINITY
_CARRIES_MASK = CARRIES_MASK


def _masked_only(ir, name, extremes, seen=None, readers=None):
    """Whether the float32 values of the tensor ``name`` pass float16's
    range only below it (an attention mask's float32 minimum, say) and
    reach nothing but readers that take such a value as -inf alike
    (``_TAKE_MINUS_INFINITY``), directly or through layers that carry the
    mask on, whose outputs overflow only below the range too."""
    seen = set() if seen is None else seen
    if name in seen:
        return True
    seen.add(name)
    lo, hi, _ = extremes.get(name, (0.0, 0.0, True))
    if hi >= FLOAT16_INFINITE or name in ir.outputs:
        return False
    nodes = _readers_of(ir, name, readers)
    if not nodes:
        return False
    for node in nodes:
        if node.op_type in _TAKE_MINUS_INFINITY:
            if node.op_type == "Max" or (node.input and node.input[0] == name):
                continue
            return False
        if node.op_type not in _CARRIES_MASK:
            return False
        for out in node.output:
            if not out:
                continue
            o_lo = extremes.get(out, (0.0, 0.0, True))[0]
            if o_lo > -FLOAT16_INFINITE:
                continue  # the mask's values end here
            if not _masked_only(ir, out, extremes, seen, readers):
                return False
    return True


def reached_outputs(ir, name):
    """The model outputs that the tensor ``name`` reaches, in output order."""
    reached, pending = {name}, [name]
    while pending:
        for node in _readers_of(ir, pending.pop()):
            for out in node.output:
                if out and out not in reached:
                    reached.add(out)
                    pending.append(out)
    return [o for o in ir.outputs if o in reached]


def _entry_exists(folder, name):
    try:
        folder.lstat(name)
        return True
    except FileNotFoundError:
        return False

class Quantizer:
    """The quantiser of one graph IR; see the module docstring."""

    def __init__(self, ir, param):
        self.ir = ir
        self.param = param
        self.quant_tab = {}
        # A few calibration values of each float32 tensor, strided over
        # its samples (_note_values): what the int8 steps of the finished
        # table take to 0 (``wiped_tensors``).
        self.calibration_values = {}
        # Per tensor whose minimum is a mask's and which only a soft-max
        # takes: the lowest of its calibration values above the mask
        # (``_note_mask_floor``); None for the other tensors.
        self.mask_floors = {}
        # The float32 model outputs of the first calibration samples, by
        # sample and output (``_keep_float_outputs``): the build's own
        # check of its int8 model against the float model reads them.
        self.float_outputs = {}
        # The float32 model outputs of the samples that the calibration
        # holds out for that check, taken by the calibration's own layers
        # once the table is set (``_keep_held_out_outputs``): (their file
        # lists, the outputs by name of each, or the reason they could not
        # be taken); None where none are held out.
        self.held_out_outputs = None
        # Whether the calibration runs its held-out samples for that check:
        # its caller sets it where the check will run.
        self.keep_held_out = False
        # The host simulation of the recurrent custom operators reads the
        # table that this quantiser fills through the graph IR it computes. A
        # quantiser without a graph IR (a loaded compiled model's table) has
        # none to tell.
        if ir is not None:
            ir.quant_tab = self.quant_tab

    # ------------------------------------------------------------ hybrid file

    def save_hybrid_cfg(self, path, proposal=False, proposal_dataset_size=1, folder=None):
        """Writes the hybrid-quantisation file at ``path`` and returns the map
        written: ``custom_quantize_layers`` (empty, or with ``proposal`` the
        mixed-precision advisor's proposal) and ``quantize_parameters`` (the
        nine editable-or-checked keys of every per-layer table entry, in table
        order). An existing file is replaced (with a warning) only once the new
        one is written completely. With ``folder`` (an opened
        ``OutputFolder``) the file is its entry of the base name of
        ``path``."""
        from .qelv_utils import write_file as write_replacing

        if (folder is not None and _entry_exists(folder, os.path.basename(path))) or (
                folder is None and os.path.exists(path)):
            qelvLog.w("The {} exists, rewrite it!".format(path))
        hybrid_cfg = {"custom_quantize_layers": {}, "quantize_parameters": {}}
        params = hybrid_cfg["quantize_parameters"]
        for k, v in self.quant_tab.items():
            if v["qmethod"] == "layer":
                params[k] = {key: v[key] for key in _HYBRID_KEYS}
        if proposal:
            with service_import("mixed_precision_advisor.HybridProposal", "save_hybrid_cfg"):
                from .mixed_precision_advisor import HybridProposal
            advisor = HybridProposal(self.ir, self.param, self.quant_tab, hybrid_cfg)
            hybrid_cfg["custom_quantize_layers"] = advisor.proposal(proposal_dataset_size)
        text = io.StringIO()
        _yaml().dump(hybrid_cfg, text)
        data = text.getvalue().encode("utf8")
        if folder is not None:
            folder.write(os.path.basename(path), lambda f: f.write(data))
        else:
            write_replacing(path, lambda f: f.write(data))
        return hybrid_cfg

    def load_hybrid_cfg(self, path):
        """Reads the edited hybrid-quantisation file at ``path``, applies its
        range edits and per-layer dtypes to the graph IR and the table,
        balances and recomputes the parameters and, for "mmse", searches the
        ranges again."""
        hybrid_cfg = _read_hybrid_cfg(path, hybrid_cfg_bound(self.quant_tab))
        _check_hybrid_names(path, hybrid_cfg, self.quant_tab, getattr(self.ir, "npu_target", None),
                            set(getattr(self.ir, "inputs_with_const", ())))
        quant_alg = self.param["qalgorithm"]
        earlier = {name: id(entry.get("custom")) for name, entry in self.quant_tab.items()}
        apply_hybrid_cfg(self.ir, self.quant_tab, hybrid_cfg, True, quant_alg)
        self._optimize_param()
        compute_param(self.ir, self.quant_tab, self.param)
        _refuse_dropped_edits(path, hybrid_cfg, self.quant_tab, earlier)
        if quant_alg not in QUANTIZED_ALGORITHMS:
            qelvLog.e("Unsupport quantized_algorithm {}".format(quant_alg))
        if quant_alg == "mmse":
            qelvLog.i("quantized_algorithm is mmse, start re-quantization ...")
            self._mmse(_mmse_search())
        else:
            qelvLog.i("quantized_algorithm is {}, skip re-quantization!".format(quant_alg))

    # ------------------------------------------------------------ KL searches

    def compute_kl_divergence(self, tensor, nbins=2048, bit_width=8, threshold=0.1):
        """Histogram search of a clipping range for the values ``tensor``:
        every clipping point from max(2^(bit_width-1), 128) bins on is compared
        with its coarse version by relative entropy. Returns (upper bound,
        lower bound, divergence); the bounds are one-element float32 arrays,
        symmetric before they are narrowed to the tensor's own extremes, or
        those extremes when no divergence falls below ``threshold``."""
        def _compute_distribution(data, n):
            """Each group of ``n`` bins gets its total spread evenly, in whole
            counts, over its non-zero bins."""
            rows = np.asarray(data).reshape(-1, n)
            counts = np.count_nonzero(rows, axis=1)
            _t = np.repeat(rows.sum(axis=1).astype(np.float64), n).reshape(-1, n)
            _t[rows == 0] = 0
            counts[counts == 0] = 1
            counts = np.repeat(counts, n).reshape(-1, n)
            _t = np.floor(_t / counts)
            return _t.flatten()

        tensor = np.asarray(tensor)
        t_min, t_max = tensor.min(), tensor.max()
        if abs(t_min - t_max) <= 1e-08 + 1e-05 * abs(t_max):
            qelvLog.e("Calibration data is not valid in tensor({}), please change the input sample.".format(
                "shape {}, all values near {}".format(list(tensor.shape), float(t_max))))
        abs_t = np.abs(tensor.flatten())
        abs_t[abs_t < abs_t.dtype.type(1e-4)] = 0
        histogram = np.histogram(abs_t, bins=nbins)[0]
        histogram[0] = 0
        qnt_nbins = 2 ** (bit_width - 1)
        start = min(max(qnt_nbins, 128), nbins)
        if start >= nbins:
            qelvLog.e("kl_divergence error: {} histogram bins leave no clipping point to try for {} bits, "
                      "please use more than {} bins!".format(nbins, bit_width, max(qnt_nbins, 128)))
        min_divergence = float("inf")
        min_id = -1
        with np.errstate(divide="ignore", invalid="ignore"):
            for i in range(start, nbins):
                hp = histogram[:i].copy()
                zp = hp.copy()
                zp[i - 1] += histogram[i:].sum()
                p = zp / zp.sum()
                mods = i % qnt_nbins
                slots = i // qnt_nbins
                if mods > 0:
                    q = _compute_distribution(hp[:(slots + 1) * mods], slots + 1)
                    b = _compute_distribution(hp[(slots + 1) * mods:i], slots)
                    q = np.concatenate([q, b])
                else:
                    q = _compute_distribution(hp, slots)
                q /= q.sum()
                q[q == 0] = 1e-10
                divergence = _relative_entropy(p, q)
                if divergence > 0 and min_divergence >= divergence:
                    min_divergence = float(divergence)
                    min_id = i
        real_min = np.array([t_min], dtype=np.float32)
        real_max = np.array([t_max], dtype=np.float32)
        if min_divergence < threshold:
            bin_width = (abs_t.max() - abs_t.min()) / nbins
            max_val = np.array([(min_id + 0.5) * bin_width], dtype=np.float32)
            min_val = np.array([-(min_id + 0.5) * bin_width], dtype=np.float32)
            max_val = np.minimum(real_max, max_val)
            min_val = np.maximum(real_min, min_val)
        else:
            max_val, min_val = real_max, real_min
        return max_val, min_val, min_divergence

    def _smooth_distribution(self, p, eps=0.0001):
        """``p`` with every zero entry raised to ``eps`` and the same mass taken
        evenly off the non-zero entries, as float32; ``p`` itself when it has
        no non-zero entry. Raises ``AssertionError`` when the non-zero entries
        cannot give that mass."""
        is_zeros = (p == 0).astype(np.float32)
        is_nonzeros = (p != 0).astype(np.float32)
        n_zeros = is_zeros.sum()
        n_nonzeros = p.size - n_zeros
        if not n_nonzeros:
            return p
        eps1 = eps * float(n_zeros) / float(n_nonzeros)
        if not eps1 < 1.0:
            raise AssertionError("n_zeros=%d, n_nonzeros=%d, eps1=%f" % (n_zeros, n_nonzeros, eps1))
        hist = p.astype(np.float32)
        hist += np.float32(eps) * is_zeros + np.float32(-eps1) * is_nonzeros
        if (hist <= 0).sum() != 0:
            raise AssertionError()
        return hist

    def _threshold_distribution(self, tensor, nbins=2048, bit_width=8):
        """KL threshold search over the magnitudes of ``tensor``: returns
        (upper, lower), a range symmetric around zero narrowed to the tensor's
        own extremes when the best clipping point's divergence is below 0.1,
        else the tensor's own (maximum, minimum)."""
        return _kl_ranges([_kl_histogram(tensor, nbins)], nbins, bit_width)[0]

    # ------------------------------------------------------------ calibration

    def _update_quant_tab(self, quant_tab, name, tensor):
        """Folds the calibration values ``tensor`` (an array, or a list of the
        arrays of several runs) of tensor ``name`` into its entry of
        ``quant_tab``: the entry's range only widens."""
        quant_alg = self.param["qalgorithm"]
        if not isinstance(tensor, _RunExtremes):
            tensor = _whole_runs(tensor)
            self._note_values(name, tensor)
        if quant_alg in ("normal", "mmse"):
            if isinstance(tensor, _RunExtremes):
                pairs = tensor
            elif isinstance(tensor, (list, tuple)):
                pairs = (_extremes(t) for t in tensor)
            else:
                pairs = [_extremes(tensor)]
            pairs = iter(pairs)
            min_val_, max_val_ = next(pairs)
            for t_min, t_max in pairs:
                # A NaN of any run carries through, as NumPy's reduction of
                # the runs joined would carry it.
                if t_min < min_val_ or t_min != t_min:
                    min_val_ = t_min
                if t_max > max_val_ or t_max != t_max:
                    max_val_ = t_max
            min_val, max_val = [min_val_], [max_val_]
        elif quant_alg == "kl_divergence":
            max_, min_ = _kl_ranges([self._kl_item(name, tensor)], self.param["qnbins"], 8)[0]
            min_val, max_val = [float(min_)], [float(max_)]
        else:
            qelvLog.e("Quant algorithm='{}' is not supported!".format(quant_alg))
        self._fold_range(quant_tab, name, min_val, max_val)

    def _kl_item(self, name, tensor):
        """The histogram of the calibration values of ``name`` (an array or a
        list of arrays) that the KL search takes (``_kl_histogram``)."""
        tensor = _whole_runs(tensor)
        arrays = [np.asarray(t) for t in tensor] if isinstance(tensor, (list, tuple)) else [np.asarray(tensor)]
        # NaN carries through NumPy's reductions, not through min and max.
        t_max = np.max([a.max() for a in arrays])
        t_min = np.min([a.min() for a in arrays])
        # The histogram needs a finite span; name the tensor as the parameter
        # computation does for the other algorithms.
        self._check_finite(name, t_min, t_max)
        if t_max - t_min <= 1e-08 + 1e-05 * abs(t_min):
            return t_max, t_min
        m = max(abs(t_max), abs(t_min))
        return _kl_histogram_item(t_max, t_min, _magnitude_counts(arrays, m, self.param["qnbins"]), m)

    @staticmethod
    def _check_finite(name, lo, hi):
        if not (np.isfinite(lo) and np.isfinite(hi)):
            qelvLog.e("The range ({}, {}) of '{}' is not finite, it can not be quantized!".format(
                float(lo), float(hi), name))

    def _fold_kl_ranges(self, quant_tab, pending):
        """One KL search shared by the tensors of ``pending`` (name,
        histogram pairs), each range folded into its entry."""
        if not pending:
            return
        ranges = _kl_ranges([item for _, item in pending], self.param["qnbins"], 8)
        for (name, _), (max_, min_) in zip(pending, ranges):
            self._fold_range(quant_tab, name, [float(min_)], [float(max_)])
        pending.clear()

    def _fold_range(self, quant_tab, name, min_val, max_val):
        """Widens the range of ``name``'s entry (created when missing) to
        [``min_val``, ``max_val``] (one-element lists)."""
        par = self._entry(quant_tab, name)
        if len(par["min"]) == 0 and len(par["max"]) == 0:
            par["min"] = min_val
            par["max"] = max_val
        else:
            par["min"] = [float(x) for x in np.minimum(par["min"], min_val)]
            par["max"] = [float(x) for x in np.maximum(par["max"], max_val)]
        par["ori_min"] = list(par["min"])
        par["ori_max"] = list(par["max"])

    def _entry(self, quant_tab, name):
        """The entry of ``name`` in ``quant_tab``, a new one without ranges
        when it has none."""
        if name not in quant_tab:
            par = {
                "name": name,
                "dtype": self.param["dtype"],
                "qmethod": "layer",
                "qtype": self.param["qtype"],
                "min": [],
                "max": [],
                "scale": [],
                "zero_point": [],
            }
            quant_tab[name] = par
        return quant_tab[name]

    def _note_values(self, name, values):
        """Keeps up to ``_NOTED_VALUES`` calibration values of ``name``
        (an array or a list of arrays), strided over each array
        (``_spread_stride``: every channel has its share), beside
        those of earlier runs: a look at the values, which costs the pass a
        copy of a few hundred of them."""
        held = self.calibration_values.setdefault(name, [])
        have = sum(h.size for h in held)
        self._note_mask_floor(name, values)
        for value in values if isinstance(values, (list, tuple)) else [values]:
            if have >= _NOTED_VALUES:
                return
            flat = np.asarray(value).reshape(-1)
            if flat.dtype != np.float32 or not flat.size:
                continue
            take = min(_NOTED_PER_RUN, _NOTED_VALUES - have)
            picked = np.array(flat[::_spread_stride(flat.size, take)][:take])
            held.append(picked)
            have += picked.size

    def _note_mask_floor(self, name, values):
        """Lowers the mask floor of ``name`` to the least of ``values`` (an
        array or a list of arrays) above half of their minimum where that
        minimum is a mask's (``MASK_LEVEL`` or below) and only soft-maxes
        take the tensor: the scores beside the mask."""
        if self.ir is None:
            return
        if name not in self.mask_floors:
            self.mask_floors[name] = np.inf if only_mask_takers(self.ir, name, SOFTMAX_KINDS) else None
        if self.mask_floors[name] is None:
            return
        for value in values if isinstance(values, (list, tuple)) else [values]:
            flat = np.asarray(value).reshape(-1)
            if flat.dtype != np.float32 or not flat.size:
                continue
            lo = float(flat.min())
            # (A mask of -inf has no integer code at any step: its range is
            # refused as it is.)
            if not (lo <= MASK_LEVEL and np.isfinite(lo)):
                continue
            # A mask leaves each soft-max row a score above it: a row whose
            # values all lie below half the minimum is data (a row of
            # log-probabilities), which the floor would clip to one code.
            array = np.asarray(value)
            if any(not np.all(array.max(axis=axis) > lo / 2) for axis in self._mask_row_axes(name, array.ndim)):
                self.mask_floors[name] = None
                return
            above = flat[flat > lo / 2]
            if above.size:
                self.mask_floors[name] = min(self.mask_floors[name], float(above.min()))

    def _mask_row_axes(self, name, ndim):
        """The axes along which the soft-max rows of ``name`` (of rank
        ``ndim``) lie: the last (which every row of a soft-max of a flattened
        block holds), and the axis of a soft-max that reads ``name`` itself."""
        axes = {ndim - 1} if ndim else set()
        operand = self.ir.operands.get(name)
        for node in operand.outputs if operand is not None else ():
            if node.op_type in SOFTMAX_KINDS and node.input[0] == name:
                axis, rank = self.ir.get_attr(node, "axis", False), len(operand.shape or []) or ndim
                # (counted from the end: the values may come a batch at once)
                if axis is not None and -rank <= int(axis) < rank and 0 <= ndim + int(axis) % rank - rank:
                    axes.add(ndim + int(axis) % rank - rank)
        return sorted(axes)

    def _settle_mask_ranges(self):
        """The int8 range of a tensor whose minimum is a mask's and which only
        soft-maxes take starts ``MASK_MARGIN`` below the lowest of its scores
        beside the mask, not at the mask's value: the mask's places take the
        lowest code, which a soft-max weighs as it weighs -inf, and the
        scores keep their steps (a mask of float32's minimum made the step
        1e36, every score one code, and the soft-max weighed the unmasked
        places alike)."""
        for name, floor in self.mask_floors.items():
            par = self.quant_tab.get(name)
            if floor is None or not np.isfinite(floor) or par is None or par.get("qmethod") != "layer" or \
                    par.get("dtype") not in ("int8", "uint8") or len(par.get("min") or []) != 1:
                continue
            low = floor - MASK_MARGIN
            if par["min"][0] <= MASK_LEVEL and low > par["min"][0] and low < par["max"][0]:
                par["min"] = [low]
                par["ori_min"] = [low]
        # A type conversion of such a tensor (the int16 scores of a soft-max
        # that takes int16) holds its values: it takes the settled range,
        # where a search that weighed the mask's values gave it the mask's
        # (a step of 2.6e33 from float32's minimum, and a conversion shift
        # of 128).
        settled = {name for name, floor in self.mask_floors.items() if floor is not None and np.isfinite(floor)}
        for node in self.ir.node if self.ir is not None and settled else ():
            if node.op_type != "cxDataConvert" or not node.input or node.input[0] not in settled:
                continue
            src, par = self.quant_tab.get(node.input[0]), self.quant_tab.get(node.output[0])
            if src is None or par is None or len(src.get("min") or []) != 1 or \
                    len(par.get("min") or []) != 1 or par.get("qmethod") != "layer" or par["min"][0] > MASK_LEVEL:
                continue
            par["min"], par["max"] = list(src["min"]), list(src["max"])
            par["ori_min"], par["ori_max"] = list(src["min"]), list(src["max"])
            settled.add(node.output[0])

    def _keep_held_out_outputs(self, ir_layers, sessions, shared, held_paths, batch_size):
        """Runs the float32 layers of the calibration (``ir_layers``, the
        sessions it kept, ``sessions``) over the samples held out of it
        (``held_paths``), their values folded into nothing, and keeps the
        model outputs of each in ``held_out_outputs``: the build's check
        takes its float reference from them, and no second float model is
        made beside the quantised one. A sample that cannot be run keeps its
        reason there instead, which the check gives as its own. Only where
        ``keep_held_out``: the check will run."""
        if not held_paths or self.ir is None or not self.keep_held_out:
            return
        outputs = set(self.ir.outputs)
        kept = [{} for _ in held_paths]

        def keep(n, names, values):
            for name, value in zip(names, values):
                if name in outputs and name not in kept[n] and value is not None:
                    kept[n][name] = np.array(value, copy=True)

        def nothing(name, values):
            return None

        batch = min(batch_size, len(held_paths))
        try:
            self._calibration_pass(ir_layers, sessions, held_paths, batch, None, nothing, "Held out", shared,
                                   keep=keep)
        except Exception as e:  # the check says it could not run
            self.held_out_outputs = (list(held_paths), " ".join(str(e).split()))
            return
        self.held_out_outputs = (list(held_paths), kept)

    def _keep_float_outputs(self, n, names, values):
        """Keeps a copy of the model outputs among ``names`` (with their
        ``values``) of calibration sample ``n`` where it is one of the first
        ``MEASURED_SAMPLES``; the first run of a sample is kept."""
        if n >= MEASURED_SAMPLES or self.ir is None:
            return
        outputs = self.ir.outputs
        kept = self.float_outputs.setdefault(n, {})
        for name, value in zip(names, values):
            if name in outputs and name not in kept and value is not None:
                kept[name] = np.array(value, copy=True)

    def wiped_tensors(self, share=0.5):
        """The int8 tensors of the finished table whose step takes more than
        ``share`` of their noted non-zero calibration values to 0 (a value
        under half a step from 0 is held as 0): an outlier that widens the
        range so far that the other values vanish, as one token's residual
        values of 23,200 beside values of about 1 do. The outputs of layers
        of a fixed range (a soft-max's, a sigmoid's probabilities) are left
        out, and so are their values moved on (reshaped, transposed): no
        outlier widens their step. Where the tensor's minimum is a
        mask's (``MASK_LEVEL`` or below, only a soft-max or a Max taking the
        tensor: ``only_mask_takers``), its mask places (half the minimum or
        below, held at int8's lowest code, as good as -inf) are no values
        wiped: only the others count. A list of (tensor, values wiped,
        values counted, minimum, maximum, whether its minimum is a mask's),
        in table order."""
        producers = {}
        if self.ir is not None:
            for node in self.ir.node:
                for out in node.output:
                    producers[out] = node

        def fixed_range(name):
            node, seen = producers.get(name), set()
            while node is not None and node.op_type in _MOVES_VALUES and node.input and id(node) not in seen:
                seen.add(id(node))
                node = producers.get(node.input[0])
            return node is not None and node.op_type in _FIXED_RANGE_KINDS

        found = []
        for name, par in self.quant_tab.items():
            if par.get("dtype") not in ("int8", "uint8") or par.get("qmethod") != "layer":
                continue
            if name not in self.calibration_values or fixed_range(name):
                continue
            scale = par.get("scale")
            if scale is None or np.size(scale) != 1:
                continue
            step = float(np.ravel(scale)[0])
            if not step > 0:
                continue
            values = np.concatenate(self.calibration_values[name])
            values = values[np.isfinite(values) & (values != 0)]
            if self.ir is not None and _negatives_dropped(self.ir, name):
                # The float32 model takes these to 0 itself: no step loses them.
                values = values[values > 0]
            lo = float(par["min"][0])
            mask = lo <= MASK_LEVEL and self.ir is not None and only_mask_takers(self.ir, name)
            if mask:
                values = values[values > lo / 2]
            if not values.size:
                continue
            wiped = int(np.count_nonzero(np.abs(values) < step / 2))
            if wiped > share * values.size:
                found.append((name, wiped, int(values.size), lo, float(par["max"][0]), mask))
        return found

    def _batch_size(self, n_lines):
        """Samples per calibration batch: as many as keep one batch of the
        largest releasable tensor, in float32, within 512 MiB, and one batch
        of the tensors held at once within 512 MiB too (at least one); all of
        them when no releasable tensor has a known size."""
        max_feature_size = 0
        for names in self.ir.can_frees:
            for name in names:
                size = self.ir.get_size(name)
                if size is not None and size > max_feature_size:
                    max_feature_size = size
        if max_feature_size == 0:
            return n_lines
        max_run_batch_size = max(1, int(_BATCH_BYTES / (max_feature_size * 4)))
        live = self._live_bytes()
        if live:
            max_run_batch_size = min(max_run_batch_size, max(1, int(_LIVE_BYTES / live)))
        return min(n_lines, max_run_batch_size)

    def _live_bytes(self):
        """The most float32 bytes of one sample's tensors that the layer
        walk holds at once: the model inputs and each layer's outputs from
        their layer on, until the layer after which ``can_frees`` releases
        them (tensors of unknown size count 0)."""
        ir = self.ir
        consts = set(ir.consts)

        def size(name):
            n = ir.get_size(name) if name and name not in consts else None
            return 4 * n if n else 0

        live = peak = sum(size(name) for name in ir.inputs)
        for node, frees in zip(ir.node, ir.can_frees):
            live += sum(size(name) for name in node.output)
            peak = max(peak, live)
            live -= sum(size(name) for name in frees)
        return peak

    def _get_layer_range(self):
        """Runs the model layer by layer over the calibration dataset, in
        batches of at most 512 MiB of the largest releasable tensor and of
        the tensors held at once (``_batch_size``), and folds
        every float32 model input and layer output into ``quant_tab``. A
        progress bar over the runs of each batch shows in a verbose session.
        Returns 0.

        KL keeps a histogram per tensor and searches all of them at once at
        the end. Over several batches a first min/max pass fixes each
        tensor's span, so the histograms of the batches add up to the one of
        the whole dataset; the layer sessions are then built once for all
        batches and both passes, but for those of layers that borrow weights
        from the graph IR: such a session holds the runtime's copy of them
        and the arrays it was given, so it is made again for each batch
        instead of being kept beside the IR's weights."""
        ir = self.ir
        inputs_meta = self.param["inputs_meta"]
        dataset = inputs_meta["dataset"]
        listed = check_dataset(dataset, inputs_meta["attrs"])
        input_paths = calibration_samples(listed)
        held_paths = listed[len(input_paths):]
        self.held_out_outputs = None
        if len(input_paths) < ADVISED_SAMPLES:
            qelvLog.w("The calibration set holds {} sample(s), fewer than the {} that the README advises: a table "
                      "set by so few inputs may not hold new ones (give the dataset list at least {} distinct real "
                      "inputs of the task).".format(len(input_paths), ADVISED_SAMPLES, ADVISED_SAMPLES))
        # The stored NHWC shape of each file of a line, where its input is
        # 4-D: a file of that shape, and not of the model's NCHW one, is
        # already laid out as it should be and is not warned about.
        nhwc_shapes = {}
        for attr in inputs_meta["attrs"].values():
            shape = list(attr.get("shape") or [])
            if attr.get("is_output") or len(shape) != 4:
                continue
            if attr.get("layout", "nchw") == "nhwc":
                nhwc_shapes[attr["idx"]] = (tuple(shape), None)
            else:
                nhwc_shapes[attr["idx"]] = (tuple(shape[:1] + shape[2:] + shape[1:2]), tuple(shape))
        for sample in input_paths:
            found = False
            for k, path in enumerate(sample):
                if not path.endswith(".npy"):
                    continue
                # Only the header is read; a damaged file is refused where its
                # samples are read.
                stored = npy_file_fault(path)[1]
                if stored is None or len(stored) != 4:
                    continue
                found = True
                want = nhwc_shapes.get(k)
                if want is not None and stored == want[0] and stored != want[1]:
                    continue
                qelvLog.w("'{}' and other npy files need to be in NHWC format when dimension = 4!".format(path))
            if found:
                break
        n_lines = len(input_paths)
        run_batch_size = self._batch_size(n_lines)
        n_batchs = (n_lines + run_batch_size - 1) // run_batch_size
        # The layer models borrow the large weights from the graph IR: they
        # are not held twice while the layers run.
        ir_layers = ir.create_ir_layers(log=_verbose(), lent=True)[0]
        # Sessions are kept for the next batch or pass only where there is one.
        sessions = [None] * len(ir_layers) if n_batchs > 1 else None
        shared = {}

        def run(on_input, on_output, desc="Quantizating", extremes=False):
            self._calibration_pass(ir_layers, sessions, input_paths, run_batch_size, on_input, on_output, desc,
                                   shared, extremes)

        if self.param["qalgorithm"] != "kl_divergence":
            def fold(name, values):
                self._update_quant_tab(self.quant_tab, name, values)
            if not self._merged_extremes(ir_layers, input_paths, fold):
                run(fold, fold, extremes=True)
            self._settle_mask_ranges()
            self._keep_held_out_outputs(ir_layers, sessions, shared, held_paths, run_batch_size)
            qelvLog.i("")
            return 0

        spans = {}
        if n_batchs > 1:
            def widen(name, values):
                lo = np.min([np.min(v) for v in values])
                hi = np.max([np.max(v) for v in values])
                if name in spans:
                    lo, hi = np.minimum(lo, spans[name][0]), np.maximum(hi, spans[name][1])
                spans[name] = (lo, hi)
            run(None, widen, "Ranging")
        pending = []
        hists = {}

        def sample_item(name, values):
            # Each sample's range widens the input's entry on its own.
            self._entry(self.quant_tab, name)
            self._note_values(name, values)
            pending.append((name, self._kl_item(name, values)))

        def output_item(name, values):
            self._entry(self.quant_tab, name)  # the table keeps the layer order
            self._note_values(name, values)
            if name not in spans:
                pending.append((name, self._kl_item(name, values)))
            else:
                hists[name] = hists.get(name, 0) + self._kl_counts(name, values, spans[name])

        run(sample_item, output_item)
        for name, counts in hists.items():
            pending.append((name, _kl_histogram_item(spans[name][1], spans[name][0], counts)))
        self._fold_kl_ranges(self.quant_tab, pending)
        self._settle_mask_ranges()
        self._keep_held_out_outputs(ir_layers, sessions, shared, held_paths, run_batch_size)
        qelvLog.i("")
        return 0

    def _merged_extremes(self, ir_layers, input_paths, fold):
        """The min/max calibration of ``_get_layer_range`` through merged
        sessions: runs of consecutive layers (``_merged_units``) each run as
        one ONNX Runtime session, one sample at a time, every layer output
        among its outputs. The layers' constants stay as the layers' own
        models declare them, the session takes the optimisations of theirs
        (the layout transformations too, which moves of data and maxima
        compute the same bits under), and no node output can be fused away
        as every one is an output: the runtime computes every node as the
        layers' sessions do, and on one thread each sample as in a joined
        run of all of them.
        ``fold`` gets what the layer walk gives it, in the same order (each
        float32 sample of a model input, then each layer's float32 outputs
        as the ``_RunExtremes`` of their samples), once every run has
        succeeded. False, with nothing folded, where the layers do not all
        merge or a run fails: the layer walk then runs (and reports the
        fault in its own words)."""
        from tqdm import tqdm

        from qelv.api.layer_batch import io_descriptors
        from qelv.api.session import lender, runtime_session, runtime_threads

        ir = self.ir
        # A batch of every sample is what the layer walk holds too.
        if runtime_threads() != 1 or self._batch_size(len(input_paths)) < len(input_paths):
            return False
        units = _merged_units(ir, ir_layers)
        if units is None:
            return False
        inputs_meta = self.param["inputs_meta"]
        dataset = inputs_meta["dataset"]
        attrs = inputs_meta["attrs"]
        n_samples = len(input_paths)
        model_inputs = set(ir.inputs)
        # The tensors read after each layer: what a unit keeps of its samples.
        read_after = [None] * len(ir_layers)
        later = set(ir.outputs)
        for i in range(len(ir_layers) - 1, -1, -1):
            read_after[i] = set(later)
            later.update(vi.name for vi in ir_layers[i].graph.input)
        # The samples, loaded in the layer walk's order (so that a sample it
        # cannot read is reported as the walk reports it), and what each
        # layer hands to ``fold``: its new float32 model inputs' extremes,
        # a sample at a time, then its float32 outputs'.
        samples = {}
        calls = [[] for _ in ir_layers]
        for i, layer in enumerate(ir_layers):
            fresh = [d for d in io_descriptors(layer)[0] if d.name in model_inputs and d.name not in samples]
            for desc in fresh:
                samples[desc.name] = []
            for n in range(n_samples):
                for desc in fresh:
                    sample = self.load_sample(input_paths, n, dataset, desc, attrs[desc.name])
                    samples[desc.name].append(sample)
                    if sample.dtype == np.float32:
                        # (One array folds as the extremes of its one run.)
                        calls[i].append((desc.name, _RunExtremes([_extremes(sample)])))
        kept = {}
        # The layer walk's bar, over the same count of layer runs.
        bar = tqdm(total=len(ir_layers) * n_samples, desc="Quantizating ", ncols=100) if _verbose() else None
        try:
            for start, stop in units:
                model, constants = _merged_model(ir_layers, start, stop)
                session = runtime_session(model, [lender(ir, t) for t in constants], threads=1, arena=False,
                                          spinning=False)
                feed_names = [d.name for d in session.get_inputs()]
                out_names = [o.name for o in session.get_outputs()]
                keep = read_after[stop - 1]
                extremes = {}
                for n in range(n_samples):
                    feed = {name: (samples[name] if name in samples else kept[name])[n] for name in feed_names}
                    outs = session.run(None, feed)
                    self._keep_float_outputs(n, out_names, outs)
                    for name, value in zip(out_names, outs):
                        if value.dtype == np.float32:
                            extremes.setdefault(name, _RunExtremes()).append(_extremes(value))
                            self._note_values(name, value)
                        if name in keep:
                            kept.setdefault(name, []).append(value)
                    feed = outs = value = None
                    if bar is not None:
                        bar.update(stop - start)
                session = None
                for i in range(start, stop):
                    calls[i].extend((vi.name, extremes[vi.name]) for vi in ir_layers[i].graph.output
                                    if vi.name in extremes)
                for held in (kept, samples):
                    for name in [name for name in held if name not in keep]:
                        del held[name]
        except Exception:
            # The layer walk reports what failed, in its own words.
            return False
        finally:
            if bar is not None:
                bar.close()
        kept.clear()
        samples.clear()
        for layer_calls in calls:
            for name, values in layer_calls:
                fold(name, values)
        return True

    def _kl_counts(self, name, values, span):
        """The magnitude histogram (int64 counts) of the calibration values
        of ``name`` (a list of arrays) over the fixed span (minimum,
        maximum) of the whole dataset."""
        lo, hi = span
        self._check_finite(name, lo, hi)
        nbins = self.param["qnbins"]
        if hi - lo <= 1e-08 + 1e-05 * abs(lo):
            return np.zeros(nbins, np.int64)
        arrays = values if isinstance(values, (list, tuple)) else [values]
        return _magnitude_counts(arrays, max(abs(lo), abs(hi)), nbins)

    def _calibration_pass(self, ir_layers, sessions, input_paths, run_batch_size, on_input, on_output, desc,
                          shared=None, extremes=False, keep=None):
        """One run of the layer models over the dataset, batch by batch:
        ``on_input(name, sample)`` gets every float32 sample of a model input
        (when given), ``on_output(name, arrays)`` the list of a float32 layer
        output's arrays of a batch. Layer sessions are taken from and kept in
        ``sessions`` where it is a list; layers of the same exact operation
        share their runtime session through ``shared`` (``BatchedLayer``).
        The calls of one layer run when its runs are done, in the order
        given, on the caller's thread. ``extremes``: a layer output of
        several joined runs reaches ``on_output`` as the ``_RunExtremes`` of
        its samples instead of its arrays. ``keep(n, names, values)`` gets
        the outputs of every layer run of sample ``n`` (by default
        ``_keep_float_outputs``)."""
        n_lines = len(input_paths)
        n_batchs = (n_lines + run_batch_size - 1) // run_batch_size
        for b in range(n_batchs):
            self._calibration_batch(ir_layers, sessions, input_paths, b * run_batch_size,
                                    min(run_batch_size, n_lines - b * run_batch_size), n_batchs, b,
                                    on_input, on_output, desc, shared, run_batch_size, extremes, keep)

    def _calibration_batch(self, ir_layers, sessions, input_paths, first, n_samples, n_batchs, b, on_input,
                           on_output, desc, shared=None, batch_size=None, extremes=False, keep=None):
        """The layer runs of one batch of ``_calibration_pass`` (samples
        ``first`` on); the values of each layer go to ``on_input`` and
        ``on_output`` once its runs are done. A layer session made here
        chooses its threads for ``batch_size`` samples (by default
        ``n_samples``), as one kept from the first batch does."""
        from tqdm import tqdm

        ir = self.ir
        inputs_meta = self.param["inputs_meta"]
        dataset = inputs_meta["dataset"]
        attrs = inputs_meta["attrs"]
        model_inputs = set(ir.inputs)
        # The tensors that some layer's joined run takes as one array: a
        # layer of runs in parts writes them into one array of its own.
        read_whole = {vi.name for model in ir_layers if not exact_layer(model) for vi in model.graph.input}
        inputs_data = {}
        weights = sum(value_bytes(t) for t in ir.model.graph.initializer)
        free_pages = _FreePages(weights, sessions is not None)
        in_place = weights >= _LARGE_WEIGHTS and _counts_hold()
        batch_tips = "{}/{}".format(b + 1, n_batchs) if n_batchs > 1 else ""
        # A quiet session makes no bar: even a disabled one starts tqdm's
        # monitor thread.
        bar = tqdm(total=len(ir_layers) * n_samples, desc="{} {}".format(desc, batch_tips), ncols=100) \
            if _verbose() else None
        try:
            for i, model in enumerate(ir_layers):
                # Without an arena of its own a layer's session gives its
                # buffers back after its run, where the next layer's
                # finds them in place.
                sess = sessions[i] if sessions is not None and sessions[i] is not None else \
                    BatchedLayer(model, ir, batch_size or n_samples, arena=False, run_bytes=_RUN_BYTES,
                                 shared=shared)
                lent = any(is_lent(t) for t in model.graph.initializer)
                if sessions is not None and not lent:
                    sessions[i] = sess
                can_free = ir.can_frees[i]
                sess_inputs = sess.get_inputs()
                out_names = [o.name for o in sess.get_outputs()]
                feeds = []
                calls = []
                for si in range(n_samples):
                    n = first + si
                    input_feed = {}
                    for inp in sess_inputs:
                        if inp.name in model_inputs:
                            loaded = inputs_data.setdefault(inp.name, [])
                            if len(loaded) < si + 1:
                                loaded.append(self.load_sample(input_paths, n, dataset, inp, attrs[inp.name]))
                                if loaded[-1].dtype == np.float32 and on_input is not None:
                                    calls.append((on_input, inp.name, loaded[-1]))
                        input_feed[inp.name] = inputs_data[inp.name][si]
                    feeds.append(input_feed)
                # The samples run joined where the layer allows it; the
                # extremes of a layer of several runs are taken after each
                # run, while its outputs are in the caches.
                reduced = {}

                def reduce_run(split):
                    for j, pieces in enumerate(split):
                        if pieces and pieces[0].dtype == np.float32:
                            reduced.setdefault(j, _RunExtremes()).extend(_extremes(p) for p in pieces)
                            self._note_values(out_names[j], pieces)

                into = any(name in read_whole for name in out_names)
                # An element-wise layer writes its output over an input
                # that it reads last, where nothing else holds that input
                # (a list of its values given to a callback, say): that
                # output takes no memory of its own.
                over = {}
                for j, name in sess.over_inputs().items() if in_place else ():
                    if name in can_free and name not in model_inputs and name in inputs_data:
                        # The feeds hold each piece once more.
                        base = _given_up(inputs_data[name], 1)
                        if base is not None:
                            over[j] = base
                free_pages()
                runs = sess.run_samples(feeds, reduce_run if extremes else None, into, over)
                # Nor does the name of the array written over: the next
                # layer's element-wise output may go over it again.
                del over
                base = None
                cells = _lstm_cells(model, ir, feeds)
                del feeds
                for si, out in enumerate(runs):
                    (keep or self._keep_float_outputs)(first + si, out_names, out)
                    for name in can_free:
                        inputs_data[name][si] = None
                    for j, name in enumerate(out_names):
                        inputs_data.setdefault(name, []).append(out[j])
                # No name holds a layer's values past their last reader
                # (``_given_up``).
                del runs
                out = None
                if bar is not None:
                    bar.update(n_samples)
                for j, name in enumerate(out_names):
                    # Y_c's range covers the cell of every step.
                    values = cells.get(name, inputs_data[name])
                    if np.asarray(values[0]).dtype == np.float32:
                        if name not in cells and len(reduced.get(j, ())) == n_samples:
                            calls.append((on_output, name, reduced[j]))
                        else:
                            # The list, not the one that later layers release.
                            calls.append((on_output, name, list(values)))
                # reduce_run reads the name: it is let go, not deleted.
                reduced = None
                for f, *args in calls:
                    f(*args)
                del calls
                args = None
                for name in can_free:
                    inputs_data.pop(name, None)
                if lent:
                    # The session of lent weights and the runtime's copies of
                    # them go before the next layer's session is made, not
                    # beside it. (Letting the others go early as well leaves
                    # a heap that grows more: DenseNet-121 by about 30 MiB.)
                    sess = None
        finally:
            if bar is not None:
                bar.close()

    @staticmethod
    def load_sample(input_paths, n, dataset, inp, attr):
        """Sample ``n`` of the model input ``inp`` (a session input
        descriptor), loaded in the shape the session expects and normalised."""
        sample = input_paths[n]
        idx = attr["idx"]
        if idx >= len(sample):
            qelvLog.e("The line {} of the dataset '{}' names {} file(s), but the model input '{}' needs the file "
                      "at position {}!".format(n + 1, dataset, len(sample), inp.name, idx + 1))
        try:
            data = get_input_img(sample[idx], "nhwc", inp.shape, attr["layout"], attr["rgb2bgr"])
            return preprocess_input(data, attr["layout"], attr["mean"], attr["std"], attr["dtype"])
        except Exception as err:
            # The reason is logged already when the toolkit found it; a
            # decoder's or NumPy's own error is named here.
            reason = str(err) if isinstance(err, ValueError) else "{}: {}".format(type(err).__name__, err)
            qelvLog.e("The sample {} of the dataset '{}' ('{}') cannot be read as the input '{}': {}".format(
                n + 1, dataset, sample[idx], inp.name, " ".join(reason.split())[:300]))

    def _get_const_range(self, calc_range=True):
        """Gives every quantisable constant input that has no entry yet one:
        with ``calc_range`` its minimum and maximum (per channel where
        ``qmethod`` asks for it and the consuming node allows it), else empty
        ranges. Returns 0."""
        ir = self.ir
        consts = set(ir.consts)
        for node in ir.node:
            for i, inp in enumerate(node.input):
                if inp not in consts:
                    continue
                if skip_no_quant(ir, node, i):
                    continue
                if inp in self.quant_tab:
                    continue
                par = {
                    "name": inp,
                    "dtype": self.param["dtype"],
                    "qmethod": self.param["qmethod"],
                    "qtype": self.param["qtype"],
                    "min": [],
                    "max": [],
                    "scale": [],
                    "zero_point": [],
                    "shape": ir.get_shape(inp),
                }
                if calc_range:
                    min_val, max_val, qmethod = get_const_min_max(ir, node, inp, self.param["qmethod"])
                    par["qmethod"] = qmethod
                    par["min"] = min_val
                    par["max"] = max_val
                    par["ori_min"] = list(par["min"])
                    par["ori_max"] = list(par["max"])
                self.quant_tab[inp] = par
        return 0

    # ------------------------------------------------------------ float16 hybrid layers

    def _set_fp16_hybrid(self, input_meta):
        """Keeps the float boundary of the model and moves the operators that
        want or need float16 (int16 for the needing ones on T3) to it: boundary
        conversions (not for QAT graphs), the hybrid map, its application, then
        the boundary conversions widened to float32. Returns 0."""
        ir = self.ir
        quant_tab = self.quant_tab
        if not ir.qat:
            inserted = False
            attrs = input_meta["attrs"]
            for io_name in attrs:
                attr = attrs[io_name]
                if attr["dtype"] != "float32":
                    continue
                if attr["is_output"]:
                    inserted |= self._float_output(io_name)
                else:
                    inserted |= self._float_input(io_name)
            if inserted:
                ir.rebuild()

        hybrid_cfg = {"custom_quantize_layers": {}}
        layers = hybrid_cfg["custom_quantize_layers"]
        try:
            from .qparam_balancer import get_connected_operands
        except ImportError as e:
            if not absent_module(e, "qparam_balancer"):
                raise
            get_connected_operands = None
        for n in ir.node:
            want_fp16, need_fp16 = get_want_need_fp16(ir)
            if n.op_type not in want_fp16 and n.op_type not in need_fp16:
                continue
            if get_connected_operands is None:
                opers = None
            else:
                opers = get_connected_operands(ir, n, quant_tab, op_type=["cxDataConvert"], dir="down")
            dtype = quant_tab[n.input[0]]["dtype"]
            can_adjust = dtype not in ("float16", "float32")
            if n.op_type in want_fp16 and dtype == "int16":
                can_adjust = False
            if not can_adjust:
                continue
            if opers is None:
                qelvLog.w("The {} '{}' stays {}: the float16 hybrid layers need "
                          "'qparam_balancer.get_connected_operands', which is not available in this "
                          "installation!".format(n.op_type, n.name, dtype))
                continue
            connected_to_output = any(k in ir.outputs for k in opers)
            wider = "float16"
            if capability(ir.npu_target, "hybrid_float16") is False and n.op_type in need_fp16:
                wider = "int16"
            if not connected_to_output:
                if n.op_type in need_fp16 and len(opers) > 1:
                    # A GRU may leave Y unnamed and give Y_h alone.
                    opers = {next(o for o in n.output if o): "bottom"}
                if n.op_type in want_fp16:
                    if n.op_type not in _TRUNCATED_IN_INT8:
                        continue
                    # Requantised to int8 the compiled model truncates every
                    # probability toward zero: a row of many small ones sums
                    # to well above one (with the zero point at -128 each
                    # truncation adds up to a step: a row of 1,500 near
                    # 1/1,500 sums to about 5.9). In float16, or in int16 where the
                    # target has no float16 layers (its steps 256 times
                    # finer), the conversion to int8 for its readers rounds
                    # to the nearest step.
                    opers = {n.output[0]: "bottom"}
                    if capability(ir.npu_target, "hybrid_float16") is False:
                        wider = "int16"
            nod_output_added = False
            for k in opers:
                if k in n.output:
                    if nod_output_added:
                        continue
                    nod_output_added = True
                layers[k] = wider
        for n, out in _float_dividends(ir, quant_tab):
            layers.setdefault(out, "float16")
        for out in _float16_casts(ir, quant_tab):
            layers.setdefault(out, "float16")

        apply_hybrid_cfg(ir, quant_tab, hybrid_cfg)

        for i in ir.inputs:
            for nod in ir.next_nodes(i):
                if nod.op_type == "cxDataConvert" and ir.get_attr(nod, "i_dtype") == "float16":
                    ir.set_attr(nod, "i_dtype", "float32")
                    if i in quant_tab:
                        quant_tab[i]["dtype"] = "float32"
        for out in ir.outputs:
            pre_nodes = ir.pre_nodes(out)
            if pre_nodes:
                pre_node = pre_nodes[0]
                if pre_node.op_type == "cxDataConvert" and ir.get_attr(pre_node, "o_dtype") == "float16":
                    ir.set_attr(pre_node, "o_dtype", "float32")
                    if out in quant_tab:
                        quant_tab[out]["dtype"] = "float32"
        return 0

    def _check_float16_softmax_inputs(self):
        """Refuses a Softmax that reads a float16 tensor whose calibrated range
        reaches above float16's largest value, or whose conversion into
        float16 reads integer codes that do (the highest code's value): there
        the largest values become infinity, and every element of their row,
        infinity less the row's maximum, NaN. Values below -65504 become
        -infinity and give probabilities of 0, as they would."""
        for n in self.ir.node:
            if n.op_type not in _TRUNCATED_IN_INT8 or not n.input:
                continue
            par = self.quant_tab.get(n.input[0]) or {}
            if par.get("dtype") != "float16":
                continue
            top = [float(v) for v in par.get("max") or []]
            # Named as the tensor that the conversion into float16 reads.
            name = n.input[0]
            producer = self.ir.operands[name].input if name in self.ir.operands else None
            if producer is not None and producer.op_type == "cxDataConvert" and producer.input:
                name = producer.input[0]
                source = self.quant_tab.get(name) or {}
                if source.get("dtype") in ("int8", "uint8", "int16") and source.get("scale") is not None and \
                        source.get("zero_point") is not None:
                    top += get_min_max_from_scale_zp(list(np.ravel(source["scale"])),
                                                     list(np.ravel(source["zero_point"])), source["dtype"])[1]
            if not top or not max(top) > _FLOAT16_LARGEST:
                continue
            qelvLog.e("The {} '{}' reads '{}' in float16, but its range reaches {:g}, above float16's largest "
                      "value {:g}: the quantised model would give NaN there! Scale the layers before it "
                      "down.".format(n.op_type, n.name, name, max(top), _FLOAT16_LARGEST))

    def _float_output(self, io_name):
        """A conversion from the quantised tensor to the float model output
        ``io_name``, behind its producer; False for an output that no node
        produces."""
        ir = self.ir
        pre_node = ir.operands[io_name].input
        if pre_node is None:
            return False
        dtype = self.quant_tab[io_name]["dtype"]
        new_input_name = io_name + "_{}".format(dtype)
        cvt = onnx.helper.make_node("cxDataConvert", inputs=[new_input_name], outputs=[io_name], i_dtype=dtype,
                                    o_dtype="float16", name=io_name + "__cvt_{}_to_float16".format(dtype))
        idx = list(pre_node.output).index(io_name)
        pre_node.output[idx] = new_input_name
        ir.node.insert(ir.index(pre_node) + 1, cvt)
        self._float_copy(io_name, new_input_name)
        for nod in ir.operands[io_name].outputs:
            for j in [j for j, name in enumerate(nod.input) if name == io_name]:
                nod.input[j] = new_input_name
        return True

    def _float_input(self, io_name):
        """A conversion from the float model input ``io_name`` to a quantised
        tensor, in front of its earliest reader; False for an input that no
        node reads."""
        ir = self.ir
        next_nodes = ir.operands[io_name].outputs
        if not next_nodes:
            return False
        dtype = self.quant_tab[io_name]["dtype"]
        new_output_name = io_name + "_{}".format(dtype)
        cvt = onnx.helper.make_node("cxDataConvert", inputs=[io_name], outputs=[new_output_name], i_dtype="float16",
                                    o_dtype=dtype, name=io_name + "__cvt_float32_to_{}".format(dtype))
        nod_idx = ir.index(next_nodes[0])
        for nod in next_nodes:
            for j in [j for j, name in enumerate(nod.input) if name == io_name]:
                nod.input[j] = new_output_name
            nod_idx = min(ir.index(nod), nod_idx)
        ir.node.insert(nod_idx, cvt)
        self._float_copy(io_name, new_output_name)
        return True

    def _float_copy(self, io_name, new_name):
        """The quantised side ``new_name`` gets a copy of the boundary tensor's
        entry; the boundary tensor becomes float16."""
        entry = copy.deepcopy(self.quant_tab[io_name])
        entry["name"] = new_name
        self.quant_tab[new_name] = entry
        self.quant_tab[io_name]["dtype"] = "float16"

    # ------------------------------------------------------------ QAT information

    def _gen_quant_tab(self, qat_inf):
        """Builds ``quant_tab`` from the QAT information ``qat_inf`` without
        calibration: an entry for every float32 tensor and quantised constant,
        filled from its QAT record where there is one (records used are removed
        from ``qat_inf``); leftover records are reported. Returns 0."""
        ir = self.ir
        param = self.param

        def gen_par_from_qat(qat_inf, k, par=None):
            if par is None:
                par = {"name": k, "qtype": param["qtype"], "qmethod": "layer"}
            rec = qat_inf[k]
            par["dtype"] = rec["dtype"]
            for key in ("min", "max", "scale", "zero_point"):
                par[key] = list(rec[key]) if key in rec else []
            par["narrow_range"] = rec.get("narrow_range", False)
            par["ori_min"] = list(par["min"])
            par["ori_max"] = list(par["max"])
            if "qmethod" in rec:
                par["qmethod"] = rec["qmethod"]
            elif len(par["scale"]) > 1:
                par["qmethod"] = "channel"
            if par["dtype"] == "uint8":
                par["dtype"] = "int8"
                par["zero_point"] = [z - 128 for z in par["zero_point"]]
            if "qcoeff" in rec:
                par["qcoeff"] = rec["qcoeff"]
            if (par["dtype"] in ("int4", "int8", "int16", "int32") and par["scale"] and par["zero_point"]
                    and (not par["min"] or not par["max"])):
                par["min"], par["max"] = get_min_max_from_scale_zp(par["scale"], par["zero_point"], par["dtype"])
                par["ori_min"] = list(par["min"])
                par["ori_max"] = list(par["max"])
                par["ori_scale"] = list(par["scale"])
                par["scale"] = []
                par["zero_point"] = []
            return par

        quant_tab = self.quant_tab
        for name, operand in ir.operands.items():
            if operand.dtype == np.float32:
                quant_tab[name] = {"name": name}
        consts = set(ir.consts)
        for node in ir.node:
            for i, inp in enumerate(node.input):
                if inp in consts and not skip_no_quant(ir, node, i) and inp not in quant_tab:
                    quant_tab[inp] = {"name": inp}
        for k, par in quant_tab.items():
            par["dtype"] = ""
            par["qtype"] = param["qtype"]
            par["qmethod"] = "layer"
            for key in ("min", "max", "scale", "zero_point"):
                par[key] = []
            if k in qat_inf:
                gen_par_from_qat(qat_inf, k, par)
                del qat_inf[k]
        if qat_inf:
            for node in ir.node:
                if node.op_type != "BatchNormalization":
                    continue
                for inp in node.input[1:]:
                    if inp in qat_inf and inp not in quant_tab:
                        quant_tab[inp] = gen_par_from_qat(qat_inf, inp)
                        del qat_inf[inp]
        if qat_inf:
            qelvLog.w("The qat_inf is not Empty!")
            qelvLog.w("qat_inf = {}".format(qat_inf))
            qelvLog.i("")
        attrs = param["inputs_meta"]["attrs"]
        for inp in ir.inputs:
            if inp not in quant_tab:
                continue
            par = quant_tab[inp]
            if par.get("scale"):
                continue
            attr = attrs[inp]
            if "zero_point" in attr and "scale" in attr:
                z = attr["zero_point"][0]
                s = attr["scale"][0]
                par["min"] = [-z * s]
                par["max"] = [(255.0 - z) * s]
                par["scale"] = [s]
                par["zero_point"] = [z]
        return 0

    # ------------------------------------------------------------ balancing and checks

    def _optimize_param(self):
        """Balances the table over the pass-through operators (when the
        balancer is installed), warns about entries without a quantisation
        type, makes empty dtypes "float16" and, for a graph IR in check mode,
        checks the form of every range and parameter. Returns 0."""
        try:
            from .qparam_balancer import QuantOptimizer
        except ImportError as e:
            if not absent_module(e, "qparam_balancer"):
                raise
            qelvLog.d("The quantisation parameter balancing is not available in this installation yet, skipped.")
        else:
            self.quant_tab = QuantOptimizer(self.ir).run(self.quant_tab)
        for k, v in self.quant_tab.items():
            if v["qtype"] is None:
                qelvLog.w("{} has not quantize param!".format(k))
            if v["dtype"] == "":
                v["dtype"] = "float16"
        if not self.ir.check:
            return 0
        forms = (("min", float, "min_type != float"), ("max", float, "max_type != float"),
                 ("scale", float, "scale_type != float"), ("zero_point", int, "zp_type != int"))
        for k, v in self.quant_tab.items():
            for key, kind, wrong_kind in forms:
                if key not in v or not _is_set(v[key]):
                    continue
                if type(v[key]) is not list:
                    qelvLog.e("{}: {} != list".format(k, key))
                if type(v[key][0]) is not kind:
                    qelvLog.e("{}: {}".format(k, wrong_kind))
        return 0

    # ------------------------------------------------------------ float table

    def _gen_float_tab(self):
        """The table of a float build: every float32 tensor of the operand
        table and every quantisable constant gets the float dtype and no range;
        the operators that a float16 table computes too coarsely keep float32
        (``keep_float32``); then the common parameter computation. Returns 0."""
        for name, operand in self.ir.operands.items():
            if operand.dtype != np.float32 or name in self.quant_tab:
                continue
            par = {
                "name": name,
                "dtype": self.param["dtype"],
                "qmethod": "",
                "qtype": "",
                "min": [],
                "max": [],
                "scale": [],
                "zero_point": [],
                "shape": operand.shape,
            }
            self.quant_tab[name] = copy.deepcopy(par)
        self._get_const_range(calc_range=False)
        if self.param["dtype"] == "float16":
            keep_float32(self.ir, self.quant_tab)
        compute_param(self.ir, self.quant_tab, self.param)
        return 0

    # ------------------------------------------------------------ entries

    def _mmse(self, MmseQaunt):
        """The MMSE search over the current table, then balancing and the
        parameter computation again; the refined table is the result. Where
        it gives the model outputs a larger error against the float model
        than the min/max table on the calibration samples, a warning names
        both errors."""
        minmax = copy.deepcopy(self.quant_tab)
        MmseQaunt(self.ir, self.param, self.quant_tab).run()
        # (the search weighs the mask's values as the scores': the scores
        # beside a mask keep their steps as on the other roads)
        self._settle_mask_ranges()
        self._optimize_param()
        compute_param(self.ir, self.quant_tab, self.param)
        errors = self._output_errors([minmax, self.quant_tab])
        if errors is not None and errors[1] > errors[0]:
            qelvLog.w("The MMSE table gives the outputs a larger error than min/max ({:.6g} against {:.6g} on the "
                      "calibration samples); it is kept, as quantized_algorithm='mmse' asks: build with "
                      "quantized_algorithm='normal' for the min/max table.".format(errors[1], errors[0]))

    def _output_errors(self, tables, n_samples=32):
        """For each table, the mean squared error of the model outputs against
        the float model over the first ``n_samples`` calibration samples:
        its QDQ model on ONNX Runtime's float kernels, or, where the model
        holds operators of our own that the runtime does not know, our
        quantisation simulator. None, with a warning, when the comparison
        cannot run."""
        from qelv.base.custom_op.custom_op import custom_ops

        inputs_meta = self.param["inputs_meta"]
        input_paths = calibration_samples(check_dataset(inputs_meta["dataset"], inputs_meta["attrs"]))[:n_samples]
        try:
            if any(node.op_type in custom_ops for node in self.ir.model.graph.node):
                return self._simulated_errors(tables, input_paths)
            return self._qdq_errors(tables, input_paths)
        except Exception as err:  # the comparison is a safeguard, not a step of its own
            qelvLog.w("The MMSE table could not be compared with the min/max table ({}: {}); it is kept.".format(
                type(err).__name__, " ".join(str(err).split())[:200]))
            return None

    def _qdq_errors(self, tables, input_paths):
        import onnxruntime as ort

        from .qdq_model import qdq_of_table

        inputs_meta = self.param["inputs_meta"]
        from .session import set_runtime_threads

        options = set_runtime_threads(ort.SessionOptions())
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        # The QDQ model of an empty table is the float model (its host
        # conversions removed).
        sessions = [ort.InferenceSession(m.SerializeToString(), options, providers=["CPUExecutionProvider"])
                    for m in [qdq_of_table(self.ir.model, tab) for tab in [{}] + list(tables)]]
        errors = [0.0] * len(tables)
        for n in range(len(input_paths)):
            feed = {inp.name: self.load_sample(input_paths, n, inputs_meta["dataset"], inp,
                                                inputs_meta["attrs"][inp.name])
                    for inp in sessions[0].get_inputs()}
            ref = sessions[0].run(None, feed)
            for k, sess in enumerate(sessions[1:]):
                errors[k] += _squared_error(sess.run(None, feed), ref)
        return errors

    def _simulated_errors(self, tables, input_paths):
        """The errors of ``_output_errors`` on our quantisation simulator: the
        model layer by layer, constants and layer outputs fake-quantised with
        each table (the float model with none), every result rounded to the
        nearest step as the QDQ model of ``_qdq_errors`` rounds it."""
        from types import SimpleNamespace

        from .qparam_tools import dequant_tensor
        from .simulator import Simulator

        inputs_meta = self.param["inputs_meta"]
        simulators = [Simulator(SimpleNamespace(inputs_meta=inputs_meta, ir=self.ir,
                                                quantizer=SimpleNamespace(quant_tab=tab)), log=False,
                                as_compiled=False)
                      for tab in [{}] + list(tables)]

        def outputs(k, sample):
            outs = simulators[k].inference(list(sample), ["nhwc"] * len(sample), [0] * len(sample))
            tab = ([{}] + list(tables))[k]
            result = []
            for name, out in zip(self.ir.outputs, outs):
                out = np.asarray(out)
                if out.dtype.kind in "iu" and name in tab:
                    out = dequant_tensor(out, tab[name], "float32", str(out.dtype))
                result.append(out)
            return result

        errors = [0.0] * len(tables)
        for sample in input_paths:
            ref = outputs(0, sample)
            for k in range(len(tables)):
                errors[k] += _squared_error(outputs(k + 1, sample), ref)
        return errors

    def run(self, input_meta):
        """Builds the quantisation table: the float table for a float dtype,
        else calibration, constant ranges, float16 hybrid layers, balancing and
        parameters (and the MMSE search for "mmse"). Returns 0."""
        self.quant_tab = {}
        dtype = self.param["dtype"]
        if dtype in _FLOAT_BUILDS:
            self._gen_float_tab()
            return 0
        # Asked for, the MMSE search must be there before calibration starts.
        mmse = _mmse_search() if self.param["qalgorithm"] == "mmse" else None
        self._get_layer_range()
        self._get_const_range()
        self._set_fp16_hybrid(input_meta)
        self._optimize_param()
        compute_param(self.ir, self.quant_tab, self.param)
        self._check_float16_softmax_inputs()
        if mmse is not None:
            self._mmse(mmse)
        return 0

    def load_qat_inf(self, qat_inf, input_meta):
        """Builds the finished table from the QAT information ``qat_inf``
        (consumed: what stays in it matched no tensor). Returns 0."""
        self.quant_tab = {}
        self._gen_quant_tab(qat_inf)
        self._optimize_param()
        self._set_fp16_hybrid(input_meta)
        self._optimize_param()
        compute_param(self.ir, self.quant_tab, self.param)
        return 0
