"""cxLayerNorm: layer normalisation over the trailing dimensions of the data
input (PyTorch's ``torch.nn.LayerNorm`` without parameters of its own), then,
when ``elementwise_affine`` is set, a scale by input 1 and a shift by input 2.

PyTorch is loaded by the first computation, not with the module, so shape
inference and a process that never computes such a node do without it.
"""

__all__ = ["cxlayernorm_infer", "cxlayernorm_shape_infer"]


def cxlayernorm_infer(ir, node, inputs):
    import numpy as np
    import torch

    normalized_shape = ir.get_attr(node, "normalized_shape")
    elementwise_affine = ir.get_attr(node, "elementwise_affine")
    eps = ir.get_attr(node, "eps")
    # The function that torch.nn.LayerNorm(normalized_shape, eps,
    # elementwise_affine=False) calls, without making the module: a third of
    # the time of a call on a few thousand values (the mixed-precision
    # advisor computes such a layer tens of thousands of times).
    shape = [int(d) for d in normalized_shape] if isinstance(normalized_shape, (list, tuple)) else \
        [int(normalized_shape)]
    x = torch.from_numpy(np.array(inputs[0], dtype=np.float32))
    with torch.no_grad():
        y = torch.layer_norm(x, shape, None, None, float(eps)).numpy()
    if elementwise_affine:
        weight = inputs[1]
        bias = inputs[2]
        y = y * weight + bias
    return [y]


def cxlayernorm_shape_infer(ir, node, in_shapes):
    """The output keeps the data input's shape: the list given, unchanged (the
    caller reads entry 0 only)."""
    return in_shapes
