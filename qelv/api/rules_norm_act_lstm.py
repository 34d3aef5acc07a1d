"""Rule procedures of the graph optimiser for normalisation and softmax,
activations and recurrent layers.

The procedures recognise what training frameworks export as chains of small
operators (a written-out softmax or layer normalisation, GELU, hard-swish,
swish, mish, softplus, PRelu forms, the TensorFlow group normalisation, LSTM
cells unrolled over time, chains of single-step LSTMs) and replace them by the
one operator that the compiler takes, or convert an operator into the form the
NPU runs (LSTM into cxLSTM, ReverseSequence into a convolution).

``graph_rewrites`` imports every procedure of this module under the name its
rule tables use; the calling contract is the one described there. Rules whose
pattern is a run of consecutive nodes (``n_pre_nodes``) test every link they
rely on themselves, and decline when an inner result of the chain is read
outside it. Every test comes before the first change to the graph IR, so a rule
that declines leaves the graph as it was.
"""

import copy

import numpy as np
from onnx import helper

from qelv.base.from_compiler.TargetDescription import capability

__all__ = [
    "_p_replace_torch_softmax", "_p_replace_mxnet_softmax", "_p_replace_torch_layernorm",
    "_convert_layernorm_to_reshape_layernorm", "_p_convert_cxlayernorm_to_transpose_layernorm",
    "_p_replace_tf_group_norm", "convert_min_relu_to_clip", "_p_replace_min_relu_by_clip",
    "_p_replace_relu_min_by_clip", "_p_fuse_relu_into_clip", "_p_replace_torch_hardswish",
    "_p_replace_cxswish", "_p_replace_softplus_tanh_mul_by_cxmish", "_p_replace_torch_gelu",
    "_p_replace_torch_gelu2", "_p_replace_exp_add_log_by_softplus", "_p_replace_tf_prelu",
    "_p_convert_prelu_to_leakyrelu", "_p_split_per_element_prelu", "_p_replace_lstm_union",
    "_p_replace_lstm_union_with_reshape", "_p_replace_lstm_union2", "_p_replace_lstm_union2_without_matmul",
    "process_lstm", "_fuse_lstm", "_p_fuse_lstm_union", "_p_fuse_bilstm_union", "_p_fuse_forward_backward_bilstm",
    "_p_convert_reverse_by_conv", "_p_convert_lstm_to_cxlstm",
]

# ----------------------------------------------------------------------------
# Helpers
# ----------------------------------------------------------------------------

def _none():
    return [], []


def _host_computes(op_type):
    """True when this installation can compute the custom operator
    ``op_type`` on the host. Rules that would make a custom node without it
    leave the graph in the form that the host and the compiler take today."""
    from qelv.base.custom_op.custom_op import host_computes

    return host_computes(op_type)


def _opset(ir):
    return ir.model.opset_import[0].version


def _widens(ir, arr, data):
    """True when the one-element constant ``arr`` has more axes than the
    tensor ``data`` (of known shape): broadcasting it would widen the result,
    which the operator replacing the chain does not."""
    shape = ir.get_shape(data) if data is not None else None
    return bool(shape) and arr.ndim > len(shape)


def _scalar(ir, name, data=None):
    """The single element of the constant ``name`` as a plain number; None when
    ``name`` is no constant, holds more or fewer than one element, or has more
    axes than the tensor ``data`` it meets."""
    arr = ir.get_const(name)
    if arr is None or arr.size != 1 or _widens(ir, arr, data):
        return None
    return arr.reshape(-1)[0].item()


def _const_side(ir, node):
    """(constant input name, other input name) of a two-input node whose input
    0 or (when 0 is none) input 1 is a constant; None when neither is."""
    if len(node.input) != 2:
        return None
    if node.input[0] in ir.consts:
        return node.input[0], node.input[1]
    if node.input[1] in ir.consts:
        return node.input[1], node.input[0]
    return None


def _only_reader(ir, name, op_type=None):
    readers = ir.next_nodes(name)
    if len(readers) != 1 or name in ir.outputs:
        return None
    if op_type is not None and readers[0].op_type != op_type:
        return None
    return readers[0]


def _other_input(node, name):
    if len(node.input) != 2 or name not in node.input:
        return None
    return node.input[1] if node.input[0] == name else node.input[0]


def _producer(ir, name):
    pre = ir.pre_nodes(name)
    return pre[0] if pre else None


def _inner_results_stay(ir, nodes, inner, kept=()):
    """True when no output of the nodes ``inner`` (but the tensors ``kept``,
    which the replacement writes again) is a graph output, is read by a
    control-flow body, or is read by a node outside ``nodes``: the chain can
    then be removed without leaving a reader without its input."""
    from .net_graph import implicit_inputs

    members = {id(n) for n in nodes}
    for node in inner:
        for out in node.output:
            if out == "" or out in kept:
                continue
            if out in ir.outputs:
                return False
            if any(id(r) not in members for r in ir.next_nodes(out)):
                return False
    bodies = [n for n in ir.node if n.attribute and id(n) not in members and implicit_inputs(n)]
    if bodies:
        produced = {o for n in inner for o in n.output} - set(kept)
        for n in bodies:
            if produced & set(implicit_inputs(n)):
                return False
    return True


def _axes(ir, node):
    """The reduction axes of a ReduceMax, ReduceMean or ReduceSum as a list of
    ints: the ``axes`` attribute, or for ReduceSum at opset 13 and later its
    second input; None when that input is not a constant."""
    if node.op_type == "ReduceSum" and _opset(ir) >= 13:
        if len(node.input) < 2 or node.input[1] == "":
            return []
        arr = ir.get_const(node.input[1])
        if arr is None:
            return None
        return [int(v) for v in arr.reshape(-1)]
    axes = ir.get_attr(node, "axes")
    return [int(a) for a in axes] if axes is not None else []


def _pos_axes(axes, rank):
    return [a + rank if a < 0 else a for a in axes]


def _shape_const(ir, base, dims):
    return ir.add_const(base, np.array([int(d) for d in dims], np.int64))


def _known(shape):
    return bool(shape) and all(isinstance(d, (int, np.integer)) and d > 0 for d in shape)


# ----------------------------------------------------------------------------
# Softmax
# ----------------------------------------------------------------------------

def _softmax_node(ir, op_type, x, y, base, dim):
    return helper.make_node(op_type, [x], [y], name=ir.unique_name(base + "_softmax"), axis=int(dim))


def _p_replace_torch_softmax(ir, nodes, quant_tab=None):
    """ReduceMax, Sub, Exp, ReduceSum, Div over the last axis of x becomes one
    Softmax over that axis."""
    reduce_max, sub, exp, reduce_sum, div = nodes[:5]
    x = reduce_max.input[0]
    if not (list(sub.input) == [x, reduce_max.output[0]] and exp.input[0] == sub.output[0]
            and reduce_sum.input[0] == exp.output[0] and list(div.input) == [exp.output[0], reduce_sum.output[0]]):
        return _none()
    max_axes, max_keepdims = _axes(ir, reduce_max), ir.get_attr(reduce_max, "keepdims")
    axes = _axes(ir, reduce_sum)
    if axes is None or max_axes != axes or len(axes) != 1 or max_keepdims != 1:
        return _none()
    if ir.get_attr(reduce_sum, "keepdims") != 1:
        return _none()
    in_shape = ir.get_shape(x)
    if not in_shape:
        return _none()
    dim = _pos_axes(axes, len(in_shape))[0]
    if dim + 1 != len(in_shape):
        return _none()
    if not _inner_results_stay(ir, nodes[:5], nodes[:4]):
        return _none()
    return list(nodes[:5]), [_softmax_node(ir, "Softmax", x, div.output[0], reduce_max.output[0], dim)]


def _p_replace_mxnet_softmax(ir, nodes, quant_tab=None):
    """Exp, ReduceSum, Div over one axis becomes cxSoftmax13 at opset 12 (whose
    Softmax normalises over all axes from ``axis`` on) and Softmax from opset
    13 on."""
    exp, reduce_sum, div = nodes[:3]
    if not (reduce_sum.input[0] == exp.output[0] and list(div.input) == [exp.output[0], reduce_sum.output[0]]):
        return _none()
    axes = _axes(ir, reduce_sum)
    if axes is None or len(axes) != 1 or ir.get_attr(reduce_sum, "keepdims") != 1:
        return _none()
    x = exp.input[0]
    in_shape = ir.get_shape(x)
    if not in_shape:
        return _none()
    dim = _pos_axes(axes, len(in_shape))[0]
    if not 0 <= dim < len(in_shape) or not _inner_results_stay(ir, nodes[:3], nodes[:2]):
        return _none()
    op_type = "cxSoftmax13" if _opset(ir) < 13 else "Softmax"
    if op_type == "cxSoftmax13" and not _host_computes(op_type):
        return _none()
    return list(nodes[:3]), [_softmax_node(ir, op_type, x, div.output[0], exp.output[0], dim)]


