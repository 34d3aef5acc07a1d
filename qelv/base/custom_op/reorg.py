"""cxReorg: moves blocks of stride x stride spatial positions into the channel
axis, (N, C, H, W) to (N, C s^2, H / s, W / s).

The element order is the reorganisation layer's, not ONNX SpaceToDepth's: the
flat input is read as (N, C / s^2, s H, s W) and output channel k, row j and
column i take its element [n, k mod C', s j + (k div C') div s,
s i + (k div C') mod s], with C' = C / s^2.
"""

import numpy as np

__all__ = ["reorg_infer", "reorg_shape_infer"]


def reorg_infer(ir, node, inputs):
    tensor = np.array(inputs[0])
    c, h, w = tensor.shape[1], tensor.shape[2], tensor.shape[3]
    stride = ir.get_attr(node, "stride")
    tmp_c = int(c / (stride * stride))
    out_h = int(h / stride)
    out_w = int(w / stride)
    out_c = c * stride * stride
    out = tensor.reshape([-1, tmp_c, h, stride, w, stride])
    out = out.transpose(0, 3, 5, 1, 2, 4)
    return [out.reshape([-1, out_c, out_h, out_w])]


def reorg_shape_infer(ir, node, in_shapes):
    stride = ir.get_attr(node, "stride")
    shape = in_shapes[0]
    return [[shape[0], shape[1] * stride * stride, shape[2] // stride, shape[3] // stride]]
