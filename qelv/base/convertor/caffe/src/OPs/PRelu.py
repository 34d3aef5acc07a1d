"""Caffe PReLU layer to an ONNX PRelu node (the converter adds the slopes input)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getPReluOutShape(input_shape):
    return input_shape


def createPRelu(layer, nodename, inname, outname, input_shape):
    output_shape = getPReluOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "PRelu", inname, outname, input_shape, output_shape)
