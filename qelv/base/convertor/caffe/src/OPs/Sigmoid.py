"""Caffe Sigmoid layer to an ONNX Sigmoid node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getSigmoidOutShape(input_shape):
    return input_shape


def createSigmoid(layer, nodename, inname, outname, input_shape):
    output_shape = getSigmoidOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Sigmoid", inname, outname, input_shape, output_shape)
