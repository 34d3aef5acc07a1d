"""cxLRN: local response normalisation within each channel (the window lies in
the channel's own plane), computed by the native helper ``libvecmath``.

``libvecmath`` is loaded by the first computation, so the module loads and
infers shapes without it.
"""

import numpy as np

__all__ = ["cxlrn_infer", "cxlrn_shape_infer"]


def cxlrn_infer(ir, node, inputs):
    import libvecmath as vecmath

    alpha = ir.get_attr(node, "alpha")
    beta = ir.get_attr(node, "beta")
    bias = ir.get_attr(node, "bias")
    size = ir.get_attr(node, "size")
    x = np.array(inputs[0], dtype=np.float32)
    H = x.shape[2]
    W = x.shape[3]
    lrn = vecmath.cxLRN
    return [lrn(x, W, H, x.shape[1], x.shape[0], alpha, beta, bias, size)]


def cxlrn_shape_infer(ir, node, in_shapes):
    return in_shapes
