"""Caffe Reverse layer (reversal along axis 0 or 1) to an ONNX ReverseSequence
node whose time axis is the layer's axis (the converter adds the sequence
lengths input)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getReverseAttri(layer):
    axis = layer.reverse_param.axis
    if axis == 0:
        return {"batch_axis": 1, "time_axis": 0}
    if axis == 1:
        return {"batch_axis": 0, "time_axis": 1}
    return {}


def getReverseOutShape(input_shape):
    return input_shape


def createReverse(layer, nodename, inname, outname, input_shape):
    dict = getReverseAttri(layer)
    output_shape = getReverseOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "ReverseSequence", inname, outname, input_shape, output_shape, dict=dict)
