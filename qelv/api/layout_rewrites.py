"""Rule procedures of the graph optimiser for layout operators and ranks:
moving, merging and converting Transpose and Reshape nodes, the NHWC to NCHW
conversion of converter models, the rank-4 expansion and squeeze that bring
operators to the rank the NPU computes in, and the Slice, Split and Concat
rules (merging slices, sibling slices to one Split, a Slice folded into a
convolution's padding, Split-Concat pairs to one Reshape, channel-aligned
Split and Concat).

The procedures follow the contract of ``graph_rewrites`` (which imports them
under these names for its rule tables): ``proc(ir, nodes, quant_tab)`` returns
(nodes to remove, nodes to add), two empty lists when the rule does not apply
and the graph is then as it was. Every test that can decline comes before the
first edit. New tensors, nodes and constants are named through
``ir.unique_name`` / ``ir.add_const``; node names keep the endings by which the
rules recognise each other's Reshape nodes ("_expand0", "_expand1",
"_squeeze0", "_squeeze1"). A constant that other nodes read too is copied
before it is changed, and every graph output keeps a producer under its own
name.
"""

import copy

import numpy as np
import onnx

from qelv.base.from_compiler.TargetDescription import capability

from .qelv_log import qelvLog

_PROCEDURES = [
    "_calc_map_fuse",
    "_p_swap_two_op",
    "_p_fuse_transpose_reshape_transpose",
    "_p_fuse_two_transpose",
    "_p_convert_transpose_to_reshape",
    "_p_convert_reshape_to_transpose",
    "_p_convert_tf_nhwc_to_nchw",
    "_p_fuse_two_reshape",
    "_p_fuse_squeeze_into_reshape",
    "_p_convert_node_to_reshape",
    "_p_remove_top_reshape",
    "_p_remove_reshape_afer_add",
    "_p_remove_reshape_before_concat",
    "_p_remove_reshape_after_split",
    "_p_convert_gather_to_reshape",
    "_p_convert_gather_to_slice_reshape",
    "_p_expand_to_4d",
    "_p_squeeze_to_4d",
    "_p_squeeze_to_4d_transpose",
    "_remove_slice_invalid_param",
    "_p_fuse_two_slice",
    "_p_replace_parallel_slice_by_split",
    "_p_fuse_slice_into_conv",
    "_p_replace_split_concat_by_reshape",
    "_p_convert_split_to_conv_split",
    "_p_convert_concat_to_conv_concat",
]
__all__ = list(_PROCEDURES)

_NONE = ([], [])
_INT64_MAX = np.iinfo(np.int64).max
_INT64_MIN = np.iinfo(np.int64).min


# ----------------------------------------------------------------------------
# Helpers
# ----------------------------------------------------------------------------

def _is_int(d):
    return isinstance(d, (int, np.integer)) and not isinstance(d, bool)


def _known(shape):
    """A recorded shape whose every extent is a known number (an empty list
    counts as unknown: the graph IR cannot tell it from a scalar)."""
    return bool(shape) and all(_is_int(d) and d >= 0 for d in shape)


def _writable(shape):
    """A known shape that a Reshape can take as its target as it stands: no 0
    extent, which a Reshape reads as 'copy the input's extent'."""
    return _known(shape) and 0 not in shape


def _prod(values):
    p = 1
    for v in values:
        p *= int(v)
    return p


def _non_unit(shape):
    return [d for d in shape if d != 1]


def _ints(arr):
    return [int(v) for v in np.asarray(arr).reshape(-1)]


def _i64(values):
    return np.asarray([int(v) for v in values], dtype=np.int64).reshape(-1)


def _rank4_form(shape):
    """The rank-4 form of the expansion: [a, b, c] -> [a, b, 1, c], [a, b] ->
    [a, b, 1, 1]; an empty list for any other rank."""
    if len(shape) == 3:
        return [shape[0], shape[1], 1, shape[2]]
    if len(shape) == 2:
        return [shape[0], shape[1], 1, 1]
    return []


def _node_name(ir, base, suffix=""):
    """A free name ending in ``suffix``: ``base + suffix``, else ``base``
    followed by "_1", "_2", ... and the suffix (the endings mark the nodes of
    the rank-4 rules for the reshape rules)."""
    if not suffix:
        return ir.unique_name(base)
    k = 0
    while True:
        cand = base + suffix if k == 0 else "{}_{}{}".format(base, k, suffix)
        if ir.unique_name(cand) == cand:
            return cand
        k += 1


def _shape_const(ir, base, values):
    """A new one-dimensional int64 constant named after ``base``."""
    return ir.add_const(base, _i64(values))


def _reshape_node(ir, name, data, out, shape, const_base=None):
    """A Reshape of ``data`` into ``out`` with the target ``shape`` stored as a
    new constant."""
    shape_name = _shape_const(ir, (const_base or name) + "_shape", shape)
    return onnx.helper.make_node("Reshape", [data, shape_name], [out], name=name)


def _reshape_input(ir, node, i, shape, suffix):
    """Puts a Reshape to ``shape`` in front of input ``i`` of ``node`` (the
    rank rules' form: node "N_i" + suffix, tensor "X_shape4_N"); returns it."""
    inp = node.input[i]
    name = _node_name(ir, "{}_{}".format(node.name, i), suffix)
    out_name = ir.unique_name("{}_shape4_{}".format(inp, node.name))
    node.input[i] = out_name
    return _reshape_node(ir, name, inp, out_name, shape)


def _reshape_output(ir, node, i, suffix):
    """Lets output ``i`` of ``node`` be "Y_shape4" and puts a Reshape back to
    the shape recorded for Y behind it (node "N_i" + suffix); returns it."""
    outp = node.output[i]
    node.output[i] = ir.unique_name(outp + "_shape4")
    name = _node_name(ir, "{}_{}".format(node.name, i), suffix)
    return _reshape_node(ir, name, node.output[i], outp, ir.get_shape(outp))


def _read_by_bodies(ir, name):
    from .cleanup_rules import read_by_bodies

    return read_by_bodies(ir, name)


def _may_vanish(ir, *names):
    """True when the tensors may leave the graph: none is a graph output or
    read from inside a control-flow body."""
    return not any(n in ir.outputs or _read_by_bodies(ir, n) for n in names)


def _readers_elsewhere(ir, node, name):
    """True when a node other than ``node``, a control-flow body or the graph
    outputs read the constant ``name``."""
    from .net_graph import implicit_inputs

    if name in ir.outputs:
        return True
    for n in ir.model.graph.node:
        if n is node:
            continue
        if name in n.input or name in implicit_inputs(n):
            return True
    return False


def _own(ir, node, name):
    """The constant that ``node`` may change for its slots that read ``name``:
    ``name`` itself when no other node reads it, else a copy that those slots
    then read."""
    if not _readers_elsewhere(ir, node, name):
        return name
    own = ir.add_const(name, ir.get_const(name))
    for j, x in enumerate(node.input):
        if x == name:
            node.input[j] = own
    return own


def _restate_shape(ir, name, shape):
    """Records ``shape`` for the tensor ``name`` whose extents a rule has
    changed under the same name (its operand record and value records)."""
    for vi in ir.model.graph.value_info:
        if vi.name == name:
            dims = vi.type.tensor_type.shape.dim
            del dims[:]
            for d in shape:
                dims.add().dim_value = int(d)
    op = ir.operands.get(name)
    if op is not None:
        op.shape = list(shape)


def _quant_copy(quant_tab, new, old):
    if quant_tab and old in quant_tab:
        quant_tab[new] = copy.deepcopy(quant_tab[old])


def _opset(ir):
    from .net_graph import default_opset

    return default_opset(ir.model)


def _norm_axis(axis, rank):
    return axis + rank if axis < 0 else axis


# ----------------------------------------------------------------------------
# Transpose and layout
# ----------------------------------------------------------------------------

def _calc_map_fuse(fused_shape, shape):
    """For each axis of the coarse shape ``fused_shape``, the run of
    consecutive axes of the fine shape ``shape`` whose extents multiply to its
    extent (None for an axis of extent 1, which takes no axis); unit axes of
    ``shape`` join the run they follow (or, in front of the first, the run
    they precede). An empty list when no such grouping exists (a merge, a
    mismatch, unknown extents, an empty ``fused_shape``)."""
    if not all(_is_int(d) for d in list(fused_shape) + list(shape)):
        return []
    result = []
    cursor = 0
    n = len(shape)
    for j, d in enumerate(fused_shape):
        if d == 1:
            result.append(None)
            continue
        prod = 1
        for e in range(cursor + 1, n + 1):
            prod *= shape[e - 1]
            if prod == d:
                if e < n and shape[e] == 1:
                    continue
                result.append(list(range(cursor, e)))
                cursor = e
                break
            if prod > d:
                break
        if len(result) != j + 1:
            return []
    return result


def _is_perm(perm, rank=None):
    return (isinstance(perm, list) and len(perm) > 0 and sorted(perm) == list(range(len(perm)))
            and (rank is None or len(perm) == rank))


def _data_slot_only(node, name, idx):
    """True when ``node`` reads ``name`` at input ``idx`` and nowhere else."""
    return (idx < len(node.input) and node.input[idx] == name
            and sum(1 for x in node.input if x == name) == 1)


def _swap_fusion_pair(ir, producer, op_type, quant_tab):
    """True when, in a quantised graph below optimisation level 3, ``op_type``
    behind ``producer`` would form a pair that the target carries fused."""
    if not quant_tab or ir.opt_level >= 3:
        return False
    from .quant_kinds import conv_op_type, qmode_replace_tab, replace_pair_applies

    if producer.op_type == "Conv" and any(
            len(ir.get_shape(name) or []) < 2 for name in (producer.input[0], producer.input[1], producer.output[0])):
        return True  # the kind of convolution cannot be told: no swap
    pair = [conv_op_type(ir, producer), op_type]
    return any(pair == list(e["ops"]) and replace_pair_applies(ir.npu_target, e) for e in qmode_replace_tab.values())


