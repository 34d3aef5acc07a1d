"""Caffe Clip layer to an ONNX Clip node (the converter adds the bound inputs)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getClipOutShape(input_shape):
    return input_shape


def createClip(layer, nodename, inname, outname, input_shape):
    output_shape = getClipOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Clip", inname, outname, input_shape, output_shape)
