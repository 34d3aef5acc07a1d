"""Rewrite rules of the graph optimiser for fully connected layers,
convolutions, element-wise operators, resizing and pooling.

The procedures follow the contract of ``graph_rewrites`` (which imports them by
name into its rule tables): ``proc(ir, nodes, quant_tab)`` returns the nodes to
remove and the nodes to add, two empty lists when it declines; it declines
before it changes anything, names what it makes through ``ir.unique_name`` and
``ir.add_const``, changes a constant only once ``ir.own_const`` gave it a name
that no other reader shares, and leaves every graph output produced under its
own name. Every rule keeps what the graph computes: where a match would change
the result, the rule declines (the lossy options of optimisation level 3 say so
where they apply).
"""

import copy
import math

import numpy as np
from onnx import helper

from qelv.base.from_compiler.TargetDescription import GENERATIONS, capability

from .net_graph import wire_form
from .qelv_log import qelvLog
from .qelv_utils import can_broadcast_to

# The default quantisation table of the procedures; nothing writes into it.
_NO_TAB = {}

__all__ = [
    "_p_fuse_mul_into_gemm", "_p_fuse_add_into_gemm", "_p_fuse_transpose_reshape_into_gemm",
    "_p_convert_matmul_to_matmul_reshape", "_p_replace_gemm_by_conv", "_p_convert_matmul_to_gemm",
    "_p_convert_gemm_by_conv", "_p_fuse_bn_into_conv", "_p_fuse_add_into_conv", "_p_fuse_mul_into_conv",
    "_p_replace_mul_add_by_bn", "_p_convert_where_to_sub_mul", "_p_convert_mul_to_channel_pixel_mul",
    "_p_convert_conv_to_pad_conv", "_p_convert_sub_to_add", "_p_convert_div_to_mul", "_p_convert_expand_to_mul",
    "_p_fuse_two_elemwise", "_p_convert_sub_to_conv_sub", "_p_fuse_two_1x1_conv", "_p_fuse_pad_into_conv",
    "_p_fuse_pad_into_maxpool", "_p_convert_reduce_sum_to_conv", "_p_convert_keepdims_to_1",
    "_p_convert_group_conv2d_to_conv2d", "_p_deconv_to_cxconvtransposepad_conv", "_p_convert_resize_to_deconv",
    "_p_convert_1x1_resize_to_tile", "_p_convert_3dconv_to_2dconv", "_p_replace_transpose_by_deconv",
    "_p_convert_depth2space_to_deconv2d", "_p_convert_global_avgpool_to_conv2", "_p_tiling_global_maxpool",
    "_p_tiling_maxpool", "_p_convert_reduce_mean_to_avgpool", "_p_convert_avgpool_to_global",
    "_p_convert_global_avgpool_to_conv", "_p_tiling_depthwise_conv", "_p_tiling_conv_channelin",
    "_p_tiling_group_conv_act", "_p_convert_resize_to_concat", "_p_convert_tile_to_concat",
    "_p_replace_tf_dilation_conv", "_p_replace_tf_dilation_conv_with_t", "_p_convert_patch_conv",
    "_p_tiling_wide_kernel_conv", "_p_convert_strided_kernel_conv",
]


# ----------------------------------------------------------------------------
# Helpers
# ----------------------------------------------------------------------------

def _known(shape):
    """True for a shape whose every extent is a known number (an empty list is
    unknown: the graph IR cannot tell it from a scalar it has no record of)."""
    return bool(shape) and all(isinstance(d, (int, np.integer)) and d >= 0 for d in shape)


def _is_const(ir, name):
    return bool(name) and name in ir.consts


def _const_dims(ir, name):
    """The dimensions of the constant ``name``, read without its values (a
    rule looks at them before it takes the weight)."""
    return list(ir.get_const(name, False).dims)


def _np_dtype_of(tensor):
    """The NumPy type of the values of ``tensor`` (as ``get_const`` gives
    them), read without them."""
    from ._compat import tensor_dtype_to_np_dtype

    return np.dtype(tensor_dtype_to_np_dtype(tensor.data_type))


def _write(ir, node, idx, arr):
    """Stores ``arr`` as the constant read at input ``idx`` of ``node``, copied
    first when another reader shares it; returns the name written."""
    name = ir.own_const(node, idx)
    ir.set_const(name, np.ascontiguousarray(arr))
    return name


def _node(ir, op_type, inputs, outputs, base, **attrs):
    """A new node named ``unique_name(base)``."""
    return helper.make_node(op_type, list(inputs), list(outputs), name=ir.unique_name(base), **attrs)


def _shape_const(ir, base, shape):
    return ir.add_const(base, np.array(list(shape), dtype=np.int64))


def _reshape(ir, src, dst, shape, base):
    """A Reshape node from ``src`` to ``dst`` with a new shape constant."""
    name = ir.unique_name(base)
    shape_name = _shape_const(ir, name + "_shape", shape)
    return helper.make_node("Reshape", [src, shape_name], [dst], name=name)


def _num(value, default):
    return default if value is None else value


def _padding(auto_pad, pads):
    """The padding attributes of a new convolution: ``auto_pad`` alone when it
    is set (a node may not carry both), else the explicit ``pads``."""
    auto_pad = str(auto_pad or "NOTSET")
    return {"auto_pad": auto_pad} if auto_pad != "NOTSET" else {"auto_pad": auto_pad, "pads": list(pads)}


def _gemm_attrs(ir, gemm):
    return (float(_num(ir.get_attr(gemm, "alpha"), 1.0)), float(_num(ir.get_attr(gemm, "beta"), 1.0)),
            int(_num(ir.get_attr(gemm, "transA"), 0)), int(_num(ir.get_attr(gemm, "transB"), 0)))


def _gemm_bias(ir, gemm):
    """(present, name): present when the Gemm has a third input slot; name is
    that input when it is a constant, else None (the rules then decline)."""
    if len(gemm.input) < 3:
        return False, None
    name = gemm.input[2]
    return True, (name if _is_const(ir, name) else None)


def _refresh_range(ir, node, name, quant_tab, qmethod_of=None):
    """New ``min`` and ``max`` of the table entry of the constant ``name`` as an
    input of ``node``, with the ``qmethod`` of the entry ``qmethod_of`` (the
    entry's own when not given)."""
    if name not in quant_tab:
        return
    src = name if qmethod_of is None else qmethod_of
    if src not in quant_tab:
        return
    from .quant_kinds import get_const_min_max

    mins, maxs, _ = get_const_min_max(ir, node, name, quant_tab[src].get("qmethod", "layer"))
    quant_tab[name]["min"] = mins
    quant_tab[name]["max"] = maxs


def _history(ir, nodes, origin):
    for n in nodes:
        ir.op_convert_history[n.name] = {"from": origin.name, "from_op": origin.op_type}


def _broadcast(*shapes):
    """The broadcast of ``shapes`` as a list, None when they do not broadcast."""
    try:
        return list(np.broadcast_shapes(*[tuple(x) for x in shapes]))
    except ValueError:
        return None


def _keeps_shape(shape, other):
    """True when broadcasting ``other`` against ``shape`` leaves ``shape``."""
    return _broadcast(shape, other) == list(shape)


def _per_column_bias(arr, m):
    """The bias ``arr`` of a product of M columns as a vector of M values, or
    None when it does not add one value per column (a scalar is repeated)."""
    if arr.size == 1 and arr.ndim <= 2:
        return np.full(m, arr.reshape(-1)[0], dtype=arr.dtype)
    if arr.shape in ((m,), (1, m)):
        return arr.reshape(m)
    return None


def _gemm_bias_fits(ir, a, b, shape, rows, cols):
    """True when a constant of ``shape`` as C of a Gemm of A by B into [rows,
    cols] is a bias that the rest of the road builds: with B the constant
    weight one value per column (the Gemm becomes a convolution over the
    rows of A, or stays a Gemm, whose int8 kernel adds one int32 value per
    column), or, in a float build (``IRGraph.builds_int8`` False), any C of
    at most two dimensions (the float Gemm adds it as it stands); with only
    A constant one value per row (a convolution over the columns of B), a
    single value where a convolution follows; of two data operands none
    (the int8 host run of such a Gemm fails on its bias). Any other C would
    make a Gemm that no target computes: the Add is then left as it
    stands."""
    shape = list(shape or [])
    if len(shape) > 2:
        return False
    single = int(np.prod(shape)) == 1
    if _is_const(ir, b):
        return single or shape in ([cols], [1, cols]) or not ir.builds_int8()
    if _is_const(ir, a):
        return single or shape == [rows, 1]
    return False


# ----------------------------------------------------------------------------
# Gemm and MatMul
# ----------------------------------------------------------------------------

def _p_fuse_mul_into_gemm(ir, nodes, quant_tab=_NO_TAB):
    """Folds a constant Mul on the Gemm's data input into its weight: the Gemm
    reads the Mul's other input. Only a scale that is one value, or one value
    per input feature (along the axis that ``transA`` makes the K axis), is
    folded; the weight must be a constant."""
    none = [], []
    mul, gemm = nodes[0], nodes[1]
    if len(mul.input) != 2 or len(gemm.input) < 2 or gemm.input[0] != mul.output[0] or gemm.input[1] == mul.output[0]:
        return none
    if _is_const(ir, mul.input[0]):
        c_idx = 0
    elif _is_const(ir, mul.input[1]):
        c_idx = 1
    else:
        return none
    v_name = mul.input[1 - c_idx]
    w_name = gemm.input[1]
    if not _is_const(ir, w_name):
        return none
    c_mul, weight = ir.get_const(mul.input[c_idx]), ir.get_const(w_name)
    _, _, trans_a, trans_b = _gemm_attrs(ir, gemm)
    a_shape = ir.get_shape(gemm.input[0])
    if weight.ndim != 2 or not _known(a_shape) or len(a_shape) != 2 or c_mul.dtype != weight.dtype:
        return none
    if ir.get_shape(v_name) != a_shape:
        return none  # the Mul broadcasts its data input
    k = a_shape[0] if trans_a else a_shape[1]
    if c_mul.size == 1 and c_mul.ndim <= 2:
        scale = np.full(k, c_mul.reshape(-1)[0], dtype=c_mul.dtype)
    elif not trans_a and c_mul.shape in ((k,), (1, k)):
        scale = c_mul.reshape(k)
    elif trans_a and c_mul.shape == (k, 1):
        scale = c_mul.reshape(k)
    else:
        return none
    if weight.shape[1 if trans_b else 0] != k:
        return none
    weight = weight * (scale[None, :] if trans_b else scale[:, None])
    w_name = _write(ir, gemm, 1, weight)
    _refresh_range(ir, gemm, w_name, quant_tab)
    gemm.input[0] = v_name
    return [mul], []


def _p_fuse_add_into_gemm(ir, nodes, quant_tab=_NO_TAB):
    """Folds a constant Add after a Gemm into the Gemm's bias (or makes the
    constant the bias); the Gemm then writes the Add's output. Declines when
    ``beta`` is not 1 or when the constant would widen the Gemm's output."""
    none = [], []
    gemm, add = nodes[0], nodes[1]
    out = gemm.output[0]
    if len(add.input) != 2 or out not in add.input:
        return none
    c_name = add.input[1] if add.input[0] == out else add.input[0]
    if c_name == out or not _is_const(ir, c_name):
        return none
    _, beta, _, _ = _gemm_attrs(ir, gemm)
    if beta != 1.0:
        return none
    has_bias, b_name = _gemm_bias(ir, gemm)
    if has_bias and b_name is None:
        return none
    o_shape = ir.get_shape(out)
    c_add = ir.get_const(c_name)
    if not _known(o_shape) or len(o_shape) != 2 or c_add.ndim > 2:
        return none
    if not _keeps_shape(o_shape, c_add.shape):
        return none
    if has_bias:
        b_const = ir.get_const(b_name)
        if b_const.dtype != c_add.dtype:
            return none
        merged = _broadcast(b_const.shape, c_add.shape)
        if merged is None or not _gemm_bias_fits(ir, gemm.input[0], gemm.input[1], merged, *o_shape):
            return none
        b_name = _write(ir, gemm, 2, b_const + c_add)
        _refresh_range(ir, gemm, b_name, quant_tab)
    else:
        if not _gemm_bias_fits(ir, gemm.input[0], gemm.input[1], c_add.shape, *o_shape):
            return none
        gemm.input.append(c_name)
    gemm.output[0] = add.output[0]
    return [add], []


def _p_fuse_transpose_reshape_into_gemm(ir, nodes, quant_tab=_NO_TAB):
    """Removes a Transpose that keeps the batch axis in front of a flattening
    Reshape into a Gemm by reordering the rows of the Gemm's constant weight;
    the Reshape then flattens the untransposed tensor."""
    none = [], []
    transpose, reshape, gemm = nodes
    if reshape.input[0] != transpose.output[0] or gemm.input[0] != reshape.output[0]:
        return none
    has_bias, b_name = _gemm_bias(ir, gemm)
    if has_bias and b_name is None:
        return none
    alpha, beta, trans_a, trans_b = _gemm_attrs(ir, gemm)
    if alpha != 1.0 or (has_bias and beta not in (0.0, 1.0)) or trans_a != 0 or trans_b != 0:
        return none
    perm = ir.get_attr(transpose, "perm")
    t_shape = ir.get_shape(transpose.output[0])
    w_name = gemm.input[1]
    if perm is None or not perm or perm[0] != 0 or not _known(t_shape) or not _is_const(ir, w_name):
        return none
    r_shape = ir.get_shape(reshape.output[0])
    weight = ir.get_const(w_name)
    t_shape = [1] + list(t_shape[1:])
    if weight.ndim != 2 or int(np.prod(t_shape)) != weight.shape[0]:
        return none
    if not _known(r_shape) or len(r_shape) != 2 or r_shape[1] != weight.shape[0]:
        return none
    perm_t = list(np.argsort(perm))
    k, n = weight.shape
    weight = weight.reshape(t_shape + [n]).transpose(perm_t + [len(perm)]).reshape(k, n)
    _write(ir, gemm, 1, weight)
    reshape.input[0] = transpose.input[0]
    return [transpose], []


def _p_convert_matmul_to_matmul_reshape(ir, nodes, quant_tab=_NO_TAB):
    """A MatMul of a matrix [M, K] by a constant vector [K] multiplies by the
    one-column matrix [K, 1] instead; a Reshape brings the result back to [M]."""
    none = [], []
    matmul = nodes[0]
    b_name = matmul.input[1]
    if not _is_const(ir, b_name):
        return none
    a_shape, b_shape = ir.get_shape(matmul.input[0]), ir.get_shape(b_name)
    o_shape = ir.get_shape(matmul.output[0])
    if a_shape is None or len(a_shape) != 2 or len(b_shape) != 1 or not _known(o_shape):
        return none
    b = ir.get_const(b_name)
    _write(ir, matmul, 1, b.reshape(list(b_shape) + [1]))
    out = matmul.output[0]
    new_out = ir.unique_name(out + "_shape_1")
    reshape = _reshape(ir, new_out, out, o_shape, matmul.name + "_reshape_1")
    matmul.output[0] = new_out
    return [], [reshape]