def _p_swap_two_op(ir, nodes, quant_tab=None):
    """Swaps a Reshape or Transpose (L) with the operator behind it (O): O then
    works on L's input and L is applied to O's result, which keeps its name.
    Axis-bearing parameters of O (a constant operand, a PRelu slope, a Softmax
    axis, a Transpose permutation) are carried over to the axes O sees after
    the swap; a Reshape must then only add or remove unit axes (a Transpose
    behind it may also regroup). The rule leaves alone an L without a producer
    node, a Reshape that would take O from rank 4 or less above rank 4, the
    expansion Reshapes of the rank-4 rules, and in a quantised graph below
    optimisation level 3 a swap that would put O behind a producer the target
    fuses it with."""
    quant_tab = {} if quant_tab is None else quant_tab
    lay, op = nodes[0], nodes[1]
    inp, mid, outp = lay.input[0], lay.output[0], op.output[0]
    new0, new1 = copy.deepcopy(op), copy.deepcopy(lay)
    if any(o != "" for o in op.output[1:]):
        return _NONE
    producers = ir.pre_nodes(inp)
    if not producers:
        return _NONE
    inp_shape = ir.get_shape(inp) or []
    mid_shape = ir.get_shape(mid) or []
    is_reshape = lay.op_type == "Reshape"
    if len(inp_shape) > 4 and len(mid_shape) <= 4:
        return _NONE
    if is_reshape:
        out_shape = ir.get_shape(outp)
        if not (_known(inp_shape) and _known(mid_shape) and _writable(out_shape)):
            return _NONE
        if lay.name.endswith("_expand0"):
            if lay.name == op.name + "_0_expand0":
                return _NONE
            if len(inp_shape) in (2, 3) and _rank4_form(inp_shape) == mid_shape:
                return _NONE
    if _swap_fusion_pair(ir, producers[0], op.op_type, quant_tab):
        return _NONE

    op_type = op.op_type
    data_idx = 0
    const_name = None
    if op_type in ("Add", "Mul") and (is_reshape or op_type == "Mul"):
        if len(op.input) != 2:
            return _NONE
        if op.input[0] in ir.consts:
            const_name, data_idx = op.input[0], 1
        elif op.input[1] in ir.consts:
            const_name = op.input[1]
        else:
            return _NONE
    if not _data_slot_only(op, mid, data_idx):
        return _NONE

    edits = []  # (kind, ...) applied once every test has passed
    if is_reshape and op_type in ("BatchNormalization", "PRelu", "Add", "Mul", "Softmax", "cxSoftmax13"):
        if _non_unit(mid_shape) != _non_unit(inp_shape):
            return _NONE
        idx_map = [-1] * len(mid_shape)
        taken = set()
        for j, s in enumerate(mid_shape):
            if s == 1:
                continue
            for p, t in enumerate(inp_shape):
                if t == s and p not in taken:
                    idx_map[j] = p
                    taken.add(p)
                    break

        def place(old_shape):
            new_shape = [1] * len(inp_shape)
            start = len(mid_shape) - len(old_shape)
            for k, dim in enumerate(old_shape):
                pos = start + k
                if not -len(idx_map) <= pos < len(idx_map):
                    return None
                if idx_map[pos] != -1:
                    new_shape[idx_map[pos]] = dim
            return new_shape

        if op_type == "BatchNormalization":
            if len(inp_shape) != 4 or (len(mid_shape) > 1 and inp_shape[1] != mid_shape[1]):
                return _NONE
        elif op_type in ("Add", "Mul"):
            old = ir.get_shape(const_name)
            if len(inp_shape) < len(old) and len(inp_shape) < len(mid_shape):
                return _NONE
            if old:
                new = place(old)
                if new is None:
                    return _NONE
                while len(new) > 1 and new[0] == 1:
                    new.pop(0)
                if _prod(new) != _prod(old):
                    return _NONE
                edits.append(("const", 1 - data_idx, new))
        elif op_type == "PRelu":
            slope = op.input[1] if len(op.input) > 1 else ""
            if slope not in ir.consts:
                return _NONE
            old = ir.get_shape(slope)
            if old:
                new = place(old)
                if new is None or _prod(new) != _prod(old):
                    return _NONE
                edits.append(("const", 1, new))
        else:
            axis = ir.get_attr(new0, "axis")
            if not _is_int(axis) or not -len(idx_map) <= axis < len(idx_map):
                return _NONE
            new_axis = idx_map[axis]
            if new_axis == -1:
                # A softmax over a unit axis: no axis of the input stands for it.
                return _NONE
            edits.append(("axis", new_axis))
    elif is_reshape and op_type == "Transpose":
        map_fuse = _calc_map_fuse(mid_shape, inp_shape)
        perm = ir.get_attr(new0, "perm")
        if not map_fuse or not _is_perm(perm, len(mid_shape)):
            return _NONE
        perm_new = []
        for p in perm:
            if map_fuse[p]:
                perm_new.extend(map_fuse[p])
        if not _is_perm(perm_new, len(inp_shape)):
            return _NONE
        edits.append(("perm", perm_new))
    elif not is_reshape and op_type == "Mul":
        arr = ir.get_const(const_name)
        if arr is None or arr.size != 1:
            return _NONE

    # The swap.
    for edit in edits:
        if edit[0] == "const":
            slot, shape = edit[1], edit[2]
            arr = ir.get_const(new0.input[slot])
            new0.input[slot] = ir.add_const(new0.input[slot], arr.reshape(shape))
        elif edit[0] == "axis":
            ir.set_attr(new0, "axis", edit[1])
        else:
            ir.set_attr(new0, "perm", edit[1])
    link = ir.unique_name(outp + "_before")
    new0.input[data_idx] = inp
    new0.output[0] = link
    new1.input[0] = link
    new1.output[0] = outp
    if is_reshape:
        new1.input[1] = _shape_const(ir, lay.input[1] if len(lay.input) > 1 else lay.name + "_shape",
                                     ir.get_shape(outp))
    return [lay, op], [new0, new1]


def _p_fuse_transpose_reshape_transpose(ir, nodes, quant_tab=None):
    """Collapses Transpose -> Reshape -> Transpose, where the Reshape keeps the
    rank and only splits axes or moves unit axes, into a Reshape of the first
    Transpose's input followed by one Transpose with the composed permutation;
    the first Transpose goes."""
    t0, reshape, t1 = nodes[0], nodes[1], nodes[2]
    mid1 = ir.get_shape(reshape.input[0]) or []
    mid2 = ir.get_shape(reshape.output[0]) or []
    if len(mid1) != len(mid2) or not _known(mid1) or not _known(mid2) or _prod(mid1) != _prod(mid2):
        return _NONE
    map_fuse = _calc_map_fuse(mid1, mid2)
    if not map_fuse:
        return _NONE
    perm0 = ir.get_attr(t0, "perm")
    perm1 = ir.get_attr(t1, "perm")
    rank = len(mid2)
    if not _is_perm(perm0, len(mid1)) or not _is_perm(perm1, rank):
        return _NONE
    map0 = [[] for _ in perm0]
    for i, p in enumerate(perm0):
        if map_fuse[i]:
            map0[p] = map_fuse[i]
    flat = [a for run in map0 for a in run]
    if sorted(flat) != list(range(rank)):
        return _NONE
    perm0_new = [int(v) for v in np.argsort(flat)]
    perm1_new = [perm0_new[p] for p in perm1]
    out_shape = ir.get_shape(t1.output[0])
    if not _writable(out_shape) or len(out_shape) != rank:
        return _NONE
    if reshape.input[0] in ir.outputs or _read_by_bodies(ir, reshape.input[0]):
        return _NONE
    mid_shape = [0] * rank
    for i, p in enumerate(perm1_new):
        mid_shape[p] = out_shape[i]

    reshape.input[0] = t0.input[0]
    reshape.input[1] = _shape_const(ir, reshape.input[1], mid_shape)
    _restate_shape(ir, reshape.output[0], mid_shape)
    ir.set_attr(t1, "perm", perm1_new)
    return [t0], []


def _p_fuse_two_transpose(ir, nodes, quant_tab=None):
    """Merges two Transpose nodes in a row: the second reads the first one's
    input with the composed permutation, and the first goes. Permutations that
    cannot be told (no recorded rank) or do not fit leave the pair alone."""
    t0, t1 = nodes[0], nodes[1]
    perm0 = ir.get_attr(t0, "perm")
    perm1 = ir.get_attr(t1, "perm")
    if not _is_perm(perm0) or not _is_perm(perm1, len(perm0)) or t1.input[0] != t0.output[0]:
        return _NONE
    if _read_by_bodies(ir, t0.output[0]):
        return _NONE
    ir.set_attr(t1, "perm", [perm0[p] for p in perm1])
    t1.input[0] = t0.input[0]
    return [t0], []


def _p_convert_transpose_to_reshape(ir, nodes, quant_tab=None):
    """Replaces a Transpose that only moves unit axes (the other axes keep
    their order) by a Reshape to its output shape."""
    t = nodes[0]
    in_shape = ir.get_shape(t.input[0]) or []
    out_shape = ir.get_shape(t.output[0])
    perm = ir.get_attr(t, "perm")
    if not in_shape or not _is_perm(perm, len(in_shape)) or not _writable(out_shape):
        return _NONE
    kept = [p for p in perm if in_shape[p] != 1]
    if kept != sorted(kept):
        return _NONE
    name = _node_name(ir, t.name + "_2reshape")
    return [t], [_reshape_node(ir, name, t.input[0], t.output[0], out_shape)]


