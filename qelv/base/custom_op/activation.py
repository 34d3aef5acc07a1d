"""cxActivation: an activation that a source model names by its layer type
(attribute ``type``).

"HardSwishHK" is computed here, y = (x min(max(x + 3, 0), 6)) 0.16667 in
float32: the product is formed first and scaled afterwards by the rounded
sixth 0.16667. Any other type is refused with an error naming it: passing the
data through unchanged would give a plainly wrong result without a word.
"""

import numpy as np

__all__ = ["activation_infer", "activation_shape_infer", "ACTIVATION_TYPES"]

ACTIVATION_TYPES = ("HardSwishHK",)


def _hard_swish_hk(x):
    a = x + np.float32(3)
    b = np.maximum(a, np.float32(0))
    c = np.minimum(b, np.float32(6))
    d = x * c
    return d * np.float32(0.16667)


def activation_infer(ir, node, inputs):
    kind = ir.get_attr(node, "type")
    x = np.array(inputs[0], dtype=np.float32)
    if kind == "HardSwishHK":
        with np.errstate(over="ignore", invalid="ignore"):
            return [_hard_swish_hk(x)]
    raise ValueError("cxActivation node '{}': unknown activation type {!r}; the host computes {}".format(
        node.name, kind, ", ".join(ACTIVATION_TYPES)))


def activation_shape_infer(ir, node, in_shapes):
    return in_shapes
