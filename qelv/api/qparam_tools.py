"""Quantisation arithmetic.

Plain functions over the quantisation table ``quant_tab`` (tensor name to
entry), the graph IR ``IRGraph`` and NumPy arrays:

- dtype names, byte widths and integer ranges (``get_dtype``,
  ``get_dtype_bytes``, ``get_dtype_min_max``);
- scales and zero points from float ranges (``_cal_scale_zp_min_max``,
  ``cal_scale_zp``) and the whole parameter computation of a table
  (``compute_param``: NPU dtype adjustment, scales and zero points, bias
  scales, requantisation modes, report of user-edited ranges);
- ranges of constant inputs (``get_const_min_max``);
- quantisation and dequantisation of arrays (``quant_tensor``,
  ``dequant_tensor``; the fake quantisation ``fake_tensor`` and the shaping
  of per-channel parameters stand in ``fake_quant``, below the graph
  rewrites, and are taken from there under the same names), the in-place
  quantisation of constant inputs (``set_weight``, ``qcoeff_weight``) and
  ranges from scales and zero points (``get_min_max_from_scale_zp``);
- the application of a hybrid-quantisation configuration
  (``apply_hybrid_cfg``).

Nothing here keeps state between calls. Failed checks are reported through
``qelvLog.e``, which raises ``ValueError``.
"""

import functools
import marshal
import math
import sys

import numpy as np
import onnx

from qelv.base.from_compiler.TargetDescription import capability
from qelv.api.qelv_log import qelvLog, shown
from .quant_kinds import (RECURRENT_TYPES, get_const_min_max, qmode_replace_tab, replace_pair_applies,
                          skip_no_quant, constant_is_one_a_channel)
from .fake_quant import QUANT_DTYPES as _QUANT_DTYPES, REDUCED_FLOATS as _REDUCED_FLOATS
from .fake_quant import adjust_scale_zp as _adjust_scale_zp
from .fake_quant import is_empty as _is_empty, round_float_format as _round_float_format
from .fake_quant import fake_tensor, fake_tensor_fn, get_dtype, get_dtype_min_max

# ---------------------------------------------------------------------------
# Dtype names
# ---------------------------------------------------------------------------

# Keyed by the name exactly as passed.
_DTYPE_BYTES = {"int8": 1, "int16": 2, "fp16": 2, "float32": 2}

# Integer dtypes of activations and weights.
_ACT_DTYPES = ("int4", "int8", "int16")
_RECURRENT = RECURRENT_TYPES
_QMODE_KEYS = ("qmode", "qmode_dtype", "qmode_scale", "qmode_zero_point", "qmode_mean",
               "qmode_std", "qmode_multipliers", "qmode_shifts", "qmode_offsets")



@functools.lru_cache(maxsize=None)
def channel_factor_bits():
    """The fractional bits of the factor by which the chip brings each
    channel of a per-channel layer to steps of its largest scale, as the
    compiled model takes it (``libqelvc.channel_factor_bits``): on the NPU
    generations of a scale floor no scale of a per-channel entry stays
    below the entry's largest scale over 2^bits (a factor of 1)."""
    from qelv.api.qelv_platform import import_packaged_compiler

    return import_packaged_compiler().channel_factor_bits


@functools.lru_cache(maxsize=None)
def hidden_state_scale(bits):
    """The step 2^-(bits - 1) on which an integer recurrent layer of
    ``bits``-bit elements holds its hidden state between steps, as the
    compiled model takes it (``libqelvc.hidden_state_scale``)."""
    from qelv.api.qelv_platform import import_packaged_compiler

    return import_packaged_compiler().hidden_state_scale(bits)


# The integer dtypes whose per-channel scales the NPU takes as multiples of
# the largest over 2^bits of the channel factor, and the operators whose
# kernels do so with their weight (the integer convolutions, and the Gemm
# that runs as one): a
# channel's sum is multiplied by its scale over the largest rounded to a
# multiple of 1 / 16384, to steps of the largest scale.
_CHANNEL_GRID_DTYPES = ("int8", "int16")
_CHANNEL_GRID_READERS = ("Conv", "ConvTranspose", "Gemm")
# Every channel's scale is put on those steps: the table then holds the
# gain that the kernel computes (off the steps, the kernel's rounding moves
# a channel's gain by up to half a step: 1 / 256 at 128 steps, a half at
# 1.5 steps, as MobileNetV3's folded batch normalisations leave depthwise
# channels, 541 of 576 of one layer below 1024 steps, some of one).


def _channel_grid_readers(ir, par):
    """The nodes that read the per-channel constant of ``par`` as the weight
    of a kernel that takes its scales on the steps of 1 / 16384 of the
    largest; None where the entry is no such constant, or another node (or
    another input) reads it too (a MatMul multiplies the dequantised values,
    whose scales it takes as they are)."""
    name = par.get("name")
    if getattr(ir, "qat", True) or par.get("dtype") not in _CHANNEL_GRID_DTYPES or \
            par.get("qmethod") != "channel" or not isinstance(name, str) or name in ir.operands or \
            name not in ir.consts:
        return None
    readers = [node for node in ir.node if name in node.input]
    if not readers or any(node.op_type not in _CHANNEL_GRID_READERS or list(node.input).count(name) != 1 or
                          len(node.input) < 2 or node.input[1] != name for node in readers):
        return None
    return readers


def _one_depthwise_zero_point(ir, par):
    """Whether the per-channel weight of ``par`` is read by a depthwise
    convolution on a generation whose depthwise tile holds one weight zero
    point for the layer (and none in a channel's record): its channels must
    then share one."""
    if capability(getattr(ir, "npu_target", None), "depthwise_channel_zero_points") is not False:
        return False
    readers = _channel_grid_readers(ir, par)
    if not readers:
        return False
    for node in readers:
        shape = ir.get_shape(par["name"])
        group = ir.get_attr(node, "group") or 1
        if node.op_type == "Conv" and shape and len(shape) >= 2 and group > 1 and shape[1] == 1 and \
                shape[0] == group:
            return True
    return False


def _channel_errors(ir, par, node, scales, zero_points):
    """The squared error of each channel of the weight of ``par`` read by
    ``node``, quantised by ``scales`` and ``zero_points``; None where its
    layout is not one that the channel's scales broadcast over."""
    name = par["name"]
    w = np.asarray(ir.get_const(name), dtype=np.float32)
    count = len(scales)
    try:
        s, z, _ = _adjust_scale_zp(np.asarray(scales, dtype=np.float32), np.asarray(zero_points, dtype=np.float32),
                                   par, name, w, node, ir)
        index, _, _ = _adjust_scale_zp(np.arange(count, dtype=np.float32), np.zeros(count, dtype=np.float32),
                                       par, name, w, node, ir)
        if np.broadcast_shapes(np.shape(s), w.shape) != w.shape:
            return None
    except ValueError:
        return None
    lo, hi = get_dtype_min_max(par["dtype"])
    q = np.clip(np.rint(w / s) + z, lo, hi)
    error = np.square(((q - z) * s - w).astype(np.float64))
    index = np.broadcast_to(index, w.shape).astype(np.int64)
    return np.bincount(index.ravel(), weights=error.ravel(), minlength=count)