def _p_convert_reshape_to_transpose(ir, nodes, quant_tab=None):
    """Replaces a Reshape that only moves unit axes by the equivalent
    Transpose, where it borders on a Transpose (its one reader, or the sole
    producer it reads), so that the two can merge."""
    r = nodes[0]
    inp, out = r.input[0], r.output[0]
    in_shape = ir.get_shape(inp) or []
    out_shape = ir.get_shape(out) or []
    if not in_shape or len(in_shape) != len(out_shape) or _non_unit(in_shape) != _non_unit(out_shape):
        return _NONE
    readers = ir.next_nodes(out)
    if not (len(readers) == 1 and readers[0].op_type == "Transpose"):
        producers = ir.pre_nodes(inp)
        if not (producers and producers[0].op_type == "Transpose" and len(ir.next_nodes(inp)) == 1):
            return _NONE
    perm, taken = [], set()
    for size in out_shape:
        for i, s in enumerate(in_shape):
            if s == size and i not in taken:
                perm.append(i)
                taken.add(i)
                break
    return [r], [onnx.helper.make_node("Transpose", [inp], [out], name=r.name, perm=perm)]


def _nhwc_convertible(ir, nod):
    """True when ``_nhwc_convert`` can take ``nod``: a Mul, Add, Pad, Clip or
    LeakyRelu whose data inputs have rank 4, whose constants have at most four
    axes and whose pads (a Pad's input 1) are a constant of eight values."""
    op_type = nod.op_type
    if op_type not in ("Mul", "Add", "Pad", "Clip", "LeakyRelu") or not nod.input:
        return False
    for i, inp in enumerate(nod.input):
        if op_type in ("Mul", "Add") and inp in ir.consts:
            if len(ir.get_shape(inp)) > 4:
                return False
            continue
        if op_type == "Pad" and i >= 1:
            if i == 1 and (ir.get_const(inp) is None or ir.get_const(inp).size != 8):
                return False
            continue
        if op_type == "Clip" and i >= 1:
            continue
        if inp == "" or len(ir.get_shape(inp) or []) != 4:
            return False
    if op_type == "Pad" and (len(nod.input) < 2 or nod.input[1] == ""):
        return False
    return True


def _nhwc_convert(ir, nod):
    """Moves ``nod`` into NCHW: a Transpose (0, 3, 1, 2) in front of each data
    input, one (0, 2, 3, 1) behind each output, constants rewritten in NCHW
    order; returns the new Transpose nodes."""
    new_nodes = []
    done = set()
    for i, inp in enumerate(list(nod.input)):
        if inp in done:  # a constant read twice, rewritten once
            continue
        if nod.op_type in ("Mul", "Add") and inp in ir.consts:
            done.add(inp)
            name = _own(ir, nod, inp)
            arr = ir.get_const(name)
            arr = arr.reshape((1,) * (4 - arr.ndim) + arr.shape).transpose(0, 3, 1, 2)
            ir.set_const(name, np.ascontiguousarray(arr))
            continue
        if nod.op_type == "Pad" and i == 1:
            name = _own(ir, nod, inp)
            p = _ints(ir.get_const(name))
            ir.set_const(name, _i64([p[0], p[3], p[1], p[2], p[4], p[7], p[5], p[6]]))
            continue
        if nod.op_type in ("Pad", "Clip") and i >= 1:
            continue
        tp_name = ir.unique_name("{}_tpI{}_{}".format(inp, i, nod.name))
        new_nodes.append(onnx.helper.make_node("Transpose", [inp], [tp_name], name=tp_name, perm=[0, 3, 1, 2]))
        nod.input[i] = tp_name
    for i, out in enumerate(list(nod.output)):
        tp_name = ir.unique_name("{}_tpO{}".format(out, i))
        new_nodes.append(onnx.helper.make_node("Transpose", [tp_name], [out], name=tp_name, perm=[0, 2, 3, 1]))
        nod.output[i] = tp_name
    return new_nodes


def _p_convert_tf_nhwc_to_nchw(ir, nodes, quant_tab=None):
    """In a model of the TensorFlow or TFLite converter, moves the element-wise
    operators behind an NCHW-to-NHWC Transpose (Mul, Add, Pad, Clip,
    LeakyRelu, in chains) into NCHW, framed by Transpose pairs that the pair
    fusion then merges; every tensor others read keeps its NHWC layout. Each
    node is converted once, also when two converted paths meet in it."""
    transpose = nodes[0]
    if ir.model.producer_name not in ("tf2onnx", "tflite2onnx"):
        return _NONE
    if ir.get_attr(transpose, "perm") != [0, 2, 3, 1]:
        return _NONE
    added, visited = [], set()

    def walk(nod):
        if id(nod) in visited or not _nhwc_convertible(ir, nod):
            return
        visited.add(id(nod))
        readers = ir.next_nodes(nod)
        added.extend(_nhwc_convert(ir, nod))
        for reader in readers:
            walk(reader)

    for reader in ir.next_nodes(transpose):
        walk(reader)
    return [], added


# ----------------------------------------------------------------------------
# Reshape
# ----------------------------------------------------------------------------

def _target_keeps_meaning(ir, reshape):
    """True when the Reshape's target holds no 0 that copies an extent of its
    data input (a Reshape that then reads another tensor would copy another
    extent)."""
    if len(reshape.input) < 2:
        return False
    target = ir.get_const(reshape.input[1])
    if target is None:
        return False
    return 0 not in _ints(target) or ir.get_attr(reshape, "allowzero", ret_def_attr=False) == 1


def _p_fuse_two_reshape(ir, nodes, quant_tab=None):
    """Merges two Reshape nodes in a row: the second reads the first one's
    input. Where the pair hands on the shape it is given and the tensor between
    them is the rank-2, -3 or -5 tensor of a pair that the rank-4 rules left
    ("_expand1" then "_expand0", "_squeeze1" then "_squeeze0"), that middle
    tensor keeps its name: the producer in front of the pair writes it."""
    r0, r1 = nodes[0], nodes[1]
    input0, mid = r0.input[0], r0.output[0]
    if r1.input[0] != mid or mid in r1.input[1:] or not _target_keeps_meaning(ir, r1):
        return _NONE
    if _read_by_bodies(ir, mid):
        return _NONE
    i_shape = ir.get_shape(input0)
    o_shape = ir.get_shape(r1.output[0])
    retain = False
    if i_shape and o_shape and i_shape == o_shape:
        m_shape = ir.get_shape(mid)
        pair = ((r0.name.endswith("_expand1") and r1.name.endswith("_expand0"))
                or (r0.name.endswith("_squeeze1") and r1.name.endswith("_squeeze0")))
        retain = (bool(m_shape) and len(m_shape) in (2, 3, 5) and pair and mid != ""
                  and input0 not in ir.inputs and input0 not in ir.outputs
                  and bool(ir.pre_nodes(input0)) and not _read_by_bodies(ir, input0))
    if not retain:
        r1.input[0] = input0
        return [r0], []
    node_pre = ir.pre_nodes(input0)[0]
    for j, name in enumerate(node_pre.output):
        if name == input0:
            node_pre.output[j] = mid
    for reader in ir.next_nodes(input0):
        if reader is not r0:
            for j, name in enumerate(reader.input):
                if name == input0:
                    reader.input[j] = mid
    ir.operands[mid].shape = list(i_shape)
    graph = ir.graph if ir.graph is not None else ir.model.graph
    for k, vi in enumerate(graph.value_info):
        if vi.name == mid:
            del graph.value_info[k]
            break
    return [r0], []


def _p_fuse_squeeze_into_reshape(ir, nodes, quant_tab=None):
    """Folds a Squeeze behind a Reshape into the Reshape, which then takes the
    Squeeze's output shape and tensor. (No rule table names it.)"""
    reshape, squeeze = nodes[0], nodes[1]
    out_shape = ir.get_shape(squeeze.output[0])
    if out_shape is None or (out_shape and not _writable(out_shape)) or squeeze.input[0] != reshape.output[0]:
        return _NONE
    reshape.input[1] = _shape_const(ir, reshape.input[1] if len(reshape.input) > 1 else reshape.name + "_shape",
                                    out_shape)
    reshape.output[0] = squeeze.output[0]
    return [squeeze], []


def _p_convert_node_to_reshape(ir, nodes, quant_tab=None):
    """Replaces a Squeeze, Unsqueeze, Flatten, Dropout or Identity by a Reshape
    to the output shape the graph IR records. A node whose output shape is not
    known, or a Dropout whose mask is used, stays."""
    node = nodes[0]
    if not node.input or not node.output:
        return _NONE
    out_shape = ir.get_shape(node.output[0])
    if not _writable(out_shape):
        return _NONE
    for extra in node.output[1:]:
        if extra != "" and not ir.is_invalid(extra):
            return _NONE
    name = _node_name(ir, node.name + "_2reshape")
    return [node], [_reshape_node(ir, name, node.input[0], node.output[0], out_shape)]


def _p_remove_top_reshape(ir, nodes, quant_tab=None):
    """Removes a Reshape whose output two or more Reshape nodes read as their
    data: each of them then reshapes its input directly. A reader that takes
    the output as its target shape keeps the Reshape."""
    top = nodes[0]
    out = top.output[0]
    readers = ir.next_nodes(top)
    if len(readers) < 2 or out in ir.outputs or _read_by_bodies(ir, out):
        return _NONE
    for reader in readers:
        if reader.op_type != "Reshape" or reader.input[0] != out or out in reader.input[1:]:
            return _NONE
        if not _target_keeps_meaning(ir, reader):
            return _NONE
    for reader in readers:
        reader.input[0] = top.input[0]
    return [top], []


