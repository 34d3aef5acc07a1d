"""cxDataConvert: the place where a tensor changes element type in the model
that the compiler builds.

On the host the node converts nothing: output i is input i itself (the same
array object, element type and data), and the output shapes are the input
shapes. The element types before and after (attributes ``i_dtype`` and
``o_dtype``) are read by graph editing and the compiler, not here.
"""

import numpy as np  # noqa: F401 - the operator modules bring in NumPy at load

__all__ = ["cx_retype_infer", "cx_retype_shape_infer"]


def cx_retype_infer(ir, node, inputs):
    """A new list holding the caller's input arrays, in order."""
    outputs = []
    for array in inputs:
        outputs.append(array)
    return outputs


def cx_retype_shape_infer(ir, node, in_shapes):
    """The very list of input shapes that was passed in."""
    return in_shapes