def _range_fits(scales, zero_points, mins, maxs, par, narrow_range):
    """Per channel, whether its settled range [``mins``, ``maxs``] still
    quantises within (half a code of) the codes its kind allows at ``scales`` (keeping its
    zero point): +-127 or +-32767 for the symmetric kinds, the dtype's codes
    (less the lowest with ``narrow_range``) otherwise."""
    qmin, qmax = get_dtype_min_max(par["dtype"])
    if par.get("qtype") == "asymmetric_quantized":
        qmin += 1 if narrow_range else 0
    else:
        qmax = (qmax - qmin) // 2
        qmin = -qmax
    s = np.asarray(scales, dtype=np.float64)
    z = np.asarray(zero_points, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        high = np.asarray(maxs, dtype=np.float64) / s + z
        low = np.asarray(mins, dtype=np.float64) / s + z
    # Half a code beyond the last is a rounding's error, not a clip.
    return (high <= qmax + 0.5) & (low >= qmin - 0.5)


def _on_channel_grid(ir, par, readers, ranges, max_scale, narrow_range):
    """The scales of ``ranges`` (scales, zero points, mins, maxs) on the
    multiples of ``max_scale`` / 16384 (in single precision; a scale within
    2^-20 of one stays on it): each channel's the step below or above, whichever quantises the
    channel's weights with the smaller squared error (the step above where
    no step lies below, where the channel's range would not fit its codes at
    the step below, or where the weight's values do not tell)."""
    scales, zero_points, mins, maxs = ranges
    steps = 1 << channel_factor_bits()
    ratio = np.asarray(scales, dtype=np.float64) / float(max_scale) * steps
    up = np.maximum(1.0, np.ceil(ratio * (1.0 - 2.0 ** -20)))
    down = np.floor(ratio * (1.0 + 2.0 ** -20))
    stays = (np.abs(up - ratio) <= ratio * 2.0 ** -20) | (up >= steps)

    def grid(m):
        return [float(s) if keep else float(np.float32(np.float32(max_scale) * np.float32(k) /
                                                       np.float32(steps)))
                for s, k, keep in zip(scales, m, stays)]

    above = grid(up)
    if not np.any(~stays & (down >= 1)):
        return above
    below = grid(np.maximum(down, 1.0))
    # A smaller scale must not clip what the range holds.
    down = np.where(_range_fits(below, zero_points, mins, maxs, par, narrow_range), down, 0.0)
    if not np.any(~stays & (down >= 1)):
        return above
    errors = [_channel_errors(ir, par, readers[0], candidate, zero_points) for candidate in (above, below)]
    if errors[0] is None or errors[1] is None:
        return above
    return [b if d >= 1 and eb < ea else a
            for a, b, d, ea, eb in zip(above, below, down, errors[0], errors[1])]


def number_text(value, quote=False):
    """The text of a value in messages and listings: a real number as its
    shortest round-trip decimal (``2.0``), a list or tuple as its elements
    between brackets (texts inside quoted), an array in NumPy's print form."""
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(number_text(v, True) for v in value) + "]"
    if isinstance(value, np.ndarray):
        return str(value)
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if quote and isinstance(value, str):
        return repr(value)
    return str(value)


def seq_equal(a, b):
    """Equality of numbers, texts and (nested) sequences or arrays, element by
    element; sequences of different lengths differ."""
    if isinstance(a, (list, tuple, np.ndarray)) or isinstance(b, (list, tuple, np.ndarray)):
        if not isinstance(a, (list, tuple, np.ndarray)) or not isinstance(b, (list, tuple, np.ndarray)):
            return False
        if len(a) != len(b):
            return False
        return all(seq_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) or isinstance(b, dict):
        if not isinstance(a, dict) or not isinstance(b, dict) or list(a) != list(b):
            return False
        return all(seq_equal(a[k], b[k]) for k in a)
    return bool(a == b)


def get_dtype_bytes(dtype):
    """Byte width of a stored element (the name as passed, without alias
    resolution); 2 with a warning for a name outside the table."""
    if dtype in _DTYPE_BYTES:
        return _DTYPE_BYTES[dtype]
    qelvLog.w("Get dtype bytes error for {}, use default 2".format(dtype))
    return 2


def _get_bit_width(dtype):
    """Bit count of a short alias: "i8" and "u8" give 8, "16" gives 16."""
    if dtype[0].lower() in ("i", "u"):
        return int(dtype[1:])
    return int(dtype)


# ---------------------------------------------------------------------------
# Scales and zero points
# ---------------------------------------------------------------------------

def _bound(value):
    """A range bound given as a number or as a sequence of one number."""
    arr = np.asarray(value)
    if arr.size != 1:
        qelvLog.e("A range bound must be one number, got {}!".format(number_text(
            arr.tolist() if isinstance(value, np.ndarray) else value)))
    return float(arr.reshape(-1)[0])


def _cal_scale_zp_min_max(min_val, max_val, dtype, qtype, narrow_range=False):
    """Scale, zero point and the settled range of [``min_val``, ``max_val``]
    for the integer ``dtype`` under ``qtype``: (scale, zero point, min, max).

    The range is widened to contain 0 and, for the symmetric kinds, made
    symmetric. With ``narrow_range`` the lowest integer code is not used."""
    qmin, qmax = get_dtype_min_max(dtype)
    bits = (qmax - qmin + 1).bit_length() - 1
    if narrow_range:
        qmin += 1
    min_val = _bound(min_val)
    max_val = _bound(max_val)
    if not (math.isfinite(min_val) and math.isfinite(max_val)):
        qelvLog.e("The range ({}, {}) can not be quantized: its bounds must be finite numbers!".format(
            number_text(min_val), number_text(max_val)))
    max_val = max(max_val, 0.0)
    min_val = min(min_val, 0.0)

    if qtype == "asymmetric_quantized":
        scale = (max_val - min_val) / (qmax - qmin)
        if scale == 0:
            scale = 2.0 / (qmax - qmin)
            zero_point = 0
        else:
            zero_point = int(np.clip(np.round(qmin - min_val / scale), qmin, qmax))
    elif qtype == "symmetric_quantized":
        m = max(abs(max_val), abs(min_val))
        max_val, min_val = m, -m
        div = (qmax - qmin) // 2
        scale = m / div if m != 0 else 1.0 / div
        scale = float(np.float32(scale))
        zero_point = 0
    elif qtype == "dynamic_fix_point_quantized":
        m = max(abs(max_val), abs(min_val))
        max_val, min_val = m, -m
        if m == 0:
            qelvLog.e("The range of a dynamic fixed point tensor must not be [0, 0]!")
        shift = int(np.log2(m) + 1.0)
        # Codes of bits - 1 magnitude bits; the range must keep at least one.
        exponent = bits - 1 - shift
        if exponent < 1:
            qelvLog.e("The range ({}, {}) is too wide for dynamic fixed point {}: its magnitude "
                      "must stay below {}!".format(number_text(min_val), number_text(max_val), get_dtype(dtype),
                                                   number_text(float(2 ** (bits - 2)))))
        if exponent > 1023:
            qelvLog.e("The range ({}, {}) is too narrow for dynamic fixed point {}!".format(
                number_text(min_val), number_text(max_val), get_dtype(dtype)))
        scale = 1.0 / (2 ** exponent - 1)
        zero_point = 0
    else:
        qelvLog.e("Unsupport qtype '{}' for quantization!".format(qtype))
    return float(scale), int(zero_point), float(min_val), float(max_val)


def _channel_ranges(par, narrow_range):
    """``_cal_scale_zp_min_max`` of every channel of a per-channel entry at
    once, in the same double-precision steps: (scales, zero points, mins,
    maxs) as lists, or None where the entry takes the channel-by-channel
    road (one range, another kind, bounds that are not plain finite
    numbers)."""
    lo, hi = par["min"], par["max"]
    qtype = par["qtype"]
    if par["dtype"] not in _QUANT_DTYPES or qtype not in ("asymmetric_quantized", "symmetric_quantized") \
            or not isinstance(lo, list) or not isinstance(hi, list) or len(lo) < 2 or len(lo) != len(hi):
        return None
    if not all(type(v) in (float, int) for v in lo) or not all(type(v) in (float, int) for v in hi):
        return None
    lo = np.array(lo, np.float64)
    hi = np.array(hi, np.float64)
    if not (np.isfinite(lo).all() and np.isfinite(hi).all()):
        return None
    qmin, qmax = get_dtype_min_max(par["dtype"])
    if narrow_range:
        qmin += 1
    hi = np.maximum(hi, 0.0)
    lo = np.minimum(lo, 0.0)
    if qtype == "asymmetric_quantized":
        scale = (hi - lo) / (qmax - qmin)
        empty = scale == 0
        safe = np.where(empty, 1.0, scale)
        zp = np.clip(np.round(qmin - lo / safe), qmin, qmax)
        scale = np.where(empty, 2.0 / (qmax - qmin), scale)
        zp = np.where(empty, 0, zp)
    else:
        m = np.maximum(np.abs(hi), np.abs(lo))
        hi, lo = m, -m
        div = (qmax - qmin) // 2
        scale = np.where(m != 0, m / div, 1.0 / div).astype(np.float32).astype(np.float64)
        zp = np.zeros_like(m)
    return scale.tolist(), [int(z) for z in zp], lo.tolist(), hi.tolist()


_PLAIN_NUMBERS = {float, int}
_PLAIN_NAMES = (str, bool, int, type(None))


def _plain_numbers(values):
    """Whether ``values`` is a list of Python floats and ints only (what
    marshal writes as numbers; a NumPy number or array it would write as
    its bytes)."""
    return type(values) is list and set(map(type, values)) <= _PLAIN_NUMBERS


def _scale_zp_key(ir, par):
    """What ``cal_scale_zp`` reads of ``par`` and ``ir``, as bytes (marshal
    tells an int from a float, and every bit of a float), or None where a
    range is not a list of plain numbers or a name no text."""
    records = par["fake_convert"] if "fake_convert" in par else None
    try:
        fields = (ir.npu_target, par["narrow_range"] if "narrow_range" in par else False, par["dtype"],
                  par["qtype"] if "qtype" in par else None,
                  None if records is None else [r["dtype"] for r in records.values()])
        lo, hi = par["min"], par["max"]
    except (KeyError, TypeError, AttributeError):
        return None
    if not (_plain_numbers(lo) and _plain_numbers(hi)) or not all(
            type(v) in _PLAIN_NAMES for v in fields[:4]) or not all(type(v) is str for v in fields[4] or ()):
        return None
    return marshal.dumps((fields, lo, hi), 2)


def cal_scale_zp(ir, par, memo=None):
    """Scale and zero point of every range of the entry ``par`` (changed in
    place), with the scale floor of the NPU generations "lite", "v2" and "t3"
    (and there, outside QAT models, the small int8/int16 per-channel scales
    of a convolution's or Gemm's weight on the kernel's steps of 1 / 16384
    of the largest), and the parameters of its integer fake-conversion
    records.

    ``memo``: a dictionary kept by a caller that computes many tables of the
    same ranges (the mixed-precision advisor): an entry whose ranges, dtypes
    and kinds it has seen before takes the values computed then, in lists
    of its own."""
    key = None
    # An entry on the kernel's channel steps takes them from its own
    # weight's values, which the key does not hold.
    if memo is not None and getattr(ir, "qat", True) is False and _channel_grid_readers(ir, par) is None:
        key = _scale_zp_key(ir, par)
        if key is not None and key in memo:
            _put_scale_zp(par, memo[key])
            return
    narrow_range = par["narrow_range"] if "narrow_range" in par else False
    max_scale = None
    scales, zero_points, mins, maxs = [], [], [], []
    ranges = _channel_ranges(par, narrow_range)
    if ranges is not None and len(set(ranges[1])) > 1 and par.get("qtype") == "asymmetric_quantized" and \
            _one_depthwise_zero_point(ir, par):
        # The chip's depthwise tile subtracts one weight zero point for the
        # layer: channels of different ones take symmetric ranges (zero
        # point 0), which both host runs and the chip compute alike.
        par["qtype"] = "symmetric_quantized"
        ranges = _channel_ranges(par, narrow_range)
    if ranges is not None:
        scales, zero_points, mins, maxs = ranges
        settled = [s for s, lo, hi in zip(scales, mins, maxs) if not (lo == 0 and hi == 0)]
        max_scale = max(settled) if settled else None
    for lo, hi in zip(par["min"], par["max"]) if ranges is None else ():
        dtype = par["dtype"]
        if dtype not in _QUANT_DTYPES:
            continue
        if not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))):
            # A -inf below finite values is an attention mask's, which int8
            # holds at its lowest code once it is finite.
            masked = np.all(np.isneginf(lo)) and np.all(np.isfinite(hi))
            qelvLog.e("The range ({}, {}) of '{}' is not finite, it can not be quantized{}!".format(
                number_text(lo), number_text(hi), par["name"] if "name" in par else "",
                ": a -inf (an attention mask's) has no integer code; export the model with a finite mask "
                "(float32's minimum, which the soft-max takes alike)" if masked else ""))
        scale, zp, lo2, hi2 = _cal_scale_zp_min_max(lo, hi, dtype, par["qtype"], narrow_range)
        scales.append(scale)
        zero_points.append(zp)
        mins.append(lo2)
        maxs.append(hi2)
        if lo2 == 0 and hi2 == 0:
            continue
        if max_scale is None or scale > max_scale:
            max_scale = scale

    if capability(ir.npu_target, "scale_floor") and len(scales) >= 2 and max_scale:
        floor = max_scale / (1 << channel_factor_bits())
        adjusted = False
        for i, scale in enumerate(scales):
            if (mins[i] == 0 and maxs[i] == 0) or scale < floor:
                scales[i] = floor
                adjusted = True
        readers = _channel_grid_readers(ir, par)
        if readers:
            # The kernel requantises a channel by its scale over the largest
            # in steps of 1 / 16384: a scale between two steps would take the
            # channel's results up to half a step of that ratio off (a third
            # at 1.5 / 16384, 1 / 256 at 128). Each scale goes to the step
            # below or above it, whichever keeps the channel's weights
            # closer.
            scales[:] = _on_channel_grid(ir, par, readers, (scales, zero_points, mins, maxs), max_scale,
                                         narrow_range)
        if adjusted and ir.qat:
            from qelv.api import qelv_platform

            qelvLog.w("The 'scale' of '{}' has been adjusted by hardware limit at {} in QAT model, may case "
                      "results to vary!".format(par["name"], qelv_platform.get_soc_from_npu_target(ir.npu_target, True)))

    assigned = bool(scales and zero_points)
    if assigned:
        par["scale"] = scales
        par["zero_point"] = zero_points
        par["min"] = mins
        par["max"] = maxs

    if "fake_convert" in par:
        lo, hi = par["min"], par["max"]
        if len(lo) > 1 or len(hi) > 1:
            # A conversion record describes the tensor per layer: one range over
            # all channels.
            lo, hi = min(lo), max(hi)
        for record in par["fake_convert"].values():
            if record["dtype"] in _QUANT_DTYPES:
                scale, zp, _, _ = _cal_scale_zp_min_max(lo, hi, record["dtype"], par["qtype"], narrow_range)
                record["scale"] = [scale]
                record["zero_point"] = [zp]
    if key is not None:
        _keep_scale_zp(memo, key, par, assigned)


