"""What the quantisation takes of each operator, read by the rewrites and the
quantiser alike: the inputs that stay unquantised (``tab_input_no_quant``,
``skip_no_quant``), the types that run in float16 in a hybrid build
(``get_want_need_fp16``), the types that pass their values through
(``no_change_node``) and those of them that compute values of their own
(``interpolates``), the ranges of a constant input (``get_const_min_max``),
the kind of a convolution (``conv_op_type``) and the producer and consumer
pairs carried in int32 (``qmode_replace_tab``, ``replace_pair_applies``).
The quantiser's modules re-export them where their callers found them."""

import numpy as np

from qelv.base.from_compiler.TargetDescription import capability

from .qelv_log import qelvLog

__all__ = ["tab_input_no_quant", "skip_no_quant", "get_want_need_fp16", "no_change_node", "get_const_min_max",
           "interpolates", "RECURRENT_TYPES", "conv_op_type", "qmode_replace_tab", "replace_pair_applies",
           "constant_is_one_a_channel"]

# The recurrent operator types, whose weights hold one block per gate.
RECURRENT_TYPES = ("LSTM", "cxLSTM", "GRU", "cxGRU")


# Inputs that stay unquantised, by operator type: the listed positions, or
# every input for an empty list.
tab_input_no_quant = {
    "BatchNormalization": [1, 2, 3, 4],
    "BitShift": [],
    "Clip": [1, 2],
    "Compress": [1],
    "ConvInteger": [],
    "CumSum": [1],
    "Dropout": [1, 2],
    "DequantizeLinear": [],
    "Expand": [1],
    "Gather": [1],
    "GatherElements": [1],
    "GatherND": [1],
    "GRU": [4],
    "InstanceNormalization": [1, 2],
    "If": [],
    "LSTM": [4, 7],
    "Loop": [],
    "MaxRoiPool": [1],
    "MaxUnpool": [1, 2],
    "MatMulInteger": [],
    "NegativeLogLikelihoodLoss": [1],
    "NonMaxSuppression": [2, 3, 4],
    "OneHot": [],
    "Pad": [1, 2],
    "Pow": [1],
    "PRelu": [1],
    "QLinearConv": [],
    "QLinearMatMul": [],
    "QuantizeLinear": [1, 2],
    "Range": [],
    "RNN": [1, 2, 3, 4, 5],
    "Reshape": [1],
    "Resize": [1, 2, 3],
    "ReduceSum": [1],
    "ReverseSequence": [1],
    "RoiAlign": [1, 2],
    "Scan": [],
    "Scatter": [1],
    "ScatterElements": [1, 2],
    "ScatterND": [1, 2],
    "SequenceAt": [],
    "SequenceErase": [],
    "SequenceInsert": [0, 2],
    "SequenceLength": [],
    "Split": [1],
    "SplitToSequence": [1],
    "Squeeze": [1],
    "SoftmaxCrossEntropyLoss": [1],
    "Slice": [1, 2, 3, 4],
    "Tile": [1, 2],
    "Trilu": [1],
    "TopK": [1],
    "Upsample": [1],
    "Unsqueeze": [1],
    "Where": [0],
    "Bernoulli": [],
    "CastLike": [1],
    "cxProposal": [2],
    "cxGRU": [4],
    "cxLSTM": [4, 7],
}


def skip_no_quant(ir, node, i):
    """True when input ``i`` of ``node`` stays unquantised: it is not float32
    (also an unknown or empty name), it is a scalar or an empty vector, or its
    operator type lists it (or all inputs) in ``tab_input_no_quant``."""
    inp = node.input[i]
    if ir.get_dtype(inp) != np.float32:
        return True
    shape = ir.get_shape(inp)
    if len(shape) == 0:
        return True
    if len(shape) == 1 and shape[0] == 0:
        return True
    if node.op_type in tab_input_no_quant:
        positions = tab_input_no_quant[node.op_type]
        if len(positions) == 0 or i in positions:
            return True
    return False


