"""cxMish: y = x tanh(ln(1 + exp(x))), element by element in float32.

The softplus is written out as it stands: where exp(x) overflows, ln(inf) is
inf, tanh(inf) is 1 and y is x."""

import numpy as np

__all__ = ["cxMish_infer", "cxMish_shape_infer"]


def cxMish_infer(ir, node, inputs):
    x = np.array(inputs[0], dtype=np.float32)
    with np.errstate(over="ignore"):
        e = np.exp(x)
    s = np.float32(1) + e
    t = np.tanh(np.log(s))
    return [x * t]


def cxMish_shape_infer(ir, node, in_shapes):
    return in_shapes