def _keep_scale_zp(memo, key, par, assigned):
    """Keeps what ``cal_scale_zp`` computed for the entry under ``key``
    (nothing where a value is no list of plain numbers)."""
    ranges = (par["scale"], par["zero_point"], par["min"], par["max"]) if assigned else ()
    records = par["fake_convert"] if "fake_convert" in par else None
    converted = [] if records is None else [(r["scale"], r["zero_point"]) if r["dtype"] in _QUANT_DTYPES else None
                                            for r in records.values()]
    if all(_plain_numbers(v) for v in ranges) and all(_plain_numbers(v) for c in converted if c for v in c):
        memo[key] = (marshal.dumps(ranges, 2) if assigned else None,
                     None if records is None else marshal.dumps(converted, 2))


def _put_scale_zp(par, found):
    """Writes what ``cal_scale_zp`` computed for an entry of the same key."""
    ranges, records = found
    if ranges is not None:
        par["scale"], par["zero_point"], par["min"], par["max"] = marshal.loads(ranges)
    if records is not None:
        for record, values in zip(par["fake_convert"].values(), marshal.loads(records)):
            if values is not None:
                record["scale"], record["zero_point"] = values


def _get_fake_cvt(par, name):
    """The fake-conversion record of ``par`` for the consuming node ``name``
    (the stored object itself), or None."""
    if par and "fake_convert" in par:
        records = par["fake_convert"]
        if records and name in records:
            return records[name]
    return None


# ---------------------------------------------------------------------------
# Bias quantisation
# ---------------------------------------------------------------------------

def _adjust_w_scale(w_par, w_i, b_par, b_i, i_scale):
    """Repairs the scale of weight channel ``w_i`` when its range is [0, 0]:
    when bias channel ``b_i`` has a range and a scale above the input scale,
    the weight scale becomes bias scale / input scale."""
    if w_par["min"][w_i] != 0 or w_par["max"][w_i] != 0:
        return
    if b_par["min"][b_i] == 0 and b_par["max"][b_i] == 0:
        return
    if b_par["scale"][b_i] > i_scale[0]:
        w_par["scale"][w_i] = b_par["scale"][b_i] / i_scale[0]


def _adjust_w_scales(w_par, w_idx, b_par, b_idx, i_scale):
    """``_adjust_w_scale`` for the weight channels ``w_idx`` against the bias
    channels ``b_idx`` at once (the scales written are the same divisions)."""
    w_idx = np.asarray(w_idx, dtype=np.int64)
    b_idx = np.asarray(b_idx, dtype=np.int64)
    if w_idx.size == 0:
        return
    lists = (w_par["min"], w_par["max"], b_par["min"], b_par["max"], b_par["scale"])
    if (int(w_idx.max()) >= min(len(w_par["min"]), len(w_par["max"]), len(w_par["scale"]))
            or int(b_idx.max()) >= min(len(v) for v in lists[2:])):
        # Ragged entries: channel by channel, as before.
        for w_i, b_i in zip(w_idx.tolist(), b_idx.tolist()):
            _adjust_w_scale(w_par, w_i, b_par, b_i, i_scale)
        return
    dead = (np.asarray(w_par["min"], dtype=np.float64)[w_idx] == 0) & \
        (np.asarray(w_par["max"], dtype=np.float64)[w_idx] == 0)
    if not dead.any():
        return
    b_min, b_max, b_scale = (np.asarray(v, dtype=np.float64) for v in lists[2:])
    fix = dead & ~((b_min[b_idx] == 0) & (b_max[b_idx] == 0)) & (b_scale[b_idx] > i_scale[0])
    scales, b_scales = w_par["scale"], b_par["scale"]
    for k in np.flatnonzero(fix).tolist():
        scales[int(w_idx[k])] = b_scales[int(b_idx[k])] / i_scale[0]


# The least multiplier a raised channel is given (7 bits of it kept), and
# the channels that may be raised: below a 2^-10 of the largest scale (a
# multiplier of 4 bits), the others take the bias shifts' common lift.
_RAISED_CHANNEL = 2.0 ** -7
_FAINT_CHANNEL = 2.0 ** -10


def _raise_faint_w_scales(w_par, b_par, i_scale):
    """Raises the scale of the faint weight channels of a per-channel int16
    Conv, ConvTranspose or Gemm (below a 2^-10 of the layer's largest scale: all-
    zero or all-tiny weights) that the layer cannot use: one whose product
    with the input scale lies below the scale of its own bias (the bias would
    not fit 32 bits, and the one power of two that lifts it would coarsen
    the bias of every channel of the layer by many bits), or one below the
    largest by more than the multiplier's fraction (the channel, its bias
    included, would requantise to nothing). Such a channel gets the larger
    of bias scale / input scale and a 2^-7 of the largest scale: its weights
    stay on a fine grid, its bias on its own. The int8 layers keep the common
    lift: the T3 tasks truncate their accumulators by it, as the bias
    records say."""
    scales = w_par["scale"]
    n = len(scales)
    ori = b_par.get("ori_scale", b_par["scale"])
    if w_par.get("dtype") != "int16" or w_par.get("qmethod") != "channel" or n < 2 or not i_scale or \
            min(len(ori), len(b_par["min"]), len(b_par["max"])) < n:
        return
    s = np.asarray(scales, dtype=np.float64)
    top = float(s.max())
    x = float(i_scale[0])
    if not (top > 0 and x > 0):
        return
    o = np.asarray(ori[:n], dtype=np.float64)
    live = ~((np.asarray(b_par["min"][:n], dtype=np.float64) == 0)
             & (np.asarray(b_par["max"][:n], dtype=np.float64) == 0))
    with np.errstate(invalid="ignore"):
        # Relative alone: these scales lie far below the bias shifts' 1e-10.
        faint = (s < top * _FAINT_CHANNEL) & (
            (live & (s * x < o * (1 - 1e-7))) | (s < math.ldexp(top, -channel_factor_bits() - 1)))
        need = np.maximum(np.where(live, o / x, 0.0), top * _RAISED_CHANNEL)
    for k in np.flatnonzero(faint & (need > s)).tolist():
        scales[k] = float(need[k])


def _bias_shifts(b_par, new_scale, ori_scale, largest=False):
    """Per bias channel, the power of two that lifts a proposed scale to the
    scale of the bias's own range where the proposal lies clearly below it
    (0 elsewhere, and for a channel of range [0, 0]). With ``largest`` only
    the largest lift is certain to be set."""
    n = len(new_scale)
    shifts = [0] * n
    if n == 0:
        return shifts

    def shift(i):
        s, o = float(new_scale[i]), float(ori_scale[i])
        if s < o and not abs(s - o) <= 1e-10 + 1e-7 * abs(o):
            shifts[i] = int(math.ceil(math.log(o / s) / math.log(2)))

    if min(len(ori_scale), len(b_par["min"]), len(b_par["max"])) < n:
        for i in range(n):
            if b_par["min"][i] == 0 and b_par["max"][i] == 0:
                continue
            shift(i)
        return shifts
    s = np.asarray(new_scale, dtype=np.float64)
    o = np.asarray(ori_scale[:n], dtype=np.float64)
    live = ~((np.asarray(b_par["min"][:n], dtype=np.float64) == 0)
             & (np.asarray(b_par["max"][:n], dtype=np.float64) == 0))
    with np.errstate(invalid="ignore"):
        low = live & (s < o) & ~(np.abs(s - o) <= 1e-10 + 1e-7 * np.abs(o))
    picks = np.flatnonzero(low)
    if largest and picks.size:
        # Only the largest lift is used: it belongs to the largest ratio
        # (log and ceil do not decrease).
        picks = picks[np.argmax(o[picks] / s[picks]):][:1]
    for i in picks.tolist():
        shift(i)
    return shifts


