"""The rule library of the graph optimiser.

A rule names a short pattern of operator types and the procedure that rewrites
a place where the pattern fits. The module holds the procedures, the operator
list ``REDUCE_OPS`` and the two rule tables that ``GraphRefiner.fuse_ops``
walks by turns: ``graph_rewrites`` (fusions, replacements, removals,
conversions and swaps) and ``convert_rules`` (conversions, tiling and the
rank-4 rules). Rule names are public: a caller of the engine selects rules by
them, and the engine reports them.

A table entry maps the rule name to a record:

- ``ops``: the operator types of the pattern, the node where a match starts
  first;
- ``proc``: the procedure;
- ``n_pre_nodes`` (optional): one count of fed inputs per pattern position;
  the pattern then covers consecutive nodes of the node list instead of
  single-consumer links;
- ``q_equal`` (optional, only False): the rule is skipped on a match that
  carries int8 or int16 quantisation below optimisation level 3;
- ``excl_npu`` (optional): NPU targets on which the rule is skipped.

A procedure is called as ``proc(ir, nodes, quant_tab)`` with the graph IR, the
matched nodes in pattern order and the quantisation table. It returns the pair
(nodes to remove, nodes to add); two empty lists mean that the rule does not
apply there, and the graph must then be as it was. A procedure never edits the
node list itself: it may rewire the nodes that stay, set constants and update
quantisation entries, and the engine removes and inserts the returned nodes.
Procedures name every new tensor and node through ``ir.unique_name`` (new
constants through ``ir.add_const``), change a constant only through
``ir.own_const`` (which copies one that other nodes read), and keep every graph
output produced under its own name.

A table may name a procedure that this installation does not have yet; its
entry then holds a ``MissingProcedure`` and the engine skips the rule with a
debug line naming it. Procedures are looked up by name when the tables are
built, at the end of this module, so a procedure defined anywhere above them is
picked up.
"""

import numpy as np
import onnx

from .qelv_log import qelvLog
from .qelv_utils import can_broadcast_to, required_module  # noqa: F401 - can_broadcast_to: the fusion rules
# Procedures of the layout, reshape, rank-4 and slice rules, under the names
# the tables give them.
from .layout_rewrites import *  # noqa: F401,F403
from .cleanup_rules import REDUCE_OPS, read_by_bodies, remove_invalid_node
from .cleanup_rules import rename_inputs as _rename_inputs

__all__ = ["REDUCE_OPS", "graph_rewrites", "convert_rules", "service_import"]


def service_import(service, user):
    """The guard of the import of a service ("module.name") of a neighbouring
    package module, made where ``user`` needs it (the quantiser's modules import
    the optimiser in turn, so these imports cannot stand at the top). A service
    this installation lacks is reported through ``qelvLog.e``."""
    module = service.split(".")[0]
    return required_module(module, "'{}' needs '{}', which is not available in this installation!".format(
        user, service))


# ----------------------------------------------------------------------------
# Helpers shared by the procedures
# ----------------------------------------------------------------------------


def _same_operand(ir, a, b):
    """True when the tensors ``a`` and ``b`` hold the same values for sure: the
    same name, or two constants of equal shape, element type and values."""
    if a == b:
        return True
    x, y = ir.get_const(a), ir.get_const(b)
    if x is None or y is None:
        return False
    return x.shape == y.shape and x.dtype == y.dtype and bool(np.array_equal(x, y))


# ----------------------------------------------------------------------------
# Cleanup rules
# ----------------------------------------------------------------------------


def _slice_param(ir, node, idx):
    """Input ``idx`` of a Slice for comparison: ("default", None) when it is
    omitted, ("const", array) for a constant, ("tensor", name) otherwise."""
    if idx < len(node.input) and node.input[idx] != "":
        arr = ir.get_const(node.input[idx])
        if arr is None:
            return "tensor", node.input[idx]
        return "const", arr
    return "default", None


def _slice_params_equal(ir, a, b, idx):
    """Equality of the axes (3) or steps (4) inputs of two Slices whose starts
    are already known equal; an omitted input equals its explicit default."""
    pa, pb = _slice_param(ir, a, idx), _slice_param(ir, b, idx)
    if pa[0] == "default" and pb[0] == "default":
        return True
    if "tensor" in (pa[0], pb[0]):
        return pa == pb
    if "default" in (pa[0], pb[0]):
        starts = ir.get_const(a.input[1])
        if starts is None:
            return False
        n = int(np.size(starts))
        default = np.arange(n, dtype=np.int64) if idx == 3 else np.ones(n, dtype=np.int64)
        given = pb[1] if pa[0] == "default" else pa[1]
        return given.shape == default.shape and bool(np.array_equal(given, default))
    return pa[1].shape == pb[1].shape and bool(np.array_equal(pa[1], pb[1]))