# ----------------------------------------------------------------------------
# Layer normalisation
# ----------------------------------------------------------------------------

def _scale_shift_tail(ir, node, shape, trivial=True):
    """(Mul, Add, scale name, shift name) when the only reader of ``node`` is a
    Mul by a constant float32 scale of shape ``shape`` whose only reader is an
    Add of a constant float32 shift of that shape; with ``trivial`` false, not
    when the scale is all ones or the shift all zeros. None otherwise."""
    found = []
    data = node.output[0]
    for op_type in ("Mul", "Add"):
        reader = _only_reader(ir, data, op_type)
        side = _const_side(ir, reader) if reader is not None else None
        if side is None or side[1] != data or ir.get_shape(side[0]) != list(shape):
            return None
        if ir.get_const(side[0]).dtype != np.float32:
            return None
        found.append((reader, side[0]))
        data = reader.output[0]
    (mul, scale), (add, shift) = found
    if not trivial and (bool(np.all(ir.get_const(scale) == 1)) or bool(np.all(ir.get_const(shift) == 0))):
        return None
    return mul, add, scale, shift


def _p_replace_torch_layernorm(ir, nodes, quant_tab=None):
    """The written-out layer normalisation (mean, difference, square, mean of
    squares, epsilon, square root, division; optionally a Cast before the
    square) becomes one cxLayerNorm; a following Mul by a constant scale and
    Add of a constant shift are folded in as its weight and bias."""
    if len(nodes) == 7:
        reducemean_0, sub, pow_2, reducemean_3, add_4, sqrt_5, div_6 = nodes
        cast = None
    elif len(nodes) == 8:
        reducemean_0, sub, cast, pow_2, reducemean_3, add_4, sqrt_5, div_6 = nodes
    else:
        return _none()
    x, mean = reducemean_0.input[0], reducemean_0.output[0]
    if list(sub.input) != [x, mean]:
        return _none()  # the mean minus x would flip the sign of the result
    d = sub.output[0]
    sq_in = d
    if cast is not None:
        if cast.input[0] != d:
            return _none()
        sq_in = cast.output[0]
    if (pow_2.input[0] != sq_in or reducemean_3.input[0] != pow_2.output[0]
            or reducemean_3.output[0] not in add_4.input or sqrt_5.input[0] != add_4.output[0]
            or list(div_6.input) != [d, sqrt_5.output[0]]):
        return _none()
    exponent = _scalar(ir, pow_2.input[1], pow_2.input[0]) if len(pow_2.input) == 2 else None
    if exponent is None or float(exponent) != 2.0:
        return _none()
    side = _const_side(ir, add_4)
    if side is None or side[1] != reducemean_3.output[0]:
        return _none()
    eps = _scalar(ir, side[0], side[1])
    if eps is None:
        return _none()
    i_shape = ir.get_shape(x)
    if not i_shape:
        return _none()
    rank = len(i_shape)
    axes_0 = ir.get_attr(reducemean_0, "axes", ret_def_attr=False)
    axes_3 = ir.get_attr(reducemean_3, "axes", ret_def_attr=False)
    if not axes_0 or axes_3 is None:
        return _none()  # a mean over all axes is no layer normalisation
    axes_0, axes_3 = _pos_axes(list(axes_0), rank), _pos_axes(list(axes_3), rank)
    k = len(axes_0)
    if axes_0 != axes_3 or axes_0 != list(range(rank - k, rank)):
        return _none()
    if ir.get_attr(reducemean_0, "keepdims") != 1 or ir.get_attr(reducemean_3, "keepdims") != 1:
        return _none()
    chain = list(nodes)
    if not _inner_results_stay(ir, chain, chain[:-1]) or not _host_computes("cxLayerNorm"):
        return _none()
    normalized_shape = [i_shape[a] for a in axes_0]
    inputs, outputs, removed = [x], list(div_6.output), chain
    tail = _scale_shift_tail(ir, div_6, normalized_shape, trivial=False)
    if tail is not None:
        mul, add, scale, shift = tail
        inputs, outputs, removed = [x, scale, shift], list(add.output), chain + [mul, add]
    node = helper.make_node("cxLayerNorm", inputs, outputs,
                            name=ir.unique_name(reducemean_0.name + "_2layer_norm"),
                            eps=float(eps), normalized_shape=[int(v) for v in normalized_shape],
                            elementwise_affine=1 if tail is not None else 0)
    return removed, [node]


def _convert_layernorm_to_reshape_layernorm(ir, nodes, quant_tab=None):
    """Where the generation merges them, merges the dimensions in front of the
    normalised ones into one, between two Reshapes: [a, b, ..., n...] becomes
    [a*b*..., n...] and back."""
    if capability(ir.npu_target, "layernorm_merge_leading_dims") is False:
        return _none()
    ln = nodes[0]
    x, y = ln.input[0], ln.output[0]
    i_shape = ir.get_shape(x)
    normalized_shape = list(ir.get_attr(ln, "normalized_shape") or [])
    if not normalized_shape or not _known(i_shape) or len(normalized_shape) > len(i_shape):
        return _none()
    other_shape = i_shape[:len(i_shape) - len(normalized_shape)]
    if len(other_shape) == 1:
        return _none()
    new_shape = [int(np.prod(other_shape, dtype=np.int64))] + normalized_shape
    r0_name = ir.unique_name(ln.name + "_reshape_0")
    r1_name = ir.unique_name(ln.name + "_reshape_1")
    x_new = ir.unique_name(x + "_shape_0_" + ln.name)
    y_new = ir.unique_name(y + "_shape_1")
    reshape_0 = helper.make_node("Reshape", [x, _shape_const(ir, r0_name + "_shape", new_shape)], [x_new],
                                 name=r0_name)
    reshape_1 = helper.make_node("Reshape", [y_new, _shape_const(ir, r1_name + "_shape", i_shape)], [y],
                                 name=r1_name)
    ln.input[0] = x_new
    ln.output[0] = y_new
    return [], [reshape_0, reshape_1]


def _p_convert_cxlayernorm_to_transpose_layernorm(ir, nodes, quant_tab=None):
    """Moves the normalised axes of a cxLayerNorm over [1, C, n, 1] that stands
    between two Transposes: a Transpose in front makes the input [C, n, 1, 1],
    the node normalises over [n, 1, 1] with weight and bias of one more unit
    axis, and a Transpose behind restores [1, C, n, 1]."""
    ln = nodes[0]
    x, y = ln.input[0], ln.output[0]
    in_shape = ir.get_shape(x)
    if not in_shape or len(in_shape) != 4 or in_shape[0] != 1:
        return _none()  # the orders below are written for rank 4
    norm_shape = list(ir.get_attr(ln, "normalized_shape") or [])
    if len(norm_shape) != 2 or norm_shape[1] != 1 or norm_shape[0] == 1:
        return _none()  # only [n, 1] comes back to the shape of Y
    pre = ir.pre_nodes(ln)
    if len(pre) != 1 or pre[0].op_type != "Transpose":
        return _none()
    nxt = ir.next_nodes(ln)
    if len(nxt) != 1 or nxt[0].op_type != "Transpose" or y in ir.outputs:
        return _none()
    affine = len(ln.input) >= 3 and ir.get_attr(ln, "elementwise_affine")
    if affine and (ir.get_const(ln.input[1]) is None or ir.get_const(ln.input[2]) is None):
        return _none()
    t1_name = ir.unique_name(ln.name + "tp_1")
    t2_name = ir.unique_name(ln.name + "tp_2")
    x_new, y_new = ir.unique_name(x + "tp_1_out"), ir.unique_name(y + "tp_2_in")
    transpose1 = helper.make_node("Transpose", [x], [x_new], name=t1_name, perm=[1, 2, 0, 3])
    ir.set_attr(ln, "normalized_shape", norm_shape + [1])
    ln.input[0] = x_new
    ln.output[0] = y_new
    if affine:
        for idx in (1, 2):
            arr = ir.get_const(ln.input[idx])
            ir.set_const(ir.own_const(ln, idx), arr.reshape(arr.shape + (1,)))
    transpose2 = helper.make_node("Transpose", [y_new], [y], name=t2_name, perm=[3, 0, 1, 2])
    return [], [transpose1, transpose2]