# Below this share of the output's step, what a bias lift takes off the
# layer's accumulator is lost in the output's rounding: it is told at the
# debug level.
_HARMLESS_LIFT = 1.0 / 16


def _bias_lift_text(b_par, new_scale, shifts, k, out_scale, wider="float16"):
    """The words on the lift of bias ``b_par`` by 2^``k`` (the proposals
    ``new_scale`` before it, their ``shifts``): what changed, what it costs
    the bias and the layer's sums (beside the output step ``out_scale``,
    where known) and what to do (``wider``: the type the chip keeps a layer
    in instead); and whether the cost lies under ``_HARMLESS_LIFT`` of the
    output's step (nothing to do)."""
    lo, hi = b_par.get("min") or [0.0], b_par.get("max") or [0.0]
    top = max(max(abs(float(v)) for v in lo), max(abs(float(v)) for v in hi))
    c = int(np.argmax(shifts))
    step = math.ldexp(max(float(v) for v in new_scale), k)
    text = ("Adjust scale of bias '{}': its values (up to {:.3g}) do not fit 32 bits at input scale x weight scale "
            "({:.3g} in channel {}), so the scales of all {} channel(s) are raised by 2^{}: the bias and the layer's "
            "sums are held in steps of up to {:.3g}".format(b_par["name"], top, float(new_scale[c]), c,
                                                             len(new_scale), k, step))
    if out_scale and out_scale > 0:
        cost = step / out_scale
        text += ", {:.2g} of the output's step of {:.3g}".format(cost, out_scale)
        if cost < _HARMLESS_LIFT:
            return text + ": the output's rounding is the larger.", True
    return text + ("! A weight channel of near-zero weights beside a bias (or an input of a tiny range) sets it: "
                   "weights per layer (quantized_method='layer') give that channel the layer's scale, or keep the "
                   "layer's output in {0} ('name: {0}' under custom_quantize_layers).".format(wider)), False


def _set_b_scale(b_par, new_scale, is_lstm=False, n_directions=1, out_scale=None, quiet=False, wider="float16"):
    """Stores the proposed bias scales ``new_scale`` in ``b_par``, raised by
    powers of two where a proposed scale lies clearly below the scale that the
    bias's own range gave (kept as ``ori_scale`` at the first call).
    ``out_scale``: the step of the layer's output, against which the cost
    of a lift is told (``_bias_lift_text``); ``wider``: the type that the
    chip keeps a layer in instead of int8 (float16, or int16 on a chip of
    no float16 layers)."""
    if "ori_scale" not in b_par:
        b_par["ori_scale"] = list(b_par["scale"])
    ori_scale = b_par["ori_scale"]
    if len(ori_scale) != 0:
        shifts = _bias_shifts(b_par, new_scale, ori_scale, largest=not is_lstm)
        if not is_lstm:
            k = max(shifts)
            if k != 0:
                text, harmless = _bias_lift_text(b_par, new_scale, shifts, k, out_scale, wider)
                if harmless or quiet:
                    qelvLog.d(text)
                else:
                    qelvLog.w(text)
                new_scale[:] = [math.ldexp(v, k) for v in new_scale]
        elif b_par["qmethod"] == "channel":
            half = int(len(b_par["scale"]) / n_directions / 2)
            sh = np.array(shifts).reshape(n_directions, -1)
            a, b = int(sh[:, :half].max()), int(sh[:, half:].max())
            if a != 0 or b != 0:
                m = np.array(new_scale, dtype=np.float64).reshape(n_directions, -1)
                m[:, :half] *= 2.0 ** a
                m[:, half:] *= 2.0 ** b
                qelvLog.w("Adjust scale of bias '{}'!".format(b_par["name"]))
                new_scale = [float(x) for x in m.reshape(-1)]
        else:
            new_scale[0] = math.ldexp(new_scale[0], shifts[0])
            new_scale[1] = math.ldexp(new_scale[1], shifts[1])
    b_par["scale"] = new_scale


def _hidden_grid(ir, node, quant_tab, dtype, h_scale, converted=False):
    """The hidden-state scale that the recurrent bias of an integer LSTM
    ``node`` is quantised against, its initial hidden state of scale
    ``h_scale`` put on that grid where it can be.

    After the first step the recurrent product reads the hidden state at the
    cell's working scale 2^-(bits-1), at the first step the initial state at
    its own scale, and the bias reaches the accumulator by a shift of whole
    bits. An initial state of a smaller scale that only this layer reads is
    quantised at the working scale itself (its range the working scale's
    codes), so that one bias serves every step exactly; one that others read
    keeps its scale, and the bias takes the larger of the two scales, so
    that its shift never turns negative. A state of zeros only (PyTorch's
    default, an Expand of zeros) lies on every grid: when only this layer
    reads it, it takes the working scale whatever its own. One that the
    layer reads through a conversion record (``converted``) is kept as it
    is, as one that others read: its entry holds the state in another
    dtype. An omitted initial state is zeros that only this layer reads:
    the working scale."""
    qmin, qmax = get_dtype_min_max(dtype)
    working = hidden_state_scale((qmax - qmin + 1).bit_length() - 1)
    name = node.input[5] if len(node.input) > 5 else ""
    if not name:
        return working
    par = quant_tab.get(name)
    zeros = bool(par) and all(v == 0 for v in list(par.get("min") or [1]) + list(par.get("max") or [1]))
    if h_scale >= working and not zeros:
        return h_scale
    readers = sum(1 for n in ir.node for i in n.input if name and i == name)
    if par and not converted and par.get("qtype") == "symmetric_quantized" and readers == 1 \
            and name not in ir.outputs:
        top = qmax * working
        par["min"], par["max"] = [-top], [top]
        par["scale"], par["zero_point"] = [working], [0]
        return working
    return max(h_scale, working)