def _p_remove_reshape_afer_add(ir, nodes, quant_tab=None):
    """Removes a Reshape in front of an Add together with the Reshape behind it
    that gives the result back the shape the first one took away; the Add's
    other input, which has that shape already, passes through a new Reshape.
    The rank-4 expansion's own Reshapes around the Add stay."""
    add = nodes[0]
    if len(add.input) != 2:
        return _NONE
    r0 = None
    for pre in ir.pre_nodes(add):
        if pre.op_type == "Reshape" and len(ir.next_nodes(pre.output[0])) <= 1:
            r0 = pre
    if r0 is None:
        return _NONE
    readers = ir.next_nodes(add.output[0])
    if len(readers) != 1 or readers[0].op_type != "Reshape":
        return _NONE
    r1 = readers[0]
    if r1.input[0] != add.output[0]:
        return _NONE
    s = ir.get_shape(r0.input[0])
    if not _writable(s) or ir.get_shape(r1.output[0]) != s:
        return _NONE
    p = list(add.input).index(r0.output[0])
    other = add.input[1 - p]
    if other == r0.output[0] or ir.get_shape(other) != s:
        return _NONE
    if r0.name.endswith("_expand0") and r1.name.endswith("_expand1"):
        if r0.name == add.name + "_0_expand0" and r1.name == add.name + "_0_expand1":
            return _NONE
        o0, i1 = ir.get_shape(r0.output[0]), ir.get_shape(r1.input[0])
        if _rank4_form(s) and _rank4_form(s) == o0 and i1 == _rank4_form(s):
            return _NONE
    if not _may_vanish(ir, r0.output[0], add.output[0]):
        return _NONE

    name = _node_name(ir, other + "_after_" + add.name)
    new_in = ir.unique_name(other + "_reshape_" + add.name)
    left = _reshape_node(ir, name, other, new_in, s, const_base=add.input[0])
    add.input[0] = new_in
    add.input[1] = r0.input[0]
    add.output[0] = r1.output[0]
    return [r0, r1], [left]


class _SharedAxis:
    """The axis that every Reshape beside a Concat or Split keeps whole (the
    first position of the Reshape's other shape with that extent and the same
    products in front of and behind it), and the extents around it, which all
    of them must share."""

    def __init__(self):
        self.axis = self.pre = self.post = None

    def take(self, outer, axis, inner):
        """True when ``inner`` carries axis ``axis`` of ``outer`` (negative:
        from the end) like the Reshapes taken before."""
        a = _norm_axis(axis, len(outer))
        if not 0 <= a < len(outer):
            return False
        front, back = _prod(outer[:a]), _prod(outer[a + 1:])
        p = next((p for p, d in enumerate(inner) if d == outer[a] and _prod(inner[:p]) == front
                  and _prod(inner[p + 1:]) == back), None)
        if p is None:
            return False
        if self.axis is None:
            self.axis, self.pre, self.post = p, inner[:p], inner[p + 1:]
            return True
        return p == self.axis and inner[:p] == self.pre and inner[p + 1:] == self.post


def _shape_text(shape):
    return "_".join(str(int(d)) for d in shape)


def _p_remove_reshape_before_concat(ir, nodes, quant_tab=None):
    """Moves the Reshapes in front of a Concat behind it, where each keeps the
    concatenation axis whole and all share the extents around it: the Concat
    joins their inputs and one Reshape gives the result the Concat's shape."""
    concat = nodes[0]
    out_name = concat.output[0]
    axis = ir.get_attr(concat, "axis", ret_def_attr=False)
    producers = ir.pre_nodes(concat)
    if not _is_int(axis) or len(producers) != len(concat.input):
        return _NONE
    reshapes, shared = [], _SharedAxis()
    for r in producers:
        if r.op_type != "Reshape":
            return _NONE
        if any(r is x for x in reshapes):
            continue
        i_shape, o_shape = ir.get_shape(r.input[0]), ir.get_shape(r.output[0])
        if not _known(i_shape) or not _known(o_shape):
            return _NONE
        readers = ir.next_nodes(r)
        if len(readers) != 1 or readers[0] is not concat:
            return _NONE
        if not _may_vanish(ir, r.output[0]):
            return _NONE
        if not shared.take(o_shape, axis, i_shape):
            return _NONE
        if r.name.endswith("_expand0"):
            if r.name == concat.name + "_0_expand0" or _rank4_form(i_shape) == o_shape:
                return _NONE
        if r.name.endswith("_squeeze0") and len(i_shape) == 5 and len(o_shape) == 4:
            return _NONE
        reshapes.append(r)
    out_shape = ir.get_shape(out_name)
    if len(reshapes) < 2 or not _writable(out_shape):
        return _NONE

    for i, name in enumerate(concat.input):
        for r in reshapes:
            if r.output[0] == name:
                concat.input[i] = r.input[0]
                break
    joined = ir.unique_name(out_name + "_before_reshape")
    concat.output[0] = joined
    ir.set_attr(concat, "axis", shared.axis)
    name = _node_name(ir, concat.name + "_reshape_" + _shape_text(out_shape))
    return reshapes, [_reshape_node(ir, name, joined, out_name, out_shape)]


def _p_remove_reshape_after_split(ir, nodes, quant_tab=None):
    """Moves the Reshapes behind the outputs of a Split in front of it, where
    each keeps the split axis whole and all share the extents around it: one
    Reshape shapes the Split's input, and the Split writes the tensors the
    Reshapes wrote."""
    split = nodes[0]
    axis = ir.get_attr(split, "axis")
    consumers = ir.next_nodes(split)
    if not _is_int(axis) or not split.output or len(consumers) != len(split.output):
        return _NONE
    reshapes, shapes, shared = [], [], _SharedAxis()
    for k, r in enumerate(consumers):
        if r.op_type != "Reshape" or r.input[0] != split.output[k] or split.output[k] in r.input[1:]:
            return _NONE
        if len(ir.next_nodes(split.output[k])) != 1 or not _may_vanish(ir, split.output[k]):
            return _NONE
        i_shape, o_shape = ir.get_shape(r.input[0]), ir.get_shape(r.output[0])
        if not _known(i_shape) or not _known(o_shape):
            return _NONE
        if not shared.take(i_shape, axis, o_shape):
            return _NONE
        if r.name.endswith("_expand1") and _rank4_form(o_shape) == i_shape:
            return _NONE
        if r.name.endswith("_squeeze1") and len(i_shape) == 4 and len(o_shape) == 5:
            return _NONE
        shapes.append(o_shape)
        reshapes.append(r)
    new_shape = list(shapes[0])
    new_shape[shared.axis] = sum(s[shared.axis] for s in shapes)
    if not _writable(new_shape):
        return _NONE

    in_name = split.input[0]
    for k, r in enumerate(reshapes):
        split.output[k] = r.output[0]
    shaped = ir.unique_name(in_name + "_after_reshape_" + split.name)
    split.input[0] = shaped
    ir.set_attr(split, "axis", shared.axis)
    name = _node_name(ir, split.name + "_reshape_" + _shape_text(new_shape))
    return reshapes, [_reshape_node(ir, name, in_name, shaped, new_shape)]


def _gather_indices(ir, gather):
    """The Gather's constant indices as a list (a scalar as one element) and
    their rank; (None, None) when they are no constant or have rank 2 or
    more."""
    arr = ir.get_const(gather.input[1]) if len(gather.input) > 1 else None
    if arr is None or arr.ndim > 1:
        return None, None
    return _ints(arr), arr.ndim


def _gather_out_shape(ir, gather, axis, n_indices, ind_rank):
    """The Gather's output shape as a Reshape target: computed from a known
    input shape (the recorded one cannot tell a scalar from an unknown shape),
    else the recorded one; None when neither can be written."""
    i_shape = ir.get_shape(gather.input[0]) or []
    if _known(i_shape):
        a = _norm_axis(axis, len(i_shape))
        shape = i_shape[:a] + ([n_indices] if ind_rank == 1 else []) + i_shape[a + 1:]
        return shape if (not shape or _writable(shape)) else None
    shape = ir.get_shape(gather.output[0])
    return shape if _writable(shape) else None


def _p_convert_gather_to_reshape(ir, nodes, quant_tab=None):
    """Replaces a Gather whose constant indices are 0, 1, ..., n-1 on its axis
    of extent n (the whole axis in order, or the index 0 of a unit axis) by a
    Reshape to its output shape."""
    gather = nodes[0]
    i_shape = ir.get_shape(gather.input[0]) or []
    indices, ind_rank = _gather_indices(ir, gather)
    axis = ir.get_attr(gather, "axis")
    if indices is None or not _is_int(axis) or not -len(i_shape) <= axis < len(i_shape):
        return _NONE
    n = i_shape[axis]
    if not _is_int(n) or indices != list(range(n)):
        return _NONE
    o_shape = _gather_out_shape(ir, gather, axis, len(indices), ind_rank)
    if o_shape is None:
        return _NONE
    name = _node_name(ir, gather.name + "_2reshape")
    return nodes, [_reshape_node(ir, name, gather.input[0], gather.output[0], o_shape)]