def _p_replace_tf_group_norm(ir, nodes, quant_tab=None):
    """The TensorFlow group normalisation over NHWC x (Reshape into groups,
    mean over axes 1, 2, 4, difference, square, variance, epsilon, square
    root, division, Reshape back) becomes Transpose to NCHW,
    InstanceNormalization (over one channel per group, between Reshapes when
    a group holds several channels) and Transpose back; with one channel per
    group a following per-channel Mul and Add are folded in."""
    (reshape_0, reducemean_0, sub_0, pow_0, reducemean_1, add_0, sqrt_0, div_0, reshape_1) = nodes[:9]
    x, m = reshape_0.input[0], reshape_0.output[0]
    if reducemean_0.input[0] != m or list(sub_0.input) != [m, reducemean_0.output[0]]:
        return _none()
    d = sub_0.output[0]
    if (pow_0.input[0] != d or reducemean_1.input[0] != pow_0.output[0]
            or reducemean_1.output[0] not in add_0.input or sqrt_0.input[0] != add_0.output[0]
            or list(div_0.input) != [d, sqrt_0.output[0]] or reshape_1.input[0] != div_0.output[0]):
        return _none()
    exponent = _scalar(ir, pow_0.input[1], pow_0.input[0]) if len(pow_0.input) == 2 else None
    if exponent is None or float(exponent) != 2.0:
        return _none()
    side = _const_side(ir, add_0)
    if side is None or side[1] != reducemean_1.output[0]:
        return _none()
    eps = _scalar(ir, side[0], side[1])
    if eps is None:
        return _none()
    axes_0 = ir.get_attr(reducemean_0, "axes", ret_def_attr=False)
    axes_1 = ir.get_attr(reducemean_1, "axes", ret_def_attr=False)
    if axes_0 is None or list(axes_0) != [1, 2, 4] or axes_1 is None or list(axes_1) != [1, 2, 4]:
        return _none()
    if ir.get_attr(reducemean_0, "keepdims") != 1 or ir.get_attr(reducemean_1, "keepdims") != 1:
        return _none()
    i_shape, m_shape, o_shape = ir.get_shape(x), ir.get_shape(m), ir.get_shape(reshape_1.output[0])
    if not (_known(i_shape) and _known(m_shape) and len(i_shape) == 4 and len(m_shape) == 5
            and i_shape[:3] == m_shape[:3] and i_shape == o_shape and m_shape[3] * m_shape[4] == i_shape[3]):
        return _none()
    if not _inner_results_stay(ir, nodes[:9], nodes[:8]):
        return _none()
    channels, groups = i_shape[3], m_shape[3]
    need_reshape = channels != groups
    tail = None if need_reshape else _scale_shift_tail(ir, reshape_1, [groups])
    base = x + "_{}_" + reshape_0.name
    tp0 = ir.unique_name(base.format("tp0"))
    new = [helper.make_node("Transpose", [x], [tp0], name=tp0, perm=[0, 3, 1, 2])]
    data = tp0
    if need_reshape:
        rs0 = ir.unique_name(base.format("rs0"))
        new.append(helper.make_node("Reshape", [tp0, _shape_const(ir, rs0 + "_shape", [0, groups, -1, 0])], [rs0],
                                    name=rs0))
        data = rs0
    in_name = ir.unique_name(base.format("in"))
    output_name = reshape_1.output[0]
    removed = list(nodes[:9])
    if tail is not None:
        mul, add, scale, shift = tail
        output_name = add.output[0]
        removed += [mul, add]
    else:
        scale = ir.add_const(in_name + "_scale", np.ones(groups, np.float32))
        shift = ir.add_const(in_name + "_B", np.zeros(groups, np.float32))
    new.append(helper.make_node("InstanceNormalization", [data, scale, shift], [in_name], name=in_name,
                                epsilon=float(eps)))
    data = in_name
    if need_reshape:
        rs1 = ir.unique_name(base.format("rs1"))
        new.append(helper.make_node("Reshape", [in_name, _shape_const(ir, rs1 + "_shape", [
            i_shape[0], channels, i_shape[1], i_shape[2]])], [rs1], name=rs1))
        data = rs1
    new.append(helper.make_node("Transpose", [data], [output_name], name=ir.unique_name(output_name),
                                perm=[0, 2, 3, 1]))
    return removed, new


# ----------------------------------------------------------------------------
# Activations
# ----------------------------------------------------------------------------

def convert_min_relu_to_clip(ir, min, relu, min_first=True):
    """The body of both Min/Relu rules: Min with a one-element constant bound c
    and a Relu, in either order, become Clip(x, 0, c). ``min_first`` tells the
    order (Min then Relu, else Relu then Min). A bound c below 0 gives 0 in
    the first order and c in the second, as the pair computes; the bounds take
    the data's element type."""
    if len(min.input) != 2:
        return _none()
    in0, in1 = ir.get_const(min.input[0]), ir.get_const(min.input[1])
    if (in0 is None) == (in1 is None):
        return _none()
    bound, data = (in1, min.input[0]) if in0 is None else (in0, min.input[1])
    if bound.size != 1:
        return _none()
    if min_first:
        entering, leaving = data, relu.output[0]
    else:
        if data != relu.output[0]:
            return _none()
        entering, leaving = relu.input[0], min.output[0]
    dtype = ir.get_dtype(entering)
    dtype = np.dtype(dtype) if dtype is not None else np.dtype(np.float32)
    if dtype.kind != "f":
        return _none()
    c = float(bound.reshape(-1)[0])
    if min_first:
        lo, hi = 0.0, max(c, 0.0)  # Relu(Min(x, c)) is 0 for c < 0
    else:
        lo, hi = (c if c < 0 else 0.0), c  # Min(Relu(x), c) is c for c < 0
    lo_name = ir.add_const(min.name + "_2_clip_min", np.array([lo], dtype))
    hi_name = ir.add_const(min.name + "_2_clip_max", np.array([hi], dtype))
    clip = helper.make_node("Clip", [entering, lo_name, hi_name], [leaving], name=ir.unique_name(min.name + "_2_clip"))
    return [min, relu], [clip]


def _p_replace_min_relu_by_clip(ir, nodes, quant_tab=None):
    return convert_min_relu_to_clip(ir, nodes[0], nodes[1], min_first=True)


def _p_replace_relu_min_by_clip(ir, nodes, quant_tab=None):
    return convert_min_relu_to_clip(ir, nodes[1], nodes[0], min_first=False)


def _p_fuse_relu_into_clip(ir, nodes, quant_tab=None):
    """A Relu behind a Clip whose upper bound is not negative folds into the
    Clip: a negative lower bound is raised to 0 and the Clip writes the Relu's
    output."""
    clip, relu = nodes[0], nodes[1]
    if len(clip.input) != 3 or "" in clip.input[1:]:
        return _none()
    lo, hi = ir.get_const(clip.input[1]), ir.get_const(clip.input[2])
    if lo is None or hi is None or lo.size != 1 or hi.size != 1:
        return _none()
    if float(hi.reshape(-1)[0]) < 0:
        return _none()
    if float(lo.reshape(-1)[0]) < 0:
        ir.set_const(ir.own_const(clip, 1), np.array(0, lo.dtype))
    clip.output[0] = relu.output[0]
    return [relu], []


def _hardswish_type(ir):
    return "HardSwish" if _opset(ir) >= 14 else "cxHardSwish"


def _p_replace_torch_hardswish(ir, nodes, quant_tab=None):
    """x * Clip(x + 3, 0, 6) * 1/6 (the scale on either Mul) becomes one
    hard-swish: HardSwish from opset 14 on, cxHardSwish before."""
    add, clip, mul0, mul1 = nodes[:4]
    side = _const_side(ir, add)
    if side is None or _scalar(ir, side[0], side[1]) != 3:
        return _none()
    x = side[1]
    if (clip.input[0] != add.output[0] or len(clip.input) != 3
            or _scalar(ir, clip.input[1]) != 0 or _scalar(ir, clip.input[2]) != 6):
        return _none()
    c = clip.output[0]
    if mul0.output[0] not in mul1.input:
        return _none()
    if sorted(mul0.input) == sorted([x, c]):
        scale = _const_side(ir, mul1)
        if scale is None or scale[1] != mul0.output[0]:
            return _none()
    elif sorted(mul1.input) == sorted([x, mul0.output[0]]):
        scale = _const_side(ir, mul0)
        if scale is None or scale[1] != c:
            return _none()
    else:
        return _none()
    v = _scalar(ir, scale[0], scale[1])
    if v is None or abs(v - 1.0 / 6.0) >= 1e-8:
        return _none()
    op_type = _hardswish_type(ir)
    if not _inner_results_stay(ir, nodes[:4], nodes[:3]) or (op_type.startswith("cx") and not _host_computes(op_type)):
        return _none()
    node = helper.make_node(op_type, [x], list(mul1.output), name=ir.unique_name(add.name + "_2hardswish"))
    return list(nodes[:4]), [node]


def _p_replace_cxswish(ir, nodes, quant_tab=None):
    """x * Sigmoid(x) becomes one cxSwish."""
    sigmoid, mul = nodes[0], nodes[1]
    if any(name in ir.consts for name in mul.input):
        return _none()
    if len(mul.input) != 2 or set(mul.input) != {sigmoid.input[0], sigmoid.output[0]}:
        return _none()
    if not _inner_results_stay(ir, [sigmoid, mul], [sigmoid]) or not _host_computes("cxSwish"):
        return _none()
    node = helper.make_node("cxSwish", list(sigmoid.input), list(mul.output),
                            name=ir.unique_name(sigmoid.name + "_2swish"))
    return [sigmoid, mul], [node]