def cal_bias(ir, node, quant_tab, quiet=False):
    """Gives the bias of a Conv, ConvTranspose, Gemm or recurrent node the
    scales input scale x weight scale (per channel or per layer) and zero
    points 0, when the bias entry is "int32"; other nodes are left alone.
    ``quiet``: a lift of the bias scale is told at the debug level alone (a
    search's candidates: the finished table tells its own)."""
    op_type = node.op_type
    if op_type not in ("Conv", "ConvTranspose", "Gemm") + _RECURRENT:
        return
    # A layer of tensors that stay unquantised (float16 ones of a float16
    # model) has no entries: its bias stays as it is.
    i_par = quant_tab.get(node.input[0])
    w_par = quant_tab.get(node.input[1])
    if i_par is None or w_par is None:
        return
    w_name = node.input[1]
    r_par = {}
    b_par = {}
    if op_type == "Gemm":
        a_const = node.input[0] in ir.consts
        b_const = node.input[1] in ir.consts
        if a_const and not b_const:
            i_par = quant_tab[node.input[1]]
            w_par = quant_tab[node.input[0]]
            w_name = node.input[0]
        elif a_const == b_const:
            if a_const:
                qelvLog.e("The input A/B of 'Gemm' are both const!")
            return
    recurrent = op_type in _RECURRENT
    if recurrent:
        r_par = quant_tab.get(node.input[2])
        if r_par is None:
            return
        b_idx = 3
    else:
        b_idx = 2
    if len(node.input) > b_idx and node.input[b_idx] in quant_tab:
        b_par = quant_tab[node.input[b_idx]]
    if not b_par:
        return

    i_dtype = i_par["dtype"]
    i_scale = i_par["scale"]
    fake_cvt = _get_fake_cvt(i_par, node.name)
    if fake_cvt:
        i_dtype = fake_cvt["dtype"]
        i_scale = fake_cvt["scale"]
    if i_dtype not in _ACT_DTYPES:
        return
    if w_par["dtype"] not in _ACT_DTYPES:
        qelvLog.e("Invalid w_par['dtype'] = {} for {}!".format(w_par["dtype"], w_name))
    if b_par["dtype"] != "int32":
        return

    if recurrent:
        n_directions = 2 if ir.get_attr(node, "direction") == "bidirectional" else 1
        if w_par["qmethod"] != r_par["qmethod"] or w_par["qmethod"] != b_par["qmethod"]:
            qelvLog.e("The 'qmethod' of W/R/B of '{}' is inconsistent!".format(node.name))
        # The hidden state is the layer's own: it is held in the dtype the
        # layer works in, which is that of the data input as the layer reads
        # it (through its conversion record, where a hybrid table gives the
        # input another dtype). An omitted initial hidden state (empty name)
        # has the default range.
        h_min, h_max, h_dtype, h_qtype = -1.0, 1.0, i_dtype, "symmetric_quantized"
        h_cvt = None
        if len(node.input) >= 6 and node.input[5] != "":
            h_par = quant_tab[node.input[5]]
            h_min, h_max, h_dtype, h_qtype = h_par["min"], h_par["max"], h_par["dtype"], h_par["qtype"]
            h_cvt = _get_fake_cvt(h_par, node.name)
            if h_cvt:
                h_dtype = h_cvt["dtype"]
        i_scale_r = [_cal_scale_zp_min_max(h_min, h_max, h_dtype, h_qtype)[0]]
        if op_type in ("LSTM", "cxLSTM") and h_dtype in ("int8", "int16"):
            i_scale_r = [_hidden_grid(ir, node, quant_tab, h_dtype, i_scale_r[0], converted=bool(h_cvt))]
        if w_par["qmethod"] == "channel":
            n_w_scale = int(len(w_par["scale"]) / n_directions)
            n_b_scale = int(len(b_par["scale"]) / n_directions)
            w_idx = np.arange(n_directions * n_w_scale)
            b_idx = (w_idx // n_w_scale) * n_b_scale + w_idx % n_w_scale
            _adjust_w_scales(w_par, w_idx, b_par, b_idx, i_scale)
            _adjust_w_scales(r_par, w_idx, b_par, b_idx + n_w_scale, i_scale_r)
            w_scale = np.array(w_par["scale"], dtype=np.float64).reshape(n_directions, -1)
            r_scale = np.array(r_par["scale"], dtype=np.float64).reshape(n_directions, -1)
            b_scale_w = w_scale * np.array(i_scale, dtype=np.float64)
            b_scale_r = r_scale * np.array(i_scale_r, dtype=np.float64)
            b_scale_new = [float(x) for x in np.concatenate([b_scale_w, b_scale_r], axis=1).reshape(-1)]
            _set_b_scale(b_par, b_scale_new, True, n_directions)
        else:
            _adjust_w_scale(w_par, 0, b_par, 0, i_scale)
            _adjust_w_scale(r_par, 0, b_par, 1, i_scale_r)
            b_scale_w = (np.array(w_par["scale"], dtype=np.float64) * np.array(i_scale, dtype=np.float64)).tolist()
            b_scale_r = (np.array(r_par["scale"], dtype=np.float64) * np.array(i_scale_r, dtype=np.float64)).tolist()
            b_scale_new = b_scale_w + b_scale_r
            _set_b_scale(b_par, b_scale_new, True, n_directions)
    else:
        idx = np.arange(len(w_par["scale"]))
        _adjust_w_scales(w_par, idx, b_par, idx, i_scale)
        _raise_faint_w_scales(w_par, b_par, i_scale)
        b_scale_new = (np.array(w_par["scale"], dtype=np.float64) * np.array(i_scale, dtype=np.float64)).tolist()
        o_par = quant_tab.get(node.output[0]) if node.output else None
        o_scale = [float(v) for v in (o_par or {}).get("scale") or []] \
            if (o_par or {}).get("dtype") in _ACT_DTYPES else []
        wider = "int16" if capability(getattr(ir, "npu_target", None), "hybrid_float16") is False else "float16"
        _set_b_scale(b_par, b_scale_new, False, out_scale=min(o_scale) if o_scale else None, quiet=quiet,
                     wider=wider)
    b_par["zero_point"] = [0] * len(b_par["scale"])


# Every generation but Lite reads an int16 layer's initial cell state as it
# stands, as codes of the cell scale (an int8 layer's is requantised into it).
_OWN_SCALE_INITIAL_CELL = ("lite",)


def _lstm_cell_scale(ir, node, quant_tab):
    """The scale of an int16 LSTM's cell state, as the compiled model takes
    it (``libqelvc.lstm_cell_scale``): from Y_c's int16 range, or from the
    sequence length without Y_c; None where neither is known."""
    from qelv.api.qelv_platform import import_packaged_compiler

    yc = node.output[2] if len(node.output) > 2 else ""
    y_par = quant_tab.get(yc) if yc else None
    if y_par and y_par.get("dtype") == "int16" and y_par.get("scale"):
        return import_packaged_compiler().lstm_cell_scale(16, 1, float(y_par["scale"][0]),
                                                          int((y_par.get("zero_point") or [0])[0]))
    steps = ir.get_attr(node, "sequence_size") if ir.get_attr(node, "input_layout") == "(sn)c" else None
    if not steps:
        shape = ir.get_shape(node.input[0])
        steps = int(shape[0]) if shape and int(shape[0]) > 0 else None
    if not steps:
        return None
    return import_packaged_compiler().lstm_cell_scale(16, int(steps))


def cal_initial_cell(ir, node, quant_tab):
    """Gives the int16 initial cell state of an int16 LSTM or cxLSTM the
    layer's cell scale (zero point 0) on the generations that take its codes
    at that scale; elsewhere, and for other nodes, the table is left alone.
    A state that another layer writes or other nodes read keeps its scale,
    with a warning."""
    if node.op_type not in ("LSTM", "cxLSTM") or ir.npu_target in _OWN_SCALE_INITIAL_CELL:
        return
    if len(node.input) <= 6 or not node.input[6] or node.input[6] not in quant_tab:
        return
    x_par = quant_tab.get(node.input[0])
    if not x_par:
        return
    fake_cvt = _get_fake_cvt(x_par, node.name)
    x_dtype = fake_cvt["dtype"] if fake_cvt else x_par["dtype"]
    c_name = node.input[6]
    c_par = quant_tab[c_name]
    if x_dtype != "int16" or c_par["dtype"] != "int16":
        return
    scale = _lstm_cell_scale(ir, node, quant_tab)
    if scale is None or c_par.get("scale") == [scale] and list(c_par.get("zero_point") or []) == [0]:
        return
    readers = [n for n in ir.node if c_name in n.input]
    producer = ir.pre_nodes(c_name)
    if len(readers) != 1 or c_name in ir.outputs or (producer and producer[0].op_type in _RECURRENT):
        qelvLog.w("The initial cell state '{}' of the int16 layer '{}' keeps its own scale {}, which its cell "
                  "reads as the cell scale {}: it is shared with other nodes or written by another recurrent "
                  "layer.".format(c_name, node.name, (c_par.get("scale") or [None])[0], scale))
        return
    c_par["scale"], c_par["zero_point"] = [scale], [0]
    c_par["min"], c_par["max"] = [-32768.0 * scale], [32767.0 * scale]


# An int32 constant added to (or subtracted from) a feature is brought to the
# feature's scale by a 16-bit factor: its step may not lie below the
# feature's step / 32767, else the feature's codes overflow 32 bits there.
_ADD_CONSTANT_FACTOR = 32767.0


def cal_add_constant(ir, node, quant_tab):
    """Gives the int32 constant operand of an Add or Sub of a feature a scale
    no finer than the feature's scale / 32767 (its range's own scale where
    that is coarser), zero point 0; other nodes are left alone."""
    if node.op_type not in ("Add", "Sub") or len(node.input) != 2:
        return
    consts = set(ir.consts)
    a, b = node.input
    if (a in consts) == (b in consts):
        return
    c_name, f_name = (a, b) if a in consts else (b, a)
    c_par, f_par = quant_tab.get(c_name), quant_tab.get(f_name)
    if not c_par or not f_par or c_par["dtype"] != "int32" or not c_par["scale"]:
        return
    f_dtype, f_scale = f_par["dtype"], f_par["scale"]
    fake_cvt = _get_fake_cvt(f_par, node.name)
    if fake_cvt:
        f_dtype, f_scale = fake_cvt["dtype"], fake_cvt["scale"]
    if f_dtype not in _ACT_DTYPES or not f_scale:
        return
    floor = float(max(f_scale)) / _ADD_CONSTANT_FACTOR
    reach = _add_reach(f_par if not fake_cvt else fake_cvt, quant_tab.get(node.output[0]))
    if reach is not None:
        # A constant's values beyond what the output's codes reach, with any
        # of the feature's, take the output to its last code at any step
        # that still holds them beyond that reach: the step need be no
        # coarser (a mask of float32's minimum had steps of 1e29, and the
        # factor that brings them to the feature's scale lay 30 orders of
        # ten above 1).
        coarsest = 2.0 * reach / 2.0 ** 31
        c_par["scale"] = [min(float(s), max(coarsest, floor)) for s in c_par["scale"]]
    c_par["scale"] = [max(float(s), floor) for s in c_par["scale"]]
    c_par["zero_point"] = [0] * len(c_par["scale"])


def _code_reach(par):
    """The largest magnitude that the codes of the one-scale integer entry
    ``par`` stand for, or None."""
    dtype, scale, zero = par.get("dtype"), par.get("scale") or [], par.get("zero_point") or []
    if dtype not in _ACT_DTYPES or len(scale) != 1 or len(zero) != 1 or not float(scale[0]) > 0:
        return None
    lo, hi = get_dtype_min_max(dtype)
    return max(abs(lo - float(zero[0])), abs(hi - float(zero[0]))) * float(scale[0])


def _add_reach(f_par, o_par):
    """The largest magnitude of a constant that an Add or Sub of a feature
    of entry ``f_par`` with output entry ``o_par`` can show without taking
    the output to its last code: the output's reach and the feature's
    together; None where either is not one integer scale."""
    if not o_par:
        return None
    f_reach, o_reach = _code_reach(f_par), _code_reach(o_par)
    return None if f_reach is None or o_reach is None else f_reach + o_reach


# ---------------------------------------------------------------------------
# NPU dtype adjustment
# ---------------------------------------------------------------------------

def adjust_npu_dtype(ir, quant_tab):
    """Sets the dtypes and qtypes that the NPU uses for the constant inputs of
    each node (following the node's output dtype; 32-bit symmetric biases and
    additive constants, 16-bit multiplicative constants) and for the hidden
    states of recurrent layers; float16 graph inputs become float32. Returns 0."""
    consts = set(ir.consts)
    for node in ir.node:
        # A recurrent layer may leave Y unnamed and give Y_h or Y_c alone;
        # its constants follow the first output it gives.
        out = next((o for o in node.output if o), "")
        if out not in quant_tab:
            continue
        o_par = quant_tab[out]
        op_type = node.op_type
        for p, name in enumerate(node.input):
            if name not in quant_tab:
                continue
            par = quant_tab[name]
            if name in consts:
                if o_par:
                    par["dtype"] = o_par["dtype"]
                dtype = par["dtype"]
                if dtype in _ACT_DTYPES:
                    if op_type in ("Conv", "ConvTranspose", "Gemm"):
                        if p == 2:
                            par["dtype"], par["qtype"] = "int32", "symmetric_quantized"
                    elif op_type in ("Add", "Sub"):
                        par["dtype"], par["qtype"] = "int32", "symmetric_quantized"
                    elif op_type in ("Mul", "Div", "PRelu"):
                        par["dtype"] = "int16"
                        if op_type == "PRelu":
                            par["qtype"] = "dynamic_fix_point_quantized"
                    elif op_type == "BatchNormalization":
                        if p == 1:
                            par["dtype"], par["qtype"] = "int16", "symmetric_quantized"
                        elif p == 2:
                            par["dtype"], par["qtype"] = "int32", "symmetric_quantized"
                    elif op_type in _RECURRENT:
                        if p == 3:
                            par["dtype"], par["qtype"] = "int32", "symmetric_quantized"
                        elif p == 5:
                            par["qtype"] = "symmetric_quantized"
                elif dtype in _REDUCED_FLOATS:
                    if op_type in ("Conv", "ConvTranspose", "Gemm", "BatchNormalization") and p == 2:
                        par["dtype"] = "float32"
            elif par["dtype"] in _ACT_DTYPES and op_type in _RECURRENT and p == 5:
                par["qtype"] = "symmetric_quantized"
        for p, name in enumerate(node.output):
            if name not in quant_tab:
                continue
            par = quant_tab[name]
            if par["dtype"] in _ACT_DTYPES and op_type in _RECURRENT and p == 1:
                par["qtype"] = "symmetric_quantized"
    for name in ir.inputs:
        if name in quant_tab and quant_tab[name]["dtype"] == "float16":
            quant_tab[name]["dtype"] = "float32"
    return 0


# ---------------------------------------------------------------------------
# Requantisation modes
# ---------------------------------------------------------------------------

def _slope_held(ir, node):
    """Whether an activation stage holds the slope of ``node`` (a LeakyRelu's
    of less than 2^15 in magnitude, as float32); a LeakyRelu of a larger one
    stays an operator of its own behind the convolution's stored codes."""
    if node.op_type != "LeakyRelu":
        return True
    alpha = ir.get_attr(node, "alpha")
    return bool(-32768.0 < np.float32(0.01 if alpha is None else alpha) < 32768.0)


def _add_qmode(ir, quant_tab, param):
    """Marks the table with requantisation modes, from scratch: "fuse_mean_std"
    (the input normalisation folded into 16-bit multipliers, shifts and
    offsets) on integer model inputs of at most 4 channels, and "replace"
    (carried in int32 with its own scale and zero point) on the tensor between
    the fusable operator pairs of ``qmode_replace_tab``."""
    for par in quant_tab.values():
        for key in _QMODE_KEYS:
            if key in par:
                del par[key]
    if ir.qat and ir.opt_level < 3:
        return

    attrs = param["inputs_meta"]["attrs"]
    for name in ir.inputs:
        if name not in quant_tab:
            continue
        q = quant_tab[name]
        rec = attrs[name]
        shape = rec["shape"]
        channels = shape[1] if len(shape) >= 2 else 1
        if not (q["dtype"] in _QUANT_DTYPES and channels <= 4 and not ir.qat):
            continue
        s = q["scale"][0]
        z = q["zero_point"][0]
        mean = np.array(rec["mean"], dtype=np.float64)
        std = np.array(rec["std"], dtype=np.float64)
        if np.any(std == 0):
            qelvLog.e("The std_values of input '{}' hold 0: the normalization (x - mean) / std can not be "
                      "computed, please set non-zero std_values!".format(name))
        if s == 0:
            qelvLog.e("The scale of input '{}' is 0, its normalization can not be fused!".format(name))
        # The factor of every run's input conversion, one a channel: a single
        # std serves every channel's mean.
        from qelv.api.qelv_platform import import_packaged_compiler

        stds, means = np.broadcast_arrays(std, mean)
        conversions = [import_packaged_compiler().input_conversion(float(stds[c]), float(means[c]), float(s), int(z))
                       for c in range(len(means))]
        # A factor that the fixed-point form does not hold (2^15 and above)
        # is converted in single precision, as the plain entry's steps go.
        if not all(c["fixed"] for c in conversions):
            continue
        q["qmode"] = "fuse_mean_std"
        q["qmode_multipliers"] = [float(c["mantissa"]) for c in conversions]
        q["qmode_shifts"] = [int(c["shift"]) for c in conversions]
        q["qmode_offsets"] = [float(c["offset"]) for c in conversions]

    consts = set(ir.consts)
    conv_op_type = None
    for node in ir.node:
        for i, t in enumerate(node.input):
            if t not in quant_tab:
                continue
            q = quant_tab[t]
            if t not in consts:
                producers = ir.pre_nodes(t)
                consumers = ir.next_nodes(t)
                if producers and len(consumers) == 1:
                    if conv_op_type is None:
                        from qelv.api.quant_kinds import conv_op_type
                    kind = conv_op_type(ir, producers[0])
                    for row in qmode_replace_tab.values():
                        if row["ops"] != [kind, node.op_type] or not replace_pair_applies(ir.npu_target, row) or \
                                not constant_is_one_a_channel(ir, node) or not _slope_held(ir, node):
                            continue
                        dtype = q["dtype"]
                        if _get_fake_cvt(q, node.name):
                            dtype = None
                        elif node.op_type in ("Add", "Mul"):
                            other = node.input[1] if i == 0 else node.input[0]
                            if other not in consts:
                                dtype = None
                        if dtype in _ACT_DTYPES:
                            q["qmode"] = "replace"
                            q["qmode_dtype"] = "int32"
                        break
            if "qmode_dtype" in q and q["qmode_dtype"] in _QUANT_DTYPES:
                narrow_range = q["narrow_range"] if "narrow_range" in q else False
                scales, zero_points = [], []
                for lo, hi in zip(q["min"], q["max"]):
                    scale, zp, _, _ = _cal_scale_zp_min_max(lo, hi, q["qmode_dtype"], q["qtype"], narrow_range)
                    scales.append(scale)
                    zero_points.append(zp)
                q["qmode_scale"] = scales
                q["qmode_zero_point"] = zero_points


# ---------------------------------------------------------------------------
# Report of user-edited ranges, parameter computation
# ---------------------------------------------------------------------------

def _custom_tips(quant_tab):
    """Warns about every range that the hybrid-quantisation file changed: the
    range before and after the edit, bounds beyond the calibrated range, and
    whether the final range kept the edit."""
    for name, par in quant_tab.items():
        if "custom" not in par:
            continue
        c = par["custom"]
        whole = len(par["min"]) >= 2

        def pick(values):
            return values if whole else values[0]

        qelvLog.w("The (min, max) of quantize_parameters['{}'] were changed:".format(name))
        qelvLog.w("    from: ({}, {})".format(number_text(pick(c["min_from"])), number_text(pick(c["max_from"]))))
        qelvLog.w("    to  : ({}, {})".format(number_text(pick(c["min_to"])), number_text(pick(c["max_to"]))))
        if c["min_to"][0] < par["ori_min"][0]:
            qelvLog.w("        min = {} < {}, may reduce the accuracy!".format(
                number_text(c["min_to"][0]), number_text(par["ori_min"][0])))
        if c["max_to"][0] > par["ori_max"][0]:
            qelvLog.w("        max = {} > {}, may reduce the accuracy!".format(
                number_text(c["max_to"][0]), number_text(par["ori_max"][0])))
        if seq_equal(par["min"], c["min_from"]) and seq_equal(par["max"], c["max_from"]):
            qelvLog.w("    BUT IT IS INVALID!")
        elif not seq_equal(par["min"], c["min_to"]) or not seq_equal(par["max"], c["max_to"]):
            qelvLog.w("    But final to ({}, {})!".format(number_text(pick(par["min"])), number_text(pick(par["max"]))))


def compute_param(ir, quant_tab, param, memo=None, qmode_ir=None):
    """Turns the ranges of the table into final parameters, in place: NPU dtype
    adjustment, scales and zero points of every entry with a range, bias scales
    node by node, the scales of constants added to features, the initial
    cell states of int16 LSTMs,
    requantisation modes, report of user-edited ranges. Returns
    the same table. ``memo``: see ``cal_scale_zp``.

    ``qmode_ir``: the graph whose nodes the requantisation modes visit, where
    that is not ``ir`` (default): a caller that computes part of a larger
    table (the mixed-precision advisor) passes ``ir`` with the nodes that
    read or write the part, and for the modes the nodes that read it."""
    adjust_npu_dtype(ir, quant_tab)
    for par in quant_tab.values():
        if not _is_empty(par["min"]) and not _is_empty(par["max"]):
            cal_scale_zp(ir, par, memo)
    for node in ir.node:
        cal_bias(ir, node, quant_tab)
        cal_add_constant(ir, node, quant_tab)
        cal_initial_cell(ir, node, quant_tab)
    _add_qmode(ir if qmode_ir is None else qmode_ir, quant_tab, param)
    _custom_tips(quant_tab)
    return quant_tab


# ---------------------------------------------------------------------------
# Hybrid-quantisation configuration
# ---------------------------------------------------------------------------

CUSTOM_DTYPES = ("int8", "int16", "float16", "bfloat16", "tfloat32")
_CVT_RULES = ["fuse_two_dataconvert", "remove_invalid_dataconvert"]


# A YAML tool that loads the hybrid-quantisation file and dumps it again
# (ruamel.yaml's own round trip, with or without an edit) writes a number of
# exponent form one unit lower in its last digit where the double lies below
# the writer's text: its representer cuts a longer expansion of the value to
# the text's digits where it should round (3.615950481616892e-05 comes back
# 3.615950481616891e-05, -3.96758544849183e-12 as -3.96758544849182e-12),
# and a further round trip may cut the new text again. A value of the file
# stands for the table's own when it is the own or what up to
# _FILE_ROUND_TRIPS such round trips write for it; anything else is an edit.
_FILE_ROUND_TRIPS = 8


@functools.lru_cache(maxsize=1)
def _yaml_float_trip():
    """One round trip of a float's text through ruamel.yaml (its defaults):
    the text that its round-trip dumper writes for the value that its loader
    reads from ``text``, with that value. The loader's float constructor and
    the dumper's float representer are what the whole trip of a document
    runs for each number in it, at a fraction of the time."""
    from ruamel.yaml import YAML
    from ruamel.yaml.nodes import ScalarNode

    yaml = YAML()
    constructor, representer = yaml.constructor, yaml.representer

    def trip(text):
        value = constructor.construct_yaml_float(ScalarNode("tag:yaml.org,2002:float", text))
        text = representer.represent_scalar_float(value).value
        return text, float(constructor.construct_yaml_float(ScalarNode("tag:yaml.org,2002:float", text)))
    return trip


@functools.lru_cache(maxsize=1 << 16)
def _round_trip_values(own):
    """The values that the YAML tool's round trips write for the writer's
    text of the float ``own``: ``own`` first, then each further trip's
    value while it changes, at most ``_FILE_ROUND_TRIPS`` trips."""
    trip = _yaml_float_trip()
    values = [own]
    text = repr(own)
    for _ in range(_FILE_ROUND_TRIPS):
        text, value = trip(text)
        if value == values[-1]:
            break
        values.append(value)
    return tuple(values)


def _file_equal(value, own):
    """Whether ``value`` of the hybrid-quantisation file stands for the
    table's ``own`` as ``seq_equal`` compares them, a real number also
    where a YAML tool's round trips wrote it again (``_round_trip_values``;
    a NaN with a NaN)."""
    if isinstance(value, (list, tuple, np.ndarray)) and isinstance(own, (list, tuple, np.ndarray)):
        return len(value) == len(own) and all(_file_equal(x, y) for x, y in zip(value, own))
    if isinstance(value, (float, np.floating)) and isinstance(own, (int, float, np.integer, np.floating)) \
            and not isinstance(own, (bool, np.bool_)):
        a, b = float(value), float(own)
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)  # ".nan" stands for the table's NaN
        return a == b or (math.isfinite(a) and math.isfinite(b) and isinstance(own, (float, np.floating))
                          and a in _round_trip_values(b))
    return seq_equal(value, own)