def _p_convert_gather_to_slice_reshape(ir, nodes, quant_tab=None):
    """Replaces a Gather whose constant indices form one ascending run k, k+1,
    ..., m by a Slice of that run and a Reshape to the Gather's output shape.
    Negative indices are counted from the end of the axis."""
    gather = nodes[0]
    i_shape = ir.get_shape(gather.input[0]) or []
    if len(i_shape) < 2:
        return _NONE
    indices, ind_rank = _gather_indices(ir, gather)
    if not indices:
        return _NONE
    axis = ir.get_attr(gather, "axis")
    if not _is_int(axis) or not -len(i_shape) <= axis < len(i_shape):
        return _NONE
    n = i_shape[axis]
    if any(i < 0 for i in indices):
        if not _is_int(n):
            return _NONE
        indices = [i + n if i < 0 else i for i in indices]
    if any(b - a != 1 for a, b in zip(indices, indices[1:])) or indices[0] < 0:
        return _NONE
    if _is_int(n) and indices[-1] >= n:
        return _NONE
    o_shape = _gather_out_shape(ir, gather, axis, len(indices), ind_rank)
    if o_shape is None:
        return _NONE
    name = _node_name(ir, gather.name + "_2slice")
    starts = _shape_const(ir, name + "_starts", [indices[0]])
    ends = _shape_const(ir, name + "_ends", [indices[-1] + 1])
    axes = _shape_const(ir, name + "_axes", [axis])
    out_name = ir.unique_name(gather.output[0] + "_slice")
    slice_ = onnx.helper.make_node("Slice", [gather.input[0], starts, ends, axes], [out_name], name=name)
    rname = _node_name(ir, gather.name + "_2reshape")
    return nodes, [slice_, _reshape_node(ir, rname, out_name, gather.output[0], o_shape)]


# ----------------------------------------------------------------------------
# Rank 4
# ----------------------------------------------------------------------------

_OTHER_RANK_OPS = ("Add", "Sub", "Mul", "Div", "Pow")
_ARG_OPS = ("ArgMax", "ArgMin")


def _pads_axis_one(ir, node, n_dims):
    """Whether the Pad ``node`` (pads as its constant input 1, no axes input)
    pads axis 1 of its rank-``n_dims`` input in reflect or edge mode."""
    mode = ir.get_attr(node, "mode")
    mode = mode.decode() if isinstance(mode, bytes) else str(mode or "constant")
    if mode not in ("reflect", "edge") or len(node.input) < 2 or (len(node.input) > 3 and node.input[3]):
        return False
    pads = ir.get_const(node.input[1]) if node.input[1] in ir.consts else None
    if pads is None or pads.size != 2 * n_dims:
        return False
    pads = _ints(pads)
    return pads[1] != 0 or pads[n_dims + 1] != 0


class _Expansion:
    """One application of the rank-4 expansion to ``node`` at rank ``n_dims``
    (2 or 3): ``plan`` checks everything and returns False when the node is to
    stay; ``apply`` then edits and returns the Reshape nodes."""

    def __init__(self, ir, node, n_dims, reduce_like):
        self.ir, self.node, self.n_dims = ir, node, n_dims
        self.op_type = node.op_type
        self.reduce_like = reduce_like
        # A reflect or edge Pad never pads the channels (the host run and the
        # NPU refuse it: "ReflectPad input_channel=.. output_channel=.."): one
        # that pads axis 1 has its axes after the first put on the rows and
        # columns instead, [a, b, c] -> [a, 1, b, c] and [a, b] -> [a, 1, 1,
        # b], the same element order.
        self.spatial_pad = self.op_type == "Pad" and _pads_axis_one(ir, node, n_dims)

    def lift(self, axis):
        """An axis of the rank-``n_dims`` tensor at its rank-4 position."""
        a = _norm_axis(int(axis), self.n_dims)
        return 3 if self.n_dims == 3 and a == 2 else a

    def target(self, i, shape, is_const=False):
        op_type, n = self.op_type, self.n_dims
        if op_type == "MatMul":
            # A constant of lower rank (a weight matrix) gets rank 4 as well:
            # broadcasting gives the same product.
            return [1] * (4 - len(shape)) + shape if len(shape) <= 4 else shape
        if op_type in ("Conv", "ConvTranspose") and i == 2:
            return shape
        if self.spatial_pad and i == 0 and len(shape) in (2, 3):
            return [shape[0]] + [1] * (4 - len(shape)) + shape[1:]
        if op_type == "cxLayerNorm":
            return shape[:-1] + [1] + shape[-1:] if len(shape) >= 2 else shape
        if n == 3:
            if len(shape) == 3:
                return [shape[0], shape[1], 1, shape[2]]
            if len(shape) == 2:
                return [1, shape[0], 1, shape[1]]
            if len(shape) == 1 and not is_const:
                # An element-wise operand along the last axis computes at
                # rank 4 as well.
                return [1, 1, 1, shape[0]]
            return shape
        if len(shape) == 2:
            return [shape[0], shape[1], 1, 1]
        if len(shape) == 1:
            return [1, shape[0], 1, 1]
        return shape

    def param_slot(self, i):
        """What input ``i`` (> 0) is: "axes", "pads", "shape", "keep" (left as
        it is) or None (reshaped like data)."""
        op_type = self.op_type
        if op_type == "Slice":
            return "axes" if i == 3 else "keep"
        if op_type == "Pad":
            # With an axes input the pads belong to the listed axes, which
            # move; without it they cover every axis.
            if i == 3:
                return "axes"
            has_axes = len(self.node.input) > 3 and self.node.input[3] != ""
            return "pads" if i == 1 and not has_axes else "keep"
        if op_type == "Expand":
            return "shape" if i == 1 else "keep"
        if op_type in ("Split", "BatchNormalization"):
            return "keep"
        if self.reduce_like and i == 1:
            return "axes"
        return None

    def plan(self):
        ir, node, op_type, n = self.ir, self.node, self.op_type, self.n_dims
        self.attrs = {}
        if op_type in _WINDOW_OPS:
            if ir.get_attr(node, "auto_pad", ret_def_attr=False) not in (None, "NOTSET"):
                return False
            names = ["kernel_shape", "strides", "pads"]
            if op_type == "MaxPool":
                names += ["dilations"]
            elif op_type != "AveragePool":
                names += ["dilations", "output_padding", "output_shape"]
            for name in names:
                value = ir.get_attr(node, name) if name != "output_shape" else \
                    ir.get_attr(node, name, ret_def_attr=False)
                self.attrs[name] = value
            for name in ("kernel_shape", "strides", "pads"):
                if not isinstance(self.attrs[name], list) or not self.attrs[name]:
                    return False
        elif op_type == "Transpose":
            perm = ir.get_attr(node, "perm")
            if not _is_perm(perm, n):
                return False
            self.attrs["perm"] = perm
        elif op_type == "Pad" and (len(node.input) < 2 or node.input[1] == ""):
            return False  # pads as an attribute (an old opset)
        elif op_type == "Slice" and n == 3 and (len(node.input) < 4 or node.input[3] == ""):
            if ir.get_const(node.input[1]) is None:
                self.refuse("axes")
        elif op_type == "Expand":
            shape = ir.get_const(node.input[1]) if len(node.input) > 1 else None
            if shape is not None and shape.size != n:
                return False
        elif self.reduce_like and len(node.input) > 1 and node.input[1] != "":
            if ir.get_const(node.input[1]) is None:
                return False
        for i, inp in enumerate(node.input):
            if inp == "" or inp in ir.consts:
                continue
            if i > 0 and self.param_slot(i) is not None:
                if self.param_slot(i) != "keep":
                    self.refuse(self.param_slot(i))
                continue
            shape = ir.get_shape(inp)
            new = self.target(i, shape)
            if not _writable(shape) or (new != shape and not _writable(new)):
                return False
        for i, outp in enumerate(node.output):
            if self.uses_output(i, outp) and not _writable(ir.get_shape(outp)):
                return False
        return True

    def uses_output(self, i, outp):
        if outp == "" or self.ir.is_invalid(outp):
            return False
        return not (i != 0 and self.op_type == "BatchNormalization")

    def refuse(self, kind):
        """Reports an axis-bearing input that is no constant."""
        qelvLog.e("Only support constant '{}' in {}!".format(kind, self.op_type))

    def param(self, i, inp, kind):
        """Rewrites the axis-bearing constant input ``i``."""
        ir, node, n = self.ir, self.node, self.n_dims
        values = _ints(ir.get_const(inp))
        if kind == "axes":
            new = [self.lift(a) for a in values]
        elif kind == "pads":
            half = len(values) // 2
            b, e = values[:half], values[half:]
            if self.spatial_pad:
                new = [v for side in (b, e) for v in side[:1] + [0] * (4 - n) + side[1:]]
            else:
                new = (b[:2] + [0] + b[2:] + e[:2] + [0] + e[2:]) if n == 3 else (b + [0, 0] + e + [0, 0])
        else:
            new = values[:-1] + [1] + values[-1:] if n == 3 else values + [1, 1]
        if new != values:
            ir.set_const(_own(ir, node, inp), _i64(new))

    def apply(self):
        ir, node, n, op_type = self.ir, self.node, self.n_dims, self.op_type
        name = node.name
        i_nodes, o_nodes, consts_done = [], [], set()
        for i, inp in enumerate(list(node.input)):
            if inp == "":
                continue
            reuse = [r for r in i_nodes if r.input[0] == inp]
            if reuse:
                node.input[i] = reuse[0].output[0]
                continue
            if i > 0:
                kind = self.param_slot(i)
                if kind in ("axes", "pads", "shape"):
                    self.param(i, inp, kind)
                    continue
                if kind == "keep":
                    continue
            shape = ir.get_shape(inp)
            new = self.target(i, shape, inp in ir.consts)
            if inp in ir.consts:
                if inp not in consts_done and shape and new != shape:
                    ir.set_shape(_own(ir, node, inp), new)
                consts_done.add(inp)
                continue
            if new == shape:
                continue
            i_nodes.append(_reshape_input(ir, node, i, new, "_expand0"))
        if op_type == "Slice" and n == 3 and (len(node.input) < 4 or node.input[3] == ""):
            starts = ir.get_const(node.input[1])
            axes = _shape_const(ir, name + "_axes", [self.lift(a) for a in range(starts.size)])
            if len(node.input) < 4:
                node.input.append(axes)
            else:
                node.input[3] = axes
        self.rewrite_attrs()
        for i, outp in enumerate(list(node.output)):
            if not self.uses_output(i, outp):
                continue
            o_nodes.append(_reshape_output(ir, node, i, "_expand1"))
        return i_nodes + o_nodes

    def rewrite_attrs(self):
        ir, node, n, op_type, a = self.ir, self.node, self.n_dims, self.op_type, self.attrs
        if op_type in _WINDOW_OPS:
            p = a["pads"]
            ir.set_attr(node, "kernel_shape", [1] + a["kernel_shape"])
            ir.set_attr(node, "strides", ([1] if op_type == "MaxPool" else a["strides"]) + a["strides"])
            ir.set_attr(node, "pads", [0, p[0], 0, p[-1]])
            if op_type == "MaxPool":
                # The added axis of extent 1 is read by one window of one
                # element, with stride and dilation 1.
                ir.set_attr(node, "dilations", [1] + a["dilations"])
            elif op_type != "AveragePool":
                ir.set_attr(node, "dilations", a["dilations"] + a["dilations"])
                if a["output_padding"]:
                    ir.set_attr(node, "output_padding", [0] + a["output_padding"])
                if a["output_shape"]:
                    ir.set_attr(node, "output_shape", [1] + a["output_shape"])
        elif op_type == "Transpose":
            perm = a["perm"]
            if n == 3:
                perm = [3 if p == 2 else p for p in perm]
                perm = perm[:-1] + [2] + perm[-1:]
            else:
                perm = perm + [2, 3]
            ir.set_attr(node, "perm", perm)
        elif op_type == "cxLayerNorm" and n == 3:
            shape = ir.get_attr(node, "normalized_shape")
            if shape:
                ir.set_attr(node, "normalized_shape", list(shape[:-1]) + [1] + list(shape[-1:]))
        elif self.reduce_like:
            if op_type in _ARG_OPS:
                axis = ir.get_attr(node, "axis")
                if self.lift(axis) != axis:
                    ir.set_attr(node, "axis", self.lift(axis))
            else:
                axes = ir.get_attr(node, "axes")
                if axes is not None and (n == 3 or any(x < 0 for x in axes)):
                    ir.set_attr(node, "axes", [self.lift(x) for x in axes])
            # The reduced axes stay (as units) and the output Reshape drops
            # them, so that the result has rank 4 as well.
            if ir.get_attr(node, "keepdims") == 0:
                ir.set_attr(node, "keepdims", 1)
        elif op_type in ("Concat", "Split", "Softmax"):
            axis = ir.get_attr(node, "axis", ret_def_attr=False)
            if axis is None and op_type != "Concat":
                # The default of the operator set: Softmax counts from the end
                # from version 13 on.
                axis = -1 if op_type == "Softmax" and (_opset(ir) or 0) >= 13 else \
                    (1 if op_type == "Softmax" else 0)
            if _is_int(axis) and (self.lift(axis) != axis or axis < 0):
                ir.set_attr(node, "axis", self.lift(axis))