def _p_replace_gemm_by_conv(ir, nodes, quant_tab=_NO_TAB):
    """Replaces a Gemm fed by a Reshape or Flatten of a rank-4 tensor [N, C, H,
    W] by a convolution over that tensor whose kernel covers its whole height
    and width, and a Reshape to the Gemm's output. Two layouts: the flattened
    one ([N, C*H*W], one kernel per Gemm output) and the row one (N 1 cut into
    rows of W, [C*H, W], one kernel per row and output)."""
    none = [], []
    reshape, gemm = nodes[0], nodes[1]
    if gemm.input[0] != reshape.output[0] or len(gemm.input) < 2:
        return none
    has_bias, b_name = _gemm_bias(ir, gemm)
    if has_bias and b_name is None:
        return none
    inp = reshape.input[0]
    in_shape, out_shape = ir.get_shape(inp), ir.get_shape(gemm.output[0])
    inter_shape = ir.get_shape(reshape.output[0])
    if not (_known(in_shape) and _known(out_shape) and _known(inter_shape)):
        return none
    if len(in_shape) != 4 or len(inter_shape) != 2 or len(out_shape) != 2:
        return none
    n, c, h, w = in_shape
    if h == 1 or w == 1 or h > 31 or w > 31:
        return none
    w_name = gemm.input[1]
    if not _is_const(ir, w_name):
        return none
    alpha, beta, trans_a, trans_b = _gemm_attrs(ir, gemm)
    if alpha != 1.0 or (has_bias and beta != 1.0) or trans_a != 0:
        return none
    # The weight's dimensions first: the flattened layout with the outputs as
    # rows only gives the weight new dimensions, without reading its values.
    dims = _const_dims(ir, w_name)
    if len(dims) != 2:
        return none
    m, k_in = dims if trans_b != 0 else dims[::-1]  # the weight as [M, K]
    w_dtype = _np_dtype_of(ir.get_const(w_name, False))
    weight = kernels = None
    if n == 1 and inter_shape == [c * h, w] and k_in == w:
        rows = c * h
        k_out = rows * m
        if k_out * c * h * w > _MAX_ROW_WEIGHT:
            return none
        weight = ir.get_const(w_name)
        if trans_b == 0:
            weight = weight.T
        kernels = np.zeros((rows, m, rows, w), dtype=weight.dtype)
        for i in range(rows):
            kernels[i, :, i, :] = weight
        kernels = kernels.reshape(k_out, c, h, w)
    elif inter_shape == [n, c * h * w] and k_in == c * h * w:
        rows = 1
        k_out = m
    else:
        return none
    if out_shape != [inter_shape[0], m]:
        return none
    bias = None
    if has_bias:
        b = ir.get_const(b_name)
        if b.dtype != w_dtype:
            return none
        if rows > 1 and b.shape == (rows, m):
            bias = b.reshape(k_out)
        else:
            col = _per_column_bias(b, m)
            if col is None:
                return none
            bias = np.tile(col, rows)
    if kernels is not None:
        w_name = _write(ir, gemm, 1, kernels)
    elif trans_b != 0:
        w_name = ir.own_const(gemm, 1)
        ir.reshape_const(w_name, [m, c, h, w])
    else:
        w_name = _write(ir, gemm, 1, ir.get_const(w_name).T.reshape(m, c, h, w))
    conv_in = [inp, w_name]
    if bias is not None:
        conv_in.append(_write(ir, gemm, 2, bias))
    name = gemm.name + "_2conv"
    conv_out = ir.unique_name(name + "_output")
    conv = _node(ir, "Conv", conv_in, [conv_out], name, kernel_shape=[h, w], dilations=[1, 1],
                 strides=[1, 1], pads=[0, 0, 0, 0])
    reshape_2 = _reshape(ir, conv_out, gemm.output[0], out_shape, name + "_reshape")
    return [reshape, gemm], [conv, reshape_2]


# The largest weight (in elements) that the row layout of the Gemm-to-Conv rule
# builds: its kernels are mostly zeros and grow with the square of the rows.
_MAX_ROW_WEIGHT = 1 << 24


def _p_convert_matmul_to_gemm(ir, nodes, quant_tab=_NO_TAB):
    """Replaces a MatMul (and an Add of a constant after it, which becomes the
    bias) by a Gemm: directly when both inputs have two dimensions, else, for a
    constant matrix B and a data input A, between a Reshape of A to two
    dimensions and a Reshape back to the MatMul's output shape."""
    none = [], []
    matmul = nodes[0]
    add = nodes[1] if len(nodes) > 1 and nodes[1].op_type == "Add" else None
    if len(matmul.input) != 2:
        return none
    a, b = matmul.input
    mm_out = matmul.output[0]
    a_shape, b_shape, o_shape = ir.get_shape(a), ir.get_shape(b), ir.get_shape(mm_out)
    bias = None
    if add is not None:
        if len(add.input) != 2 or mm_out not in add.input:
            return none
        other = add.input[1] if add.input[0] == mm_out else add.input[0]
        if other == mm_out or not _is_const(ir, other):
            return none
        bias = other
    if a_shape is None or b_shape is None or len(a_shape) < 2 or len(b_shape) < 2:
        return none
    outputs = list(add.output) if add is not None else list(matmul.output)
    removed = [matmul] + ([add] if add is not None else [])
    gemm_name = matmul.name + "_2gemm"
    attrs = dict(alpha=1.0, beta=1.0, transA=0, transB=0)

    if len(a_shape) == 2 and len(b_shape) == 2:
        if bias is not None:
            if not _known(o_shape) or len(o_shape) != 2:
                return none
            m, n = o_shape
            if ir.get_shape(bias) not in ([1, n], [m, 1], [m, n], [1, 1]):
                return none
            if not _gemm_bias_fits(ir, a, b, ir.get_shape(bias), m, n):
                return none
            if ir.get_dtype(bias) != ir.get_dtype(mm_out):
                return none
        gemm = _node(ir, "Gemm", [a, b] + ([bias] if bias else []), outputs, gemm_name, **attrs)
        weight = b if _is_const(ir, b) else (a if _is_const(ir, a) else None)
        if bias is not None and weight is not None:
            _refresh_range(ir, gemm, bias, quant_tab, weight)
        return removed, [gemm]

    # Batched: A [..., K] times a constant matrix B [1.., K, N].
    if _is_const(ir, a) or not _is_const(ir, b) or not _known(a_shape) or not _known(o_shape):
        return none
    if any(d != 1 for d in b_shape[:-2]):
        return none
    n = b_shape[-1]
    if bias is not None:
        b_arr = ir.get_const(bias)
        if b_arr.dtype != ir.get_const(b).dtype or any(d != 1 for d in b_arr.shape[:-2]):
            return none
        # The Gemm adds the bias to every row of the flattened product.
        tail = b_arr.shape[-2:]
        if len(tail) == 2 and tail[0] != 1:
            return none
        if tail and tail[-1] not in (1, n):
            return none
        if not _keeps_shape(o_shape, b_arr.shape):
            return none
    b_name = _write(ir, matmul, 1, ir.get_const(b).reshape(b_shape[-2:]))
    if bias is not None and b_arr.ndim > 2:
        bias = _write(ir, add, list(add.input).index(bias), b_arr.reshape(b_arr.shape[-2:]))
    rows = int(np.prod(a_shape[:-1]))
    name1 = gemm_name + "_reshape1"
    r1_out = ir.unique_name(name1 + "_output")
    reshape1 = _reshape(ir, a, r1_out, [rows, a_shape[-1]], name1)
    gemm_out = ir.unique_name(mm_out + "_gemm")
    gemm = _node(ir, "Gemm", [r1_out, b_name] + ([bias] if bias else []), [gemm_out], gemm_name, **attrs)
    if bias is not None:
        _refresh_range(ir, gemm, bias, quant_tab, b)
    reshape2 = _reshape(ir, gemm_out, outputs[0], o_shape, gemm_name + "_reshape2")
    return removed, [reshape1, gemm, reshape2]


def _split_kernel(k):
    """[K / (h*w), h, w] for a feature count K above 8192: w the smallest
    divisor of K from 16 to 31 and h the largest divisor of K / w not above w;
    [K, 1, 1] when K has no divisor from 16 to 31."""
    remains, kw = k, 1
    for cand in range(16, 32):
        if remains % cand == 0:
            remains //= cand
            kw = cand
            break
    kh = 1
    for cand in range(kw, 0, -1):
        if remains % cand == 0:
            remains //= cand
            kh = cand
            break
    return [remains, kh, kw]


def _gemm_operands(ir, data, w_name, data_plain, w_rows, k_axis=1):
    """(shape of the 2-D data operand, the constant operand as an [M, K]
    matrix) of a Gemm, ``w_rows`` telling whether the constant holds its M
    outputs as rows already; None when the data operand is transposed
    (``data_plain`` false) or the shapes do not fit."""
    in_shape = ir.get_shape(data)
    if not data_plain or not _known(in_shape) or len(in_shape) != 2:
        return None
    weight = ir.get_const(w_name)
    if weight.ndim != 2:
        return None
    weight = weight if w_rows else weight.T
    if weight.shape[1] != in_shape[k_axis]:
        return None
    return in_shape, weight


def _gemm_as_matmul(ir, gemm):
    """A Gemm of two data operands as the MatMul of its operands (each
    transposed where the Gemm says so), scaled by alpha, plus beta C: the
    road builds that form (a Gemm of data operands went on as a convolution
    whose bias had no scale to fit). Declines (None) where C is data with a
    beta other than 1 or a shape is unknown."""
    alpha, beta, trans_a, trans_b = _gemm_attrs(ir, gemm)
    a, b = gemm.input[0], gemm.input[1]
    y = gemm.output[0]
    c = gemm.input[2] if len(gemm.input) > 2 and gemm.input[2] else None
    if c is not None and not _is_const(ir, c) and beta != 1.0:
        return None
    if not _known(ir.get_shape(y)) or not all(_known(ir.get_shape(t)) for t in (a, b)):
        return None
    base = gemm.name + "_matmul"
    add_nodes = []
    operands = []
    for name, trans in ((a, trans_a), (b, trans_b)):
        if trans:
            t = ir.unique_name(name + "_t")
            add_nodes.append(_node(ir, "Transpose", [name], [t], base + "_transpose", perm=[1, 0]))
            name = t
        operands.append(name)
    last = ir.unique_name(y + "_product") if (alpha != 1.0 or c is not None) else y
    add_nodes.append(_node(ir, "MatMul", operands, [last], base))
    if alpha != 1.0:
        scaled = ir.unique_name(y + "_scaled") if c is not None else y
        factor = ir.add_const(base + "_alpha", np.array(alpha, dtype=np.float32))
        add_nodes.append(_node(ir, "Mul", [last, factor], [scaled], base + "_alpha"))
        last = scaled
    if c is not None:
        if _is_const(ir, c):
            c = ir.add_const(base + "_c", (ir.get_const(c) * np.float32(beta)).astype(np.float32))
        add_nodes.append(_node(ir, "Add", [last, c], [y], base + "_add"))
    _history(ir, add_nodes, gemm)
    return [gemm], add_nodes


def _p_convert_gemm_by_conv(ir, nodes, quant_tab=_NO_TAB):
    """Replaces a Gemm with a constant weight by a 1x1 (or, for more than 8192
    features, an h x w) convolution between two Reshapes; up to 8192
    features the rows run along the width, between two Transposes, so that
    the convolution tiles them (rows on the batch axis would make one set of
    tasks per row: 4,200 tasks at 700 rows of 384 features, 9,000 at 1,500).
    A constant A with B transposed reads B through a Transpose. A Gemm of
    two data operands becomes a MatMul (``_gemm_as_matmul``)."""
    none = [], []
    gemm = nodes[0]
    if len(gemm.input) < 2:
        return none
    if not _is_const(ir, gemm.input[0]) and not _is_const(ir, gemm.input[1]):
        return _gemm_as_matmul(ir, gemm) or none
    has_bias, b_name = _gemm_bias(ir, gemm)
    if has_bias and b_name is None:
        return none
    a, b = gemm.input[0], gemm.input[1]
    y = gemm.output[0]
    out_shape = ir.get_shape(y)
    alpha, beta, trans_a, trans_b = _gemm_attrs(ir, gemm)
    # The constant operand takes alpha into itself and beta goes into the
    # constant C: the Gemm left would have no kernel on the road (a constant
    # A: float, A float16 beside a float B; int8, the calibration of its
    # ranges failed; a constant B: the int8 Gemm computes A x B + C only).
    if not _known(out_shape) or len(out_shape) != 2:
        return none
    name = gemm.name + "_2conv"
    transposed = False
    if _is_const(ir, b):
        found = _gemm_operands(ir, a, b, trans_a == 0, trans_b != 0)
        if found is None:
            return none
        (n, k), weight = found
        m = weight.shape[0]
        if out_shape != [n, m]:
            return none
        if alpha != 1.0:
            weight = (weight * np.float32(alpha)).astype(weight.dtype)
        data, w_idx, kh, kw = a, 1, 1, 1
        if k <= 8192:
            transposed = True
            r1_shape = [1, n, k, 1]
        elif k > 8192:
            c, kh, kw = _split_kernel(k)
            r1_shape = [n, c, kh, kw]
        else:
            r1_shape = [n, k, 1, 1]
        bias_axis_ok = _per_column_bias
    elif _is_const(ir, a):
        found = _gemm_operands(ir, b, a, True, trans_a == 0, k_axis=1 if trans_b else 0)
        if found is None:
            return none
        (k, n), weight = found
        if trans_b:
            n, k = k, n
        m = weight.shape[0]
        if k > 8192 or out_shape != [m, n]:
            return none
        if alpha != 1.0:
            weight = (weight * np.float32(alpha)).astype(weight.dtype)
        data, w_idx, kh, kw = b, 0, 1, 1
        r1_shape = [1, k, n, 1]

        def bias_axis_ok(arr, rows):
            # The output channels are the rows of Y: one value per row.
            if arr.size == 1 and arr.ndim <= 2:
                return np.full(rows, arr.reshape(-1)[0], dtype=arr.dtype)
            return arr.reshape(rows) if arr.shape == (rows, 1) else None
    else:
        return none
    bias = None
    # A constant A's C that is no value per row of Y (one per column, or a
    # full matrix) is added to the product after the convolution.
    added_c = None
    if has_bias:
        b_arr = ir.get_const(b_name)
        if b_arr.dtype != weight.dtype:
            return none
        if beta != 1.0:
            b_arr = (b_arr * np.float32(beta)).astype(b_arr.dtype)
        bias = bias_axis_ok(b_arr, m)
        if bias is None:
            if data is not b or _broadcast(list(b_arr.shape), out_shape) != list(out_shape):
                return none
            added_c = b_name if beta == 1.0 else ir.add_const(name + "_c", b_arr)
    kernels = weight.reshape(m, -1, kh, kw)
    w_name = _write(ir, gemm, w_idx, kernels)
    conv_in = [None, w_name]
    if bias is not None:
        conv_in.append(_write(ir, gemm, 2, bias))
    add_nodes = []
    if data is b and trans_b:
        b_t = ir.unique_name(b + "_t")
        add_nodes.append(_node(ir, "Transpose", [b], [b_t], name + "_transpose_b", perm=[1, 0]))
        data = b_t
    name1 = name + "_reshape1"
    r1_out = ir.unique_name(name1 + "_output")
    add_nodes.append(_reshape(ir, data, r1_out, r1_shape, name1))
    conv_in[0] = r1_out
    if transposed:
        t1_name = ir.unique_name(name + "_transpose1")
        t1_out = ir.unique_name(t1_name + "_output")
        add_nodes.append(helper.make_node("Transpose", [r1_out], [t1_out], name=t1_name, perm=[0, 2, 3, 1]))
        conv_in[0] = t1_out
    conv_out = ir.unique_name(y + "_conv")
    add_nodes.append(_node(ir, "Conv", conv_in, [conv_out], name, kernel_shape=[kh, kw], dilations=[1, 1],
                           strides=[1, 1], pads=[0, 0, 0, 0]))
    last = conv_out
    if transposed:
        t2_name = ir.unique_name(name + "_transpose2")
        last = ir.unique_name(t2_name + "_output")
        add_nodes.append(helper.make_node("Transpose", [conv_out], [last], name=t2_name, perm=[0, 3, 1, 2]))
    product = ir.unique_name(y + "_product") if added_c else y
    add_nodes.append(_reshape(ir, last, product, out_shape, name + "_reshape2"))
    if added_c:
        add_nodes.append(_node(ir, "Add", [product, added_c], [y], name + "_add_c"))
    _history(ir, add_nodes, gemm)
    return [gemm], add_nodes


# ----------------------------------------------------------------------------
# Convolution fusion
# ----------------------------------------------------------------------------

def _consts(ir, names):
    """The arrays of ``names``, or None when one of them is no constant."""
    arrs = [ir.get_const(x) if _is_const(ir, x) else None for x in names]
    return None if any(a is None for a in arrs) else arrs


def _conv_bias(ir, conv, m, dtype):
    """(present, array) of the bias of a convolution of ``m`` output channels:
    zeros when it has none, None when it is not a constant of ``m`` values."""
    if len(conv.input) > 2 and conv.input[2] != "":
        b = ir.get_const(conv.input[2]) if _is_const(ir, conv.input[2]) else None
        if b is None or b.shape != (m,) or b.dtype != dtype:
            return True, None
        return True, b
    return False, np.zeros(m, dtype=dtype)


def _store_conv_bias(ir, conv, present, bias, base):
    """Stores ``bias`` as the convolution's third input: under its own
    (owned) name when it has one, else under a new name it is given."""
    if present:
        return _write(ir, conv, 2, bias)
    name = ir.add_const(base, np.ascontiguousarray(bias))
    del conv.input[2:]
    conv.input.append(name)
    return name


