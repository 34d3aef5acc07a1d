"""Matrix product of two inputs to an ONNX MatMul node."""

import copy

import qelv.base.convertor.caffe.src.c2oObject as Node


def getMatrixMultiplicationOutShape(input_shape):
    shape = copy.deepcopy(input_shape[0])
    shape[-1] = input_shape[1][-1]
    return [shape]


def createMatrixMultiplication(layer, nodename, inname, outname, input_shape):
    output_shape = getMatrixMultiplicationOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "MatMul", inname, outname, input_shape, output_shape)
