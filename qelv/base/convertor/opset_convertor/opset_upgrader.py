"""Raising a graph IR to a newer ONNX operator set: ``opset_convert``.

``opset_convert(ir, opset=12)`` walks the nodes of the graph IR once and hands
every node whose operator changed between operator sets to its converter:
attributes that became inputs turn into constants, Upsample and the Resize of
operator set 10 become the Resize of operator set 11, softmax-family nodes keep
their two-dimensional meaning between two Reshapes, and forms that cannot be
carried over are refused with an error. Then the model gets the target version
in its default-domain operator-set import (the imports of other domains are
kept) and the graph IR is rebuilt when a node changed.

Every converter takes ``(ir, node, node_name, opset)`` and returns whether it
took the node through its upgrade (the softmax-family converter returns that
and the new nodes, which the driver inserts after the walk). A converter acts
only when the model's current version is below the operator set that changed
its operator and ``opset`` reaches it. New constants are named after the node
("<node_name>_<attribute>"), made unique against the graph's names.
"""

import copy

import numpy as np
import onnx

from qelv.api.qelv_log import QELVLog as qelvLog

__all__ = ["opset_convert", "model_opset", "standard_opset"]

_DEFAULT_DOMAINS = ("", "ai.onnx")


def model_opset(model):
    """The version of the model's default-domain operator-set import; the
    first import's version when there is no default-domain entry."""
    if len(model.opset_import) == 0:
        qelvLog.e("The model imports no operator set!")
    version = standard_opset(model)
    return version if version is not None else model.opset_import[0].version


def standard_opset(model):
    """The version of the model's default-domain operator-set import, or None
    when it imports only other domains (it has no standard operator that an
    upgrade could concern)."""
    for entry in model.opset_import:
        if entry.domain in _DEFAULT_DOMAINS:
            return entry.version
    return None


def _applies(ir, changed_at, opset):
    """True when the model is older than the operator set ``changed_at`` and
    the target reaches it."""
    version = standard_opset(ir.model)
    return version is not None and version < changed_at <= opset


def _scalar_f32(attr):
    return np.array(attr.f, dtype=np.float32)


def _ints_i64(attr):
    return np.array(list(attr.ints), dtype=np.int64)


def _int_i64(attr):
    return np.array([attr.i], dtype=np.int64)


def _attrs_to_inputs(ir, node, node_name, placements, empties=0):
    """Moves attributes into constant inputs. ``placements`` maps an
    attribute name to (input position, or None to append it; the function
    making its array). ``empties`` empty names are appended first; a position
    past the end is reached with empty names (omitted optional inputs). Each
    constant is named after the node and the attribute, made unique. The
    attributes are removed afterwards, present or not. Returns True."""
    node.input.extend([""] * empties)
    for attr in node.attribute:
        if attr.name not in placements:
            continue
        pos, make = placements[attr.name]
        name = ir.add_const("{}_{}".format(node_name, attr.name), make(attr))
        if pos is None:
            node.input.append(name)
            continue
        while len(node.input) <= pos:
            node.input.append("")
        node.input[pos] = name
    for attr_name in placements:
        ir.remove_attr(node, attr_name)
    return True


def _convert_bn(ir, node, node_name, opset):
    """BatchNormalization of operator set 14 lost the optional outputs of the
    training form: a node that uses them is refused. Never changes the node."""
    if not _applies(ir, 14, opset):
        return False
    if len(node.output) >= 2:
        qelvLog.e("Not support output mean/var/saved_mean/saved_var in 'BatchNormalization'(opset-9)!")
    return False


def _convert_remove_ex(ir, node, node_name, opset):
    """The custom types standing for operators that later operator sets have
    (cxSoftmax13, cxLogSoftmax13, cxHardSwish) become those operators."""
    ret = False
    if node.op_type == "cxSoftmax13" and opset >= 13:
        node.op_type = "Softmax"
        ret = True
    if node.op_type == "cxLogSoftmax13" and opset >= 13:
        node.op_type = "LogSoftmax"
        ret = True
    if node.op_type == "cxHardSwish" and opset >= 14:
        node.op_type = "HardSwish"
        return True
    return ret


def _convert_clip(ir, node, node_name, opset):
    """Clip of operator set 11 takes its limits as inputs 1 (min) and 2 (max)."""
    if not _applies(ir, 11, opset):
        return False
    return _attrs_to_inputs(ir, node, node_name, {"min": (1, _scalar_f32), "max": (2, _scalar_f32)}, empties=2)