def _refresh_conv_ranges(ir, conv, w_name, b_name, quant_tab):
    """New ranges of the weight and, when given, the bias, both with the
    weight entry's ``qmethod``; nothing when the weight has no entry."""
    if w_name not in quant_tab:
        return
    _refresh_range(ir, conv, w_name, quant_tab)
    if b_name is not None:
        _refresh_range(ir, conv, b_name, quant_tab, w_name)


def _conv_channels(ir, conv, weight):
    """Output channels of a Conv or ConvTranspose with this weight, and the
    shape that spreads one value per output channel over the weight; None
    when the layout is not one this module folds."""
    if conv.op_type == "Conv":
        return weight.shape[0], [-1] + [1] * (weight.ndim - 1)
    if int(_num(ir.get_attr(conv, "group"), 1)) != 1:
        return None
    return weight.shape[1], [1, -1] + [1] * (weight.ndim - 2)


def _p_fuse_bn_into_conv(ir, nodes, quant_tab=_NO_TAB):
    """Folds a BatchNormalization after a Conv or ConvTranspose into its
    weight and bias: s = scale / sqrt(var + eps), W' = W * s per output
    channel, b' = (b - mean) * s + B."""
    none = [], []
    conv, bn = nodes[0], nodes[1]
    if len(bn.input) != 5 or len(bn.output) != 1 or bn.input[0] != conv.output[0]:
        return none
    if ir.get_attr(bn, "training_mode", ret_def_attr=False):
        return none
    params = _consts(ir, list(bn.input[1:5]) + [conv.input[1]])
    if params is None:
        return none
    scale, b, mean, var, weight = params
    spread = _conv_channels(ir, conv, weight) if weight.ndim >= 3 else None
    if spread is None:
        return none
    m, w_axes = spread
    if any(p.shape != (m,) or p.dtype != weight.dtype for p in (scale, b, mean, var)):
        return none
    present, bias = _conv_bias(ir, conv, m, weight.dtype)
    if bias is None:
        return none
    eps = np.full(scale.shape, _num(ir.get_attr(bn, "epsilon"), 1e-5), dtype=scale.dtype)
    s = scale / np.sqrt(var + eps)
    # In place: the array is get_const's own copy, and a new product would
    # hold the weight once more while it is written.
    weight *= s.reshape(w_axes)
    w_name = _write(ir, conv, 1, weight)
    b_name = _store_conv_bias(ir, conv, present, (bias - mean) * s + b, bn.name + "_bias")
    _refresh_conv_ranges(ir, conv, w_name, b_name, quant_tab)
    conv.output[0] = bn.output[0]
    return [bn], []


def _const_operand(ir, node):
    """(constant position, other position) of a two-input node whose input 0
    or else input 1 is a constant; None when neither is."""
    if len(node.input) != 2:
        return None
    if _is_const(ir, node.input[0]):
        return 0, 1
    if _is_const(ir, node.input[1]):
        return 1, 0
    return None


def _p_fuse_add_into_conv(ir, nodes, quant_tab=_NO_TAB):
    """Folds an Add of a constant with one value per output channel (or one
    value in all) after a Conv into its bias."""
    none = [], []
    conv, add = nodes[0], nodes[1]
    pos = _const_operand(ir, add)
    if pos is None or add.input[pos[1]] != conv.output[0] or not _is_const(ir, conv.input[1]):
        return none
    weight = ir.get_const(conv.input[1])
    o_shape = ir.get_shape(conv.output[0])
    c = ir.get_const(add.input[pos[0]])
    if not _known(o_shape) or len(o_shape) < 3 or c.dtype != weight.dtype:
        return none
    m = weight.shape[0]
    target = [1, m] + [1] * (len(o_shape) - 2)
    if o_shape[1] != m or not can_broadcast_to(list(c.shape), target):
        return none
    present, bias = _conv_bias(ir, conv, m, weight.dtype)
    if bias is None:
        return none
    b_name = _store_conv_bias(ir, conv, present, bias + c.reshape(-1), conv.output[0] + "_bias")
    if b_name in quant_tab and conv.input[1] in quant_tab:
        _refresh_range(ir, conv, b_name, quant_tab, conv.input[1])
    conv.output[0] = add.output[0]
    return [add], []


def _single_value(arr):
    """The one value of ``arr`` when all its elements are equal (and there is
    at least one), else None."""
    flat = arr.reshape(-1)
    if flat.size == 0 or not np.all(flat == flat[0]):
        return None
    return flat[0]


def _p_fuse_mul_into_conv(ir, nodes, quant_tab=_NO_TAB):
    """Folds a Mul by one constant value before or after a Conv into its
    weight (and, after it, into its bias)."""
    none = [], []
    after = nodes[1].op_type == "Mul"
    conv, mul = (nodes[0], nodes[1]) if after else (nodes[1], nodes[0])
    pos = _const_operand(ir, mul)
    if pos is None:
        return none
    var = mul.input[pos[1]]
    if (after and var != conv.output[0]) or (not after and conv.input[0] != mul.output[0]):
        return none
    # A quantised model's own grid between the two (the Div of an exported
    # hard swish before a Conv, with its QuantizeLinear) is part of what
    # the model computes: the fold would drop its rounding.
    between = quant_tab.get(conv.output[0] if after else mul.output[0]) or {}
    if ir.qat and between.get("dtype") in ("int8", "int16") and between.get("scale"):
        return none
    v_shape, o_shape = ir.get_shape(var), ir.get_shape(mul.output[0])
    if not _known(v_shape) or v_shape != o_shape or not _is_const(ir, conv.input[1]):
        return none
    s = _single_value(ir.get_const(mul.input[pos[0]]))
    weight = ir.get_const(conv.input[1])
    if s is None or ir.get_dtype(mul.input[pos[0]]) != weight.dtype:
        return none
    present, bias = False, None
    if after and len(conv.input) > 2 and conv.input[2] != "":
        present, bias = _conv_bias(ir, conv, weight.shape[0], weight.dtype)
        if bias is None:
            return none
    w_name = _write(ir, conv, 1, weight * s)
    b_name = _write(ir, conv, 2, bias * s) if present else None
    _refresh_conv_ranges(ir, conv, w_name, b_name, quant_tab)
    if after:
        conv.output[0] = mul.output[0]
    else:
        conv.input[0] = var
    return [mul], []


_FLOATS = (np.float16, np.float32, np.float64)


def _p_replace_mul_add_by_bn(ir, nodes, quant_tab=_NO_TAB):
    """A Mul and an Add of per-channel constants ([C, 1, 1] and the like; a
    single value is repeated) become one BatchNormalization with mean 0,
    variance 1 and epsilon 0."""
    none = [], []
    mul, add = nodes[0], nodes[1]
    if len(mul.input) != 2 or len(add.input) != 2 or add.input[0] != mul.output[0]:
        return none
    if not (_is_const(ir, mul.input[1]) and _is_const(ir, add.input[1])):
        return none
    a, b = ir.get_const(mul.input[1]), ir.get_const(add.input[1])
    if a.dtype != b.dtype or a.dtype.type not in _FLOATS:
        return none
    # A Mul by ones or an Add of zeros passes its data through: the cleanup
    # rules take it out, which is better than a normalisation.
    if bool(np.all(a == 1)) or bool(np.all(b == 0)):
        return none
    x_shape, o_shape = ir.get_shape(mul.input[0]), ir.get_shape(add.output[0])
    # The constants' axis -3 meets the data's channel axis in a 4-D map only.
    if not _known(x_shape) or len(x_shape) != 4 or x_shape != o_shape:
        return none
    c = x_shape[1]

    def widen(arr):
        return np.full((1, c, 1, 1), arr.reshape(-1)[0], dtype=arr.dtype) if arr.size == 1 else arr

    a, b = widen(a), widen(b)
    if a.shape != b.shape or a.ndim not in (3, 4) or a.shape[-3] != c or a.size != c:
        return none
    out = add.output[0]
    ins = [mul.input[0], ir.add_const(mul.input[1] + "_scale", a.reshape(c)),
           ir.add_const(add.input[1] + "_B", b.reshape(c)),
           ir.add_const(out + "_mean", np.zeros(c, dtype=a.dtype)),
           ir.add_const(out + "_var", np.ones(c, dtype=a.dtype))]
    bn = _node(ir, "BatchNormalization", ins, [out], out + "_bn", epsilon=0.0, momentum=1.0)
    return [mul, add], [bn]


def _p_convert_where_to_sub_mul(ir, nodes, quant_tab=_NO_TAB):
    """A Where of two constant branches becomes arithmetic on its condition
    cast to the values' type: b * (X - Y) + Y, or (1 - b) * Y when X is all
    zeros. Declines for a quantised graph, for a computed branch and for
    constants whose values the arithmetic would not give back (non-finite or
    huge ones)."""
    none = [], []
    if quant_tab:
        return none
    nod = nodes[0]
    if len(nod.input) != 3:
        return none
    cond, x, y = nod.input
    out = nod.output[0]
    dtype = ir.get_dtype(x)
    if dtype is None or ir.get_dtype(y) != dtype:
        return none
    from ._compat import NP_TYPE_TO_TENSOR_TYPE

    code = NP_TYPE_TO_TENSOR_TYPE.get(np.dtype(dtype))
    if code is None:
        return none
    # The arithmetic gives back a selection only for finite values: a computed
    # branch may hold infinities or NaN (a Where often masks exactly those
    # out), so both branches must be constants of moderate size.
    consts = {}
    for name in (x, y):
        if not _is_const(ir, name):
            return none
        arr = ir.get_const(name)
        if arr.dtype.kind == "f" and (not np.all(np.isfinite(arr)) or np.any(np.abs(arr) > _WHERE_LIMIT)):
            return none
        consts[name] = arr
    # (1 - b) * Y leaves X out: only when X of zeros does not widen the result.
    zero_x = bool(np.all(consts[x] == 0))
    if zero_x:
        c_shape, o_shape = ir.get_shape(cond), ir.get_shape(out)
        zero_x = _known(c_shape) and _known(o_shape) and _broadcast(c_shape, consts[y].shape) == o_shape
    name = nod.name
    b_fp = ir.unique_name("{}_float_{}".format(cond, name))
    cast = _node(ir, "Cast", [cond], [b_fp], name + "_cast", to=code)
    sub_out = ir.unique_name(out + "_sub")
    if zero_x:
        one = ir.add_const(name + "_sub_const", np.ones(1, dtype=dtype))
        sub = _node(ir, "Sub", [one, b_fp], [sub_out], name + "_sub")
        mul = _node(ir, "Mul", [sub_out, y], [out], name + "_mul")
        return list(nodes), [cast, sub, mul]
    mul_out = ir.unique_name(out + "_mul")
    sub = _node(ir, "Sub", [x, y], [sub_out], name + "_sub")
    mul = _node(ir, "Mul", [b_fp, sub_out], [mul_out], name + "_mul")
    add = _node(ir, "Add", [mul_out, y], [out], name + "_add")
    return list(nodes), [cast, sub, mul, add]


# The largest magnitude of a constant branch of a Where that the blend
# b * (X - Y) + Y gives back to float precision.
_WHERE_LIMIT = 1e6


def _one_channel_operand(ir, node, batch_one):
    """(position, its shape, the other shape) of the one-channel operand of a
    two-input node whose other operand is a 4-D map of C > 1 channels, neither
    of them constant (batch 1 when ``batch_one``); None otherwise."""
    if len(node.input) != 2 or _is_const(ir, node.input[0]) or _is_const(ir, node.input[1]):
        return None
    a_shape, b_shape = ir.get_shape(node.input[0]), ir.get_shape(node.input[1])
    if not (_known(a_shape) and _known(b_shape)) or len(a_shape) != 4 or len(b_shape) != 4:
        return None
    if batch_one and (a_shape[0] != 1 or b_shape[0] != 1):
        return None
    if a_shape[1] == b_shape[1] or 1 not in (a_shape[1], b_shape[1]):
        return None
    return (0, a_shape, b_shape) if a_shape[1] == 1 else (1, b_shape, a_shape)


def _widen_by_ones_conv(ir, node, idx, c, weight_base, out_base, quant_tab):
    """A 1x1 Conv of ones that copies input ``idx`` of ``node`` (one channel)
    to ``c`` channels, which ``node`` then reads; its output takes a copy of
    the input's table entry. None (nothing changed) for a non-float input or
    one that a filled table has no entry for."""
    src = node.input[idx]
    dtype = ir.get_dtype(src)
    if c < 1 or dtype is None or np.dtype(dtype).type not in _FLOATS or (quant_tab and src not in quant_tab):
        return None
    weight = ir.add_const(weight_base, np.ones((c, 1, 1, 1), dtype=dtype))
    conv_out = ir.unique_name(out_base)
    conv = _node(ir, "Conv", [src, weight], [conv_out], node.name + "_conv", kernel_shape=[1, 1])
    node.input[idx] = conv_out
    if quant_tab:
        import copy

        quant_tab[conv_out] = copy.deepcopy(quant_tab[src])
    return conv


def _p_convert_mul_to_channel_pixel_mul(ir, nodes, quant_tab=_NO_TAB):
    """A Mul of a one-channel map [1, 1, H, W] and a map of C channels (batch
    1, neither constant) gets the one-channel operand as an [H, W] Reshape
    (pixel form) or copied to C channels by a 1x1 Conv of ones (channel
    form, for quantised builds and large maps off the v2 generation)."""
    none = [], []
    nod = nodes[0]
    found = _one_channel_operand(ir, nod, batch_one=True)
    if found is None:
        return none
    idx, ins_shape, other_shape = found
    a_shape = ins_shape if idx == 0 else other_shape
    if not ir.do_quantization and (a_shape[2] * a_shape[3] < 4096 or capability(ir.npu_target, "pixel_mul_large_maps")):
        reshape = _reshape(ir, nod.input[idx], ir.unique_name(nod.name + "_reshape"), ins_shape[2:],
                           nod.name + "_2reshape")
        nod.input[idx] = reshape.output[0]
        return [], [reshape]
    conv = _widen_by_ones_conv(ir, nod, idx, other_shape[1], nod.name + "_mul_weight", nod.name + "where_conv_out",
                               quant_tab)
    return ([], [conv]) if conv is not None else none


def _pad_node(ir, x, out, pads, base):
    """A zero Pad of ``x`` by the ONNX ``pads`` list, in the form of the
    model's opset (an input from opset 11 on, an attribute before)."""
    from .net_graph import default_opset

    name = ir.unique_name(base)
    if (default_opset(ir.model) or 11) >= 11:
        p = ir.add_const(name, np.array(pads, dtype=np.int64))
        return helper.make_node("Pad", [x, p], [out], name=name)
    return helper.make_node("Pad", [x], [out], name=name, pads=list(pads))


def _p_convert_conv_to_pad_conv(ir, nodes, quant_tab=_NO_TAB):
    """Takes a padding of 16 or more, or one that reaches the kernel's
    extent (``_pads_beyond_kernel``), out of a 2-D Conv into a Pad before a
    Conv that pads nothing."""
    none = [], []
    conv = nodes[0]
    x_shape = ir.get_shape(conv.input[0])
    if x_shape is None or len(x_shape) != 4 or len(conv.input) < 2:
        return none
    if str(_num(ir.get_attr(conv, "auto_pad"), "NOTSET")) not in ("NOTSET", ""):
        return none
    pads = ir.get_attr(conv, "pads")
    if not pads or len(pads) != 4 or not _is_const(ir, conv.input[1]):
        return none
    if max(pads) < 16 and not _pads_beyond_kernel(ir, conv, pads):
        return none
    weight = ir.get_const(conv.input[1])
    present, bias = _conv_bias(ir, conv, weight.shape[0], weight.dtype)
    if bias is None:
        return none
    base = conv.name + "_pads"
    pad_out = ir.unique_name(base + "_outputs")
    pad = _pad_node(ir, conv.input[0], pad_out, [0, 0, pads[0], pads[1], 0, 0, pads[2], pads[3]], base)
    b_name = conv.input[2] if present else ir.add_const(base + "_conv_b", bias)
    new = _node(ir, "Conv", [pad_out, conv.input[1], b_name], list(conv.output), base + "_conv", auto_pad="VALID",
                dilations=ir.get_attr(conv, "dilations"), group=int(_num(ir.get_attr(conv, "group"), 1)),
                kernel_shape=ir.get_attr(conv, "kernel_shape"), strides=ir.get_attr(conv, "strides"))
    return [conv], [pad, new]


# ----------------------------------------------------------------------------
# Element-wise operators, padding and reductions
# ----------------------------------------------------------------------------

