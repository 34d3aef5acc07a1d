"""Caffe Dropout layer to an ONNX Dropout node (inference: it passes its input on)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getDropoutAttri(layer):
    return {"ratio": layer.dropout_param.dropout_ratio, "training_mode": False}


def getDropoutOutShape(input_shape):
    return input_shape


def createDropout(layer, nodename, inname, outname, input_shape):
    output_shape = getDropoutOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "Dropout", inname, outname, input_shape, output_shape)
