"""cxIRfftn: the inverse of the n-dimensional real Fourier transform.

Input 0 is complex data in the packed complex layout that cxRfftn writes
(real parts at index 0, imaginary parts at index 1 of the leading axis);
input 1 holds the signal sizes of the result along the transformed axes.

PyTorch is loaded by the first computation; the shape rule needs only NumPy.
"""

import numpy as np

from qelv.base.custom_op.rfftn import fft_kwargs

__all__ = ["irfftn_infer", "irfftn_shape_infer"]


def irfftn_infer(ir, node, inputs):
    import torch

    dim = ir.get_attr(node, "dim")
    norm = ir.get_attr(node, "norm")
    x = np.array(np.asarray(inputs[0]), dtype=np.float32)
    spectrum = torch.complex(torch.from_numpy(x[0]), torch.from_numpy(x[1]))
    s = [int(v) for v in inputs[1]]
    kwargs = fft_kwargs(dim=dim, norm=norm)
    ffted = torch.fft.irfftn(spectrum, s=s, **kwargs)
    return [ffted.numpy().astype(np.float32, copy=False)]


def irfftn_shape_infer(ir, node, in_shapes):
    """[d1, d2, d3, 2 (d4 - 1)] for a packed rank-4 spectrum."""
    i_shape = in_shapes[0]
    return [[i_shape[1], i_shape[2], i_shape[3], (i_shape[4] - 1) * 2]]