# The nodes whose window attributes the expansion moves to the rank-4 axes.
_WINDOW_OPS = ("Conv", "ConvTranspose", "AveragePool", "MaxPool")


def _p_expand_to_4d(ir, nodes, quant_tab=None):
    """Makes a node whose tensors have rank 2 or 3 compute at rank 4: Reshapes
    in front of its non-constant inputs ([a, b, c] -> [a, b, 1, c], [a, b] ->
    [a, b, 1, 1]; element-wise operands of lower rank aligned with the trailing
    axes), constants reshaped in place, attributes and axis-bearing constants
    moved to the rank-4 axes, and Reshapes behind its used outputs back to
    their recorded shapes. Negative axes are read from the end of the original
    rank. A node whose shapes are not all known stays."""
    from .cleanup_rules import REDUCE_OPS

    node = nodes[0]
    op_type = node.op_type
    reduce_like = op_type in REDUCE_OPS or op_type in _ARG_OPS
    n_dims = 3
    if not reduce_like:
        for outp in node.output:
            if outp == "":
                continue
            n_dims = len(ir.get_shape(outp) or [])
            if n_dims not in (2, 3):
                return _NONE
    found = False
    for inp in node.input:
        if inp == "" or inp in ir.consts:
            continue
        r = len(ir.get_shape(inp) or [])
        if reduce_like:
            if r not in (2, 3):
                return _NONE
            n_dims, found = r, True
            break
        if r != n_dims and op_type not in _OTHER_RANK_OPS:
            return _NONE
    if reduce_like and not found:
        return _NONE
    if op_type == "cxLayerNorm" and n_dims == 2:
        return _NONE
    expansion = _Expansion(ir, node, n_dims, reduce_like)
    if not expansion.plan():
        return _NONE
    return [], expansion.apply()


def _squeeze_target(op_type, shape, name):
    if op_type == "MatMul":
        if len(shape) == 4:
            return list(shape)
        if len(shape) == 5:
            return shape[1:]
        if len(shape) == 3:
            return [1] + shape
        qelvLog.e("Not support shape_dims = {} for {} in MatMul!".format(len(shape), name))
    if len(shape) >= 5:
        return shape[-4:]
    return [1] * (4 - len(shape)) + shape


def _p_squeeze_to_4d(ir, nodes, quant_tab=None):
    """Brings an operator whose tensors have rank 5 with a leading 1 down to
    rank 4: Reshapes in front of its non-constant inputs, constants reshaped in
    place, a Split's or Concat's axis lowered by one, Reshapes behind its used
    outputs back to their recorded shapes."""
    from .cleanup_rules import REDUCE_OPS

    node = nodes[0]
    op_type = node.op_type
    if op_type in REDUCE_OPS:
        # Their axes would have to move as well.
        return _NONE
    for outp in node.output:
        shape = ir.get_shape(outp) or []
        if len(shape) != 5 or shape[0] != 1:
            return _NONE
    keep = op_type in ("Slice", "Pad", "Split", "Expand")
    plans = []
    for i, inp in enumerate(node.input):
        if inp == "" or (i > 0 and keep):
            continue
        shape = ir.get_shape(inp) or []
        new = _squeeze_target(op_type, shape, inp)
        if inp in ir.consts:
            continue
        if new != shape and (not _writable(new) or (shape and not _known(shape))):
            return _NONE
        if len(shape) >= 5 and _prod(shape[:-4]) != 1 and op_type != "MatMul":
            return _NONE
        if new != shape:
            plans.append(i)
    axis = None
    if op_type in ("Split", "Concat"):
        axis = ir.get_attr(node, "axis", ret_def_attr=op_type == "Split")
        if not _is_int(axis) or _norm_axis(axis, 5) < 1:
            return _NONE
    used = [o for o in node.output if o != "" and not ir.is_invalid(o)]
    if any(not _writable(ir.get_shape(o)) for o in used) or not (plans or used):
        return _NONE

    processed, i_nodes, o_nodes = {}, [], []
    for i, inp in enumerate(list(node.input)):
        if inp == "" or (i > 0 and keep):
            continue
        if inp in processed:
            node.input[i] = processed[inp]
            continue
        shape = ir.get_shape(inp) or []
        new = _squeeze_target(op_type, shape, inp)
        if inp in ir.consts:
            if shape and new != shape:
                processed[inp] = own = _own(ir, node, inp)
                ir.set_shape(own, new)
            continue
        if new == shape:
            continue
        i_nodes.append(_reshape_input(ir, node, i, new, "_squeeze0"))
        processed[inp] = node.input[i]
    if axis is not None:
        ir.set_attr(node, "axis", _norm_axis(axis, 5) - 1)
    for i, outp in enumerate(list(node.output)):
        if outp == "" or ir.is_invalid(outp):
            continue
        o_nodes.append(_reshape_output(ir, node, i, "_squeeze1"))
    return [], i_nodes + o_nodes


def _p_squeeze_to_4d_transpose(ir, nodes, quant_tab=None):
    """Brings a Transpose of a rank-5 input down to rank 4: it drops the lowest
    unit axis, or else merges two input axes that the permutation keeps side by
    side and in order, between a Reshape to the rank-4 input and one back to
    the rank-5 output."""
    t = nodes[0]
    i_shape = ir.get_shape(t.input[0]) or []
    o_shape = ir.get_shape(t.output[0])
    perm = ir.get_attr(t, "perm")
    if len(i_shape) != 5 or not _known(i_shape) or not _is_perm(perm, 5) or not _writable(o_shape):
        return _NONE
    new_shape = list(i_shape)
    if 1 in i_shape:
        drop = i_shape.index(1)
        del new_shape[drop]
    else:
        drop = None
        for j in range(1, 5):
            if perm[j] == perm[j - 1] + 1:
                drop = perm[j]
                break
        if drop is None:
            return _NONE
        new_shape[drop - 1] *= new_shape[drop]
        del new_shape[drop]
    if not _writable(new_shape):
        return _NONE
    perm_new = [p - 1 if p > drop else p for p in perm if p != drop]
    ir.set_attr(t, "perm", perm_new)
    name = t.name
    inp, outp = t.input[0], t.output[0]
    r0_name = _node_name(ir, name, "_squeeze0")
    four_in = ir.unique_name(inp + "_shape4" + name)
    reshape0 = _reshape_node(ir, r0_name, inp, four_in, new_shape)
    t.input[0] = four_in
    four_out = ir.unique_name(outp + "_shape4")
    r1_name = _node_name(ir, name, "_squeeze1")
    reshape1 = _reshape_node(ir, r1_name, four_out, outp, o_shape)
    t.output[0] = four_out
    return [], [reshape0, reshape1]


