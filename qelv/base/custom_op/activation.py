"""cxActivation: an activation that a source model names by its layer type
(attribute ``type``, compared exactly).

"HardSwishHK" is y = (x min(max(x + 3, 0), 6)) 0.16667 in float32: the product
is formed first and scaled afterwards by the rounded sixth 0.16667. The layer
types that have a custom operator of their own ("Swish", "Mish", "GELU",
"HardSwish") are computed as that operator. Any other type is refused with an
error naming it: passing the data through unchanged would give a plainly
wrong result without a word.
"""

import numpy as np

from qelv.base.custom_op import cxHardSwish, cxmish, cxSwish, gelu

__all__ = ["activation_infer", "activation_shape_infer", "ACTIVATION_TYPES"]


def _hard_swish_hk(ir, node, inputs):
    x = np.array(inputs[0], dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        a = x + np.float32(3)
        b = np.maximum(a, np.float32(0))
        c = np.minimum(b, np.float32(6))
        d = x * c
        return [d * np.float32(0.16667)]


_BY_TYPE = {
    "HardSwishHK": _hard_swish_hk,
    "Swish": cxSwish.cxSwish_infer,
    "Mish": cxmish.cxMish_infer,
    "GELU": gelu.gelu_infer,
    "HardSwish": cxHardSwish.cxHardSwish_infer,
}
ACTIVATION_TYPES = tuple(_BY_TYPE)


def activation_infer(ir, node, inputs):
    kind = ir.get_attr(node, "type")
    compute = _BY_TYPE.get(kind) if isinstance(kind, str) else None
    if compute is None:
        raise ValueError("cxActivation node '{}': unknown activation type {!r}; the host computes {}".format(
            node.name, kind, ", ".join(ACTIVATION_TYPES)))
    return compute(ir, node, inputs)


def activation_shape_infer(ir, node, in_shapes):
    return in_shapes