def check_range_edit(name, key, value):
    """Refuses an edited ``min`` or ``max`` of tensor ``name`` whose first
    item is no finite real number (an emptied value, a text, ".nan" or
    ".inf"): nothing of its entry has been applied yet."""
    first = value[0] if isinstance(value, (list, tuple)) and len(value) else None
    if isinstance(first, int) and not -sys.float_info.max <= first <= sys.float_info.max:
        first = None  # an integer beyond every float
    if not isinstance(first, (int, float, np.integer, np.floating)) or isinstance(first, (bool, np.bool_)) \
            or not math.isfinite(float(first)):
        qelvLog.e("The quantize_parameters['{}']['{}'] must be a list of finite numbers, such as [{}], got {}!"
                  .format(name, key, "-1.5" if key == "min" else "2.5", shown(value)))


def _apply_range_edits(quant_tab, params, quant_alg):
    """The ``quantize_parameters`` section: new first elements of ``min`` and
    ``max``, recorded under ``custom``; every other key must be unchanged."""
    for name, entry in params.items():
        v = dict(entry.items())
        if name not in quant_tab:
            qelvLog.e("The quantize_parameters['{}'] is invalid!".format(shown(name, plain=True)))
        if "min" not in v:
            qelvLog.e("The quantize_parameters['{}']['min'] is missing!".format(shown(name, plain=True)))
        if "max" not in v:
            qelvLog.e("The quantize_parameters['{}']['max'] is missing!".format(shown(name, plain=True)))
        par = quant_tab[name]
        for key, value in v.items():
            if key not in par:
                qelvLog.e("The quantize_parameters['{}']['{}'] is invalid!".format(name, shown(key, plain=True)))
            if key in ("min", "max"):
                continue
            if not _file_equal(value, par[key]):
                qelvLog.e("The quantize_parameters['{}']['{}'] is not allowed to be modified!".format(name, key))
        if _file_equal(v["min"], par["min"]) and _file_equal(v["max"], par["max"]):
            continue
        if quant_alg != "normal":
            qelvLog.e("Not support modify quantize_parameters when config.quantized_algorithm = {}".format(quant_alg))
        for key in ("min", "max"):
            check_range_edit(name, key, v[key])
        custom = {"min_from": list(par["min"]), "max_from": list(par["max"])}
        par["min"][0] = float(v["min"][0])
        par["max"][0] = float(v["max"][0])
        custom["min_to"] = list(par["min"])
        custom["max_to"] = list(par["max"])
        par["custom"] = custom