def _p_replace_softplus_tanh_mul_by_cxmish(ir, nodes, quant_tab=None):
    """x * Tanh(Softplus(x)) becomes one cxMish."""
    softplus, tanh, mul = nodes[:3]
    if tanh.input[0] != softplus.output[0]:
        return _none()
    if len(mul.input) != 2 or set(mul.input) != {softplus.input[0], tanh.output[0]}:
        return _none()
    if not _inner_results_stay(ir, nodes[:3], nodes[:2]) or not _host_computes("cxMish"):
        return _none()
    node = helper.make_node("cxMish", [softplus.input[0]], list(mul.output), name=ir.unique_name(mul.name + "_2cxmish"))
    return list(nodes[:3]), [node]


def _is_const(ir, name, value, data=None):
    """True when ``name`` is a one-element constant equal to ``value``, a
    floating constant compared in its own precision, with no more axes than
    the tensor ``data`` it meets."""
    arr = ir.get_const(name)
    if arr is None or arr.size != 1 or _widens(ir, arr, data):
        return False
    v = arr.reshape(-1)[0]
    if arr.dtype.kind == "f":
        return bool(v == arr.dtype.type(value))
    return float(v) == value


def _by_const(ir, node, value):
    """The data input of a two-input node whose other input is a one-element
    constant equal to ``value``: input 1 for any node, input 0 as well for the
    commutative Add and Mul. None otherwise."""
    if len(node.input) != 2:
        return None
    if _is_const(ir, node.input[1], value, node.input[0]) and node.input[0] not in ir.consts:
        return node.input[0]
    if (node.op_type in ("Add", "Mul") and _is_const(ir, node.input[0], value, node.input[1])
            and node.input[1] not in ir.consts):
        return node.input[1]
    return None


def _p_replace_torch_gelu(ir, nodes, quant_tab=None):
    """x * (1 + Erf(x / sqrt(2))) * 0.5 becomes one cxGelu."""
    div_, erf_, add_, mul_0, mul_1 = nodes[:5]
    x = div_.input[0]
    if not (_by_const(ir, div_, 1.4142135381698608) == x and erf_.input[0] == div_.output[0]
            and _by_const(ir, add_, 1) == erf_.output[0] and sorted(mul_0.input) == sorted([x, add_.output[0]])
            and _by_const(ir, mul_1, 0.5) == mul_0.output[0]):
        return _none()
    if not _inner_results_stay(ir, nodes[:5], nodes[:4]) or not _host_computes("cxGelu"):
        return _none()
    node = helper.make_node("cxGelu", [x], list(mul_1.output), name=ir.unique_name(mul_1.name + "_2gelu"))
    return list(nodes[:5]), [node]


def _p_replace_torch_gelu2(ir, nodes, quant_tab=None):
    """0.5 x (1 + Tanh(sqrt(2/pi) (x + 0.044715 x^3))) becomes one cxGelu."""
    mul_0, pow_, mul_1, add_0, mul_2, tanh, add_1, mul_3 = nodes[:8]
    x = _by_const(ir, mul_0, 0.5)
    if x is None or not (
            _by_const(ir, pow_, 3) == x and _by_const(ir, mul_1, 0.044714998453855515) == pow_.output[0]
            and sorted(add_0.input) == sorted([x, mul_1.output[0]])
            and _by_const(ir, mul_2, 0.7978845834732056) == add_0.output[0] and tanh.input[0] == mul_2.output[0]
            and _by_const(ir, add_1, 1) == tanh.output[0]
            and sorted(mul_3.input) == sorted([mul_0.output[0], add_1.output[0]])):
        return _none()
    if not _inner_results_stay(ir, nodes[:8], nodes[:7]) or not _host_computes("cxGelu"):
        return _none()
    node = helper.make_node("cxGelu", [x], list(mul_3.output), name=ir.unique_name(mul_3.name + "_2gelu"))
    return list(nodes[:8]), [node]


def _p_replace_exp_add_log_by_softplus(ir, nodes, quant_tab=None):
    """Log(Exp(x) + 1) becomes one Softplus."""
    exp, add, log = nodes[:3]
    side = _const_side(ir, add)
    if side is None or side[1] != exp.output[0] or _scalar(ir, side[0], side[1]) != 1:
        return _none()
    node = helper.make_node("Softplus", list(exp.input), list(log.output), name=ir.unique_name(exp.name))
    return list(nodes[:3]), [node]


def _p_replace_tf_prelu(ir, nodes, quant_tab=None):
    """Relu(x) + B * Relu(-1 * x) becomes PRelu(x, -B)."""
    mul_1, relu_1, mul_2, relu_2, add = nodes[:5]
    x = mul_1.input[1] if len(mul_1.input) == 2 else None
    if x is None or relu_2.input[0] != x or list(add.input) != [relu_2.output[0], mul_2.output[0]]:
        return _none()
    if relu_1.input[0] != mul_1.output[0] or mul_2.input[0] != relu_1.output[0]:
        return _none()
    if not _is_const(ir, mul_1.input[0], -1, x) or mul_2.input[1] not in ir.consts:
        return _none()
    if not _inner_results_stay(ir, nodes[:5], nodes[:4]):
        return _none()
    name = ir.unique_name(add.output[0] + "_prelu")
    slope = ir.add_const(name + "_slope", ir.get_const(mul_2.input[1]) * -1)
    return list(nodes[:5]), [helper.make_node("PRelu", [x, slope], [add.output[0]], name=name)]


def _p_convert_prelu_to_leakyrelu(ir, nodes, quant_tab=None):
    """A PRelu with one slope value becomes LeakyRelu with that alpha."""
    prelu = nodes[0]
    if len(prelu.input) != 2:
        return _none()
    slope = ir.get_const(prelu.input[1])
    if slope is None or slope.size != 1:
        return _none()
    node = helper.make_node("LeakyRelu", [prelu.input[0]], list(prelu.output), alpha=float(slope.reshape(-1)[0]))
    return [prelu], [node]


def _p_split_per_element_prelu(ir, nodes, quant_tab=None):
    """A PRelu whose slope varies over the spatial positions, (C, H, W) with H
    or W not 1, becomes Relu(x) + (-slope) * Relu(-x)."""
    prelu = nodes[0]
    slope = ir.get_const(prelu.input[1]) if len(prelu.input) == 2 else None
    if slope is None or slope.ndim != 3 or (slope.shape[1] == 1 and slope.shape[2] == 1):
        return _none()
    x, y, base = prelu.input[0], prelu.output[0], prelu.name
    names = {k: ir.unique_name(base + k) for k in ("_relu_1", "_add", "_mul_-1", "_relu_2", "_mul_-slope")}
    dtype = slope.dtype
    minus1 = ir.add_const(names["_mul_-1"] + "_const", np.array([-1], dtype))
    minus_slope = ir.add_const(names["_mul_-slope"] + "_const", (-slope)[np.newaxis])
    new = [
        helper.make_node("Relu", [x], [names["_relu_1"]], name=names["_relu_1"]),
        helper.make_node("Mul", [x, minus1], [names["_mul_-1"]], name=names["_mul_-1"]),
        helper.make_node("Relu", [names["_mul_-1"]], [names["_relu_2"]], name=names["_relu_2"]),
        helper.make_node("Mul", [names["_relu_2"], minus_slope], [names["_mul_-slope"]], name=names["_mul_-slope"]),
        # The sum writes the PRelu's own output, so its readers and a graph
        # output of that name need no change.
        helper.make_node("Add", [names["_mul_-slope"], names["_relu_1"]], [y], name=names["_add"]),
    ]
    return [prelu], new


# ----------------------------------------------------------------------------
# LSTM: cells unrolled over time
# ----------------------------------------------------------------------------
#
# A step of an unrolled LSTM computes the gate pre-activations of the step
# input x and the previous hidden state h as x·Wx + h·Wh + b (one Gemm, or a
# Gemm of the joined row [x, h], a MatMul of h and bias Adds), cuts them into
# four blocks with a Split and combines the blocks as an LSTM does: a Sigmoid
# block multiplies the previous cell state c (the forget gate f), one
# multiplies the Tanh block g (the input gate i), their sum is the new cell
# state, and the Tanh of the new cell state times the last Sigmoid block (the
# output gate o) is the new hidden state. The recogniser reads the roles off
# these links, so the order of the blocks in the Split is free; every node of
# the step must stand where the links put it.