# ----------------------------------------------------------------------------
# Slice, Split and Concat
# ----------------------------------------------------------------------------

def _remove_slice_invalid_param(starts, ends, axes, steps, i_shape, o_shape):
    """Drops from the parallel Slice parameter lists, in place, the axes along
    which the Slice keeps the whole extent with step 1; the first axis stays
    when all are such. ``starts`` and ``ends`` may be None or empty."""
    if len(axes) == 1:
        return
    idx_del = [k for k, a in enumerate(axes) if i_shape[a] == o_shape[a] and steps[k] == 1]
    for k in reversed(idx_del):
        if starts:
            del starts[k]
        if ends:
            del ends[k]
        del axes[k]
        del steps[k]
        if len(axes) <= 1:
            break


def _slice_params(ir, node):
    """[starts, ends, axes, steps] of a Slice as lists of equal length, None
    when one of them is no constant."""
    if node.op_type != "Slice" or len(node.input) < 3:
        return None
    starts, ends = ir.get_const(node.input[1]), ir.get_const(node.input[2])
    if starts is None or ends is None:
        return None
    axes, steps = ir.get_const_optional(node, 3), ir.get_const_optional(node, 4)
    if axes is None or steps is None:
        return None
    params = [_ints(starts), _ints(ends), _ints(axes), _ints(steps)]
    if len(set(len(p) for p in params)) != 1:
        return None
    return params