def _plan_conversions(ir, quant_tab, hybrid_cfg, layers, dtypes=CUSTOM_DTYPES):
    """Validates the per-layer dtype requests (one of ``dtypes``), re-types
    the constant inputs of the re-typed nodes and returns the conversion plan:
    tensor name to {"s_dtype": produced dtype, "d_dtypes": group key to
    [wanted dtype, members]}, a member being a consuming node or the tensor's
    own name for the model output."""
    insert_cvts = {}
    nodes_processed = []
    consts = set(ir.consts)
    params = hybrid_cfg["quantize_parameters"] if "quantize_parameters" in hybrid_cfg else None
    for name, dtype in layers.items():
        if (params is not None and name not in params) or name in ir.inputs_with_const:
            qelvLog.e("Invalid operands name '{}' in custom_quantize_layers!".format(name))
        if dtype not in dtypes:
            qelvLog.e("'{}' not supported in custom_quantize_layers!".format(dtype))
        if dtype == "tfloat32" and capability(ir.npu_target, "tfloat32_layers") is False:
            qelvLog.e("'{}' not supported in custom_quantize_layers!".format(dtype))
        producers = ir.pre_nodes(name)
        if not producers:
            continue
        node = producers[0]
        if node in nodes_processed:
            qelvLog.w("The node that pointed by '{}' is specaifed repeatedly!".format(name))
            continue
        nodes_processed.append(node)
        if node.op_type == "cxDataConvert":
            continue
        if (capability(ir.npu_target, "reduced_float_weighted_layers") is False
                and node.op_type in ("Conv", "ConvTranspose", "Gemm", "MatMul") + _RECURRENT
                and dtype in _REDUCED_FLOATS):
            from qelv.api import qelv_platform

            qelvLog.e("'{}: {}' not supported in custom_quantize_layers at {}, only support int8/int16!".format(
                name, dtype, qelv_platform.get_soc_from_npu_target(ir.npu_target, True)))

        for inp in node.input:
            if inp not in quant_tab:
                continue
            par = quant_tab[inp]
            if inp in consts:
                if par["dtype"] != dtype:
                    par["dtype"] = dtype
                continue
            old = par["dtype"]
            if old == dtype:
                continue
            plan = insert_cvts.setdefault(inp, {})
            if "s_dtype" not in plan:
                plan["s_dtype"] = old
            if "d_dtypes" not in plan:
                plan["d_dtypes"] = {}
            groups = plan["d_dtypes"]
            if node.name in groups:
                groups[node.name] = [dtype, [node]]
                if plan["s_dtype"] == dtype:
                    del groups[node.name]
            else:
                groups[node.name] = [dtype, [node]]

        for outp in node.output:
            if outp not in quant_tab:
                continue
            old = quant_tab[outp]["dtype"]
            if old == dtype:
                continue
            plan = insert_cvts.setdefault(outp, {})
            plan["s_dtype"] = dtype
            if "d_dtypes" not in plan:
                plan["d_dtypes"] = {}
            groups = plan["d_dtypes"]
            for consumer in ir.next_nodes(outp):
                if consumer.name in groups:
                    if groups[consumer.name][0] == dtype:
                        del groups[consumer.name]
                else:
                    groups[consumer.name] = [old, [consumer]]
            if outp in ir.outputs:
                if outp in groups:
                    if groups[outp][0] == dtype:
                        del groups[outp]
                else:
                    groups[outp] = [old, [outp]]
    return insert_cvts


def _copy_entry(quant_tab, src, name):
    entry = dict(quant_tab[src])
    entry["name"] = name
    quant_tab[name] = entry


def _insert_conversions(ir, quant_tab, insert_cvts):
    """Carries the conversion plan out: one ``cxDataConvert`` node per wanted
    dtype of a tensor, its consumers pointed at the node's output, table
    entries for the new tensors; then the graph is rebuilt and back-to-back or
    identity conversions are merged or removed."""
    inserted = False
    for k, v in insert_cvts.items():
        if "s_dtype" not in v or "d_dtypes" not in v:
            continue
        s_dtype = v["s_dtype"]
        groups = v["d_dtypes"]
        if not groups:
            quant_tab[k]["dtype"] = s_dtype
            continue
        dtype_map = {}
        for key, (d_dtype, members) in groups.items():
            if d_dtype in dtype_map:
                groups[dtype_map[d_dtype]][1].extend(members)
                groups[key][1] = []
            else:
                dtype_map[d_dtype] = key
        i_name = k
        pre_nod = None
        is_output = k in ir.outputs
        if is_output:
            i_name = "{}__{}".format(k, s_dtype)
            producers = ir.pre_nodes(k)
            if not producers:
                qelvLog.e("The model output '{}' is not produced by any node, its dtype can not be "
                          "converted!".format(k))
            pre_nod = producers[0]
            for j, out in enumerate(pre_nod.output):
                if out == k:
                    pre_nod.output[j] = i_name
        for d_dtype, members in groups.values():
            if not members:
                continue
            to_output = is_output and any(isinstance(m, str) for m in members)
            o_name = k if to_output else "{}__{}".format(k, d_dtype)
            cvt = onnx.helper.make_node("cxDataConvert", inputs=[i_name], outputs=[o_name],
                                        i_dtype=s_dtype, o_dtype=d_dtype,
                                        name="{}__cvt_{}_{}".format(k, s_dtype, d_dtype))
            if i_name not in quant_tab:
                _copy_entry(quant_tab, k, i_name)
            quant_tab[i_name]["dtype"] = s_dtype
            if o_name not in quant_tab:
                _copy_entry(quant_tab, k, o_name)
            quant_tab[o_name]["dtype"] = d_dtype
            if to_output:
                ir.node.insert(ir.index(pre_nod) + 1, cvt)
                inserted = True
                continue
            min_idx = -1
            for member in members:
                for j, inp in enumerate(member.input):
                    if inp == k:
                        member.input[j] = o_name
                    idx = ir.index(member)
                    if min_idx == -1 or idx < min_idx:
                        min_idx = idx
            if min_idx != -1:
                ir.node.insert(min_idx, cvt)
                inserted = True
    if inserted:
        ir.rebuild()
        from qelv.api.graph_refiner import GraphRefiner

        graph_opt = GraphRefiner(ir, None, None, None)
        graph_opt.fuse_ops(quant_tab, passes=list(_CVT_RULES), check_disable=True, sort_nodes=False)


