"""Float16's infinity threshold (``FLOAT16_INFINITE``: the smallest value
that rounds to infinity) and where the infinities of a float16 tensor were
made (``infinity_maker``), for the quantiser's range checks and the
simulator's float16 watch alike; the quantiser re-exports them."""

__all__ = ["FLOAT16_INFINITE", "infinity_maker"]


# float16 rounds a magnitude from 65520 on to infinity (below it, to 65504
# at most).
FLOAT16_INFINITE = 65520.0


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