def get_want_need_fp16(ir):
    """(``want_fp16``, ``need_fp16``): new lists of the operator types that run
    in float16 where the graph allows it, and of those that must. A QAT graph
    wants none; on the T3 generation the recurrent types need none."""
    want_fp16 = ["Softmax", "cxSoftmax13", "cxProposal"]
    need_fp16 = ["GRU", "cxGRU", "cxLayerNorm"]
    if ir.qat:
        want_fp16 = []
    if capability(ir.npu_target, "recurrent_float16") is False:
        need_fp16 = [t for t in need_fp16 if t not in ("LSTM", "GRU", "cxLSTM", "cxGRU")]
    return want_fp16, need_fp16


# Operators whose outputs take their values from their inputs unchanged.
no_change_node = [
    "Dropout", "MaxPool", "GlobalMaxPool", "Reshape", "Flatten", "Resize", "Pad", "Slice", "ScatterND",
    "GatherND", "Transpose", "Squeeze", "Unsqueeze", "SpaceToDepth", "DepthToSpace", "MaxRoiPool",
    "Identity", "Gather", "Tile", "cxConvTransposePad",
]


def interpolates(node):
    """Whether ``node``, of a type of ``no_change_node``, computes values
    its input does not hold: a Resize of another mode than nearest weighs
    neighbouring inputs. Its output's range is no range of its input: a
    range cut on the output (by a Relu or Clip after it, or by calibration of
    a downscale, which averages the extremes away) cuts the values it is
    computed from when copied up."""
    if node.op_type != "Resize":
        return False
    mode = next((a.s for a in node.attribute if a.name == "mode"), b"nearest")
    return mode not in (b"nearest", "nearest")


# Producer and consumer pairs whose inner tensor is carried in int32 on the
# generations that fuse them (replace_pair_applies). "DwConv" is a depthwise Conv (graph_edit_tools.conv_op_type).
qmode_replace_tab = {
    "conv_relu": {"ops": ["Conv", "Relu"]},
    "conv_clip": {"ops": ["Conv", "Clip"]},
    "conv_prelu": {"ops": ["Conv", "PRelu"]},
    "conv_leakyrelu": {"ops": ["Conv", "LeakyRelu"]},
    "conv_add": {"ops": ["Conv", "Add"]},
    "conv_elu": {"ops": ["Conv", "Elu"]},
    "dwconv_relu": {"ops": ["DwConv", "Relu"]},
    "dwconv_clip": {"ops": ["DwConv", "Clip"]},
    "dwconv_prelu": {"ops": ["DwConv", "PRelu"]},
    "dwconv_leakyrelu": {"ops": ["DwConv", "LeakyRelu"]},
    "dwconv_add": {"ops": ["DwConv", "Add"], "needs": "dwconv_add_fusion"},
    "dwconv_elu": {"ops": ["DwConv", "Elu"]},
    "add_relu": {"ops": ["Add", "Relu"]},
    "mul_relu": {"ops": ["Mul", "Relu"]},
}


def constant_is_one_a_channel(ir, node):
    """Whether the constant operand of ``node`` (a PRelu's slope, the
    constant of an Add or Mul) is one value or one a channel of its data
    input: the constant's axes stand for the input's last ones (ONNX
    broadcasting) and only the one standing for axis 1 holds more than one
    value. The compiler takes no other into the convolution before it: an
    activation stage holds one slope a channel, and only a constant a
    channel folds into a convolution's bias or scale."""
    if node.op_type == "PRelu":
        data, constant = (node.input[0], node.input[1]) if len(node.input) > 1 and node.input[1] else (None, None)
    elif node.op_type in ("Add", "Mul") and len(node.input) == 2:
        k = 1 if node.input[1] in ir.consts else 0 if node.input[0] in ir.consts else None
        data, constant = (node.input[1 - k], node.input[k]) if k is not None else (None, None)
    else:
        return True
    shape = ir.get_shape(constant) if constant else None
    if shape is None:
        return True
    rank = len(ir.get_shape(data) or []) or 4
    return all(d == 1 or rank - len(shape) + k == 1 for k, d in enumerate(shape))


def replace_pair_applies(npu_target, row):
    """Whether the generation fuses the pair of ``row`` of
    ``qmode_replace_tab`` (the target description's capabilities)."""
    if not capability(npu_target, "fused_requant_pairs"):
        return False
    return "needs" not in row or bool(capability(npu_target, row["needs"]))


