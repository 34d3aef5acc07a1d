"""cxRfftn: the n-dimensional discrete Fourier transform of real data.

The complex result leaves as one float32 array in the packed complex layout:
a complex array of shape (d1, ..., dk) travels as a real array of shape
(2, d1, ..., dk), real parts at index 0 and imaginary parts at index 1 of the
leading axis. cxIRfftn reads that layout.

PyTorch is loaded by the first computation; the shape rule needs only NumPy.
"""

import numpy as np

__all__ = ["rfftn_infer", "rfftn_shape_infer"]


def fft_kwargs(**given):
    """The keyword arguments of the transform: an empty ``s`` or ``dim`` counts
    as not given."""
    kwargs = {}
    for key in ("s", "dim"):
        if given.get(key):
            kwargs[key] = list(given[key])
    kwargs["norm"] = given["norm"]
    return kwargs


def rfftn_infer(ir, node, inputs):
    import torch

    s = ir.get_attr(node, "s")
    dim = ir.get_attr(node, "dim")
    norm = ir.get_attr(node, "norm")
    x = np.array(np.asarray(inputs[0]), dtype=np.float32)
    ffted = torch.fft.rfftn(torch.from_numpy(x), **fft_kwargs(s=s, dim=dim, norm=norm))
    real = ffted.real.numpy().astype(np.float32)[None]
    imag = ffted.imag.numpy().astype(np.float32)[None]
    return [np.concatenate([real, imag], axis=0)]


def rfftn_shape_infer(ir, node, in_shapes):
    """[2] and the input's shape with the transformed axes at their signal
    sizes and the last transformed one halved (n // 2 + 1): for a rank-4
    input transformed over every axis, [2, d0, d1, d2, d3 // 2 + 1].

    The axes and sizes follow ``s`` and ``dim`` as the computation does (with
    ``s`` alone, its entries size the trailing axes); an unknown dimension
    stays unknown."""
    shape = list(in_shapes[0])
    s = list(ir.get_attr(node, "s") or [])
    dim = list(ir.get_attr(node, "dim") or [])
    rank = len(shape)
    if not dim:
        dim = list(range(rank - len(s), rank)) if s else list(range(rank))
    for k, axis in enumerate(dim):
        if s:
            shape[axis] = s[k]
    last = dim[-1]
    if shape[last] is not None:
        shape[last] = shape[last] // 2 + 1
    return [[2] + shape]