def _attr_or(ir, node, name, default):
    value = ir.get_attr(node, name, ret_def_attr=False)
    return default if value is None else value


def _parallel_equal(ir, node, other, const_pos):
    """True when the sibling ``other`` computes what ``node`` computes."""
    op_type = node.op_type
    if op_type == "Sub":
        data_pos = 1 - const_pos
        return (other.input[data_pos] == node.input[data_pos]
                and other.input[const_pos] in ir.consts
                and _same_operand(ir, node.input[const_pos], other.input[const_pos]))
    if other.input[0] != node.input[0]:
        return False
    if op_type == "Reshape":
        return (len(node.input) > 1 and len(other.input) > 1
                and _same_operand(ir, node.input[1], other.input[1])
                and _attr_or(ir, node, "allowzero", 0) == _attr_or(ir, other, "allowzero", 0)
                and node.output[0] not in ir.outputs)
    if op_type == "Slice":
        return (len(node.input) > 2 and len(other.input) > 2
                and _same_operand(ir, node.input[1], other.input[1])
                and _same_operand(ir, node.input[2], other.input[2])
                and _slice_params_equal(ir, node, other, 3)
                and _slice_params_equal(ir, node, other, 4)
                and node.output[0] not in ir.outputs)
    if op_type == "Conv":
        return (ir.get_attr(node, "kernel_shape") == [1, 1]
                and ir.same_attr(node, other)
                and len(node.input) == 2 and len(other.input) == 2
                and ir.get_shape(node.input[1]) == ir.get_shape(other.input[1])
                and _same_operand(ir, node.input[1], other.input[1]))
    return len(node.input) == len(other.input) and ir.same_attr(node, other)


def _p_remove_parallel_node(ir, nodes, quant_tab=None):
    """Merges siblings that read the same tensor and compute the same result
    into the matched node (the first of them in node order): the readers of an
    equal sibling that stands after it read the matched node's output, and the
    sibling is removed. A sibling that no node reads, that writes a graph
    output or whose output a control-flow body reads stays."""
    none = [], []
    node = nodes[0]
    pos = ir.index(node)
    if pos < 0 or len(node.output) != 1 or len(node.input) == 0:
        return none
    shared, const_pos = node.input[0], None
    if node.op_type == "Sub":
        if len(node.input) < 2:
            return none
        if node.input[0] in ir.consts:
            shared, const_pos = node.input[1], 0
        elif node.input[1] in ir.consts:
            shared, const_pos = node.input[0], 1
        else:
            return none

    siblings = [n for n in ir.next_nodes(shared)
                if n is not node and n.op_type == node.op_type and _parallel_equal(ir, node, n, const_pos)]
    if not siblings or any(len(n.output) != 1 for n in siblings):
        return none
    removed = []
    for sib in siblings:
        if pos > ir.index(sib):
            continue
        out = sib.output[0]
        readers = ir.next_nodes(sib)
        if not readers or out in ir.outputs or read_by_bodies(ir, out):
            continue
        for reader in readers:
            _rename_inputs(reader, out, node.output[0])
        removed.append(sib)
    return removed, []


def _p_remove_dataconvert_for_q_op(ir, nodes, quant_tab=None):
    """Takes a single operator back into the quantised graph: for the chain
    integer -> cxDataConvert -> operator -> cxDataConvert -> the same integer
    type, where the converters undo each other and the operator's other inputs
    need no quantisation, the operator reads the integer tensor and writes the
    second converter's output, and both converters are removed."""
    none = [], []
    cvt0 = nodes[0]
    readers = ir.next_nodes(cvt0)
    if len(readers) != 1:
        return none
    q_op = readers[0]
    readers = ir.next_nodes(q_op)
    if len(readers) != 1 or readers[0].op_type != "cxDataConvert":
        return none
    cvt1 = readers[0]
    from .quant_kinds import get_want_need_fp16, skip_no_quant

    want_fp16, need_fp16 = get_want_need_fp16(ir)
    if q_op.op_type in want_fp16 or q_op.op_type in need_fp16:
        return none
    i_dtype_0 = ir.get_attr(cvt0, "i_dtype", ret_def_attr=False)
    o_dtype_0 = ir.get_attr(cvt0, "o_dtype", ret_def_attr=False)
    i_dtype_1 = ir.get_attr(cvt1, "i_dtype", ret_def_attr=False)
    o_dtype_1 = ir.get_attr(cvt1, "o_dtype", ret_def_attr=False)
    if o_dtype_0 != i_dtype_1 or i_dtype_0 != o_dtype_1:
        return none
    if i_dtype_0 not in ("int8", "int16") or o_dtype_0 not in ("float16", "float32"):
        return none
    slots = []
    for i, name in enumerate(q_op.input):
        if name == cvt0.output[0]:
            slots.append(i)
        elif not skip_no_quant(ir, q_op, i):
            return none
    if len(q_op.output) != 1:
        return none
    # Both float tensors leave the graph with the rewrite: none may be a graph
    # output.
    if cvt0.output[0] in ir.outputs or q_op.output[0] in ir.outputs:
        return none
    for i in slots:
        q_op.input[i] = cvt0.input[0]
    q_op.output[0] = cvt1.output[0]
    return [cvt0, cvt1], []