def _convert_resize(ir, node, node_name, opset):
    """Upsample, and the Resize of operator set 10, become the Resize of
    operator set 11: inputs (X, roi, scales) with an empty roi constant. Both
    older forms map output coordinates by plain division by the scale and pick
    the nearest input with floor, so the new node is "asymmetric" (and, in
    nearest mode, "floor"). An Upsample that keeps its scales in an attribute
    (operator sets 7 and 8) gets them as a constant input. For targets from
    operator set 13 on, a Resize in "tf_half_pixel_for_nn" mode is refused."""
    ret = False
    if _applies(ir, 11, opset):
        mode = ir.get_attr(node, "mode", ret_def_attr=False) or "nearest"
        if mode in ("bilinear", "trilinear"):
            mode = "linear"
        inputs = list(node.input)
        if len(inputs) < 2:
            scales = ir.get_attr(node, "scales", ret_def_attr=False)
            if scales is None:
                qelvLog.e("The '{}' '{}' has no scales!".format(node.op_type, node_name))
            inputs.append(ir.add_const(node_name + "_scales", np.array(scales, dtype=np.float32)))
        inputs.insert(1, ir.add_const(node_name + "_roi", np.array([], dtype=np.float32)))
        attrs = {"mode": mode, "coordinate_transformation_mode": "asymmetric"}
        if mode == "nearest":
            attrs["nearest_mode"] = "floor"
        new_node = onnx.helper.make_node("Resize", inputs, list(node.output), name=node_name, **attrs)
        idx = ir.index(node)
        ir.insert_node(idx, new_node)
        ir.remove_node(node)
        node = new_node
        ret = True
    if opset >= 13 and node.op_type == "Resize":
        if ir.get_attr(node, "coordinate_transformation_mode") == "tf_half_pixel_for_nn":
            qelvLog.e("Not support 'tf_half_pixel_for_nn' in 'Resize'(opset-11)!")
    return ret


def _convert_pad(ir, node, node_name, opset):
    """Pad of operator set 11 takes pads (input 1) and the fill value (input
    2) as inputs."""
    if not _applies(ir, 11, opset):
        return False
    return _attrs_to_inputs(ir, node, node_name, {"pads": (1, _ints_i64), "value": (2, _scalar_f32)}, empties=1)


def _convert_slice(ir, node, node_name, opset):
    """Slice of operator set 10 takes starts, ends and axes as inputs 1 to 3."""
    if not _applies(ir, 10, opset):
        return False
    return _attrs_to_inputs(ir, node, node_name,
                            {"starts": (1, _ints_i64), "ends": (2, _ints_i64), "axes": (3, _ints_i64)}, empties=2)


def _convert_scatter(ir, node, node_name, opset):
    """Scatter, deprecated by operator set 11, is ScatterElements there (same
    inputs, attribute and meaning)."""
    if not _applies(ir, 11, opset):
        return False
    node.op_type = "ScatterElements"
    return True


def _convert_dropout(ir, node, node_name, opset):
    """Dropout of operator set 12 takes its ratio as input 1. The mask output of
    an operator-set-9 Dropout (of the data's type, boolean from operator set 10
    on) cannot be carried over when something reads it; a mask that nothing
    reads is dropped."""
    if not _applies(ir, 12, opset):
        return False
    if model_opset(ir.model) == 9 and len(node.output) > 1:
        masks = [name for name in node.output[1:] if name != ""]
        used = any(name in ir.outputs for name in masks) or any(
            name in n.input for n in ir.node for name in masks)
        if used:
            qelvLog.e("Not support 'Dropout' of opset-9!")
        del node.output[1:]
    return _attrs_to_inputs(ir, node, node_name, {"ratio": (None, _scalar_f32)})


def _convert_topk(ir, node, node_name, opset):
    """TopK of operator set 10 takes k as input 1, a one-element int64 tensor."""
    if not _applies(ir, 10, opset):
        return False
    return _attrs_to_inputs(ir, node, node_name, {"k": (None, _int_i64)})


def _ints_to_input(ir, node, node_name, opset, attr_name):
    """Moves the integer list ``attr_name`` into a new last input (the change
    of operator set 13 for Split, Squeeze, Unsqueeze and ReduceSum)."""
    if not _applies(ir, 13, opset):
        return False
    return _attrs_to_inputs(ir, node, node_name, {attr_name: (None, _ints_i64)})


def _convert_split(ir, node, node_name, opset):
    return _ints_to_input(ir, node, node_name, opset, "split")


def _convert_squeeze(ir, node, node_name, opset):
    return _ints_to_input(ir, node, node_name, opset, "axes")


def _convert_reducesum(ir, node, node_name, opset):
    return _ints_to_input(ir, node, node_name, opset, "axes")


