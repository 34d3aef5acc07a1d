"""cxGelu: the Gaussian error linear unit in its exact error-function form,
y = (0.5 x) (1 + erf(x / sqrt 2)), element by element in float32."""

import threading

import numpy as np

from qelv.base.custom_op.cxSwish import sigmoid

__all__ = ["gelu_infer", "gelu_shape_infer", "sigmoid", "tanh"]

# The float32 value nearest the square root of 2, widened to double.
_SQRT2 = 1.4142135381698608

# An input of this many elements or more is computed once per distinct value
# where it holds few (a tensor that the layer before quantised to 8 bits at
# one scale: at most 256), and looked up in a table of the function's values
# where all its values have at most 10 fraction bits (one that the layer
# before rounded to float16, bfloat16 or TF32: the table holds the function
# at each such float32 value, 2^19 of them, by their 19 leading bits). The
# error function took 20 ns an element; either way takes 1 to 2.
_TABLE_FROM = 4096
_FEW = 1024
_LOW_BITS = 13
_table = None
_table_lock = threading.Lock()


def tanh(x):
    """The hyperbolic tangent through the logistic function: 2 sigmoid(2x) - 1."""
    return 2.0 * sigmoid(2.0 * x) - 1.0


def _gelu(x):
    from scipy.special import erf

    a = np.float32(0.5) * x
    b = x / np.float32(_SQRT2)
    c = erf(b)
    d = np.float32(1) + c
    return (a * d).astype(np.float32, copy=False)


def _short_table():
    """The function at each float32 value of at most 10 fraction bits, by its
    leading 19 bits: the same element-by-element arithmetic as for any other
    input, so a value looked up is the value computed (infinities and NaNs
    included)."""
    global _table
    with _table_lock:
        if _table is None:
            x = (np.arange(1 << (32 - _LOW_BITS), dtype=np.uint32) << _LOW_BITS).view(np.float32)
            with np.errstate(all="ignore"):
                _table = _gelu(x)
        return _table


def gelu_infer(ir, node, inputs):
    x = np.array(inputs[0], dtype=np.float32)
    if x.size >= _TABLE_FROM:
        import libvecmath

        y = libvecmath.short_lookup(x, _short_table())
        if y is not None:
            return [y]
        few = libvecmath.distinct_codes(x, _FEW)
        if few is not None:
            values, codes = few
            return [_gelu(values).take(codes)]
    return [_gelu(x)]


def gelu_shape_infer(ir, node, in_shapes):
    return in_shapes
