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
import onnx
from onnx import helper

__all__ = [
    "_p_replace_torch_softmax", "_p_replace_mxnet_softmax", "_p_replace_torch_layernorm",
    "_convert_layernorm_to_reshape_layernorm", "_p_convert_cxlayernorm_to_transpose_layernorm",
    "_p_replace_tf_group_norm", "convert_min_relu_to_clip", "_p_replace_min_relu_by_clip",
    "_p_replace_relu_min_by_clip", "_p_fuse_relu_into_clip", "_p_replace_torch_hardswish",
    "_p_replace_cxswish", "_p_replace_softplus_tanh_mul_by_cxmish", "_p_replace_torch_gelu",
    "_p_replace_torch_gelu2", "_p_replace_exp_add_log_by_softplus", "_p_replace_tf_prelu",
    "_p_convert_prelu_to_leakyrelu", "_p_split_per_element_prelu",
]

_NONE = ([], [])


# ----------------------------------------------------------------------------
# Helpers
# ----------------------------------------------------------------------------

def _none():
    return [], []


def _opset(ir):
    return ir.model.opset_import[0].version


def _scalar(ir, name):
    """The single element of the constant ``name`` as a plain number; None when
    ``name`` is no constant or holds more or fewer than one element."""
    arr = ir.get_const(name)
    if arr is None or arr.size != 1:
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


def _inner_results_stay(ir, nodes, inner):
    """True when no output of the nodes ``inner`` is a graph output, is read by
    a control-flow body, or is read by a node outside ``nodes``: the chain can
    then be removed without leaving a reader without its input."""
    from .net_graph import _implicit_inputs

    members = {id(n) for n in nodes}
    for node in inner:
        for out in node.output:
            if out == "":
                continue
            if out in ir.outputs:
                return False
            if any(id(r) not in members for r in ir.next_nodes(out)):
                return False
    bodies = [n for n in ir.node if n.attribute and id(n) not in members and _implicit_inputs(n)]
    if bodies:
        produced = {o for n in inner for o in n.output}
        for n in bodies:
            if produced & set(_implicit_inputs(n)):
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
    return list(nodes[:3]), [_softmax_node(ir, op_type, x, div.output[0], exp.output[0], dim)]


# ----------------------------------------------------------------------------
# Layer normalisation
# ----------------------------------------------------------------------------

def _affine_tail(ir, div, normalized_shape):
    """(Mul, Add, scale name, shift name) when the only reader of ``div`` is a
    Mul by a constant scale of the normalised shape whose only reader is an
    Add of a constant shift of that shape, and neither is trivial; else None."""
    readers = ir.next_nodes(div)
    if len(readers) != 1 or readers[0].op_type != "Mul" or div.output[0] in ir.outputs:
        return None
    mul = readers[0]
    side = _const_side(ir, mul)
    if side is None or side[1] != div.output[0]:
        return None
    readers = ir.next_nodes(mul)
    if len(readers) != 1 or readers[0].op_type != "Add" or mul.output[0] in ir.outputs:
        return None
    add = readers[0]
    side2 = _const_side(ir, add)
    if side2 is None or side2[1] != mul.output[0]:
        return None
    scale, shift = side[0], side2[0]
    if not (ir.get_shape(scale) == ir.get_shape(shift) == list(normalized_shape)):
        return None
    gamma, beta = ir.get_const(scale), ir.get_const(shift)
    if bool(np.all(gamma == 1)) or bool(np.all(beta == 0)):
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
    if len(sub.input) != 2 or set(sub.input) != {x, mean}:
        return _none()
    if sub.input[0] != x:
        return _none()  # the mean minus x: the division would flip the sign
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
    exponent = _scalar(ir, pow_2.input[1]) if len(pow_2.input) == 2 else None
    if exponent is None or float(exponent) != 2.0:
        return _none()
    side = _const_side(ir, add_4)
    if side is None or side[1] != reducemean_3.output[0]:
        return _none()
    eps = _scalar(ir, side[0])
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
    if not _inner_results_stay(ir, chain, chain[:-1]):
        return _none()
    normalized_shape = [i_shape[a] for a in axes_0]
    inputs, outputs, removed = [x], list(div_6.output), chain
    tail = _affine_tail(ir, div_6, normalized_shape)
    if tail is not None:
        mul, add, scale, shift = tail
        inputs, outputs, removed = [x, scale, shift], list(add.output), chain + [mul, add]
    node = helper.make_node("cxLayerNorm", inputs, outputs,
                            name=ir.unique_name(reducemean_0.name + "_2layer_norm"),
                            eps=float(eps), normalized_shape=[int(v) for v in normalized_shape],
                            elementwise_affine=1 if tail is not None else 0)
    return removed, [node]


