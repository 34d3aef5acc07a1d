"""Weight sparsity: per-channel value ranges through the float graph, and the
erasing of weight channels that can never change a result.

Every tensor gets a range entry ``[minima, maxima]`` (one value per channel,
channel = dimension 1). The model inputs start from what the first sample of
the calibration dataset feeds them (0 to 255 for images and uint8 arrays,
unbounded otherwise), normalised by their mean and std. Convolutions, Gemm and
MatMul, batch normalisation, activations, pass-through operators, additions
and concatenations carry the ranges forward; activations, batch normalisation
and depthwise convolutions also narrow their inputs' ranges. Where a range
shows that an output channel of a convolution or a fully-connected layer can
only hold one value, or that an input channel is constant, the weights that
feed it are zeroed and the bias carries the value. The graph is walked at most
three times; ``weight_sparsity`` tells whether a weight or a bias changed.

Nothing is changed where the layer's result could differ: weights and biases
that several nodes share stay as they are, a MatMul (which has no bias) keeps
every weight a bias would have to replace, and a padded convolution folds no
constant input channel into its bias (its border sees the padding instead).
"""

import copy
import io
import os

import numpy as np

from qelv.api.qelv_log import qelvLog
from qelv.api.qelv_utils import npy_file_fault, open_regular

__all__ = ["weight_sparsity"]

_LIMIT = 1e10
_PASS_THROUGH = ("Dropout", "MaxPool", "GlobalMaxPool", "AveragePool", "GlobalAveragePool", "Resize")
_IMAGES = (".jpg", ".jpeg", ".bmp", ".png")


def _close(a, b):
    """|a - b| <= 1e-8 + 1e-5 |b| (infinities close only to themselves)."""
    return bool(np.isclose(a, b, rtol=1e-5, atol=1e-8))


def _close_each(a, b):
    """``_close`` of every pair of elements of two arrays (the same float
    arithmetic, element by element)."""
    return np.isclose(a, b, rtol=1e-5, atol=1e-8)


def _clip(x, lo, hi):
    """min(max(x, lo), hi), element by element (NaN stays NaN)."""
    return np.minimum(np.maximum(x, lo), hi)


def _channels(shape):
    return shape[1] if len(shape) > 1 else 1


def _same_range(a_range, b_range):
    """True when two range entries are equal channel by channel."""
    a_min, a_max = a_range
    b_min, b_max = b_range
    if np.all(a_min == b_min):
        return bool(np.all(a_max == b_max))
    return False


def _get_eltwise_range(ir, node, ranges, idx):
    """The range of input ``idx`` of an element-wise node: its entry, or for a
    constant its values shaped like the other input's range; None when
    neither is known."""
    name = node.input[idx]
    if name in ranges:
        return ranges[name]
    c = ir.get_const(name)
    if not isinstance(c, np.ndarray):
        return None
    v_range = ranges[node.input[1 - idx]]
    s = v_range[0].shape
    # Broadcasting aligns the constant's last axes with the output's: its
    # axis facing the channels (dimension 1), if any, keeps one value per
    # channel; every other axis spreads over each channel.
    shape = ir.get_shape(node.output[0])
    axis = c.ndim - (len(shape) - 1) if shape is not None and len(shape) > 1 else -1
    if axis < 0 or c.shape[axis] == 1:
        return [np.broadcast_to(c.min(), s), np.broadcast_to(c.max(), s)]
    other = tuple(a for a in range(c.ndim) if a != axis)
    return [c.min(axis=other), c.max(axis=other)]


def _dataset_kinds(dataset):
    """One element kind per file of the first line of the dataset list:
    "uint8" for an image file, else the element type of the stored array."""
    dtype = []
    with io.TextIOWrapper(open_regular(dataset, read_as="dataset list")) as f:
        line = f.readline().strip()
    if not line:
        return dtype
    base = os.path.dirname(os.path.abspath(dataset))
    for piece in line.split(" "):
        piece = piece.strip()
        if not piece:
            continue
        ext = os.path.splitext(os.path.basename(piece))[1].lower()
        if ext in _IMAGES:
            dtype.append("uint8")
        elif ext == ".npy":
            path = os.path.normpath(os.path.join(base, piece))
            fault, _, kind = npy_file_fault(path)
            if fault is not None:
                qelvLog.e("The input file '{}' cannot be read: {}!".format(path, fault))
            dtype.append(str(kind))
        else:
            qelvLog.e("Unsupport file {}!".format(piece))
    return dtype


