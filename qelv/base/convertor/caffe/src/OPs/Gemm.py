"""Caffe InnerProduct layer to an ONNX Gemm node, A x B^T + C."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getGemmAttri(layer):
    return {"alpha": 1.0, "beta": 1.0, "transA": 0, "transB": 1}


def getGemmOutShape(input_shape, num_output):
    return [[input_shape[0][0], num_output]]


def createGemm(layer, nodename, inname, outname, input_shape, num_output):
    dict = getGemmAttri(layer)
    output_shape = getGemmOutShape(input_shape, num_output)
    return Node.c2oNode(layer, nodename, "Gemm", inname, outname, input_shape, output_shape, dict)
