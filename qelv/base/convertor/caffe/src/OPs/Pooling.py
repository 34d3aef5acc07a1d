"""Caffe pooling layer to an ONNX MaxPool, AveragePool, GlobalMaxPool or
GlobalAveragePool node.

Caffe rounds the output size up; the node rounds down, so rounding up enlarges
the end pads (bottom, right) until the node's size is Caffe's. As in Caffe, a
last window that would start inside the padding is dropped."""

import numpy as np  # noqa: F401 - the layer modules' shared numeric helper

import qelv.base.convertor.caffe.src.c2oObject as Node
from qelv.api.qelv_log import qelvLog


def _one(value):
    """A field held as one integer or as a list of at most one value."""
    if isinstance(value, int):
        return value
    return value[0] if len(value) else None


def _two(value):
    """[height, width] from a list field of one or two values."""
    return [value[0], value[0]] if len(value) == 1 else [value[0], value[1]]


def getPoolingAttri(layer, ceil_mode):
    p = layer.pooling_param
    ks = p.kernel_size
    if not isinstance(ks, int) and len(ks) > 1:
        kernel_shape = _two(ks)
    else:
        k = _one(ks)
        kernel_shape = [k, k]
        if p.kernel_h != 0 or k is None:
            kernel_shape = [p.kernel_h, p.kernel_w]

    strides = [1, 1]
    st = p.stride
    if not isinstance(st, int) and len(st) > 1:
        strides = _two(st)
    elif isinstance(st, int) or len(st) != 0:
        s = _one(st)
        strides = [s, s]
    if p.stride_h != 0 and p.stride_w != 0:
        strides = [p.stride_h, p.stride_w]

    pads = [0, 0, 0, 0]
    if p.pad != 0 and (p.pad_h != 0 or p.pad_w != 0):
        qelvLog.e(
            "Pooling Layer: {} pad[{}] is conflicted with pad_h[{}],pad_w[{}]".format(layer.name, p.pad, p.pad_h, p.pad_w)
        )
    elif p.pad != 0:
        pads = [p.pad, p.pad, p.pad, p.pad]
    elif p.pad_h != 0 or p.pad_w != 0:
        pads = [p.pad_h, p.pad_w, p.pad_h, p.pad_w]
    return {"kernel_shape": kernel_shape, "strides": strides, "pads": pads}


def _extent(size, k, s, pads, axis, ceil_mode):
    """Output extent on one axis; enlarges the end pad in ``pads`` where
    Caffe's rounding up needs it."""
    h = (size - k + pads[axis] + pads[axis + 2]) / s + 1
    t = int(h)
    if h > t and ceil_mode:
        out = t + 1
        # Caffe drops a last window that would start inside the padding.
        if pads[axis] > 0 and (out - 1) * s >= size + pads[axis]:
            return out - 1
        pads[axis + 2] = (out * s - size + k) // 2
        return out
    return t


def getPoolingOutShape(input_shape, layer, dict, with_indices=False, ceil_mode=True):
    kernel_shape = dict["kernel_shape"]
    pads = dict["pads"]
    strides = dict["strides"]
    n, c, h, w = input_shape[0][0], input_shape[0][1], input_shape[0][2], input_shape[0][3]
    out_h = _extent(h, kernel_shape[0], strides[0], pads, 0, ceil_mode)
    out_w = _extent(w, kernel_shape[1], strides[1], pads, 1, ceil_mode)
    if kernel_shape[0] == 0:
        out_h, out_w = 1, 1
    if with_indices:
        return [[n, c, out_h, out_w], [n, c, out_h, out_w]]
    return [[n, c, out_h, out_w]]


def createPooling(layer, nodename, inname, outname, input_shape, ceil_mode=True):
    dict = getPoolingAttri(layer, ceil_mode)
    with_indices = len(outname) == 2
    output_shape = getPoolingOutShape(input_shape, layer, dict, with_indices=with_indices, ceil_mode=ceil_mode)
    pool = layer.pooling_param.pool
    global_pooling = layer.pooling_param.global_pooling
    if pool == 0:
        if global_pooling == True:  # noqa: E712 - compared as the field holds it
            op_type, attrs = "GlobalMaxPool", {}
        else:
            op_type, attrs = "MaxPool", dict
    elif pool == 1:
        if global_pooling == True:  # noqa: E712
            op_type, attrs = "GlobalAveragePool", {}
        else:
            dict["count_include_pad"] = 1
            op_type, attrs = "AveragePool", dict
    else:
        raise ValueError('Pooling layer "{}": pooling method {} is not supported (only MAX and AVE)'.format(
            layer.name, pool))
    return Node.c2oNode(layer, nodename, op_type, inname, outname, input_shape, output_shape, dict=attrs)
