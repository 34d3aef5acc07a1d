"""Element-wise division to an ONNX Div node (the output shapes are the input shapes)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getReduceL2OutShape(input_shape):
    return input_shape


def createDiv(layer, nodename, inname, outname, input_shape):
    output_shape = getReduceL2OutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Div", inname, outname, input_shape, output_shape)