def _split_sizes(ir, split):
    if len(split.input) > 1 and split.input[1] != "":
        arr = ir.get_const(split.input[1])
        return None if arr is None else [int(v) for v in arr.reshape(-1)]
    sizes = ir.get_attr(split, "split", ret_def_attr=False)
    return [] if sizes is None else [int(v) for v in sizes]


def _squeeze_axes(ir, node):
    if len(node.input) > 1 and node.input[1] != "":
        arr = ir.get_const(node.input[1])
        return None if arr is None else [int(v) for v in arr.reshape(-1)]
    axes = ir.get_attr(node, "axes", ret_def_attr=False)
    return None if axes is None else [int(v) for v in axes]


def _lstm_cell(ir, split):
    """The gate roles of the step whose Split is ``split``: a dict with the
    hidden size ``H``, the block index of each gate (``i``, ``f``, ``g``,
    ``o``), per-block bias constants of Adds between the Split and a Sigmoid,
    the previous cell state ``c_prev``, the new cell state ``ct`` and hidden
    state ``h`` and the nodes of the step behind the Split; None when the
    nodes behind the Split are not wired as an LSTM step."""
    if len(split.output) != 4:
        return None
    g_shape = ir.get_shape(split.input[0])
    if not _known(g_shape) or len(g_shape) != 2 or g_shape[1] % 4:
        return None
    axis = ir.get_attr(split, "axis")
    if axis not in (1, -1):
        return None
    H = g_shape[1] // 4
    sizes = _split_sizes(ir, split)
    if sizes is None or sizes not in ([], [H] * 4):
        return None
    nodes = [split]
    sigmoids, tanh_g, bias = {}, None, {}
    for k, out in enumerate(split.output):
        r = _only_reader(ir, out)
        if r is None:
            return None
        if r.op_type == "Add":
            side = _const_side(ir, r)
            if side is None or side[1] != out or ir.get_size(side[0]) not in (1, H):
                return None
            bias[k] = ir.get_const(side[0]).reshape(-1)
            nodes.append(r)
            r = _only_reader(ir, r.output[0])
            if r is None or r.op_type != "Sigmoid":
                return None
        if r.op_type == "Sigmoid":
            sigmoids[r.output[0]] = k
        elif r.op_type == "Tanh" and tanh_g is None and k not in bias:
            tanh_g = (k, r)
        else:
            return None
        nodes.append(r)
    if tanh_g is None or len(sigmoids) != 3:
        return None
    mul_ig = _only_reader(ir, tanh_g[1].output[0], "Mul")
    s_i = _other_input(mul_ig, tanh_g[1].output[0]) if mul_ig is not None else None
    if s_i not in sigmoids:
        return None
    ct_add = _only_reader(ir, mul_ig.output[0], "Add")
    fc = _other_input(ct_add, mul_ig.output[0]) if ct_add is not None else None
    mul_fc = _producer(ir, fc) if fc is not None else None
    if mul_fc is None or mul_fc.op_type != "Mul" or len(mul_fc.input) != 2 or fc in ir.outputs:
        return None
    s_f = next((s for s in mul_fc.input if s in sigmoids and s != s_i), None)
    if s_f is None or len(ir.next_nodes(fc)) != 1:
        return None
    c_prev = _other_input(mul_fc, s_f)
    ct = ct_add.output[0]
    tanhs = [n for n in ir.next_nodes(ct) if n.op_type == "Tanh"]
    if len(tanhs) != 1:
        return None
    mul_h = _only_reader(ir, tanhs[0].output[0], "Mul")
    s_o = _other_input(mul_h, tanhs[0].output[0]) if mul_h is not None else None
    if s_o not in sigmoids or len({s_i, s_f, s_o}) != 3:
        return None
    for s, user in ((s_i, mul_ig), (s_f, mul_fc), (s_o, mul_h)):
        if ir.next_nodes(s) != [user] or s in ir.outputs:
            return None
    nodes += [mul_ig, mul_fc, ct_add, tanhs[0], mul_h]
    return {"H": H, "i": sigmoids[s_i], "f": sigmoids[s_f], "g": tanh_g[0], "o": sigmoids[s_o], "bias": bias,
            "c_prev": c_prev, "ct": ct, "h": mul_h.output[0], "nodes": nodes}


def _as_bias(arr, width):
    """A bias constant as a vector of ``width``; None when it does not
    broadcast onto one row of that width."""
    if arr is None:
        return None
    if arr.size == 1:
        return np.full(width, arr.reshape(-1)[0], arr.dtype)
    if arr.size == width and arr.shape[-1] == width:
        return arr.reshape(-1)
    return None


def _gate_terms(ir, gates, H):
    """The terms of the gate pre-activations ``gates``: (x, Wx, h_prev, Wh,
    b, nodes), Wx of shape [I, 4H] and Wh of shape [H, 4H] (None with h_prev
    None when no recurrent product is part of the step); None when the
    producers of ``gates`` are not one Gemm plus optional bias Adds and one
    recurrent MatMul."""
    nodes, b = [], np.zeros(4 * H, np.float32)
    node = _producer(ir, gates)
    if node is not None and node.op_type == "Add":
        side = _const_side(ir, node)
        if side is None or side[1] == "":
            return None
        add_b = _as_bias(ir.get_const(side[0]), 4 * H)
        if add_b is None:
            return None
        b = b + add_b
        nodes.append(node)
        node = _producer(ir, side[1])
    if node is None or node.op_type != "Gemm" or len(node.input) < 2:
        return None
    gemm = node
    if (ir.get_attr(gemm, "transA", ret_def_attr=False) or 0) != 0:
        return None
    if float(ir.get_attr(gemm, "alpha", ret_def_attr=False) or 1.0) != 1.0:
        return None
    if float(ir.get_attr(gemm, "beta", ret_def_attr=False) or 1.0) != 1.0:
        return None
    W = ir.get_const(gemm.input[1])
    if W is None or W.ndim != 2:
        return None
    if ir.get_attr(gemm, "transB", ret_def_attr=False):
        W = W.T
    if W.shape[1] != 4 * H:
        return None
    nodes.append(gemm)
    h_prev, Wh = None, None
    if len(gemm.input) > 2 and gemm.input[2] != "":
        C = ir.get_const(gemm.input[2])
        if C is not None:
            C = _as_bias(C, 4 * H)
            if C is None:
                return None
            b = b + C
        else:
            node = _producer(ir, gemm.input[2])
            if node is not None and node.op_type == "Reshape":
                if ir.get_shape(node.output[0]) != ir.get_shape(gemm.output[0]):
                    return None
                nodes.append(node)
                node = _producer(ir, node.input[0])
            if node is None or node.op_type != "MatMul" or ir.get_shape(node.output[0]) != ir.get_shape(gemm.output[0]):
                return None
            Wh = ir.get_const(node.input[1])
            if Wh is None or Wh.shape != (H, 4 * H):
                return None
            h_prev = node.input[0]
            nodes.append(node)
    a = gemm.input[0]
    concat = _producer(ir, a)
    if h_prev is None and concat is not None and concat.op_type == "Concat" and len(concat.input) == 2:
        if ir.get_attr(concat, "axis") not in (1, -1) or len(ir.get_shape(a) or []) != 2:
            return None
        x, h_prev = concat.input
        I = (ir.get_shape(x) or [0, 0])[-1]
        if W.shape[0] != I + H or ir.get_shape(h_prev) != (ir.get_shape(x) or [])[:1] + [H]:
            return None
        nodes.append(concat)
        return x, W[:I], h_prev, W[I:], b, nodes
    return a, W, h_prev, Wh, b, nodes


def _gate_order(cell, arr):
    """The four blocks of the last axis of ``arr`` in ONNX's order i, o, f, c."""
    H = cell["H"]
    return np.concatenate([arr[..., k * H:(k + 1) * H] for k in (cell["i"], cell["o"], cell["f"], cell["g"])],
                          axis=-1)


def _state_input(ir, name, base, kind, B, H, dtype, new):
    """The LSTM's initial state ``kind`` ("h" or "c") for the previous state
    ``name``: zeros when there is none, a constant of shape [1, B, H] for a
    constant, else a Reshape to [1, B, H] appended to ``new``."""
    if name is None:
        return ir.add_const(base + "_lstm_initial_" + kind, np.zeros((1, B, H), dtype))
    arr = ir.get_const(name)
    if arr is not None:
        return ir.add_const(base + "_lstm_initial_" + kind, np.broadcast_to(arr, (B, H)).reshape(1, B, H).copy())
    out = ir.unique_name(base + "_reshape_init_" + kind)
    new.append(helper.make_node("Reshape", [name, _shape_const(ir, out + "_shape", [1, B, H])], [out], name=out))
    return out


def _read_only_by(ir, name, ids):
    return name not in ir.outputs and all(id(r) in ids for r in ir.next_nodes(name))


