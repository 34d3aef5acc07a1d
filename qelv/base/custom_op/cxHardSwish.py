"""cxHardSwish: y = x max(0, min(1, x / 6 + 0.5)), element by element in
float32. The two constants are fixed; a node cannot change them."""

import numpy as np

__all__ = ["cxHardSwish_infer", "cxHardSwish_shape_infer"]

alfa = 0.16666666666666666
beta = 0.5


def cxHardSwish_infer(ir, node, inputs):
    x = np.asarray(inputs[0], dtype=np.float32)
    # The same steps in one buffer of its own (the input is not written).
    d = np.asarray(np.multiply(np.float32(alfa), x))
    d += np.float32(beta)
    np.minimum(np.float32(1), d, out=d)
    np.maximum(np.float32(0), d, out=d)
    d *= x
    return [d]


def cxHardSwish_shape_infer(ir, node, in_shapes):
    return in_shapes
