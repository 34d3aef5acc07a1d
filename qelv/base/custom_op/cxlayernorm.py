"""cxLayerNorm: layer normalisation over the trailing dimensions of the data
input (the layer of ``torch.nn.LayerNorm`` without parameters of its own),
then, when ``elementwise_affine`` is set, a scale by input 1 and a shift by
input 2.

The normalisation is computed with NumPy: the mean and the biased variance of
each row in double precision (two passes), the normalised row rounded once to
float32. PyTorch's own float32 accumulation differs from it in the last bits
only, and importing PyTorch for it would hold about 190 MB of the build's
memory (its libraries and modules) for the rest of the process.
"""

__all__ = ["cxlayernorm_infer", "cxlayernorm_shape_infer"]


def _normalized_rows(x, normalized_shape, eps):
    """(x - mean) / sqrt(var + eps) over the trailing dimensions
    ``normalized_shape`` of the float32 array ``x``, as float32. A shape that
    is not the trailing dimensions of ``x`` is refused as the layer refuses
    it."""
    import numpy as np

    shape = tuple(int(d) for d in normalized_shape)
    if len(shape) == 0 or x.ndim < len(shape) or tuple(x.shape[x.ndim - len(shape):]) != shape:
        raise RuntimeError("Given normalized_shape={}, expected input with shape [*, {}], but got input of size "
                           "{}".format(list(shape), ", ".join(str(d) for d in shape), list(x.shape)))
    axes = tuple(range(x.ndim - len(shape), x.ndim))
    wide = x.astype(np.float64)
    mean = wide.mean(axis=axes, keepdims=True)
    wide -= mean
    var = np.square(wide).mean(axis=axes, keepdims=True)
    wide /= np.sqrt(var + float(eps))
    return wide.astype(np.float32)


def cxlayernorm_infer(ir, node, inputs):
    import numpy as np

    normalized_shape = ir.get_attr(node, "normalized_shape")
    elementwise_affine = ir.get_attr(node, "elementwise_affine")
    eps = ir.get_attr(node, "eps")
    y = _normalized_rows(np.array(inputs[0], dtype=np.float32), normalized_shape, eps)
    if elementwise_affine:
        weight = inputs[1]
        bias = inputs[2]
        y = y * weight + bias
    return [y]


def cxlayernorm_shape_infer(ir, node, in_shapes):
    """The output keeps the data input's shape: the list given, unchanged (the
    caller reads entry 0 only)."""
    return in_shapes