def _earlier_state(ir, name, ids, B, H):
    """The Reshape that makes the previous state ``name`` out of an LSTM's
    Y_h or Y_c of shape [1, B, H], when only the nodes ``ids`` read it; else
    None."""
    reshape = _producer(ir, name) if name else None
    if reshape is None or reshape.op_type != "Reshape" or not _read_only_by(ir, name, ids):
        return None
    lstm = _producer(ir, reshape.input[0])
    if lstm is None or lstm.op_type != "LSTM" or reshape.input[0] not in lstm.output[1:3]:
        return None
    return reshape if ir.get_shape(reshape.input[0]) == [1, B, H] else None


def _replace_lstm_step(ir, nodes):
    """The body of the unrolled-cell rules: replaces one recognised step by
    one forward LSTM over a sequence of one step, its initial states, and
    Reshapes that write the step's results (output, new cell and hidden state)
    under their own names. Declines unless every matched node takes part in
    the step or is a Squeeze, a Reshape or the next step's recurrent MatMul
    left in place."""
    splits = [n for n in nodes if n.op_type == "Split"]
    if len(splits) != 1:
        return _none()
    cell = _lstm_cell(ir, splits[0])
    if cell is None:
        return _none()
    H = cell["H"]
    terms = _gate_terms(ir, splits[0].input[0], H)
    if terms is None:
        return _none()
    x, Wx, h_prev, Wh, b, term_nodes = terms
    x_shape = ir.get_shape(x)
    if not _known(x_shape) or len(x_shape) != 2 or Wx.shape[0] != x_shape[1]:
        return _none()
    B, I = x_shape
    for name in (cell["ct"], cell["h"]) + ((h_prev,) if h_prev else ()):
        if ir.get_shape(name) != [B, H]:
            return _none()
    c_const = ir.get_const(cell["c_prev"])
    if (c_const is None and ir.get_shape(cell["c_prev"]) != [B, H]) or (
            c_const is not None and not _broadcasts(c_const.shape, (B, H))):
        return _none()
    step = cell["nodes"] + term_nodes
    unsq = [n for n in nodes if n.op_type == "Unsqueeze" and n.input[0] == cell["h"]]
    if len(unsq) != 1 or _squeeze_axes(ir, unsq[0]) not in ([0], [-3]):
        return _none()
    step.append(unsq[0])
    y_name = unsq[0].output[0]
    if ir.get_shape(y_name) != [1, B, H]:
        return _none()
    # The step input taken off a sequence by a Squeeze, and previous states
    # that are Reshapes of an earlier LSTM's Y_h and Y_c, are read where they
    # come from when only this step reads them: chains of replaced steps then
    # meet the rules that fuse them into one LSTM.
    step_ids = {id(n) for n in step}
    X = None
    squeeze = _producer(ir, x)
    if (squeeze is not None and squeeze.op_type == "Squeeze" and _read_only_by(ir, x, step_ids)
            and _squeeze_axes(ir, squeeze) in ([0], [-3]) and ir.get_shape(squeeze.input[0]) == [1, B, I]):
        X = squeeze.input[0]
        step.append(squeeze)
    states = {}
    for kind, name in (("h", h_prev), ("c", cell["c_prev"])):
        source = _earlier_state(ir, name, step_ids, B, H)
        if source is not None:
            states[kind] = source.input[0]
            step.append(source)
    members = {id(n) for n in step}
    for n in nodes:
        if id(n) in members:
            continue
        if n.op_type in ("Squeeze", "Reshape"):
            continue
        if n.op_type == "MatMul" and n.input[0] == cell["h"] and h_prev is None:
            continue  # the next step's recurrent product: it stays
        return _none()
    kept = {id(n) for n in step if n.output and n.output[0] in (cell["ct"], cell["h"], y_name)}
    if not _inner_results_stay(ir, step, [n for n in step if id(n) not in kept]):
        return _none()
    if Wh is None:
        # No recurrent product in the step: it starts from a zero hidden
        # state. The next step's MatMul, where it is matched, gives R.
        nxt = [n for n in nodes if n.op_type == "MatMul" and n.input[0] == cell["h"]]
        Wh = ir.get_const(nxt[0].input[1]) if nxt else None
        if Wh is None or Wh.shape != (H, 4 * H):
            Wh = np.zeros((H, 4 * H), Wx.dtype)
    for k, fb in cell["bias"].items():
        b = b.copy()
        b[k * H:(k + 1) * H] += fb if fb.size == H else fb[0]
    base = nodes[0].name
    new = []
    if X is None:
        X = ir.unique_name(base + "_reshape_input")
        new.append(helper.make_node("Reshape", [x, _shape_const(ir, X + "_shape", [1, B, I])], [X], name=X))
    W = ir.add_const(base + "_lstm_w", _gate_order(cell, Wx).T[np.newaxis].copy())
    R = ir.add_const(base + "_lstm_r", _gate_order(cell, Wh).T[np.newaxis].copy())
    wb = _gate_order(cell, b.reshape(1, -1))
    Bc = ir.add_const(base + "_lstm_b", np.concatenate([wb, np.zeros_like(wb)], axis=1).astype(
        np.result_type(wb.dtype, np.float32)))
    seq = ir.add_const(base + "_lstm_sequence_lens", np.ones(B, np.int32))
    init_h = states.get("h") or _state_input(ir, h_prev, base, "h", B, H, Wx.dtype, new)
    init_c = states.get("c") or _state_input(ir, cell["c_prev"], base, "c", B, H, Wx.dtype, new)
    y = ir.unique_name(base + "_lstm_y")
    yh, yc = ir.unique_name(base + "_lstm_h"), ir.unique_name(base + "_lstm_c")
    new.append(helper.make_node("LSTM", [X, W, R, Bc, seq, init_h, init_c], [y, yh, yc], name=y,
                                direction="forward", hidden_size=int(H)))
    for src, dst, suffix in ((y, y_name, "_reshape_y"), (yc, cell["ct"], "_reshape_c"), (yh, cell["h"], "_reshape_h")):
        r = ir.unique_name(base + suffix)
        new.append(helper.make_node("Reshape", [src, _shape_const(ir, r + "_shape", ir.get_shape(dst))], [dst], name=r))
    matched = {id(n) for n in nodes}
    return [n for n in nodes if id(n) in members] + [n for n in step if id(n) not in matched], new


def _broadcasts(shape, target):
    try:
        return np.broadcast_shapes(tuple(shape), tuple(target)) == tuple(target)
    except ValueError:
        return False


def _p_replace_lstm_union(ir, nodes, quant_tab=None):
    """An unrolled step of the Gemm form (Squeeze, Concat of the step input and
    the previous hidden state, Gemm, Split, gates, Unsqueeze) becomes one LSTM
    step with Reshapes of its results."""
    return _replace_lstm_step(ir, nodes)


def _p_replace_lstm_union_with_reshape(ir, nodes, quant_tab=None):
    """The Gemm form with Reshapes of the new cell and hidden state inside the
    matched run: the Reshapes stay and read the results again."""
    return _p_replace_lstm_union(ir, [n for n in nodes if n.op_type != "Reshape"], quant_tab)


def _p_replace_lstm_union2(ir, nodes, quant_tab=None):
    """An unrolled step of the MatMul form (a Gemm of the step input, a MatMul
    of the previous hidden state, bias, Split, gates, Unsqueeze) becomes one
    LSTM step with Reshapes of its results."""
    return _replace_lstm_step(ir, nodes)


def _p_replace_lstm_union2_without_matmul(ir, nodes, quant_tab=None):
    """The MatMul form matched from its Gemm: the recurrent MatMul among the
    Gemm's producers joins the step."""
    gemm = next((n for n in nodes if n.op_type == "Gemm"), None)
    matmul = next((p for p in ir.pre_nodes(gemm) if p.op_type == "MatMul"), None) if gemm is not None else None
    if matmul is None:
        return _none()
    return _p_replace_lstm_union2(ir, [matmul] + list(nodes), quant_tab)


# ----------------------------------------------------------------------------
# LSTM: chains of single-step LSTMs, conversion
# ----------------------------------------------------------------------------

_LSTM_EXTRAS = ("activation_alpha", "activation_beta", "activations", "clip")


def _plain_forward(ir, lstm):
    """True for an LSTM that runs forward with the default activations, no
    cell clip, no coupled gates and the sequence-first layout."""
    if any(ir.get_attr(lstm, a, ret_def_attr=False) is not None for a in _LSTM_EXTRAS):
        return False
    return ((ir.get_attr(lstm, "direction", ret_def_attr=False) or "forward") == "forward"
            and not ir.get_attr(lstm, "input_forget", ret_def_attr=False)
            and not ir.get_attr(lstm, "layout", ret_def_attr=False))


