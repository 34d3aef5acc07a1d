"""Float16's infinity threshold (``FLOAT16_INFINITE``: the smallest value
that rounds to infinity) and where the infinities of a float16 tensor were
made (``infinity_maker``), for the quantiser's range checks and the
simulator's float16 watch alike; the quantiser re-exports them."""

__all__ = ["FLOAT16_INFINITE", "MASK_LEVEL", "MASK_MARGIN", "SOFTMAX_KINDS", "TAKE_MINUS_INFINITY", "CARRIES_MASK",
           "infinity_maker", "only_mask_takers"]


# float16 rounds a magnitude from 65520 on to infinity (below it, to 65504
# at most).
FLOAT16_INFINITE = 65520.0

# A tensor's minimum at or below this, where only ``TAKE_MINUS_INFINITY``
# readers take the tensor, is a mask's (-1e4, -1e9, float32's minimum).
MASK_LEVEL = -1e4

# The readers for which a value far below the others is as good as -inf:
# a Softmax gives it the probability 0 either way, a Max the other value.
SOFTMAX_KINDS = frozenset(("Softmax", "cxSoftmax13"))
TAKE_MINUS_INFINITY = SOFTMAX_KINDS | {"Max"}
# How far below a soft-max's lowest score the lowest code of an int8 range
# that holds a mask's values lies: e^-18 is below half of float16's
# smallest subnormal (2^-25), so a float16 soft-max gives a masked place
# 0 as it gives -inf, and a float32 one 1.5e-8 of the largest's weight.
MASK_MARGIN = 18.0
# Layers that carry a mask's large negative values on to such a reader.
CARRIES_MASK = frozenset(("Add", "Sub", "Where", "Reshape", "Expand", "Unsqueeze", "Squeeze", "Transpose", "Cast",
                          "Identity", "Flatten", "Concat", "Slice", "Gather", "Tile"))


def only_mask_takers(ir, name, takers=TAKE_MINUS_INFINITY):
    """Whether the tensor ``name`` reaches no model output and no reader but
    a Softmax (as the values it normalises) or a Max (of ``takers``),
    directly or through layers that carry a mask on (``CARRIES_MASK``, and
    the type conversions that a build puts between layers): an attention's
    scores plus its mask. There the mask's values are as good as -inf."""
    seen, pending = set(), [name]
    while pending:
        tensor = pending.pop()
        if tensor in seen:
            continue
        seen.add(tensor)
        operand = ir.operands.get(tensor)
        if tensor in ir.outputs or operand is None or not operand.outputs:
            return False
        for node in operand.outputs:
            if node.op_type in takers:
                if node.op_type == "Max" or node.input[0] == tensor:
                    continue
                return False
            if node.op_type not in CARRIES_MASK and node.op_type != "cxDataConvert":
                return False
            pending.extend(out for out in node.output if out)
    return True


# Operators whose output holds an infinity only where their first input
# does: an infinity seen after them was made before them.
_CARRIES_INFINITY = frozenset(("Relu", "Clip", "Abs", "Neg", "Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze",
                               "Transpose", "Slice", "Gather", "Expand", "Tile", "Pad", "MaxPool", "DepthToSpace",
                               "SpaceToDepth", "Split"))


def infinity_maker(ir, quant_tab, name):
    """Where the infinities of the float16 tensor ``name`` were made: back
    from it over the layers that only hand them on from a float16 layer
    output (``_CARRIES_INFINITY``), the first tensor and its producing node
    (None for a model input or constant)."""
    operand = ir.operands.get(name)
    producer = operand.input if operand is not None else None
    while producer is not None and producer.op_type in _CARRIES_INFINITY and producer.input and \
            producer.input[0] in ir.operands and producer.input[0] not in ir.consts and \
            (quant_tab.get(producer.input[0]) or {}).get("dtype") == "float16":
        name = producer.input[0]
        producer = ir.operands[name].input
    return name, producer
