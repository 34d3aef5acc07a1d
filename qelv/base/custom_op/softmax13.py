"""cxSoftmax13 and cxLogSoftmax13: softmax and log-softmax along one axis,
every slice along that axis normalised on its own (the meaning that ONNX gives
Softmax and LogSoftmax from operator set 13 on).

Both work in float32 and subtract each slice's maximum before the exponent,
so large inputs neither overflow nor lose the result to a zero sum.
"""

import numpy as np

__all__ = ["softmax13_infer", "logsoftmax13_infer", "softmax13_shape_infer"]


def _shifted(ir, node, inputs):
    """(x - max, sum of exp(x - max)) along the node's axis, in float32."""
    x = np.array(inputs[0], dtype=np.float32)
    axis = ir.get_attr(node, "axis")
    x_max = np.max(x, axis=axis, keepdims=True)
    shifted = x - x_max
    tmp = np.exp(shifted)
    s = np.sum(tmp, axis=axis, keepdims=True, dtype=np.float32)
    return shifted, tmp, s


def softmax13_infer(ir, node, inputs):
    _, tmp, s = _shifted(ir, node, inputs)
    return [tmp / s]


def logsoftmax13_infer(ir, node, inputs):
    shifted, _, s = _shifted(ir, node, inputs)
    return [shifted - np.log(s)]


def softmax13_shape_infer(ir, node, in_shapes):
    """The output keeps the data input's shape: the list given, unchanged."""
    return in_shapes
