"""Element-wise addition to an ONNX Add node (the output shapes are the input shapes)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getAddOutShape(input_shape):
    return input_shape


def createAdd(layer, nodename, inname, outname, input_shape):
    output_shape = getAddOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Add", inname, outname, input_shape, output_shape)
