"""cxSwish: y = x sigmoid(x), element by element in float32."""

import numpy as np

__all__ = ["cxSwish_infer", "cxSwish_shape_infer", "sigmoid"]


def sigmoid(x):
    """The logistic function 1 / (1 + exp(-x))."""
    # SciPy is imported here, not with the module: the registry imports
    # every custom operator at start-up, and most builds run none of them.
    from scipy.special import expit

    return expit(x)


def cxSwish_infer(ir, node, inputs):
    x = np.asarray(inputs[0], dtype=np.float32)
    # The product in the logistic's own new array (the input is not written).
    y = np.asarray(sigmoid(x), dtype=np.float32)
    y *= x
    return [y]


def cxSwish_shape_infer(ir, node, in_shapes):
    return in_shapes