def _same_lstm_consts(ir, a, b):
    """W, R, B and sequence lengths of two LSTMs are the same: equal constants
    or the same tensor (two absent inputs included)."""
    for i in (1, 2, 3, 4):
        na = a.input[i] if i < len(a.input) else ""
        nb = b.input[i] if i < len(b.input) else ""
        va, vb = ir.get_const(na), ir.get_const(nb)
        if va is None and vb is None:
            if na != nb:
                return False
        elif va is None or vb is None or va.shape != vb.shape or not np.array_equal(va, vb):
            return False
    return True


def _walk_lstm_chain(ir, lstm_node, remove_node_list, lstm_cnt, with_reader):
    """Walks from ``lstm_node`` back along the LSTMs that give each its
    initial states, while each has the W, R, B and sequence lengths of the one
    before it, to the head (both initial states constants). Appends each LSTM
    accepted (with the only reader of its output Y when ``with_reader``) to
    ``remove_node_list`` and counts it in ``lstm_cnt[0]``."""
    node = lstm_node
    while True:
        if len(node.input) < 7:
            return
        reader = None
        if with_reader:
            readers = ir.next_nodes(node.output[0])
            if len(readers) != 1:
                return
            reader = readers[0]
        head = ir.get_const(node.input[5]) is not None and ir.get_const(node.input[6]) is not None
        pre = None
        if not head:
            pre = _producer(ir, node.input[5])
            if (pre is None or pre.op_type != "LSTM" or len(pre.output) < 3 or pre.output[1] != node.input[5]
                    or pre.output[2] != node.input[6] or not _same_lstm_consts(ir, node, pre)):
                return
        remove_node_list.append(node)
        if reader is not None:
            remove_node_list.append(reader)
        lstm_cnt[0] += 1
        if head:
            return
        node = pre


def process_lstm(ir, lstm_node, remove_node_list, lstm_cnt):
    """The chain walk of the Split-fed union: each LSTM with the reader of its
    output (its Reshape)."""
    _walk_lstm_chain(ir, lstm_node, remove_node_list, lstm_cnt, True)


def _fuse_lstm(ir, lstm_node, remove_node_list, lstm_cnt):
    """The chain walk of the bidirectional union: the LSTMs alone."""
    _walk_lstm_chain(ir, lstm_node, remove_node_list, lstm_cnt, False)


def _gathers_in_time_order(ir, concat, parts):
    """True when ``concat`` joins exactly ``parts`` in this order along an axis
    in front of which every dimension is 1, so that the joined tensor holds
    the parts one after another."""
    if list(concat.input) != list(parts):
        return False
    shape = ir.get_shape(parts[0])
    if not _known(shape) or any(ir.get_shape(p) != shape for p in parts):
        return False
    axis = ir.get_attr(concat, "axis")
    axis = axis + len(shape) if axis < 0 else axis
    return 0 <= axis < len(shape) and int(np.prod(shape[:axis], dtype=np.int64)) == 1


def _fusable_chain(ir, lstm_node, with_reader):
    # Split-fed unions (with readers) run forwards only; the bidirectional
    # union takes a chain over one piece as a backward one.
    """(steps head first, readers, Split, index of the last step's piece)
    of a chain of single-step LSTMs fed by one Split along the time axis;
    None when the chain does not have that form."""
    if len(lstm_node.input) < 5:
        return None
    seq = ir.get_const(lstm_node.input[4])
    if seq is None or seq.size == 0 or bool(np.any(seq != 1)):
        return None
    split = _producer(ir, lstm_node.input[0])
    if split is None or split.op_type != "Split" or lstm_node.input[0] not in split.output:
        return None
    pieces = list(split.output)
    index = pieces.index(lstm_node.input[0])
    walked, cnt = [], [0]
    _walk_lstm_chain(ir, lstm_node, walked, cnt, with_reader)
    if cnt[0] != len(pieces):
        return None
    steps = walked[::2] if with_reader else walked
    readers = walked[1::2] if with_reader else []
    steps, readers = steps[::-1], readers[::-1]
    x_shape = ir.get_shape(split.input[0])
    if (not _known(x_shape) or len(x_shape) != 3 or x_shape[0] != len(pieces)
            or ir.get_attr(split, "axis") != 0 or _split_sizes(ir, split) not in ([], [1] * len(pieces))):
        return None
    forward = index == len(pieces) - 1 and (with_reader or len(pieces) > 1)
    order = pieces if forward else pieces[::-1]
    if index not in (0, len(pieces) - 1) or [s.input[0] for s in steps] != order:
        return None
    if not all(_plain_forward(ir, s) and ir.get_attr(s, "hidden_size") is not None for s in steps):
        return None
    # A reader taken out with its step only changes the shape of the output.
    if any(r.op_type != "Reshape" or r.input[0] != s.output[0] for r, s in zip(readers, steps)):
        return None
    return steps, readers, split, forward


def _fused_lstm(ir, name, x, head, last, steps_n, batch, new):
    """The LSTM over the whole sequence, with the head's weights and initial
    states; its Y_h and Y_c keep the names of the last step's."""
    fuse_y = ir.unique_name(name + "_fuse_lstm")
    seq = ir.add_const(fuse_y + "_sequence_lens", np.full(batch, steps_n, np.int32))
    outputs = [fuse_y] + [last.output[i] if i < len(last.output) else "" for i in (1, 2)]
    while outputs[-1] == "":
        outputs.pop()
    new.append(helper.make_node("LSTM", [x] + list(head.input[1:4]) + [seq] + list(head.input[5:7]), outputs,
                                name=fuse_y, direction="forward",
                                hidden_size=int(ir.get_attr(head, "hidden_size"))))
    return fuse_y


def _fuse_chain(ir, lstm_node, with_reader):
    chain = _fusable_chain(ir, lstm_node, with_reader)
    if chain is None:
        return _none()
    steps, readers, split, forward = chain
    parts = [r.output[0] for r in readers] if with_reader else [s.output[0] for s in steps]
    concat = _only_reader(ir, parts[-1], "Concat")
    if concat is None or not _gathers_in_time_order(ir, concat, parts):
        return _none()
    out_shape = ir.get_shape(concat.output[0])
    if not _known(out_shape):
        return _none()
    removed = steps[::-1] + readers[::-1] + [concat]
    last = steps[-1]
    if with_reader and not forward:
        return _none()
    if with_reader:
        if not all(ir.next_nodes(p) == [step] for p, step in zip(split.output, steps)):
            return _none()
        removed.append(split)
    kept = tuple(last.output[1:3])
    if not _inner_results_stay(ir, removed, [n for n in removed if n is not concat], kept):
        return _none()
    T, B = ir.get_shape(split.input[0])[:2]
    name, new = lstm_node.name, []
    x = split.input[0]
    if not forward:
        rev = ir.unique_name(name + "_reverse")
        lens = ir.add_const(rev + "_sequence_lens", np.full(B, T, np.int64))
        new.append(helper.make_node("ReverseSequence", [x, lens], [rev], name=rev))
        x = rev
    fuse_y = _fused_lstm(ir, name, x, steps[0], last, T, B, new)
    r = ir.unique_name(name + "_reshape_y")
    new.append(helper.make_node("Reshape", [fuse_y, _shape_const(ir, r + "_shape", out_shape)], [concat.output[0]],
                                name=r))
    return removed, new


def _p_fuse_lstm_union(ir, nodes, quant_tab=None):
    """A forward chain of single-step LSTMs over the pieces of one Split, each
    step's output Reshaped and the Reshapes joined by a Concat, becomes one
    LSTM over the Split's input and a Reshape to the joined shape. Offered at
    the step that reads the last piece."""
    return _fuse_chain(ir, nodes[0], True)


def _p_fuse_bilstm_union(ir, nodes, quant_tab=None):
    """A chain of single-step LSTMs over the pieces of one Split whose outputs
    a Concat joins, run forwards (the last step reads the last piece) or
    backwards (it reads the first), becomes one LSTM over the Split's input
    (reversed by a ReverseSequence for a backward chain) and a Reshape to the
    joined shape."""
    return _fuse_chain(ir, nodes[0], False)


def _full_reverse(ir, rev, T):
    """True for a ReverseSequence over [T, B, ...] along axis 0 whose lengths
    are all T."""
    if ir.get_attr(rev, "time_axis") != 0 or ir.get_attr(rev, "batch_axis") != 1 or len(rev.input) < 2:
        return False
    lens = ir.get_const(rev.input[1])
    return lens is not None and lens.size > 0 and bool(np.all(lens == T))