def _range_input(ir, inputs_meta):
    """The range table of the model inputs, normalised by their mean and
    std."""
    dataset = inputs_meta["dataset"]
    dtype = []
    if dataset:
        dtype = _dataset_kinds(dataset)
        if len(dtype) != len(ir.inputs):
            qelvLog.e("The input num: {} in {} not match input num: {} in model !".format(
                len(dtype), dataset, len(ir.inputs)))
    in_ranges = {}
    for i, name in enumerate(ir.inputs):
        ch = _channels(ir.get_shape(name))
        lo, hi = -np.inf, np.inf
        if dtype and dtype[i] == "uint8":
            lo, hi = 0, 255
        i_min = np.full(ch, lo, np.float32)
        i_max = np.full(ch, hi, np.float32)
        attr = inputs_meta["attrs"][name]
        mean = np.asarray(attr["mean"], np.float32)
        std = np.asarray(attr["std"], np.float32)
        i_min -= mean
        i_min /= std
        i_max -= mean
        i_max /= std
        in_ranges[name] = [i_min, i_max]
    return in_ranges


def _range_default(ir, node, ranges):
    """Every output without an entry gets the unbounded range."""
    for name in node.output:
        if name in ranges:
            continue
        ch = _channels(ir.get_shape(name))
        ranges[name] = [np.full(ch, -np.inf, np.float32), np.full(ch, np.inf, np.float32)]


def _scaled(w_sum, bound):
    """w_sum * bound per channel, 0 where a sum is zero (an infinite bound
    contributes nothing then)."""
    with np.errstate(invalid="ignore"):
        product = w_sum * bound
    return np.where(w_sum == 0, product.dtype.type(0), product)


# The channel sums copy the selected weights of this many elements' rows at
# a time: a whole large weight's would be held beside it (AlexNet's fc6
# weight of 144 MiB took 470 MiB more).
_SUM_ELEMENTS = 1 << 20


