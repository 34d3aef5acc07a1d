"""Caffe ReLU layer to an ONNX Relu node, or LeakyRelu with a negative slope."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getReluAttri(layer):
    dict = {}
    if layer.relu_param.negative_slope != 0:
        dict = {"alpha": layer.relu_param.negative_slope}
    return dict


def getReluOutShape(input_shape):
    return input_shape


def createRelu(layer, nodename, inname, outname, input_shape):
    dict = getReluAttri(layer)
    output_shape = getReluOutShape(input_shape)
    if dict == {}:
        return Node.c2oNode(layer, nodename, "Relu", inname, outname, input_shape, output_shape)
    return Node.c2oNode(layer, nodename, "LeakyRelu", inname, outname, input_shape, output_shape, dict=dict)