def _p_fuse_two_dataconvert(ir, nodes, quant_tab=None):
    """Replaces two cxDataConvert nodes in a row by one that converts from the
    first one's input type to the second one's output type, named like the
    first. Types that do not meet in the middle are an error; in a QAT model a
    pair that passes through an integer type stays."""
    cvt0, cvt1 = nodes[0], nodes[1]
    i_dtype_0 = ir.get_attr(cvt0, "i_dtype", ret_def_attr=False)
    o_dtype_0 = ir.get_attr(cvt0, "o_dtype", ret_def_attr=False)
    i_dtype_1 = ir.get_attr(cvt1, "i_dtype", ret_def_attr=False)
    o_dtype_1 = ir.get_attr(cvt1, "o_dtype", ret_def_attr=False)
    if o_dtype_0 != i_dtype_1:
        qelvLog.e("o_dtype_0 '{}' != i_dtype_1 '{}' in '{}'".format(o_dtype_0, i_dtype_1, cvt0.name))
    if ir.qat and o_dtype_0 in ("int8", "int16"):
        return [], []
    cvt = onnx.helper.make_node("cxDataConvert", list(cvt0.input), list(cvt1.output), name=cvt0.name,
                                i_dtype=i_dtype_0, o_dtype=o_dtype_1)
    return nodes, [cvt]


# Procedures of the rules for fully connected layers, convolutions,
# element-wise operators, resizing and pooling.
from .rewrites_conv import *  # noqa: E402,F401,F403

# Normalisation and softmax, activations and recurrent layers: procedures of
# their own module, under the names the tables use.
from .rules_norm_act_lstm import *  # noqa: E402,F401,F403


# ----------------------------------------------------------------------------
# Rule tables
# ----------------------------------------------------------------------------

class MissingProcedure:
    """Stands in a rule table for a procedure that this installation does not
    define; the engine skips its rules with a debug line, and a direct call
    fails naming the procedure."""

    def __init__(self, name):
        self.__name__ = name

    def __repr__(self):
        return "<missing rule procedure {}>".format(self.__name__)

    def __call__(self, ir, nodes, quant_tab=None):
        raise LookupError("The rule procedure '{}' is not defined in this installation".format(self.__name__))


def _build_table(rows):
    """An insertion-ordered table from (name, ops, procedure name[,
    n_pre_nodes[, q_equal]]) rows; records keep the keys in the order ops,
    proc, n_pre_nodes, q_equal."""
    table = {}
    scope = globals()
    for row in rows:
        name, ops, proc_name = row[:3]
        proc = scope.get(proc_name)
        if proc is None:
            proc = MissingProcedure(proc_name)
        record = {"ops": list(ops), "proc": proc}
        if len(row) > 3 and row[3] is not None:
            record["n_pre_nodes"] = list(row[3])
        if len(row) > 4:
            record["q_equal"] = row[4]
        table[name] = record
    return table