def _row_sums(rows, mask):
    """For each row of the 2-D array ``rows``, the sum of its elements where
    ``mask`` holds, bit for bit what ``row[mask_row].sum()`` gives: one
    ``add.reduceat`` over the selected elements with a zero in front of each
    row, which adds each row's elements in the order (and pairwise grouping)
    of that row's own sum. The selected elements hold no negative zero.
    Rows of more than ``_SUM_ELEMENTS`` elements together are summed in
    blocks of rows (each row's sum is its own either way)."""
    n_rows = rows.shape[0]
    if n_rows == 0:
        return np.zeros(0, rows.dtype)
    step = max(1, _SUM_ELEMENTS // max(rows.shape[1], 1))
    if n_rows > step:
        return np.concatenate([_row_sums(rows[k:k + step], mask[k:k + step]) for k in range(0, n_rows, step)])
    counts = np.count_nonzero(mask, axis=1)
    starts = np.zeros(n_rows, np.intp)
    np.cumsum(counts[:-1], out=starts[1:])
    with_zeros = np.insert(np.extract(mask, rows), starts, 0)
    return np.add.reduceat(with_zeros, starts + np.arange(n_rows))


def _range_channel(weight, bias, i_range, o_range, depth=False, has_pads=False, name=None, disable_in_update=False,
                   sums=None):
    """Narrows the output channels' ranges to what the input range can reach
    through ``weight`` and ``bias``, and erases (zeroes) the weights of output
    channels that can only hold one value and of constant input channels, the
    bias taking the value. In a depthwise call the input channel of an erased
    output channel is narrowed to [0, 0]. Works in place; returns
    (weights changed, bias changed, input range narrowed).

    ``sums`` (a dict and a key into it, or None) keeps the channels' sums of
    negative and positive weights for the next walk over the graph, which
    meets the same weights again: the entry goes when the weights change."""
    i_min, i_max = i_range
    o_min, o_max = o_range
    w_updated = b_updated = in_updated = False
    w_o_ch_erase, w_i_ch_erase = [], []
    n_out = weight.shape[0]
    n_in = len(i_min)
    mult = n_out // n_in if depth else 0
    # First every output channel's range. A channel's range reads only its
    # own weights, bias and input channel, which no other channel's erasing
    # below touches, so all channels are computed at once.
    if depth:
        j = np.arange(n_out) // mult
        inputs, highs = i_min[j], i_max[j]
    else:
        inputs = np.broadcast_to(np.min(i_min), (n_out,))
        highs = np.broadcast_to(np.max(i_max), (n_out,))
    wrong = np.flatnonzero(inputs > highs)
    if len(wrong):
        i = wrong[0]
        qelvLog.e("{} {}: i_min_ {} > i_max_ {} !".format(name, i, inputs[i], highs[i]))
    if has_pads:
        # The padding feeds zeros as well.
        highs = np.where(highs < 0, highs.dtype.type(0), highs)
    kept = sums[0].get(sums[1]) if sums is not None else None
    if kept is None:
        rows = weight.reshape(n_out, -1)
        kept = _row_sums(rows, rows < 0), _row_sums(rows, rows > 0)
        if sums is not None:
            sums[0][sums[1]] = kept
    w_sum_n, w_sum_p = kept
    b = bias[:n_out]
    negative = inputs < 0
    r_max = np.where(negative, _scaled(w_sum_n, inputs) + _scaled(w_sum_p, highs) + b, _scaled(w_sum_p, highs) + b)
    r_min = np.where(negative, _scaled(w_sum_n, highs) + _scaled(w_sum_p, inputs) + b, _scaled(w_sum_n, highs) + b)
    o_min_, o_max_ = o_min.copy(), o_max.copy()
    o_max[:] = _clip(r_max, o_min_, o_max_)
    o_min[:] = _clip(r_min, o_min_, o_max_)
    o_const = _close_each(o_min, o_max)
    if has_pads:
        i_const = np.zeros(n_out, bool)  # a padded convolution folds no constant input
    elif depth:
        i_const = _close_each(i_min, i_max)[np.arange(n_out) // mult]
    else:
        i_const = np.full(n_out, _close(np.min(i_min), np.max(i_max)))
    for i in np.flatnonzero(o_const | i_const).tolist():
        w = weight[i]
        folded = False
        if o_const[i]:
            # The channel can only hold one value: the bias carries it.
            if w.max() == 0 and w.min() == 0:
                continue
            new_bias = o_min[i]
        elif i_const[i]:
            # A constant input: its contribution moves into the bias.
            new_bias = bias[i] + (w * inputs[i]).sum()
            folded = True
        else:
            continue
        s_bias, s_w = bias[i].copy(), w.copy()
        bias[i] = new_bias
        w *= 0
        if bias[i] != s_bias:
            b_updated = True
        if np.any(w != s_w):
            w_updated = True
            w_o_ch_erase.append(i)
        if depth and mult == 1 and not disable_in_update:
            # The input channel feeds no other output channel.
            j = i
            i_min[j] = 0
            i_max[j] = 0
            in_updated = True
        if folded:
            o_min[i] = o_max[i] = bias[i]
    if not depth and weight.ndim == 4:
        in_const = _close_each(i_min, i_max)
        for j in np.flatnonzero(in_const).tolist():
            column = weight[:, j, :, :]
            if i_min[j] == 0:
                if column.min() == column.max():
                    continue
                s_weight = column.copy()
                column *= 0
                if np.any(column != s_weight):
                    w_updated = True
                    w_i_ch_erase.append(j)
            elif not has_pads:
                # Not with padding: the border sees zeros, not the constant.
                t_ = i_min[j] * column
                s_bias, s_weight = bias.copy(), column.copy()
                bias += t_.reshape(n_out, -1).sum(axis=1)
                column *= 0
                if np.any(bias != s_bias):
                    b_updated = True
                if np.any(column != s_weight):
                    w_updated = True
                    w_i_ch_erase.append(j)
    if w_updated:
        if sums is not None:
            del sums[0][sums[1]]
        if w_o_ch_erase:
            qelvLog.d("    {}: erase weight out_ch = {}".format(name, w_o_ch_erase))
        if w_i_ch_erase:
            qelvLog.d("    {}: erase weight in_ch = {}".format(name, w_i_ch_erase))
    return w_updated, b_updated, in_updated


def _shared(ir, name):
    """True when more than one node reads ``name`` (constants included)."""
    readers = 0
    for node in ir.node:
        if name in node.input:
            readers += 1
            if readers > 1:
                return True
    return False


def _sole_reader(ir, name):
    """True when one node alone reads ``name`` and it is no model output: only
    then may that node narrow its range (a narrowed range lets the producer
    change values outside it)."""
    return len(ir.operands[name].outputs) == 1 and name not in ir.outputs


def _write_back(ir, node, n_name, w_name, weight, w_updated, b_name, bias, b_updated):
    """Stores the changed weight and bias (a new bias input when the node has
    none). Returns whether anything was written."""
    wb_updated = False
    if w_updated:
        ir.set_const(w_name, weight)
        wb_updated = True
    if b_updated:
        if not b_name:
            b_name = ir.unique_name(n_name + "_bias")
            node.input.append(b_name)
        ir.set_const(b_name, bias)
        wb_updated = True
    return wb_updated


def _unchanged(ranges, ranges_lst, i_name, o_name):
    return (i_name in ranges_lst and o_name in ranges_lst and _same_range(ranges[i_name], ranges_lst[i_name])
            and _same_range(ranges[o_name], ranges_lst[o_name]))


def _key(sums, *key):
    """The ``sums`` argument of ``_range_channel`` for the weight rows that
    ``key`` names (weight name, then which rows), or None without a dict."""
    return None if sums is None else (sums, key)


def _range_conv(ir, node, ranges, ranges_lst, sums=None):
    """A Conv: the output range from the input's through the weight and bias,
    with the channels that cannot contribute erased. Returns (weight or bias
    written, input range narrowed)."""
    i_name, o_name = node.input[0], node.output[0]
    n_name = node.name if node.name else o_name
    if o_name not in ranges:
        _range_default(ir, node, ranges)
        return False, True
    if i_name not in ranges:
        return False, False
    if _unchanged(ranges, ranges_lst, i_name, o_name):
        return False, False
    w_name = node.input[1]
    if w_name not in ir.consts:
        return False, False
    has_pads = sum(ir.get_attr(node, "pads")) != 0 or _auto_padded(ir, node)
    group = ir.get_attr(node, "group")
    i_shape = ir.get_shape(i_name)
    if i_shape is None or len(i_shape) < 2:
        qelvLog.e("The i_shape ({}) = {} is invalid!".format(i_name, i_shape))
    o_shape = ir.get_shape(o_name)
    if o_shape is None or len(o_shape) < 2:
        qelvLog.e("The o_shape ({}) = {} is invalid!".format(o_name, o_shape))
    i_ch, o_ch = i_shape[1], o_shape[1]
    if len(node.input) > 2:
        b_name = node.input[2]
        bias = ir.get_const(b_name)
        if bias is None:
            return False, False
    else:
        b_name = None
        bias = np.zeros(o_ch, np.float32)
    i_range, o_range = ranges[i_name], ranges[o_name]
    disable_in_update = not _sole_reader(ir, i_name)
    weight = ir.get_const(w_name)
    # A weight or bias that other nodes read too stays as it is.
    frozen = _shared(ir, w_name) or (b_name is not None and _shared(ir, b_name))
    if frozen:
        weight, bias = weight.copy(), bias.copy()
        disable_in_update = True
    if len(o_range[0]) != weight.shape[0] or len(bias) != weight.shape[0] or (
            len(i_range[0]) != weight.shape[1] * group):
        # Channel counts the graph does not tell (unknown shapes): left alone.
        return False, False
    if group > 1 and i_ch == group:
        w_updated, b_updated, in_updated = _range_channel(weight, bias, i_range, o_range, True, has_pads, n_name,
                                                          disable_in_update, _key(sums, w_name, 0, len(weight)))
    elif group > 1:
        i_min, i_max = i_range
        o_min, o_max = o_range
        b_i = len(i_min) // group
        b_w = weight.shape[0] // group
        w_updated = b_updated = in_updated = False
        for g in range(group):
            i_s, i_e, o_s, o_e = g * b_i, (g + 1) * b_i, g * b_w, (g + 1) * b_w
            w_, b_, in_ = _range_channel(weight[o_s:o_e], bias[o_s:o_e], [i_min[i_s:i_e], i_max[i_s:i_e]],
                                         [o_min[o_s:o_e], o_max[o_s:o_e]], False, has_pads, n_name,
                                         sums=_key(sums, w_name, o_s, o_e))
            w_updated, b_updated, in_updated = w_updated or w_, b_updated or b_, in_updated or in_
    else:
        w_updated, b_updated, in_updated = _range_channel(weight, bias, i_range, o_range, False, has_pads, n_name,
                                                          sums=_key(sums, w_name, 0, len(weight)))
    wb_updated = False
    if not frozen:
        wb_updated = _write_back(ir, node, n_name, w_name, weight, w_updated, b_name, bias, b_updated)
    ranges_lst[i_name] = copy.deepcopy(ranges[i_name])
    ranges_lst[o_name] = copy.deepcopy(ranges[o_name])
    return wb_updated, in_updated


def _range_gemm(ir, node, ranges, ranges_lst, sums=None):
    """A Gemm or MatMul of a 2-D activation by a 2-D constant weight, as for
    a Conv (no depthwise form). Returns (weight or bias written, input range
    narrowed)."""
    o_name = node.output[0]
    n_name = node.name if node.name else o_name
    if o_name not in ranges:
        _range_default(ir, node, ranges)
        return False, True
    a_name, w_name = node.input[0], node.input[1]
    if a_name not in ranges or w_name in ranges:
        return False, False
    if _unchanged(ranges, ranges_lst, a_name, o_name):
        return False, False
    a_shape = ir.get_shape(a_name)
    if a_shape is None or len(a_shape) != 2:
        return False, False
    i_range, o_range = ranges[a_name], ranges[o_name]
    weight_shape = ir.get_shape(w_name)
    if weight_shape is None or len(weight_shape) != 2:
        return False, False
    weight = ir.get_const(w_name)
    if weight is None:
        return False, False
    if node.op_type == "Gemm" and (ir.get_attr(node, "transA") or ir.get_attr(node, "alpha") != 1.0
                                   or ir.get_attr(node, "beta") != 1.0):
        # The ranges below know neither a transposed activation nor scaling.
        return False, False
    trans_b = node.op_type == "Gemm" and ir.get_attr(node, "transB")
    if trans_b:
        weight = weight.T
    if len(node.input) > 2:
        b_name = node.input[2]
        bias = ir.get_const(b_name)
        if bias is None or bias.shape[0] != 1:
            return False, False
        bias = bias.reshape(-1).copy()
    else:
        b_name = None
        bias = np.zeros(weight.shape[1], np.float32)
    if len(o_range[0]) != weight.shape[1] or len(bias) != weight.shape[1]:
        return False, False
    frozen = _shared(ir, w_name) or (b_name is not None and _shared(ir, b_name))
    w = np.ascontiguousarray(weight.T)
    w_updated, b_updated, in_updated = _range_channel(w, bias, i_range, o_range, depth=False, has_pads=False,
                                                      name=n_name, sums=_key(sums, w_name, "columns", bool(trans_b)))
    weight = w.T
    if trans_b:
        weight = weight.T
    wb_updated = False
    # A MatMul has no bias to carry an erased channel's value.
    if not frozen and not (node.op_type == "MatMul" and b_updated):
        wb_updated = _write_back(ir, node, n_name, w_name, np.ascontiguousarray(weight), w_updated, b_name, bias,
                                 b_updated)
    ranges_lst[a_name] = copy.deepcopy(ranges[a_name])
    ranges_lst[o_name] = copy.deepcopy(ranges[o_name])
    return wb_updated, in_updated


def _range_bn(ir, node, ranges):
    """A BatchNormalization as one affine map per channel: the output range
    from the input's; an input channel whose output can only hold one value,
    or that is constant, is narrowed to [0, 0] when this node alone reads
    it. Returns whether an input range was narrowed."""
    i_name, o_name = node.input[0], node.output[0]
    if o_name not in ranges:
        _range_default(ir, node, ranges)
        return True
    i_min, i_max = ranges[i_name]
    o_min, o_max = ranges[o_name]
    gamma, beta, mean, var = (ir.get_const(n) for n in node.input[1:5])
    if mean is None or var is None:
        return False
    eps = ir.get_attr(node, "epsilon")
    if eps is None:
        # ONNX's default in every opset version.
        eps = 1e-05
    weight = gamma / np.sqrt(var + np.asarray(eps, var.dtype))
    bias = beta - mean * weight
    if not len(i_min) == len(o_min) == weight.shape[0]:
        # Channel counts the graph does not tell (unknown shapes): left alone.
        return False
    in_updated = False
    for i in range(weight.shape[0]):
        w = weight[i]
        if w >= 0:
            r_max_ = w * i_max[i] + bias[i]
            r_min_ = w * i_min[i] + bias[i]
        else:
            r_max_ = w * i_min[i] + bias[i]
            r_min_ = w * i_max[i] + bias[i]
        o_min_, o_max_ = o_min[i], o_max[i]
        o_max[i] = _clip(r_max_, o_min_, o_max_)
        o_min[i] = _clip(r_min_, o_min_, o_max_)
        if not _sole_reader(ir, i_name):
            continue
        if _close(o_min[i], o_max[i]):
            # The input may be taken as 0 only where the output the node then
            # gives (its shift) is one the input's range reaches: readers that
            # collapse the reachable values onto one treat the shift alike. A
            # shift outside them (clipped onto the collapsed value only by the
            # narrowed range) would pass through a Relu unchanged.
            lo, hi = min(r_min_, r_max_), max(r_min_, r_max_)
            if w != 0 and (lo <= bias[i] <= hi or _close(bias[i], lo) or _close(bias[i], hi)):
                i_min[i] = 0
                i_max[i] = 0
                in_updated = True
            continue
        if _close(i_min[i], i_max[i]) and i_min[i] != 0:
            # A constant input: the output is constant too. The input itself
            # stays: nothing stores the shift that would replace it.
            o_min[i] = o_max[i] = _clip(w * i_min[i] + bias[i], o_min_, o_max_)
    return in_updated


def _range_act(ir, node, ranges):
    """A Relu or Clip: the output range is the input's, clipped to the
    activation's bounds; an input that this node alone reads is narrowed to
    the output's range and shares its entry. Returns whether the input's
    entry changed."""
    i_name, o_name = node.input[0], node.output[0]
    ch = _channels(ir.get_shape(o_name))
    min_, max_ = 0.0, np.inf
    if node.op_type == "Clip":
        min_, max_ = -np.inf, np.inf
        if len(node.input) > 1:
            lo = ir.get_const(node.input[1]) if node.input[1] else None
            if isinstance(lo, np.ndarray):
                min_ = lo.astype(np.float32)
        if len(node.input) > 2:
            hi = ir.get_const(node.input[2]) if node.input[2] else None
            if isinstance(hi, np.ndarray):
                max_ = hi.astype(np.float32)
        # A Clip before operator set 11 holds its bounds as attributes.
        lo, hi = ir.get_attr(node, "min", False), ir.get_attr(node, "max", False)
        if lo is not None:
            min_ = np.float32(lo)
        if hi is not None:
            max_ = np.float32(hi)
    min_np = np.ones(ch, np.float32) * min_
    max_np = np.ones(ch, np.float32) * max_
    r_min, r_max = ranges[i_name]
    if o_name not in ranges:
        ranges[o_name] = [_clip(r_min, min_np, max_np), _clip(r_max, min_np, max_np)]
    if not _sole_reader(ir, i_name):
        return False
    o_min, o_max = ranges[o_name]
    if len(r_min) != len(o_min):
        return False
    in_updated = False
    if r_min is not o_min or r_max is not o_max:
        r_min[:] = _clip(r_min, o_min, o_max)
        r_max[:] = _clip(r_max, o_min, o_max)
        ranges[o_name] = ranges[i_name]
        in_updated = True
    i_min_ = _clip(r_min, min_np, max_np)
    i_max_ = _clip(r_max, min_np, max_np)
    if np.any(i_min_ != r_min) or np.any(i_max_ != r_max):
        r_min[:] = i_min_
        r_max[:] = i_max_
        return True
    return in_updated


def _keeps_range(ir, node):
    """True when every output value lies within the input's range per
    channel: not for an average pool that counts its padding, nor for a cubic
    resize (which overshoots)."""
    if node.op_type == "AveragePool":
        pads = ir.get_attr(node, "pads")
        padded = bool(pads) and sum(pads) != 0 or _auto_padded(ir, node)
        return not (padded and ir.get_attr(node, "count_include_pad"))
    if node.op_type == "Resize":
        return ir.get_attr(node, "mode") != "cubic"
    return True


def _range_pass_through(ir, node, ranges):
    """A pooling, resize or dropout node whose output one node reads shares
    its input's entry (narrowing either narrows both) when the node alone reads
    its input; else the output gets a copy, which carries the range forward
    only."""
    i_name, o_name = node.input[0], node.output[0]
    if len(ir.operands[o_name].outputs) != 1 or not _keeps_range(ir, node):
        return
    if _sole_reader(ir, i_name):
        ranges[o_name] = ranges[i_name]
    else:
        ranges[o_name] = copy.deepcopy(ranges[i_name])


def _auto_padded(ir, node):
    pad = ir.get_attr(node, "auto_pad")
    return pad not in (None, "", "NOTSET", "VALID")


def _range_add(ir, node, ranges):
    """An Add: the sum of the inputs' ranges channel by channel."""
    a_range = _get_eltwise_range(ir, node, ranges, 0)
    b_range = _get_eltwise_range(ir, node, ranges, 1)
    if a_range is None or b_range is None or len(a_range[0]) != len(b_range[0]):
        _range_default(ir, node, ranges)
        return
    ranges[node.output[0]] = [a_range[0] + b_range[0], a_range[1] + b_range[1]]


def _range_concat(ir, node, ranges):
    """A Concat along the channels: the inputs' ranges end to end."""
    if ir.get_attr(node, "axis") != 1:
        _range_default(ir, node, ranges)
        return
    min_, max_ = [], []
    for inp in node.input:
        if inp in ranges:
            min_.append(ranges[inp][0])
            max_.append(ranges[inp][1])
            continue
        c = ir.get_const(inp)
        if not isinstance(c, np.ndarray) or c.ndim < 2:
            qelvLog.e("The Concat '{}' input '{}' has neither a range nor a constant of two or more "
                      "dimensions!".format(node.name, inp))
        other = tuple(a for a in range(c.ndim) if a != 1)
        min_.append(c.min(axis=other))
        max_.append(c.max(axis=other))
    ranges[node.output[0]] = [np.concatenate(min_), np.concatenate(max_)]


def _range_leakyrelu(ir, node, ranges):
    """A LeakyRelu: the input's range with its negative bounds scaled by
    alpha."""
    i_min, i_max = ranges[node.input[0]]
    o_min, o_max = i_min.copy(), i_max.copy()
    alpha = np.float32(ir.get_attr(node, "alpha"))
    if alpha >= 0:
        o_min[o_min < 0] *= alpha
        o_max[o_max < 0] *= alpha
    else:
        # A negative slope folds negative inputs up: the extremes lie at the
        # ends of the input range or at 0.
        def f(x):
            return np.where(x < 0, x * alpha, x)
        ends = np.stack([f(i_min), f(i_max), np.where((i_min < 0) & (i_max > 0), 0, f(i_min))])
        o_min, o_max = ends.min(axis=0).astype(np.float32), ends.max(axis=0).astype(np.float32)
    ranges[node.output[0]] = [o_min, o_max]


def weight_sparsity(ir, inputs_meta):
    """Range propagation and weight-channel erasing over ``ir`` (at most three
    walks over the graph). True when a weight or bias was rewritten."""
    ranges = _range_input(ir, inputs_meta)
    ranges_lst = {}
    sums = {}
    ret = False
    n_loop = 0
    while True:
        dirty = False
        for node in ir.node:
            op = node.op_type
            if op == "Conv":
                wb_updated, in_updated = _range_conv(ir, node, ranges, ranges_lst, sums)
                ret, dirty = ret or bool(wb_updated), dirty or bool(in_updated)
            elif op in ("MatMul", "Gemm"):
                wb_updated, in_updated = _range_gemm(ir, node, ranges, ranges_lst, sums)
                ret, dirty = ret or bool(wb_updated), dirty or bool(in_updated)
            elif op == "BatchNormalization":
                if _range_bn(ir, node, ranges):
                    dirty = True
            elif op in ("Relu", "Clip"):
                if _range_act(ir, node, ranges):
                    dirty = True
            elif op in _PASS_THROUGH:
                _range_pass_through(ir, node, ranges)
                _range_default(ir, node, ranges)
            elif op == "Add":
                _range_add(ir, node, ranges)
            elif op == "Concat":
                _range_concat(ir, node, ranges)
            elif op == "LeakyRelu":
                _range_leakyrelu(ir, node, ranges)
            else:
                _range_default(ir, node, ranges)
            if n_loop > 0:
                for name in node.output:
                    if name in ranges:
                        entry = ranges[name]
                        entry[0] = np.maximum(entry[0], -_LIMIT).astype(entry[0].dtype)
                        entry[1] = np.minimum(entry[1], _LIMIT).astype(entry[1].dtype)
        if n_loop >= 2:
            break
        n_loop += 1
        if not dirty:
            break
    return ret