def get_const_min_max(ir, node, inp, qmethod):
    """Ranges of the constant input ``inp`` of ``node``: one per channel along
    the channel axis of the operator when ``qmethod`` is "channel" (and a rule
    fits), else one for the whole constant (two for a recurrent bias, one per
    half). Returns (mins, maxs, the granularity used)."""
    mins, maxs = [], []
    # Only read: a view of the values, not a copy beside protobuf's.
    const = ir.get_const_view(inp)
    shape = ir.get_shape(inp)
    op_type = node.op_type
    inputs = node.input
    consts = ir.consts

    def add_rows(arr):
        # One range per index of axis 0 of ``arr``, over everything else
        # (reduced where the values stand: a transposed view is not copied).
        rest = tuple(range(1, arr.ndim))
        mins.extend(float(x) for x in (arr.min(axis=rest) if rest else arr))
        maxs.extend(float(x) for x in (arr.max(axis=rest) if rest else arr))

    def add(arr):
        mins.append(float(np.min(arr)))
        maxs.append(float(np.max(arr)))

    def is_input(k):
        return len(inputs) > k and inp == inputs[k]

    if qmethod == "channel":
        if op_type in ("Conv", "ConvTranspose"):
            if is_input(1):
                if op_type == "Conv":
                    if shape[0] > 0:
                        add_rows(const)
                else:
                    group = ir.get_attr(node, "group")
                    cnt0 = int(shape[0] / group)
                    for g in range(group):
                        block = const[g * cnt0:(g + 1) * cnt0]
                        if shape[1] > 0:
                            add_rows(np.moveaxis(block, 1, 0))
            if len(inputs) > 2 and inp == inputs[2] and inputs[1] in consts:
                if shape[0] > 0:
                    add_rows(const)
        elif op_type == "Gemm":
            if is_input(0) or is_input(1):
                b_const = is_input(1)
                trans = ir.get_attr(node, "transB") if b_const else ir.get_attr(node, "transA")
                rows = trans == int(b_const)
                if (shape[0] if rows else shape[1]) > 0:
                    add_rows(const if rows else const.T)
            if len(inputs) > 2 and inp == inputs[2] and (inputs[0] in consts or inputs[1] in consts):
                c_range = shape[-1]
                if const.ndim == 1 and c_range > 0:
                    add_rows(const.reshape(-1, 1))
                elif const.ndim == 2 and c_range > 0:
                    add_rows(const.T)
                else:
                    for c in range(c_range):
                        add(const[c] if const.ndim == 1 else const[:, c])
        elif op_type == "MatMul":
            n_dims = const.ndim
            if n_dims == 2:
                if is_input(1):
                    if shape[1] > 0:
                        add_rows(const.T)
                elif shape[0] > 0:
                    add_rows(const)
            elif n_dims == 4:
                if shape[1] > 0:
                    add_rows(np.moveaxis(const, 1, 0))
            elif n_dims != 1:
                qelvLog.e("Meet unsupport {} dims = {} for quantize MatMul({})!".format(inp, n_dims, node.name))
        elif op_type in RECURRENT_TYPES:
            if (is_input(1) or is_input(2) or (len(inputs) > 3 and is_input(3))
                    or (len(inputs) > 7 and is_input(7)) or (len(inputs) > 8 and is_input(8))):
                if shape[0] > 0 and shape[1] > 0:
                    add_rows(const.reshape([shape[0] * shape[1]] + list(shape[2:])))
    elif op_type in RECURRENT_TYPES and len(inputs) >= 4 and inp == inputs[3]:
        const2 = const.reshape(shape[0], 2, -1)
        for i in range(2):
            add(const2[:, i, :])

    if not mins or not maxs:
        qmethod = "layer"
        add(const)
    return mins, maxs, qmethod


def conv_op_type(ir, node):
    """"Conv" for an ordinary convolution (``group`` 1), "DwConv" for a
    depthwise one (input channels, output channels and filters all equal to
    ``group``), "GroupConv" for any other grouped convolution; a node that is
    no "Conv" gives its own op type."""
    if node.op_type != "Conv":
        return node.op_type
    i_shape = ir.get_shape(node.input[0])
    w_shape = ir.get_shape(node.input[1])
    o_shape = ir.get_shape(node.output[0])
    group = ir.get_attr(node, "group")
    if group == 1:
        return "Conv"
    if i_shape[1] == group and o_shape[1] == group and w_shape[0] == group:
        return "DwConv"
    return "GroupConv"
