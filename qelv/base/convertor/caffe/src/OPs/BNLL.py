"""Caffe BNLL layer, log(1 + exp(x)), to an ONNX Softplus node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getBNLLOutShape(input_shape):
    return input_shape


def createBNLL(layer, nodename, inname, outname, input_shape):
    output_shape = getBNLLOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Softplus", inname, outname, input_shape, output_shape)
