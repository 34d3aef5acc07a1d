"""L2 norm over all axes to an ONNX ReduceL2 node that keeps its dimensions."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getReduceL2Attri(layer):
    return {"keepdims": 1}


def getReduceL2OutShape(input_shape):
    return [[1 for _ in input_shape[0]]]


def createReduceL2(layer, nodename, inname, outname, input_shape):
    dict = getReduceL2Attri(layer)
    output_shape = getReduceL2OutShape(input_shape)
    return Node.c2oNode(layer, nodename, "ReduceL2", inname, outname, input_shape, output_shape, dict=dict)