def _data_and_const(ir, node):
    """(data name, constant position) of a two-input node with exactly one
    constant operand; None otherwise."""
    if len(node.input) != 2:
        return None
    c0, c1 = _is_const(ir, node.input[0]), _is_const(ir, node.input[1])
    if c0 == c1:
        return None
    return (node.input[1], 0) if c0 else (node.input[0], 1)


def _p_convert_sub_to_add(ir, nodes, quant_tab=_NO_TAB):
    """x - c becomes x + (-c) for a constant c of a signed or float type."""
    none = [], []
    sub = nodes[0]
    if len(sub.input) != 2 or _is_const(ir, sub.input[0]) or not _is_const(ir, sub.input[1]):
        return none
    c = ir.get_const(sub.input[1])
    if c.dtype.kind not in "if":
        return none
    name = sub.name + "_to_add"
    neg = ir.add_const(name + "_B", np.negative(c))
    return [sub], [_node(ir, "Add", [sub.input[0], neg], list(sub.output), name)]


def _p_convert_div_to_mul(ir, nodes, quant_tab=_NO_TAB):
    """x / c becomes x * (1 / c) for a float constant c (an integer division
    truncates and stays); declines where 1 / c overflows."""
    none = [], []
    div = nodes[0]
    if len(div.input) != 2 or _is_const(ir, div.input[0]) or not _is_const(ir, div.input[1]):
        return none
    c = ir.get_const(div.input[1])
    if c.dtype.kind != "f":
        return none
    with np.errstate(divide="ignore", over="ignore"):
        inv = (np.ones((), dtype=c.dtype) / c).astype(c.dtype)
    if np.any(~np.isfinite(inv) & np.isfinite(c) & (c != 0)):
        return none
    name = div.name + "_2mul"
    inv_name = ir.add_const(name + "_B", inv)
    return [div], [_node(ir, "Mul", [div.input[0], inv_name], list(div.output), name)]


def _p_convert_expand_to_mul(ir, nodes, quant_tab=_NO_TAB):
    """Expand(x, shape) becomes x * ones(shape), which broadcasts alike."""
    none = [], []
    exp = nodes[0]
    if len(exp.input) != 2 or not _is_const(ir, exp.input[1]):
        return none
    shape = [int(d) for d in ir.get_const(exp.input[1]).reshape(-1)]
    dtype = ir.get_dtype(exp.input[0])
    if dtype is None or np.dtype(dtype).kind not in "iuf" or any(d < 0 for d in shape):
        return none
    ones = ir.add_const(exp.name + "_B", np.ones(shape, dtype=dtype))
    return [exp], [_node(ir, "Mul", [exp.input[0], ones], list(exp.output), exp.name)]


def _p_fuse_two_elemwise(ir, nodes, quant_tab=_NO_TAB):
    """Two Adds (or two Muls) of constants in a row become one: (x + a) + b =
    x + (a + b). The constant may be either operand of each node."""
    none = [], []
    first, second = nodes[0], nodes[1]
    if first.op_type not in ("Add", "Mul"):
        qelvLog.e("Not support {}!".format(first.op_type))
    p0, p1 = _data_and_const(ir, first), _data_and_const(ir, second)
    if p0 is None or p1 is None or second.op_type != first.op_type:
        return none
    if second.input[1 - p1[1]] != first.output[0]:
        return none
    a, b = ir.get_const(first.input[p0[1]]), ir.get_const(second.input[p1[1]])
    if a.dtype != b.dtype:
        return none
    try:
        combined = a + b if first.op_type == "Add" else a * b
    except ValueError:
        return none
    _write(ir, second, p1[1], combined)
    second.input[1 - p1[1]] = p0[0]
    return [first], []


def _p_convert_sub_to_conv_sub(ir, nodes, quant_tab=_NO_TAB):
    """A Sub of a one-channel map and a map of C channels (neither constant)
    reads the one-channel operand copied to C channels by a 1x1 Conv of
    ones."""
    sub = nodes[0]
    found = _one_channel_operand(ir, sub, batch_one=False)
    if found is None:
        return [], []
    idx, _, other_shape = found
    conv = _widen_by_ones_conv(ir, sub, idx, other_shape[1], sub.name + "_sub_weight", sub.name + "_conv_out",
                               quant_tab)
    return ([], [conv]) if conv is not None else ([], [])


def _p_fuse_two_1x1_conv(ir, nodes, quant_tab=_NO_TAB):
    """Two bias-free 1x1 convolutions whose second weight is the first one
    transposed, with W0^T W0 the identity (a channel permutation, say), give
    back their input: they become a Reshape."""
    none = [], []
    conv0, conv1 = nodes[0], nodes[1]
    i_shape, o_shape = ir.get_shape(conv0.input[0]), ir.get_shape(conv1.output[0])
    if not _known(i_shape) or len(i_shape) != 4 or o_shape != i_shape or conv1.input[0] != conv0.output[0]:
        return none
    if len(conv0.input) != 2 or len(conv1.input) != 2 or not ir.same_attr(conv0, conv1):
        return none
    for attr, want in (("dilations", [1, 1]), ("kernel_shape", [1, 1]), ("pads", [0, 0, 0, 0]),
                       ("strides", [1, 1]), ("group", 1)):
        if _num(ir.get_attr(conv0, attr), want) != want:
            return none
    w = _consts(ir, [conv0.input[1], conv1.input[1]])
    if w is None or w[0].ndim != 4 or w[1].shape != (w[0].shape[1], w[0].shape[0], 1, 1):
        return none
    w0 = w[0].reshape(w[0].shape[:2]).astype(np.float64)
    if not np.array_equal(w[0], w[1].transpose(1, 0, 2, 3)):
        return none
    if not np.allclose(w0.T @ w0, np.eye(w0.shape[1]), rtol=0, atol=1e-6):
        return none
    name = conv0.name + "_2reshape"
    return list(nodes), [_reshape(ir, conv0.input[0], conv1.output[0], o_shape, name)]


def _pad_spec(ir, pad):
    """(amounts, value, mode) of a Pad of a 4-D tensor: amounts the 8 begin and
    end amounts, value the padding value (None when it is not a known
    constant); None for a Pad whose amounts are not known or that pads only
    some axes."""
    x_shape = ir.get_shape(pad.input[0])
    if not _known(x_shape) or len(x_shape) != 4:
        return None
    mode = str(_num(ir.get_attr(pad, "mode"), "constant"))
    if len(pad.input) > 1 and pad.input[1] != "":
        if not _is_const(ir, pad.input[1]) or (len(pad.input) > 3 and pad.input[3] != ""):
            return None
        amounts = ir.get_const(pad.input[1]).reshape(-1)
        if len(pad.input) > 2 and pad.input[2] != "":
            value = ir.get_const(pad.input[2]) if _is_const(ir, pad.input[2]) else None
        else:
            value = 0
    else:
        amounts = ir.get_attr(pad, "pads", ret_def_attr=False)
        if amounts is None:
            return None
        value = _num(ir.get_attr(pad, "value", ret_def_attr=False), 0.0)
    amounts = [int(a) for a in amounts]
    if len(amounts) != 8:
        return None
    if value is not None:
        value = np.asarray(value).reshape(-1)
        value = float(value[0]) if value.size == 1 else None
    return amounts, value, mode


def _spatial_pads(amounts):
    """The spatial amounts [h begin, w begin, h end, w end] of a 4-D Pad; None
    when it pads the batch or channel axes or crops (negative amounts)."""
    if any(amounts[k] != 0 for k in (0, 1, 4, 5)) or min(amounts) < 0:
        return None
    return [amounts[2], amounts[3], amounts[6], amounts[7]]


def _no_auto_pad(ir, node):
    return str(_num(ir.get_attr(node, "auto_pad", ret_def_attr=False), "NOTSET")) in ("NOTSET", "")


def _ceil_adds_window(ir, pool, hw, pads):
    """True when the pool's ``ceil_mode`` gives it a last window that begins
    past the real map padded by ``pads``: such a window sees only padding,
    which a Pad node holds as values but the pool's own padding does not, so
    the two disagree there."""
    if not int(_num(ir.get_attr(pool, "ceil_mode"), 0)):
        return False
    kernel = list(_num(ir.get_attr(pool, "kernel_shape"), []))
    strides = list(_num(ir.get_attr(pool, "strides", ret_def_attr=False), [1] * len(kernel)))
    dilations = list(_num(ir.get_attr(pool, "dilations", ret_def_attr=False), [1] * len(kernel)))
    if len(kernel) != 2 or len(strides) != 2 or len(dilations) != 2:
        return True
    for k in range(2):
        span = hw[k] + pads[k] + pads[k + 2] - (dilations[k] * (kernel[k] - 1) + 1)
        if span % strides[k]:
            return True
    return False


def _pads_beyond_kernel(ir, node, pads):
    """True when one of ``pads`` ([h begin, w begin, h end, w end]) reaches
    the extent of the node's kernel (dilated) or more: a window there would
    read padding alone, which no NPU's convolution windows take (zq1530's
    tiling refused it)."""
    kernel = _num(ir.get_attr(node, "kernel_shape", ret_def_attr=False), None)
    if kernel is None and node.op_type == "Conv" and _is_const(ir, node.input[1]):
        kernel = _const_dims(ir, node.input[1])[2:]
    if not kernel or len(kernel) != 2:
        return True
    dilations = list(_num(ir.get_attr(node, "dilations", ret_def_attr=False), [1, 1]))
    extent = [d * (k - 1) + 1 for k, d in zip(kernel, dilations)]
    return any(pads[k] >= extent[k % 2] for k in range(4))


def _p_fuse_pad_into_conv(ir, nodes, quant_tab=_NO_TAB):
    """Folds a zero Pad of the height and width (below 16 on each side) into
    a Conv or AveragePool that pads nothing itself; the AveragePool then
    counts the padding, as it counted the zeros."""
    none = [], []
    pad, nod = nodes[0], nodes[1]
    spec = _pad_spec(ir, pad)
    if spec is None or nod.input[0] != pad.output[0] or not _no_auto_pad(ir, nod):
        return none
    amounts, value, mode = spec
    spatial = _spatial_pads(amounts)
    if mode != "constant" or value != 0 or spatial is None or max(spatial) >= 16:
        return none
    if any(_num(ir.get_attr(nod, "pads"), [0, 0, 0, 0])):
        return none
    if _pads_beyond_kernel(ir, nod, spatial):
        return none
    if nod.op_type == "AveragePool" and _num(ir.get_attr(nod, "count_include_pad"), 0) == 1:
        return none
    if nod.op_type == "AveragePool" and _ceil_adds_window(ir, nod, ir.get_shape(pad.input[0])[2:], spatial):
        return none
    ir.set_attr(nod, "pads", spatial)
    if nod.op_type == "AveragePool":
        ir.set_attr(nod, "count_include_pad", 1)
    nod.input[0] = pad.input[0]
    return [pad], []


def _p_fuse_pad_into_maxpool(ir, nodes, quant_tab=_NO_TAB):
    """Folds a Pad of the height and width into the MaxPool after it. A Pad of
    -inf is the MaxPool's own padding; an edge Pad gives the same maxima when
    every window still reaches the border (padding below the kernel, no
    dilation); a Pad of
    zeros gives them where the values padded are known never to be negative
    and the padding stays below the kernel. Other pads change the border
    maxima and stay."""
    none = [], []
    pad, pool = nodes[0], nodes[1]
    spec = _pad_spec(ir, pad)
    if spec is None or pool.input[0] != pad.output[0] or len(pool.output) != 1 or not _no_auto_pad(ir, pool):
        return none
    amounts, value, mode = spec
    spatial = _spatial_pads(amounts)
    if spatial is None:
        return none
    old = list(_num(ir.get_attr(pool, "pads"), [0, 0, 0, 0]))
    new = [a + b for a, b in zip(spatial, old)]
    kernel = ir.get_attr(pool, "kernel_shape")
    if not kernel or len(kernel) != 2 or len(old) != 4:
        return none
    if _ceil_adds_window(ir, pool, ir.get_shape(pad.input[0])[2:], new):
        return none
    if mode == "constant" and value == -np.inf:
        pass  # the MaxPool's own padding: exact
    elif mode == "edge":
        dilations = _num(ir.get_attr(pool, "dilations", ret_def_attr=False), [1, 1])
        if list(dilations) != [1, 1] or not all(new[k] < kernel[k % 2] for k in range(4)):
            return none
    elif mode == "constant" and value == 0:
        # The pool's own padding is skipped, where the Pad's zeros take part:
        # the two agree only on values known never to be negative, and while
        # no window lies in the padding alone.
        if not all(new[k] < kernel[k % 2] for k in range(4)) or not _never_negative(ir, pad.input[0]):
            return none
    else:
        return none
    ir.set_attr(pool, "pads", new)
    pool.input[0] = pad.input[0]
    return [pad], []


# Operators none of whose outputs is below 0, whatever they read.
_NEVER_NEGATIVE_OPS = frozenset(("Relu", "Sigmoid", "Softmax", "cxSoftmax13", "Exp", "Abs", "Softplus",
                                 "HardSigmoid", "Sqrt"))
# Operators whose first output holds values, maxima or averages of their
# first input's values: never negative where that input is not.
_SIGN_KEEPING_OPS = frozenset(("MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool", "Reshape",
                               "Transpose", "Flatten", "Squeeze", "Unsqueeze", "Slice", "Identity", "Dropout",
                               "SpaceToDepth", "DepthToSpace"))


def _never_negative(ir, name, depth=16):
    """True when every value of the tensor ``name`` is known to be 0 or
    more: a constant of such values, or the output of an operator that gives
    no other (a Relu, a Clip whose minimum is 0 or more, a Pad of such values
    by a constant 0 or more, a Concat of such tensors, a pool or move of
    one)."""
    if depth <= 0 or not name:
        return False
    if name in ir.consts:
        values = ir.get_const(name)
        return values is not None and bool(np.all(np.asarray(values) >= 0))
    producers = ir.pre_nodes(name)
    if len(producers) != 1:
        return False
    node = producers[0]
    op = node.op_type
    if op in _NEVER_NEGATIVE_OPS:
        return True
    if op in _SIGN_KEEPING_OPS:
        return _never_negative(ir, node.input[0], depth - 1)
    if op == "Concat":
        return all(_never_negative(ir, i, depth - 1) for i in node.input)
    if op == "Clip":
        if len(node.input) > 1:
            low = node.input[1] if node.input[1] else None
            if low is None or low not in ir.consts:
                return False
            low = ir.get_const(low)
        else:
            low = ir.get_attr(node, "min", ret_def_attr=False)
        return low is not None and bool(np.all(np.asarray(low) >= 0))
    if op == "Pad":
        spec = _pad_spec(ir, node)
        return spec is not None and spec[2] in ("constant", "edge", "reflect") and \
            (spec[2] != "constant" or (spec[1] is not None and spec[1] >= 0)) and \
            _never_negative(ir, node.input[0], depth - 1)
    return False


def _reduce_axes(ir, node, rank):
    """The axes (0 to rank - 1, sorted) that a Reduce node reduces, from its
    attribute or (ReduceSum from opset 13, the others from 18) its constant
    input; None when they are not known or the node reduces nothing."""
    from .net_graph import default_opset

    opset = default_opset(ir.model) or 13
    as_input = opset >= (13 if node.op_type == "ReduceSum" else 18)
    if as_input and len(node.input) > 1 and node.input[1] != "":
        if not _is_const(ir, node.input[1]):
            return None
        axes = [int(a) for a in ir.get_const(node.input[1]).reshape(-1)]
    elif as_input:
        axes = []
    else:
        axes = list(_num(ir.get_attr(node, "axes", ret_def_attr=False), []))
    if not axes:
        if _num(ir.get_attr(node, "noop_with_empty_axes", ret_def_attr=False), 0):
            return None
        return list(range(rank))
    axes = sorted(a + rank if a < 0 else a for a in axes)
    if any(a < 0 or a >= rank for a in axes) or len(set(axes)) != len(axes):
        return None
    return axes