def _slice_range(start, end, step, dim):
    """(first index, step, count) of a Slice along an axis of extent ``dim``,
    by ONNX's rules (negative positions count from the end, clamping)."""
    if start < 0:
        start += dim
    if end < 0:
        end += dim
    if step > 0:
        start, end = min(max(start, 0), dim), min(max(end, 0), dim)
    else:
        start, end = min(max(start, 0), dim - 1), min(max(end, -1), dim - 1)
    return start, step, max(0, -((start - end) // step))


def _slice_bounds(first, step, count):
    """(start, end, step) that select ``count`` elements from ``first`` on."""
    if count == 0:
        return 0, 0, 1
    last = first + step * (count - 1)
    if step > 0:
        return first, last + 1, step
    return first, (last - 1 if last >= 1 else _INT64_MIN), step


def _p_fuse_two_slice(ir, nodes, quant_tab=None):
    """Merges a Slice into the Slice that feeds its data: the first one takes
    the composed parameters (any steps, by ONNX's rules; new constants of its
    own) and the second one's output, and the second goes. Needs the extents of
    the sliced axes."""
    s0, s1 = nodes[0], nodes[1]
    if s1.input[0] != s0.output[0] or s0.output[0] in s1.input[1:] or _read_by_bodies(ir, s0.output[0]):
        return _NONE
    p0, p1 = _slice_params(ir, s0), _slice_params(ir, s1)
    in_shape = ir.get_shape(s0.input[0]) or []
    rank = len(in_shape)
    if p0 is None or p1 is None or rank == 0:
        return _NONE
    per_axis = []
    for p in (p0, p1):
        table = {}
        for start, end, axis, step in zip(*p):
            a = _norm_axis(axis, rank)
            if not 0 <= a < rank or a in table or step == 0:
                return _NONE
            table[a] = (start, end, step)
        per_axis.append(table)
    axes = sorted(set(per_axis[0]) | set(per_axis[1]))
    if not all(_is_int(in_shape[a]) for a in axes):
        return _NONE
    starts, ends, steps, out_shape = [], [], [], list(in_shape)
    for a in axes:
        d0 = in_shape[a]
        f0, t0, c0 = _slice_range(*per_axis[0].get(a, (0, d0, 1)), d0)
        f1, t1, c1 = _slice_range(*per_axis[1].get(a, (0, c0, 1)), c0)
        start, end, step = _slice_bounds(f0 + t0 * f1, t0 * t1, c1)
        starts.append(start)
        ends.append(end)
        steps.append(step)
        out_shape[a] = c1
    if len(axes) > 1:
        _remove_slice_invalid_param(starts, ends, axes, steps, in_shape, out_shape)

    while len(s0.input) < 5:
        s0.input.append("")
    for k, (values, suffix) in enumerate(((starts, "_starts"), (ends, "_ends"), (axes, "_axes"),
                                          (steps, "_steps"))):
        s0.input[k + 1] = _shape_const(ir, s0.input[k + 1] or s0.name + suffix, values)
    s0.output[0] = s1.output[0]
    return [s1], []


def _split_sizes_at_input(ir):
    """True when a Split carries its sizes as input 1 (operator set 13 on)."""
    version = _opset(ir)
    return version is not None and version >= 13


def _p_replace_parallel_slice_by_split(ir, nodes, quant_tab=None):
    """Replaces sibling Slices that cut one tensor along one axis with step 1
    into pieces that do not overlap by one Split; the stretches no Slice takes
    become outputs that nothing reads. A piece that is empty or reversed
    (end at or below start) stays a Slice."""
    slice_0 = nodes[0]
    if ir.index(slice_0) < 0:
        return _NONE
    p0 = _slice_params(ir, slice_0)
    if p0 is None:
        return _NONE
    axes_0, steps_0 = p0[2], p0[3]
    if len(axes_0) > 1:
        _remove_slice_invalid_param(None, None, axes_0, steps_0, ir.get_shape(slice_0.input[0]),
                                    ir.get_shape(slice_0.output[0]))
    if len(axes_0) != 1 or steps_0[0] != 1:
        return _NONE
    inp = slice_0.input[0]
    slices = {}
    for nod in ir.next_nodes(inp):
        if nod is None or nod.op_type != slice_0.op_type or nod.input[0] != inp or inp in nod.input[1:]:
            continue
        p = _slice_params(ir, nod)
        if p is None:
            continue
        starts, ends, axes, steps = p
        if len(axes) > 1:
            _remove_slice_invalid_param(starts, ends, axes, steps, ir.get_shape(nod.input[0]),
                                        ir.get_shape(nod.output[0]))
        if axes != axes_0 or steps != steps_0 or ends[0] <= starts[0]:
            continue
        if starts[0] not in slices:
            slices[starts[0]] = (ends[0], nod)
    if len(slices) == 1 or not slices:
        return _NONE
    in_shape = ir.get_shape(inp) or []
    axis = axes_0[0]
    if not -len(in_shape) <= axis < len(in_shape) or not _is_int(in_shape[axis]):
        return _NONE
    dim = in_shape[axis]
    slices[dim] = (dim, None)
    end_lst, invalid_cnt, splits, out_names, nodes_rm = 0, 0, [], [], []
    for start in sorted(slices):
        end, nod = slices[start]
        gap = start - end_lst
        if gap < 0:
            return _NONE
        if gap > 0:
            splits.append(gap)
            out_names.append(None)
        end_lst = end
        if nod is not None:
            splits.append(end - start)
            out_names.append(nod.output[0])
            nodes_rm.append(nod)
    for k, name in enumerate(out_names):
        if name is None:
            out_names[k] = ir.unique_name("{}_invalid_{}".format(inp, invalid_cnt))
            invalid_cnt += 1
    name = _node_name(ir, slice_0.name + "_2split")
    if _split_sizes_at_input(ir):
        split_name = _shape_const(ir, name + "_split", splits)
        split = onnx.helper.make_node("Split", [inp, split_name], out_names, name=name, axis=axis)
    else:
        split = onnx.helper.make_node("Split", [inp], out_names, name=name, axis=axis, split=splits)
    return nodes_rm, [split]


def _p_fuse_slice_into_conv(ir, nodes, quant_tab=None):
    """Folds a Slice that cuts rows or columns (step 1) off a 2-D convolution's
    output into the convolution's padding, one stride of padding less per
    dropped row or column; the convolution then writes the Slice's output."""
    conv, slice_ = nodes[0], nodes[1]
    if slice_.input[0] != conv.output[0] or conv.output[0] in slice_.input[1:]:
        return _NONE
    if len(ir.get_shape(conv.input[0]) or []) != 4:
        return _NONE
    if ir.get_attr(conv, "auto_pad", ret_def_attr=False) not in (None, "NOTSET"):
        return _NONE
    p = _slice_params(ir, slice_)
    if p is None:
        return _NONE
    starts, ends, axes, steps = p
    if any(s != 1 for s in steps):
        return _NONE
    if len(axes) > 1:
        i_s, o_s = ir.get_shape(slice_.input[0]), ir.get_shape(slice_.output[0])
        if not _known(i_s) or not _known(o_s) or len(i_s) != 4 or len(o_s) != 4:
            return _NONE
        _remove_slice_invalid_param(starts, ends, axes, steps, i_s, o_s)
    m_shape = ir.get_shape(conv.output[0])
    pads, strides = ir.get_attr(conv, "pads"), ir.get_attr(conv, "strides")
    if not _known(m_shape) or len(m_shape) != 4 or len(pads or []) != 4 or len(strides or []) != 2:
        return _NONE
    original = list(pads)
    for start, end, axis in zip(starts, ends, axes):
        if axis not in (2, 3) or start < 0 or end < 0:
            return _NONE
        stride = strides[axis - 2]
        i_begin, i_end = axis - 2, axis
        end = min(end, m_shape[axis])
        if end <= start:
            return _NONE
        pads[i_begin] -= start * stride
        pads[i_end] -= (m_shape[axis] - end) * stride
        if pads[i_begin] < 0 or pads[i_end] < 0:
            return _NONE
    if pads == original or _read_by_bodies(ir, conv.output[0]):
        return _NONE
    ir.set_attr(conv, "pads", pads)
    conv.output[0] = slice_.output[0]
    return [slice_], []


def _split_sizes(ir, split):
    """The sizes a Split gives (a list, empty when it gives none); None when
    they are no constant."""
    if _split_sizes_at_input(ir):
        if len(split.input) < 2 or split.input[1] == "":
            return []
        arr = ir.get_const(split.input[1])
        return None if arr is None else _ints(arr)
    return list(ir.get_attr(split, "split") or [])


def _p_replace_split_concat_by_reshape(ir, nodes, quant_tab=None):
    """Replaces a Split whose outputs are, in order, all the inputs of one
    Concat by a Reshape of the Split's input to the Concat's output shape,
    where the Concat's output holds the data in the Split input's order."""
    split, concat = nodes[0], nodes[1]
    if len(split.output) != len(concat.input) or list(split.output) != list(concat.input):
        return _NONE
    split_axis = ir.get_attr(split, "axis")
    concat_axis = ir.get_attr(concat, "axis", ret_def_attr=False)
    i_shape = ir.get_shape(split.input[0]) or []
    if not _is_int(split_axis) or not _is_int(concat_axis) or not _known(i_shape):
        return _NONE
    if concat_axis < split_axis:
        if _prod(i_shape[concat_axis:split_axis]) != 1:
            return _NONE
    elif split_axis < concat_axis:
        sizes = _split_sizes(ir, split)
        if sizes is None:
            return _NONE
        if sizes and _prod(sizes) != 1:
            return _NONE
        if not sizes and i_shape[split_axis] != len(split.output):
            return _NONE
        if _prod(i_shape[split_axis + 1:concat_axis]) != 1:
            return _NONE
    out_name = concat.output[0]
    out_shape = ir.get_shape(out_name)
    if not _writable(out_shape) or any(_read_by_bodies(ir, o) for o in split.output):
        return _NONE
    name = _node_name(ir, split.name + "_reshape")
    return [split, concat], [_reshape_node(ir, name, split.input[0], out_name, out_shape)]


def _align_of(ir):
    return capability(ir.npu_target, "channel_align") or 16


def _aligned(c, align):
    return (c + align - 1) // align * align


def _one_hot_weight(n_out, n_in, pairs):
    w = np.zeros((n_out, n_in, 1, 1), dtype=np.float32)
    for j, k in pairs:
        w[j, k, 0, 0] = 1.0
    return w


def _conv_1x1(name, inp, weight, out):
    return onnx.helper.make_node("Conv", [inp, weight], [out], name=name, kernel_shape=[1, 1],
                                 dilations=[1, 1], strides=[1, 1], pads=[0, 0, 0, 0])


def _channel_map(counts, aligned):
    """The function from a channel of the plain layout to its channel in the
    aligned one."""
    def to_aligned(c):
        r, result = c, c
        for n, a in zip(counts, aligned):
            if r < n:
                break
            r -= n
            result += a - n
        return result
    return to_aligned


def _channel_layout(ir, whole, pieces):
    """For a channel Split or Concat of the rank-4 tensor ``whole`` into or
    from ``pieces``: (the pieces' channel counts, which of them are widened,
    the alignment), or None when the shapes do not fit (more than 2048
    channels, unknown counts, counts that do not add up). The last piece is
    never widened, nor a piece that is also the last one."""
    shape = ir.get_shape(whole) or []
    if len(shape) != 4 or not _is_int(shape[1]):
        return None
    chs = []
    for name in pieces:
        piece = ir.get_shape(name) or []
        if len(piece) != 4 or not _is_int(piece[1]):
            return None
        chs.append(piece[1])
    if sum(chs) > 2048 or sum(chs) != shape[1]:
        return None
    align = _align_of(ir)
    last = pieces[-1]
    return chs, [name != last and c % align != 0 for name, c in zip(pieces, chs)], align


def _p_convert_split_to_conv_split(ir, nodes, quant_tab=None):
    """Makes a channel Split (axis 1, rank 4, float32) cut at channel offsets
    that are multiples of the NPU's alignment (8 on lite, else 16): a 1x1
    convolution spreads the input into the aligned layout, the Split cuts its
    widened pieces, and a 1x1 convolution behind each widened piece that is
    read picks its real channels under the piece's old name."""
    quant_tab = {} if quant_tab is None else quant_tab
    split = nodes[0]
    if ir.get_dtype(split.input[0]) != np.float32 or ir.get_attr(split, "axis") != 1:
        return _NONE
    layout = _channel_layout(ir, split.input[0], split.output)
    if layout is None:
        return _NONE
    i_shape = ir.get_shape(split.input[0])
    o_chs, padded, align = layout
    read = [p and not ir.is_invalid(out) for p, out in zip(padded, split.output)]
    if not any(read):
        return _NONE
    if quant_tab and any(out not in quant_tab for out, r in zip(split.output, read) if r):
        return _NONE
    if quant_tab and split.input[0] not in quant_tab:
        return _NONE
    if _split_sizes_at_input(ir) and len(split.input) > 1 and split.input[1] != "" \
            and ir.get_const(split.input[1]) is None:
        return _NONE

    o_chs_align = [_aligned(c, align) if p else c for c, p in zip(o_chs, padded)]
    added = []
    for i, out in enumerate(list(split.output)):
        if not read[i]:
            continue
        c, a = o_chs[i], o_chs_align[i]
        before = ir.unique_name(out + "_before_conv")
        weight = ir.add_const(out + "_weight", _one_hot_weight(c, a, [(j, j) for j in range(c)]))
        added.append(_conv_1x1(_node_name(ir, out + "_conv"), before, weight, out))
        split.output[i] = before
        _quant_copy(quant_tab, before, out)
    to_o = _channel_map(o_chs, o_chs_align)
    src = split.input[0]
    big_out = ir.unique_name("{}_conv_{}".format(src, split.name))
    weight = ir.add_const(big_out + "_weight", _one_hot_weight(sum(o_chs_align), i_shape[1],
                                                               [(to_o(j), j) for j in range(i_shape[1])]))
    added.append(_conv_1x1(big_out, src, weight, big_out))
    split.input[0] = big_out
    if _split_sizes_at_input(ir):
        sizes = _i64(o_chs_align)
        if len(split.input) < 2:
            split.input.append("")
        if split.input[1] == "":
            split.input[1] = ir.add_const(split.name + "_split", sizes)
        else:
            split.input[1] = ir.add_const(split.input[1], sizes)
    else:
        ir.set_attr(split, "split", o_chs_align)
    _quant_copy(quant_tab, big_out, src)
    return [], added


def _p_convert_concat_to_conv_concat(ir, nodes, quant_tab=None):
    """Makes the inputs of a channel Concat (axis 1, rank 4, float32) start at
    channel offsets that are multiples of the NPU's alignment (8 on lite, else
    16): each input but the last is widened with zero channels (a constant in
    itself, any other input by a 1x1 convolution), and a 1x1 convolution behind
    the Concat picks the real channels under the Concat's old output name."""
    quant_tab = {} if quant_tab is None else quant_tab
    concat = nodes[0]
    out = concat.output[0]
    producers = ir.pre_nodes(concat)
    if not producers or all(p.op_type in ("Softmax", "cxSoftmax13") for p in producers):
        return _NONE
    if ir.get_dtype(out) != np.float32 or ir.get_attr(concat, "axis", ret_def_attr=False) != 1:
        return _NONE
    layout = _channel_layout(ir, out, concat.input)
    if layout is None:
        return _NONE
    o_shape = ir.get_shape(out)
    i_chs, padded, align = layout
    if not any(padded):
        return _NONE
    if quant_tab and (out not in quant_tab or any(
            inp not in quant_tab for inp, p in zip(concat.input, padded) if p and inp not in ir.consts)):
        return _NONE

    i_chs_align = [_aligned(c, align) if p else c for c, p in zip(i_chs, padded)]
    added, made = [], {}
    for i, inp in enumerate(list(concat.input)):
        if not padded[i]:
            continue
        c, a = i_chs[i], i_chs_align[i]
        if inp not in made:
            if inp in ir.consts:
                arr = ir.get_const(inp)
                zeros_shape = list(arr.shape)
                zeros_shape[1] = a - c
                wide = np.concatenate([arr, np.zeros(zeros_shape, dtype=arr.dtype)], axis=1)
                made[inp] = ir.add_const("{}_const_{}".format(inp, concat.name), wide)
            else:
                conv_out = ir.unique_name("{}_conv_{}".format(inp, concat.name))
                weight = ir.add_const(conv_out + "_weight", _one_hot_weight(a, c, [(j, j) for j in range(c)]))
                added.append(_conv_1x1(conv_out, inp, weight, conv_out))
                _quant_copy(quant_tab, conv_out, inp)
                made[inp] = conv_out
        concat.input[i] = made[inp]
    to_i = _channel_map(i_chs, i_chs_align)
    before = ir.unique_name(out + "_before_conv")
    weight = ir.add_const(out + "_weight", _one_hot_weight(o_shape[1], sum(i_chs_align),
                                                           [(j, to_i(j)) for j in range(o_shape[1])]))
    added.append(_conv_1x1(_node_name(ir, out + "_conv"), before, weight, out))
    concat.output[0] = before
    _quant_copy(quant_tab, before, out)
    return [], added
