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

import numpy as np
from onnx import helper

from .qelv_log import qelvLog

# The default quantisation table of the procedures; nothing writes into it.
_NO_TAB = {}

__all__ = [
    "_p_fuse_mul_into_gemm", "_p_fuse_add_into_gemm", "_p_fuse_transpose_into_gemm",
    "_p_convert_matmul_to_matmul_reshape", "_p_replace_gemm_by_conv", "_p_convert_matmul_to_gemm",
    "_p_convert_gemm_by_conv",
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
    from .qparam_tools import get_const_min_max

    mins, maxs, _ = get_const_min_max(ir, node, name, quant_tab[src].get("qmethod", "layer"))
    quant_tab[name]["min"] = mins
    quant_tab[name]["max"] = maxs


def _history(ir, nodes, origin):
    for n in nodes:
        ir.op_convert_history[n.name] = {"from": origin.name, "from_op": origin.op_type}


def _per_column_bias(arr, m):
    """The bias ``arr`` of a product of M columns as a vector of M values, or
    None when it does not add one value per column (a scalar is repeated)."""
    if arr.size == 1 and arr.ndim <= 2:
        return np.full(m, arr.reshape(-1)[0], dtype=arr.dtype)
    if arr.shape in ((m,), (1, m)):
        return arr.reshape(m)
    return None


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
    try:
        if list(np.broadcast_shapes(tuple(o_shape), c_add.shape)) != o_shape:
            return none
    except ValueError:
        return none
    if has_bias:
        b_const = ir.get_const(b_name)
        if b_const.dtype != c_add.dtype:
            return none
        b_name = _write(ir, gemm, 2, b_const + c_add)
        _refresh_range(ir, gemm, b_name, quant_tab)
    else:
        gemm.input.append(c_name)
    gemm.output[0] = add.output[0]
    return [add], []


def _p_fuse_transpose_into_gemm(ir, nodes, quant_tab=_NO_TAB):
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
    weight = ir.get_const(w_name)
    if weight.ndim != 2:
        return none
    if trans_b == 0:
        weight = weight.T  # [M, K]
    m = weight.shape[0]
    if n == 1 and inter_shape == [c * h, w] and weight.shape[1] == w:
        rows = c * h
        k_out = rows * m
        if k_out * c * h * w > _MAX_ROW_WEIGHT:
            return none
        kernels = np.zeros((rows, m, rows, w), dtype=weight.dtype)
        for i in range(rows):
            kernels[i, :, i, :] = weight
        kernels = kernels.reshape(k_out, c, h, w)
    elif inter_shape == [n, c * h * w] and weight.shape[1] == c * h * w:
        rows = 1
        k_out = m
        kernels = weight.reshape(m, c, h, w)
    else:
        return none
    if out_shape != [inter_shape[0], m]:
        return none
    bias = None
    if has_bias:
        b = ir.get_const(b_name)
        if b.dtype != weight.dtype:
            return none
        if rows > 1 and b.shape == (rows, m):
            bias = b.reshape(k_out)
        else:
            col = _per_column_bias(b, m)
            if col is None:
                return none
            bias = np.tile(col, rows)
    w_name = _write(ir, gemm, 1, kernels)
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
        try:
            if list(np.broadcast_shapes(tuple(o_shape), b_arr.shape)) != o_shape:
                return none
        except ValueError:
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


def _p_convert_gemm_by_conv(ir, nodes, quant_tab=_NO_TAB):
    """Replaces a Gemm with a constant weight by a 1x1 (or, for more than 8192
    features, an h x w) convolution between two Reshapes; a small product runs
    with the rows along the width, between two Transposes."""
    none = [], []
    gemm = nodes[0]
    if len(gemm.input) < 2:
        return none
    has_bias, b_name = _gemm_bias(ir, gemm)
    if has_bias and b_name is None:
        return none
    a, b = gemm.input[0], gemm.input[1]
    y = gemm.output[0]
    out_shape = ir.get_shape(y)
    alpha, beta, trans_a, trans_b = _gemm_attrs(ir, gemm)
    if alpha != 1.0 or (has_bias and beta != 1.0) or not _known(out_shape) or len(out_shape) != 2:
        return none
    name = gemm.name + "_2conv"
    transposed = False
    if _is_const(ir, b):
        if trans_a != 0:
            return none
        in_shape = ir.get_shape(a)
        if not _known(in_shape) or len(in_shape) != 2:
            return none
        n, k = in_shape
        weight = ir.get_const(b)
        if weight.ndim != 2:
            return none
        weight = weight.T if trans_b == 0 else weight  # [M, K]
        m = weight.shape[0]
        if weight.shape[1] != k or out_shape != [n, m]:
            return none
        data, w_idx, kh, kw = a, 1, 1, 1
        if n * k < 262144 and k <= 8192:
            transposed = True
            r1_shape = [1, n, k, 1]
        elif k > 8192:
            c, kh, kw = _split_kernel(k)
            r1_shape = [n, c, kh, kw]
        else:
            r1_shape = [n, k, 1, 1]
        bias_axis_ok = _per_column_bias
    elif _is_const(ir, a):
        if trans_b != 0:
            return none
        in_shape = ir.get_shape(b)
        if not _known(in_shape) or len(in_shape) != 2:
            return none
        k, n = in_shape
        if k > 8192:
            return none
        weight = ir.get_const(a)
        if weight.ndim != 2:
            return none
        weight = weight.T if trans_a == 1 else weight  # [M, K]
        m = weight.shape[0]
        if weight.shape[1] != k or out_shape != [m, n]:
            return none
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
    if has_bias:
        b_arr = ir.get_const(b_name)
        if b_arr.dtype != weight.dtype:
            return none
        bias = bias_axis_ok(b_arr, m)
        if bias is None:
            return none
    kernels = weight.reshape(m, -1, kh, kw)
    w_name = _write(ir, gemm, w_idx, kernels)
    conv_in = [None, w_name]
    if bias is not None:
        conv_in.append(_write(ir, gemm, 2, bias))
    name1 = name + "_reshape1"
    r1_out = ir.unique_name(name1 + "_output")
    add_nodes = [_reshape(ir, data, r1_out, r1_shape, name1)]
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
    add_nodes.append(_reshape(ir, last, y, out_shape, name + "_reshape2"))
    _history(ir, add_nodes, gemm)
    return [gemm], add_nodes