def _p_convert_reduce_sum_to_conv(ir, nodes, quant_tab=_NO_TAB):
    """A ReduceSum of a 4-D map over one axis becomes a convolution with a
    weight of ones: over the channels a 1x1 Conv to one channel, over the
    height or width (at most 31) a depthwise Conv spanning it."""
    none = [], []
    red = nodes[0]
    in_shape, out_shape = ir.get_shape(red.input[0]), ir.get_shape(red.output[0])
    if not _known(in_shape) or len(in_shape) != 4 or out_shape is None:
        return none
    axes = _reduce_axes(ir, red, 4)
    if axes is None or len(axes) != 1 or axes[0] == 0:
        return none
    dtype = ir.get_dtype(red.input[0])
    if dtype is None or np.dtype(dtype).type not in _FLOATS:
        return none
    axis = axes[0]
    keepdims = _num(ir.get_attr(red, "keepdims"), 1)
    group = 1 if axis == 1 else in_shape[1]
    k_shape = [group, 1, 1, 1]
    k_shape[axis] = in_shape[axis]
    if k_shape[2] > 31 or k_shape[3] > 31:
        return none
    if keepdims != 1 and not _known(out_shape):
        return none
    name = red.name + "_2conv"
    weight = ir.add_const(name + "_weight", np.ones(k_shape, dtype=dtype))
    conv_out = red.output[0] if keepdims == 1 else ir.unique_name(name + "_out")
    conv = _node(ir, "Conv", [red.input[0], weight], [conv_out], name, kernel_shape=k_shape[2:], group=group,
                 strides=[1, 1], pads=[0, 0, 0, 0], dilations=[1, 1])
    added = [conv]
    if keepdims != 1:
        added.append(_reshape(ir, conv_out, red.output[0], out_shape, name + "_after"))
    return [red], added


def _kept_shape(ir, node):
    """The output shape of a Reduce, ArgMin or ArgMax with keepdims 1; None
    when its input shape or axes are not known."""
    in_shape = ir.get_shape(node.input[0])
    if not _known(in_shape):
        return None
    rank = len(in_shape)
    if node.op_type in ("ArgMax", "ArgMin"):
        axis = int(_num(ir.get_attr(node, "axis"), 0))
        axes = [axis + rank if axis < 0 else axis]
    else:
        axes = _reduce_axes(ir, node, rank)
    if axes is None:
        return None
    return [1 if k in axes else d for k, d in enumerate(in_shape)]


def _p_convert_keepdims_to_1(ir, nodes, quant_tab=_NO_TAB):
    """A Reduce, ArgMin or ArgMax with keepdims 0 keeps its reduced axes, and a
    Reshape drops them again, behind the Casts that follow it alone (they
    then carry the kept axes)."""
    none = [], []
    nod = nodes[0]
    if _num(ir.get_attr(nod, "keepdims"), 1) == 1:
        return none
    o_shape = ir.get_shape(nod.output[0])
    if not _known(o_shape):
        return none
    last, passed = nod, []
    while last.output[0] not in ir.outputs:
        readers = ir.next_nodes(last)
        if len(readers) != 1 or readers[0].op_type != "Cast":
            break
        passed.append(last.output[0])
        last = readers[0]
    if passed:
        kept = _kept_shape(ir, nod)
        if kept is None:
            return none
        recorded = {vi.name for vi in ir.model.graph.value_info}
        for name in passed:
            if name in recorded:
                ir.set_shape(name, kept)
            elif name in ir.operands:
                ir.operands[name].shape = list(kept)
    out = last.output[0]
    kept_name = ir.unique_name(out + "_shape_keep")
    reshape = _reshape(ir, kept_name, out, o_shape, nod.name + "_reshape")
    last.output[0] = kept_name
    ir.set_attr(nod, "keepdims", 1)
    return [], [reshape]


# ----------------------------------------------------------------------------
# Convolution shape and resize
# ----------------------------------------------------------------------------

def _p_convert_group_conv2d_to_conv2d(ir, nodes, quant_tab=_NO_TAB):
    """A grouped 2-D Conv (at most 512 groups, 1024 input channels, not
    depthwise) becomes a dense Conv with the block-diagonal weight."""
    none = [], []
    gconv = nodes[0]
    in_shape = ir.get_shape(gconv.input[0])
    if not _known(in_shape) or len(in_shape) != 4 or not _is_const(ir, gconv.input[1]):
        return none
    group = int(_num(ir.get_attr(gconv, "group"), 1))
    if group == 1 or group == in_shape[1] or group > 512 or in_shape[1] > 1024:
        return none
    w = ir.get_const(gconv.input[1])
    if w.ndim != 4 or w.shape[0] % group or w.shape[1] * group != in_shape[1]:
        return none
    if len(gconv.input) > 2 and gconv.input[2] != "" and not _is_const(ir, gconv.input[2]):
        return none
    co, cg = w.shape[:2]
    per = co // group
    dense = np.zeros((co, cg * group) + w.shape[2:], dtype=w.dtype)
    for idx in range(group):
        dense[idx * per:(idx + 1) * per, idx * cg:(idx + 1) * cg] = w[idx * per:(idx + 1) * per]
    name = gconv.name + "_to_conv2d"
    told = getattr(ir, "dense_groups", None)
    if told is not None:
        told.append((gconv.name or gconv.output[0], group, int(w.size), int(dense.size)))
    inputs = [gconv.input[0], ir.add_const(name + "_weight", dense)] + list(gconv.input[2:3])
    conv = _node(ir, "Conv", inputs, [gconv.output[0]], name,
                 dilations=ir.get_attr(gconv, "dilations"), group=1, kernel_shape=ir.get_attr(gconv, "kernel_shape"),
                 strides=ir.get_attr(gconv, "strides"),
                 **_padding(ir.get_attr(gconv, "auto_pad"), ir.get_attr(gconv, "pads")))
    return list(nodes), [conv]


def _p_deconv_to_cxconvtransposepad_conv(ir, nodes, quant_tab=_NO_TAB):
    """On the lite and v2 generations, a 2-D ConvTranspose whose first stride
    is not 1, 2, 4 or 8 becomes cxConvTransposePad (the input spread by the
    strides and padded) and a stride-1 Conv with the weight turned for a
    direct convolution. Only one group and no dilation."""
    none = [], []
    from qelv.base.custom_op.custom_op import host_computes

    if not capability(ir.npu_target, "deconv_pad_rewrite") or not host_computes("cxConvTransposePad"):
        return none
    node = nodes[0]
    x, w_in = node.input[0], node.input[1]
    i_shape = ir.get_shape(x)
    if i_shape is None or len(i_shape) != 4 or not _is_const(ir, w_in):
        return none
    strides = ir.get_attr(node, "strides")
    if strides[0] in (1, 2, 4, 8):
        return none
    dilations, kernel_shape = ir.get_attr(node, "dilations"), ir.get_attr(node, "kernel_shape")
    pads, group = ir.get_attr(node, "pads"), int(_num(ir.get_attr(node, "group"), 1))
    output_padding = ir.get_attr(node, "output_padding")
    if group != 1 or any(d != 1 for d in dilations) or ir.get_attr(node, "output_shape", ret_def_attr=False):
        return none
    if not _no_auto_pad(ir, node):
        return none
    w = ir.get_const(w_in)
    if w.ndim != 4:
        return none
    y = node.output[0]
    pad_out = ir.unique_name(y + "_pad")
    pad = _node(ir, "cxConvTransposePad", [x], [pad_out], node.name + "_pad", auto_pad="NOTSET",
                dilations=dilations, group=group, kernel_shape=kernel_shape, output_padding=output_padding,
                pads=pads, strides=strides)
    w_name = _write(ir, node, 1, w.transpose(1, 0, 2, 3)[:, :, ::-1, ::-1])
    conv = helper.make_node("Conv", [pad_out, w_name] + list(node.input[2:3]), [y], name=node.name,
                            auto_pad="NOTSET", strides=[1, 1], kernel_shape=kernel_shape, pads=[0, 0, 0, 0],
                            dilations=dilations, group=group)
    return [node], [pad, conv]


def _get_bilinear_filter(filter_shape, upscale_factor, mode):
    """The R x C bilinear kernel of an upsampling by ``upscale_factor``."""
    f = upscale_factor
    k = 2 * f - f % 2
    if k % 2 == 1 or mode == "asymmetric":
        c = f - 1
    elif mode in ("pytorch_half_pixel", "half_pixel"):
        c = f - 0.5
    else:
        qelvLog.e("Not support mode='{}'!".format(mode))
    rows, cols = filter_shape[0], filter_shape[1]
    x = 1 - np.abs(np.arange(rows) - c) / f
    y = 1 - np.abs(np.arange(cols) - c) / f
    return np.outer(x, y).astype(np.float64)


def _get_nearest_filter(filter_shape, upscale_factor, mode):
    """The nearest-neighbour kernel of an upsampling by 2: its middle 2 x 2
    block is one."""
    if upscale_factor % 2 == 0 and mode not in ("asymmetric", "pytorch_half_pixel", "half_pixel"):
        qelvLog.e("Not support mode='{}'!".format(mode))
    filt = np.zeros((filter_shape[0], filter_shape[1]), dtype=np.float64)
    filt[1:3, 1:3] = 1
    return filt


