"""Caffe ArgMax layer (with an axis) to an ONNX ArgMax node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getArgMaxAttri(layer):
    return {"axis": layer.argmax_param.axis}


def getArgMaxOutShape(input_shape, dict):
    """The first input's shape with extent 1 on the axis; a negative axis
    counts from the end, as the node counts it."""
    shape = input_shape[0]
    result = [[]]
    for i in range(len(shape)):
        axis = dict["axis"]
        if axis < 0:
            axis += len(shape)
        result[0].append(1 if axis == i else shape[i])
    return result


def createArgMax(layer, nodename, inname, outname, input_shape):
    dict = getArgMaxAttri(layer)
    output_shape = getArgMaxOutShape(input_shape, dict)
    return Node.c2oNode(layer, nodename, "ArgMax", inname, outname, input_shape, output_shape, dict)