def apply_hybrid_cfg(ir, quant_tab, hybrid_cfg, update_range=False, quant_alg="normal"):
    """Applies a hybrid-quantisation configuration in place: with
    ``update_range`` the range edits of ``quantize_parameters``, then the
    per-layer dtypes of ``custom_quantize_layers`` (constant inputs re-typed,
    ``cxDataConvert`` nodes inserted where producer and consumers disagree).
    Returns ``quant_tab``."""
    if update_range:
        _apply_range_edits(quant_tab, hybrid_cfg["quantize_parameters"], quant_alg)
    layers = hybrid_cfg["custom_quantize_layers"]
    if not layers:
        return quant_tab
    insert_cvts = _plan_conversions(ir, quant_tab, hybrid_cfg, layers)
    _insert_conversions(ir, quant_tab, insert_cvts)
    return quant_tab


# Operators of a float build that compute in float32 on the CPU. The NPU's
# float16 tables of these functions have entries of their largest value over
# 32767 (GELU 1.3e-4, Mish 1.9e-4, Softplus 2.8e-4, Swish 3.4e-4) and floor
# their interpolation, an error of up to an entry and a half in every value
# that the next linear layer sums; a transformer's feed-forward layer puts
# most of its values where GELU is small. (When GELU's table ended at +-3,
# -0.004 for every input below: whisper-tiny's encoder in float16 came to
# cosine 0.9987 to float32 with the table, 0.999999 with GELU in float32.)
# The tables that saturate (Sigmoid, Tanh, HardSigmoid), HardSwish (exact
# beyond its table) and Elu (entries of 1/32767) keep their tables.
FLOAT32_IN_FLOAT_BUILDS = ("cxGelu", "cxSwish", "cxMish", "Softplus")


def keep_float32(ir, quant_tab):
    """A float build's operators of ``FLOAT32_IN_FLOAT_BUILDS`` compute in
    float32: their inputs and outputs become float32 with ``cxDataConvert``
    nodes to and from the float16 tensors around them (their NPU table
    passes take no float32 input, so they run on the CPU). Returns the
    number of such operators."""
    layers = {}
    for node in ir.node:
        if node.op_type in FLOAT32_IN_FLOAT_BUILDS and node.output and node.output[0] in quant_tab:
            layers[node.output[0]] = "float32"
    if layers:
        _insert_conversions(ir, quant_tab, _plan_conversions(ir, quant_tab, {}, layers, dtypes=("float32",)))
    return len(layers)



# ---------------------------------------------------------------------------
# Quantise and dequantise arrays
# ---------------------------------------------------------------------------

def _quantize(f_tensor, scale, zp, d_dtype):
    """rint(f / scale) + zp clipped to the range of ``d_dtype``; NaN (also 0
    divided by a zero scale) becomes the zero point, infinities saturate."""
    d_min, d_max = get_dtype_min_max(d_dtype)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.rint(f_tensor / scale)
    q = np.where(np.isnan(q), np.zeros((), dtype=q.dtype), q) + zp
    return np.clip(q, d_min, d_max).astype(d_dtype)


def quant_tensor(f_tensor, s_par, d_dtype, d_layout=None):
    """``f_tensor`` in the stored form ``d_dtype`` of the entry ``s_par``: int8
    or int16 codes of an entry of that dtype, uint8 or uint16 codes of an int8
    or int16 entry (zero point raised by 128 or 32768), or a plain conversion
    to float16 or float32. ``d_layout`` changes nothing."""
    scale = np.asarray(s_par["scale"], dtype=np.float32)
    zp = np.asarray(s_par["zero_point"], dtype=np.float32)
    s_dtype = s_par["dtype"]
    f_tensor = np.asarray(f_tensor)
    if d_dtype in ("int8", "int16"):
        if s_dtype == d_dtype:
            return _quantize(f_tensor, scale, zp, d_dtype)
        qelvLog.e("Convert {} to {} is not support!".format(s_dtype, d_dtype))
    elif d_dtype in ("uint8", "uint16"):
        if s_dtype == d_dtype[1:]:
            return _quantize(f_tensor, scale, zp + (128 if d_dtype == "uint8" else 32768), d_dtype)
        qelvLog.e("Convert {} to {} is not support!".format(s_dtype, d_dtype))
    elif d_dtype in ("float16", "float32"):
        return f_tensor.astype(d_dtype)
    else:
        qelvLog.e("Not support d_dtype = {}!".format(d_dtype))


def dequant_tensor(q_tensor, s_par, d_dtype, ori_dtype):
    """Float values ((q - zero point) * scale, as ``d_dtype``) of the int8 or
    int16 codes ``q_tensor``; codes made as uint8 (or uint16) from an int8 (or
    int16) entry, as ``ori_dtype`` says, are shifted back first."""
    scale = np.asarray(s_par["scale"], dtype=np.float32)
    zp = np.asarray(s_par["zero_point"], dtype=np.float32)
    if d_dtype not in ("float16", "float32"):
        qelvLog.e("Not support d_dtype = {}!".format(d_dtype))
    if s_par["dtype"] not in ("int8", "int16"):
        qelvLog.e("Not support s_par['dtype'] = {}!".format(s_par["dtype"]))
    q = np.asarray(q_tensor)
    if ori_dtype == "uint8":
        q = (q.astype(np.int32) - 128).astype(np.int8)
    elif ori_dtype == "uint16" and s_par["dtype"] == "int16":
        q = (q.astype(np.int32) - 32768).astype(np.int16)
    return np.asarray((q - zp) * scale, dtype=d_dtype)


# ---------------------------------------------------------------------------
# Constant weights
# ---------------------------------------------------------------------------

def set_weight(ir, quant_tab, node, to_float=True, done=None):
    """Converts the constant inputs of ``node`` that have an integer entry in
    place: with ``to_float`` false to their quantised values (float32 array,
    entry marked ``qcoeff`` "1"), with ``to_float`` true (the default) back to
    float values when the entry is marked. A constant is converted once per
    call; ``done``, a set of names shared by the calls of one pass over the
    graph, makes a constant that several nodes read converted once per pass."""

    if done is None:
        done = set()
    for i, inp in enumerate(node.input):
        if inp not in ir.consts or inp not in quant_tab or inp in done:
            continue
        if skip_no_quant(ir, node, i):
            continue
        par = quant_tab[inp]
        if to_float and not ("qcoeff" in par and par["qcoeff"] == "1"):
            continue
        tensor = np.asarray(ir.get_const(inp), dtype=np.float32)
        dtype = par["dtype"]
        if dtype not in _QUANT_DTYPES:
            continue
        scale = np.asarray(par["scale"], dtype=np.float32)
        zp = np.asarray(par["zero_point"], dtype=np.float32)
        scale, zp, _ = _adjust_scale_zp(scale, zp, par, inp, tensor, node, ir)
        if to_float:
            ir.set_const(inp, ((tensor - zp) * scale).astype(np.float32))
        else:
            d_min, d_max = get_dtype_min_max(dtype)
            q_tensor = np.clip(np.rint(tensor / scale) + zp, d_min, d_max)
            ir.set_const(inp, q_tensor.astype(np.float32))
            par["qcoeff"] = "1"
        done.add(inp)


def qcoeff_weight(ir, quant_tab, is_print=False):
    """Quantises the constant inputs of every node in place (``set_weight`` in
    its quantising direction, each constant once) and returns ``ir``; with
    ``is_print`` the table and the nodes are listed on standard output first."""
    if is_print:
        for name, par in quant_tab.items():
            print("    '{}': {}".format(name.replace("/", "_"), "{"))
            print("        'dtype': '{}',".format(number_text(par["dtype"])))
            print("        'qmethod': '{}',".format(number_text(par["qmethod"])))
            print("        'min': {},".format(number_text(par["min"])))
            print("        'max': {},".format(number_text(par["max"])))
            print("        'scale': {},".format(number_text(par["scale"])))
            print("        'zero_point': {},".format(number_text(par["zero_point"])))
            print("    },")
    done = set()
    for i, node in enumerate(ir.graph.node):
        if is_print:
            print("    '{}_{}': {}".format(i, node.op_type, "{"))
            print("        'type': '{}',".format(node.op_type))
            print("        'input': {},".format(number_text([n.replace("/", "_") for n in node.input])))
            print("        'output': {},".format(number_text([n.replace("/", "_") for n in node.output])))
            if node.op_type == "Conv":
                for attr in ("dilations", "group", "kernel_shape", "pads", "strides"):
                    print("        '{}': {},".format(attr, number_text(ir.get_attr(node, attr))))
            elif node.op_type == "Softmax":
                print("        'axis': {},".format(number_text(ir.get_attr(node, "axis"))))
            print("    },")
        set_weight(ir, quant_tab, node, to_float=False, done=done)
    return ir


def get_min_max_from_scale_zp(scale, zp, dtype, qtype=None):
    """Per channel, the float values of the lowest and the highest integer code
    of ``dtype`` ((bound - zp) * scale): (mins, maxs). The symmetric kind
    leaves the lowest code out (-127 for int8)."""
    lo, hi = get_dtype_min_max(dtype)
    if qtype == "symmetric_quantized":
        lo = -hi
    if len(scale) != len(zp):
        qelvLog.e("Meet error, len(scale) {} != len(zp) {}".format(len(scale), len(zp)))

    def exact(z):
        if isinstance(z, (int, np.integer)):
            return int(z)
        return float(z)

    mins = [float((lo - exact(zp[i])) * float(scale[i])) for i in range(len(zp))]
    maxs = [float((hi - exact(zp[i])) * float(scale[i])) for i in range(len(scale))]
    return mins, maxs