# The first table: (rule name, ops, procedure[, n_pre_nodes[, q_equal]]), in
# the order in which the engine tries them.
_GRAPH_REWRITES = [
    ("fuse_mul_into_gemm", ["Mul", "Gemm"], "_p_fuse_mul_into_gemm", None, False),
    ("fuse_transpose_reshape_into_gemm", ["Transpose", "Reshape", "Gemm"], "_p_fuse_transpose_reshape_into_gemm"),
    ("fuse_add_into_gemm", ["Gemm", "Add"], "_p_fuse_add_into_gemm", None, False),
    ("fuse_bn_into_conv", ["Conv", "BatchNormalization"], "_p_fuse_bn_into_conv", None, False),
    ("fuse_bn_into_deconv", ["ConvTranspose", "BatchNormalization"], "_p_fuse_bn_into_conv", None, False),
    ("fuse_add_into_conv", ["Conv", "Add"], "_p_fuse_add_into_conv", None, False),
    ("fuse_mul_into_conv", ["Conv", "Mul"], "_p_fuse_mul_into_conv", None, False),
    ("fuse_mul_into_conv2", ["Mul", "Conv"], "_p_fuse_mul_into_conv", None, False),
    ("fuse_pad_into_maxpool", ["Pad", "MaxPool"], "_p_fuse_pad_into_maxpool"),
    ("fuse_relu_into_clip", ["Clip", "Relu"], "_p_fuse_relu_into_clip"),
    ("fuse_two_reshape", ["Reshape", "Reshape"], "_p_fuse_two_reshape"),
    ("fuse_two_transpose", ["Transpose", "Transpose"], "_p_fuse_two_transpose"),
    ("fuse_two_add", ["Add", "Add"], "_p_fuse_two_elemwise", None, False),
    ("fuse_two_mul", ["Mul", "Mul"], "_p_fuse_two_elemwise", None, False),
    ("fuse_two_dataconvert", ["cxDataConvert", "cxDataConvert"], "_p_fuse_two_dataconvert"),
    ("fuse_two_1x1_conv", ["Conv", "Conv"], "_p_fuse_two_1x1_conv"),
    ("fuse_two_slice", ["Slice", "Slice"], "_p_fuse_two_slice"),
    ("fuse_transpose_reshape_transpose", ["Transpose", "Reshape", "Transpose"], "_p_fuse_transpose_reshape_transpose"),
    ("fuse_pad_into_conv", ["Pad", "Conv"], "_p_fuse_pad_into_conv"),
    ("fuse_pad_into_avgpool", ["Pad", "AveragePool"], "_p_fuse_pad_into_conv"),
    ("fuse_slice_into_conv", ["Conv", "Slice"], "_p_fuse_slice_into_conv"),
    ("fuse_lstm_union", ["LSTM", "Reshape"], "_p_fuse_lstm_union", [3, 1], False),
    ("fuse_bilstm_union", ["LSTM"], "_p_fuse_bilstm_union", None, False),
    ("fuse_forward_backward_bilstm", ["ReverseSequence", "LSTM", "Reshape", "ReverseSequence", "LSTM", "Reshape", "Concat"], "_p_fuse_forward_backward_bilstm", [1, 1, 1, 1, 1, 1, 2], False),
    ("replace_reshape_gemm_by_conv", ["Reshape", "Gemm"], "_p_replace_gemm_by_conv"),
    ("replace_flatten_gemm_by_conv", ["Flatten", "Gemm"], "_p_replace_gemm_by_conv"),
    ("replace_transpose_by_deconv", ["Reshape", "Transpose", "Reshape"], "_p_replace_transpose_by_deconv"),
    ("replace_min_relu_by_clip", ["Min", "Relu"], "_p_replace_min_relu_by_clip"),
    ("replace_relu_min_by_clip", ["Relu", "Min"], "_p_replace_relu_min_by_clip"),
    ("replace_torch_softmax", ["ReduceMax", "Sub", "Exp", "ReduceSum", "Div"], "_p_replace_torch_softmax", [1, 2, 1, 1, 2], False),
    ("replace_mxnet_softmax", ["Exp", "ReduceSum", "Div"], "_p_replace_mxnet_softmax", [1, 1, 2], False),
    ("replace_tf_dilation_conv", ["Pad", "Transpose", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose", "Slice"], "_p_replace_tf_dilation_conv"),
    ("replace_tf_dilation_conv2", ["Pad", "Reshape", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose", "Slice"], "_p_replace_tf_dilation_conv"),
    ("replace_tf_dilation_conv_transpose", ["Pad", "Transpose", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose", "Slice", "Transpose"], "_p_replace_tf_dilation_conv_with_t"),
    ("replace_mul_add_by_bn", ["Mul", "Add"], "_p_replace_mul_add_by_bn", None, False),
    ("replace_tf_prelu", ["Mul", "Relu", "Mul", "Relu", "Add"], "_p_replace_tf_prelu", [1, 1, 1, 1, 2], False),
    ("replace_tf_group_norm", ["Reshape", "ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Reshape"], "_p_replace_tf_group_norm", [1, 1, 2, 1, 1, 1, 1, 2, 1], False),
    ("replace_torch_hardswish", ["Add", "Clip", "Mul", "Mul"], "_p_replace_torch_hardswish", [1, 1, 1, 2], False),
    ("replace_torch_hardswish2", ["Add", "Clip", "Mul", "Mul"], "_p_replace_torch_hardswish", [1, 1, 2, 1], False),
    ("replace_cxswish", ["Sigmoid", "Mul"], "_p_replace_cxswish", [1, 2], False),
    ("replace_torch_layernorm", ["ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div"], "_p_replace_torch_layernorm", [1, 2, 1, 1, 1, 1, 2], False),
    ("replace_torch_layernorm2", ["ReduceMean", "Sub", "Cast", "Pow", "ReduceMean", "Add", "Sqrt", "Div"], "_p_replace_torch_layernorm", [1, 2, 1, 1, 1, 1, 1, 2], False),
    ("replace_torch_gelu", ["Div", "Erf", "Add", "Mul", "Mul"], "_p_replace_torch_gelu", [1, 1, 1, 2, 1], False),
    ("replace_torch_gelu2", ["Mul", "Pow", "Mul", "Add", "Mul", "Tanh", "Add", "Mul"], "_p_replace_torch_gelu2", [1, 1, 1, 2, 1, 1, 1, 2], False),
    ("replace_matmul_add_by_gemm", ["MatMul", "Add"], "_p_convert_matmul_to_gemm", None, False),
    ("replace_split_concat_by_reshape", ["Split", "Concat"], "_p_replace_split_concat_by_reshape", None, False),
    ("replace_exp_add_log_by_softplus", ["Exp", "Add", "Log"], "_p_replace_exp_add_log_by_softplus", None, False),
    ("replace_softplus_tanh_mul_by_cxmish", ["Softplus", "Tanh", "Mul"], "_p_replace_softplus_tanh_mul_by_cxmish", None, False),
    ("replace_parallel_slice_by_split", ["Slice"], "_p_replace_parallel_slice_by_split"),
    ("replace_lstm_union", ["Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add", "Sigmoid", "Mul", "Add", "Tanh", "Sigmoid", "Mul", "Unsqueeze"], "_p_replace_lstm_union", [1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 2, 1], False),
    ("replace_lstm_union2", ["Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add", "Sigmoid", "Mul", "Add", "Tanh", "Sigmoid", "Mul", "Unsqueeze"], "_p_replace_lstm_union", [1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 2, 1], False),
    ("replace_lstm_union3", ["Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add", "Sigmoid", "Mul", "Add", "Reshape", "Tanh", "Sigmoid", "Mul", "Reshape", "Unsqueeze"], "_p_replace_lstm_union_with_reshape", [1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 1, 2, 1, 1], False),
    ("replace_lstm_union6", ["Squeeze", "Gemm", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul", "Add", "Tanh", "Sigmoid", "Mul", "Unsqueeze", "MatMul"], "_p_replace_lstm_union2", [1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 1, 1], False),
    ("replace_lstm_union7", ["MatMul", "Reshape", "Squeeze", "Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul", "Add", "Tanh", "Sigmoid", "Mul", "Unsqueeze"], "_p_replace_lstm_union2", [1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1], False),
    ("replace_lstm_union8", ["MatMul", "Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Tanh", "Mul", "Sigmoid", "Reshape", "Mul", "Add", "Tanh", "Mul", "Unsqueeze"], "_p_replace_lstm_union2", [1, 2, 1, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 2, 1], False),
    ("replace_lstm_union9", ["Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul", "Add", "Tanh", "Sigmoid", "Mul", "Unsqueeze"], "_p_replace_lstm_union2_without_matmul", [2, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1], False),
    ("remove_invalid_reshape", ["Reshape"], "remove_invalid_node"),
    ("remove_invalid_cast", ["Cast"], "remove_invalid_node"),
    ("remove_invalid_slice", ["Slice"], "remove_invalid_node"),
    ("remove_invalid_dataconvert", ["cxDataConvert"], "remove_invalid_node"),
    ("remove_invalid_add", ["Add"], "remove_invalid_node"),
    ("remove_invalid_sub", ["Sub"], "remove_invalid_node"),
    ("remove_invalid_mul", ["Mul"], "remove_invalid_node"),
    ("remove_invalid_expand", ["Expand"], "remove_invalid_node"),
    ("remove_invalid_concat", ["Concat"], "remove_invalid_node"),
    ("remove_invalid_split", ["Split"], "remove_invalid_node"),
    ("remove_parallel_relu", ["Relu"], "_p_remove_parallel_node"),
    ("remove_parallel_maxpool", ["MaxPool"], "_p_remove_parallel_node"),
    ("remove_parallel_avgpool", ["AveragePool"], "_p_remove_parallel_node"),
    ("remove_parallel_reshape", ["Reshape"], "_p_remove_parallel_node"),
    ("remove_parallel_transpose", ["Transpose"], "_p_remove_parallel_node"),
    ("remove_parallel_slice", ["Slice"], "_p_remove_parallel_node"),
    ("remove_parallel_cxsoftmax13", ["cxSoftmax13"], "_p_remove_parallel_node"),
    ("remove_parallel_cast", ["Cast"], "_p_remove_parallel_node"),
    ("remove_parallel_sub", ["Sub"], "_p_remove_parallel_node"),
    ("remove_parallel_leakyrelu", ["LeakyRelu"], "_p_remove_parallel_node"),
    ("remove_parallel_1x1_conv", ["Conv"], "_p_remove_parallel_node"),
    ("remove_top_reshape", ["Reshape"], "_p_remove_top_reshape"),
    ("remove_reshape_afer_add", ["Add"], "_p_remove_reshape_afer_add"),
    ("remove_reshape_before_concat", ["Concat"], "_p_remove_reshape_before_concat"),
    ("remove_reshape_after_split", ["Split"], "_p_remove_reshape_after_split"),
    ("remove_dataconvert_for_q_op", ["cxDataConvert"], "_p_remove_dataconvert_for_q_op"),
    ("convert_reshape_to_transpose", ["Reshape"], "_p_convert_reshape_to_transpose"),
    ("convert_transpose_to_reshape", ["Transpose"], "_p_convert_transpose_to_reshape"),
    ("convert_squeeze_to_reshape", ["Squeeze"], "_p_convert_node_to_reshape"),
    ("convert_unsqueeze_to_reshape", ["Unsqueeze"], "_p_convert_node_to_reshape"),
    ("convert_flatten_to_reshape", ["Flatten"], "_p_convert_node_to_reshape"),
    ("convert_dropout_to_reshape", ["Dropout"], "_p_convert_node_to_reshape"),
    ("convert_identity_to_reshape", ["Identity"], "_p_convert_node_to_reshape"),
    ("swap_reshape_relu", ["Reshape", "Relu"], "_p_swap_two_op"),
    ("swap_reshape_prelu", ["Reshape", "PRelu"], "_p_swap_two_op"),
    ("swap_reshape_leakyrelu", ["Reshape", "LeakyRelu"], "_p_swap_two_op"),
    ("swap_reshape_bn", ["Reshape", "BatchNormalization"], "_p_swap_two_op"),
    ("swap_reshape_add", ["Reshape", "Add"], "_p_swap_two_op"),
    ("swap_reshape_mul", ["Reshape", "Mul"], "_p_swap_two_op"),
    ("swap_reshape_softmax", ["Reshape", "Softmax"], "_p_swap_two_op"),
    ("swap_reshape_cxsoftmax13", ["Reshape", "cxSoftmax13"], "_p_swap_two_op"),
    ("swap_reshape_exp", ["Reshape", "Exp"], "_p_swap_two_op"),
    ("swap_reshape_tanh", ["Reshape", "Tanh"], "_p_swap_two_op"),
    ("swap_reshape_transpose", ["Reshape", "Transpose"], "_p_swap_two_op"),
    ("swap_transpose_clip", ["Transpose", "Clip"], "_p_swap_two_op"),
    ("swap_transpose_relu", ["Transpose", "Relu"], "_p_swap_two_op"),
    ("swap_transpose_mul", ["Transpose", "Mul"], "_p_swap_two_op"),
]
# The second table, same row format.
_CONVERT_RULES = [
    ("convert_resize_to_deconv", ["Resize"], "_p_convert_resize_to_deconv", None, False),
    ("convert_matmul_to_gemm", ["MatMul"], "_p_convert_matmul_to_gemm"),
    ("convert_gemm_by_conv", ["Gemm"], "_p_convert_gemm_by_conv"),
    ("convert_reduce_sum_to_conv", ["ReduceSum"], "_p_convert_reduce_sum_to_conv"),
    ("convert_reduce_mean_to_avgpool", ["ReduceMean"], "_p_convert_reduce_mean_to_avgpool"),
    ("convert_reverse_by_conv", ["ReverseSequence"], "_p_convert_reverse_by_conv"),
    ("convert_global_avgpool_to_conv", ["GlobalAveragePool"], "_p_convert_global_avgpool_to_conv2"),
    ("convert_avgpool_to_global", ["AveragePool"], "_p_convert_avgpool_to_global"),
    ("convert_conv_to_pad_conv", ["Conv"], "_p_convert_conv_to_pad_conv"),
    ("convert_div_to_mul", ["Div"], "_p_convert_div_to_mul"),
    ("convert_expand_to_mul", ["Expand"], "_p_convert_expand_to_mul"),
    ("convert_sub_to_add", ["Sub"], "_p_convert_sub_to_add"),
    ("convert_where_to_sub_mul", ["Where"], "_p_convert_where_to_sub_mul"),
    ("convert_gather_to_reshape", ["Gather"], "_p_convert_gather_to_reshape"),
    ("convert_gather_to_slice_reshape", ["Gather"], "_p_convert_gather_to_slice_reshape"),
    ("convert_prelu_to_leakyrelu", ["PRelu"], "_p_convert_prelu_to_leakyrelu"),
    ("convert_lstm_to_cxlstm", ["LSTM"], "_p_convert_lstm_to_cxlstm"),
    ("convert_1x1_resize_to_tile", ["Resize"], "_p_convert_1x1_resize_to_tile"),
    ("convert_concat_to_conv_concat", ["Concat"], "_p_convert_concat_to_conv_concat"),
    ("convert_split_to_conv_split", ["Split"], "_p_convert_split_to_conv_split"),
    ("convert_sub_to_conv_sub", ["Sub"], "_p_convert_sub_to_conv_sub"),
    ("convert_mul_to_channel_pixel_mul", ["Mul"], "_p_convert_mul_to_channel_pixel_mul"),
    ("convert_deconv_to_cxconvtransposepad_conv", ["ConvTranspose"], "_p_deconv_to_cxconvtransposepad_conv"),
    ("convert_layernorm_to_reshape_layernorm", ["cxLayerNorm"], "_convert_layernorm_to_reshape_layernorm"),
    ("convert_matmul_to_matmul_reshape", ["MatMul"], "_p_convert_matmul_to_matmul_reshape"),
    ("convert_3dconv_to_2dconv", ["Conv"], "_p_convert_3dconv_to_2dconv"),
    ("convert_group_conv2d_to_conv2d", ["Conv"], "_p_convert_group_conv2d_to_conv2d"),
    ("convert_tf_nhwc_to_nchw", ["Transpose"], "_p_convert_tf_nhwc_to_nchw"),
    ("convert_keepdims_to_1_reducemean", ["ReduceMean"], "_p_convert_keepdims_to_1"),
    ("convert_keepdims_to_1_reducemax", ["ReduceMax"], "_p_convert_keepdims_to_1"),
    ("convert_keepdims_to_1_reducemin", ["ReduceMin"], "_p_convert_keepdims_to_1"),
    ("convert_keepdims_to_1_reducesum", ["ReduceSum"], "_p_convert_keepdims_to_1"),
    ("convert_keepdims_to_1_argmin", ["ArgMin"], "_p_convert_keepdims_to_1"),
    ("convert_keepdims_to_1_argmax", ["ArgMax"], "_p_convert_keepdims_to_1"),
    ("convert_depth2space_to_deconv2d", ["DepthToSpace"], "_p_convert_depth2space_to_deconv2d"),
    ("tiling_global_maxpool", ["GlobalMaxPool"], "_p_tiling_global_maxpool"),
    ("tiling_depthwise_conv", ["Conv"], "_p_tiling_depthwise_conv"),
    ("tiling_group_conv_act", ["Conv", "cxSwish", "Conv"], "_p_tiling_group_conv_act"),
    ("tiling_maxpool", ["MaxPool"], "_p_tiling_maxpool"),
    ("tiling_conv_channelin", ["Conv"], "_p_tiling_conv_channelin", None, False),
    ("convert_patch_conv", ["Conv"], "_p_convert_patch_conv"),
    ("convert_strided_kernel_conv", ["Conv"], "_p_convert_strided_kernel_conv"),
    ("tiling_wide_kernel_conv", ["Conv"], "_p_tiling_wide_kernel_conv"),
    ("fuse_two_reshape", ["Reshape", "Reshape"], "_p_fuse_two_reshape"),
    ("remove_invalid_reshape", ["Reshape"], "remove_invalid_node"),
    ("remove_parallel_reshape", ["Reshape"], "_p_remove_parallel_node"),
    ("expand_to_4d_conv", ["Conv"], "_p_expand_to_4d"),
    ("expand_to_4d_deconv", ["ConvTranspose"], "_p_expand_to_4d"),
    ("expand_to_4d_avgpool", ["AveragePool"], "_p_expand_to_4d"),
    ("expand_to_4d_elu", ["Elu"], "_p_expand_to_4d"),
    ("expand_to_4d_sigmoid", ["Sigmoid"], "_p_expand_to_4d"),
    ("expand_to_4d_softmax", ["Softmax"], "_p_expand_to_4d"),
    ("expand_to_4d_mul", ["Mul"], "_p_expand_to_4d"),
    ("expand_to_4d_cast", ["Cast"], "_p_expand_to_4d"),
    ("expand_to_4d_add", ["Add"], "_p_expand_to_4d"),
    ("expand_to_4d_sub", ["Sub"], "_p_expand_to_4d"),
    ("expand_to_4d_div", ["Div"], "_p_expand_to_4d"),
    ("expand_to_4d_exp", ["Exp"], "_p_expand_to_4d"),
    ("expand_to_4d_log", ["Log"], "_p_expand_to_4d"),
    ("expand_to_4d_sqrt", ["Sqrt"], "_p_expand_to_4d"),
    ("expand_to_4d_pow", ["Pow"], "_p_expand_to_4d"),
    ("expand_to_4d_tanh", ["Tanh"], "_p_expand_to_4d"),
    ("expand_to_4d_atan", ["Atan"], "_p_expand_to_4d"),
    ("expand_to_4d_sin", ["Sin"], "_p_expand_to_4d"),
    ("expand_to_4d_cos", ["Cos"], "_p_expand_to_4d"),
    ("expand_to_4d_split", ["Split"], "_p_expand_to_4d"),
    ("expand_to_4d_concat", ["Concat"], "_p_expand_to_4d"),
    ("expand_to_4d_transpose", ["Transpose"], "_p_expand_to_4d"),
    ("expand_to_4d_cxlayernorm", ["cxLayerNorm"], "_p_expand_to_4d"),
    ("expand_to_4d_leakyrelu", ["LeakyRelu"], "_p_expand_to_4d"),
    ("expand_to_4d_reducemean", ["ReduceMean"], "_p_expand_to_4d"),
    ("expand_to_4d_matmul", ["MatMul"], "_p_expand_to_4d"),
    ("expand_to_4d_slice", ["Slice"], "_p_expand_to_4d"),
    ("expand_to_4d_cxgelu", ["cxGelu"], "_p_expand_to_4d"),
    ("expand_to_4d_pad", ["Pad"], "_p_expand_to_4d"),
    ("expand_to_4d_expand", ["Expand"], "_p_expand_to_4d"),
    ("expand_to_4d_reducemax", ["ReduceMax"], "_p_expand_to_4d"),
    ("expand_to_4d_reducemin", ["ReduceMin"], "_p_expand_to_4d"),
    ("expand_to_4d_reducesum", ["ReduceSum"], "_p_expand_to_4d"),
    ("expand_to_4d_argmax", ["ArgMax"], "_p_expand_to_4d"),
    ("expand_to_4d_argmin", ["ArgMin"], "_p_expand_to_4d"),
    ("expand_to_4d_bn", ["BatchNormalization"], "_p_expand_to_4d"),
    # Pools over one axis besides AveragePool: the interpreter and the NPU
    # pool planes only.
    ("expand_to_4d_maxpool", ["MaxPool"], "_p_expand_to_4d"),
    ("expand_to_4d_global_maxpool", ["GlobalMaxPool"], "_p_expand_to_4d"),
    ("expand_to_4d_global_avgpool", ["GlobalAveragePool"], "_p_expand_to_4d"),
    ("squeeze_to_4d_sigmoid", ["Sigmoid"], "_p_squeeze_to_4d"),
    ("squeeze_to_4d_mul", ["Mul"], "_p_squeeze_to_4d"),
    ("squeeze_to_4d_add", ["Add"], "_p_squeeze_to_4d"),
    ("squeeze_to_4d_pow", ["Pow"], "_p_squeeze_to_4d"),
    ("squeeze_to_4d_transpose", ["Transpose"], "_p_squeeze_to_4d_transpose"),
    ("squeeze_to_4d_split", ["Split"], "_p_squeeze_to_4d"),
    ("squeeze_to_4d_concat", ["Concat"], "_p_squeeze_to_4d"),
    ("squeeze_to_4d_matmul", ["MatMul"], "_p_squeeze_to_4d"),
    ("squeeze_to_4d_dataconvert", ["cxDataConvert"], "_p_squeeze_to_4d"),
]

graph_rewrites = _build_table(_GRAPH_REWRITES)
convert_rules = _build_table(_CONVERT_RULES)