def _convert_layernorm_to_reshape_layernorm(ir, nodes, quant_tab=None):
    """On every target but "lite", merges the dimensions in front of the
    normalised ones into one, between two Reshapes: [a, b, ..., n...] becomes
    [a*b*..., n...] and back."""
    if ir.npu_target == "lite":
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
    exponent = _scalar(ir, pow_0.input[1]) if len(pow_0.input) == 2 else None
    if exponent is None or float(exponent) != 2.0:
        return _none()
    side = _const_side(ir, add_0)
    if side is None or side[1] != reducemean_1.output[0]:
        return _none()
    eps = _scalar(ir, side[0])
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
    tail = None if need_reshape else _group_tail(ir, reshape_1, groups)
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


def _group_tail(ir, reshape_1, groups):
    """The Mul and Add of a per-channel scale and shift of shape [groups]
    behind ``reshape_1`` (trivial values included); None when absent."""
    readers = ir.next_nodes(reshape_1)
    if len(readers) != 1 or readers[0].op_type != "Mul" or reshape_1.output[0] in ir.outputs:
        return None
    mul = readers[0]
    side = _const_side(ir, mul)
    if side is None or side[1] != reshape_1.output[0]:
        return None
    readers = ir.next_nodes(mul)
    if len(readers) != 1 or readers[0].op_type != "Add" or mul.output[0] in ir.outputs:
        return None
    add = readers[0]
    side2 = _const_side(ir, add)
    if side2 is None or side2[1] != mul.output[0]:
        return None
    if not (ir.get_shape(side[0]) == ir.get_shape(side2[0]) == [groups]):
        return None
    if ir.get_const(side[0]).dtype != np.float32 or ir.get_const(side2[0]).dtype != np.float32:
        return None
    return mul, add, side[0], side2[0]


# ----------------------------------------------------------------------------
# Activations
# ----------------------------------------------------------------------------

def convert_min_relu_to_clip(ir, min, relu, min_first=True):
    """The body of both Min/Relu rules: Min with a one-element constant bound c
    and a Relu, in either order, become Clip(x, 0, c). ``min_first`` tells the
    order (Min then Relu, else Relu then Min). A bound below 0 gives 0, as the
    pair computes; the bounds take the data's element type."""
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
    hi = max(float(bound.reshape(-1)[0]), 0.0)  # Relu(Min(x, c)) is 0 for c < 0
    lo_name = ir.add_const(min.name + "_2_clip_min", np.array([0], dtype))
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
    if side is None or _scalar(ir, side[0]) != 3:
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
    v = _scalar(ir, scale[0])
    if v is None or abs(v - 1.0 / 6.0) >= 1e-8:
        return _none()
    if not _inner_results_stay(ir, nodes[:4], nodes[:3]):
        return _none()
    node = helper.make_node(_hardswish_type(ir), [x], list(mul1.output), name=ir.unique_name(add.name + "_2hardswish"))
    return list(nodes[:4]), [node]


def _p_replace_cxswish(ir, nodes, quant_tab=None):
    """x * Sigmoid(x) becomes one cxSwish."""
    sigmoid, mul = nodes[0], nodes[1]
    if any(name in ir.consts for name in mul.input):
        return _none()
    if len(mul.input) != 2 or set(mul.input) != {sigmoid.input[0], sigmoid.output[0]}:
        return _none()
    if not _inner_results_stay(ir, [sigmoid, mul], [sigmoid]):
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
    node = helper.make_node("cxMish", [softplus.input[0]], list(mul.output), name=ir.unique_name(mul.name + "_2cxmish"))
    return list(nodes[:3]), [node]


def _is_const(ir, name, value):
    """True when ``name`` is a one-element constant equal to ``value``, a
    floating constant compared in its own precision."""
    arr = ir.get_const(name)
    if arr is None or arr.size != 1:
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
    if _is_const(ir, node.input[1], value) and node.input[0] not in ir.consts:
        return node.input[0]
    if node.op_type in ("Add", "Mul") and _is_const(ir, node.input[0], value) and node.input[1] not in ir.consts:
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
    if not _inner_results_stay(ir, nodes[:5], nodes[:4]):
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
    if not _inner_results_stay(ir, nodes[:8], nodes[:7]):
        return _none()
    node = helper.make_node("cxGelu", [x], list(mul_3.output), name=ir.unique_name(mul_3.name + "_2gelu"))
    return list(nodes[:8]), [node]


def _p_replace_exp_add_log_by_softplus(ir, nodes, quant_tab=None):
    """Log(Exp(x) + 1) becomes one Softplus."""
    exp, add, log = nodes[:3]
    side = _const_side(ir, add)
    if side is None or side[1] != exp.output[0] or _scalar(ir, side[0]) != 1:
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
    if not _is_const(ir, mul_1.input[0], -1) or mul_2.input[1] not in ir.consts:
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
