"""Caffe Flatten layer to an ONNX Flatten node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getFlattenAttri(layer):
    return {"axis": layer.flatten_param.axis}


def getFlattenOutShape(input_shape, dict):
    """[[product of the dimensions before axis, product of the rest]], the
    shape the ONNX Flatten node gives, for every axis (a negative one counts
    from the end); an axis outside the rank raises an error."""
    d = input_shape[0]
    axis = dict["axis"]
    rank = len(d)
    if rank == 0:
        raise IndexError("Flatten: the input shape is empty")
    if axis < 0:
        axis += rank
    if axis < 0 or axis > rank:
        raise IndexError("Flatten: axis {} is outside the rank {} of the input".format(dict["axis"], rank))
    outer = 1
    for dim in d[:axis]:
        outer *= dim
    inner = 1
    for dim in d[axis:]:
        inner *= dim
    return [[outer, inner]]


def createFlatten(layer, nodename, inname, outname, input_shape):
    dict = getFlattenAttri(layer)
    output_shape = getFlattenOutShape(input_shape, dict)
    return Node.c2oNode(layer, nodename, "Flatten", inname, outname, input_shape, output_shape, dict)
