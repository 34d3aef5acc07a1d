"""cxConvTransposePad: the first half of a transposed convolution rewritten as
a padding operator followed by an ordinary convolution.

The (N, C, H, W) input is spread onto a zero-filled grid: its rows and columns
are placed ``strides`` apart, behind a leading border of kernel - pad_begin - 1
and before a trailing border of kernel - pad_end - 1 + output_padding on each
spatial axis, so that a stride-1 convolution with the turned kernel over the
grid gives the transposed convolution's output, its extra rows and columns
included. A negative border (a pad larger than kernel - 1) crops the input
instead.
"""

import numpy as np

__all__ = ["cxConvTransposePad_infer", "cxConvTransposePad_shape_infer"]


def _geometry(ir, node):
    kernel_shape = ir.get_attr(node, "kernel_shape")
    strides = ir.get_attr(node, "strides")
    pads = ir.get_attr(node, "pads")
    output_padding = ir.get_attr(node, "output_padding") or [0, 0]
    kh, kw = kernel_shape[0], kernel_shape[1]
    sh, sw = strides[0], strides[1]
    pt, pl, pb, pr = pads[0], pads[1], pads[2], pads[3]
    oh, ow = output_padding[0], output_padding[1]
    return (kh - pt - 1, kh - pb - 1 + oh, sh), (kw - pl - 1, kw - pr - 1 + ow, sw)


def _extent(size, lead, trail, stride):
    return (size - 1) * stride + 1 + lead + trail


def cxConvTransposePad_shape_infer(ir, node, in_shapes):
    (lh, th, sh), (lw, tw, sw) = _geometry(ir, node)
    n, c, h, w = in_shapes[0]
    return [[n, c, _extent(h, lh, th, sh), _extent(w, lw, tw, sw)]]


def _places(size, lead, stride, extent, what, node):
    """Positions in the output of the input's rows (or columns), and the mask
    of those that fall inside it."""
    if stride < 1:
        raise ValueError("cxConvTransposePad '{}': the {} stride must be at least 1, got {}".format(
            node.name, what, stride))
    pos = lead + np.arange(size) * stride
    return pos, (pos >= 0) & (pos < extent)


def cxConvTransposePad_infer(ir, node, inputs):
    tensor = np.array(inputs[0])
    n, c, h, w = tensor.shape
    (lh, th, sh), (lw, tw, sw) = _geometry(ir, node)
    new_h, new_w = _extent(h, lh, th, sh), _extent(w, lw, tw, sw)
    rows, row_in = _places(h, lh, sh, new_h, "height", node)
    cols, col_in = _places(w, lw, sw, new_w, "width", node)
    out = np.zeros((n, c, new_h, new_w), dtype=np.float32)
    out[:, :, rows[row_in][:, None], cols[col_in][None, :]] = \
        tensor[:, :, np.nonzero(row_in)[0][:, None], np.nonzero(col_in)[0][None, :]]
    return [out]
