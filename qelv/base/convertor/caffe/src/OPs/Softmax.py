"""Caffe Softmax layer to an ONNX Softmax node, or to the custom cxSoftmax13
(softmax along the one axis) where the input's last two extents are not 1."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getSoftmaxAttri(layer):
    return {"axis": layer.softmax_param.axis}


def getSoftmaxOutShape(input_shape):
    return input_shape


def createSoftmax(layer, nodename, inname, outname, input_shape):
    dict = getSoftmaxAttri(layer)
    output_shape = getSoftmaxOutShape(input_shape)
    shape = input_shape[0]
    op_type = "Softmax" if shape[-1] == 1 and shape[-2] == 1 else "cxSoftmax13"
    return Node.c2oNode(layer, nodename, op_type, inname, outname, input_shape, output_shape, dict)