def _p_fuse_forward_backward_bilstm(ir, nodes, quant_tab=None):
    """A forward LSTM beside a backward one (ReverseSequence, LSTM, Reshape,
    ReverseSequence) whose Reshaped outputs a Concat joins along the last axis
    becomes one bidirectional LSTM and a Reshape to the joined shape."""
    r_seq_1, b_lstm, b_reshape, r_seq_2, f_lstm, f_reshape, concat = nodes[:7]
    x = r_seq_1.input[0]
    x_shape = ir.get_shape(x)
    if not _known(x_shape) or len(x_shape) != 3 or x_shape[1] != 1:
        return _none()  # the joined layout equals the bidirectional one for one batch entry
    T = x_shape[0]
    if not (b_lstm.input[0] == r_seq_1.output[0] and f_lstm.input[0] == x
            and b_reshape.input[0] == b_lstm.output[0] and r_seq_2.input[0] == b_reshape.output[0]
            and f_reshape.input[0] == f_lstm.output[0]
            and list(concat.input) == [f_reshape.output[0], r_seq_2.output[0]]):
        return _none()
    if not (_full_reverse(ir, r_seq_1, T) and _full_reverse(ir, r_seq_2, T)):
        return _none()
    if not (_plain_forward(ir, f_lstm) and _plain_forward(ir, b_lstm)):
        return _none()
    H = ir.get_attr(f_lstm, "hidden_size")
    if H is None or ir.get_attr(b_lstm, "hidden_size") != H:
        return _none()
    if ir.get_shape(f_reshape.output[0]) != [T, 1, H] or ir.get_shape(b_reshape.output[0]) != [T, 1, H]:
        return _none()
    if ir.get_attr(concat, "axis") not in (2, -1):
        return _none()
    halves = {}
    for i in (1, 2, 3, 5, 6):
        f = ir.get_const(f_lstm.input[i]) if i < len(f_lstm.input) else None
        b = ir.get_const(b_lstm.input[i]) if i < len(b_lstm.input) else None
        if f is None or b is None or f.shape != b.shape:
            return _none()
        halves[i] = np.concatenate([f, b], axis=0)
    seq = ir.get_const(f_lstm.input[4]) if len(f_lstm.input) > 4 else None
    if seq is None or bool(np.any(seq != T)):
        return _none()
    removed = list(nodes[:7])
    if not _inner_results_stay(ir, removed, removed[:6]):
        return _none()
    producer = _producer(ir, x)
    if producer is not None:
        for n in ir.next_nodes(producer):
            if n.op_type == "Split" and not any(ir.next_nodes(o) or o in ir.outputs for o in n.output):
                removed.append(n)  # a Split whose pieces nothing reads any more
    name = f_lstm.name
    names = {i: ir.add_const(name + suffix, halves[i]) for i, suffix in
             ((5, "_bilstm_initial_h"), (6, "_bilstm_initial_c"), (1, "_bilstm_w"), (2, "_bilstm_r"), (3, "_bilstm_b"))}
    seq_name = ir.add_const(name + "_bilstm_sequence_lens", seq)
    y = ir.unique_name(name + "_bilstm_y")
    lstm = helper.make_node("LSTM", [x, names[1], names[2], names[3], seq_name, names[5], names[6]], [y], name=y,
                            direction="bidirectional", hidden_size=int(H))
    r = ir.unique_name(name + "_reshape_y")
    reshape = helper.make_node("Reshape", [y, _shape_const(ir, r + "_shape", ir.get_shape(concat.output[0]))],
                               [concat.output[0]], name=r)
    return removed, [lstm, reshape]


def _p_convert_reverse_by_conv(ir, nodes, quant_tab=None):
    """A ReverseSequence over [T, B, F] along axis 0 with every length T
    becomes Reshape to [1, T, B, F], a 1x1 convolution whose weight takes
    channel T-1-i to channel i, and Reshape back."""
    reverse = nodes[0]
    in_shape, out_shape = ir.get_shape(reverse.input[0]), ir.get_shape(reverse.output[0])
    if not _known(in_shape) or len(in_shape) != 3 or out_shape != in_shape:
        return _none()
    if ir.get_dtype(reverse.input[0]) != np.float32 or reverse.input[1] not in ir.consts:
        return _none()
    if not _full_reverse(ir, reverse, in_shape[0]):
        return _none()
    T = in_shape[0]
    name = ir.unique_name(reverse.name + "_2conv")
    y = reverse.output[0]
    r1_out, conv_out = ir.unique_name(y + "reshape1"), ir.unique_name(y + "conv")
    weight = np.zeros((T, T, 1, 1), np.float32)
    weight[np.arange(T), T - 1 - np.arange(T), 0, 0] = 1.0
    r1 = helper.make_node("Reshape", [reverse.input[0], _shape_const(ir, name + "reshape_p1", [1] + in_shape)],
                          [r1_out], name=ir.unique_name(name + "_shape1"))
    conv = helper.make_node("Conv", [r1_out, ir.add_const(name + "weight", weight)], [conv_out], name=name,
                            kernel_shape=[1, 1], dilations=[1, 1], strides=[1, 1], pads=[0, 0, 0, 0])
    r2 = helper.make_node("Reshape", [conv_out, _shape_const(ir, name + "reshape_p2", out_shape)], list(reverse.output),
                          name=ir.unique_name(name + "_shape2"))
    return [reverse], [r1, conv, r2]


def _inputs_with_zero_bias(ir, lstm, D, H):
    """The LSTM's inputs, a zero bias [D, 8 H] at input 3 where it has none:
    ONNX's absent bias is zeros, and the quantised layer needs it held (its
    scales set the initial hidden state's grid)."""
    inputs = list(lstm.input)
    if len(inputs) < 4 or not inputs[3]:
        inputs = (inputs + [""] * 4)[:max(len(inputs), 4)]
        inputs[3] = ir.add_const(lstm.name + "_B", np.zeros((D, 8 * H), np.float32))
    return inputs


def _reverse_lstm_with_zero_bias(ir, lstm):
    """A reverse LSTM without a bias replaced by the same LSTM with a zero
    one; ([], []) when it has one or its hidden size is unknown."""
    hidden = ir.get_attr(lstm, "hidden_size")
    if (len(lstm.input) > 3 and lstm.input[3]) or not hidden:
        return _none()
    with_bias = copy.deepcopy(lstm)
    del with_bias.input[:]
    with_bias.input.extend(_inputs_with_zero_bias(ir, lstm, 1, int(hidden)))
    return [lstm], [with_bias]


def _p_convert_lstm_to_cxlstm(ir, nodes, quant_tab=None):
    """A plain LSTM (default activations, no clip, not reversed, no coupled
    gates, sequence first) becomes cxLSTM, whose output the compiler takes in
    the layout [sequence, batch, directions x hidden] ("snc") when a chain of
    single Reshapes and Transposes behind Y reaches that shape, else with
    sequence and batch on one axis ("(sn)c"); a Reshape gives Y back its
    four-dimensional shape. Both directions of several batch items take the
    ONNX layout itself ("sbnc"). A reverse LSTM of that plain form stays an
    LSTM, given a zero bias where it has none, as a converted one is."""
    lstm = nodes[0]
    for a in _LSTM_EXTRAS:
        if ir.get_attr(lstm, a) is not None:
            return _none()
    if ir.get_attr(lstm, "input_forget") != 0:
        return _none()
    if _opset(ir) == 15 and ir.get_attr(lstm, "layout") != 0:
        return _none()
    if ir.get_attr(lstm, "direction") == "reverse":
        return _reverse_lstm_with_zero_bias(ir, lstm)
    y = lstm.output[0] if lstm.output else ""
    out_shape = ir.get_shape(y) if y else None
    if not _known(out_shape) or len(out_shape) != 4 or not _host_computes("cxLSTM"):
        return _none()
    T, D, N, H = (int(v) for v in out_shape)
    snc = [T, N, D * H]
    # "snc" and "(sn)c" put the batch in front of the directions ([T, N, D, H]
    # in element order): a Reshape back to Y [T, D, N, H] gives the same data
    # only for one direction or a batch of one. Both directions of several
    # items keep Y's own order [T, D, N, H] ("sbnc"), the order in which the
    # NPU writes the steps.
    layout = "(sn)c" if D == 1 or N == 1 else "sbnc"
    current = ir.next_nodes(y) if D == 1 or N == 1 else []
    while len(current) == 1 and len(current[0].output) == 1 and current[0].op_type in ("Reshape", "Transpose"):
        if ir.get_shape(current[0].output[0]) == snc:
            layout = "snc"
            break
        current = ir.next_nodes(current[0])
    cx_out = ir.unique_name(lstm.name + "_cxout")
    inputs = _inputs_with_zero_bias(ir, lstm, D, H)
    cx = helper.make_node("cxLSTM", inputs, [cx_out] + list(lstm.output[1:]), name=lstm.name,
                          batch_size=N, has_dropout=0, input_layout="snc", output_layout=layout, sequence_size=T)
    cx.attribute.extend(copy.deepcopy(list(lstm.attribute)))
    r = ir.unique_name(lstm.name + "_reshape")
    ir.has_custom_op = True
    reshape = helper.make_node("Reshape", [cx_out, _shape_const(ir, r + "_shape", out_shape)], [y], name=r)
    return [lstm], [cx, reshape]
