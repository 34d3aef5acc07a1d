"""Dilations, pads, strides and kernel shape of a Caffe ``convolution_param``,
shared by the convolution and deconvolution layers."""


def _pair(values):
    """[height, width] of a field that holds one value per spatial axis."""
    return [int(values[0]), int(values[1])]


def conv_fields(p):
    """(dilations, pads, strides, kernel_shape) of the parameter message ``p``:
    pads in the ONNX order (top, left, bottom, right). A field that holds two
    values gives them per axis (height first)."""
    dilations = [1, 1]
    if len(p.dilation) == 1:
        d = p.dilation[0]
        dilations = [d, d]
    elif len(p.dilation) > 1:
        dilations = _pair(p.dilation)

    pads = [0, 0, 0, 0]
    if len(p.pad) == 1:
        v = p.pad[0]
        pads = [v, v, v, v]
    elif len(p.pad) > 1:
        ph, pw = _pair(p.pad)
        pads = [ph, pw, ph, pw]
    elif p.pad_h != 0 or p.pad_w != 0:
        pads = [p.pad_h, p.pad_w, p.pad_h, p.pad_w]

    strides = [1, 1]
    if len(p.stride) == 1:
        s = p.stride[0]
        strides = [s, s]
    elif len(p.stride) > 1:
        strides = _pair(p.stride)
    elif p.stride_h != 0 or p.stride_w != 0:
        strides = [p.stride_h, p.stride_w]

    kernel_shape = [0, 0]
    if len(p.kernel_size) == 1:
        k = p.kernel_size[0]
        kernel_shape = [k, k]
    elif len(p.kernel_size) > 1:
        kernel_shape = _pair(p.kernel_size)
    if len(p.kernel_size) == 0 or p.kernel_h != 0 or p.kernel_w != 0:
        kernel_shape = [p.kernel_h, p.kernel_w]
    return dilations, pads, strides, kernel_shape
