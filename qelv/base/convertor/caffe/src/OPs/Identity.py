"""A layer that passes its input on, to an ONNX Identity node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getIdentityOutShape(input_shape):
    return input_shape


def createIdentity(layer, nodename, inname, outname, input_shape):
    output_shape = getIdentityOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Identity", inname, outname, input_shape, output_shape)
