"""cxGelu: the Gaussian error linear unit in its exact error-function form,
y = (0.5 x) (1 + erf(x / sqrt 2)), element by element in float32."""

import numpy as np

from qelv.base.custom_op.cxSwish import sigmoid

__all__ = ["gelu_infer", "gelu_shape_infer", "sigmoid", "tanh"]

# The float32 value nearest the square root of 2, widened to double.
_SQRT2 = 1.4142135381698608


def tanh(x):
    """The hyperbolic tangent through the logistic function: 2 sigmoid(2x) - 1."""
    return 2.0 * sigmoid(2.0 * x) - 1.0


def gelu_infer(ir, node, inputs):
    from scipy.special import erf

    x = np.array(inputs[0], dtype=np.float32)
    a = np.float32(0.5) * x
    b = x / np.float32(_SQRT2)
    c = erf(b)
    d = np.float32(1) + c
    return [(a * d).astype(np.float32, copy=False)]


def gelu_shape_infer(ir, node, in_shapes):
    return in_shapes