def _nearest_picks_blocks(length, factor, ct_mode, nearest_mode):
    """Whether ONNX's nearest Resize of an axis of ``length`` values by the
    whole ``factor`` reads input o // factor for output o, as the transposed
    convolution's 2 x 2 block of ones does (half_pixel with floor, or
    asymmetric with ceil, reads others)."""
    o = np.arange(length * factor, dtype=np.float64)
    src = o / factor if ct_mode == "asymmetric" else (o + 0.5) / factor - 0.5
    src = src.astype(np.float32).astype(np.float64)
    picks = {"floor": np.floor, "ceil": np.ceil, "round_prefer_ceil": lambda v: np.floor(v + 0.5),
             "round_prefer_floor": lambda v: np.ceil(v - 0.5)}.get(nearest_mode)
    if picks is None:
        return False
    return np.array_equal(np.clip(picks(src), 0, length - 1), o // factor)


def _resize_scales(ir, resize, in_shape):
    """The per-axis factors of a Resize, from its scales or sizes constant;
    None when neither is a known constant."""
    if len(resize.input) > 3 and resize.input[3] != "":
        if not _is_const(ir, resize.input[3]) or not _known(in_shape):
            return None
        sizes = ir.get_const(resize.input[3]).astype(np.float64).reshape(-1)
        if sizes.size != len(in_shape):
            return None
        return sizes / np.array(in_shape, dtype=np.float64)
    if len(resize.input) > 2 and _is_const(ir, resize.input[2]):
        return ir.get_const(resize.input[2]).astype(np.float64).reshape(-1)
    return None


def _p_convert_resize_to_deconv(ir, nodes, quant_tab=_NO_TAB):
    """At optimisation level 3, a linear Resize of the height and width by 2
    or 4, or a nearest one by 2 whose modes pick 2 x 2 blocks, becomes a depthwise ConvTranspose with the
    interpolation filter. A linear one reads its input edge-padded by one
    value on each side, whose outputs are cropped: the borders are the
    Resize's clamped ones, and the ConvTranspose gives what the Resize
    gives everywhere. A linear one of a build of integer layers (calibrated
    or QAT) stays a Resize: its taps (3/16 and 1/16 of a largest 9/16 by 2)
    are no whole codes at the step of integer weights, and the exact
    interpolation of the CPU's integer Resize would give way to values a
    code off it."""
    none = [], []
    if ir.opt_level < 3:
        return none
    resize = nodes[0]
    in_shape, out_shape = ir.get_shape(resize.input[0]), ir.get_shape(resize.output[0])
    if not _known(in_shape) or len(in_shape) != 4 or not _known(out_shape):
        return none
    s = _resize_scales(ir, resize, in_shape)
    if s is None or s.size != 4 or s[0] != 1 or s[1] != 1 or not s[2] > 1 or s[2] != s[3]:
        return none
    scale = s[2]
    ct_mode = str(_num(ir.get_attr(resize, "coordinate_transformation_mode"), "half_pixel"))
    mode = str(_num(ir.get_attr(resize, "mode"), "nearest"))
    cts = ("asymmetric", "pytorch_half_pixel", "half_pixel")
    if not ((mode == "linear" and scale in (2, 4) and ct_mode in cts) or
            (mode == "nearest" and scale == 2 and ct_mode in cts)):
        return none
    scale = int(scale)
    if mode == "linear" and ir.settings.integer_layers:
        return none
    if mode == "nearest":
        nearest_mode = str(_num(ir.get_attr(resize, "nearest_mode"), "round_prefer_floor"))
        if not all(_nearest_picks_blocks(d, scale, ct_mode, nearest_mode) for d in in_shape[2:]):
            return none
    dtype = ir.get_dtype(resize.input[0])
    if dtype is None or np.dtype(dtype).type not in _FLOATS:
        return none
    k = 2 * scale - scale % 2
    filt = (_get_bilinear_filter if mode == "linear" else _get_nearest_filter)([k, k, 1, 1], scale, ct_mode)
    channels = out_shape[1]
    weight = np.repeat(filt.astype(dtype).reshape(1, 1, k, k), channels, axis=0)
    name = resize.name + "_2deconv"
    w_name = ir.add_const(name + "_weight", weight)
    pads = [1, 1, 1, 1] if scale == 2 else [3, 3, 1, 1]
    added, source = [], resize.input[0]
    if mode == "linear":
        # The clamped borders: the input's first and last rows and columns
        # repeated once, and the outputs they add beyond the Resize's cut.
        pads = [3, 3, 3, 3] if scale == 2 else [7, 7, 5, 5] if ct_mode == "asymmetric" else [6, 6, 6, 6]
        source = ir.unique_name(name + "_edge")
        pad_amounts = ir.add_const(name + "_edge_pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64))
        added.append(_node(ir, "Pad", [resize.input[0], pad_amounts], [source], name + "_edge", mode="edge"))
        if quant_tab is not _NO_TAB and resize.input[0] in quant_tab:
            quant_tab[source] = copy.deepcopy(quant_tab[resize.input[0]])
    deconv = _node(ir, "ConvTranspose", [source, w_name], [resize.output[0]], name, auto_pad="NOTSET",
                   strides=[scale, scale], kernel_shape=[k, k], pads=pads, group=channels)
    return [resize], added + [deconv]


def _1x1_resize_to_tile_size(x, MAX_FM_SIZE, MAX_KERNEL_SIZE):
    """Factors of ``x``, each at most ``MAX_KERNEL_SIZE`` (largest first), or
    an empty list when there are none or ``x`` is above ``MAX_FM_SIZE``."""
    if x > MAX_FM_SIZE:
        return []
    if x <= MAX_KERNEL_SIZE:
        return [x]
    tiles, tile_x = [], x
    while tile_x > MAX_KERNEL_SIZE:
        for k in range(MAX_KERNEL_SIZE, 1, -1):
            if tile_x % k == 0:
                break
        else:
            return []
        tiles.append(k)
        tile_x //= k
        if tile_x <= MAX_KERNEL_SIZE:
            tiles.append(tile_x)
    return tiles


def _p_convert_1x1_resize_to_tile(ir, nodes, quant_tab=_NO_TAB):
    """A Resize of a 1 x 1 map repeats its one pixel: a chain of up to three
    Tile nodes with factors of at most 8 up to an output of 512 x 512."""
    none = [], []
    resize = nodes[0]
    i_shape, o_shape = ir.get_shape(resize.input[0]), ir.get_shape(resize.output[0])
    if not (_known(i_shape) and _known(o_shape)) or len(i_shape) != 4 or len(o_shape) != 4:
        return none
    if i_shape[2:] != [1, 1] or o_shape[:2] != i_shape[:2] or min(o_shape[2:]) < 1:
        return none
    if str(_num(ir.get_attr(resize, "coordinate_transformation_mode"), "")) == "tf_crop_and_resize":
        return none
    h_tiles = _1x1_resize_to_tile_size(o_shape[2], 512, 8)
    w_tiles = _1x1_resize_to_tile_size(o_shape[3], 512, 8)
    if not h_tiles or not w_tiles or max(len(h_tiles), len(w_tiles)) > 3:
        return none
    n = max(len(h_tiles), len(w_tiles))
    h_tiles += [1] * (n - len(h_tiles))
    w_tiles += [1] * (n - len(w_tiles))
    name = resize.name + "_2tile"
    added, src = [], resize.input[0]
    for i in range(n):
        reps = ir.add_const("{}_repeats_{}".format(name, i), np.array([1, 1, h_tiles[i], w_tiles[i]], np.int64))
        last = i == n - 1
        dst = resize.output[0] if last else ir.unique_name("{}_tile_out_{}".format(name, i))
        added.append(_node(ir, "Tile", [src, reps], [dst], name if n == 1 else "{}_tile_{}".format(name, i)))
        src = dst
    return [resize], added


def _p_convert_3dconv_to_2dconv(ir, nodes, quant_tab=_NO_TAB):
    """A 3-D Conv (one group, no depth padding or dilation) becomes a 2-D Conv
    over the depth folded into the channels: a Reshape, a Conv whose weight
    places the depth taps of every output depth, and a Reshape back."""
    none = [], []
    conv = nodes[0]
    if not _is_const(ir, conv.input[1]):
        return none
    in_shape, out_shape = ir.get_shape(conv.input[0]), ir.get_shape(conv.output[0])
    if len(_const_dims(ir, conv.input[1])) != 5 or not (_known(in_shape) and _known(out_shape)) or len(in_shape) != 5:
        return none
    strides, dilations = ir.get_attr(conv, "strides"), ir.get_attr(conv, "dilations")
    pads, group = ir.get_attr(conv, "pads"), int(_num(ir.get_attr(conv, "group"), 1))
    auto_pad = str(_num(ir.get_attr(conv, "auto_pad"), "NOTSET"))
    if group != 1 or pads[0] != 0 or pads[3] != 0 or dilations[0] != 1 or auto_pad not in ("NOTSET", "VALID"):
        return none
    weight = ir.get_const(conv.input[1])
    present, bias = _conv_bias(ir, conv, weight.shape[0], weight.dtype)
    if bias is None:
        return none
    n, ci, di, h, w = in_shape
    co, do = out_shape[1], out_shape[2]
    kd, kh, kw = weight.shape[2:]
    if co * do * ci * di * kh * kw > _MAX_FOLDED_WEIGHT or (do - 1) * strides[0] + kd > di:
        return none
    new_weight = np.zeros((co * do, ci * di, kh, kw), dtype=weight.dtype)
    for o in range(do):
        for c in range(ci):
            start = c * di + o * strides[0]
            new_weight[o::do, start:start + kd] = weight[:, c]
    base = conv.name
    r1_name = ir.unique_name(base + "reshape_1")
    reshape_1 = _reshape(ir, conv.input[0], r1_name, [n, ci * di, h, w], r1_name)
    c2_name = ir.unique_name(base + "_2d")
    conv_in = [r1_name, ir.add_const(c2_name + "_weight", new_weight),
               ir.add_const(c2_name + "_bias", np.repeat(bias, do))]
    conv2d = helper.make_node("Conv", conv_in, [c2_name], name=c2_name, dilations=list(dilations[1:]), group=1,
                              kernel_shape=[kh, kw], strides=list(strides[1:]),
                              **_padding(auto_pad, [pads[1], pads[2], pads[4], pads[5]]))
    reshape_2 = _reshape(ir, c2_name, conv.output[0], out_shape, base + "reshape_2")
    return [conv], [reshape_1, conv2d, reshape_2]


# The largest weight (in elements) that folding a dimension into the
# channels builds.
_MAX_FOLDED_WEIGHT = 1 << 26


def _channel_to_space_weight(c, b, dcr):
    """The [c*b*b, c, b, b] ConvTranspose weight that moves channels to space
    like DepthToSpace in DCR or CRD order: one 1 per input channel."""
    big = c * b * b
    eye = np.eye(big, dtype=np.float32)
    if dcr:
        return np.ascontiguousarray(eye.reshape(big, b, b, c).transpose(0, 3, 1, 2))
    return eye.reshape(big, c, b, b)


def _space_deconv(ir, x, y, weight, b, base):
    w_name = ir.add_const(base + ("_weight" if base.endswith("_2_deconv") else "_w"), weight)
    return _node(ir, "ConvTranspose", [x, w_name], [y], base, auto_pad="NOTSET", strides=[b, b],
                 kernel_shape=[b, b], pads=[0, 0, 0, 0], group=1)


def _p_replace_transpose_by_deconv(ir, nodes, quant_tab=_NO_TAB):
    """The pixel shuffle Reshape [n, c, b, b, h, w], Transpose [0, 1, 4, 2, 5,
    3], Reshape [n, c, h*b, w*b] becomes one ConvTranspose that moves channels
    to space."""
    none = [], []
    reshape0, transpose, reshape1 = nodes
    s0, s1 = ir.get_shape(reshape0.output[0]), ir.get_shape(reshape1.output[0])
    perm = ir.get_attr(transpose, "perm")
    if not (_known(s0) and _known(s1)) or len(s0) != 6 or len(s1) != 4 or list(perm or []) != [0, 1, 4, 2, 5, 3]:
        return none
    batch, c, b1, b2, h, w = s0
    if b1 != b2 or s1 != [batch, c, h * b1, w * b1]:
        return none
    if ir.get_shape(reshape0.input[0]) != [batch, c * b1 * b1, h, w]:
        return none
    dtype = ir.get_dtype(reshape0.input[0])
    if dtype is None or np.dtype(dtype).type not in _FLOATS:
        return none
    weight = _channel_to_space_weight(c, b1, dcr=False).astype(dtype)
    deconv = _space_deconv(ir, reshape0.input[0], reshape1.output[0], weight, b1, transpose.name + "_2_deconv")
    return list(nodes), [deconv]


def _p_convert_depth2space_to_deconv2d(ir, nodes, quant_tab=_NO_TAB):
    """A DepthToSpace (block size up to 8; 2, 4 or 8 on lite and v2) becomes
    a ConvTranspose that moves channels to space in its DCR or CRD order."""
    none = [], []
    d2s = nodes[0]
    b = ir.get_attr(d2s, "blocksize", ret_def_attr=False)
    if not isinstance(b, (int, np.integer)) or isinstance(b, bool) or b < 1 or b > 8:
        return none
    blocks = capability(ir.npu_target, "depth_to_space_blocks")
    if blocks and b not in blocks:
        return none
    in_shape = ir.get_shape(d2s.input[0])
    if not _known(in_shape) or len(in_shape) != 4 or in_shape[1] % (b * b):
        return none
    dtype = ir.get_dtype(d2s.input[0])
    if dtype is None or np.dtype(dtype).type not in _FLOATS:
        return none
    dcr = str(_num(ir.get_attr(d2s, "mode"), "DCR")) == "DCR"
    weight = _channel_to_space_weight(in_shape[1] // (b * b), b, dcr).astype(dtype)
    return [d2s], [_space_deconv(ir, d2s.input[0], d2s.output[0], weight, b, d2s.name + "_to_deconv")]


# ----------------------------------------------------------------------------
# Pooling
# ----------------------------------------------------------------------------

def _tile_global_avgpool_to_conv(i, kernel_size=7):
    """Stages that bring an axis of ``i`` down to 1 by windows of at most
    ``kernel_size`` with stride ``kernel_size``: (kernels, zero padding
    added before each stage)."""
    kernels, pads = [], []
    while i > 1:
        if i <= kernel_size:
            kernels.append(i)
            pads.append(0)
            i = 1
        elif i % kernel_size == 0:
            kernels.append(kernel_size)
            pads.append(0)
            i //= kernel_size
        else:
            up = -(-i // kernel_size)
            kernels.append(kernel_size)
            pads.append(up * kernel_size - i)
            i = up
    return kernels, pads


def _global_avgpool_to_conv_tile(x):
    """(tilex, tiley, tilez, pad): the smallest size at or above ``x`` that
    is a product of two (up to 49) or three (up to 343) factors of at most
    7, those factors and the padding to it; (0, 0, 0, 0) above 343."""
    if x > 343:
        return 0, 0, 0, 0
    if x <= 7:
        return x, 1, 1, 0
    old = x
    if x <= 49:
        while True:
            for i in range(1, 8):
                if x % i == 0 and x // i <= 7:
                    return i, x // i, 1, x - old
            x += 1
    while True:
        found = None
        for i in range(1, 8):
            if x % i == 0 and x // i <= 49:
                y = x // i
                for j in range(1, 8):
                    if y % j == 0 and y // j <= 7:
                        found = (i, j, y // j, x - old)
                        break
        if found:
            return found
        x += 1


def _stage_entries(quant_tab, names, template):
    import copy

    for name in names:
        entry = copy.deepcopy(template)
        if "name" in entry:
            entry["name"] = name
        quant_tab[name] = entry


def _p_convert_global_avgpool_to_conv2(ir, nodes, quant_tab=_NO_TAB):
    """A GlobalAveragePool becomes a chain of depthwise convolutions with
    kernels of at most 7 and stride 7 (zero padding where an axis is no
    multiple of 7) whose constant weights multiply to 1 / (H * W); a 1 x 1
    map is passed through."""
    none = [], []
    pool = nodes[0]
    in0, out0 = pool.input[0], pool.output[0]
    in_shape = ir.get_shape(in0)
    if not _known(in_shape) or len(in_shape) != 4:
        return none
    _, c, h, w = in_shape
    if h == 1 and w == 1:
        from .cleanup_rules import remove_invalid_node

        return remove_invalid_node(ir, nodes, quant_tab)
    dtype = ir.get_dtype(in0)
    if dtype is None or np.dtype(dtype).type not in _FLOATS:
        return none
    template = quant_tab.get(out0) if in0 in quant_tab and out0 in quant_tab else None
    if quant_tab and template is None:
        return none
    hk, hp = _tile_global_avgpool_to_conv(h)
    wk, wp = _tile_global_avgpool_to_conv(w)
    n = max(len(hk), len(wk))
    hk, hp = hk + [1] * (n - len(hk)), hp + [0] * (n - len(hp))
    wk, wp = wk + [1] * (n - len(wk)), wp + [0] * (n - len(wp))
    conv_w = (1.0 / (h * w)) ** (1.0 / n)
    name = pool.name + "_2conv"
    added, src = [], in0
    for i in range(n):
        weight = ir.add_const("{}_weight{}".format(name, i), np.full((c, 1, hk[i], wk[i]), conv_w, dtype=dtype))
        dst = out0 if i == n - 1 else ir.unique_name("{}_{}".format(name, i))
        if dst != out0 and quant_tab:
            _stage_entries(quant_tab, [dst], template)
        ph, pw = hp[i], wp[i]
        added.append(helper.make_node("Conv", [src, weight], [dst], name=ir.unique_name(dst), auto_pad="NOTSET",
                                      strides=[7, 7], kernel_shape=[hk[i], wk[i]],
                                      pads=[ph // 2, pw // 2, ph - ph // 2, pw - pw // 2], group=c))
        src = dst
    return [pool], added


def _global_maxpooling_to_tile(x, MAX_FM_SIZE, MAX_KERNEL_SIZE, MAX_PAD_SIZE):
    """Stages (kernels, end padding) that bring an axis of ``x`` down to 1 by
    windows of at most ``MAX_KERNEL_SIZE`` whose stride is their kernel."""
    if x > MAX_FM_SIZE:
        return [], []
    if x <= MAX_KERNEL_SIZE:
        return [x], [0]
    tiles, pads = [], []
    while x > MAX_KERNEL_SIZE:
        ksize = MAX_KERNEL_SIZE
        tile_x = -(-x // MAX_KERNEL_SIZE)
        if tile_x < MAX_KERNEL_SIZE:
            for k in range(MAX_KERNEL_SIZE, 0, -1):
                if x % k == 0 and k * tile_x == x:
                    ksize = k
                    tile_x = x // k
                    break
        pad = tile_x * ksize - x
        if pad > MAX_PAD_SIZE:
            qelvLog.e("Get pad size({}) > MAX_PAD_SIZE({})!".format(pad, MAX_PAD_SIZE))
        tiles.append(ksize)
        pads.append(pad)
        x = tile_x
    tiles.append(x)
    pads.append(0)
    return tiles, pads


def _p_tiling_global_maxpool(ir, nodes, quant_tab=_NO_TAB):
    """A GlobalMaxPool of a map of at most 343 x 343 becomes up to three
    MaxPools with kernels of at most 7 (their stride) and end padding."""
    none = [], []
    pool = nodes[0]
    in_shape = ir.get_shape(pool.input[0])
    if not _known(in_shape) or len(in_shape) != 4:
        return none
    h, w = in_shape[2:]
    if h > 343 or w > 343:
        return none
    ht, hp = _global_maxpooling_to_tile(h, 343, 7, 7)
    wt, wp = _global_maxpooling_to_tile(w, 343, 7, 7)
    n = max(len(ht), len(wt))
    ht, hp = ht + [1] * (n - len(ht)), hp + [0] * (n - len(hp))
    wt, wp = wt + [1] * (n - len(wt)), wp + [0] * (n - len(wp))
    name = pool.name + "_2maxpool"
    out = pool.output[0]
    added, src = [], pool.input[0]
    for i in range(n):
        last = i == n - 1
        dst = out if last else ir.unique_name("{}_tile{}".format(out, i))
        added.append(_node(ir, "MaxPool", [src], [dst], name if last else "{}_tile{}".format(name, i),
                           auto_pad="NOTSET", kernel_shape=[ht[i], wt[i]], strides=[ht[i], wt[i]],
                           pads=[0, 0, hp[i], wp[i]]))
        src = dst
    return [pool], added


def _p_tiling_maxpool_helper(ir, maxpool, deep, add_nodes):
    """Splits a stride-1 MaxPool of a square kernel k of 5 or more into two of
    kernels about k / 2 (whose windows together cover k), recursively."""
    k = ir.get_attr(maxpool, "kernel_shape")[0]
    if k < 5:
        return
    add_nodes[:] = [n for n in add_nodes if n is not maxpool]
    ceil_mode = int(_num(ir.get_attr(maxpool, "ceil_mode"), 0))
    pads = list(ir.get_attr(maxpool, "pads"))
    k2 = (k + 1) // 2
    k1 = k2 + (1 if k % 2 == 0 else 0)
    p1 = [(p + 1) // 2 for p in pads]
    p2 = [p // 2 for p in pads]
    mid = ir.unique_name(maxpool.output[0] + str(deep))
    first = helper.make_node("MaxPool", list(maxpool.input), [mid], name=ir.unique_name(mid + "0"),
                             kernel_shape=[k1, k1], strides=[1, 1], pads=p1, ceil_mode=ceil_mode)
    second = helper.make_node("MaxPool", [mid], list(maxpool.output), name=ir.unique_name(mid + "1"),
                              kernel_shape=[k2, k2], strides=[1, 1], pads=p2, ceil_mode=ceil_mode)
    add_nodes.extend([first, second])
    _p_tiling_maxpool_helper(ir, first, deep + 1, add_nodes)
    _p_tiling_maxpool_helper(ir, second, deep + 1, add_nodes)


def _p_tiling_maxpool(ir, nodes, quant_tab=_NO_TAB):
    """A stride-1 2-D MaxPool with a square kernel above 7 (equal pads, no
    dilation) becomes a chain of MaxPools with kernels of 3 or 4."""
    none = [], []
    pool = nodes[0]
    kernel = ir.get_attr(pool, "kernel_shape")
    if not kernel or len(kernel) != 2 or len(pool.output) != 1:
        return none
    if any(s != 1 for s in ir.get_attr(pool, "strides")) or kernel[0] <= 7 or kernel[0] != kernel[1]:
        return none
    if not _no_auto_pad(ir, pool) or int(_num(ir.get_attr(pool, "ceil_mode"), 0)) != 0:
        return none
    dilations = ir.get_attr(pool, "dilations", ret_def_attr=False)
    pads = ir.get_attr(pool, "pads")
    if (dilations and any(d != 1 for d in dilations)) or any(p != pads[0] for p in pads):
        return none
    add_nodes = []
    _p_tiling_maxpool_helper(ir, pool, 0, add_nodes)
    return list(nodes), add_nodes


def _p_convert_reduce_mean_to_avgpool(ir, nodes, quant_tab=_NO_TAB):
    """A ReduceMean of a 4-D map over the height and width becomes a
    GlobalAveragePool; over one axis, a 1x1 Conv of 1/C (channels) or an
    AveragePool spanning the height or width; a Reshape drops the axes when
    keepdims is 0."""
    none = [], []
    red = nodes[0]
    x, y = red.input[0], red.output[0]
    in_shape, out_shape = ir.get_shape(x), ir.get_shape(y)
    if not _known(in_shape) or len(in_shape) != 4 or out_shape is None:
        return none
    axes = _reduce_axes(ir, red, 4)
    keepdims = _num(ir.get_attr(red, "keepdims"), 1)
    dtype = ir.get_dtype(x)
    if axes is None or dtype is None or np.dtype(dtype).type not in _FLOATS:
        return none
    if not keepdims and not _known(out_shape):
        return none
    name = red.name
    if axes == [2, 3]:
        gap_name = ir.unique_name(name + "_avgpool")
        gap = helper.make_node("GlobalAveragePool", [x], [y if keepdims else gap_name], name=gap_name)
        added = [gap]
        if not keepdims:
            added.append(_reshape(ir, gap_name, y, out_shape, name + "_reshape"))
        return [red], added
    if len(axes) != 1 or axes[0] == 0:
        return none
    axis = axes[0]
    out_name = y if keepdims == 1 else ir.unique_name(name + "_out")
    k_shape = [1, 1]
    if axis > 1:
        k_shape[axis - 2] = in_shape[axis]
        node = _node(ir, "AveragePool", [x], [out_name], name, auto_pad="NOTSET", strides=[1, 1],
                     kernel_shape=k_shape, pads=[0, 0, 0, 0])
    else:
        c = in_shape[1]
        w_name = ir.add_const(name + "_weight", np.full((1, c, 1, 1), 1.0 / c, dtype=dtype))
        node = _node(ir, "Conv", [x, w_name], [out_name], name, auto_pad="NOTSET", strides=[1, 1],
                     kernel_shape=[1, 1], pads=[0, 0, 0, 0])
    added = [node]
    if keepdims != 1:
        added.append(_reshape(ir, out_name, y, out_shape, name + "_after"))
    return [red], added


def _p_convert_avgpool_to_global(ir, nodes, quant_tab=_NO_TAB):
    """An AveragePool whose window is the whole unpadded map and whose output
    is 1 x 1 becomes a GlobalAveragePool."""
    none = [], []
    pool = nodes[0]
    in_shape = ir.get_shape(pool.input[0])
    if not _known(in_shape) or len(in_shape) != 4 or len(pool.output) != 1:
        return none
    out_shape = ir.get_shape(pool.output[0])
    kernel = ir.get_attr(pool, "kernel_shape")
    if list(kernel or []) != in_shape[2:] or not out_shape or out_shape[2:] != [1, 1]:
        return none
    if any(_num(ir.get_attr(pool, "pads"), [0, 0, 0, 0])) or not _no_auto_pad(ir, pool):
        return none
    gap = _node(ir, "GlobalAveragePool", [pool.input[0]], [pool.output[0]], pool.name + "_2global")
    _history(ir, [gap], pool)
    return [pool], [gap]


def _p_convert_global_avgpool_to_conv(ir, nodes, quant_tab=_NO_TAB):
    """A GlobalAveragePool as one to three depthwise convolutions whose
    kernels are the factors (at most 7) of the map's height and width and
    whose weights multiply to 1 / (H * W); maps above 343 go to the
    stride-7 chain."""
    none = [], []
    pool = nodes[0]
    x, y = pool.input[0], pool.output[0]
    in_shape = ir.get_shape(x)
    if not _known(in_shape) or len(in_shape) != 4 or min(in_shape[2:]) < 1:
        return none
    _, c, h, w = in_shape
    if h > 343 or w > 343:
        return _p_convert_global_avgpool_to_conv2(ir, nodes, quant_tab)
    dtype = ir.get_dtype(x)
    if dtype is None or np.dtype(dtype).type not in _FLOATS:
        return none
    ht, wt = _global_avgpool_to_conv_tile(h), _global_avgpool_to_conv_tile(w)
    name = pool.name + "_2conv"
    if h <= 8 and w <= 8:
        stages = [([h, w], [1, 1], [0, 0, 0, 0])]
    elif h <= 49 and w <= 49:
        stages = [([ht[0], wt[0]], [ht[0], wt[0]], [0, 0, ht[3], wt[3]]), ([ht[1], wt[1]], [1, 1], [0, 0, 0, 0])]
    else:
        stages = [([ht[0], wt[0]], [ht[0], wt[0]], [0, 0, ht[3], wt[3]]),
                  ([ht[1], wt[1]], [ht[1], wt[1]], [0, 0, 0, 0]), ([ht[2], wt[2]], [1, 1], [0, 0, 0, 0])]
    n = len(stages)
    value = (1.0 / (h * w)) ** (1.0 / n)
    added, src = [], x
    for i, (kernel, strides, pads) in enumerate(stages):
        last = i == n - 1
        suffix = "" if n == 1 else str(i)
        weight = ir.add_const(name + "_weight" + suffix, np.full([c, 1] + kernel, value, dtype=dtype))
        dst = y if last else ir.unique_name("{}_dw{}".format(y, i))
        added.append(_node(ir, "Conv", [src, weight], [dst], name if last else "{}_dw{}".format(name, i),
                           auto_pad="NOTSET", strides=strides, kernel_shape=kernel, pads=pads, group=c))
        if not last and y in quant_tab:
            import copy

            quant_tab[dst] = copy.deepcopy(quant_tab[y])
        src = dst
    _history(ir, added, pool)
    return [pool], added


# ----------------------------------------------------------------------------
# Convolution tiling
# ----------------------------------------------------------------------------

# The fields of the target description that bound one convolution layer of
# the NPU; the compiler's check before emission and the host run's kernels
# read the same fields.
_CONV_LIMIT_FIELDS = {"channels": "hw_param_70", "kernel": "hw_param_55", "depthwise_kernel": "hw_param_57",
                      "stride": "hw_param_56", "pad": "hw_param_59"}


def _conv_limits(npu_target):
    """The convolution limits of the generation tagged ``npu_target`` (input
    channels, kernel side, depthwise kernel side, stride, pad), or None for a
    generation the description does not know."""
    generation = GENERATIONS.get(npu_target)
    if generation is None:
        return None
    params = generation["params"]
    return {key: params[field] for key, field in _CONV_LIMIT_FIELDS.items()}


def _limited_conv(ir, conv):
    """(the target's limits, input shape, weight dims, group, strides, pads)
    of a 2-D Conv with a constant weight, a known input, no dilation and
    explicit pads (or "VALID"), for a target the description knows; None
    otherwise."""
    limits = _conv_limits(ir.npu_target)
    auto_pad = str(_num(ir.get_attr(conv, "auto_pad", ret_def_attr=False), "NOTSET"))
    if limits is None or len(conv.input) < 2 or not _is_const(ir, conv.input[1]) or \
            auto_pad not in ("NOTSET", "", "VALID"):
        return None
    in_shape = ir.get_shape(conv.input[0])
    if not _known(in_shape) or len(in_shape) != 4:
        return None
    dims = _const_dims(ir, conv.input[1])
    dilations = ir.get_attr(conv, "dilations")
    if len(dims) != 4 or (dilations and list(dilations) != [1, 1]):
        return None
    return (limits, in_shape, dims, int(_num(ir.get_attr(conv, "group"), 1)),
            list(_num(ir.get_attr(conv, "strides"), [1, 1])), list(_num(ir.get_attr(conv, "pads"), [0, 0, 0, 0])))


def _slice_rows_columns(ir, x, starts, ends, out, base):
    """A Slice of ``x`` [N, C, H, W] to rows and columns [starts, ends)."""
    return helper.make_node(
        "Slice", [x, ir.add_const(base + "_starts", np.array(starts, dtype=np.int64)),
                  ir.add_const(base + "_ends", np.array(ends, dtype=np.int64)),
                  ir.add_const(base + "_axes", np.array([2, 3], dtype=np.int64))], [out], name=base)


def _p_convert_patch_conv(ir, nodes, quant_tab=_NO_TAB):
    """A Conv whose kernel equals its stride and lies beyond the NPU's stride
    or kernel limit (the patch embedding of a vision transformer: 16 x 16 at
    stride 16, 14 x 14 at stride 14) becomes a SpaceToDepth of its input,
    cropped to whole patches, and a Conv over the patches' channels, its
    weights laid out in the SpaceToDepth's channel order. SpaceToDepth takes
    square blocks: a kernel of kh x kw takes blocks of their greatest common
    divisor b, and the Conv behind them a kernel and stride of kh / b x
    kw / b (1 x 1 for a square kernel; 2 x 1 for 16 x 8), which must lie
    within the limits."""
    none = [], []
    conv = nodes[0]
    found = _limited_conv(ir, conv)
    if found is None:
        return none
    limits, in_shape, dims, group, strides, pads = found
    kh, kw = dims[2], dims[3]
    if group != 1 or strides != [kh, kw] or any(pads):
        return none
    if max(kh, kw) <= limits["stride"] and max(kh, kw) <= limits["kernel"]:
        return none
    p = math.gcd(kh, kw)
    rows, cols = kh // p, kw // p
    if max(rows, cols) > limits["stride"] or max(rows, cols) > limits["kernel"]:
        return none
    if in_shape[1] * p * p > limits["channels"] or in_shape[2] < kh or in_shape[3] < kw:
        return none
    weight = ir.get_const(conv.input[1])
    name = conv.name + "_patch"
    x = conv.input[0]
    added = []
    h, w = in_shape[2] // kh * kh, in_shape[3] // kw * kw
    if (h, w) != tuple(in_shape[2:]):
        crop = ir.unique_name(name + "_crop")
        added.append(_slice_rows_columns(ir, x, [0, 0], [h, w], crop, crop))
        x = crop
    patches = ir.unique_name(name + "_space_to_depth")
    added.append(helper.make_node("SpaceToDepth", [x], [patches], name=patches, blocksize=p))
    # SpaceToDepth puts the input channel innermost: channel (r * p + c) * C
    # + i holds tap (a * p + r, d * p + c) of the Conv's tap (a, d).
    o, c = weight.shape[:2]
    w1 = np.ascontiguousarray(weight.reshape(o, c, rows, p, cols, p).transpose(0, 3, 5, 1, 2, 4)
                              .reshape(o, p * p * c, rows, cols))
    inputs = [patches, ir.add_const(name + "_weight", w1)] + list(conv.input[2:3])
    added.append(_node(ir, "Conv", inputs, list(conv.output), name + "_conv", auto_pad="NOTSET",
                       kernel_shape=[rows, cols], strides=[rows, cols], pads=[0, 0, 0, 0], group=1))
    return [conv], added


def _p_convert_strided_kernel_conv(ir, nodes, quant_tab=_NO_TAB):
    """A Conv over one row whose stride along it lies beyond the NPU's stride
    limit and divides its kernel (a framing convolution: silero-vad's STFT,
    kernel 256 at stride 128) becomes a convolution of stride 1 over the
    input's blocks of one stride: the (padded) row cut to the columns the
    windows read, reshaped to [N, C, blocks, stride] and transposed to
    [N, C x stride, 1, blocks]; the Conv behind it takes a kernel of
    kernel / stride blocks, its weights laid out in the blocks' channel order.
    The layer is named in a warning."""
    none = [], []
    conv = nodes[0]
    found = _limited_conv(ir, conv)
    if found is None:
        return none
    limits, in_shape, dims, group, strides, pads = found
    n, c, h, w = in_shape
    kh, kw = dims[2], dims[3]
    s = strides[1]
    # The stride along the rows does not matter over one row (a 1-D
    # convolution widened to 2-D may carry its stride on both axes).
    if group != 1 or h != 1 or kh != 1 or s <= limits["stride"] or kw % s:
        return none
    m = kw // s
    if m > limits["kernel"] or c * s > limits["channels"] or pads[0] or pads[2]:
        return none
    width = w + pads[1] + pads[3]
    if width < kw:
        return none
    weight = ir.get_const(conv.input[1])
    name = conv.name + "_blocks"
    x, added = conv.input[0], []
    if pads[1] or pads[3]:
        padded = ir.unique_name(name + "_pad_output")
        added.append(_pad_node(ir, x, padded, [0, 0, 0, pads[1], 0, 0, 0, pads[3]], name + "_pad"))
        x = padded
    out_w = (width - kw) // s + 1
    used = (out_w - 1 + m) * s
    if used < width:
        crop = ir.unique_name(name + "_crop")
        added.append(_slice_rows_columns(ir, x, [0, 0], [1, used], crop, crop))
        x = crop
    blocks = used // s
    rows = ir.unique_name(name + "_rows")
    added.append(_reshape(ir, x, rows, [n, c, blocks, s], name + "_reshape"))
    turned = ir.unique_name(name + "_transpose")
    added.append(_node(ir, "Transpose", [rows], [turned], name + "_transpose", perm=[0, 1, 3, 2]))
    flat = ir.unique_name(name + "_channels")
    added.append(_reshape(ir, turned, flat, [n, c * s, 1, blocks], name + "_channels"))
    # Channel i * s + j of a block holds column j of input channel i: tap
    # a * s + j of the kernel reads it at block offset a.
    o = weight.shape[0]
    w1 = np.ascontiguousarray(weight.reshape(o, c, 1, m, s).transpose(0, 1, 4, 2, 3).reshape(o, c * s, 1, m))
    inputs = [flat, ir.add_const(name + "_weight", w1)] + list(conv.input[2:3])
    added.append(_node(ir, "Conv", inputs, list(conv.output), name + "_conv", auto_pad="NOTSET",
                       kernel_shape=[1, m], strides=[1, 1], pads=[0, 0, 0, 0], group=1))
    qelvLog.w("Conv '{}' has a stride of {} beyond the NPU's {}: it is computed as a convolution of stride 1 "
              "and kernel {} over the {} x {} channels of its input's blocks of {} columns".format(
                  conv.name, s, limits["stride"], m, c, s, s), False)
    return [conv], added


def _kernel_pieces(k, limit):
    """(offset, length) of the pieces of a kernel side of ``k`` taps cut into
    the fewest pieces of at most ``limit`` taps, as even as they come."""
    n = -(-k // limit)
    lengths = [k // n + (1 if i < k % n else 0) for i in range(n)]
    return [(sum(lengths[:i]), lengths[i]) for i in range(n)]


def _p_tiling_wide_kernel_conv(ir, nodes, quant_tab=_NO_TAB):
    """A Conv whose kernel is longer than the NPU's kernel limit on a side (31,
    8 for a depthwise convolution; a speech model's 1 x 128 positional
    convolution) becomes the sum of convolutions over pieces of the kernel:
    each reads the slice of the (explicitly padded) input that its taps see,
    the first carries the bias."""
    none = [], []
    conv = nodes[0]
    found = _limited_conv(ir, conv)
    if found is None:
        return none
    limits, in_shape, dims, group, strides, pads = found
    depthwise = group > 1 and group == in_shape[1] and dims[1] == 1
    limit = limits["depthwise_kernel"] if depthwise else limits["kernel"]
    k_h, k_w = dims[2:]
    if (k_h <= limit and k_w <= limit) or max(strides) > limits["stride"]:
        return none
    weight = ir.get_const(conv.input[1])
    present, bias = _conv_bias(ir, conv, weight.shape[0], weight.dtype)
    if bias is None:
        return none
    name = conv.name + "_kernel"
    x, added = conv.input[0], []
    height, width = in_shape[2] + pads[0] + pads[2], in_shape[3] + pads[1] + pads[3]
    if any(pads):
        padded = ir.unique_name(name + "_pad_output")
        added.append(_pad_node(ir, x, padded, [0, 0, pads[0], pads[1], 0, 0, pads[2], pads[3]], name + "_pad"))
        x = padded
    out_h, out_w = (height - k_h) // strides[0] + 1, (width - k_w) // strides[1] + 1
    sums = []
    for oh, lh in _kernel_pieces(k_h, limit):
        for ow, lw in _kernel_pieces(k_w, limit):
            piece = ir.unique_name("{}_{}_{}".format(name, oh, ow))
            ends = [oh + (out_h - 1) * strides[0] + lh, ow + (out_w - 1) * strides[1] + lw]
            added.append(_slice_rows_columns(ir, x, [oh, ow], ends, piece + "_input", piece + "_slice"))
            inputs = [piece + "_input",
                      ir.add_const(piece + "_weight", np.ascontiguousarray(weight[:, :, oh:oh + lh, ow:ow + lw]))]
            if not sums:
                inputs.append(ir.add_const(piece + "_bias", bias))
            out = ir.unique_name(piece + "_conv")
            added.append(helper.make_node("Conv", inputs, [out], name=piece + "_conv", auto_pad="NOTSET",
                                          kernel_shape=[lh, lw], strides=strides, pads=[0, 0, 0, 0],
                                          group=group))
            sums.append(out)
    total = sums[0]
    for k, term in enumerate(sums[1:], 1):
        dst = conv.output[0] if k == len(sums) - 1 else ir.unique_name(name + "_sum")
        added.append(_node(ir, "Add", [total, term], [dst], name + "_add"))
        total = dst
    return [conv], added


def _judge_filter_limit(CI, KH, KW, dtype_bytes, npu_target, sperate_type="auto"):
    """(split needed, input channel counts of the pieces): whether a filter of
    CI input channels and a KH x KW kernel exceeds the target's weight buffer,
    and how its input channels are cut to fit. A kernel of which not even one
    aligned channel group fits cannot be cut: (False, [])."""
    limit = capability(npu_target, "conv_filter_limit")
    if limit is None:
        qelvLog.w("filter limit tiling failed, platform-[{}] not valid".format(npu_target))
        return False, []
    upper, align = limit
    if -(-CI // align) * align * KH * KW * dtype_bytes <= upper:
        return False, []
    allow = int(np.floor(upper / KH / KW / dtype_bytes / align)) * align
    if allow <= 0 or sperate_type != "auto":
        return False, []
    need = int(np.ceil(CI / allow))
    if CI % (need * align) == 0:
        return True, [CI // need] * need
    return True, [allow] * (need - 1) + [CI - allow * (need - 1)]


def _split_node(ir, x, outputs, axis, sizes, base):
    """A Split of ``x`` along ``axis`` into ``sizes``, in the form of the
    model's opset (sizes as an input from opset 13 on)."""
    from .net_graph import default_opset

    name = ir.unique_name(base)
    if (default_opset(ir.model) or 13) >= 13:
        sizes_name = ir.add_const(name + "_split", np.array(sizes, dtype=np.int64))
        return helper.make_node("Split", [x, sizes_name], list(outputs), name=name, axis=axis)
    return helper.make_node("Split", [x], list(outputs), name=name, axis=axis, split=list(sizes))


def _p_tiling_depthwise_conv(ir, nodes, quant_tab=_NO_TAB):
    """A depthwise Conv whose kernel (one side 9 to 15, the other at most 8
    and more than half of it) spans its unpadded input along the long side
    becomes two convolutions over the two parts of the input along that side,
    and their sum."""
    none = [], []
    conv = nodes[0]
    x, y = conv.input[0], conv.output[0]
    in_shape = ir.get_shape(x)
    if not _known(in_shape) or len(in_shape) != 4 or not _is_const(ir, conv.input[1]):
        return none
    dims = _const_dims(ir, conv.input[1])
    if len(dims) != 4 or dims[1] != 1:
        return none
    k_h, k_w = dims[2:]
    if (k_h > 8) == (k_w > 8):
        return none
    group = int(_num(ir.get_attr(conv, "group"), 1))
    if group != in_shape[1] or not _no_auto_pad(ir, conv):
        return none
    if (ir.get_attr(conv, "dilations") != [1, 1] or ir.get_attr(conv, "pads") != [0, 0, 0, 0]
            or ir.get_attr(conv, "strides") != [1, 1]):
        return none
    axis = 2 if k_h > k_w else 3
    long_side, short = (k_h, k_w) if axis == 2 else (k_w, k_h)
    if in_shape[axis] != long_side or long_side // short != 1:
        return none
    weight = ir.get_const(conv.input[1])
    present, bias = _conv_bias(ir, conv, weight.shape[0], weight.dtype)
    if bias is None:
        return none
    name = conv.name
    outs = [ir.unique_name(name + "_spilt_output_0"), ir.unique_name(name + "_spilt_output_1")]
    split = _split_node(ir, x, outs, axis, [short, long_side - short], name + "_spilt")
    pieces = np.split(weight, [short], axis=axis)
    added = [split]
    half = bias / np.asarray(2, dtype=bias.dtype)
    for k, (src, w_piece) in enumerate(zip(outs, pieces)):
        c_name = ir.unique_name("{}_conv{}".format(name, k))
        inputs = [src, ir.add_const(c_name + "_weight", np.ascontiguousarray(w_piece))]
        if present:
            inputs.append(ir.add_const(c_name + "_bias", half))
        added.append(helper.make_node("Conv", inputs, [c_name], name=c_name, auto_pad="NOTSET", strides=[1, 1],
                                      kernel_shape=list(w_piece.shape[2:]), pads=[0, 0, 0, 0], group=group))
    added.append(_node(ir, "Add", [added[1].output[0], added[2].output[0]], [y], name + "_add"))
    return [conv], added


def _p_tiling_conv_channelin(ir, nodes, quant_tab=_NO_TAB):
    """A float Conv whose filter exceeds the target's weight buffer is cut
    along its input channels: a Split, one Conv per piece (the first with the
    bias) and Adds that sum the partial results."""
    none = [], []
    conv = nodes[0]
    x, y = conv.input[0], conv.output[0]
    if int(_num(ir.get_attr(conv, "group"), 1)) not in (0, 1):
        return none
    if x in quant_tab:
        if capability(ir.npu_target, "warn_qat_channel_tiling"):
            qelvLog.w("Tiling conv channelin rules is invalid when loading QAT/PTQ model. For 0720/0710, this may "
                      "lead to qelv build/init failed. Please loading float model to avoid this problem")
        return none
    in_shape = ir.get_shape(x)
    if not _known(in_shape) or len(in_shape) != 4 or not _is_const(ir, conv.input[1]) or not _no_auto_pad(ir, conv):
        return none
    dims = _const_dims(ir, conv.input[1])
    if len(dims) != 4 or dims[1] != in_shape[1]:
        return none
    has_bias = len(conv.input) > 2 and conv.input[2] != ""
    if has_bias and not _is_const(ir, conv.input[2]):
        return none
    status, pieces = _judge_filter_limit(in_shape[1], dims[2], dims[3], 2, ir.npu_target)
    if not status:
        return none
    weight = ir.get_const(conv.input[1])
    base = ir.unique_name(conv.name + "_split")
    outs = [ir.unique_name("{}_out_{}".format(base, k)) for k in range(len(pieces))]
    added = [_split_node(ir, x, outs, 1, pieces, base)]
    attrs = {a: ir.get_attr(conv, a) for a in ("kernel_shape", "dilations", "strides", "pads")}
    attrs = {k: v for k, v in attrs.items() if v is not None}
    partial, offset = [], 0
    # The largest piece takes the memory of the weight it is cut from (which
    # only this Conv reads; the tables then look as if it were dropped): the
    # model does not hold the weight and all its pieces at once.
    recycled = pieces.index(max(pieces)) if not quant_tab else -1
    for k, c in enumerate(pieces):
        base_k = "{}_tile{}_C{}".format(conv.input[1], k, c)
        piece = weight[:, offset:offset + c]
        wire = None
        if k == len(pieces) - 1:
            # The last piece is stored from its wire form once the weight it
            # is cut from is gone: the model takes it in while the values are
            # held once beside it, not twice.
            held = wire_form(piece)
            if held is not None:
                wire, piece = held
                del weight
        if k == recycled:
            w_name = ir.recycle_const(conv.input[1], base_k, piece, leaving=(conv,), wire=wire)
        else:
            w_name = ir.add_const(base_k, piece, wire)
        del wire
        inputs = [outs[k], w_name] + ([conv.input[2]] if has_bias and k == 0 else [])
        p_name = ir.unique_name("{}_tile{}_C{}".format(y, k, c))
        added.append(helper.make_node("Conv", inputs, [p_name], name=p_name, **attrs))
        partial.append(p_name)
        offset += c
    acc = partial[0]
    for k in range(1, len(partial)):
        out = y if k == len(partial) - 1 else ir.unique_name("{}_merge_{}_{}".format(y, k - 1, k))
        first, second = (acc, partial[k]) if k == 1 else (partial[k], acc)
        added.append(helper.make_node("Add", [first, second], [out], name=ir.unique_name(out)))
        acc = out
    return [conv], added


def _p_tiling_group_conv_act(ir, nodes, quant_tab=_NO_TAB):
    """A grouped Conv of C groups with two output channels each, before a
    swish and a Conv, becomes two depthwise Convs (the even and the odd
    output channels) and a Concat; the last Conv's input channels are put in
    the same order."""
    none = [], []
    gconv, conv = nodes[0], nodes[-1]
    in_shape, out_shape = ir.get_shape(gconv.input[0]), ir.get_shape(gconv.output[0])
    if not (_known(in_shape) and _known(out_shape)) or len(in_shape) <= 3 or len(gconv.output) != 1:
        return none
    c = in_shape[1]
    if out_shape[1] != 2 * c or int(_num(ir.get_attr(gconv, "group"), 1)) != c:
        return none
    if not _is_const(ir, gconv.input[1]) or not _is_const(ir, conv.input[1]):
        return none
    if int(_num(ir.get_attr(conv, "group"), 1)) != 1:
        return none
    g_weight, c_weight = ir.get_const(gconv.input[1]), ir.get_const(conv.input[1])
    if c_weight.ndim < 2 or c_weight.shape[1] != 2 * c:
        return none
    has_bias = len(gconv.input) > 2 and gconv.input[2] != ""
    if has_bias and not _is_const(ir, gconv.input[2]):
        return none
    w, y = gconv.input[1], gconv.output[0]
    attrs = dict(auto_pad="NOTSET", strides=ir.get_attr(gconv, "strides"),
                 kernel_shape=ir.get_attr(gconv, "kernel_shape"), pads=ir.get_attr(gconv, "pads"), group=c)
    dil = ir.get_attr(gconv, "dilations", ret_def_attr=False)
    if not _no_auto_pad(ir, gconv) or (dil and any(d != 1 for d in dil)):
        return none
    added, halves = [], []
    for k in (0, 1):
        inputs = [gconv.input[0], ir.add_const("{}_{}".format(w, k + 1), np.ascontiguousarray(g_weight[k::2]))]
        if has_bias:
            b = ir.get_const(gconv.input[2])
            inputs.append(ir.add_const("{}_{}".format(gconv.input[2], k + 1), np.ascontiguousarray(b[k::2])))
        out = ir.unique_name("{}_{}".format(y, k + 1))
        halves.append(out)
        added.append(_node(ir, "Conv", inputs, [out], "{}_{}".format(gconv.name, k + 1), **attrs))
    added.append(_node(ir, "Concat", halves, list(gconv.output), gconv.name + "_concat", axis=1))
    _write(ir, conv, 1, np.concatenate([c_weight[:, 0::2], c_weight[:, 1::2]], axis=1))
    return [gconv], added


def _p_convert_resize_to_concat(ir, nodes, quant_tab=_NO_TAB):
    """A Resize of a 1 x 1 map to at most 32 x 32 as two Concats of copies:
    the pixel along the width, then that row along the height."""
    none = [], []
    resize = nodes[0]
    i_shape, o_shape = ir.get_shape(resize.input[0]), ir.get_shape(resize.output[0])
    if not (_known(i_shape) and _known(o_shape)) or len(i_shape) != 4 or len(o_shape) != 4:
        return none
    if i_shape[2:] != [1, 1] or o_shape[:2] != i_shape[:2] or not (1 <= o_shape[2] <= 32 and 1 <= o_shape[3] <= 32):
        return none
    if str(_num(ir.get_attr(resize, "coordinate_transformation_mode"), "")) == "tf_crop_and_resize":
        return none
    scale_y, scale_x = o_shape[2:]
    x = resize.input[0]
    row = ir.unique_name("{}_{}".format(x, scale_x))
    concat_x = _node(ir, "Concat", [x] * scale_x, [row], resize.name + "_1", axis=3)
    concat_y = _node(ir, "Concat", [row] * scale_y, [resize.output[0]], resize.name + "_2", axis=2)
    return [resize], [concat_x, concat_y]


def _p_convert_tile_to_concat(ir, nodes, quant_tab=_NO_TAB):
    """A Tile that repeats its input along exactly one axis as one Concat of
    copies along that axis."""
    none = [], []
    tile = nodes[0]
    if len(tile.input) != 2 or not _is_const(ir, tile.input[1]):
        return none
    repeats = [int(v) for v in ir.get_const(tile.input[1]).reshape(-1)]
    other = [k for k, v in enumerate(repeats) if v != 1]
    if len(other) != 1 or repeats[other[0]] < 1:
        return none
    axis = other[0]
    concat = _node(ir, "Concat", [tile.input[0]] * repeats[axis], list(tile.output), tile.name + "_2concat", axis=axis)
    return list(nodes), [concat]


# ----------------------------------------------------------------------------
# TensorFlow dilated convolutions
# ----------------------------------------------------------------------------

def _subgraph_model(ir, nodes, x, y):
    """A model of ``nodes`` from the tensor ``x`` to ``y``, its constants as
    initializers; None when a node reads a computed tensor from outside."""
    import onnx
    from onnx import numpy_helper

    from .net_graph import default_opset

    made = {x}
    inits = {}
    for node in nodes:
        for name in node.input:
            if name == "" or name in made or name in inits:
                continue
            if not _is_const(ir, name):
                return None
            inits[name] = numpy_helper.from_array(ir.get_const(name), name)
        made.update(node.output)
    dtype = ir.get_dtype(x)
    elem = onnx.helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    graph = helper.make_graph(list(nodes), "check", [helper.make_tensor_value_info(x, elem, ir.get_shape(x))],
                              [helper.make_tensor_value_info(y, elem, None)], list(inits.values()))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", default_opset(ir.model) or 13)])
    model.ir_version = 8
    return model


def _computes_alike(ir, old_nodes, new_nodes, x, y):
    """True when ONNX Runtime gives the same ``y`` from random values of
    ``x`` through ``old_nodes`` and through ``new_nodes`` (within float
    tolerance); the rewrite of a pattern whose meaning hangs on many details
    is checked this way before it is made."""
    import onnxruntime as ort

    shape = ir.get_shape(x)
    dtype = ir.get_dtype(x)
    if not _known(shape) or dtype is None or np.dtype(dtype).type not in _FLOATS:
        return False
    models = [_subgraph_model(ir, old_nodes, x, y), _subgraph_model(ir, new_nodes, x, y)]
    if None in models:
        return False
    feed = {x: np.random.default_rng(0).standard_normal(shape).astype(dtype)}
    from qelv.api.session import set_runtime_threads

    options = set_runtime_threads(ort.SessionOptions())
    options.log_severity_level = 4
    try:
        outs = [ort.InferenceSession(m.SerializeToString(), options, providers=["CPUExecutionProvider"])
                .run(None, feed)[0] for m in models]
    except Exception:  # noqa: BLE001 - a candidate that does not run is no rewrite
        return False
    scale = max(1.0, float(np.max(np.abs(outs[0]))) if outs[0].size else 1.0)
    return outs[0].shape == outs[1].shape and bool(np.allclose(outs[1], outs[0], rtol=1e-4, atol=1e-5 * scale))


def _tf_dilation_conv(ir, nodes, channels_last):
    none = [], []
    pad, conv = nodes[0], nodes[4]
    if len(pad.input) < 2 or not _is_const(ir, pad.input[1]) or not _is_const(ir, conv.input[1]):
        return none
    pads = [int(v) for v in ir.get_const(pad.input[1]).reshape(-1)]
    h = len(pads) // 2
    if pads[:h] != pads[h:]:
        return none
    b = ir.get_attr(nodes[2], "blocksize", ret_def_attr=False)
    if not isinstance(b, (int, np.integer)):
        return none
    x, y = pad.input[0], nodes[-1].output[0]
    conv_in = [x, conv.input[1]] + [i for i in conv.input[2:3] if i]
    # The Pad's spatial amounts are the dilated convolution's padding (the
    # block size for the common 3x3 kernel).
    spatial = [pads[2], pads[3]] * 2 if len(pads) == 8 else [b, b, b, b]
    attrs = dict(dilations=[b, b], group=int(_num(ir.get_attr(conv, "group"), 1)),
                 kernel_shape=ir.get_attr(conv, "kernel_shape"), pads=spatial,
                 strides=ir.get_attr(conv, "strides"))
    if channels_last:
        mid = ir.unique_name(conv.output[0] + "_dilated")
        new = [helper.make_node("Conv", conv_in, [mid], name=conv.name, **attrs),
               _node(ir, "Transpose", [mid], [y], conv.name + "_nhwc", perm=[0, 2, 3, 1])]
    else:
        new = [helper.make_node("Conv", conv_in, [y], name=conv.name, **attrs)]
    if not _computes_alike(ir, nodes, new, x, y):
        return none
    return list(nodes), new


def _p_replace_tf_dilation_conv(ir, nodes, quant_tab=_NO_TAB):
    """The dilated convolution of TensorFlow (Pad, space to depth between
    Transposes or a Reshape and a Transpose, Conv, depth to space between
    Transposes, Slice) becomes one Conv dilated by the block size and a
    Transpose to channels-last. The rewrite is made only when it gives the
    chain's values (checked on random input): the chain's meaning hangs on
    its permutations and crops, which the pattern does not fix."""
    return _tf_dilation_conv(ir, nodes, channels_last=True)


def _p_replace_tf_dilation_conv_with_t(ir, nodes, quant_tab=_NO_TAB):
    """The same chain ending in a Transpose back to channels-first becomes one
    dilated Conv, under the same check."""
    return _tf_dilation_conv(ir, nodes, channels_last=False)
