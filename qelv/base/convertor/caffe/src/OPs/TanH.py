"""Caffe TanH layer to an ONNX Tanh node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getTanHOutShape(input_shape):
    return input_shape


def createTanH(layer, nodename, inname, outname, input_shape):
    output_shape = getTanHOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Tanh", inname, outname, input_shape, output_shape)