def _convert_softmax(ir, node, node_name, opset):
    """Up to operator set 12 Softmax, LogSoftmax and Hardmax work on their
    input coerced to two dimensions at ``axis``; from 13 on along the one axis.
    The node is wrapped in two Reshapes so that it keeps the old meaning: the
    input is folded to [dims before axis, product of the rest] and the old shape
    restored behind it (taken at run time by a Shape node when no shape is
    known). A negative axis is counted from the back of a known shape. Returns
    (converted, new nodes): input Reshape, output Reshape, Shape node."""
    nods = []
    if not _applies(ir, 13, opset):
        return False, nods
    axis = ir.get_attr(node, "axis", ret_def_attr=False)
    if axis is None:
        axis = 1
    x, y = node.input[0], node.output[0]
    i_shape = ir.get_shape(x)
    if not i_shape:
        i_shape = ir.get_shape(y)
    if i_shape and axis < 0:
        axis += len(i_shape)
    if i_shape and 0 <= axis <= len(i_shape) and None not in i_shape:
        insert_shape = list(i_shape[:axis]) + [int(np.prod(i_shape[axis:], dtype=np.int64))]
        i_shape_nd = False
    elif axis >= 0:
        insert_shape = [0] * axis + [-1]
        i_shape_nd = True
    else:
        qelvLog.e("Can not upgrade '{}' to opset-13: its axis {} is negative and the rank of '{}' is "
                  "unknown!".format(node_name, axis, x))
    if ir.get_attr(node, "axis", ret_def_attr=False) not in (None, axis):
        ir.set_attr(node, "axis", axis)
    if not i_shape_nd and list(i_shape) == insert_shape:
        return True, nods
    rs_i = ir.unique_name(x + "_rsI")
    rs_i_shape = ir.add_const(rs_i + "_shape", np.array(insert_shape, dtype=np.int64))
    nods.append(onnx.helper.make_node("Reshape", [x, rs_i_shape], [rs_i], name=rs_i))
    rs_o = ir.unique_name(y + "_rsO")
    shape_node = None
    if i_shape_nd:
        rs_o_shape = ir.unique_name(rs_o + "_shape")
        shape_node = onnx.helper.make_node("Shape", [x], [rs_o_shape], name=rs_o_shape)
    else:
        rs_o_shape = ir.add_const(rs_o + "_shape", np.array(i_shape, dtype=np.int64))
    node.input[0] = rs_i
    out_reshape = onnx.helper.make_node("Reshape", [rs_o, rs_o_shape], [y], name=rs_o)
    node.output[0] = rs_o
    nods.append(out_reshape)
    if shape_node is not None:
        # After its reader, so that the insertion places it in front of it.
        nods.append(shape_node)
    return True, nods


# The converter of each operator type, in the order of the dispatch.
_CONVERTERS = [
    (("BatchNormalization",), _convert_bn),
    (("Clip",), _convert_clip),
    (("Upsample", "Resize"), _convert_resize),
    (("Pad",), _convert_pad),
    (("Slice",), _convert_slice),
    (("Dropout",), _convert_dropout),
    (("TopK",), _convert_topk),
    (("Softmax", "Hardmax", "LogSoftmax"), _convert_softmax),
    (("ReduceSum",), _convert_reducesum),
    (("Split",), _convert_split),
    (("Squeeze", "Unsqueeze"), _convert_squeeze),
    (("cxSoftmax13", "cxLogSoftmax13", "cxHardSwish"), _convert_remove_ex),
    (("Scatter",), _convert_scatter),
]
_DISPATCH = {t: f for types, f in _CONVERTERS for t in types}


def opset_convert(ir, opset=12):
    """Raises the model of ``ir`` to operator set ``opset`` (see the module
    docstring). True when a converter changed a node; the graph IR is then
    rebuilt. The model is replaced in any case, by one whose default-domain
    import has version ``opset``; errors of the converters pass on."""
    nods_add = []
    converted = False
    for node in list(ir.node):
        node_name = node.name if node.name else "{}_{}".format(node.op_type, node.output[0])
        convert = _DISPATCH.get(node.op_type)
        if convert is None:
            continue
        if convert is _convert_softmax:
            ret, nods = convert(ir, node, node_name, opset)
            nods_add.extend(nods)
        else:
            ret = convert(ir, node, node_name, opset)
        if ret:
            converted = True
    if nods_add:
        ir.insert_nodes(nods_add)

    opset_id = onnx.OperatorSetIdProto()
    opset_id.version = opset
    others = [copy.deepcopy(e) for e in ir.model.opset_import if e.domain not in _DEFAULT_DOMAINS]
    if ir.graph is not None and ir.model.graph is ir.graph and getattr(ir, "_owns_model", False):
        # The IR's own model becomes in place what make_model builds of its
        # graph: the graph (and every weight in it) is not copied.
        model = ir.model
        for field, _ in model.ListFields():
            if field.name != "graph":
                model.ClearField(field.name)
        model.ir_version = onnx.IR_VERSION
        model.opset_import.extend([opset_id] + others)
        model.producer_name = "zq"
        ir.model = ir.infer_shapes(model, True, scratch=True)
    else:
        model = onnx.helper.make_model(ir.graph, producer_name="zq", opset_imports=[opset_id] + others)
        ir.model = ir.infer_shapes(model, True)
    if converted:
        ir.rebuild()
    return converted
